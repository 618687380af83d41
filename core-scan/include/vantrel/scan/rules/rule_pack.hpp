#pragma once
// The signed rule-pack envelope: the YARA source text of a pack, its version and a further
// signed number, with a hybrid signature by one of the keys the deployment trusts for packs.

#include <array>
#include <cstdint>
#include <expected>
#include <string_view>

#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/proto/encoding/key_types.hpp"
#include "vantrel/scan/rules/rules.hpp"

namespace vantrel::scan::rules {

inline constexpr std::size_t kMaxRulePackText = 16'777'216;
inline constexpr std::string_view kRulePackLabel = "vantrel/v1/scan-rules";

// Written after the format version 0.
struct RulePackEnvelope {
  std::uint64_t version = 0;
  std::uint64_t extra = 0;
  proto::BoundedBytes<kMaxRulePackText> rules;
  std::array<std::uint8_t, proto::kHybridSignatureLen> signature{};
  VANTREL_FIELDS(version, extra, rules, signature)
};

enum class RulePackError : std::uint8_t {
  Malformed = 0,     // not a canonical envelope, or the signed message cannot be built
  BadSignature = 1,  // the signature does not verify with the key
  NotNewer = 2,      // rules are active and their version is not older
};

// The label, then `version` and `extra` as varints, then `rules` as a byte string.
std::expected<proto::Bytes, proto::ProtoError> rule_pack_signed_message(std::uint64_t version,
                                                                        std::uint64_t extra,
                                                                        proto::ByteView rules);

// Decodes the envelope, verifies it with `key` and refuses a pack that is not newer than the
// active rules (any version is taken when no rules are active). Never fails on input otherwise.
std::expected<RulePack, RulePackError> decode_signed_rule_pack(proto::ByteView envelope,
                                                               const proto::HybridPublicKey& key,
                                                               bool rules_active,
                                                               std::uint64_t active_version);

}  // namespace vantrel::scan::rules
