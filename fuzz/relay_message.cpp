// Any bytes: the relay message decoder never crashes, and what it accepts re-encodes to exactly its
// input.
#include "vantrel/proto/delivery/relay_message.hpp"
#include "round_trip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vantrel::fuzz::expect_versioned_round_trip<vantrel::proto::RelayMessage>({data, size});
  return 0;
}
