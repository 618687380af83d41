#pragma once
// The inner records of the single sign-on, billing-portal and sponsorship bodies. The request
// and reply envelopes that hold them are defined beside their endpoints; these types are embedded
// in place and carry no version of their own.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/encoding/codec.hpp"

namespace vantrel::proto {

// ---------------------------------------------------------------------------------------------
// Identity provider and single sign-on.

struct OidcConfig {
  BoundedString<512> issuer;
  BoundedString<256> client_id;
  BoundedString<64> user_claim;
  VANTREL_FIELDS(issuer, client_id, user_claim)
  friend bool operator==(const OidcConfig&, const OidcConfig&) = default;
};

inline constexpr std::size_t kSamlCertificatesMax = 4;
inline constexpr std::size_t kSamlCertificateMaxLen = 8192;

struct SamlConfig {
  BoundedString<512> idp_entity_id;
  BoundedString<1024> sso_url;
  BoundedString<512> sp_entity_id;
  BoundedList<BoundedBytes<kSamlCertificateMaxLen>, kSamlCertificatesMax> certificates;
  std::optional<BoundedString<256>> user_attribute;
  VANTREL_FIELDS(idp_entity_id, sso_url, sp_entity_id, certificates, user_attribute)
  friend bool operator==(const SamlConfig&, const SamlConfig&) = default;
};

// The identity provider of an organisation: index 0 OpenID Connect, 1 SAML.
struct IdpConfig {
  std::variant<OidcConfig, SamlConfig> provider;
  VANTREL_FIELDS(provider)
  friend bool operator==(const IdpConfig&, const IdpConfig&) = default;
};

struct SsoSettings {
  IdpConfig idp;
  std::array<std::uint8_t, 32> org_id{};
  BoundedString<47> configured_by;  // canonical user address text of the configuring admin
  std::uint16_t loopback_port = 0;
  bool admin_sign_in = false;
  VANTREL_FIELDS(idp, org_id, configured_by, loopback_port, admin_sign_in)
  friend bool operator==(const SsoSettings&, const SsoSettings&) = default;
};

struct SsoState {
  std::optional<SsoSettings> settings;
  std::optional<Id16> link_id;
  bool scim_token_set = false;
  VANTREL_FIELDS(settings, link_id, scim_token_set)
  friend bool operator==(const SsoState&, const SsoState&) = default;
};

struct SsoInvitation {
  std::array<std::uint8_t, 32> value{};
  std::uint64_t at = 0;
  VANTREL_FIELDS(value, at)
  friend bool operator==(const SsoInvitation&, const SsoInvitation&) = default;
};

struct SsoUser {
  Id16 id{};
  BoundedString<256> user_name;
  std::optional<BoundedString<256>> display_name;
  bool active = false;
  bool deleted = false;
  std::optional<Id16> claimed;
  std::optional<SsoInvitation> invited;
  bool flag = false;
  VANTREL_FIELDS(id, user_name, display_name, active, deleted, claimed, invited, flag)
  friend bool operator==(const SsoUser&, const SsoUser&) = default;
};

inline constexpr std::size_t kSsoUsersMax = 1024;
using SsoUsers = BoundedList<SsoUser, kSsoUsersMax>;

struct SsoSignInParams {
  IdpConfig idp;
  std::optional<BoundedString<2048>> hint;
  std::uint16_t loopback_port = 0;
  VANTREL_FIELDS(idp, hint, loopback_port)
  friend bool operator==(const SsoSignInParams&, const SsoSignInParams&) = default;
};

// The provider's answer passed on to the service; only ever written by the client.
struct SsoProof {
  struct Oidc {
    std::string first;
    std::string second;
    std::string third;
    VANTREL_FIELDS(first, second, third)
    friend bool operator==(const Oidc&, const Oidc&) = default;
  };
  struct Saml {
    std::string first;
    std::string second;
    VANTREL_FIELDS(first, second)
    friend bool operator==(const Saml&, const Saml&) = default;
  };
  std::variant<Oidc, Saml> answer;
  VANTREL_FIELDS(answer)
  friend bool operator==(const SsoProof&, const SsoProof&) = default;
};

// A token handed out by a service; the bound on the token depends on the reply that carries it.
template <std::size_t TokenMax>
struct ServiceToken {
  BoundedString<TokenMax> token;
  std::uint64_t stamp = 0;  // kept as received
  VANTREL_FIELDS(token, stamp)
  friend bool operator==(const ServiceToken&, const ServiceToken&) = default;
};
using AdminSignInToken = ServiceToken<256>;
using PortalLinkToken = ServiceToken<64>;

// ---------------------------------------------------------------------------------------------
// Sponsorships.

enum class SponsorScope : std::uint32_t { ReplyOnly = 0, TwoWay = 1 };
VANTREL_WIRE_ENUM(SponsorScope, TwoWay)

// "reply_only" or "two_way".
std::string_view sponsor_scope_name(SponsorScope s) noexcept;
std::optional<SponsorScope> sponsor_scope_from_name(std::string_view name) noexcept;

// Written as exactly 49 bytes.
struct SponsorshipRequest {
  Id16 id{};  // fresh random bytes for every request
  std::array<std::uint8_t, 32> subject{};
  SponsorScope scope = SponsorScope::ReplyOnly;
  VANTREL_FIELDS(id, subject, scope)
  friend bool operator==(const SponsorshipRequest&, const SponsorshipRequest&) = default;
};

enum class SponsorshipState : std::uint32_t { First = 0, Second = 1, Third = 2 };
VANTREL_WIRE_ENUM(SponsorshipState, Third)

struct SponsorshipEntry {
  Id16 id{};
  SponsorScope scope = SponsorScope::ReplyOnly;
  bool first_flag = false;
  bool second_flag = false;
  std::uint64_t first_value = 0;
  std::uint64_t second_value = 0;
  SponsorshipState state = SponsorshipState::First;
  VANTREL_FIELDS(id, scope, first_flag, second_flag, first_value, second_value, state)
  friend bool operator==(const SponsorshipEntry&, const SponsorshipEntry&) = default;
};

// ---------------------------------------------------------------------------------------------
// Billing portal and deployment helpers.

enum class PortalIntent : std::uint8_t { Manage = 0, Upgrade = 1, ChangePlan = 2 };

// "manage", "upgrade" or "change-plan", compared exactly; anything else is unknown.
std::optional<PortalIntent> portal_intent_from_name(std::string_view name) noexcept;
std::string_view portal_intent_name(PortalIntent i) noexcept;

// The portal sign-in address for a 43-character URL-safe token: the base without trailing '/',
// then "/signin?code=" and the token. Nothing for a token of another form.
std::optional<std::string> portal_sign_in_url(std::string_view base, std::string_view token);

// True when every byte is an ASCII letter or digit or one of "()-._".
bool resource_group_name_valid(std::string_view name) noexcept;

}  // namespace vantrel::proto
