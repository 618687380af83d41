#include "vantrel/proto/org/policy_service.hpp"

namespace vantrel::proto {

std::expected<std::uint32_t, ProtoError> decode_policy_reply(ByteView b) {
  auto reply = decode_versioned<PolicyErrorReply>(b);
  if (!reply) return std::unexpected(reply.error());
  return reply->reason;
}

}  // namespace vantrel::proto
