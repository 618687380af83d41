#pragma once
// The sender tables of the delivery engine: which peers have a sender task running (and whether
// it must run once more), each peer's back-off, and the retry schedule of each (peer, device).
// Plain values over the monotonic clock, with the time and the random draw passed in: the
// engine keeps each behind a lock of its own (`senders.hpp` has the engine's operations).

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vantrel/mail/delivery/backoff.hpp"
#include "vantrel/mail/delivery/engine_config.hpp"
#include "vantrel/proto/device/device.hpp"

namespace vantrel::mail {

using Instant = std::chrono::steady_clock::time_point;

// now + d; now when the sum does not fit.
Instant instant_after(Instant now, Duration d) noexcept;

// Peer address -> `again`: a flush was asked for after the running pass began.
using SenderRegistry = std::map<std::string, bool>;

struct PeerBackoff {
  Instant deadline{};
  std::uint32_t attempts = 0;
  friend bool operator==(const PeerBackoff&, const PeerBackoff&) = default;
};
using BackoffMap = std::map<std::string, PeerBackoff>;

// What one pass's outcome does to the peer's entry: `Clear` removes it, `After(s)` and
// `Until(t)` set a pause with the attempts reset, `Grow` draws a jittered delay from 0 to the
// bound of the entry's attempts and counts one more. `unix_now` is the engine's time.
void apply_backoff_rule(BackoffMap& map, const std::string& peer, const SenderBackoff& rule,
                        Instant now, std::uint64_t unix_now, std::uint64_t random,
                        const EngineConfig& config);

struct RetryKey {
  std::string peer;
  proto::DeviceId device{};
  friend auto operator<=>(const RetryKey&, const RetryKey&) = default;
};
struct RetryEntry {
  Instant deadline{};
  std::uint32_t attempts = 0;
  bool handed = false;  // the due entry's peer was handed to a sender
  friend bool operator==(const RetryEntry&, const RetryEntry&) = default;
};
using RetryMap = std::map<RetryKey, RetryEntry>;

// Plain insert; answers the entry it replaced.
std::optional<RetryEntry> retry_map_insert(RetryMap& map, RetryKey key, RetryEntry entry);

// The next attempt of (peer, device): with the device key under the transport's failed-dial
// hold, the hold's end and the count kept; otherwise now + max(base, jittered delay of the
// count) and one more attempt. Never handed. Answers the entry written.
RetryEntry schedule_retry_entry(RetryMap& map, const RetryKey& key, std::optional<Instant> hold,
                                Instant now, std::uint64_t random, const EngineConfig& config);

// True without an entry or once its deadline has come.
bool retry_entry_due(const RetryMap& map, const RetryKey& key, Instant now);
// Removes every entry of the peer; answers how many.
std::size_t drop_peer_entries(RetryMap& map, const std::string& peer);
// Removes the peer's entries for devices other than `keep`; answers how many.
std::size_t drop_other_devices(RetryMap& map, const std::string& peer, const proto::DeviceId& keep);
// Marks every due entry that was not handed yet as handed and answers their peers, each once,
// in map order.
std::vector<std::string> hand_due_retries(RetryMap& map, Instant now);
// The earliest deadline of the entries not handed yet.
std::optional<Instant> next_retry_deadline(const RetryMap& map);

// Every peer whose back-off deadline has come, each moved to now + `push` first.
std::vector<std::string> take_due_backoffs(BackoffMap& map, Instant now, Duration push);
std::optional<Instant> next_backoff_deadline(const BackoffMap& map);

// ⌊sent x 100 / total⌋ capped at 99 (0 for a total of 0), the product saturating.
std::uint8_t send_percentage(std::uint64_t sent, std::uint64_t total) noexcept;

}  // namespace vantrel::mail
