// The first user path's send through two whole programs: two vantrel-command-host processes
// (ada and ben, onboarded and made contacts through an invite) on the local services of
// 127.0.0.1. Each iteration ben saves a draft to ada and sends it with the least undo time; the
// time measured runs from the moment the draft is due (its `dueAt`, Unix seconds) to ada's
// "mail_changed" {"reason":"received"}: the session's dispatch tick (one second), the queueing,
// the delivery over the relay, the store and the event. A 1 KiB message, and a 1 MiB attachment
// (reported in MiB/s). The stores are in TMPDIR (tmpfs or disk: set it).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "vantrel/ipc/json/value.hpp"
#include "vantrel/testing/beside_test.hpp"
#include "vantrel/testing/command_host_client.hpp"
#include "vantrel/testing/local_services.hpp"

namespace {

using namespace std::chrono_literals;
using vantrel::testing::CommandHostClient;
using vantrel::testing::LocalServices;

constexpr const char* kSecret = "correct horse battery";

std::filesystem::path scratch_dir() {
  std::string tmpl =
      (std::filesystem::temp_directory_path() / "vantrel-bench-path-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return {};
  return tmpl;
}

// The two programs, onboarded and contacts of each other; `failure` names the step that failed.
struct Path {
  std::filesystem::path root = scratch_dir();
  LocalServices services{{root / "services", 8}};
  std::unique_ptr<CommandHostClient> ada, ben;
  std::string ada_id;
  std::string failure;
  std::filesystem::path attachment = root / "report.bin";

  Path() {
    for (const auto& [name, value] : services.environment())
      ::setenv(name.c_str(), value.c_str(), 1);
    ada = std::make_unique<CommandHostClient>(vantrel::testing::beside_test(VANTREL_COMMAND_HOST),
                                              root / "ada");
    ben = std::make_unique<CommandHostClient>(vantrel::testing::beside_test(VANTREL_COMMAND_HOST),
                                              root / "ben");
    if (!ada->start() || !ben->start()) {
      failure = "start";
      return;
    }
    const auto a = vantrel::testing::onboard_with_password(*ada, "ada", kSecret);
    const auto b = vantrel::testing::onboard_with_password(*ben, "ben", kSecret);
    if (!a.finish.starts_with("ok:") || !b.finish.starts_with("ok:")) {
      failure = "onboarding: " + a.finish + " " + b.finish;
      return;
    }
    ada_id = a.user_id;
    const std::string invite = ada->call("contacts_create_invite", R"({"validSecs":86400})");
    auto parsed = vantrel::ipc::parse_payload(invite.substr(invite.find(':') + 1));
    if (!invite.starts_with("ok:") || !parsed) {
      failure = "invite: " + invite;
      return;
    }
    ben->deep_link(vantrel::testing::text_member(*parsed, "app_url"));
    (void)ben->call("contacts_invite_screen");
    const std::string sent = ben->call("contacts_send_invite_request", R"({"note":"hi"})");
    if (!sent.starts_with("ok:") ||
        !ada->saw_event("contacts_changed", R"("kind":"contact_added")") ||
        !ben->saw_event("contacts_changed", R"("kind":"contact_added")")) {
      failure = "contact request: " + sent;
      return;
    }
    std::vector<char> bytes(1 << 20);
    std::mt19937 gen(7);
    for (char& c : bytes) c = static_cast<char>(gen());
    std::ofstream(attachment, std::ios::binary).write(bytes.data(), std::ssize(bytes));
  }
  ~Path() {
    ada->quit();
    ben->quit();
    for (const auto& [name, value] : services.environment()) ::unsetenv(name.c_str());
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

Path& path() {
  static Path p;
  return p;
}

// One message from ben to ada: the seconds from its due time to ada's event, or none.
std::optional<double> send_one(Path& p, std::uint64_t n, bool with_attachment) {
  const std::string body = "<p>" + std::string(1024, 'm') + "</p>";
  const std::string draft = R"({"to":[")" + p.ada_id + R"("],"subject":"Bench )" +
                            std::to_string(n) + R"(","html":")" + body + R"("})";
  const auto id = p.ben->save_draft(draft);
  if (!id) return std::nullopt;
  if (with_attachment && !p.ben->attach(*id, p.attachment, "report.bin", "application/octet-stream")
                              .starts_with("ok:"))
    return std::nullopt;
  // One arrival can be announced more than once: what the last one left is read and dropped.
  p.ada->read_events_for(300ms);
  p.ada->forget_events();
  const std::string sent = p.ben->send_draft(*id, draft, 5);
  auto view = vantrel::ipc::parse_payload(sent.substr(sent.find(':') + 1));
  if (!sent.starts_with("ok:") || !view) return std::nullopt;
  const std::uint64_t due = view->root().find("dueAt").as_uint();
  if (!p.ada->saw_event("mail_changed", R"("reason":"received")", 60s)) return std::nullopt;
  const auto now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch());
  return now.count() - static_cast<double>(due);
}

void run(benchmark::State& state, bool with_attachment) {
  Path& p = path();
  if (!p.failure.empty()) {
    state.SkipWithError(p.failure.c_str());
    return;
  }
  static std::uint64_t sent = 0;
  double total = 0;
  for (auto _ : state) {
    auto took = send_one(p, ++sent, with_attachment);
    if (!took) {
      state.SkipWithError("not received");
      return;
    }
    state.SetIterationTime(*took);
    total += *took;
  }
  if (with_attachment) {
    state.counters["MiB/s"] = benchmark::Counter(static_cast<double>(state.iterations()) / total);
  }
}

void BM_DueToReceived1KiB(benchmark::State& state) { run(state, false); }
void BM_DueToReceived1MiBAttachment(benchmark::State& state) { run(state, true); }

BENCHMARK(BM_DueToReceived1KiB)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_DueToReceived1MiBAttachment)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
