#pragma once
// The organisation's single-sign-on screen: the configuration the billing service holds, read
// and changed by an administrator as the organisation (its key as Bearer), shown with the join
// link, the two loopback redirect addresses the identity provider must accept, the SCIM token
// flag and the SCIM base address; and the account's local record that decides whether the Admin
// area is open, refreshed by every successful run.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/api/account/account.hpp"
#include "vantrel/ipc/sso/sso.hpp"
#include "vantrel/mail/delivery/engine.hpp"
#include "vantrel/net/billing_client.hpp"
#include "vantrel/platform/secure_chip.hpp"
#include "vantrel/proto/billing/service_bodies.hpp"
#include "vantrel/proto/org/business_state.hpp"
#include "vantrel/runtime/runtime.hpp"

namespace vantrel::api {

// The port shown while nothing is configured.
inline constexpr std::uint16_t kSsoDefaultLoopbackPort = 53682;
inline constexpr std::string_view kSsoConfiguredEvent = "business_sso_configured";

// A failed organisation call of single sign-on: a reply that does not decode (or is too large) is
// verification_failed, every other failure its single-sign-on kind.
proto::ErrorKind sso_service_failure_kind(const net::BillingError& error) noexcept;

// The own administrator's single-sign-on user name in the organisation record: its organisation
// address, trimmed and lower-cased; none without one.
std::optional<std::string> sso_own_user(const proto::BusinessState& business);

// "http://127.0.0.1:<port>/sso/oidc", then the same with "/sso/saml".
std::vector<std::string> sso_redirect_uris(std::uint16_t port);

// The screen's view of the service's state: the identity provider as the input names it (a
// SAML certificate always as the empty text, no user attribute as the empty text), port 53682
// and no administrator sign-in while nothing is configured, the join link when the state holds
// its id. Internal when the link cannot be written.
KindResult<ipc::SsoConfigView> sso_config_view(const proto::SsoConfigReply& reply);

// A SAML certificate as the administrator pastes it (PEM with its marker lines, carriage
// returns and indentation, or bare base64): the DER of one X.509 certificate of at most 8,192
// bytes whose key is RSA or P-256. invalid_settings otherwise.
KindResult<proto::Bytes> read_saml_certificate(std::string_view text);

// The identity provider the configuration sends: texts trimmed (an issuer first without its
// trailing '/'), each within its bound; the issuer and the SAML sign-on URL https addresses with
// a host (plain http only to the loopback), the client id and the entity ids not empty; for SAML
// the one certificate read from a non-empty text, else the certificates `held` (the service's
// configuration) has, which must be SAML. invalid_settings otherwise.
KindResult<proto::IdpConfig> sso_idp_config(const ipc::IdpInput& input,
                                            const std::optional<proto::SsoConfig>& held);

// Whether the input's certificate text is empty once trimmed: the configuration then keeps the
// service's certificates, which must be read first.
bool sso_keeps_held_certificates(const ipc::IdpInput& input) noexcept;

// What the commands start from, gathered by the caller: the running session's engine, its
// business state, the account key store (null where no organisation key is presented), the
// billing client, the SCIM base address and the time.
struct SsoScreenContext {
  mail::EngineHandle engine;
  proto::BusinessState business;
  std::unique_ptr<platform::SecureChip> key_store;
  net::BillingClient client;
  std::string scim_url;
  std::uint64_t now = 0;
};

// The organisation key the organisation's single-sign-on calls present, opened from the
// context's business state with its key store: hardware_unavailable without a key store, else
// as the key set's opening fails.
KindResult<crypto::Key32> sso_org_key(const SsoScreenContext& context);

// Any administrator: the service's state read, the local record's id and required flag set from
// it (its sign-in kept) and saved, the view answered with the gate. not_admin for others.
rt::awaitable<KindResult<ipc::SsoScreenView>> sso_screen(SsoScreenContext context);

// The owner only: the configuration checked, sent and answered as by the screen; the local
// record's required flag set from the answer (its id and sign-in kept). The service's refusal
// with code 1 is invalid_settings; a reply that does not decode verification_failed.
rt::awaitable<KindResult<ipc::SsoScreenView>> sso_configure(SsoScreenContext context,
                                                            ipc::IdpInput idp,
                                                            std::uint16_t loopback_port,
                                                            bool admin_sign_in);

}  // namespace vantrel::api
