/*
 * Hands this library's key decoders to the deployment parser in config, and reads the KT key out
 * of a parsed deployment. The parser gets one shared checker object; the anchor functions choose
 * which deployment the key comes from.
 */
#include "vantrel/crypto/deployment/deployment_keys.hpp"

#include "vantrel/crypto/deployment/trust_key.hpp"
#include "vantrel/crypto/keys/hybrid_keys.hpp"
#include "vantrel/proto/deployment/deployment_install.hpp"
#include "vantrel/proto/deployment/public_deployment.hpp"

namespace vantrel::crypto {
namespace {

class CryptoKeyChecks final : public config::DeploymentKeyChecks {
 public:
  std::optional<proto::HybridPublicKey> rule_pack_key(std::string_view text) const override {
    return decode_trust_key_text(text);
  }
  bool kt_keys_valid(const config::KtKeys& keys) const override {
    return kt_key_from_wire(keys).has_value();
  }
};

}  // namespace

const config::DeploymentKeyChecks& deployment_key_checks() noexcept {
  static const CryptoKeyChecks checks;
  return checks;
}

std::expected<config::Deployment, config::DeploymentError> parse_deployment(std::string_view text) {
  return config::parse_deployment(text, deployment_key_checks());
}

// A deployment without keys and one whose keys do not decode both give nullopt.
std::optional<KtKey> kt_key_material(const config::Deployment& deployment) {
  const auto& keys = deployment.trust.kt_keys;
  if (!keys) return std::nullopt;
  return kt_key_from_wire(*keys);
}

std::optional<KtKey> deployment_kt_anchor(const config::Deployment* deployment) {
  // Only a null pointer falls back to the public default; a deployment without usable keys gives
  // nullopt.
  if (deployment != nullptr) return kt_key_material(*deployment);
  return kt_key_material(config::public_default_deployment());
}

std::optional<KtKey> deployment_kt_anchor() {
  return deployment_kt_anchor(config::installed_deployment());
}

}  // namespace vantrel::crypto
