// The nesting scan that runs before every deployment text is parsed, beside the TOML read it
// guards, on the built-in description and on a 64 KiB text of many small tables.
#include <benchmark/benchmark.h>

#include <string>

#include "vantrel/proto/deployment/builtin_deployment.hpp"
#include "vantrel/proto/deployment/deployment_file.hpp"

namespace {

using namespace vantrel::config;

std::string large_text() {
  std::string text = "version = 1\nname = \"bench\"\nmode = \"federated\"\n";
  text += "endpoints.discovery = [\n";
  while (text.size() < 65000) {
    text += "  { a.b = 'x', c = \"\"\"y\\\"\"\"\", d = [1.5, 2], e = { f = true } }, # note\n";
  }
  return text + "]\n";
}

void BM_NestingScan(benchmark::State& state, const std::string& text) {
  for (auto _ : state) benchmark::DoNotOptimize(toml_nesting_within_bound(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ReadRawFile(benchmark::State& state, const std::string& text) {
  if (!read_raw_file(text)) state.SkipWithError("the text does not read");
  for (auto _ : state) {
    auto raw = read_raw_file(text);
    benchmark::DoNotOptimize(raw);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

const std::string kBuiltin(builtin_deployment_text());
const std::string kLarge = large_text();

BENCHMARK_CAPTURE(BM_NestingScan, builtin, kBuiltin);
BENCHMARK_CAPTURE(BM_ReadRawFile, builtin, kBuiltin);
BENCHMARK_CAPTURE(BM_NestingScan, large, kLarge);
BENCHMARK_CAPTURE(BM_ReadRawFile, large, kLarge);

}  // namespace

BENCHMARK_MAIN();
