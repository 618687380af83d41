/*
 * Runs a virtual X server for tests, optionally adds a window manager, and points this process's
 * environment at it. start() comes first: the display name it stores marks the display as up and
 * feeds the later steps. A separate check settles whether WebKit's sandbox can be used.
 */
#include "vantrel/testing/xvfb_display.hpp"

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "vantrel/testing/eventually.hpp"

namespace vantrel::testing {

XvfbDisplay::~XvfbDisplay() { stop(); }

bool XvfbDisplay::available() { return program_installed("Xvfb"); }

bool XvfbDisplay::start(std::chrono::milliseconds timeout) {
  if (!name_.empty()) return true;
  // Xvfb writes the display number it took to the descriptor named by -displayfd: its output.
  if (!server_.start(
          {"Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"}))
    return false;
  auto line = server_.read_line(timeout);
  // A timeout or blank line leaves name_ empty, so start() can be tried again.
  if (!line || line->empty()) {
    server_.stop();
    return false;
  }
  // A line "99" becomes ":99", the form DISPLAY expects.
  name_ = ":" + *line;
  return true;
}

bool XvfbDisplay::start_window_manager(std::chrono::milliseconds timeout) {
  if (name_.empty() || !program_installed("openbox")) return false;
  if (window_manager_.running()) return true;
  // openbox takes the display from DISPLAY.
  ::setenv("DISPLAY", name_.c_str(), 1);
  if (!window_manager_.start({"openbox", "--sm-disable"})) return false;
  // The manager announces itself through the _NET_SUPPORTING_WM_CHECK property of the root.
  const std::string probe =
      "DISPLAY=" + name_ + " xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q window";
  // The pipeline's status is grep's, so a failing xprop just means another try until the timeout.
  return eventually([&] { return std::system(probe.c_str()) == 0; }, timeout);
}

void XvfbDisplay::export_to_environment() const {
  ::setenv("DISPLAY", name_.c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
  ::setenv("GDK_BACKEND", "x11", 1);
}

void XvfbDisplay::stop() {
  // The manager is a client of the server, so it goes first.
  window_manager_.stop();
  server_.stop();
  name_.clear();
}

// False means the sandbox is switched off through the environment. The static runs the probe once
// per process.
bool webkit_sandbox_usable_or_disabled() {
  static const bool usable = [] {
    // Any value counts, even an empty one.
    if (::getenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS") != nullptr) return false;
    const bool ok = program_installed("bwrap") &&
                    std::system(
                        "bwrap --unshare-all --die-with-parent --ro-bind / / /bin/true "
                        ">/dev/null 2>&1") == 0;
    if (!ok) {
      ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
      std::fprintf(stderr,
                   "note: bubblewrap may not make namespaces here; WebKit's web process sandbox "
                   "is off for this test process (WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1)\n");
    }
    return ok;
  }();
  return usable;
}

}  // namespace vantrel::testing
