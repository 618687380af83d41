// The command bridge in the real engine under a private display, beside a reference scheme in
// the same webview that only answers a constant (and drains the request's body): the time of a
// call from the page, and the throughput of a 100 MiB raw upload with the shell process's
// resident memory. Times are taken in the page (manual time). Skips without Xvfb.

#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <string>

#include <stdlib.h>

#include <filesystem>

#include "asset_embed.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/shell/context/app_context.hpp"
#include "vantrel/shell/host/bridge.hpp"
#include "vantrel/shell/ipc/glue.hpp"
#include "vantrel/shell/linux/webkit_host.hpp"
#include "vantrel/testing/xvfb_display.hpp"

namespace {

using namespace vantrel;

constexpr int kCalls = 2000;
constexpr std::size_t kUpload = std::size_t{100} << 20;

constexpr std::string_view kBenchPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>bench</title>
<script type="module" src="/js/bench.js" nonce="{{VANTREL_SCRIPT_NONCE}}"></script>
</head><body></body></html>
)html";
constexpr std::string_view kBenchModule = "window.__ready = true;";

// Resident and peak resident memory of this process, in bytes.
std::pair<std::size_t, std::size_t> resident() {
  std::ifstream in("/proc/self/status");
  std::size_t rss = 0, hwm = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) rss = std::stoull(line.substr(6)) * 1024;
    if (line.starts_with("VmHWM:")) hwm = std::stoull(line.substr(6)) * 1024;
  }
  return {rss, hwm};
}

struct BenchWorld {
  testing::XvfbDisplay display;
  rt::Runtime runtime{rt::workers(4)};
  rt::Handle::EnterGuard entered{runtime.handle().enter()};
  std::filesystem::path folder;
  std::unique_ptr<shell::AppContext> context;
  shell::CommandRegistry registry;
  std::unique_ptr<shell::linux_host::WebkitWindowHost> host;
  std::string why;

  BenchWorld() {
    if (!testing::XvfbDisplay::available() || !display.start()) {
      why = "Xvfb is not available";
      return;
    }
    display.export_to_environment();
    testing::webkit_sandbox_usable_or_disabled();
    if (!shell::linux_host::WebkitWindowHost::display_available()) {
      why = "GTK could not open the private display";
      return;
    }
    std::string tmpl = (std::filesystem::temp_directory_path() / "vantrel-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      why = "no scratch folder";
      return;
    }
    folder = tmpl;
    std::filesystem::create_directories(folder / "js");
    std::ofstream(folder / "index.html") << kBenchPage;
    std::ofstream(folder / "js" / "bench.js") << kBenchModule;
    auto table = shell::embed::build_asset_table(folder);
    if (!table) {
      why = table.error();
      return;
    }
    context = std::make_unique<shell::AppContext>(shell::create_context(std::move(*table)));
    // The reference scheme is one more connect source of the page policy.
    auto& policy = *context->config.security.content_policy;
    policy.replace(policy.find("connect-src ipc:"), 16, "connect-src ipc: vref:");
    registry.add("app_info", shell::inline_command([] { return std::string("info"); }));
    shell::Handler import;
    import.route = shell::Route::Async;
    import.task = [](shell::Invocation inv)
                      ->rt::awaitable<void> {
                        const std::size_t n = inv.raw_body() ? inv.raw_body()->bytes.size() : 0;
    inv.responder().answer(shell::JsonSuccess{std::to_string(n)});
    co_return;
  };
  registry.add("mail_import", std::move(import));
  host = std::make_unique<shell::linux_host::WebkitWindowHost>(*context, registry);
  host->add_reference_scheme("vref");
  shell::WindowSettings s = shell::main_window_settings();
  s.visible = true;
  host->create_window(s);
  if (!host->iterate_until(
          [&] {
            return host->evaluate("main", "return window.__ready === true;",
                                  std::chrono::seconds(5)) == "true";
          },
          std::chrono::seconds(30)))
    why = "the bench page did not load";
} ~BenchWorld() {
  host.reset();
  display.stop();
  std::error_code ec;
  if (!folder.empty()) std::filesystem::remove_all(folder, ec);
}

// Milliseconds measured by the page for `body` (which sets `elapsed`).
double page_ms(const std::string& body) {
  auto r = host->evaluate("main", "let elapsed = 0;" + body + "return elapsed;",
                          std::chrono::minutes(5));
  return r ? std::stod(*r) : -1;
}
};  // namespace

