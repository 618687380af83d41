/*
 * Reads and changes an organisation's single sign-on settings and builds the view that shows them.
 * `sso_screen` and `sso_configure` both obtain the organisation key, talk to the service and end
 * in `answered`, which updates the local gate record, saves it and returns settings and gate
 * together. In between, the conversions run both ways: `sso_config_view` turns the service's reply
 * into display fields, and `sso_idp_config` turns entered fields into checked, length-bounded
 * settings.
 */
#include "vantrel/api/sso/sso_screen.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "vantrel/api/business/org_roles.hpp"
#include "vantrel/api/business/sponsor_billing.hpp"
#include "vantrel/api/records/state_accessors.hpp"
#include "vantrel/api/sso/sign_in.hpp"
#include "vantrel/api/sso/sso_errors.hpp"
#include "vantrel/net/billing/billing_calls.hpp"
#include "vantrel/proto/billing/billing.hpp"
#include "vantrel/proto/text/url.hpp"

namespace vantrel::api {
namespace {

using proto::ErrorKind;
using Screen = KindResult<ipc::SsoScreenView>;

// The service's refusal with code 1 when the configuration is sent.
constexpr std::uint8_t kSsoConfigRefused = 1;

bool is_trim_space(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Returns a view into the text it was given, so the result must not outlive that text. Input of
// only white space gives an empty view.
std::string_view trimmed(std::string_view s) noexcept {
  while (!s.empty() && is_trim_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_trim_space(s.back())) s.remove_suffix(1);
  return s;
}

// Text longer than `N` becomes `InvalidSettings`, so callers can pass the error on unchanged.
template <std::size_t N>
KindResult<proto::BoundedString<N>> bounded(std::string_view text) {
  auto b = proto::BoundedString<N>::copy(text);
  if (!b) return std::unexpected(ErrorKind::InvalidSettings);
  return std::move(*b);
}

// An address of the identity provider the browser and the core go to: an https URL with a
// host, or plain http to this machine's loopback (a provider run beside the program). Anything
// else (empty, a relative text, another scheme) could never be signed in at.
bool provider_address_ok(std::string_view text) {
  auto url = proto::Url::parse(text);
  if (!url || url->host_kind() == proto::UrlHostKind::None || url->hostname().empty()) return false;
  if (url->scheme() == "https") return true;
  if (url->scheme() != "http") return false;
  const std::string_view host = url->host_text();
  return host == "127.0.0.1" || host == "::1" || host == "localhost";
}

// The local record updated from the service's answer, saved, and the screen's view with the gate.
rt::awaitable<Screen> answered(const SsoScreenContext& context, const proto::SsoConfigReply& reply,
                               bool refresh_id) {
  // Built before the record is touched, so a reply that cannot be shown changes nothing on disk.
  auto view = sso_config_view(reply);
  if (!view) co_return Screen(std::unexpect, view.error());
  auto loaded = co_await records::load_sso_state(context.engine);
  if (!loaded) co_return Screen(std::unexpect, loaded.error());
  proto::SsoGateState state = loaded->value_or(proto::SsoGateState{});
  // With `refresh_id` set, a reply without a link also clears the stored id. Without it, the
  // stored id stays whatever the reply says.
  if (refresh_id) state.sso_id = reply.link_id;
  state.admin_sign_in_required = view->admin_sign_in;
  auto saved = co_await records::save_sso_state(context.engine, state);
  if (!saved) co_return Screen(std::unexpect, saved.error());
  ipc::SsoScreenView screen;
  screen.sso = std::move(*view);
  const auto user = sso_own_user(context.business);
  screen.gate = sso_status_view_at(
      state, user ? std::optional<std::string_view>(*user) : std::nullopt, context.now);
  screen.scim_url = context.scim_url;
  co_return screen;
}

rt::awaitable<KindResult<proto::SsoConfigReply>> held_config(const SsoScreenContext& context,
                                                             const crypto::Key32& key) {
  // Called without a configuration, this asks for the settings held; `sso_configure` uses the same
  // call with one to send new settings.
  auto got = co_await net::sso_config_call(context.client, key);
  if (!got)
    co_return KindResult<proto::SsoConfigReply>(std::unexpect,
                                                sso_service_failure_kind(got.error()));
  co_return std::move(*got);
}

}  // namespace

// The member's own address as the name to compare sign-ins with, trimmed and in lower case. No
// membership, or one without an address, gives no name.
std::optional<std::string> sso_own_user(const proto::BusinessState& business) {
  auto own = business::own_org_membership(business);
  if (!own || !own->entry->address) return std::nullopt;
  std::string name(trimmed(own->entry->address->view()));
  std::transform(name.begin(), name.end(), name.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; });
  return name;
}

KindResult<crypto::Key32> sso_org_key(const SsoScreenContext& context) {
  // Tested before the dereference below; without a key store the organisation key cannot be had.
  if (!context.key_store) return std::unexpected(ErrorKind::HardwareUnavailable);
  return business::sponsorship_key_of(context.business, *context.key_store);
}

// `Invalid` is picked out first, and everything else takes the mapping shared with the sign-in
// calls.
ErrorKind sso_service_failure_kind(const net::BillingError& error) noexcept {
  if (error.kind == net::BillingError::Kind::Invalid) return ErrorKind::VerificationFailed;
  return sso_error_kind(error);
}

// These are the addresses an administrator registers at the provider, so they have to equal what
// `oidc_redirect_url` and `saml_acs_url` build for the same port. A path changed on one side must
// change on the other.
std::vector<std::string> sso_redirect_uris(std::uint16_t port) {
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  return {base + "/sso/oidc", base + "/sso/saml"};
}

KindResult<ipc::SsoConfigView> sso_config_view(const proto::SsoConfigReply& reply) {
  ipc::SsoConfigView view;
  // Stands only while nothing is configured; held settings replace it below.
  view.loopback_port = kSsoDefaultLoopbackPort;
  if (reply.settings) {
    const proto::SsoConfig& config = *reply.settings;
    if (const auto* oidc = std::get_if<proto::OidcConfig>(&config.idp.provider)) {
      view.idp =
          ipc::idp::Oidc{std::string(oidc->issuer.view()), std::string(oidc->client_id.view()),
                         std::string(oidc->user_claim.view())};
    } else {
      const auto& saml = std::get<proto::SamlConfig>(config.idp.provider);
      // The empty fourth field is the certificate, which is not sent to the screen. When the form
      // comes back with it still blank, `sso_keeps_held_certificates` reads that as keeping the
      // held ones.
      view.idp = ipc::idp::Saml{
          std::string(saml.idp_entity_id.view()), std::string(saml.sso_url.view()),
          std::string(saml.sp_entity_id.view()), std::string(),
          saml.user_attribute ? std::string(saml.user_attribute->view()) : std::string()};
    }
    view.loopback_port = config.loopback_port;
    view.admin_sign_in = config.admin_sign_in;
  }
  if (reply.link_id) {
    std::string link = proto::org_sso_link_text(*reply.link_id);
    if (link.empty()) return std::unexpected(ErrorKind::Internal);
    view.link = std::move(link);
  }
  // Has to follow the settings block, because the addresses contain the port chosen there.
  view.redirect_uris = sso_redirect_uris(view.loopback_port);
  view.scim_token_set = reply.scim_token_set;
  return view;
}

// The key is extracted only to prove that the certificate is usable, then dropped; what is
// returned is the DER. Bad base64, excess size and an unsupported key all give `InvalidSettings`.
KindResult<proto::Bytes> read_saml_certificate(std::string_view text) {
  auto der = idp_certificate_decode(text);
  if (!der || der->size() > proto::kSamlCertificateMaxLen || !der_certificate_key(*der))
    return std::unexpected(ErrorKind::InvalidSettings);
  return std::move(*der);
}

// True for SAML input with a blank certificate. OIDC input gives false, so it does not cause the
// held settings to be fetched.
bool sso_keeps_held_certificates(const ipc::IdpInput& input) noexcept {
  const auto* saml = std::get_if<ipc::idp::Saml>(&input);
  return saml != nullptr && trimmed(saml->certificate).empty();
}

// Turns entered fields into provider settings and reports bad input as `InvalidSettings`. `held`
// matters only for SAML with a blank certificate.
KindResult<proto::IdpConfig> sso_idp_config(const ipc::IdpInput& input,
                                            const std::optional<proto::SsoConfig>& held) {
  proto::IdpConfig out;
  if (const auto* oidc = std::get_if<ipc::idp::Oidc>(&input)) {
    // The slashes go first: a '/' followed by white space stays.
    std::string_view issuer = oidc->issuer;
    while (!issuer.empty() && issuer.back() == '/') issuer.remove_suffix(1);
    auto i = bounded<512>(trimmed(issuer));
    auto c = bounded<256>(trimmed(oidc->client_id));
    auto u = bounded<64>(trimmed(oidc->user_claim));
    if (!i || !c || !u) return std::unexpected(ErrorKind::InvalidSettings);
    // Issuer and client id are required, but the user claim may stay empty.
    if (!provider_address_ok(i->view()) || c->view().empty())
      return std::unexpected(ErrorKind::InvalidSettings);
    out.provider = proto::OidcConfig{std::move(*i), std::move(*c), std::move(*u)};
    return out;
  }
  const auto& saml = std::get<ipc::idp::Saml>(input);
  proto::SamlConfig config;
  if (sso_keeps_held_certificates(input)) {
    // Nothing can be kept if no settings are held or if the held ones are for OIDC, so switching
    // to SAML needs a certificate.
    const auto* kept = held ? std::get_if<proto::SamlConfig>(&held->idp.provider) : nullptr;
    if (kept == nullptr) return std::unexpected(ErrorKind::InvalidSettings);
    config.certificates = kept->certificates;
  } else {
    auto der = read_saml_certificate(saml.certificate);
    if (!der) return std::unexpected(der.error());
    auto one = proto::BoundedBytes<proto::kSamlCertificateMaxLen>::copy(*der);
    // `config` starts with an empty list, so an entered certificate replaces the held ones and is
    // not added to them.
    if (!one || !config.certificates.push(std::move(*one)))
      return std::unexpected(ErrorKind::InvalidSettings);
  }
  auto entity = bounded<512>(trimmed(saml.idp_entity_id));
  auto url = bounded<1024>(trimmed(saml.sso_url));
  auto sp = bounded<512>(trimmed(saml.sp_entity_id));
  if (!entity || !url || !sp) return std::unexpected(ErrorKind::InvalidSettings);
  if (entity->view().empty() || sp->view().empty() || !provider_address_ok(url->view()))
    return std::unexpected(ErrorKind::InvalidSettings);
  config.idp_entity_id = std::move(*entity);
  config.sso_url = std::move(*url);
  config.sp_entity_id = std::move(*sp);
  // A blank attribute leaves the setting unset instead of storing an empty string;
  // `sso_config_view` shows an unset one as empty again.
  if (const auto attribute = trimmed(saml.user_attribute); !attribute.empty()) {
    auto a = bounded<256>(attribute);
    if (!a) return std::unexpected(ErrorKind::InvalidSettings);
    config.user_attribute = std::move(*a);
  }
  out.provider = std::move(config);
  return out;
}

// Membership is enough to look at the settings, while `sso_configure` asks for the billing
// permission. The id is refreshed here, so opening the screen brings the local record in line with
// the service.
rt::awaitable<Screen> sso_screen(SsoScreenContext context) {
  if (!business::own_org_membership(context.business))
    co_return Screen(std::unexpect, ErrorKind::NotAdmin);
  auto key = sso_org_key(context);
  if (!key) co_return Screen(std::unexpect, key.error());
  auto reply = co_await held_config(context, *key);
  if (!reply) co_return Screen(std::unexpect, reply.error());
  co_return co_await answered(context, *reply, true);
}

rt::awaitable<Screen> sso_configure(SsoScreenContext context, ipc::IdpInput idp,
                                    std::uint16_t loopback_port, bool admin_sign_in) {
  auto owner = business::require_admin(context.business, business::AdminPermission::Billing);
  if (!owner) co_return Screen(std::unexpect, ErrorKind::NotAdmin);
  auto key = sso_org_key(context);
  if (!key) co_return Screen(std::unexpect, key.error());
  std::optional<proto::SsoConfig> held;
  // The extra round trip is made only when the held certificates are needed. If the service holds
  // no settings, `held` stays empty and `sso_idp_config` refuses the input.
  if (sso_keeps_held_certificates(idp)) {
    auto got = co_await held_config(context, *key);
    if (!got) co_return Screen(std::unexpect, got.error());
    held = got->settings;
  }
  auto provider = sso_idp_config(idp, held);
  if (!provider) co_return Screen(std::unexpect, provider.error());

  proto::SsoConfigRequest config;
  config.idp = std::move(*provider);
  // The organisation and the user come from the caller's own membership and not from the form.
  config.org_id = owner->record().org_id;
  config.configured_by = owner->entry->user_id;
  config.loopback_port = loopback_port;
  config.admin_sign_in = admin_sign_in;
  auto sent = co_await net::sso_config_call(context.client, *key, std::move(config));
  if (!sent) {
    const auto& e = sent.error();
    // Reason 1 here means that the settings were refused, so it has to be caught before the shared
    // mapping, where the same number becomes `SsoFailed`.
    const bool refused =
        e.kind == net::BillingError::Kind::Rejected && e.reason == kSsoConfigRefused;
    co_return Screen(std::unexpect,
                     refused ? ErrorKind::InvalidSettings : sso_service_failure_kind(e));
  }
  // Passes false so that the stored `sso_id` is left as it is; only the administrator sign-in flag
  // is taken from this reply.
  co_return co_await answered(context, *sent, false);
}

}  // namespace vantrel::api
