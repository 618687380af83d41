#pragma once
// A PNG of noise for tests of pictures: noise does not compress, so its size is about
// 3 x width x height bytes.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vantrel/scan/images/reencode.hpp"

namespace vantrel::testing {

// `width` x `height` pixels of noise from `seed`.
inline std::vector<std::uint8_t> noise_png(std::uint32_t width, std::uint32_t height,
                                           std::uint32_t seed) {
  scan::images::RgbImage image{width, height, {}};
  image.rgb.resize(std::size_t{width} * height * 3);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : image.rgb) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return *scan::images::encode_rgb_png(image);
}

}  // namespace vantrel::testing
