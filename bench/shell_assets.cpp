// The embedded interface: `AssetProvider::get` of a 200 KiB script beside BrotliDecoderDecompress
// of the same stored bytes into a buffer of the known size, and a page served with two nonce
// placeholders (decompress, rewrite, policy header) beside decompressing it alone.
#include <benchmark/benchmark.h>
#include <brotli/decode.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "asset_embed.hpp"
#include "vantrel/shell/context/app_context.hpp"

namespace {

using namespace vantrel::shell;

// Compares serving embedded assets with the bare Brotli decompression inside that work. On first
// use the fixture writes a script and a page to a scratch folder, builds the asset table from them
// and sets up the provider, and the benchmarks then share it. The baselines decompress the same
// stored bytes that the provider serves. The folder is removed when the process exits normally.
struct Fixture {
  Fixture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vantrel-bench-XXXXXX").string();
    // `mkdtemp` writes the final name over the X's in place, so it needs a writable string.
    dir = ::mkdtemp(tmpl.data());
    // The fixed seed gives the same script, and so the same compressed input, on every run.
    std::mt19937 gen(3);
    std::string script;
    // Text that compresses like a script: words and punctuation.
    const char* words[] = {"const ",        "function ",     "return ",   "await ", "invoke(",
                           "\"mail_list\"", ");\n",          "{ ",        "} ",     "=> ",
                           "document.",     "querySelector", "(\"#app\")"};
    while (script.size() < 200 * 1024) script += words[gen() % std::size(words)];
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // table is built from it.
    std::ofstream(dir / "app.js") << script;
    std::string page =
        "<!doctype html><html><head><script>boot()</script>"
        "<script nonce=\"{{VANTREL_SCRIPT_NONCE}}\" src=\"/app.js\"></script>"
        "<script nonce=\"{{VANTREL_SCRIPT_NONCE}}\" src=\"/b.js\"></script>";
    while (page.size() < 8 * 1024) page += "<p>A paragraph of the page, long enough to matter.</p>";
    std::ofstream(dir / "index.html") << page << "</head></html>";
    auto built = embed::build_asset_table(dir);
    table = std::move(*built);
    provider.emplace(table);
  }
  ~Fixture() { std::filesystem::remove_all(dir); }
  // Looks an asset up by its exact path, such as "/app.js", and aborts if it is absent, so a
  // baseline can't run on nothing.
  const EmbeddedAsset& asset(std::string_view path) const {
    for (const auto& a : provider->iterate()) {
      if (a.path == path) return a;
    }
    std::abort();
  }
  std::filesystem::path dir;
  EmbeddedAssets table;
  std::optional<AssetProvider> provider;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void decompress_alone(benchmark::State& state, std::string_view path) {
  const EmbeddedAsset& a = fixture().asset(path);
  std::vector<std::uint8_t> out(a.size);
  for (auto _ : state) {
    // Reset each round: the decoder reads the buffer's capacity from `n` and overwrites it with
    // the length produced.
    std::size_t n = out.size();
    BrotliDecoderDecompress(a.stored.size(), a.stored.data(), &n, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(a.size));
}

void BM_BrotliScript(benchmark::State& state) { decompress_alone(state, "/app.js"); }
void BM_GetScript(benchmark::State& state) {
  const auto& p = *fixture().provider;
  for (auto _ : state) benchmark::DoNotOptimize(p.get("/app.js"));
  state.SetBytesProcessed(std::int64_t(state.iterations()) *
                          std::int64_t(fixture().asset("/app.js").size));
}
void BM_BrotliPage(benchmark::State& state) { decompress_alone(state, "/index.html"); }
void BM_ServePage(benchmark::State& state) {
  const auto& p = *fixture().provider;
  const auto security = security_settings();
  // Asks for "/", the request for the page that the baseline decompresses as "/index.html".
  for (auto _ : state) benchmark::DoNotOptimize(serve_asset(p, security, "/", system_random()));
}

BENCHMARK(BM_BrotliScript);
BENCHMARK(BM_GetScript);
BENCHMARK(BM_BrotliPage);
BENCHMARK(BM_ServePage);

}  // namespace

BENCHMARK_MAIN();
