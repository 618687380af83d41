#pragma once
// The per-peer address book of the delivery engine: how each endpoint of a peer was last reached
// and which dial targets to try, in which order. Three lists, each newest first: the recent
// infos that led to a connection (16), the current endpoints the peer advertises (16, kept by
// the engine's push step) and the endpoints learned from attempts (64). An entry is fresh while
// it is at most six hours old (one from the future is fresh). The caller holds the engine's
// connection lock; every operation copies what it returns.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vantrel/mail/delivery/peer_reach.hpp"

namespace vantrel::mail {

using EndpointKey = std::array<std::uint8_t, 32>;

// How one peer endpoint can be reached (the engine's `DialInfo`); equal field by field.
using DialInfo = PeerReach;

inline constexpr std::uint64_t kFreshSecs = 21'600;
inline constexpr std::size_t kRecentInfosMax = 16;
inline constexpr std::size_t kCurrentEndpointsMax = 16;
inline constexpr std::size_t kLearnedEndpointsMax = 64;

struct RecentInfo {
  DialInfo info;
  std::uint64_t time = 0;  // last used successfully
  friend bool operator==(const RecentInfo&, const RecentInfo&) = default;
};
struct EndpointEntry {
  EndpointKey key{};
  DialInfo info;
  std::uint64_t time = 0;  // last seen (current) or learned
  friend bool operator==(const EndpointEntry&, const EndpointEntry&) = default;
};

struct AddressBook {
  std::vector<RecentInfo> recent;
  std::vector<EndpointEntry> current;
  std::vector<EndpointEntry> learned;
  friend bool operator==(const AddressBook&, const AddressBook&) = default;
};

// now - time, saturating at 0, at most six hours.
constexpr bool fresh(std::uint64_t time, std::uint64_t now) noexcept {
  return (now > time ? now - time : 0) <= kFreshSecs;
}

// The engine's push step: the entries with the key or the info go, the entry goes to the front,
// 16 are kept.
void push_current_endpoint(AddressBook& book, const EndpointKey& key, const DialInfo& info,
                           std::uint64_t now);

// The first fresh current info of the key, then the recent infos (the newest always, the others
// when fresh), without infos lacking both a direct address and a relay URL and without repeats.
std::vector<DialInfo> dial_candidates(const AddressBook& book, const EndpointKey& key,
                                      std::uint64_t now);
// The candidates rotated left by `counter` for load spreading; the key's fresh current info
// stays first when it leads.
std::vector<DialInfo> ordered_dial_candidates(const AddressBook& book, const EndpointKey& key,
                                              std::uint64_t now, std::uint64_t counter);
// Whether dialling a key is on hold after a failed dial (the endpoint's back-off).
using DialHold = std::function<bool(const EndpointKey&)>;
// The first key not on hold that has candidates, with them; the counter grows by one per key
// whose candidates were computed.
std::optional<std::pair<EndpointKey, std::vector<DialInfo>>> next_dialable_endpoint(
    const std::vector<EndpointKey>& keys, const AddressBook& book, std::uint64_t now,
    std::uint64_t counter, const DialHold& on_hold);

void note_dial_success(AddressBook& book, const DialInfo& info, std::uint64_t time);
void learn_endpoint_info(AddressBook& book, const EndpointKey& key, const DialInfo& info,
                         std::uint64_t time);
std::optional<EndpointKey> endpoint_for_info(const AddressBook& book, const DialInfo& info,
                                             std::uint64_t now);
bool has_other_fresh_info(const AddressBook& book, const EndpointKey& key, const DialInfo& info,
                          std::uint64_t now);

void remove_matching_entries(std::vector<EndpointEntry>& list, const EndpointKey& key,
                             const DialInfo& info);
void remove_key_or_info(std::vector<EndpointEntry>& list, const EndpointKey& key,
                        const DialInfo& info);
void remove_info(std::vector<RecentInfo>& recent, const DialInfo& info);
void truncate_recent(std::vector<RecentInfo>& recent, std::size_t n = kRecentInfosMax);
void truncate_learned(std::vector<EndpointEntry>& learned, std::size_t n = kLearnedEndpointsMax);

}  // namespace vantrel::mail
