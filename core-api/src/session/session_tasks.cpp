#include "vantrel/api/session/session_tasks.hpp"

#include "vantrel/api/session/autosync_host.hpp"
#include "vantrel/api/session/synced_records.hpp"

#include <mutex>
#include <utility>
#include <variant>

#include "session/static_slot.hpp"
#include "vantrel/api/session/errors.hpp"
#include "vantrel/api/session/mail_state_jobs.hpp"
#include "vantrel/api/session/session_send.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/mailbox/item_actions.hpp"
#include "vantrel/mail/store/mail_state.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/runtime/time.hpp"

namespace vantrel::api {

namespace {

detail::StaticSlot<std::shared_ptr<ArrivalHandler>>& arrival_slot() {
  static detail::StaticSlot<std::shared_ptr<ArrivalHandler>> slot;
  return slot;
}

rt::Duration period_of(std::chrono::seconds s) {
  return std::chrono::duration_cast<rt::Duration>(s.count() > 0 ? s : std::chrono::seconds(1));
}

// One arrived item: the installed handling's flag, else 0; the outcome goes on `changes` (no
// subscriber: dropped).
rt::awaitable<void> handle_one_arrival(const SessionHandle& session, const proto::Id16& item) {
  std::uint8_t flag = 0;
  if (auto handler = arrival_handler()) flag = co_await handler->handle_arrival(session, item);
  (void)session->changes.send(ArrivalOutcome{flag, item});
}

}  // namespace

void set_arrival_handler(std::shared_ptr<ArrivalHandler> handler) {
  arrival_slot().set(std::move(handler));
}

std::shared_ptr<ArrivalHandler> arrival_handler() { return arrival_slot().get(); }

JobResult<bool> SnoozeDueCheckJob::operator()(mail::MailState& state, store::Store&,
                                              const mail::StoreJobEnv&) const {
  for (const auto& shard : state.mailbox.shards) {
    if (!shard) continue;
    for (const auto& [id, item] : *shard) {
      if (item.snoozed_until && *item.snoozed_until <= now) return true;
    }
  }
  return false;
}

SnoozeDueCheckJob snooze_due_check_job(std::uint64_t now) { return SnoozeDueCheckJob{now}; }

rt::awaitable<KindResult<void>> snooze_wake_cycle(Session& session) {
  const std::uint64_t now = session_now_secs(session);
  const mail::EngineHandle& engine = session_engine(session);
  auto due = co_await mail::engine_job(engine, snooze_due_check_job(now));
  if (!due) co_return std::unexpected(session_error_kind(due.error()));
  if (!*due) co_return KindResult<void>{};
  auto woken = co_await mail::engine_job(engine, wake_due_items(now));
  if (!woken) co_return std::unexpected(session_error_kind(woken.error()));
  auto applied = co_await mail::engine_apply(engine, std::move(woken->changes.removed), 0);
  if (!applied) co_return std::unexpected(session_error_kind(applied.error()));
  // The woken items changed: tell the engine's listeners.
  mail::signal_change(*engine);
  mail::send_event(*engine, mail::EngineEvent{mail::engine_event::Changed{}});
  co_return KindResult<void>{};
}

rt::awaitable<void> dispatch_task(std::weak_ptr<Session> weak, std::chrono::seconds period) {
  auto timer = rt::interval(period_of(period), rt::FirstTick::Now, rt::MissedTicks::Burst);
  for (;;) {
    co_await timer.tick();
    auto session = weak.lock();
    if (!session) co_return;
    auto sent = co_await session_send(session);
    if (!sent && sent.error() != proto::ErrorKind::PolicyLocked) {
      VANTREL_EVENT(rt::log::Level::Warn, kSendLogTarget, "dispatch_failed",
                    rt::log::code(sent.error()));
    }
    co_await push_owed_records(*session);
  }
}

rt::awaitable<void> snooze_wake_task(std::weak_ptr<Session> weak, std::chrono::seconds period) {
  auto timer = rt::interval(period_of(period), rt::FirstTick::Now, rt::MissedTicks::Burst);
  for (;;) {
    co_await timer.tick();
    auto session = weak.lock();
    if (!session) co_return;
    auto cycle = co_await snooze_wake_cycle(*session);
    if (!cycle) {
      VANTREL_EVENT(rt::log::Level::Warn, kSendLogTarget, "snooze_wake_failed",
                    rt::log::code(cycle.error()));
    }
  }
}

rt::awaitable<void> arrival_task(std::weak_ptr<Session> weak, mail::EngineEventReceiver receiver) {
  for (;;) {
    auto event = co_await receiver.recv();
    if (!event) {
      if (event.error().kind == rt::BroadcastRecvError::Closed) co_return;
      // Arrivals were skipped: the handler's lag entry looks for them; then on with the oldest
      // event still held.
      auto session = weak.lock();
      if (!session) co_return;
      if (auto handler = arrival_handler()) {
        co_await handler->handle_lag(session, event.error().skipped);
      }
      continue;
    }
    if (const auto* received = std::get_if<mail::engine_event::Received>(&event->value)) {
      auto session = weak.lock();
      if (!session) co_return;
      co_await handle_one_arrival(session, received->item);
    } else if (const auto* deleted =
                   std::get_if<mail::engine_event::AccountDeleted>(&event->value)) {
      auto session = weak.lock();
      if (!session) co_return;
      mark_account_deleted(session, deleted->value);
    }
  }
}

void spawn_session_send_tasks(const SessionHandle& session, std::chrono::seconds dispatch_period,
                              std::chrono::seconds snooze_wake_period,
                              std::optional<std::chrono::seconds> autosync_period) {
  std::weak_ptr<Session> weak = session;
  std::vector<rt::TaskHandle<void>> spawned;
  spawned.push_back(session->runtime.spawn("dispatch_task", dispatch_task(weak, dispatch_period)));
  if (autosync_period) spawned.push_back(spawn_session_autosync(session, *autosync_period));
  spawned.push_back(
      session->runtime.spawn("arrival_task", arrival_task(weak, take_engine_receiver(*session))));
  spawned.push_back(
      session->runtime.spawn("snooze_wake_task", snooze_wake_task(weak, snooze_wake_period)));
  std::lock_guard lock(session->tasks_mutex);
  for (auto& t : spawned) session->tasks.push_back(std::move(t));
}

}  // namespace vantrel::api
