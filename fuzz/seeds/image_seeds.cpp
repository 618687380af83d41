// Seeds of the picture target: a small gradient as a 24-bit BMP and as a lossless WebP (libwebp's
// own encoder), and the PNG the re-encoder makes of it.
#include <webp/encode.h>

#include "corpora.hpp"
#include "vantrel/scan/images/reencode.hpp"

namespace vantrel::fuzz_seeds {

void image_seeds(Corpora& c) {
  const std::string t = "fuzz-reencode-image";
  constexpr std::uint32_t kWidth = 8, kHeight = 6;
  Bytes rgba;
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      rgba.insert(rgba.end(), {static_cast<std::uint8_t>(x * 32), static_cast<std::uint8_t>(y * 40),
                               static_cast<std::uint8_t>(255 - x * 16), 255});
    }
  }

  // BMP: the file header and a 40-byte info header (one plane, 24 bits, no compression), then
  // rows bottom to top in BGR order, each padded to four bytes.
  const std::uint32_t stride = (kWidth * 3 + 3) & ~3u;
  const std::uint32_t fields[] = {
      54 + stride * kHeight, 0,    54,   40, kWidth, kHeight, 1 | 24 << 16, 0,
      stride * kHeight,      2835, 2835, 0,  0};
  Bytes bmp{'B', 'M'};
  for (std::uint32_t f : fields) {
    for (int i = 0; i < 4; ++i) bmp.push_back(static_cast<std::uint8_t>(f >> (8 * i)));
  }
  for (std::uint32_t y = kHeight; y-- > 0;) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      const std::uint8_t* p = rgba.data() + (std::size_t{y} * kWidth + x) * 4;
      bmp.insert(bmp.end(), {p[2], p[1], p[0]});
    }
    bmp.resize(bmp.size() + stride - kWidth * 3);
  }
  c.add(t, "bmp", bmp);

  std::uint8_t* webp = nullptr;
  const std::size_t size = WebPEncodeLosslessRGBA(rgba.data(), kWidth, kHeight, kWidth * 4, &webp);
  if (size == 0) Corpora::fail(t, "webp");
  c.add(t, "webp-lossless", Bytes(webp, webp + size));
  WebPFree(webp);

  auto png = scan::images::reencode_image(bmp);
  if (!png || png->mime != "image/png") Corpora::fail(t, "png");
  c.add(t, "png", png->bytes);
}

}  // namespace vantrel::fuzz_seeds
