#pragma once
// The engine's rate tables, all in whole engine seconds: the send window (sends per 60 seconds),
// the peer holds (peers that asked for a pause), the inbound message limiter with its receive
// history, and the contact-card limiter. Plain values: the engine keeps the first three in one
// record behind its rate lock and the card limiter behind a lock of its own; callers hold the
// lock for one operation and never across a wait.

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "vantrel/proto/delivery/send_window.hpp"

namespace vantrel::mail {

inline constexpr std::uint64_t kSendWindowSecs = proto::kSendWindowSecs;
inline constexpr std::uint64_t kReceiveWindowSecs = 3'600;
inline constexpr std::size_t kReceiveHistoryMax = 10'000;
inline constexpr std::uint64_t kCardSpacingSecs = 60;
inline constexpr std::uint32_t kCardsPerDay = 24;
inline constexpr std::uint32_t kSendLimitMax = 100;

struct SendWindow {
  std::deque<std::uint64_t> recent;  // this device's send times, oldest first
  std::map<std::array<std::uint8_t, 16>, std::vector<std::uint64_t>> others;
  std::uint32_t limit = kSendLimitMax;
  bool dirty = false;
};

namespace send_admit {
struct Admitted {
  friend bool operator==(Admitted, Admitted) = default;
};
struct Refused {
  std::uint64_t retry_at = 0;  // the first time a send is possible
  friend bool operator==(Refused, Refused) = default;
};
}  // namespace send_admit
using SendAdmit = std::variant<send_admit::Admitted, send_admit::Refused>;

// Every counted time (recent and others), each at most `now`, ascending; prunes first.
std::vector<std::uint64_t> send_window_times(SendWindow& window, std::uint64_t now);
// Admits (now is appended to `recent`) or refuses with the time a send becomes possible.
SendAdmit send_window_admit(SendWindow& window, std::uint64_t now);
// max(d + 60, now + 1) for the oldest time d that keeps the window full; now + 60 for limit 0.
// `times` is what send_window_times answered, at least `limit` long.
std::uint64_t send_window_retry_at(const std::vector<std::uint64_t>& times, std::uint32_t limit,
                                   std::uint64_t now);
// Removes the newest occurrence of `time` from `recent`; `dirty` stays as it was.
void send_window_release(SendWindow& window, std::uint64_t time);
// Stores the limit: 1 for 0, at most 100. Answers the stored value.
std::uint32_t limit_to_100(SendWindow& window, std::uint32_t n);

using PeerHolds = std::unordered_map<std::string, std::uint64_t>;

// The peer is held until the later of the stored and the given time.
void hold_peer(PeerHolds& holds, const std::string& address, std::uint64_t until);
// The hold's end while now is before it; an expired entry is removed.
std::optional<std::uint64_t> peer_hold(PeerHolds& holds, const std::string& address,
                                       std::uint64_t now);
// The running holds sorted by address bytes; expired entries are removed.
std::vector<std::pair<std::string, std::uint64_t>> peer_holds(PeerHolds& holds, std::uint64_t now);

// The inbound message limiter. Only mode 1 limits; an override of mode 2 defers to the defaults.
struct InboundLimits {
  std::uint32_t default_mode = 0;
  std::uint32_t default_limit = 0;
  std::map<std::string, std::pair<std::uint32_t, std::uint32_t>> overrides;  // (mode, limit)
  friend bool operator==(const InboundLimits&, const InboundLimits&) = default;
};
using ReceiveHistory = std::unordered_map<std::string, std::deque<std::uint64_t>>;

struct InboundLimiter {
  InboundLimits limits;
  ReceiveHistory history;  // acceptance times per sender, oldest first, at most 10,000
};

// None: the message may be taken; otherwise the seconds to wait (at least 1).
std::optional<std::uint32_t> inbound_limit_check(InboundLimiter& limiter,
                                                 const std::string& address, std::uint64_t now);
void inbound_limit_record(InboundLimiter& limiter, const std::string& address, std::uint64_t now);
// The sender's receive times t with now < t + 3,600, saturated at the u32 maximum.
std::uint32_t received_last_hour(const ReceiveHistory& history, const std::string& address,
                                 std::uint64_t now);

// The contact-card limiter: 60 seconds between changes, 24 changes per day number.
struct CardEntry {
  std::uint64_t last = 0;
  std::uint64_t day = 0;
  std::uint32_t count = 0;
  friend bool operator==(const CardEntry&, const CardEntry&) = default;
};
using CardLimiter = std::unordered_map<std::string, CardEntry>;

bool card_change_allowed(const CardLimiter& cards, const std::string& address, std::uint64_t now);
void card_change_record(CardLimiter& cards, const std::string& address, std::uint64_t now);

// The three tables behind the engine's rate lock.
struct RateState {
  SendWindow window;
  PeerHolds holds;
  InboundLimiter inbound;
};

}  // namespace vantrel::mail
