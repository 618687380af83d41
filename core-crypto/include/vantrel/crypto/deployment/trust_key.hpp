#pragma once
// Hybrid public keys written into the deployment file: the unpadded URL-safe base64 of the
// 1984-byte key.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/crypto/keys/hybrid_keys.hpp"
#include "vantrel/proto/deployment/deployment_error.hpp"

namespace vantrel::crypto {

inline constexpr std::size_t kTrustKeyTextMaxLen = 4096;

// White space trimmed; at most 4,096 bytes (checked before decoding); exact unpadded URL-safe
// base64 of bytes that parse as a HybridPublicKey.
std::optional<HybridPublicKey> decode_trust_key_text(std::string_view text);

// Each text in order; the first that does not decode ends the reading with InvalidTrustAnchor
// carrying `entry` (the list's key, "rule_pack_keys" for the deployment file's list).
std::expected<std::vector<HybridPublicKey>, config::DeploymentError> read_trust_key_list(
    std::span<const std::string> texts, std::string_view entry = "rule_pack_keys");

}  // namespace vantrel::crypto
