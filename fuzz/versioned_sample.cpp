// Any bytes: the decoder never crashes, and what it accepts re-encodes to exactly its input.
#include <cstdlib>

#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/testing/sample_record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantrel::proto;
  const ByteView in(data, size);
  auto r = decode_versioned<vantrel::testing::SampleRecord>(in);
  if (r) {
    auto again = encode_versioned(*r);
    if (!again || again->size() != size || !std::equal(again->begin(), again->end(), data)) {
      std::abort();
    }
  }
  return 0;
}
