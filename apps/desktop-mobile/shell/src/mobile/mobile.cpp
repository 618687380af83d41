/*
 * Holds the mobile shell's shared state and answers its commands. Opened drafts wait in a pending
 * queue until a command drains it, the screen rule is copied from the running session's policy,
 * and the unlocked flag follows whether such a session exists. The queue, the screen rule and the
 * flag each have their own mutex. Commands for settings refused here answer InvalidSetting.
 */
#include "vantrel/shell/mobile/mobile.hpp"

#include <utility>

#include "vantrel/api/app/app_session.hpp"
#include "vantrel/ipc/errors.hpp"
#include "vantrel/shell/ipc/glue.hpp"
#include "vantrel/shell/shell/shell_app.hpp"
#include "vantrel/shell/startup/program.hpp"

namespace vantrel::shell {

namespace {

using proto::ErrorKind;

// The state is registered with the commands; without it a command answers internal.
std::expected<Mobile*, ipc::UiError> require_mobile(App& app) {
  if (Mobile* m = mobile_app_state<Mobile>(app)) return m;
  return std::unexpected(ipc::UiError::from_kind(ErrorKind::Internal));
}

std::expected<std::vector<ipc::MobilePendingItem>, ipc::UiError> mobile_pending_body(App& app) {
  auto m = require_mobile(app);
  if (!m) return std::unexpected(m.error());
  std::lock_guard lock((*m)->pending_mutex);
  // Hands over the whole queue and leaves it empty under one lock, so an item pushed meanwhile
  // lands in this answer or a later one, not both.
  return std::exchange((*m)->pending, {});
}

std::expected<ipc::ScreenProtectionView, ipc::UiError> screen_protection_body(App& app) {
  auto m = require_mobile(app);
  if (!m) return std::unexpected(m.error());
  // Must run before the lock below, because the refresh takes screen_mutex itself.
  mobile_refresh_screen_policy(app);
  std::lock_guard lock((*m)->screen_mutex);
  return ipc::ScreenProtectionView{false, false, (*m)->screen_forced};
}

std::expected<void, ipc::UiError> not_on_this_platform() {
  return std::expected<void, ipc::UiError>(std::unexpect,
                                           ipc::UiError::from_kind(ErrorKind::InvalidSetting));
}

}  // namespace

// Null when the state is missing, no slot is set yet, or the slot has no current session.
api::AppSessionHandle mobile_running_session(App& app) {
  const Slot* s = mobile_app_state<Slot>(app);
  auto slot = s ? s->slot() : nullptr;
  return slot ? api::slot_current(*slot) : nullptr;
}

void mobile_open(App& app, std::string draft_id) {
  Mobile* m = mobile_app_state<Mobile>(app);
  if (m == nullptr) return;
  {
    std::lock_guard lock(m->pending_mutex);
    m->pending.push_back(ipc::MobilePendingItem{"compose", std::move(draft_id)});
  }
  // Sent after the item is queued and the lock released, so a listener that answers with
  // mobile_pending finds it. Without a shell the item just stays queued.
  if (ShellApp* shell = shell_app(app)) shell->emit_to_all("mobile_open", "null");
}

void mobile_set_shield(App& app, bool /*active*/) {
  Mobile* m = mobile_app_state<Mobile>(app);
  if (m == nullptr) return;
  std::lock_guard lock(m->screen_mutex);
}

void mobile_note_unlocked(App& app) {
  Mobile* m = mobile_app_state<Mobile>(app);
  if (m == nullptr) return;
  const bool unlocked = mobile_running_session(app) != nullptr;
  std::lock_guard lock(m->lock_mutex);
  // The first call gets through even if the flag already matches, so that unlocked_known records a
  // real observation.
  if (m->unlocked != unlocked || !m->unlocked_known) {
    m->unlocked = unlocked;
    m->unlocked_known = true;
  }
}

void mobile_refresh_screen_policy(App& app) {
  Mobile* m = mobile_app_state<Mobile>(app);
  if (m == nullptr) return;
  auto session = mobile_running_session(app);
  // Without a session the last screen_forced value stays in force.
  if (!session) return;
  const bool required = api::app_policy_snapshot(*session).security.block_screenshots;
  std::lock_guard lock(m->screen_mutex);
  m->screen_forced = required;
}

// The session must already be reachable through the slot, since the first two steps look it up
// there. The replay comes last, once policy and flag are updated.
void mobile_session_installed(App& app) {
  mobile_refresh_screen_policy(app);
  mobile_note_unlocked(app);
  mobile_replay_deferred(app);
}

void add_mobile_commands(CommandRegistry& registry) {
  registry.add("mobile_pending", glue_command(app(), mobile_pending_body));
  registry.add("screen_protection", glue_command(app(), screen_protection_body));
  registry.add("set_screen_protection", glue_command(app(), arg<bool>("enabled"), [](App&, bool) {
                 return not_on_this_platform();
               }));
  registry.add("background_view", async_command(app(), [](App&) { return ipc::BackgroundView{}; }));
  registry.add("open_battery_settings",
               async_command(app(), [](App&) { return not_on_this_platform(); }));
  registry.add("set_stay_reachable", async_command(app(), arg<bool>("enabled"), [](App&, bool) {
                 return not_on_this_platform();
               }));
}

}  // namespace vantrel::shell
