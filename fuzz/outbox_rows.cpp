// The outbox row bodies: any bytes are refused cleanly or re-encode to exactly the input.
#include <algorithm>
#include <cstdlib>

#include "vantrel/proto/delivery/outbox.hpp"

namespace {

using namespace vantrel::proto;

template <class T>
void round_trip(ByteView in) {
  auto r = decode_versioned<T>(in);
  if (!r) return;
  auto again = encode_versioned(*r);
  if (!again || !std::equal(again->begin(), again->end(), in.begin(), in.end())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView in(data, size);
  round_trip<OutboxMessage>(in);
  round_trip<OutboxRecipient>(in);
  round_trip<OutboxReach>(in);
  round_trip<OutboxAttachments>(in);
  round_trip<OutboxEnvelope>(in);
  return 0;
}
