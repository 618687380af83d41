// Any bytes, read as an enrolment message and as a (decrypted) enrolment payload: the decoders
// never crash, and what they accept re-encodes to exactly its input.
#include <algorithm>
#include <cstdlib>

#include "vantrel/proto/enrollment.hpp"

namespace {

template <class T, class Encode>
void check(vantrel::proto::ByteView in, const std::expected<T, vantrel::proto::ProtoError>& r,
           Encode encode) {
  if (!r) return;
  auto again = encode(*r);
  if (!again || again->size() != in.size() || !std::equal(again->begin(), again->end(), in.begin())) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantrel::proto;
  const ByteView in(data, size);
  check(in, decode_enroll_message(in), [](const EnrollMessage& m) { return encode_enroll_message(m); });
  check(in, decode_versioned<EnrollPayload>(in), [](const EnrollPayload& p) { return encode_versioned(p); });
  return 0;
}