BenchWorld& world() {
  static BenchWorld w;
  return w;
}

bool ready(benchmark::State& state) {
  if (!world().why.empty()) {
    state.SkipWithError(world().why.c_str());
    return false;
  }
  return true;
}

void report_calls(benchmark::State& state, const std::string& body) {
  if (!ready(state)) return;
  for (auto _ : state) {
    const double ms = world().page_ms(body);
    if (ms < 0) {
      state.SkipWithError("the page did not answer");
      return;
    }
    state.SetIterationTime(ms / 1000.0);
  }
  state.SetItemsProcessed(state.iterations() * kCalls);
  state.counters["per_call_us"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kCalls),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::kIs1000);
}

void BM_BridgeNoOpCall(benchmark::State& state) {
  report_calls(state,
               "const ipc = window.__VANTREL_IPC__; const t = performance.now();"
               "for (let i = 0; i < " +
                   std::to_string(kCalls) +
                   "; i++) await ipc.invoke('app_info', {});"
                   "elapsed = performance.now() - t;");
}
BENCHMARK(BM_BridgeNoOpCall)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ReferenceSchemeCall(benchmark::State& state) {
  report_calls(state,
               "const t = performance.now();"
               "for (let i = 0; i < " +
                   std::to_string(kCalls) +
                   "; i++) { const r = await fetch('vref://localhost/app_info', {method: "
                   "'POST', body: '{}', headers: {'content-type': 'application/json'}}); "
                   "await r.text(); }"
                   "elapsed = performance.now() - t;");
}
BENCHMARK(BM_ReferenceSchemeCall)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// The page script that uploads 100 MiB with `send` and times it.
std::string upload_script(const std::string& send) {
  return "const body = new Uint8Array(" + std::to_string(kUpload) +
         "); for (let i = 0; i < body.length; i += 4096) body[i] = i & 255;"
         "const t = performance.now();" +
         send + "elapsed = performance.now() - t;";
}

const std::string kReferenceSend =
    "const r = await fetch('vref://localhost/mail_import', {method: 'POST', "
    "body, headers: {'content-type': 'application/octet-stream', "
    "'x-mail-import': '{}'}}); await r.text();";

void report_upload(benchmark::State& state, const std::string& send) {
  if (!ready(state)) return;
  // WebKit's own buffers for a large request body grow once, on the first such upload, and are
  // kept (about three bodies' worth): one untimed upload through the reference first, so neither
  // figure counts them and the order of the two benchmarks does not matter.
  static const bool warmed = world().page_ms(upload_script(kReferenceSend)) >= 0;
  if (!warmed) {
    state.SkipWithError("the page did not answer");
    return;
  }
  const std::string body = upload_script(send);
  // The peak is measured from here: writing 5 to clear_refs resets it to the current size.
  std::ofstream("/proc/self/clear_refs") << "5";
  const auto before = resident();
  for (auto _ : state) {
    const double ms = world().page_ms(body);
    if (ms < 0) {
      state.SkipWithError("the page did not answer");
      return;
    }
    state.SetIterationTime(ms / 1000.0);
  }
  const auto after = resident();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kUpload));
  state.counters["rss_rise_MiB"] =
      static_cast<double>(after.first > before.first ? after.first - before.first : 0) / (1 << 20);
  state.counters["peak_rise_MiB"] =
      static_cast<double>(after.second > before.second ? after.second - before.second : 0) /
      (1 << 20);
}

void BM_BridgeUpload100MiB(benchmark::State& state) {
  report_upload(state,
                "await window.__VANTREL_IPC__.invoke('mail_import', body, "
                "{'x-mail-import': '{}'});");
}
BENCHMARK(BM_BridgeUpload100MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ReferenceUpload100MiB(benchmark::State& state) { report_upload(state, kReferenceSend); }
BENCHMARK(BM_ReferenceUpload100MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
