// Pictures on any bytes: a re-encoded picture decodes again to the same size and kind. The
// bounds are narrower than the defaults: a few bytes of GIF or WebP header can ask for a canvas
// near the full 512 MiB, which is allowed and takes seconds to encode, longer than an input's
// time-out. The unit tests hold the default bounds themselves.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "vantrel/scan/images/reencode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantrel::scan::images;
  const ImageLimits limits{.max_dimension = 2048, .max_memory = 64u << 20};
  auto first = reencode_image(std::span<const std::uint8_t>(data, size), limits);
  if (!first) return 0;
  auto again = reencode_image(first->bytes, limits);
  if (!again || again->width != first->width || again->height != first->height ||
      again->mime != first->mime)
    std::abort();
  return 0;
}
