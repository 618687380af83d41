// Pictures on any bytes: a re-encoded picture decodes again to the same size and kind.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "vantrel/scan/images/reencode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantrel::scan::images;
  auto first = reencode_image(std::span<const std::uint8_t>(data, size));
  if (!first) return 0;
  auto again = reencode_image(first->bytes);
  if (!again || again->width != first->width || again->height != first->height ||
      again->mime != first->mime)
    std::abort();
  return 0;
}
