// The personal code's PNG export of a 57-module code (the 5 x 7 drawing, the modules and the
// encoding) beside libpng's encoding alone of the same canvas: the drawing must not dominate.

#include <benchmark/benchmark.h>
#include <png.h>

#include <string>

#include "vantrel/api/codes/personal_code.hpp"

namespace {

constexpr std::uint32_t kModules = 57;

vantrel::ipc::QrCodeView code57() {
  vantrel::ipc::QrCodeView qr{kModules, {}};
  for (std::uint32_t r = 0; r < kModules; ++r)
    for (std::uint32_t c = 0; c < kModules; ++c)
      qr.modules.push_back(((r * 7 + c * 13) % 5 < 2) ? '1' : '0');
  return qr;
}

constexpr std::string_view kLabel = "Ada's personal code";
constexpr std::string_view kAddress = "ada.abcd-efgh-jkmn";

void BM_PersonalCodePngExport(benchmark::State& state) {
  const auto qr = code57();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto png = vantrel::api::personal_code_png(qr, kLabel, kAddress, 20, 8, 96);
    if (!png) state.SkipWithError("png failed");
    bytes = png ? png->size() : 0;
    benchmark::DoNotOptimize(png);
  }
  state.counters["png_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_PersonalCodePngExport)->Unit(benchmark::kMillisecond);

// The reference: the same canvas, already drawn, through libpng's simplified writer.
void BM_LibpngEncodeSameCanvas(benchmark::State& state) {
  const auto qr = code57();
  auto png = vantrel::api::personal_code_png(qr, kLabel, kAddress, 20, 8, 96);
  png_image read{};
  read.version = PNG_IMAGE_VERSION;
  if (!png || !png_image_begin_read_from_memory(&read, png->data(), png->size())) {
    state.SkipWithError("no canvas");
    return;
  }
  read.format = PNG_FORMAT_GRAY;
  std::string pixels(PNG_IMAGE_SIZE(read), '\0');
  png_image_finish_read(&read, nullptr, pixels.data(), 0, nullptr);
  for (auto _ : state) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = read.width;
    image.height = read.height;
    image.format = PNG_FORMAT_GRAY;
    png_alloc_size_t size = 0;
    png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr);
    std::string out(size, '\0');
    png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_LibpngEncodeSameCanvas)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
