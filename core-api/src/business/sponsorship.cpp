/*
 * Screens a counterpart for a sponsorship that limits whom it may exchange with, using the grant
 * the directory holds for it. sponsored_contact_check parses the typed id,
 * screen_contact_sponsorship fills in the services and logs a refusal, and refresh_sponsorship
 * does the lookup, the check and the save. fetch_sponsor_key supplies the billing service's key
 * for the check and keeps it in the SponsorState it is given, so a later call can do without the
 * network.
 */
#include "vantrel/api/business/sponsorship.hpp"

#include <utility>

#include "vantrel/api/business/org_roles.hpp"
#include "vantrel/api/records/sponsor_grants.hpp"
#include "vantrel/api/records/state_accessors.hpp"
#include "vantrel/api/session/errors.hpp"
#include "vantrel/api/session/session.hpp"
#include "vantrel/api/session/session_access.hpp"
#include "vantrel/mail/contacts/admission.hpp"
#include "vantrel/net/account_directory.hpp"
#include "vantrel/net/billing_client.hpp"
#include "vantrel/net/directory_operations.hpp"
#include "vantrel/proto/deployment/deployment_install.hpp"
#include "vantrel/proto/deployment/endpoint_resolution.hpp"
#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/runtime/log.hpp"

namespace vantrel::api::business {

using proto::ErrorKind;

SponsorServices session_sponsor_services(const Session& session) {
  SponsorServices services;
  // With no directory client the pointer is left unset. refresh_sponsorship then lets the
  // counterpart pass, whereas refresh_own_sponsorship reports an unreachable server if it still
  // needs its first grant.
  if (session.directory && session.directory->client) {
    services.directory = session.directory->client->get();
  }
  services.billing_url = config::resolve_service_url(
      config::installed_deployment(), config::ServiceKind::Billing,
      config::kBillingDefault.variable, config::kBillingDefault.local_default);
  services.pin = records::sponsor_key_pin();
  return services;
}

std::optional<proto::Digest32> known_org_id(const std::optional<proto::BusinessState>& business) {
  if (!business) return std::nullopt;
  return business_org_id(*business);
}

rt::awaitable<KindResult<proto::HybridPublicKey>> fetch_sponsor_key(
    proto::SponsorState& state, std::string billing_url, std::optional<proto::Digest32> pin) {
  // A kept key that satisfies the pin is returned without a network call.
  if (auto kept = records::pinned_hybrid_key(state, pin)) co_return std::move(*kept);
  // A key that did not qualify is dropped before the fetch, so a failed fetch leaves no key behind
  // instead of the old one.
  state.service_key.reset();
  auto client = net::billing_client_new(billing_url);
  if (!client) co_return std::unexpected(service_error_code(client.error().packed()));
  auto key = co_await net::billing_sponsor_key(std::move(*client));
  if (!key) co_return std::unexpected(service_error_code(key.error().packed()));
  // The new key is put into a scratch state so that it faces the same pin test as a kept key. It
  // reaches `state` only after passing.
  proto::SponsorState fetched;
  fetched.service_key = *key;
  if (pin && !records::pinned_hybrid_key(fetched, pin)) {
    co_return std::unexpected(ErrorKind::VerificationFailed);
  }
  state.service_key = *key;
  co_return std::move(*key);
}

// Success means there is no objection: the grant is valid, the counterpart has no sponsorship or
// grant on record, or there is no directory to ask. SponsoredOnly means a grant exists but did not
// pass for this organisation; other errors come from loading, the lookup or saving.
rt::awaitable<KindResult<void>> refresh_sponsorship(std::shared_ptr<Session> session,
                                                    SponsorServices services,
                                                    proto::UserAddress counterpart,
                                                    std::uint64_t now) {
  const mail::EngineHandle engine = session_engine(*session);
  if (!engine) co_return std::unexpected(ErrorKind::NotInitialized);
  if (!services.directory) co_return KindResult<void>{};
  auto business = co_await records::load_business_state(engine);
  if (!business) co_return std::unexpected(business.error());
  auto loaded = co_await records::load_sponsor_state(engine);
  if (!loaded) co_return std::unexpected(loaded.error());

  const std::optional<proto::Digest32> org = known_org_id(*business);
  auto answer = co_await net::directory_sponsorships_call(*services.directory, counterpart, org);
  if (!answer) co_return std::unexpected(net::directory_error_kind(answer.error()));
  if (!answer->present || !answer->grant) co_return KindResult<void>{};

  // Only the counterpart's own grant, of the known organisation, under the key the answer gives,
  // is checked (and needs the service key).
  proto::SponsorState state = *loaded;
  mail::SponsorGrantCheck checked;
  if (org && answer->key &&
      answer->grant->user_address.view() == proto::fmt_user_address(counterpart)) {
    std::optional<proto::HybridPublicKey> service_key;
    // A failed fetch does not end the call. The check is then run with a null service key and
    // decides the outcome.
    if (auto key = co_await fetch_sponsor_key(state, services.billing_url, services.pin)) {
      service_key = std::move(*key);
    }
    checked = mail::check_sponsor_grant(answer->grant, org, *answer->key,
                                        service_key ? &*service_key : nullptr, now);
  }
  const bool admitted = checked.kind == mail::SponsorGrantCheck::Kind::Valid;
  if (admitted) {
    // This is the key the grant has just been checked under, stored together with the grant.
    state.issuing_key = *answer->key;
    if (auto added = proto::add_sponsor_grant(state, std::move(*checked.grant)); !added) {
      co_return std::unexpected(added.error());
    }
  }
  // A refused counterpart can still have changed the state, by a newly fetched service key. If
  // that save fails, the refusal is returned all the same; for an admitted one the save error is
  // returned, because the grant was not recorded.
  if (state != *loaded) {
    auto saved = co_await records::save_sponsor_state(engine, std::move(state));
    if (!saved && admitted) co_return std::unexpected(saved.error());
  }
  if (!admitted) co_return std::unexpected(ErrorKind::SponsoredOnly);
  co_return KindResult<void>{};
}

rt::awaitable<KindResult<void>> screen_contact_sponsorship(std::shared_ptr<Session> session,
                                                           std::optional<SponsorServices> services,
                                                           proto::UserAddress counterpart,
                                                           std::uint64_t now) {
  // The session is read here, before the next statement moves it away.
  if (!services) services = session_sponsor_services(*session);
  auto screened =
      co_await refresh_sponsorship(std::move(session), std::move(*services), counterpart, now);
  // Only a real refusal is logged; a network or storage error is passed on without this event.
  if (!screened && screened.error() == ErrorKind::SponsoredOnly) {
    VANTREL_EVENT(rt::log::Level::Info, kExchangeTarget, "contact_request_refused_sponsored",
                  rt::log::code(screened.error()));
  }
  co_return screened;
}

rt::awaitable<KindResult<void>> sponsored_contact_check(std::shared_ptr<Session> session,
                                                        std::string_view user_id,
                                                        std::optional<SponsorServices> services) {
  // Without a session there is no engine or directory to check against, so the contact passes.
  if (!session) co_return KindResult<void>{};
  auto counterpart = proto::parse_user_address(proto::trim_white_space(user_id));
  if (!counterpart) co_return std::unexpected(ErrorKind::InvalidUserId);
  // Read in a statement of its own: the call below moves `session`, and the order in which
  // arguments are evaluated is not fixed.
  const std::uint64_t now = session_now_secs(*session);
  co_return co_await screen_contact_sponsorship(std::move(session), std::move(services),
                                                std::move(*counterpart), now);
}

}  // namespace vantrel::api::business
