#pragma once
// The key checks of deployment validation, on the cryptographic core, and the key-transparency
// keys a deployment pins.

#include <expected>
#include <optional>
#include <string_view>

#include "vantrel/crypto/directory/key_transparency.hpp"
#include "vantrel/proto/deployment/deployment.hpp"
#include "vantrel/proto/deployment/deployment_validation.hpp"

namespace vantrel::crypto {

// Rule-pack keys through `decode_trust_key_text`; a key set's signing key through
// `hybrid_public_key_from_bytes` and its VRF key through `vrf_public_key_from_bytes`.
const config::DeploymentKeyChecks& deployment_key_checks() noexcept;

// `config::parse_deployment` with these checks.
std::expected<config::Deployment, config::DeploymentError> parse_deployment(std::string_view text);

// The deployment's pinned key-transparency key; none when it pins none or a key does not parse.
std::optional<KtKey> kt_key_material(const config::Deployment& deployment);

// The key-transparency anchor: `kt_key_material` of the given deployment, else of the public
// default (which pins none). The plain form reads the installed deployment.
std::optional<KtKey> deployment_kt_anchor(const config::Deployment* deployment);
std::optional<KtKey> deployment_kt_anchor();

}  // namespace vantrel::crypto
