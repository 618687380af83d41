/*
 * Remembers at most kReplaySetBound tags: a hash set answers lookups, and a queue keeps the order
 * of insertion so that the oldest tag can go first. Both must hold the same tags.
 */
#include "vantrel/crypto/delivery/replay_set.hpp"

#include <cstring>

namespace vantrel::crypto {

std::size_t ReplayTagHash::operator()(const ReplayTag& t) const noexcept {
  // Tags are BLAKE3 output: any eight of their bytes are already well spread.
  std::uint64_t v = 0;
  std::memcpy(&v, t.data(), sizeof(v));
  return static_cast<std::size_t>(v);
}

ReplaySet replay_set_new() { return ReplaySet{}; }

bool replay_set_insert(ReplaySet& set, const ReplayTag& tag) {
  if (!set.tags.insert(tag).second) return false;
  set.order.push_back(tag);
  // A tag evicted here counts as new if it comes again.
  while (set.order.size() > kReplaySetBound) {
    set.tags.erase(set.order.front());
    set.order.pop_front();
  }
  return true;
}

bool replay_set_contains(const ReplaySet& set, const ReplayTag& tag) noexcept {
  return set.tags.contains(tag);
}

std::vector<ReplayTag> replay_set_ids(const ReplaySet& set) {
  return std::vector<ReplayTag>(set.order.begin(), set.order.end());
}

}  // namespace vantrel::crypto
