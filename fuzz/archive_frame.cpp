// Any bytes: the archive node's frames (copy header, content chunk, acknowledgement, refusal)
// never crash the decoder, and what it accepts re-encodes to exactly its input.
#include "round_trip.hpp"
#include "vantrel/proto/org/archive.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vantrel::fuzz::expect_versioned_round_trip<vantrel::proto::ArchiveFrame>({data, size});
  return 0;
}
