/*
 * Keeps the bounded lists of where peers announced themselves, were reached and could not be
 * reached, and builds dial plans from them. The push and record functions put each new entry at
 * the front and cut the list at its limit, so the entries inserted longest ago drop out first. The
 * query functions only read the lists and judge age against the time passed in. Dial plans put a
 * key's recently reached address first and spread the other addresses over the keys.
 */
#include "vantrel/mail/delivery/address_book.hpp"

#include <algorithm>

namespace vantrel::mail {

namespace {

template <class T>
void cut(std::vector<T>& v, std::size_t n) {
  if (v.size() > n) v.resize(n);
}

const KeyedReach* recent_of_key(const PeerRoutes& routes, const NodeKey& key, std::uint64_t now) {
  for (const auto& e : routes.reached) {
    if (e.key == key && reach_age(e.at, now) <= kReachedSecs) return &e;
  }
  return nullptr;
}

// The first position must not exceed the size, or the unsigned subtraction wraps. The early return
// also keeps the modulo from dividing by zero. For A, B, C, D with first 1 and n 4, the tail has
// three elements, 4 % 3 is 1, and the result is A, C, D, B.
void rotate_tail(std::vector<PeerReach>& v, std::size_t first, std::uint64_t n) {
  const std::size_t count = v.size() - first;
  if (count == 0) return;
  std::rotate(v.begin() + static_cast<std::ptrdiff_t>(first),
              v.begin() + static_cast<std::ptrdiff_t>(first + n % count), v.end());
}

}  // namespace

bool dialable(const PeerReach& reach) noexcept {
  return !reach.direct.empty() || reach.relay.has_value();
}

void record_announced(PeerRoutes& routes, const PeerReach& reach, std::uint64_t now) {
  for (auto& e : routes.reached) {
    if (same_reach(e.reach, reach)) e.at = now;
  }
  std::erase_if(routes.announced,
                [&](const AnnouncedReach& a) { return same_reach(a.reach, reach); });
  routes.announced.insert(routes.announced.begin(), AnnouncedReach{reach, now});
  cut(routes.announced, kAnnouncedMax);
}

void push_failed_entry(PeerRoutes& routes, const NodeKey& key, const PeerReach& reach,
                       std::uint64_t now) {
  // Failures are kept per key and address together, so the same address stays on offer to other
  // keys.
  const auto pair = [&](const KeyedReach& e) { return e.key == key && same_reach(e.reach, reach); };
  std::erase_if(routes.reached, pair);
  std::erase_if(routes.failed, pair);
  routes.failed.insert(routes.failed.begin(), KeyedReach{key, reach, now});
  cut(routes.failed, kFailedMax);
}

void push_recent_entry(PeerRoutes& routes, const NodeKey& key, const PeerReach& reach,
                       std::uint64_t now) {
  std::erase_if(routes.failed,
                [&](const KeyedReach& e) { return e.key == key && same_reach(e.reach, reach); });
  // Erasing on either match leaves one entry per key and one key per address, which is why the
  // lookups in this list can stop at the first hit.
  std::erase_if(routes.reached,
                [&](const KeyedReach& e) { return e.key == key || same_reach(e.reach, reach); });
  routes.reached.insert(routes.reached.begin(), KeyedReach{key, reach, now});
  cut(routes.reached, kReachedMax);
}

// Unlike a recorded failure, this leaves the failed list alone, so the address can still be
// offered if it is announced.
void forget_reached(PeerRoutes& routes, const NodeKey& key, const PeerReach& reach) {
  std::erase_if(routes.reached,
                [&](const KeyedReach& e) { return e.key == key && same_reach(e.reach, reach); });
}

std::optional<NodeKey> recent_reached_key(const PeerRoutes& routes, const PeerReach& reach,
                                          std::uint64_t now) {
  for (const auto& e : routes.reached) {
    if (same_reach(e.reach, reach) && reach_age(e.at, now) <= kReachedSecs) return e.key;
  }
  return std::nullopt;
}

bool reached_elsewhere(const PeerRoutes& routes, const NodeKey& key, const PeerReach& reach,
                       std::uint64_t now) {
  return std::ranges::any_of(routes.reached, [&](const KeyedReach& e) {
    return e.key == key && reach_age(e.at, now) <= kReachedSecs && !same_reach(e.reach, reach);
  });
}

std::vector<PeerReach> targets_for_key(const PeerRoutes& routes, const NodeKey& key,
                                       std::uint64_t now) {
  std::vector<PeerReach> out;
  if (const auto* r = recent_of_key(routes, key, now)) out.push_back(r->reach);
  const auto listed = [&](const PeerReach& reach) {
    return std::ranges::any_of(out, [&](const PeerReach& o) { return same_reach(o, reach); });
  };
  for (std::size_t i = 0; i < routes.announced.size(); ++i) {
    const auto& a = routes.announced[i];
    // The newest announcement is considered whatever its age, so a peer that has been quiet for
    // long still has something to dial. Later ones must be within the reached window.
    if (i > 0 && reach_age(a.at, now) > kReachedSecs) continue;
    if (!dialable(a.reach) || listed(a.reach)) continue;
    const bool reached = std::ranges::any_of(routes.reached, [&](const KeyedReach& e) {
      return e.key == key && same_reach(e.reach, a.reach) && reach_age(e.at, now) <= kReachedSecs;
    });
    const bool failed = std::ranges::any_of(routes.failed, [&](const KeyedReach& e) {
      return e.key == key && same_reach(e.reach, a.reach) &&
             reach_age(e.at, now) <= kFailedSkipSecs;
    });
    if (!reached && !failed) out.push_back(a.reach);
  }
  return out;
}

std::vector<DialCandidate> join_candidates(const PeerRoutes& routes,
                                           const std::vector<NodeKey>& keys, std::uint64_t now,
                                           const DialHold& on_hold) {
  std::vector<DialCandidate> out;
  std::uint64_t n = 0;
  for (const auto& key : keys) {
    if (on_hold && on_hold(key)) continue;
    // Counted after the hold check, so held keys do not shift the rotation, but before the empty
    // check, so a key without targets still uses up a number.
    const std::uint64_t count = n++;
    auto reaches = targets_for_key(routes, key, now);
    if (reaches.empty()) continue;
    const auto* recent = recent_of_key(routes, key, now);
    // A recently reached address stays in front and only the rest rotates. With none reached and
    // A, B, C announced, the first key tries A, B, C, the second B, C, A and the third C, A, B, so
    // the keys do not all start at one address.
    rotate_tail(reaches, recent != nullptr && same_reach(recent->reach, reaches.front()) ? 1 : 0,
                count);
    out.push_back(DialCandidate{key, std::move(reaches)});
  }
  return out;
}

}  // namespace vantrel::mail
