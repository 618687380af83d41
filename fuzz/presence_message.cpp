// Any bytes: the presence service's message reader never crashes, and what it accepts re-encodes
// to exactly its input.
#include "round_trip.hpp"
#include "vantrel/proto/presence/presence_messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const vantrel::proto::ByteView in(data, size);
  vantrel::fuzz::expect_writes_back(vantrel::proto::decode_server_message(in), in);
  return 0;
}
