/*
 * Joins the host's window and event calls with optional callbacks from the settings. A missing
 * callback has its own fallback: autostart reads as off, setting it is an error, and exit ends the
 * process directly.
 */
#include <cstdio>
#include <cstdlib>

#include "vantrel/shell/host/window_host.hpp"

namespace vantrel::shell::host {

HostApp::HostApp(WindowHost& host, HostAppSettings settings)
    : host_(host), settings_(std::move(settings)) {
  // Gives the host an empty registry of its own when the settings bring none.
  if (!settings_.states) settings_.states = std::make_shared<StateRegistry>();
}

std::optional<bool> HostApp::window_undecorated(std::string_view label) const {
  Window* w = host_.find(label);
  if (w == nullptr) return std::nullopt;
  return !w->is_decorated();
}

void HostApp::emit_to_all(std::string_view event, std::string json) {
  host_.emit(std::string(event), std::move(json), EventTarget::all());
}

std::expected<bool, std::string> HostApp::autostart_enabled() {
  if (!settings_.autostart_enabled) return false;
  return settings_.autostart_enabled();
}

std::expected<void, std::string> HostApp::set_autostart(bool on) {
  if (!settings_.set_autostart) return std::unexpected(std::string("autostart unavailable"));
  return settings_.set_autostart(on);
}

void HostApp::exit(int code) {
  if (settings_.exit) {
    // If the callback returns, so does this method.
    settings_.exit(code);
    return;
  }
  std::fflush(nullptr);
  std::exit(code);
}

}  // namespace vantrel::shell::host
