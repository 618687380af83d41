// Any bytes as the organisation's key records: a signed anchor, a signed rotation, a member's
// rotation slot or the organisation secret. The readers never crash, and what one accepts writes
// back to exactly its input.
#include "round_trip.hpp"
#include "vantrel/proto/org/org_anchor.hpp"
#include "vantrel/proto/org/org_rekey.hpp"
#include "vantrel/proto/org/org_secret.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantrel;
  if (size == 0) return 0;
  const proto::ByteView in(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      fuzz::expect_writes_back(proto::decode_signed_org_anchor(in), in);
      break;
    case 1:
      fuzz::expect_writes_back(proto::decode_signed_rekey(in), in);
      break;
    case 2:
      fuzz::expect_writes_back(proto::decode_rekey_slot(in), in);
      break;
    default:
      fuzz::expect_writes_back(proto::decode_org_secret(in), in);
      break;
  }
  return 0;
}
