/*
 * Builds the request paths of the policy service and extracts the reason code from its error
 * reply. Every path starts from policy_path, so a change there moves them all.
 */
#include "vantrel/proto/org/policy_service.hpp"

#include "vantrel/proto/text/id_text.hpp"

namespace vantrel::proto {

std::expected<std::uint32_t, ProtoError> decode_policy_reply(ByteView b) {
  auto reply = decode_versioned<PolicyErrorReply>(b);
  if (!reply) return std::unexpected(reply.error());
  return reply->reason;
}

std::string policy_path(const Digest32& org_id) {
  std::string out = "/v1/policy/";
  out += base32_lower32(org_id);
  return out;
}

std::string org_directory_path(const Digest32& org_id) {
  return policy_path(org_id) + "/directory";
}

std::string policy_anchor_path(const Digest32& org_id) { return policy_path(org_id) + "/anchor"; }

std::string policy_rekey_path(const Digest32& org_id) { return policy_path(org_id) + "/rekey"; }

// The result has the form /v1/policy/<org in base32>/rekey/<slot in hex>.
std::string rekey_slot_path(const Digest32& org_id, const Id16& slot_id) {
  std::string out = policy_rekey_path(org_id);
  out += '/';
  out += id16_to_hex(slot_id);
  return out;
}

}  // namespace vantrel::proto
