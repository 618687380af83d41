#pragma once
// What the shell's own services need of the running application: who it is, its managed states,
// its windows, start at login and the exit. The window host's application derives from it; the
// commands reach it through their "app" input (`shell_app`).

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vantrel/shell/ipc/invocation.hpp"
#include "vantrel/shell/ipc/states.hpp"

namespace vantrel::shell {

class ShellApp : public App {
 public:
  // The version text and the identifier of the application context.
  virtual std::string_view version() const = 0;
  virtual std::string_view identifier() const = 0;
  virtual StateRegistry& states() const = 0;
  // Whether the window is shown without the system's decorations; none when the window does not
  // exist or the query fails.
  virtual std::optional<bool> window_undecorated(std::string_view label) const = 0;
  // Sends the event with its JSON payload to every window; a failure is not reported.
  virtual void emit_to_all(std::string_view event, std::string json) = 0;
  // Start at login: the query and the switch, with the system's error text on failure.
  virtual std::expected<bool, std::string> autostart_enabled() = 0;
  virtual std::expected<void, std::string> set_autostart(bool on) = 0;
  // Ends the application with the exit code.
  virtual void exit(int code) = 0;
};

// The application behind a command's "app" input; null when it is not a ShellApp.
inline ShellApp* shell_app(App& app) noexcept { return dynamic_cast<ShellApp*>(&app); }

}  // namespace vantrel::shell
