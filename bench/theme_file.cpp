// The theme file reader beside toml++ parsing the same 16 KiB text alone, and the contrast
// warnings of 1,000 themes beside computing the luminances of their colours alone.
#include <benchmark/benchmark.h>

#include <toml++/toml.h>
#include <string>
#include <vector>

#include "vantrel/ipc/settings/theme.hpp"
#include "vantrel/proto/account/theme_file.hpp"

namespace {

using namespace vantrel;

// Measures reading a theme file and checking its contrast, each against the bare work underneath
// it. Both inputs derive from sample_theme: large_text pads its written form with comments up to
// the size limit, and many_themes varies its shade. They are namespace-scope constants built
// before main, so no benchmark times their making. Each pair of benchmarks counts the same bytes
// or themes, which makes their rates directly comparable.
proto::Theme sample_theme(std::uint8_t shade) {
  proto::Theme t;
  t.meta = {"Bench theme", proto::Base::Dark};
  // The red of the foreground runs against the shade: shade 30 gives a background of 30, 30, 30
  // and a foreground of 225, 200, 90. The contrast therefore changes from theme to theme.
  const proto::ThemeColor bg{shade, shade, shade},
      fg{static_cast<std::uint8_t>(255 - shade), 200, 90};
  t.color = {bg, bg, bg, fg, fg, fg, fg, fg, fg, fg, fg};
  t.type = {"inter", "system", "Noto Sans", 14, {1.5}};
  t.layout = {proto::Density::Compact, 4, proto::Shadow::Low, proto::Panes::Two,
              proto::Side::Left,       2};
  return t;
}

// A theme file of exactly 16,384 bytes: the written theme and comment lines.
std::string large_text() {
  std::string text = proto::theme_to_toml(sample_theme(30));
  // 80 bytes with the marker and the newline. Whole lines are added while they leave room to
  // spare, so at most 80 bytes remain for the last, shorter one.
  const std::string line = "# " + std::string(77, 'c') + "\n";
  while (text.size() + line.size() < proto::kThemeFileMaxBytes) text += line;
  text.push_back('#');
  // The 1 keeps a byte for the closing newline. With 50 bytes left, the line is a '#', 48 letters
  // and the newline.
  text.append(proto::kThemeFileMaxBytes - text.size() - 1, 'c');
  text.push_back('\n');
  return text;
}

const std::string kLarge = large_text();

void BM_ThemeFromText(benchmark::State& state) {
  // Checked once up front, since a rejected text would time the error path. After SkipWithError
  // the loop below runs no iterations.
  if (kLarge.size() != proto::kThemeFileMaxBytes || !proto::theme_from_text(kLarge)) {
    state.SkipWithError("the bench text does not read");
  }
  for (auto _ : state) {
    auto theme = proto::theme_from_text(kLarge);
    benchmark::DoNotOptimize(theme);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLarge.size()));
}

void BM_TomlParseAlone(benchmark::State& state) {
  for (auto _ : state) {
    auto doc = toml::parse(kLarge);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLarge.size()));
}

std::vector<proto::Theme> many_themes() {
  std::vector<proto::Theme> out;
  // Shades repeat after 256 themes, so theme 256 equals theme 0.
  for (int i = 0; i < 1000; ++i) out.push_back(sample_theme(static_cast<std::uint8_t>(i % 256)));
  return out;
}

const std::vector<proto::Theme> kThemes = many_themes();

void BM_ContrastWarnings(benchmark::State& state) {
  for (auto _ : state) {
    std::size_t n = 0;
    for (const auto& t : kThemes) n += ipc::theme_contrast_warnings(t).size();
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kThemes.size()));
}

// The ten colours of the contrast check, their luminances alone.
void BM_LuminancesAlone(benchmark::State& state) {
  for (auto _ : state) {
    double sum = 0;
    for (const auto& t : kThemes) {
      const auto& c = t.color;
      // Pointers avoid copying the colours. Ten for each of 1,000 themes makes 10,000 luminances
      // per iteration, though the items counted below are themes.
      for (const auto* colour :
           {&c.background, &c.surface, &c.surface_raised, &c.text, &c.text_muted, &c.accent,
            &c.unread, &c.flagged, &c.warning, &c.verified}) {
        sum += proto::theme_relative_luminance(*colour);
      }
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kThemes.size()));
}

BENCHMARK(BM_ThemeFromText);
BENCHMARK(BM_TomlParseAlone);
BENCHMARK(BM_ContrastWarnings);
BENCHMARK(BM_LuminancesAlone);

}  // namespace

BENCHMARK_MAIN();
