// Support mail: finding the ticket part's armour at the end of a 1 MiB plain-text body beside
// the floor of that work (finding the last line feed with memrchr and base64-decoding the line
// before it with the same decoder); and reading a 64 KiB ticket part beside the IPC layer's strict
// JSON reader alone on the same text.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "vantrel/ipc/json/value.hpp"
#include "vantrel/proto/support/ticket_part.hpp"
#include "vantrel/proto/text/base64.hpp"

namespace {

using namespace vantrel::proto;

constexpr TicketId kTicket = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

TicketPart open_part(std::size_t log_lines) {
  Diagnostics d{"1.4.0", "windows", "10.0.22631", "x86_64", "en-GB", "acme"};
  d.add_setting("theme", "dark");
  d.add_setting("read_receipts", "true");
  d.add_setting("auto_lock_minutes", "5");
  for (std::size_t i = 0; i < log_lines; ++i) {
    std::string line = std::to_string(i);
    line.append(" sync_finished target=vantrel::delivery code=ok ");
    line.append(230, 'x');
    d.add_log(line);
  }
  return TicketPart{kTicket, OpenStep{"Mail stops arriving after an update", Severity::High,
                                      Category::Delivery, std::move(d)}};
}

const std::string& big_body() {
  static const std::string text = [] {
    std::string body;
    while (body.size() < (1u << 20))
      body += "The quick brown fox jumps over the lazy dog, again and again and again.\r\n";
    return *render_support_armour(body, open_part(20));
  }();
  return text;
}

void BM_ParseSupportArmour(benchmark::State& state) {
  const std::string& body = big_body();
  for (auto _ : state) {
    auto outcome = parse_support_armour(body);
    benchmark::DoNotOptimize(outcome);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ParseSupportArmour);

void BM_MemrchrAndDecodeFloor(benchmark::State& state) {
  const std::string& body = big_body();
  for (auto _ : state) {
    const std::size_t n = body.size() - 1;  // the final line feed
    const void* lf = memrchr(body.data(), '\n', n);
    const char* line = static_cast<const char*>(lf) + 1;
    auto bytes = base64url_decode(std::string_view(line, body.data() + n - line));
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_MemrchrAndDecodeFloor);

// An opening part of at least 64 KiB: the most log lines a part takes, then settings entries.
const std::string& part_json() {
  static const std::string text = [] {
    TicketPart p = open_part(0);
    auto& d = *std::get<OpenStep>(p.step).diagnostics;
    for (std::size_t i = 0; i < kDiagnosticsLogsMax; ++i)
      d.add_log(std::string(kDiagnosticsLogMax, static_cast<char>('a' + i % 26)));
    std::string json = *support_part_json(p);
    while (json.size() < (64u << 10) && d.settings_size() < kDiagnosticsSettingsMax) {
      std::string key = "k";
      key.append(std::to_string(d.settings_size()));
      d.add_setting(key, std::string(120, 'v'));
      json = *support_part_json(p);
    }
    return json;
  }();
  return text;
}

void BM_SupportTicketParse64K(benchmark::State& state) {
  const std::string& json = part_json();
  for (auto _ : state) {
    auto part = support_ticket_parse(json);
    if (!part) state.SkipWithError("part refused");
    benchmark::DoNotOptimize(part);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json.size()));
}
BENCHMARK(BM_SupportTicketParse64K);

void BM_StrictJsonReader64K(benchmark::State& state) {
  const std::string& json = part_json();
  for (auto _ : state) {
    auto value = vantrel::ipc::parse_payload(json);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json.size()));
}
BENCHMARK(BM_StrictJsonReader64K);

}  // namespace

BENCHMARK_MAIN();
