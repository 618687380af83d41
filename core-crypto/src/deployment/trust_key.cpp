/*
 * Decodes base64url texts into hybrid public keys, singly or as a list that fails as a whole on
 * its first bad text.
 */
#include "vantrel/crypto/deployment/trust_key.hpp"

#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/text/base64.hpp"

namespace vantrel::crypto {

std::optional<HybridPublicKey> decode_trust_key_text(std::string_view text) {
  const std::string_view t = proto::trim_white_space(text);
  // Measured after trimming, so surrounding white space does not count, and before decoding, so an
  // overlong text is never decoded.
  if (t.size() > kTrustKeyTextMaxLen) return std::nullopt;
  auto bytes = proto::base64url_decode(t);
  if (!bytes) return std::nullopt;
  auto key = hybrid_public_key_from_bytes(*bytes);
  if (!key) return std::nullopt;
  return *key;
}

std::expected<std::vector<HybridPublicKey>, config::DeploymentError> read_trust_key_list(
    std::span<const std::string> texts, std::string_view entry) {
  std::vector<HybridPublicKey> keys;
  keys.reserve(texts.size());
  for (const auto& text : texts) {
    auto key = decode_trust_key_text(text);
    if (!key) {
      return std::unexpected(config::DeploymentError::with_entry(
          config::DeploymentError::Kind::InvalidTrustAnchor, entry));
    }
    keys.push_back(*key);
  }
  return keys;
}

}  // namespace vantrel::crypto
