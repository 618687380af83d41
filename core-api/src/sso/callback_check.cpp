/*
 * Matches a received sign-in callback to the sign-in that is waiting for it and extracts what the
 * next step needs. The checker first asks whether the callback belongs to the pending sign-in;
 * only then does check_sso_callback consume it, giving an outcome or SsoFailed.
 */
#include "vantrel/api/sso/callback_check.hpp"

#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/proto/encoding/wire.hpp"

namespace vantrel::api {
namespace {

bool same_text(const SsoText& a, const SsoText& b) noexcept {
  // The comparison is constant-time, so its duration does not show how much of a guessed state
  // matches.
  return crypto::constant_time_eq(proto::as_bytes(a.view()), proto::as_bytes(b.view()));
}

std::unexpected<proto::ErrorKind> failed() { return std::unexpected(proto::ErrorKind::SsoFailed); }

// Drops the received texts, wiped.
struct CallbackWipe {
  SsoCallback& callback;
  ~CallbackWipe() { callback = sso_callback::OidcError{}; }
};

}  // namespace

bool sso_callback_belongs(const SsoPending& pending, const SsoCallback& callback) noexcept {
  if (const auto* oidc = std::get_if<PendingOidc>(&pending)) {
    if (const auto* code = std::get_if<sso_callback::OidcCode>(&callback))
      return same_text(code->state, oidc->state);
    // An error reply must carry the matching state too; without one it does not belong and cannot
    // end the pending sign-in.
    if (const auto* error = std::get_if<sso_callback::OidcError>(&callback))
      return error->state && same_text(*error->state, oidc->state);
    return false;
  }
  const auto& saml = std::get<PendingSaml>(pending);
  const auto* post = std::get_if<sso_callback::SamlPost>(&callback);
  return post && post->relay_state && same_text(*post->relay_state, saml.relay_state);
}

std::expected<SsoOutcome, proto::ErrorKind> check_sso_callback(const SsoPending& pending,
                                                               SsoCallback& callback) {
  // Declared first so that it covers all the returns below. The result is built before the
  // destructor runs, so texts moved into it survive.
  CallbackWipe wipe{callback};
  if (const auto* oidc = std::get_if<PendingOidc>(&pending)) {
    auto* code = std::get_if<sso_callback::OidcCode>(&callback);
    if (!code || !same_text(code->state, oidc->state)) return failed();
    if (code->code.size() > kSsoCodeMax || oidc->verifier.size() > kSsoVerifierMax ||
        oidc->redirect_uri.size() > kSsoRedirectMax)
      return failed();
    // The code is moved from the callback, while the verifier and redirect URI are copied because
    // pending is const.
    return sso_outcome::Oidc{std::move(code->code), oidc->verifier, oidc->redirect_uri};
  }
  const auto& saml = std::get<PendingSaml>(pending);
  auto* post = std::get_if<sso_callback::SamlPost>(&callback);
  if (!post || !post->relay_state || !same_text(*post->relay_state, saml.relay_state))
    return failed();
  if (post->response.size() > kSsoSamlResponseMax || saml.request_id.size() > kSsoRequestIdMax)
    return failed();
  return sso_outcome::Saml{std::move(post->response), saml.request_id};
}

std::function<SsoVerdict<SsoOutcome>(SsoCallback&)> sso_checker(SsoPending pending) {
  return [pending = std::move(pending)](SsoCallback& callback) -> SsoVerdict<SsoOutcome> {
    // An empty verdict means "not ours": the callback is left as it was. A matching error reply
    // passes here and then fails in the check.
    if (!sso_callback_belongs(pending, callback)) return std::nullopt;
    return check_sso_callback(pending, callback);
  };
}

}  // namespace vantrel::api
