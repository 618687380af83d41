#pragma once
// What the tests of real windows share in one test process: a private X display with a window
// manager (Xvfb and openbox, stopped by their PIDs when the process ends), GTK opened on it, the
// runtime, and helpers to look at the screen from outside (xdotool, ImageMagick).

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "vantrel/runtime/runtime.hpp"
#include "vantrel/shell/linux/webkit_host.hpp"
#include "vantrel/testing/xvfb_display.hpp"

namespace vantrel::shell::testing {

class DisplayWorld {
 public:
  // The process's display, started on first use; none with the reason in `why`.
  static DisplayWorld* get(std::string& why) {
    static DisplayWorld* world = [&]() -> DisplayWorld* {
      auto w = std::make_unique<DisplayWorld>();
      if (!vantrel::testing::XvfbDisplay::available()) {
        why = "Xvfb is not installed (scripts/install-deps installs xvfb)";
        return nullptr;
      }
      if (!w->display.start()) {
        why = "Xvfb did not start";
        return nullptr;
      }
      w->display.export_to_environment();
      if (!w->display.start_window_manager()) {
        why = "openbox did not start on the private display (scripts/install-deps installs it)";
        return nullptr;
      }
      // The world lives until the process ends; its display and window manager are stopped by
      // their PIDs then.
      static vantrel::testing::XvfbDisplay* started = &w->display;
      std::atexit([] { started->stop(); });
      vantrel::testing::webkit_sandbox_usable_or_disabled();
      if (!linux_host::WebkitWindowHost::display_available()) {
        why = "GTK could not open the private display";
        return nullptr;
      }
      return w.release();
    }();
    return world;
  }

  vantrel::testing::XvfbDisplay display;
  rt::Runtime runtime{rt::workers(4)};
  rt::Handle::EnterGuard entered{runtime.handle().enter()};
};

// Skips the test without a display, or fails it under CI=true.
#define VANTREL_NEED_DISPLAY(world)                                                 \
  std::string vantrel_display_why_;                                                 \
  auto* world = ::vantrel::shell::testing::DisplayWorld::get(vantrel_display_why_); \
  if (!world) {                                                                     \
    const char* ci_ = ::getenv("CI");                                               \
    if (ci_ && std::string(ci_) == "true") FAIL() << vantrel_display_why_;          \
    GTEST_SKIP() << vantrel_display_why_;                                           \
  }

// The first line a shell command prints (on the private display), or none when it fails.
inline std::optional<std::string> command_line(const std::string& command) {
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return std::nullopt;
  std::array<char, 512> buf{};
  std::string out;
  if (::fgets(buf.data(), static_cast<int>(buf.size()), p)) out = buf.data();
  while (::fgets(buf.data(), static_cast<int>(buf.size()), p)) {
  }
  const int rc = ::pclose(p);
  if (rc != 0) return std::nullopt;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Where a test leaves what a person may look at afterwards (screenshots).
inline std::filesystem::path test_output_dir() {
  std::filesystem::path dir = std::filesystem::current_path() / "test-output";
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace vantrel::shell::testing
