#pragma once
// A single sign-on with the organisation's identity provider: the sign-in is prepared from the
// billing service's settings (an OpenID Connect authorization request with PKCE, or a SAML
// AuthnRequest for the HTTP-POST binding), the browser is sent to the provider, the loopback
// listener catches the answer, and the checked answer is handed to the billing service, which
// completes the exchange with the provider. The program never calls the provider itself and
// never holds its secrets.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "vantrel/api/sso/callback_check.hpp"
#include "vantrel/api/sso/loopback.hpp"
#include "vantrel/net/billing/billing_calls.hpp"
#include "vantrel/proto/base/error_kind.hpp"
#include "vantrel/proto/encoding/wire.hpp"

namespace vantrel::api {

inline constexpr std::string_view kOidcScope = "openid profile email";

// "http://127.0.0.1:<port>/sso/oidc" and ".../sso/saml".
std::string oidc_redirect_url(std::uint16_t port);
std::string saml_acs_url(std::uint16_t port);

// `n` bytes from the random source in URL-safe base64 without padding; the raw bytes are wiped.
// An unavailable generator is sso_failed.
std::expected<SsoText, proto::ErrorKind> random_b64url(std::size_t n);

// The PKCE S256 challenge of a verifier: URL-safe base64 without padding of its SHA-256.
std::string sso_pkce_challenge(std::string_view verifier);
struct SsoPkce {
  SsoText verifier;  // 43 characters of 32 random bytes
  std::string challenge;
};
std::expected<SsoPkce, proto::ErrorKind> sso_pkce();

// The five XML special characters as entities ("&apos;" for the apostrophe).
std::string xml_escape(std::string_view text);
// YYYY-MM-DDTHH:MM:SSZ in UTC.
std::string saml_instant(std::uint64_t unix_seconds);
// The one-line AuthnRequest asking for an HTTP-POST answer at `acs`.
std::string saml_authn_request(std::string_view request_id, std::uint64_t now,
                               std::string_view destination, std::string_view acs,
                               std::string_view issuer);
// The "SAMLRequest" value: standard base64 of the raw DEFLATE (level 6, no zlib header) of the
// request. None when compression fails.
std::optional<std::string> saml_request_param(std::string_view authn_request);

// `base` with the pairs appended to its query in order (pairs already in the query stay in
// front); the fragment stays last. None when `base` is no URL.
std::optional<std::string> url_with_query(
    std::string_view base,
    std::initializer_list<std::pair<std::string_view, std::string_view>> pairs);

// The provider address the sign-in sends the browser to: the OpenID Connect authorization
// endpoint or the SAML single-sign-on URL (empty when the settings name none).
std::string sso_provider_url(const net::SsoSignInConfig& config);

struct PendingSignIn {
  std::string browser_url;
  SsoListener listener;
  SsoPending pending;
};

// Builds the sign-in from the settings: binds the listener on their loopback port, draws the
// state, nonce and verifier (or the relay state and request ID) and builds the browser URL.
// Every failure is sso_failed.
std::expected<PendingSignIn, proto::ErrorKind> sso_prepare(const net::SsoSignInConfig& config,
                                                           std::uint64_t now,
                                                           rt::asio::io_context& io);

// GET "/v1/sso/<id>" without authorization, then sso_prepare. A failed call answers
// sso_error_kind's kind.
rt::awaitable<std::expected<PendingSignIn, proto::ErrorKind>> sso_sign_in(net::BillingClient client,
                                                                          proto::Id16 sso_id,
                                                                          std::uint64_t now);

// Waits for the provider's answer on the listener (the commands give 300 seconds).
rt::awaitable<std::expected<SsoOutcome, proto::ErrorKind>> sso_await_answer(
    PendingSignIn sign_in, std::chrono::steady_clock::duration timeout,
    std::string success_message);

// The outcome as the billing service takes it.
net::SsoAssertion sso_assertion_of(const SsoOutcome& outcome);

// POST the assertion to "/v1/sso/<id>/enroll" (joining) or "/admin" (an administrator's sign-in).
rt::awaitable<std::expected<net::SsoEnrollReply, proto::ErrorKind>> sso_enroll_exchange(
    net::BillingClient client, proto::Id16 sso_id, SsoOutcome outcome);
rt::awaitable<std::expected<net::SsoAdminReply, proto::ErrorKind>> sso_admin_exchange(
    net::BillingClient client, proto::Id16 sso_id, SsoOutcome outcome);

// ---- the identity provider's signing certificate

enum class IdpCertificateError : std::uint8_t {
  NotBase64 = 0,
  TooLong = 1,      // over 16,384 characters of base64
  Unsupported = 2,  // no X.509 certificate, or a key neither RSA nor P-256
};
enum class IdpKeyType : std::uint8_t { Rsa, P256 };
struct IdpPublicKey {
  IdpKeyType type = IdpKeyType::Rsa;
  proto::Bytes spki;  // the certificate's SubjectPublicKeyInfo, DER
};

// PEM (armour lines dropped) or bare base64 of the certificate's DER bytes.
std::expected<proto::Bytes, IdpCertificateError> idp_certificate_decode(std::string_view text);
// The certificate's public key: RSA, or P-256 with an uncompressed point. At most 8,192 bytes.
std::expected<IdpPublicKey, IdpCertificateError> der_certificate_key(proto::ByteView der);

}  // namespace vantrel::api
