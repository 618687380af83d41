#include "vantrel/api/own_state/adoption.hpp"

#include <utility>
#include <vector>

#include "vantrel/api/app/open_app_session.hpp"
#include "vantrel/api/own_state/membership.hpp"
#include "vantrel/api/own_state/own_records.hpp"
#include "vantrel/api/own_state/settings_sync.hpp"
#include "vantrel/runtime/log.hpp"

namespace vantrel::api::own_state {

rt::awaitable<void> adopt_own_state(std::weak_ptr<AppSession> app) {
  SessionHandle session;
  {
    auto held = app.lock();
    if (!held) co_return;
    session = held->session;
  }
  if (session == nullptr) co_return;
  auto r = co_await sync_own_state(session);
  if (!r) {
    VANTREL_EVENT(rt::log::Level::Warn, kOwnStateLog, "own_state_sync_failed",
                  rt::log::code(r.error()));
  } else if (r->drafts > 0 || r->groups || r->identity || r->signatures) {
    VANTREL_EVENT(rt::log::Level::Info, kOwnStateLog, "own_state_adopted",
                  rt::log::Field("drafts", r->drafts), rt::log::Field("groups", r->groups),
                  rt::log::Field("identity", r->identity),
                  rt::log::Field("signatures", r->signatures));
  }
  // The settings half runs whether or not the own records could be synced.
  if (auto held = app.lock()) (void)co_await adopt_settings(*held);
  // What this device knows of the account's memberships, for the devices that adopt it.
  if (app.expired()) co_return;
  auto published = co_await publish_own_membership(session, session_now_secs(*session));
  if (!published) {
    VANTREL_EVENT(rt::log::Level::Warn, kOwnStateLog, "membership_not_published",
                  rt::log::code(published.error()));
  }
}

bool own_state_changed_event(const mail::EngineEvent& event) {
  return event.get<mail::engine_event::AppDataChanged>() != nullptr;
}

rt::awaitable<void> own_state_event_task(std::weak_ptr<AppSession> app,
                                         mail::EngineEventReceiver events,
                                         OwnStateEventFilter is_own_state_event) {
  co_await adopt_own_state(app);
  for (;;) {
    auto event = co_await events.recv();
    if (!event) {
      if (event.error().kind == rt::BroadcastRecvError::Closed) co_return;
      // Lagged: a missed event may have been a change of the own state.
    } else if (!is_own_state_event || !is_own_state_event(*event)) {
      continue;
    }
    if (app.expired()) co_return;
    co_await adopt_own_state(app);
  }
}

void install_own_state_event_starter() {
  set_session_task_starter(
      SessionTaskKind::OwnStateEvents,
      [](const std::weak_ptr<AppSession>& app, Session& session,
         const Account&) -> std::vector<rt::TaskHandle<void>> {
        const mail::EngineHandle& engine = session_engine(session);
        if (!engine) return {};
        std::vector<rt::TaskHandle<void>> tasks;
        tasks.push_back(session.runtime.spawn(
            "own_state_event_task",
            own_state_event_task(app, mail::subscribe(*engine), own_state_changed_event)));
        return tasks;
      });
}

}  // namespace vantrel::api::own_state
