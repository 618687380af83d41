/*
 * Combines a shared count of screen shield requests with the running session's policy to decide
 * whether the main window blocks capture. The shield command changes the count first, then
 * reapplies the window protection, which reads that new state, and last passes the state on to the
 * mobile side. Two more commands note activity and read contacts presence through the session
 * slot, and do nothing or answer an empty view when no session runs.
 */
#include "vantrel/shell/session_glue/session_glue.hpp"

#include <mutex>

#include "vantrel/api/app/app_session.hpp"
#include "vantrel/api/contacts/contacts_presence.hpp"
#include "vantrel/api/session/session.hpp"
#include "vantrel/ipc/contacts/contacts.hpp"
#include "vantrel/shell/host/window_host.hpp"
#include "vantrel/shell/ipc/glue.hpp"
#include "vantrel/shell/mobile/mobile.hpp"
#include "vantrel/shell/shell/shell_app.hpp"
#include "vantrel/shell/startup/program.hpp"

namespace vantrel::shell {

namespace {

// After each change active equals count > 0; both are read and written under mutex.
struct PhraseShield {
  std::mutex mutex;
  std::uint32_t count = 0;
  bool active = false;
};
PhraseShield& phrase_shield() {
  static PhraseShield shield;
  return shield;
}

bool phrase_shield_active() {
  auto& shield = phrase_shield();
  std::lock_guard lock(shield.mutex);
  return shield.active;
}

api::AppSessionHandle glue_running_session(App& app) {
  ShellApp* shell = shell_app(app);
  const Slot* s = shell ? shell->states().find<Slot>() : nullptr;
  auto slot = s ? s->slot() : nullptr;
  return slot ? api::slot_current(*slot) : nullptr;
}

void session_activity_body(const Slot& s) {
  auto slot = s.slot();
  if (auto app = slot ? api::slot_current(*slot) : nullptr) api::note_activity(*app);
}

void recovery_phrase_shield_body(App& app, bool on) {
  const bool active = change_phrase_shield(on);
  apply_screen_protection(app);
  mobile_set_shield(app, active);
}

ipc::PresenceView contacts_presence_body(App& app) {
  auto running = glue_running_session(app);
  if (!running || !running->session) return ipc::PresenceView{};
  return api::contacts_presence(*running->session);
}

}  // namespace

// Requests are counted: on, on, off leaves 1 and the shield active. An extra off stays at 0, and
// the count stops at UINT32_MAX instead of wrapping to 0.
bool change_phrase_shield(bool on) {
  auto& shield = phrase_shield();
  std::lock_guard lock(shield.mutex);
  if (on && shield.count != UINT32_MAX) ++shield.count;
  if (!on && shield.count != 0) --shield.count;
  shield.active = shield.count > 0;
  return shield.active;
}

std::uint32_t phrase_shield_count() {
  auto& shield = phrase_shield();
  std::lock_guard lock(shield.mutex);
  return shield.count;
}

void apply_screen_protection(App& app) {
  auto* host_app = dynamic_cast<host::HostApp*>(&app);
  if (host_app == nullptr) return;
  host::Window* main = host_app->host().find("main");
  if (main == nullptr) return;
  bool protect = phrase_shield_active();
  // An active shield wins without asking the policy. With neither shield nor session, protect
  // stays false and the call below lifts the protection.
  if (!protect) {
    if (auto running = glue_running_session(app)) {
      protect = api::app_policy_snapshot(*running).security.block_screenshots;
    }
  }
  main->set_capture_protection(protect);
}

void add_session_glue_commands(CommandRegistry& registry) {
  registry.add("session_activity", glue_command(state<Slot>("s"), session_activity_body));
  registry.add("recovery_phrase_shield",
               glue_command(app(), arg<bool>("on"), recovery_phrase_shield_body));
  registry.add("contacts_presence", glue_command(app(), contacts_presence_body));
}

}  // namespace vantrel::shell
