#pragma once
// Key buckets: the store keeps item keys in 1,024 buckets; an item's bucket is the first 10 bits
// of its id.

#include <cstdint>
#include <span>
#include <vector>

#include "vantrel/proto/encoding/codec.hpp"

namespace vantrel::store {

inline constexpr std::uint16_t kKeyBucketCount = 1024;

// First byte times 4 plus the second byte shifted right by 6: 0 to 1,023.
constexpr std::uint16_t bucket_index(const proto::Id16& id) noexcept {
  return static_cast<std::uint16_t>((id[0] << 2) | (id[1] >> 6));
}

// The ascending set, without repeats, of the buckets the given item ids fall in.
std::vector<std::uint16_t> id_set_from_entries(std::span<const proto::Id16> ids);

}  // namespace vantrel::store
