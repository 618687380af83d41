// Any bytes, read as an enrolment message and as a (decrypted) enrolment payload: the decoders
// never crash, and what they accept re-encodes to exactly its input.
#include "round_trip.hpp"
#include "vantrel/proto/device/enrollment.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vantrel::fuzz::expect_versioned_round_trip<vantrel::proto::EnrollMessage>({data, size});
  vantrel::fuzz::expect_versioned_round_trip<vantrel::proto::EnrollPayload>({data, size});
  return 0;
}
