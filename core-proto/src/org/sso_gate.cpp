#include "vantrel/proto/org/sso_gate.hpp"

namespace vantrel::proto {

std::expected<Bytes, ProtoError> encode_sso_state(const SsoGateState& state) {
  return encode_versioned(state);
}

std::expected<SsoGateState, ProtoError> decode_sso_state(ByteView row) {
  if (auto c = check_max_len(row.size(), kSsoGateMaxLen); !c) {
    return std::unexpected(ProtoError::length(c.error()));
  }
  return decode_versioned<SsoGateState>(row);
}

}  // namespace vantrel::proto
