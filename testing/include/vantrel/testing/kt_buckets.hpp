#pragma once
// Addresses for the tests of change queries: `count` addresses of one key whose change buckets
// all differ, handles "user0", "user1", ... in order, skipping any whose bucket is taken.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "vantrel/crypto/directory/key_transparency.hpp"
#include "vantrel/crypto/identity/user_digest.hpp"
#include "vantrel/proto/identity/user_address.hpp"

namespace vantrel::testing {

inline std::vector<proto::UserAddress> addresses_in_distinct_buckets(
    const proto::HybridPublicKey& key, std::size_t count) {
  std::vector<proto::UserAddress> out;
  std::set<std::uint8_t> buckets;
  for (int i = 0; out.size() < count && buckets.size() < 256; ++i) {
    auto address = crypto::user_fingerprint(key.view(), "user" + std::to_string(i));
    if (buckets.insert(crypto::kt_bucket(proto::as_bytes(proto::fmt_user_address(address))))
            .second) {
      out.push_back(std::move(address));
    }
  }
  return out;
}

}  // namespace vantrel::testing
