/*
 * Moves a contact request from one status to another in the store, refreshes the session's views
 * and publishes the change. A long-running task drives this from engine events: a delivered frame
 * marks a waiting request delivered, and a dropped one may expire it. The starter installed at the
 * end launches that task, and the contact frame task beside it, for a session's engine.
 */
#include "vantrel/api/requests/request_status.hpp"

#include <utility>

#include "vantrel/api/app/open_app_session.hpp"
#include "vantrel/api/contacts/request_queue.hpp"
#include "vantrel/api/contacts/request_record.hpp"
#include "vantrel/api/requests/contact_frames.hpp"
#include "vantrel/api/requests/intake_jobs.hpp"
#include "vantrel/api/session/errors.hpp"
#include "vantrel/api/session/utilities.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"

namespace vantrel::api::requests {

rt::awaitable<KindResult<bool>> update_request_status(std::shared_ptr<Session> session,
                                                      std::string user,
                                                      std::vector<proto::RequestStatus> allowed,
                                                      proto::RequestStatus status) {
  const std::uint64_t now = session_now_secs(*session);
  const mail::EngineHandle engine = session_engine(*session);
  if (!engine) co_return std::unexpected(proto::ErrorKind::NotInitialized);
  ContactsState& state = *session->contacts_state;
  bool changed = false;
  {
    // Held over both the store job and the installing of its views, so two updates cannot install
    // their views in the opposite order to their jobs.
    auto exchange = co_await state.exchange.lock();
    auto job = co_await set_status_job(mail::engine_job_context(engine), user, std::move(allowed),
                                       status, now);
    if (!job.outcome) co_return std::unexpected(session_error_kind(job.outcome.error()));
    changed = job.outcome->result;
    // Installed even when the status did not change.
    install_request_views(state, std::move(job.outcome->views));
  }
  // Published after the block above has released the exchange lock, and only for a real change, so
  // a repeated event announces nothing.
  if (changed) {
    ContactChange change;
    change.kind = 1;
    change.text = user;
    change.status = static_cast<std::uint8_t>(status);
    publish_contact_change(state, std::move(change));
  }
  co_return changed;
}

rt::awaitable<KindResult<bool>> expire_unless_pending(std::shared_ptr<Session> session,
                                                      std::string user) {
  const mail::EngineHandle engine = session_engine(*session);
  if (!engine) co_return std::unexpected(proto::ErrorKind::NotInitialized);
  auto pending = co_await pending_contact_sends_job(engine);
  if (!pending) co_return std::unexpected(pending.error());
  // One dropped frame does not end the request while another send to the same user is still
  // queued. With frames for two devices, dropping the first leaves it waiting; dropping the
  // second, with nothing left pending, lets it expire.
  if (has_pending_send(*pending, user)) co_return false;
  const std::vector<proto::RequestStatus> from_waiting{proto::RequestStatus::Waiting};
  // No lock is held between the look at the pending sends and this update, so the waiting status
  // is passed along as a condition for the job: a request delivered in between is not to be turned
  // into an expired one.
  co_return co_await update_request_status(std::move(session), std::move(user), from_waiting,
                                           proto::RequestStatus::Expired);
}

rt::awaitable<void> request_status_task(mail::EngineEventReceiver events,
                                        std::weak_ptr<Session> session) {
  using proto::RequestStatus;
  // Only a waiting request moves (GCC 12 cannot take a braced list inside co_await).
  const std::vector<RequestStatus> from_waiting{RequestStatus::Waiting};
  for (;;) {
    auto event = co_await events.recv();
    if (!event) {
      if (event.error().kind == rt::BroadcastRecvError::Closed) co_return;
      continue;  // missed events leave the statuses as they are
    }
    const auto* delivered = event->get<mail::engine_event::ContactFrameDelivered>();
    const auto* dropped = event->get<mail::engine_event::ContactFramesDropped>();
    if (delivered == nullptr && dropped == nullptr) continue;
    // The session is held only while one event is handled, so a task idling in recv does not keep
    // it alive. Once it is gone the task ends at the next event of interest.
    auto held = session.lock();
    if (!held) co_return;
    // The first delivered frame is enough, whatever happens to the copies for other devices. The
    // result is discarded, so a failed update does not stop the loop.
    if (delivered != nullptr) {
      (void)co_await update_request_status(held, delivered->address, from_waiting,
                                           RequestStatus::Delivered);
      continue;
    }
    (void)co_await expire_unless_pending(held, dropped->address);
  }
}

std::vector<rt::TaskHandle<void>> spawn_engine_event_tasks(const std::weak_ptr<AppSession>& app,
                                                           Session& session) {
  const mail::EngineHandle& engine = session_engine(session);
  const auto held = app.lock();
  // The tasks start only when the app session is alive and owns this very session; otherwise the
  // caller gets an empty list.
  if (!engine || !held || held->session.get() != &session) return {};
  std::weak_ptr<Session> weak = held->session;
  std::vector<rt::TaskHandle<void>> tasks;
  // The subscription is made here and not inside the task, so events sent before the task first
  // runs are not missed.
  tasks.push_back(session.runtime.spawn("request_status_task",
                                        request_status_task(mail::subscribe(*engine), weak)));
  // The requests channel's receiver is there once per engine: a second start finds none.
  if (auto frames = mail::take_requests_receiver(*engine)) {
    tasks.push_back(session.runtime.spawn(
        "contact_frame_task", handle_contact_frame(weak, std::move(*frames), {}, held->settings)));
  }
  return tasks;
}

// Has to run before a session starts its engine event tasks, since this registration is what leads
// to spawn_engine_event_tasks. The account argument is not used.
void install_engine_event_starter() {
  set_session_task_starter(SessionTaskKind::EngineEvents,
                           [](const std::weak_ptr<AppSession>& app, Session& session,
                              const Account&) { return spawn_engine_event_tasks(app, session); });
}

}  // namespace vantrel::api::requests
