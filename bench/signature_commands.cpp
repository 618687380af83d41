// signature_save through the command registry on a running session (store on the temporary
// directory): a 60 KiB HTML signature with four pictures of about 90 KiB each, beside
// `reencode_image` of the same four pictures alone. The target: the command within 1.3 times the
// re-encoding (the pictures' decoding and encoding dominate; the store jobs, the sync records and
// the reply must stay small beside them).

#include <benchmark/benchmark.h>

#include <array>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench_command_invoke.hpp"
#include "bench_main.hpp"
#include "vantrel/api/app/app_session.hpp"
#include "vantrel/proto/text/base64.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/scan/images/reencode.hpp"
#include "vantrel/shell/compose/compose.hpp"
#include "vantrel/shell/compose/registration.hpp"
#include "vantrel/shell/ipc/dispatcher.hpp"
#include "vantrel/shell/ipc/invocation.hpp"
#include "vantrel/shell/ipc/states.hpp"
#include "vantrel/shell/startup/program.hpp"
#include "vantrel/testing/session_world.hpp"

namespace vantrel {
namespace {

constexpr std::size_t kHtml = 60 * 1024;
constexpr std::uint32_t kSide = 174;  // 174 x 174 RGB noise: about 90 KiB as PNG
constexpr int kPictures = 4;

void check(bool ok) {
  if (!ok) std::abort();
}

testing::SessionWorld& world() {
  static testing::SessionWorld w;
  return w;
}

// Two sets of four pictures of noise, each picture its own.
const std::vector<std::vector<std::uint8_t>>& pictures(int set = 0) {
  static const auto all = [] {
    std::array<std::vector<std::vector<std::uint8_t>>, 2> out;
    for (std::size_t s = 0; s < out.size(); ++s) {
      for (int p = 0; p < kPictures; ++p) {
        scan::images::RgbImage img{kSide, kSide, {}};
        img.rgb.resize(std::size_t{kSide} * kSide * 3);
        std::mt19937 gen(static_cast<std::uint32_t>(101 + 10 * s + static_cast<std::size_t>(p)));
        for (auto& b : img.rgb) b = static_cast<std::uint8_t>(gen());
        out[s].push_back(scan::images::encode_rgb_png(img).value());
      }
    }
    return out;
  }();
  return all[static_cast<std::size_t>(set)];
}

// The save's argument: the HTML, its four references and the pictures of `set` as data URLs.
std::string save_body(int set) {
  std::string html = "<p>";
  for (int p = 0; p < kPictures; ++p) html += "<img src=\\\"cid:p" + std::to_string(p) + "\\\">";
  while (html.size() < kHtml) html += "Ada Lovelace, Analytical Engines Ltd. ";
  html += "</p>";
  std::string body = R"({"input":{"name":"Work","html":")" + html + R"(","images":[)";
  for (int p = 0; p < kPictures; ++p) {
    body += std::string(p ? "," : "") + R"({"cid":"cid:p)" + std::to_string(p) +
            R"(","dataUrl":"data:image/png;base64,)" + proto::base64_encode(pictures(set)[p]) +
            "\"}";
  }
  return body + "]}}";
}

struct Commands {
  Commands() {
    auto account = world().unlock("signature-bench");
    auto c = world().config(true);
    c.dispatch_period = std::chrono::hours(24);
    c.snooze_wake_period = std::chrono::hours(24);
    auto started = world().start(account, std::move(c));
    check(started.has_value());
    session = *started;
    slot = std::make_shared<api::SessionSlot>(
        world().dir("signature-bench"), [](const api::Account&) { return world().config(true); },
        nullptr);
    slot->current = std::make_shared<api::AppSession>(
        std::move(account), session, std::make_shared<api::SettingsService>(proto::AppSettings{}),
        nullptr, 0);
    auto cell = std::make_shared<shell::SessionCell>();
    cell->set(slot);
    states->add(std::make_shared<shell::Drafts>(shell::Drafts{.cell = cell}));
    states->close();
    shell::add_signature_commands(registry);
  }

  // The reply's JSON length; aborts on a failure.
  std::size_t invoke(const std::string& command, const std::string& body) {
    return waiter.invoke(runtime, registry, states, nullptr, command, body).size();
  }

  api::SessionHandle session;
  std::shared_ptr<api::SessionSlot> slot;
  bench::ReplyWaiter waiter;
  rt::Runtime runtime;
  shell::CommandRegistry registry;
  std::shared_ptr<shell::StateRegistry> states = std::make_shared<shell::StateRegistry>();
};

Commands& commands() {
  static Commands* c = new Commands();
  return *c;
}

// pictures:0 saves the same signature again and again (after the first save its pictures are
// stored, so the settings are not written again); pictures:1 alternates between the two picture
// sets, so every save writes and syncs the settings with their new pictures.
void BM_SignatureSaveCommand(benchmark::State& state) {
  auto& c = commands();
  const std::string bodies[2] = {save_body(0), save_body(1)};
  const bool alternate = state.range(0) != 0;
  std::size_t bytes = 0;
  std::size_t n = 0;
  for (auto _ : state) bytes += c.invoke("signature_save", bodies[alternate ? n++ % 2 : 0]);
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_SignatureSaveCommand)
    ->ArgName("pictures")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_ReencodeFourPicturesAlone(benchmark::State& state) {
  const auto& all = pictures();
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& p : all) {
      auto r = scan::images::reencode_image(p);
      check(r.has_value() && r->bytes.size() <= 98'304);
      bytes += r->bytes.size();
    }
  }
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_ReencodeFourPicturesAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vantrel

int main(int argc, char** argv) {
  return vantrel::bench::run_then(argc, argv, [] {
    auto& c = vantrel::commands();
    c.slot.reset();
    vantrel::world().stop(c.session);
    c.session.reset();
    vantrel::world().stop_running();
  });
}
