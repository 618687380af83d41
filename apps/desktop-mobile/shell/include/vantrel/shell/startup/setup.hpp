#pragma once
// The set-up step: the ordered steps that run once on the main thread after the windows exist
// and before the event loop starts, their fatal failures, and the services of areas that are
// built on their own. An empty service entry skips its step's work with the debug event
// "setup_step_skipped" (step); the area's issue registers the entry.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vantrel/proto/deployment/deployment_error.hpp"
#include "vantrel/shell/host/window_host.hpp"
#include "vantrel/shell/startup/program.hpp"

namespace vantrel::shell {

// The three fatal kinds of the set-up step.
struct DeploymentStartupError {
  config::DeploymentError error;
  std::optional<std::string> path;  // VANTREL_DEPLOYMENT when set and not empty
};
struct TrayStartupError {
  std::string error;  // the system's error
};
struct SettingsStartupError {
  std::string error;  // an error kind's code, or the system's error
};
using StartupError = std::variant<DeploymentStartupError, TrayStartupError, SettingsStartupError>;

// One tray menu entry and the tray as the set-up step asks the desktop services for it.
struct TrayItem {
  std::string id;
  std::string text;
  bool enabled = true;
};
struct TraySpec {
  std::string id;  // "main"
  std::string tooltip;
  std::vector<TrayItem> items;
  bool menu_on_left_click = false;
  std::function<void(std::string_view item_id)> on_menu;
  // A left-button release on the icon.
  std::function<void()> on_left_click;
};
// What the tray answers once built: the status entry's text switch.
struct TrayHandle {
  std::function<void(std::string text)> set_status_text;
  std::function<void(std::string text)> set_tooltip;
};

struct SetupServices {
  // Steps 2 to 4: the deep links (desktop services).
  std::function<std::expected<void, std::string>(std::string_view scheme)> register_url_scheme;
  std::function<void(host::HostApp&)> listen_deep_links;
  std::function<std::vector<std::string>()> startup_links;
  std::function<void(host::HostApp&, std::string_view link)> handle_link;
  // Step 7: the body of the thread "updater" (the update target given).
  std::function<void(host::HostApp&, std::string target)> start_updater;
  // Step 10: the handler of an activated notification (desktop services).
  std::function<void(host::HostApp&)> install_notification_actions;
  // Step 11: the tray (desktop services): the built tray or the system's error.
  std::function<std::expected<TrayHandle, std::string>(TraySpec)> build_tray;
  // Step 11's "lock" and "quit": the session's lock path, the updater's install-on-quit.
  std::function<void(host::HostApp&)> lock_session;
  std::function<void(host::HostApp&)> install_update_on_quit;
  // Starts a named thread; the system's error when it cannot. Empty: a plain thread.
  std::function<std::expected<void, std::string>(std::string name, std::function<void()> body)>
      spawn_thread;
  // Step 15: the session slot of the account directory.
  std::function<std::shared_ptr<api::SessionSlot>(host::HostApp&,
                                                  const std::filesystem::path& account_dir)>
      make_session_slot;
  // Step 16: the onboarding state.
  std::function<void(host::HostApp&, const std::filesystem::path& account_dir)> register_onboarding;
  // Step 17: reads the stored settings and registers the settings state; an error kind's code.
  std::function<std::expected<void, std::string>(host::HostApp&)> open_settings;
  // Steps 18 and 19: the threads' bodies.
  std::function<void(host::HostApp&)> backup_scheduler;
  std::function<void(host::HostApp&)> offsite_archive;
  // Step 20: close every compose window when the session locks.
  std::function<void(host::HostApp&)> close_compose_on_lock;
  // Step 21: the sweep of old opened-attachment copies.
  std::function<void(host::HostApp&)> sweep_attachments;
  // The message box of a failed start (desktop services); empty: standard error only.
  std::function<void(std::string_view title, std::string_view message)> message_box;
  // The user's locale (desktop services); empty: LC_ALL, LC_MESSAGES, LANG.
  std::function<std::optional<std::string>()> locale;
};

struct SetupInput {
  std::vector<std::string> args;  // the process's command line, program name first
};

// The ordered steps; the first fatal failure answers its error.
std::expected<void, StartupError> setup_steps(host::HostApp& app, SetupServices& services,
                                              const SetupInput& input);
// Crash reports, the steps (a failure is reported and ends the process with exit code 1), then
// the directory task on the runtime.
void setup_app(host::HostApp& app, SetupServices& services, const SetupInput& input);

// "--hidden", exactly.
inline constexpr std::string_view kHiddenArgument = "--hidden";
bool wants_hidden_start(const std::vector<std::string>& args) noexcept;

// The outcome name of a failure: the deployment's outcome, "tray_setup_failed",
// "settings_setup_failed".
std::string_view startup_outcome_name(const StartupError& error) noexcept;
std::string startup_error_cause(const StartupError& error);

struct StartupText {
  std::string title;
  std::string message;
};
// The language of `locale` (a BCP 47 tag or a POSIX locale name; none: English) and the filled
// text.
std::string_view startup_language(std::optional<std::string_view> locale) noexcept;
StartupText startup_failure_text(const StartupError& error, std::optional<std::string_view> locale);

// Logs, records the failure, writes the text to standard error, shows the message box when a
// display is there and ends the process with exit code 1.
[[noreturn]] void report_startup_outcome(host::HostApp& app, SetupServices& services,
                                         const StartupError& error);

}  // namespace vantrel::shell
