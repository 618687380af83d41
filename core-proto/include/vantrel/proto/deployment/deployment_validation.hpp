#pragma once
// A deployment text turned into the validated `Deployment`, or refused with one
// `DeploymentError`: the file is read, then every URL, key, list and cross-field rule is checked
// in a fixed order, and the first failure decides the error. Errors carry fixed entry names only.

#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>

#include "vantrel/proto/deployment/deployment.hpp"
#include "vantrel/proto/deployment/deployment_error.hpp"

namespace vantrel::config {

inline constexpr std::size_t kDeploymentTextMaxLen = 65536;
inline constexpr std::size_t kDeploymentNameMaxLen = 64;
inline constexpr std::size_t kKtKeysTextMaxLen = 8192;
inline constexpr std::size_t kUpdateKeyTextMaxLen = 1024;

// The key checks that need the cryptographic core, which sits above this library: core-crypto's
// `deployment_key_checks()` is the one the program passes.
class DeploymentKeyChecks {
 public:
  virtual ~DeploymentKeyChecks() = default;
  // A rule-pack key text: trimmed, at most 4,096 bytes, unpadded URL-safe base64 of a valid
  // hybrid public key.
  virtual std::optional<proto::HybridPublicKey> rule_pack_key(std::string_view text) const = 0;
  // Whether the signing key is a valid hybrid public key and the VRF key a valid VRF key.
  virtual bool kt_keys_valid(const KtKeys& keys) const = 0;
};

// Trimmed; 1 to 8,192 bytes; unpadded URL-safe base64 of the canonical 2,017-byte versioned
// record, whose keys `checks` accepts.
std::optional<KtKeys> parse_kt_keys(std::string_view text, const DeploymentKeyChecks& checks);

// The standard base64 of a minisign public key file whose one key line holds an Ed25519 key
// (42 bytes beginning with "Ed"), optionally after an "untrusted comment:" line.
bool parse_update_pubkey(std::string_view text);

// The rules each mode demands of an assembled description.
std::expected<void, DeploymentError> check_mode_rules(const Deployment& deployment);

// Size and encoding, the file format, then every rule in order. Pure: nothing but `text` is read.
std::expected<Deployment, DeploymentError> parse_deployment(std::string_view text,
                                                            const DeploymentKeyChecks& checks);

}  // namespace vantrel::config
