#pragma once
// The mobile companion's state and commands as this desktop build answers them: no screen
// protection, no background work, no battery settings; pending compose actions handed to the
// interface; and the hooks the session start and the shield call.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/ipc/shell/shell.hpp"
#include "vantrel/shell/ipc/dispatcher.hpp"
#include "vantrel/shell/ipc/invocation.hpp"

namespace vantrel::shell {

// Each field has its own mutex; no operation holds two. Nothing on this build produces mobile
// events, so no queue of them is kept.
struct Mobile {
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

// Appends a compose action for the draft and emits "mobile_open" (null) to every window.
void mobile_open(App& app, std::string draft_id);
// Takes and releases the screen mutex: the shield has no platform side here.
void mobile_set_shield(App& app, bool active);
// Records whether a session runs.
void mobile_note_unlocked(App& app);
// Copies the running session's policy requirement of screen protection into forced (kept while
// no session runs).
void mobile_refresh_screen_policy(App& app);
// The policy refresh, then the unlocked record.
void mobile_session_installed(App& app);

// mobile_pending, screen_protection, set_screen_protection, and the asynchronous background_view,
// open_battery_settings, set_stay_reachable.
void add_mobile_commands(CommandRegistry& registry);

}  // namespace vantrel::shell
