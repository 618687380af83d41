#pragma once
// The window host as the rest of the program sees it: windows by label, events to the pages,
// work posted to the main thread, and the spell-check switch of every webview. Everything but
// `post_to_main` and `emit` is called on the main thread only. The GTK and WebKit host lives in
// linux/ and is reached only through these interfaces; tests use the fake of tests/support/.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/shell/context/icon.hpp"
#include "vantrel/shell/context/window_settings.hpp"
#include "vantrel/shell/ipc/invocation.hpp"
#include "vantrel/shell/shell/shell_app.hpp"

namespace vantrel::shell::host {

enum class WindowEvent : std::uint8_t { CloseRequested, FocusGained, FocusLost, Destroyed };

// What a window event handler is told; a close-requested handler may prevent the close.
struct WindowEventArgs {
  WindowEvent event = WindowEvent::CloseRequested;
  bool prevented = false;
  void prevent_close() noexcept { prevented = true; }
};

using WindowEventHandler = std::function<void(WindowEventArgs&)>;

// A rectangle of the screen in physical pixels.
struct ScreenRect {
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
  friend bool operator==(const ScreenRect&, const ScreenRect&) = default;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const noexcept = 0;

  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void unminimize() = 0;
  virtual void focus() = 0;
  virtual bool is_visible() const = 0;
  virtual void set_decorated(bool decorated) = 0;
  virtual bool is_decorated() const = 0;
  virtual void minimize() = 0;
  virtual void toggle_maximize() = 0;
  virtual bool is_maximized() const = 0;
  // Raises close-requested; the window is destroyed unless a handler prevented it.
  virtual void close() = 0;
  // Destroys the window at once, raising no close-requested.
  virtual void destroy() = 0;
  // Starts moving the window from the pointer's current position with the primary button.
  virtual void start_dragging() = 0;
  // False where the platform cannot keep the window out of screen captures (X11): the request
  // is recorded all the same.
  virtual bool set_capture_protection(bool enabled) = 0;
  virtual void set_icon(const RgbaImage& icon) = 0;

  // Placement, in physical pixels. The window's outer rectangle (its frame included); none when
  // the platform cannot tell.
  virtual std::optional<ScreenRect> outer_rect() const { return std::nullopt; }
  // The work areas of the monitors of the window's display, in the platform's order.
  virtual std::vector<ScreenRect> monitor_work_areas() const { return {}; }
  // Requests an outer size and an outer position; false when the request could not be made.
  virtual bool set_outer_size(std::int64_t, std::int64_t) { return false; }
  virtual bool move_to(std::int64_t, std::int64_t) { return false; }

  // Handlers run on the main thread in the order they were added.
  virtual void on_event(WindowEventHandler handler) = 0;
};

// Where an event goes: every listening page, or the pages of one window.
struct EventTarget {
  std::optional<std::string> window;
  static EventTarget all() { return {}; }
  static EventTarget window_label(std::string label) { return {std::move(label)}; }
};

// A window's own navigation rule: asked on the main thread for every address its page or one of
// its frames would go to, its first page included; false refuses the navigation.
using NavigationRule = std::function<bool(std::string_view url)>;

// What a window made at run time has beyond its settings: its first page's address (any scheme
// the host serves or reaches) and the rule that alone decides where its page may go. A settings'
// `parent` names the window that owns the new one; a parent that does not exist fails the
// creation.
struct WindowOptions {
  std::string url;
  NavigationRule navigation;
};

// One request to a scheme the program serves itself.
struct SchemeRequest {
  // The label of the requesting webview; empty when it is none of this host's.
  std::string webview;
  std::string uri;
  // The request's path without its query.
  std::string path;
};

struct SchemeResponse {
  int status = 404;
  // Sent in this order; the "Content-Type" among them is the response's type.
  std::vector<Header> headers;
  std::string body;
};

// Answers a scheme request once, on the main thread. A responder dropped unanswered answers 404
// with an empty body.
using SchemeResponder = std::move_only_function<void(SchemeResponse)>;
using SchemeHandler = std::function<void(const SchemeRequest&, SchemeResponder)>;

class WindowHost {
 public:
  virtual ~WindowHost() = default;

  // Makes the window and its webview from `settings`; none when a window of that label exists.
  virtual Window* create_window(const WindowSettings& settings) = 0;
  virtual Window* find(std::string_view label) = 0;
  // From any thread: on the main loop, calls the listeners of `event` in the pages `to` names
  // with the JSON `payload_json`. Pages that do not listen to `event` get nothing.
  virtual void emit(std::string event, std::string payload_json, EventTarget to) = 0;
  // From any thread: runs `fn` on the main thread, in the order posted.
  virtual void post_to_main(std::move_only_function<void()> fn) = 0;
  // The spell-check switch and languages of the web context (every open webview).
  virtual void set_spell_checking(bool enabled, std::vector<std::string> languages) = 0;

  // Makes a window whose webview starts at `options.url` and goes only where
  // `options.navigation` allows; its page has the command bridge only while it shows the
  // interface's own pages, under its own label's grants. None when a window of that label exists,
  // the rule is empty, the parent is missing, or the host makes no such windows.
  virtual Window* create_window_at(const WindowSettings&, WindowOptions) { return nullptr; }
  // Serves `scheme` (a secure scheme of its own) through `handler`, called on the main thread;
  // false when the scheme is taken or the host serves no scheme of others. Register it before
  // the windows that use it are made.
  virtual bool register_scheme(const std::string&, SchemeHandler) { return false; }
};

// What the application behind a host is, beside its windows: its identity, its managed states,
// start at login and the exit. An empty function keeps the default said beside it.
struct HostAppSettings {
  std::string version;
  std::string identifier;
  // None: an empty registry of the application's own.
  std::shared_ptr<StateRegistry> states;
  // Default: the query answers false, the switch fails with "autostart unavailable".
  std::function<std::expected<bool, std::string>()> autostart_enabled;
  std::function<std::expected<void, std::string>(bool)> set_autostart;
  // Default: the standard streams are flushed and the process exits with the code.
  std::function<void(int)> exit;
};

// The "app" input of the commands run by a host: the host and the application it shows.
class HostApp final : public ShellApp {
 public:
  explicit HostApp(WindowHost& host, HostAppSettings settings = {});
  WindowHost& host() const noexcept { return host_; }

  std::string_view version() const override { return settings_.version; }
  std::string_view identifier() const override { return settings_.identifier; }
  StateRegistry& states() const override { return *settings_.states; }
  std::shared_ptr<StateRegistry> state_registry() const { return settings_.states; }
  // Main thread only (the window is asked directly).
  std::optional<bool> window_undecorated(std::string_view label) const override;
  void emit_to_all(std::string_view event, std::string json) override;
  std::expected<bool, std::string> autostart_enabled() override;
  std::expected<void, std::string> set_autostart(bool on) override;
  void exit(int code) override;

 private:
  WindowHost& host_;
  HostAppSettings settings_;
};

}  // namespace vantrel::shell::host
