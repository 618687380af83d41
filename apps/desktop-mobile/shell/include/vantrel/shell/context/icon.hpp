#pragma once
// The default window icon: the embedded "/icons/icon.png" decoded to RGBA, 8 bits a channel,
// rows top to bottom (palette, grey, grey with alpha, 16-bit and interlaced pictures converted).

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vantrel/shell/context/assets.hpp"

namespace vantrel::shell {

struct RgbaImage {
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const RgbaImage&, const RgbaImage&) = default;
};

// Decodes a PNG file; the error says why it could not.
std::expected<RgbaImage, std::string> decode_png_rgba(std::span<const std::uint8_t> png);

// The icon from the table, or none after the warning "failed to load the default window icon
// from the application icon resource: " and the reason.
std::optional<RgbaImage> default_window_icon(const AssetProvider& assets);

}  // namespace vantrel::shell
