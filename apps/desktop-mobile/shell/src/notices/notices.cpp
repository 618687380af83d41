/*
 * Exposes three commands that record, list and clear the notices a user has seen. Each body takes
 * the settings service of the running session from the slot and passes the work to the
 * `settings_*_notices` functions, keeping no state here. Without a session, marking and resetting
 * fail with NotInitialized, while listing answers an empty list.
 */
#include "vantrel/shell/notices/notices.hpp"

#include <expected>
#include <string>
#include <vector>

#include "vantrel/ipc/errors.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/shell/ipc/glue.hpp"
#include "vantrel/shell/legal/legal.hpp"
#include "vantrel/shell/startup/program.hpp"

namespace vantrel::shell {

namespace {

constexpr std::string_view kNoticesTarget = "vantrel::shell::notices";

// Null when the slot is empty or no session is running, so callers must test it. The shared
// pointer keeps the service alive for the length of the command.
std::shared_ptr<api::SettingsService> running_settings(const Slot& s) {
  auto slot = s.slot();
  auto app = slot ? api::slot_current(*slot) : nullptr;
  return app ? app->settings : nullptr;
}

std::expected<void, ipc::UiError> notices_fail(proto::ErrorKind kind) {
  return std::expected<void, ipc::UiError>(std::unexpect, ipc::UiError::from_kind(kind));
}

std::expected<void, ipc::UiError> notices_mark_body(const Slot& s, const std::string& id) {
  auto settings = running_settings(s);
  if (!settings) return notices_fail(proto::ErrorKind::NotInitialized);
  if (auto r = settings_put_notices(*settings, id); !r) return notices_fail(r.error());
  return {};
}

// Having no session looks the same to the caller as having seen no notices.
std::vector<std::string> notices_seen_body(const Slot& s) {
  auto settings = running_settings(s);
  if (!settings) return {};
  auto seen = settings_read_notices(*settings);
  return {seen.begin(), seen.end()};
}

std::expected<void, ipc::UiError> notices_reset_body(const Slot& s) {
  auto settings = running_settings(s);
  if (!settings) return notices_fail(proto::ErrorKind::NotInitialized);
  // A failed reset returns before the event below, so the log line stands for a reset that went
  // through.
  if (auto r = settings_reset_notices(*settings); !r) return notices_fail(r.error());
  VANTREL_EVENT(rt::log::Level::Info, kNoticesTarget, "notices_reset");
  return {};
}

}  // namespace

void add_notices_commands(CommandRegistry& registry) {
  registry.add("notices_mark",
               glue_command(state<Slot>("s"), arg<std::string>("id"), notices_mark_body));
  registry.add("notices_seen", glue_command(state<Slot>("s"), notices_seen_body));
  registry.add("notices_reset", glue_command(state<Slot>("s"), notices_reset_body));
}

}  // namespace vantrel::shell
