/*
 * Turns a signed envelope into a RulePack, or says why not. Decoding comes first, then the
 * signature over a message rebuilt from the decoded fields, and the version comparison last.
 */
#include "vantrel/scan/rules/rule_pack.hpp"

#include "vantrel/crypto/keys/hybrid_keys.hpp"

namespace vantrel::scan::rules {

// The message is the labelled version, extra value and rule length, followed by the raw rule
// bytes. Signer and verifier must build it identically, so any change to order or fields
// invalidates existing signatures.
std::expected<proto::Bytes, proto::ProtoError> rule_pack_signed_message(std::uint64_t version,
                                                                        std::uint64_t extra,
                                                                        proto::ByteView rules) {
  // Written field by field so that the rule text is copied once, whatever its size.
  auto out = proto::labelled_encoding(kRulePackLabel, version, extra,
                                      static_cast<std::uint64_t>(rules.size()));
  if (!out) return out;
  out->insert(out->end(), rules.begin(), rules.end());
  return out;
}

std::expected<RulePack, RulePackError> decode_signed_rule_pack(proto::ByteView envelope,
                                                               const proto::HybridPublicKey& key,
                                                               bool rules_active,
                                                               std::uint64_t active_version) {
  auto decoded = proto::decode_versioned<RulePackEnvelope>(envelope);
  if (!decoded) return std::unexpected(RulePackError::Malformed);
  auto signature = crypto::hybrid_signature_from_bytes(decoded->signature);
  if (!signature) return std::unexpected(RulePackError::BadSignature);
  const auto message =
      rule_pack_signed_message(decoded->version, decoded->extra, decoded->rules.view());
  if (!message) return std::unexpected(RulePackError::Malformed);
  if (!crypto::verify_hybrid_signature(key, *message, *signature)) {
    return std::unexpected(RulePackError::BadSignature);
  }
  // Reached only with a valid signature, so NotNewer is not reported for a forged pack. With
  // version 7 active, 7 is refused and 8 passes; with no active rules any version passes.
  if (rules_active && decoded->version <= active_version) {
    return std::unexpected(RulePackError::NotNewer);
  }
  return RulePack{std::move(*decoded).rules.into_bytes(), decoded->version, decoded->extra};
}

}  // namespace vantrel::scan::rules
