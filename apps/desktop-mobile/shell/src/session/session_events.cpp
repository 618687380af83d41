/*
 * Turns what happens in a session into named interface events with JSON payloads, and locks the
 * slot periodically. install_session records a session and starts its pumps once; each pump then
 * forwards from its own channel until that channel closes. The callbacks and the sink live in a
 * SessionEvents object hung on the slot, which has to be set before a session is installed through
 * the slot.
 */
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "vantrel/api/app/lock.hpp"
#include "vantrel/api/domains/org_addresses.hpp"
#include "vantrel/api/session/policy/start.hpp"
#include "vantrel/api/session/utilities.hpp"
#include "vantrel/ipc/account/onboarding_views.hpp"
#include "vantrel/ipc/account/session_events.hpp"
#include "vantrel/ipc/contacts/contacts.hpp"
#include "vantrel/ipc/json/writer.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/runtime/time.hpp"
#include "vantrel/shell/contacts/contacts_events.hpp"
#include "vantrel/shell/session/events.hpp"

namespace vantrel::shell {
namespace {

// The reasons by engine event number; empty: none.
constexpr std::string_view kEngineReasons[17] = {
    "status", "status", "received", "", "", "deleted", "synced", "",      "",
    "",       "",       "",         "", "", "",        "",       "status"};

bool same_session(const std::weak_ptr<api::AppSession>& a,
                  const std::weak_ptr<api::AppSession>& b) noexcept {
  // Neither owner ordered before the other means the same control block. This needs no lock() and
  // also works for expired pointers.
  return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

EventSink window_host_sink(host::WindowHost& host) {
  // The host is held by reference and must outlive every copy of the sink.
  return [&host](std::string_view event, std::string payload) {
    host.emit(std::string(event), std::move(payload), host::EventTarget::all());
  };
}

std::optional<std::string_view> mail_changed_reason(const api::EngineEvent& event) noexcept {
  // The event number is the index, so it has to stay within 0 to 16, and the table must follow the
  // engine's numbering. Number 2 gives "received"; number 3 is empty and gives no reason.
  const std::string_view r = kEngineReasons[event.number()];
  if (r.empty()) return std::nullopt;
  return r;
}

std::string mail_changed_json(std::string_view reason) {
  return ipc::to_json(ipc::MailChanged{std::string(reason)});
}

rt::awaitable<void> session_event_pump(EventSink sink, api::EngineEventReceiver receiver) {
  for (;;) {
    auto next = co_await receiver.recv();
    if (!next) {
      if (next.error().kind == rt::BroadcastRecvError::Closed) co_return;
      // Any error but Closed means events were missed. The interface is told so with the reason
      // "lagged", and the pump goes on.
      sink("mail_changed", mail_changed_json("lagged"));
      continue;
    }
    // Independent of the branches below: one event can send mail_changed and a contact event as
    // well.
    if (auto reason = mail_changed_reason(*next)) sink("mail_changed", mail_changed_json(*reason));
    if (const auto* presence = next->get<api::engine_event::PresenceChanged>()) {
      ipc::PresenceChangedEvent payload;
      payload.user_id = presence->change.address;
      payload.state = std::string(ipc::presence_state_name(presence->change.state));
      payload.last_seen = presence->change.last_seen;
      sink("contact_presence_changed", ipc::to_json(payload));
    } else if (const auto* card = next->get<api::engine_event::ContactUpdated>()) {
      sink("contact_updated", ipc::to_json(card->peer));
    }
  }
}

rt::awaitable<void> received_event_pump(EventSink sink, api::ChangeReceiver receiver,
                                        ArrivalHook arrived) {
  for (;;) {
    auto next = co_await receiver.recv();
    if (!next) {
      if (next.error().kind == rt::BroadcastRecvError::Closed) co_return;
      sink("mail_changed", mail_changed_json("lagged"));
      continue;
    }
    sink("mail_changed", mail_changed_json("received"));
    // The hook runs after the interface was told, and only for a change actually received: a lag
    // has none to pass on.
    if (arrived) arrived(*next);
  }
}

rt::awaitable<void> contact_keys_event_pump(EventSink sink,
                                            rt::BroadcastReceiver<api::KeyChange> receiver) {
  for (;;) {
    auto next = co_await receiver.recv();
    if (!next) {
      if (next.error().kind == rt::BroadcastRecvError::Closed) co_return;
      // A lag is passed over without an event here; the next key change is forwarded as usual.
      continue;
    }
    sink("contact_keys_changed", ipc::to_json(*next));
  }
}

// True only for the call that really installs the session; a null handle, a handle without a
// session or a repeat gives false and starts nothing.
bool install_session(SessionEvents& events, const api::AppSessionHandle& app) {
  if (!app || !app->session) return false;
  {
    std::lock_guard lock(events.mutex);
    // Entries are weak so the list keeps no session alive; ended ones are cleared out here, so it
    // does not grow with every unlock.
    std::erase_if(events.installed, [](const auto& w) { return w.expired(); });
    const std::weak_ptr<api::AppSession> mine = app;
    for (const auto& w : events.installed) {
      if (same_session(w, mine)) return false;
    }
    // Recorded under the mutex before anything is spawned: of two simultaneous calls for one
    // session, the second finds the entry and returns. The tasks themselves start after the mutex
    // is released.
    events.installed.push_back(mine);
  }
  api::Session& session = *app->session;
  session.runtime.spawn("session_event_pump",
                        session_event_pump(events.sink, api::take_engine_receiver(session)));
  session.runtime.spawn(
      "received_event_pump",
      received_event_pump(events.sink, session.changes.subscribe(), events.arrived));
  // A session may have no contacts state, and then has no key changes to pump.
  if (session.contacts_state) {
    session.runtime.spawn(
        "contact_keys_event_pump",
        contact_keys_event_pump(events.sink, api::key_change_channel(*session.contacts_state)));
  }
  start_contacts_event_pump(session, events.sink);
  // The organisation policy watch, for a member device (its own task; never waited for).
  api::policy_watch_task(app);
  // The own organisation addresses checked again against their domains (never waited for).
  session.runtime.spawn("own_addresses_refresh",
                        api::domains::own_addresses_refresh(std::weak_ptr<api::AppSession>(app)));
  if (events.start_tasks) events.start_tasks(app);
  VANTREL_EVENT(rt::log::Level::Info, "vantrel::shell::session", "session_installed");
  // Comes last, when the pumps and the extra tasks have been started.
  if (events.on_installed) events.on_installed();
  return true;
}

rt::awaitable<void> auto_lock_task(api::SessionSlot& slot, EventSink sink,
                                   std::function<void()> after_lock,
                                   std::shared_ptr<std::atomic<std::uint64_t>> rounds,
                                   std::function<void()> after_round) {
  for (;;) {
    // Counted before the sleep: the value is 1 during the first wait and becomes 2 once the first
    // check is finished.
    if (rounds) rounds->fetch_add(1);
    co_await rt::sleep(kAutoLockPeriod);
    const auto outcome = co_await api::periodic_lock_check(slot);
    // Empty when the check locked nothing; the event and after_lock are then skipped, while
    // after_round still runs.
    if (outcome) {
      VANTREL_EVENT(rt::log::Level::Info, "vantrel::shell::session", "auto_locked");
      sink("session_locked", api::lock_outcome_json(*outcome));
      if (after_lock) after_lock();
    }
    if (after_round) after_round();
  }
}

rt::TaskHandle<void> start_auto_lock(const rt::Handle& runtime, api::SessionSlot& slot,
                                     EventSink sink, std::function<void()> after_lock,
                                     std::shared_ptr<std::atomic<std::uint64_t>> rounds,
                                     std::function<void()> after_round) {
  return runtime.spawn("auto-lock", auto_lock_task(slot, std::move(sink), std::move(after_lock),
                                                   std::move(rounds), std::move(after_round)));
}

void set_session_events(api::SessionSlot& slot, std::shared_ptr<SessionEvents> events) {
  // Exclusive here and shared in session_events, so many readers can fetch the hook at once but
  // none sees it half replaced.
  std::unique_lock lock(slot.session_hook_mutex);
  slot.session_hook = std::move(events);
}

std::shared_ptr<SessionEvents> session_events(api::SessionSlot& slot) {
  std::shared_lock lock(slot.session_hook_mutex);
  // The slot stores the hook without its type, so the cast holds only while set_session_events is
  // what fills it. The returned copy keeps the events alive after the lock is gone.
  return std::static_pointer_cast<SessionEvents>(slot.session_hook);
}

bool install_session(api::SessionSlot& slot, const api::AppSessionHandle& app) {
  auto events = session_events(slot);
  // A slot without events installs nothing and returns false.
  return events && install_session(*events, app);
}

}  // namespace vantrel::shell
