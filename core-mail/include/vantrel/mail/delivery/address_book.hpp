#pragma once
// The engine's reach memory of one peer (a contact address, or all own devices together): what
// the peer announced, which reach led to a confirmed connection to which device key, and which
// reach just failed for which key. Three lists, each newest first: `announced` (16), `reached`
// (16, at most one entry per key and one per reach) and `failed` (64). Reaches compare by their
// direct addresses and relay; the address hint is ignored. An entry's age is now minus its time
// (0 for a time ahead); `reached` entries count for six hours, `failed` ones for ten minutes,
// announced ones but the newest for six hours. The caller holds the engine's lock of the map
// these live in; every operation copies what it returns.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "vantrel/mail/delivery/peer_reach.hpp"

namespace vantrel::mail {

using EndpointKey = std::array<std::uint8_t, 32>;
using NodeKey = EndpointKey;
using DialInfo = PeerReach;

inline constexpr std::uint64_t kReachedSecs = 21'600;
inline constexpr std::uint64_t kFailedSkipSecs = 600;
inline constexpr std::size_t kAnnouncedMax = 16;
inline constexpr std::size_t kReachedMax = 16;
inline constexpr std::size_t kFailedMax = 64;

struct AnnouncedReach {
  PeerReach reach;
  std::uint64_t at = 0;
  friend bool operator==(const AnnouncedReach&, const AnnouncedReach&) = default;
};
struct KeyedReach {
  NodeKey key{};
  PeerReach reach;
  std::uint64_t at = 0;
  friend bool operator==(const KeyedReach&, const KeyedReach&) = default;
};

struct PeerRoutes {
  std::vector<AnnouncedReach> announced;
  std::vector<KeyedReach> reached;
  std::vector<KeyedReach> failed;
  friend bool operator==(const PeerRoutes&, const PeerRoutes&) = default;
};

// A reach with a direct address or a relay.
bool dialable(const PeerReach& reach) noexcept;
// now - at, 0 for a time ahead.
constexpr std::uint64_t reach_age(std::uint64_t at, std::uint64_t now) noexcept {
  return now > at ? now - at : 0;
}

// The reach announced at now: matching `reached` entries are refreshed, the older announcement
// of it goes, it leads `announced` (16 kept).
void record_announced(PeerRoutes& routes, const PeerReach& reach, std::uint64_t now);
// A dial of `key` over `reach` failed with the key held: the pair leaves `reached` and
// `failed`, then leads `failed` (64 kept).
void push_failed_entry(PeerRoutes& routes, const NodeKey& key, const PeerReach& reach,
                       std::uint64_t now);
// A confirmed connection to `key` over `reach`: the pair leaves `failed`, every `reached` entry
// of the key or of the reach goes, the pair leads `reached` (16 kept).
void push_recent_entry(PeerRoutes& routes, const NodeKey& key, const PeerReach& reach,
                       std::uint64_t now);
// The dial timed out or failed without a hold: the pair leaves `reached`.
void forget_reached(PeerRoutes& routes, const NodeKey& key, const PeerReach& reach);
// The key of the first `reached` entry of the reach aged at most six hours.
std::optional<NodeKey> recent_reached_key(const PeerRoutes& routes, const PeerReach& reach,
                                          std::uint64_t now);
// Whether the key has a `reached` entry aged at most six hours at a reach other than `reach`.
bool reached_elsewhere(const PeerRoutes& routes, const NodeKey& key, const PeerReach& reach,
                       std::uint64_t now);
// The reaches to try for one key, in order: its recently reached one, then the announced ones
// (the newest whatever its age, the others for six hours) that are dialable, not reached for
// the key within six hours, not failed for it within ten minutes, and not repeated.
std::vector<PeerReach> targets_for_key(const PeerRoutes& routes, const NodeKey& key,
                                       std::uint64_t now);

// Whether dialling a key is on hold after a failed dial (the endpoint's hold).
using DialHold = std::function<bool(const NodeKey&)>;
struct DialCandidate {
  NodeKey key{};
  std::vector<PeerReach> reaches;
  friend bool operator==(const DialCandidate&, const DialCandidate&) = default;
};
// The keys in order without the held ones and those with no target; the n-th key not held
// (counted from 0) has its targets rotated left by n: all of them, or all but the first when
// the first is the key's recently reached reach.
std::vector<DialCandidate> join_candidates(const PeerRoutes& routes,
                                           const std::vector<NodeKey>& keys, std::uint64_t now,
                                           const DialHold& on_hold);

}  // namespace vantrel::mail
