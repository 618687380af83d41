#pragma once
// The running session's own tasks: sending what falls due (`dispatch_task`), waking snoozed mail
// (`snooze_wake_task`) and handling what the delivery engine reports (`arrival_task`). Each
// holds only a weak reference to the session, upgrades it for one cycle and ends when the
// upgrade fails.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "vantrel/api/session/send_jobs.hpp"
#include "vantrel/api/session/session.hpp"

namespace vantrel::api {

inline constexpr std::chrono::seconds kSnoozeWakePeriod{30};

// What the arrivals code installs: the handling of one arrived item (its outcome flag, 0 or 1)
// and of a lag, when the task's receiver fell behind and arrivals were skipped (the handler
// rescans what it may have missed).
class ArrivalHandler {
 public:
  virtual ~ArrivalHandler() = default;
  virtual rt::awaitable<std::uint8_t> handle_arrival(const SessionHandle& session,
                                                     const proto::Id16& item) = 0;
  virtual rt::awaitable<void> handle_lag(const SessionHandle& session, std::uint64_t skipped) = 0;
};
void set_arrival_handler(std::shared_ptr<ArrivalHandler> handler);
std::shared_ptr<ArrivalHandler> arrival_handler();

// Whether any snoozed item of the mailbox falls due at `now` (reads only).
struct SnoozeDueCheckJob {
  std::uint64_t now = 0;
  JobResult<bool> operator()(mail::MailState& state, store::Store&, const mail::StoreJobEnv&) const;
};
SnoozeDueCheckJob snooze_due_check_job(std::uint64_t now);

// One snooze-wake cycle: the check, and only when something is due the wake (`wake_due_items`,
// mail_state_jobs.hpp) and the engine apply. Answers the kind of the first failing step.
rt::awaitable<KindResult<void>> snooze_wake_cycle(Session& session);

rt::awaitable<void> dispatch_task(std::weak_ptr<Session> session, std::chrono::seconds period);
rt::awaitable<void> snooze_wake_task(std::weak_ptr<Session> session,
                                     std::chrono::seconds period = kSnoozeWakePeriod);
rt::awaitable<void> arrival_task(std::weak_ptr<Session> session,
                                 mail::EngineEventReceiver receiver);

// Spawns the tasks on the session's runtime and registers them (dispatch, with a period the
// autosync task, arrivals, snooze wake), under one hold of the task list's lock.
void spawn_session_send_tasks(const SessionHandle& session, std::chrono::seconds dispatch_period,
                              std::chrono::seconds snooze_wake_period = kSnoozeWakePeriod,
                              std::optional<std::chrono::seconds> autosync_period = std::nullopt);

}  // namespace vantrel::api
