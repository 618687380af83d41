#pragma once
// The engine's senders and rates: one sender task per peer running the send pass until nothing
// more was asked of it, the peer back-off it updates from each pass, the retry schedule of each
// (peer, device), transfer progress, and the send window, peer holds and inbound limits.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vantrel/mail/delivery/delivery_error.hpp"
#include "vantrel/mail/delivery/engine.hpp"
#include "vantrel/runtime/time.hpp"

namespace vantrel::mail {

// ---- senders -----------------------------------------------------------------------------------

// Installs the send pass every sender runs (the send path's); an empty one sends nothing.
void set_send_pass(DeliveryEngine& engine, SendPass pass);

// Starts the peer's sender on the calling task's runtime, or makes the running one pass once
// more. Never waits. Without a runtime on this thread, or once the engine is stopping, the
// request is dropped and false answered.
bool ensure_sender(const EngineHandle& engine, const std::string& peer);
// The sender's body: passes until no flush was asked for during the last one (or the engine is
// stopping), the back-off updated after each; then its entry goes and the delivery loop is woken.
rt::awaitable<void> sender_task(EngineHandle engine, std::string peer);
// Waits until no sender runs, at most `bound`; false when one still runs then. The session's
// stop waits so on a stopping engine before it closes the store the passes use.
rt::awaitable<bool> senders_finished(EngineHandle engine, rt::Duration bound);
// The peer back-off after one pass (`sender_backoff_rule`; jitter from the engine's random
// source, 0 when it fails).
void peer_backoff_update(DeliveryEngine& engine, const std::string& peer,
                         const std::expected<void, DeliveryError>& outcome);

// 64 bits from the engine's random source (the system's when it has none); 0 on failure.
std::uint64_t engine_random_u64(const DeliveryEngine& engine) noexcept;

// ---- retries -----------------------------------------------------------------------------------

// The end of the endpoint's failed-dial hold of `key` on the runtime's clock (from `now`), if one
// runs.
std::optional<Instant> dial_hold_end(const DeliveryEngine& engine, const NodeKey& key, Instant now);

// Records the next attempt of (peer, device) and wakes the delivery loop. `node_key` is the
// device's transport key: while the endpoint holds it after a failed dial, the hold's end is
// the deadline and the attempt count stays.
RetryEntry schedule_retry(DeliveryEngine& engine, const std::string& peer,
                          const proto::DeviceId& device,
                          const std::array<std::uint8_t, 32>& node_key);
bool retry_due(DeliveryEngine& engine, const std::string& peer, const proto::DeviceId& device);
void drop_retry(DeliveryEngine& engine, const std::string& peer, const proto::DeviceId& device);
void drop_peer_retries(DeliveryEngine& engine, const std::string& peer);
// Removes the peer's entries of every device but `device`.
void clear_other_device_entries(DeliveryEngine& engine, const std::string& peer,
                                const proto::DeviceId& device);
std::optional<RetryEntry> retry_entry(DeliveryEngine& engine, const std::string& peer,
                                      const proto::DeviceId& device);

// The delivery loop's reads: senders for every peer whose back-off came due (the deadline moved
// to now + 4 x the exchange time-out first) and for every peer with a due retry not handed yet
// (each peer once); answers the peers started, back-offs first.
std::vector<std::string> start_due_senders(const EngineHandle& engine);
// The earliest of the retry deadlines not handed yet and the back-off deadlines.
std::optional<Instant> next_sender_deadline(DeliveryEngine& engine);

// ---- progress ----------------------------------------------------------------------------------

// Stores the in-progress status of `item` for `peer` when its percentage (capped at 99) differs
// from `last_reported`, which then takes it; broadcasts the status event only when the stored
// status changed. A failed job is dropped.
rt::awaitable<void> report_send_progress(EngineHandle engine, ItemId item, std::string peer,
                                         std::uint64_t sent, std::uint64_t total,
                                         std::uint8_t* last_reported);

// ---- rates -------------------------------------------------------------------------------------

// Admits one send at engine time (answered) or broadcasts `SendRateLimited` and answers
// NotBefore with the first time a send is possible.
std::expected<std::uint64_t, DeliveryError> check_send_rate(DeliveryEngine& engine);
void release_send(DeliveryEngine& engine, std::uint64_t time);

struct SendWindowStatus {
  bool limited = false;
  std::uint64_t paused_until = 0;  // when limited
  std::uint32_t limit = 0;
  std::uint32_t sent = 0;  // sends in the last 60 seconds
  std::vector<std::pair<std::string, std::uint64_t>> holds;
  friend bool operator==(const SendWindowStatus&, const SendWindowStatus&) = default;
};
SendWindowStatus send_window_status(DeliveryEngine& engine);
std::uint32_t set_send_limit(DeliveryEngine& engine, std::uint32_t n);  // limit_to_100

// A peer that answered a retry-after status: held until now + secs (clamped 1..3,600; the later
// hold stays), and `SendRateLimited` broadcast. Answers the hold's end.
std::uint64_t hold_peer_announced(DeliveryEngine& engine, const std::string& peer,
                                  std::uint32_t secs);
std::optional<std::uint64_t> peer_hold_at(DeliveryEngine& engine, const std::string& peer);

std::uint32_t received_last_hour_at(DeliveryEngine& engine, const std::string& address);
void set_inbound_limits(DeliveryEngine& engine, InboundLimits limits);
// The inbound limiter at engine time: none to take the message, else the seconds to wait.
std::optional<std::uint32_t> check_inbound_limit(DeliveryEngine& engine,
                                                 const std::string& address);
void record_inbound(DeliveryEngine& engine, const std::string& address);
bool card_change_allowed_at(DeliveryEngine& engine, const std::string& address);
void record_card_change(DeliveryEngine& engine, const std::string& address);

}  // namespace vantrel::mail
