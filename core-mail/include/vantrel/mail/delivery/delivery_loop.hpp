#pragma once
// The delivery loop: the engine task that decides when work is due. Each step runs the daily
// retention sweep, the retention pass, the outbox expiry, a sender for every peer whose back-off
// or retry came due, the archive copy when its retry time came, and works out when the next
// thing falls due; the loop then sleeps until then (at most an hour) and wakes earlier on the
// loop-wake notifier, on this device's presence changes and contacts coming into reach, and on
// the session stop.

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/mail/delivery/engine.hpp"
#include "vantrel/mail/delivery/mail_store_jobs.hpp"
#include "vantrel/mail/store/mail_state.hpp"
#include "vantrel/net/connection.hpp"
#include "vantrel/runtime/channel.hpp"
#include "vantrel/runtime/time.hpp"

namespace vantrel::net {
struct PresenceEvent;
}

namespace vantrel::mail {

// The archive copy task's state, under one lock: its retry deadline, whether a task runs,
// whether one more pass was asked for while it ran, and its consecutive failed passes.
struct ArchiveCopyState {
  std::optional<Instant> retry_at;
  bool running = false;
  bool rerun = false;
  std::uint32_t attempts = 0;
};

// What the loop reads besides the sender tables: the retention rules the daily sweep applies
// (installed by the mailbox rules' code; none: the sweep only records its run) and the archive
// copy state.
struct LoopState {
  std::mutex retention_mutex;
  RetentionPass retention_rules;
  std::mutex archive_mutex;
  ArchiveCopyState archive;
  // The connection to the archive node the copy task keeps between copies and passes.
  std::mutex archive_link_mutex;
  std::optional<net::Connection> archive_link;
};

inline constexpr std::uint64_t kLoopIdleSecs = 3'600;
// The longest the loop waits for the presence task to take this device's reach.
inline constexpr std::uint64_t kPresenceRequestSecs = 5;

void set_retention_rules(DeliveryEngine& engine, RetentionPass rules);

// Under the archive copy lock: a retry deadline that has passed while no copy runs; the
// deadline is then cleared. The deadline itself: none when unset or while a copy runs.
bool archive_copy_due(DeliveryEngine& engine);
std::optional<Instant> archive_copy_deadline(DeliveryEngine& engine);
void set_archive_copy_retry(DeliveryEngine& engine, std::optional<Instant> at);
// Starts the archive copy task unless one runs, else asks it for one more pass; returns at once
// (archive_copy_task.hpp).
void archive_state_reset(DeliveryEngine& engine);

// The removals of one run of the daily sweep.
struct RetentionSweepOutcome {
  bool swept = false;
  std::vector<ItemId> removed;
  std::vector<ItemId> stripped;
};
// The daily sweep (forced, or when 86,400 s passed since the last one), then `engine_apply`
// (kind 1) of what it removed.
rt::awaitable<std::expected<RetentionSweepOutcome, DeliveryError>> retention_sweep(
    EngineHandle engine, bool force);

// The retention pass: expired messages removed (as the held set allows), the daily attachment
// sweep checked, and the next retention deadline.
struct RetentionPassResult {
  std::vector<ItemId> removed;
  std::optional<std::uint64_t> next_deadline;  // Unix seconds
};
JobResult<RetentionPassResult> retention_pass_job(MailState& state, store::Store& store,
                                                  std::uint64_t now);

// The outbox address check: outbound mail waits for `address` (waiting or being delivered).
bool outbox_address_check_job(const MailState& state, const std::string& address);

// One step; answers the next wake-up (monotonic), if anything is due later. `ok`, when given, is
// set to false when one of the step's store jobs failed (the sweep, the retention pass and its
// index update, the outbox's next due item), and left as it is otherwise.
rt::awaitable<std::optional<Instant>> loop_step(EngineHandle engine, bool force,
                                                bool* ok = nullptr);

// One connectivity event, handled as the loop does between steps.
rt::awaitable<void> handle_connectivity_event(EngineHandle engine, ConnectivityEvent event);

// The loop; returns once the loop stop fired. `events` is the presence task's event queue (none
// without presence); once it closes the loop goes on without it.
rt::awaitable<void> delivery_loop(EngineHandle engine,
                                  std::optional<rt::Receiver<net::PresenceEvent>> events);

}  // namespace vantrel::mail
