/*
 * Turns ids into the sorted set of their bucket numbers; two ids sharing bucket 7 yield one 7.
 */
#include "vantrel/store/key_bucket.hpp"

#include <algorithm>

namespace vantrel::store {

std::vector<std::uint16_t> id_set_from_entries(std::span<const proto::Id16> ids) {
  std::vector<std::uint16_t> out;
  out.reserve(ids.size());
  for (const auto& id : ids) out.push_back(bucket_index(id));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace vantrel::store
