/*
 * Connects chip envelopes to the generic codec: one function reads an envelope, the other passes a
 * known one to expect_value.
 */
#include "vantrel/proto/org/chip_envelope.hpp"

namespace vantrel::proto {

std::expected<ChipEnvelope, WireErrorKind> decode_chip_envelope(Reader& r) {
  ChipEnvelope e;
  if (auto x = decode_value(r, e); !x) return wire_fail(x.error());
  return e;
}

WireResult expect_chip_envelope(ExpectReader& r, const ChipEnvelope& e) {
  return expect_value(r, e);
}

}  // namespace vantrel::proto
