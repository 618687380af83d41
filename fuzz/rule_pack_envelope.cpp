// Signed rule-pack envelopes on any bytes: the decoder answers a pack or one of its three errors,
// an envelope it reads writes back to exactly its input, and a pack it accepts was signed by the
// key over the fields it returns.
#include <cstdint>
#include <cstdlib>

#include "round_trip.hpp"
#include "vantrel/scan/rules/rule_pack.hpp"
#include "vantrel/testing/rule_pack_signer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantrel::scan::rules;
  static const vantrel::testing::RulePackSigner signer;
  const vantrel::proto::ByteView in(data, size);
  const bool active = size % 2 == 1;
  const auto pack = decode_signed_rule_pack(in, signer.public_key(), active, size % 7);
  vantrel::fuzz::expect_versioned_round_trip<RulePackEnvelope>(in);
  if (pack) {
    const auto envelope = vantrel::proto::decode_versioned<RulePackEnvelope>(in);
    if (!envelope || envelope->version != pack->version || envelope->extra != pack->extra ||
        envelope->rules.bytes() != pack->rules || (active && pack->version <= size % 7)) {
      std::abort();
    }
  }
  return 0;
}
