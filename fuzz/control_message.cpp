// Any bytes: the decoder never crashes, and what it accepts re-encodes to exactly its input.
#include <algorithm>
#include <cstdlib>

#include "vantrel/proto/control_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantrel::proto;
  auto r = decode_control_message(ByteView(data, size));
  if (r) {
    auto again = encode_control_message(*r);
    if (!again || again->size() != size || !std::equal(again->begin(), again->end(), data)) {
      std::abort();
    }
  }
  return 0;
}
