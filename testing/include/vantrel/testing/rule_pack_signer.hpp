#pragma once
// Signs rule-pack envelopes for tests and benchmarks with a fixed identity key (one fill byte
// names one key), as the rule-pack service would.

#include <cstdint>
#include <string_view>

#include "vantrel/crypto/keys/hybrid_keys.hpp"
#include "vantrel/scan/rules/rule_pack.hpp"
#include "vantrel/testing/fixed_identity.hpp"

namespace vantrel::testing {

inline constexpr std::uint8_t kRulePackKeyFill = 0x5C;

class RulePackSigner {
 public:
  explicit RulePackSigner(std::uint8_t fill = kRulePackKeyFill) : key_(fixed_identity(fill)) {}

  const proto::HybridPublicKey& public_key() const noexcept { return key_.public_key(); }

  // The envelope of (version, extra, rules) signed with this key.
  proto::Bytes sign(std::uint64_t version, std::uint64_t extra, proto::ByteView rules) const {
    scan::rules::RulePackEnvelope envelope;
    envelope.version = version;
    envelope.extra = extra;
    envelope.rules = *proto::BoundedBytes<scan::rules::kMaxRulePackText>::copy(rules);
    const auto message = *scan::rules::rule_pack_signed_message(version, extra, rules);
    envelope.signature = (*crypto::sign_hybrid(key_, message)).bytes;
    return *proto::encode_versioned(envelope);
  }
  proto::Bytes sign(std::uint64_t version, std::string_view rules) const {
    return sign(version, 0,
                proto::ByteView(reinterpret_cast<const std::uint8_t*>(rules.data()), rules.size()));
  }

 private:
  crypto::IdentityKey key_;
};

}  // namespace vantrel::testing
