/*
 * Encodes the SSO gate state and decodes a stored row, passing kSsoGateMaxLen as the decoder's
 * limit.
 */
#include "vantrel/proto/org/sso_gate.hpp"

namespace vantrel::proto {

std::expected<Bytes, ProtoError> encode_sso_state(const SsoGateState& state) {
  return encode_versioned(state);
}

std::expected<SsoGateState, ProtoError> decode_sso_state(ByteView row) {
  return decode_versioned_max<SsoGateState>(row, kSsoGateMaxLen);
}

}  // namespace vantrel::proto
