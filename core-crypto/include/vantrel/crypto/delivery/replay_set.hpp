#pragma once
// The replay tags of the initial messages accepted from one peer device: a bounded set that keeps
// the newest 100,000 tags. A queue in insertion order sits beside a hash set of the same tags;
// inserting past the bound drops the oldest from both.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_set>
#include <vector>

#include "vantrel/crypto/delivery/pqxdh.hpp"

namespace vantrel::crypto {

inline constexpr std::size_t kReplaySetBound = 100'000;

struct ReplayTagHash {
  std::size_t operator()(const ReplayTag& t) const noexcept;
};

struct ReplaySet {
  std::deque<ReplayTag> order;  // oldest first
  std::unordered_set<ReplayTag, ReplayTagHash> tags;
};

// An empty set.
ReplaySet replay_set_new();
// Appends a new tag (then drops the oldest while more than 100,000 are held); answers whether
// the tag was new. A tag already held changes nothing.
bool replay_set_insert(ReplaySet& set, const ReplayTag& tag);
bool replay_set_contains(const ReplaySet& set, const ReplayTag& tag) noexcept;
// The tags, oldest first.
std::vector<ReplayTag> replay_set_ids(const ReplaySet& set);

}  // namespace vantrel::crypto
