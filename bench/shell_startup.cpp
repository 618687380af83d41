// The program's start under a private display: from exec to the interface's first commands
// (with VANTREL_CSP_SELFTEST set the page asks `app_info`, then reports the self-test, which the
// program prints on its standard output), beside a bare WebKitGTK window loading the same
// index.html from a file (exec to its load finished), ten starts each in the same run; then the
// resident memory of each process once its window is up. Skips without Xvfb.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vantrel/testing/beside_test.hpp"
#include "vantrel/testing/child_process.hpp"
#include "vantrel/testing/private_bus.hpp"
#include "vantrel/testing/xvfb_display.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace vt = vantrel::testing;

// The display, the bus and a scratch home shared by every start of this run.
struct StartWorld {
  vt::XvfbDisplay display;
  vt::PrivateBus bus;
  std::filesystem::path home;
  std::string skip;

  StartWorld() {
    if (!vt::XvfbDisplay::available()) {
      skip = "Xvfb is not installed";
      return;
    }
    if (!display.start() || !bus.start()) {
      skip = "Xvfb or the private bus did not start";
      return;
    }
    display.export_to_environment();
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    vt::webkit_sandbox_usable_or_disabled();
    std::string tmpl = "/tmp/vq-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
      skip = "no scratch folder";
      return;
    }
    home = tmpl;
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", home.c_str(), 1);
    ::setenv("VANTREL_DEPLOYMENT", "", 1);
  }
  ~StartWorld() {
    display.stop();
    bus.stop();
    std::error_code ec;
    if (!home.empty()) std::filesystem::remove_all(home, ec);
  }
};

StartWorld& world() {
  static StartWorld w;
  return w;
}

// The resident set of `pid` in KiB, or 0.
double resident_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6));
  return 0;
}

// Whether a window titled "Quenvale" is mapped on the display.
bool program_window_mapped() {
  FILE* p = ::popen("xdotool search --onlyvisible --name '^Quenvale$' 2>/dev/null", "r");
  if (p == nullptr) return false;
  char buf[64];
  const bool found = std::fgets(buf, sizeof buf, p) != nullptr;
  while (std::fgets(buf, sizeof buf, p) != nullptr) {
  }
  ::pclose(p);
  return found;
}

struct Started {
  double secs = 0;
  double rss_kib = 0;
};

// Starts `argv` and waits until it is up: an output line starting with `ready`, or, with an empty
// `ready`, its window mapped. With `memory` its resident set is read a second later, once the
// loading is over. None when it did not come up within a minute.
std::optional<Started> one_start(const std::vector<std::string>& argv, const std::string& ready,
                                 bool memory) {
  vt::ChildProcess child;
  const auto begun = Clock::now();
  if (!child.start(argv)) return std::nullopt;
  const auto until = begun + std::chrono::seconds(60);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    if (ready.empty()) {
      if (!program_window_mapped()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
    } else {
      auto line = child.read_line(left);
      if (!line) return std::nullopt;
      if (!line->starts_with(ready)) continue;
    }
    Started out;
    out.secs = std::chrono::duration<double>(Clock::now() - begun).count();
    if (memory) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      out.rss_kib = resident_kib(child.pid());
    }
    child.kill();
    return out;
  }
}

// Ten timed starts up to `ready` (with `flag` set to 1 for them), then one start for the
// resident memory up to `memory_ready`.
void run_starts(benchmark::State& state, const std::vector<std::string>& argv,
                const std::string& ready, const char* flag, const std::string& memory_ready) {
  if (!world().skip.empty()) {
    state.SkipWithError(world().skip.c_str());
    return;
  }
  // A start that does not come up (on a loaded machine a web process can fail to start) is tried
  // again, at most twice; the failed ones are counted.
  double failed = 0;
  std::vector<double> times;
  for (auto _ : state) {
    std::optional<Started> timed;
    for (int attempt = 0; attempt < 3 && !timed; ++attempt) {
      if (flag != nullptr) ::setenv(flag, "1", 1);
      timed = one_start(argv, ready, false);
      if (flag != nullptr) ::unsetenv(flag);
      if (!timed) ++failed;
    }
    if (!timed) {
      state.SkipWithError("it did not come up three times");
      return;
    }
    state.SetIterationTime(timed->secs);
    times.push_back(timed->secs);
  }
  // The target compares medians: one slow start (a cold cache) moves the mean, not the median.
  if (!times.empty()) {
    std::sort(times.begin(), times.end());
    const std::size_t n = times.size();
    const double median = n % 2 == 1 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2;
    state.counters["median_ms"] = median * 1000;
  }
  std::optional<Started> m;
  for (int attempt = 0; attempt < 3 && !m; ++attempt) m = one_start(argv, memory_ready, true);
  if (m) state.counters["rss_MiB"] = m->rss_kib / 1024;
  state.counters["failed_starts"] = failed;
}

void BM_ShellStartToFirstCommand(benchmark::State& state) {
  run_starts(state, {vantrel::testing::beside_test(VANTREL_PROGRAM)}, "CSP_SELFTEST",
             "VANTREL_CSP_SELFTEST", "");
}
BENCHMARK(BM_ShellStartToFirstCommand)
    ->Iterations(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_BareWebViewStartToLoaded(benchmark::State& state) {
  run_starts(state,
             {vantrel::testing::beside_test(VANTREL_BARE_WEBVIEW),
              vantrel::testing::beside_test(VANTREL_INDEX_HTML)},
             "loaded", nullptr, "loaded");
}
BENCHMARK(BM_BareWebViewStartToLoaded)
    ->Iterations(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
