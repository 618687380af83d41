#pragma once
// The validated deployment description: which service endpoints the core talks to, which keys it
// trusts, how it federates, and the operator's settings. Built only by `parse_deployment`
// (deployment_validation.hpp) or `public_default_deployment` (endpoint_resolution.hpp), so every
// field already holds its checked, normalised form.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/proto/deployment/service_url.hpp"
#include "vantrel/proto/directory/key_transparency.hpp"
#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/proto/encoding/key_types.hpp"
#include "vantrel/proto/encoding/wire.hpp"
#include "vantrel/proto/identity/user_address.hpp"

namespace vantrel::config {

// The domain of the public service's hosts. A sovereign deployment names no host under it.
inline constexpr std::string_view kPublicServiceDomain = "vantrel.invalid";

enum class Mode : std::uint8_t { Public = 0, Federated = 1, Sovereign = 2 };
// "public", "federated", "sovereign".
std::string_view mode_name(Mode mode) noexcept;

enum class UpdateMode : std::uint8_t { User = 0, Automatic = 1, Off = 2 };

inline constexpr std::size_t kMaxRelays = 16;
inline constexpr std::size_t kMaxFederationDomains = 64;
inline constexpr std::size_t kMaxAllowedHosts = 256;
inline constexpr std::size_t kMaxOrgKeys = 64;
inline constexpr std::size_t kMaxRulePackKeys = 4;
inline constexpr std::size_t kMaxKtAnchors = 4;
inline constexpr std::uint32_t kDefaultSupportRequestsPerDay = 1000;
inline constexpr std::uint32_t kMaxSupportRequestsPerDay = 100000;

// The directory's key-transparency signing key and VRF key: the record of the directory's key
// answer. Its byte form is a versioned record of exactly 2,017 bytes: version 0, the 1,984 key
// bytes, the 32 VRF key bytes.
using KtKeys = proto::KtKeyAnswer;
inline constexpr std::size_t kKtKeysRecordLen = 2017;

struct Endpoints {
  std::optional<std::string> directory;
  std::optional<std::string> presence;
  std::vector<std::string> relays;  // in file order
  std::optional<std::string> billing;
  std::optional<std::string> policy;
  std::optional<std::string> threat_intel;
  std::optional<std::string> rule_packs;
  friend bool operator==(const Endpoints&, const Endpoints&) = default;
};

struct Federation {
  bool enabled = false;
  std::vector<std::string> domains;  // normalised, first occurrence kept
  std::optional<std::string> upstream;
  std::vector<std::string> allowed_hosts;  // lower case, no trailing dots
  friend bool operator==(const Federation&, const Federation&) = default;
};

struct Trust {
  std::vector<proto::Digest32> org_keys;
  std::optional<KtKeys> kt_keys;
  std::vector<proto::HybridPublicKey> rule_pack_keys;
  std::optional<proto::Digest32> sponsor_key;
  friend bool operator==(const Trust&, const Trust&) = default;
};

struct SupportAccount {
  proto::UserAddress user_id;
  std::uint32_t requests_per_day = kDefaultSupportRequestsPerDay;
  friend bool operator==(const SupportAccount&, const SupportAccount&) = default;
};

struct Portal {
  std::optional<std::string> url;
  CheckoutMode checkout = CheckoutMode::Portal;
  friend bool operator==(const Portal&, const Portal&) = default;
};

struct Updates {
  std::optional<std::string> url;
  std::optional<std::string> pubkey;  // the trimmed configuration text
  UpdateMode mode = UpdateMode::User;
  friend bool operator==(const Updates&, const Updates&) = default;
};

inline constexpr std::string_view kDefaultOperatorTokenSecret = "operator-token";
inline constexpr std::string_view kDefaultStripeKeySecret = "stripe-restricted-key";

struct Operations {
  std::string tenant;  // GUID, lower case
  std::optional<std::string> client_id;
  std::optional<std::string> subscription;
  std::optional<std::string> resource_group;
  std::optional<std::string> key_vault;
  std::string operator_token_secret{kDefaultOperatorTokenSecret};
  std::string stripe_key_secret{kDefaultStripeKeySecret};
  std::optional<std::string> operator_api_scope;
  friend bool operator==(const Operations&, const Operations&) = default;
};

struct Deployment {
  std::string name;
  Mode mode = Mode::Federated;
  bool insecure_local_transport = false;
  bool allow_software_org_keys = false;
  Endpoints endpoints;
  Federation federation;
  Trust trust;
  std::vector<KtKeys> kt_anchors;
  std::optional<SupportAccount> support;
  std::optional<Portal> portal;
  std::optional<Updates> updates;
  std::optional<Operations> operations;
  std::optional<std::string> invite_link_base;
  // Every field, lists in order: what installation compares.
  friend bool operator==(const Deployment&, const Deployment&) = default;
};

// Every endpoint URL the description names, with its entry name, in the order directory,
// presence, billing, policy, threat_intel, rule_packs, each relay ("relays"), the portal URL
// ("portal"), the updates URL ("updates"). The views point into `deployment`.
struct NamedUrl {
  std::string_view url;
  std::string_view entry;
};
std::vector<NamedUrl> named_endpoint_urls(const Deployment& deployment);

// After removing trailing "." and lower-casing ASCII: kPublicServiceDomain itself or a name
// ending in "." followed by it.
bool is_public_host(std::string_view host);

}  // namespace vantrel::config
