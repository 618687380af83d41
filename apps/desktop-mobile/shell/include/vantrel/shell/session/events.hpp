#pragma once
// The session's events to the interface: the pumps that turn the session's broadcasts into
// emitted events, and their installation (one set per app session).
//
// A pump holds its receiver and the sink, nothing of the session: it ends when its channel
// closes, that is when the session is gone.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/api/app/app_session.hpp"
#include "vantrel/api/session/engine_events.hpp"
#include "vantrel/api/session/session.hpp"
#include "vantrel/runtime/broadcast.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/shell/host/window_host.hpp"

namespace vantrel::shell {

// Where the pumps' events go: (event name, JSON payload). Called from runtime workers.
using EventSink = std::function<void(std::string_view event, std::string payload_json)>;
// Every page of the window host.
EventSink window_host_sink(host::WindowHost& host);

// The "mail_changed" reason of an engine event by its number, none when it has none.
std::optional<std::string_view> mail_changed_reason(const api::EngineEvent& event) noexcept;
std::string mail_changed_json(std::string_view reason);

// The engine events: "mail_changed" with the reason, "contact_presence_changed",
// "contact_updated"; one {"reason":"lagged"} after falling behind.
rt::awaitable<void> session_event_pump(EventSink sink, api::EngineEventReceiver receiver);
// What the desktop does with one arrival beside the interface's event: a new-mail notification
// for its item, or, for an arrival filed quietly (flag 1), only a refresh of the tray's counts.
using ArrivalHook = std::function<void(const api::ArrivalOutcome&)>;

// The session's arrivals: "mail_changed" {"reason":"received"} each, then `arrived` (when set);
// "lagged" after falling behind.
rt::awaitable<void> received_event_pump(EventSink sink, api::ChangeReceiver receiver,
                                        ArrivalHook arrived = {});

// The contacts' key changes: "contact_keys_changed" with each summary. The channel holds one
// summary, so a lag only means newer ones came: nothing is emitted for it.
rt::awaitable<void> contact_keys_event_pump(EventSink sink,
                                            rt::BroadcastReceiver<api::KeyChange> receiver);

// The managed state of the installations: the sink, the arrival hook and the sessions already
// installed.
struct SessionEvents {
  explicit SessionEvents(EventSink s, ArrivalHook a = {})
      : sink(std::move(s)), arrived(std::move(a)) {}
  EventSink sink;
  ArrivalHook arrived;
  // Called once for each session whose pumps were started (none: nothing).
  std::function<void()> on_installed;
  // Starts the program's own tasks of a newly installed session (none: nothing).
  std::function<void(const api::AppSessionHandle&)> start_tasks;
  // Called after the lock command ("Lock now") locked (none: nothing); the program refreshes the
  // tray and runs the listeners every other lock runs (which close the compose windows).
  std::function<void()> on_user_lock;
  std::mutex mutex;
  std::vector<std::weak_ptr<api::AppSession>> installed;
};

// Starts the pumps of `app` unless this app session was installed before: whether it started
// them. The tasks are detached and hold no reference to the session.
bool install_session(SessionEvents& events, const api::AppSessionHandle& app);

// The slot's installations (kept in its session hook): the unlock and the session start
// install through them. None set: nothing is installed.
void set_session_events(api::SessionSlot& slot, std::shared_ptr<SessionEvents> events);
std::shared_ptr<SessionEvents> session_events(api::SessionSlot& slot);
// install_session through the slot's installations, when set.
bool install_session(api::SessionSlot& slot, const api::AppSessionHandle& app);

// The idle lock: every 5 seconds of the runtime's time one round of the periodic lock check;
// a round that locked, wiped or deleted emits "session_locked" with its outcome and runs
// `after_lock` (the tray's refresh); every round, locked or not, then runs `after_round` (the
// main window's capture protection, which follows the running session's policy). Runs until
// aborted; the caller keeps the handle. `rounds`, when given, counts the waits begun (a test
// waits on it before moving time).
inline constexpr std::chrono::seconds kAutoLockPeriod{5};
rt::awaitable<void> auto_lock_task(api::SessionSlot& slot, EventSink sink,
                                   std::function<void()> after_lock,
                                   std::shared_ptr<std::atomic<std::uint64_t>> rounds,
                                   std::function<void()> after_round = {});
rt::TaskHandle<void> start_auto_lock(const rt::Handle& runtime, api::SessionSlot& slot,
                                     EventSink sink, std::function<void()> after_lock = {},
                                     std::shared_ptr<std::atomic<std::uint64_t>> rounds = nullptr,
                                     std::function<void()> after_round = {});

}  // namespace vantrel::shell
