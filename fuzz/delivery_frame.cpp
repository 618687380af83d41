// Any bytes: the decoder never crashes, and what it accepts re-encodes to exactly its input.
#include <algorithm>
#include <cstdlib>

#include "vantrel/proto/delivery_frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantrel::proto;
  auto r = decode_delivery_frame(ByteView(data, size));
  if (r) {
    auto again = encode_delivery_frame(*r);
    if (!again || again->size() != size || !std::equal(again->begin(), again->end(), data)) {
      std::abort();
    }
  }
  return 0;
}
