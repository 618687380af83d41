#pragma once
// A private X display for tests of real windows: Xvfb on a display number it picks itself
// (-displayfd), 1280x800 at 24 bits, no TCP listener, stopped by its PID; optionally a window
// manager on it (openbox), so that maximising and minimising mean what they mean on a desktop.

#include <chrono>
#include <optional>
#include <string>

#include "vantrel/testing/child_process.hpp"

namespace vantrel::testing {

class XvfbDisplay {
 public:
  XvfbDisplay() = default;
  ~XvfbDisplay();
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;

  // Whether Xvfb is installed.
  static bool available();
  // Starts Xvfb and waits for its display number; false when it did not start.
  bool start(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Starts openbox on the display; false when it is missing or did not take the screen.
  bool start_window_manager(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // ":N", once started.
  const std::string& name() const noexcept { return name_; }
  // Sets DISPLAY for this process (and the programs it starts) and clears WAYLAND_DISPLAY.
  void export_to_environment() const;
  void stop();

 private:
  ChildProcess server_;
  ChildProcess window_manager_;
  std::string name_;
};

// Whether bubblewrap may make the namespaces WebKit's web process sandbox needs. Where it may
// not, sets WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 for this process (and the programs it
// starts), says so on standard error, and answers false.
bool webkit_sandbox_usable_or_disabled();

}  // namespace vantrel::testing
