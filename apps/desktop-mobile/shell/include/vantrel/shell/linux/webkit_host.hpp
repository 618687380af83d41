#pragma once
// The window host on GTK 3 and WebKitGTK: one ephemeral web context, the interface served on
// "vantrel-ui://localhost/" under its page policy, the command bridge on "ipc://localhost/", and
// GTK windows of one webview each. Made and used on the main thread (the one that runs the GTK
// loop). No GTK or WebKit header is reached through this one.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/shell/context/app_context.hpp"
#include "vantrel/shell/host/bridge.hpp"
#include "vantrel/shell/host/window_host.hpp"
#include "vantrel/shell/ipc/dispatcher.hpp"

namespace vantrel::shell::linux_host {

struct WebkitHostOptions {
  // The web context allows automation and the webviews of window "main" and of the compose
  // windows are the automation session's (the program was started by WebKit's WebDriver
  // service).
  bool automation = false;
  // Every request of the webviews goes through this proxy (tests point it at a loopback listener
  // that refuses each request, so a page's outside resources are never fetched).
  std::optional<std::string> network_proxy;
  // The managed states handed to every invocation.
  std::shared_ptr<const StateRegistry> states;
  // The application behind the commands' "app" input; its states default to `states`.
  host::HostAppSettings app;
  // While `run` runs, SIGTERM and SIGINT end it as `quit(0)` does, so the program's own end
  // follows (its sessions stopped, its stores closed); outside `run` they keep their default
  // action, so a second one ends a program that is slow to stop.
  bool quit_on_signals = false;
};

// The argument WebKit's WebDriver service passes to the browser it launches.
inline constexpr std::string_view kAutomationArgument = "--automation";

class WebkitWindowHost final : public host::WindowHost {
 public:
  // Initialises GTK when that has not happened yet; false from `available()` when there is no
  // display to open.
  WebkitWindowHost(const AppContext& context, const CommandRegistry& registry,
                   WebkitHostOptions options = {});
  ~WebkitWindowHost() override;
  WebkitWindowHost(const WebkitWindowHost&) = delete;
  WebkitWindowHost& operator=(const WebkitWindowHost&) = delete;

  // Whether GTK could open the display.
  static bool display_available();

  host::Window* create_window(const WindowSettings& settings) override;
  host::Window* create_window_at(const WindowSettings& settings,
                                 host::WindowOptions options) override;
  bool register_scheme(const std::string& scheme, host::SchemeHandler handler) override;
  host::Window* find(std::string_view label) override;
  void emit(std::string event, std::string payload_json, host::EventTarget to) override;
  void post_to_main(std::move_only_function<void()> fn) override;
  void set_spell_checking(bool enabled, std::vector<std::string> languages) override;

  // The web context's spell-checking switch and languages.
  bool spell_checking_enabled() const;
  std::vector<std::string> spell_checking_languages() const;

  // Runs the GTK loop until quit(); answers the code given to quit().
  int run();
  void quit(int code);
  // Runs the loop until `done` holds or `timeout` passes; answers `done()`.
  bool iterate_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

  // For tests and the automation driver: the body of an async function run in window `label`'s
  // page; its result as JSON text, or none (an exception, a time-out, no such window).
  std::optional<std::string> evaluate(std::string_view label, std::string_view function_body,
                                      std::chrono::milliseconds timeout);
  // Loads `uri` into window `label` past the navigation policy (tests of what another page may
  // reach).
  void load_uri_unchecked(std::string_view label, std::string_view uri);
  // Whether window `label`'s page finished loading.
  bool page_loaded(std::string_view label) const;
  // The X11 window id of window `label`, or 0.
  unsigned long x11_window(std::string_view label) const;

  host::CommandBridge& bridge() noexcept;
  // The application the commands run by this host are given.
  host::HostApp& app() noexcept;
  std::shared_ptr<host::HostApp> shared_app() const noexcept;

  // For measurements beside the bridge: a scheme, registered secure and CORS-enabled like
  // "ipc", whose handler drains each request's body without keeping it and answers 200 with the
  // JSON null. Register it before the windows that use it are made.
  void add_reference_scheme(const std::string& scheme);

  // The GTK and WebKit state, defined in linux/ alone.
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantrel::shell::linux_host
