// Picture re-encoding of a 12-megapixel JPEG beside libjpeg-turbo's bare decode and encode of the
// same file at the same quality.
#include <benchmark/benchmark.h>
#include <jpeglib.h>

#include <cstdlib>
#include <vector>

#include "vantrel/scan/images/reencode.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
// Times a picture re-encoder against a plain libjpeg decode and encode of one synthetic photo.
// photo() draws a gradient, compresses it with encode() and keeps the file for both benchmarks.
// encode() works only at these fixed dimensions, while decode() takes its size from the file.
constexpr unsigned width = 4000;
constexpr unsigned height = 3000;

Bytes encode(const Bytes& rgb, int quality) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // With a null buffer and zero size libjpeg allocates the output itself, which is why it is
  // released with free below.
  jpeg_mem_dest(&c, &buffer, &size);
  c.image_width = width;
  c.image_height = height;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  // The defaults depend on the input colour space, so that is set first. They also reset the
  // quality, so that comes after.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < height) {
    // jpeg_write_scanlines advances next_scanline. Row 1 starts at byte 12,000, and rgb must hold
    // 36,000,000 bytes.
    auto* row = const_cast<std::uint8_t*>(rgb.data() + std::size_t{c.next_scanline} * width * 3);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  // Buffer and size are final only after jpeg_finish_compress.
  Bytes out(buffer, buffer + size);
  jpeg_destroy_compress(&c);
  std::free(buffer);
  return out;
}

Bytes decode(const Bytes& file) {
  jpeg_decompress_struct d{};
  jpeg_error_mgr err{};
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, file.data(), static_cast<unsigned long>(file.size()));
  jpeg_read_header(&d, TRUE);
  // Reading the header picks a default output colour space, so the override must come after it and
  // before decompression starts.
  d.out_color_space = JCS_RGB;
  jpeg_start_decompress(&d);
  Bytes rgb(std::size_t{d.output_width} * d.output_height * 3);
  while (d.output_scanline < d.output_height) {
    std::uint8_t* row = rgb.data() + std::size_t{d.output_scanline} * d.output_width * 3;
    jpeg_read_scanlines(&d, &row, 1);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return rgb;
}

const Bytes& photo() {
  static const Bytes file = [] {
    Bytes rgb(std::size_t{width} * height * 3);
    // Adds a horizontal ramp, a vertical ramp and a channel offset, modulo 256. Green at x = 160,
    // y = 24 is 10 + 2 + 40 = 52.
    for (std::size_t i = 0; i < rgb.size(); ++i)
      rgb[i] =
          static_cast<std::uint8_t>((i / 3) % width / 16 + (i / (3 * width)) / 12 + i % 3 * 40);
    return encode(rgb, 90);
  }();
  return file;
}

void BM_ReencodeJpeg(benchmark::State& state) {
  for (auto _ : state) {
    auto out = vantrel::scan::images::reencode_image(photo());
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ReencodeJpeg)->Unit(benchmark::kMillisecond);

void BM_BareLibjpegDecodeEncode(benchmark::State& state) {
  for (auto _ : state) {
    Bytes out = encode(decode(photo()), 75);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_BareLibjpegDecodeEncode)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
