#pragma once
// The mobile companion's state and commands as this desktop build answers them: no screen
// protection, no background work, no battery settings; pending compose actions handed to the
// interface; and the hooks the session start and the shield call.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/ipc/shell/shell.hpp"
#include "vantrel/shell/ipc/dispatcher.hpp"
#include "vantrel/shell/ipc/invocation.hpp"
#include "vantrel/shell/mobile/mobile_events.hpp"
#include "vantrel/shell/shell/shell_app.hpp"

namespace vantrel::api {
struct AppSession;
using AppSessionHandle = std::shared_ptr<AppSession>;
}  // namespace vantrel::api

namespace vantrel::shell {

// Each field has its own mutex; no operation holds two. Nothing on this build produces mobile
// events; the tests hand them in as a mobile build's platform layer would.
struct Mobile {
  // Share, reply and mark-read events that arrived while no session ran, in arrival order.
  std::mutex events_mutex;
  std::vector<MobileEvent> deferred;
  std::mutex pending_mutex;
  std::vector<ipc::MobilePendingItem> pending;
  std::mutex push_mutex;
  std::optional<std::string> push_token;
  std::mutex screen_mutex;
  bool screen_enabled = true;  // not read on this build
  bool screen_forced = false;  // the organisation requires screen protection
  std::mutex lock_mutex;
  std::optional<bool> unlocked;
  bool unlocked_known = false;
};

// The shell's state of that type; none outside the shell or before it is registered.
template <class T>
T* mobile_app_state(App& app) {
  ShellApp* shell = shell_app(app);
  return shell ? shell->states().find<T>() : nullptr;
}

// Appends a compose action for the draft and emits "mobile_open" (null) to every window.
void mobile_open(App& app, std::string draft_id);
// Takes and releases the screen mutex: the shield has no platform side here.
void mobile_set_shield(App& app, bool active);
// Records whether a session runs.
void mobile_note_unlocked(App& app);
// Copies the running session's policy requirement of screen protection into forced (kept while
// no session runs).
void mobile_refresh_screen_policy(App& app);
// The policy refresh, the unlocked record, then a task started for each deferred event.
void mobile_session_installed(App& app);
// The running session, none while locked.
api::AppSessionHandle mobile_running_session(App& app);

// mobile_pending, screen_protection, set_screen_protection, and the asynchronous background_view,
// open_battery_settings, set_stay_reachable.
void add_mobile_commands(CommandRegistry& registry);

}  // namespace vantrel::shell
