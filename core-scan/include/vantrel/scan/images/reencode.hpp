#pragma once
// Pictures from untrusted sources are decoded to pixels under fixed limits and written anew, so
// that nothing of the source file but the picture survives: a JPEG becomes an RGB JPEG at quality
// 75, every other format a PNG of its decoded pixels (an animation's first frame).

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace vantrel::scan::images {

enum class ImageError : std::uint8_t {
  Unsupported = 0,  // not a PNG, JPEG, GIF, WebP or BMP image
  TooLarge = 1,     // input over 64 MiB, or the picture exceeds the decoding limits
  Invalid = 2,      // decoding or encoding failed otherwise
};

struct ReencodedImage {
  std::vector<std::uint8_t> bytes;
  std::string mime;  // "image/jpeg" or "image/png"
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

inline constexpr std::size_t max_image_input = 67'108'864;
inline constexpr std::uint32_t max_image_dimension = 16'384;
inline constexpr std::size_t max_image_memory = 536'870'912;

// The decoding bounds besides the input's length. Callers take the defaults; a fuzzing harness
// narrows them so that one input's work stays within its time-out.
struct ImageLimits {
  std::uint32_t max_dimension = max_image_dimension;
  std::size_t max_memory = max_image_memory;
};

std::expected<ReencodedImage, ImageError> reencode_image(std::span<const std::uint8_t> bytes);
std::expected<ReencodedImage, ImageError> reencode_image(std::span<const std::uint8_t> bytes,
                                                         const ImageLimits& limits);

// A picture as rows of 8-bit RGB samples, for callers that transform it before writing it out.
struct RgbImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgb;  // width x height x 3 bytes
};

// The same decoders and limits as `reencode_image`; grey is widened to RGB, 16-bit samples keep
// their high byte and any alpha channel is dropped.
std::expected<RgbImage, ImageError> decode_rgb_image(std::span<const std::uint8_t> bytes,
                                                     const ImageLimits& limits = {});
// An 8-bit RGB PNG, and a baseline JPEG at `quality` (1 to 100); Invalid when encoding fails.
std::expected<std::vector<std::uint8_t>, ImageError> encode_rgb_png(const RgbImage& image);
std::expected<std::vector<std::uint8_t>, ImageError> encode_rgb_jpeg(const RgbImage& image,
                                                                     int quality);

}  // namespace vantrel::scan::images
