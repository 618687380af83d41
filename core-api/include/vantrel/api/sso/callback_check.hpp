#pragma once
// Whether a caught identity provider answer belongs to the sign-in that was started, and the
// bounded copies of it that the exchange with the billing service needs. The states are
// compared in constant time (libsodium's comparison, equal lengths first).

#include <cstddef>
#include <expected>
#include <functional>
#include <variant>

#include "vantrel/api/sso/loopback.hpp"
#include "vantrel/proto/base/error_kind.hpp"

namespace vantrel::api {

inline constexpr std::size_t kSsoCodeMax = 2'048;
inline constexpr std::size_t kSsoVerifierMax = 128;
inline constexpr std::size_t kSsoRedirectMax = 128;
inline constexpr std::size_t kSsoSamlResponseMax = 184'320;
inline constexpr std::size_t kSsoRequestIdMax = 64;

// What an OpenID Connect sign-in keeps while it waits: the state sent to the provider, the PKCE
// verifier and the redirect address, both handed on to the exchange.
struct PendingOidc {
  SsoText state;
  SsoText nonce;
  SsoText verifier;
  std::string redirect_uri;
};
// What a SAML sign-in keeps: the RelayState sent along and the AuthnRequest's ID.
struct PendingSaml {
  SsoText relay_state;
  std::string request_id;
};
using SsoPending = std::variant<PendingOidc, PendingSaml>;

namespace sso_outcome {
struct Oidc {
  SsoText code;
  SsoText verifier;
  std::string redirect_uri;
  friend bool operator==(const Oidc&, const Oidc&) = default;
};
struct Saml {
  SsoText response;
  std::string request_id;
  friend bool operator==(const Saml&, const Saml&) = default;
};
}  // namespace sso_outcome
using SsoOutcome = std::variant<sso_outcome::Oidc, sso_outcome::Saml>;

// The check: an OpenID Connect sign-in takes only a code answer, a SAML sign-in only a post with
// a RelayState; the state or RelayState equal to the pending one; the bounds above. Anything
// else is sso_failed. The received texts are moved out of `callback` and wiped.
std::expected<SsoOutcome, proto::ErrorKind> check_sso_callback(const SsoPending& pending,
                                                               SsoCallback& callback);

// Whether the callback carries this sign-in's state (an OpenID Connect answer, code or error)
// or RelayState (a SAML post). One that does not was not sent by the provider for this sign-in
// (another program, an old tab) and must not end it.
bool sso_callback_belongs(const SsoPending& pending, const SsoCallback& callback) noexcept;

// The listener's checker for a pending sign-in: a callback that belongs to it is decided by
// check_sso_callback, any other is answered 404 and the listener waits on.
std::function<SsoVerdict<SsoOutcome>(SsoCallback&)> sso_checker(SsoPending pending);

}  // namespace vantrel::api
