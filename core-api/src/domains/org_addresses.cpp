#include "vantrel/api/domains/org_addresses.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "vantrel/api/account/small_ops.hpp"
#include "vantrel/api/records/command_utilities.hpp"
#include "vantrel/api/records/state_accessors.hpp"
#include "vantrel/api/session/session.hpp"
#include "vantrel/api/session/session_access.hpp"
#include "vantrel/crypto/identity/org_binding.hpp"
#include "vantrel/proto/deployment/endpoint_admission.hpp"
#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/proto/identity/user_address.hpp"
#include "vantrel/runtime/log.hpp"

namespace vantrel::api::domains {

rt::awaitable<std::vector<mail::Observation>> verify_org_addresses(
    OrgAddressCheck check, std::vector<own_state::OwnBoundAddress> kept, proto::Bytes identity_key,
    std::uint64_t /*now*/) {
  std::vector<mail::Observation> seen;
  for (const auto& address : kept) {
    const std::string& domain = address.bound.mail_address.domain;
    auto keys_query = net::org_domain_keys_or_page(check.resolver, check.page, domain);
    auto keys = co_await std::move(keys_query);
    if (!keys) continue;
    const proto::Digest32& org_key = address.bound.org_key_hash;
    if (std::find(keys->keys.begin(), keys->keys.end(), org_key) == keys->keys.end()) continue;
    if (check.deployment && !config::org_key_allowed(*check.deployment, domain, org_key)) continue;
    seen.push_back(mail::Observation{std::string(address.binding.mail_address.view()),
                                     proto::fmt_user_address(address.bound.user_address),
                                     identity_key, org_key, address.binding.valid_from,
                                     keys->proof == net::OrgProofSummary::NotValidated});
  }
  co_return seen;
}

own_state::OwnDomainCheck start_verify_org_addresses(OrgAddressCheck check) {
  return [check = std::move(check)](std::vector<own_state::OwnBoundAddress> kept,
                                    proto::Bytes identity_key, std::uint64_t now) {
    return verify_org_addresses(check, std::move(kept), std::move(identity_key), now);
  };
}

std::string_view pin_outcome_name(PinOutcome outcome) noexcept {
  switch (outcome) {
    case PinOutcome::FirstUse:
      return "first_use";
    case PinOutcome::Unchanged:
      return "unchanged";
    case PinOutcome::RebindPending:
      break;
  }
  return "rebind_pending";
}

PinResult pin_org_address(mail::OrgPins& pins, const mail::Observation& seen, std::uint64_t now) {
  PinResult result;
  switch (mail::observe(pins, seen, now)) {
    case mail::ObserveOutcome::FirstSeen:
      result.outcome = PinOutcome::FirstUse;
      break;
    case mail::ObserveOutcome::Matches:
      result.outcome = PinOutcome::Unchanged;
      break;
    case mail::ObserveOutcome::ChangePending:
      result.outcome = PinOutcome::RebindPending;
      break;
  }
  result.warning = mail::rebind_notice(pins, seen.address);
  return result;
}

namespace {

constexpr std::string_view kOrgAddressLog = "vantrel::api::domains";
constexpr std::string_view kReviewText =
    "Nothing is sent to this address until you review the change.";

ipc::DnssecState dnssec_state(net::OrgProofSummary proof) {
  switch (proof) {
    case net::OrgProofSummary::AllSecure:
      return ipc::DnssecState::Secure;
    case net::OrgProofSummary::NotAllSecure:
      return ipc::DnssecState::Insecure;
    case net::OrgProofSummary::NotValidated:
      break;
  }
  return ipc::DnssecState::Unchecked;
}

ipc::AddressBindOutcome outcome_view(PinOutcome outcome) {
  switch (outcome) {
    case PinOutcome::FirstUse:
      return ipc::AddressBindOutcome::FirstUse;
    case PinOutcome::Unchanged:
      return ipc::AddressBindOutcome::Unchanged;
    case PinOutcome::RebindPending:
      break;
  }
  return ipc::AddressBindOutcome::RebindPending;
}

// A resolution's failure as the interface is answered: an answer that could not be read (over
// its bound, or not decodable) is one that did not verify.
proto::ErrorKind resolution_error_kind(const net::OrgLookupError& error) {
  if (error.tag < net::OrgLookupError::kNotOnVantrel &&
      error.directory.kind == net::DirectoryError::Kind::BadAnswer) {
    return proto::ErrorKind::VerificationFailed;
  }
  return net::org_lookup_error_kind(error);
}

// Changes the session's pin table under its write lock: `change` runs on the decoded table and,
// when it succeeds, the table's bytes are replaced; answers the changed table for saving. The
// table is left as it was when `change` fails.
template <class Change>
KindResult<mail::OrgPins> change_pins(Session& session, Change change) {
  std::unique_lock lock(session_own_addresses(session));
  auto pins = own_state::decode_own_addresses(session.own_addresses);
  if (!pins) return std::unexpected(pins.error());
  auto changed = change(*pins);
  if (!changed) return std::unexpected(changed.error());
  auto bytes = mail::encode_org_pins(*pins);
  if (!bytes) return std::unexpected(proto::ErrorKind::Internal);
  session.own_addresses = std::move(*bytes);
  return std::move(*pins);
}

}  // namespace

KindResult<net::DnsResolver> org_dns_resolver() {
  auto settings = net::dns_servers();
  if (!settings) return std::unexpected(proto::ErrorKind::Internal);
  auto resolver = net::DnsResolver::create(*settings);
  if (!resolver) return std::unexpected(proto::ErrorKind::Internal);
  return std::move(*resolver);
}

std::string org_address_message(std::string_view address, bool org_key_changed) {
  std::string text;
  if (org_key_changed) {
    text = "The organization key for ";
    text += address;
    text += " changed. ";
  } else {
    text = address;
    text += " now belongs to a different key. ";
  }
  text += kReviewText;
  return text;
}

ipc::OrgRebindWarning rebind_warning_view(const mail::RebindNotice& notice) {
  return ipc::OrgRebindWarning{notice.address,
                               notice.user,
                               notice.pending_user,
                               notice.key_changed,
                               notice.domain_key_changed,
                               org_address_message(notice.address, notice.domain_key_changed)};
}

rt::awaitable<KindResult<VerifiedOrgAddress>> verify_org_address(
    net::OrgClient client, proto::MailAddress address, std::uint64_t now,
    const config::Deployment* deployment) {
  using R = KindResult<VerifiedOrgAddress>;
  auto resolving = net::org_resolve(std::move(client), address);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return R(std::unexpected(resolution_error_kind(resolved.error())));
  const proto::OrgAddressAnswer& answer = resolved->answer;
  if (answer.binding.mail_address.view() != proto::mail_address_to_string(address))
    co_return R(std::unexpected(proto::ErrorKind::VerificationFailed));
  auto bound = crypto::verify_bound_address(answer.binding, answer.member_key.view(), now);
  if (!bound) co_return R(std::unexpected(proto::ErrorKind::VerificationFailed));
  const proto::Digest32& org_key = bound->org_key_hash;
  const auto& keys = resolved->keys;
  if (std::find(keys.begin(), keys.end(), org_key) == keys.end() ||
      (deployment && !config::org_key_allowed(*deployment, address.domain, org_key))) {
    co_return R(std::unexpected(proto::ErrorKind::VerificationFailed));
  }
  VerifiedOrgAddress found;
  found.seen = mail::Observation{
      std::string(answer.binding.mail_address.view()),
      proto::fmt_user_address(bound->user_address),
      proto::Bytes(answer.member_key.view().begin(), answer.member_key.view().end()),
      org_key,
      answer.binding.valid_from,
      resolved->proof == net::OrgProofSummary::NotValidated};
  found.hosting =
      resolved->federated ? ipc::AddressHosting::Federated : ipc::AddressHosting::Hosted;
  found.dnssec = dnssec_state(resolved->proof);
  co_return R(std::move(found));
}

ipc::OrgAddressResolution apply_org_resolution(mail::OrgPins& pins, const VerifiedOrgAddress& found,
                                               std::uint64_t now) {
  const PinResult pinned = pin_org_address(pins, found.seen, now);
  ipc::OrgAddressResolution resolution;
  resolution.address = found.seen.address;
  resolution.user_id = found.seen.user;
  resolution.outcome = outcome_view(pinned.outcome);
  resolution.hosting = found.hosting;
  resolution.dnssec = found.dnssec;
  if (pinned.warning) resolution.warning = rebind_warning_view(*pinned.warning);
  return resolution;
}

ContactMatches contacts_for_address(const mail::ContactsState& contacts, std::string_view address) {
  ContactMatches matches;
  auto wanted = proto::parse_user_address(address);
  if (!wanted) return matches;
  for (const auto& [text, record] : contacts.contacts) {
    if (contacts.book.deleted.contains(text)) continue;
    auto user = proto::parse_user_address(text);
    if (!user || *user != *wanted) continue;
    matches.all.push_back(ContactMatch{text, record.card.display_name.str()});
  }
  if (!matches.all.empty()) matches.first = matches.all.front();
  return matches;
}

void fill_conversation_names(const mail::ContactsState& contacts, ipc::ConversationView& view) {
  auto fill = [&](ipc::RecipientView& person) {
    auto found = contacts_for_address(contacts, person.user_id);
    person.display_name = found.first ? std::move(found.first->display_name) : std::string();
  };
  for (auto& message : view.messages) {
    fill(message.from);
    for (auto& person : message.to) fill(person);
    for (auto& person : message.cc) fill(person);
  }
}

rt::awaitable<KindResult<ipc::OrgAddressResolution>> resolve_org_address(
    std::shared_ptr<AppSession> app, net::DnsResolver resolver, std::string address,
    OrgResolveOptions options) {
  using R = KindResult<ipc::OrgAddressResolution>;
  if (app == nullptr || app->session == nullptr)
    co_return R(std::unexpected(proto::ErrorKind::NotInitialized));
  const SessionHandle session = app->session;
  std::string directory;
  {
    auto held = co_await with_app_session(*app);
    if (!held || !**held) co_return R(std::unexpected(proto::ErrorKind::NotInitialized));
    directory = (***held).server;
  }
  auto client = net::org_client_new(std::move(resolver), directory, options.http);
  if (!client) co_return R(std::unexpected(proto::ErrorKind::Internal));
  auto parsed = parse_org_mail_address(address);
  if (!parsed) co_return R(std::unexpected(parsed.error()));

  const std::uint64_t now = session_now_secs(*session);
  auto verifying =
      verify_org_address(std::move(*client), std::move(*parsed), now, options.http.deployment);
  auto verified = co_await std::move(verifying);
  if (!verified) co_return R(std::unexpected(verified.error()));

  ipc::OrgAddressResolution resolution;
  auto changed = change_pins(*session, [&](mail::OrgPins& pins) -> KindResult<void> {
    resolution = apply_org_resolution(pins, *verified, now);
    return {};
  });
  if (!changed) co_return R(std::unexpected(changed.error()));
  auto saving = records::save_org_pins(session_engine(*session), std::move(*changed));
  auto saved = co_await std::move(saving);
  if (!saved) co_return R(std::unexpected(saved.error()));

  if (session->contact_records != nullptr) {
    auto contacts = co_await session->contact_records->state.read();
    auto found = contacts_for_address(*contacts, resolution.user_id);
    if (found.first) {
      resolution.contact = true;
      if (!found.first->display_name.empty()) resolution.display_name = found.first->display_name;
    }
  }
  VANTREL_EVENT(rt::log::Level::Info, kOrgAddressLog, "org_address_resolved");
  co_return R(std::move(resolution));
}

own_state::OwnDomainCheck own_address_check(net::DnsResolver resolver) {
  OrgAddressCheck check{std::move(resolver), std::nullopt};
  if (auto page = net::org_http_client(std::nullopt)) check.page = net::OrgDomainPage{*page};
  return start_verify_org_addresses(std::move(check));
}

rt::awaitable<void> own_addresses_refresh(std::weak_ptr<AppSession> app) {
  if (app.expired()) co_return;
  auto resolver = org_dns_resolver();
  if (!resolver) co_return;
  std::shared_ptr<AppSession> held = app.lock();
  if (held == nullptr) co_return;
  auto checking = own_state::own_org_addresses(std::move(held), own_address_check(*resolver));
  auto checked = co_await std::move(checking);
  if (!checked) {
    VANTREL_EVENT(rt::log::Level::Debug, kOrgAddressLog, "own addresses not refreshed",
                  rt::log::code(checked.error()));
  }
}

KindResult<std::vector<ipc::OrgRebindWarning>> org_rebind_warning_views(Session& session) {
  auto notices = records::org_rebind_warnings(session);
  if (!notices) return std::unexpected(notices.error());
  std::vector<ipc::OrgRebindWarning> views;
  views.reserve(notices->size());
  for (const auto& notice : *notices) views.push_back(rebind_warning_view(notice));
  return views;
}

KindResult<ipc::OrgAddressesView> contact_org_addresses_view(Session& session,
                                                             std::string_view user_id) {
  auto user = proto::parse_user_address(user_id);
  if (!user) return std::unexpected(proto::ErrorKind::InvalidUserId);
  const std::string text = proto::fmt_user_address(*user);
  std::shared_lock lock(session_own_addresses(session));
  auto pins = own_state::decode_own_addresses(session.own_addresses);
  if (!pins) return std::unexpected(pins.error());
  ipc::OrgAddressesView view;
  view.addresses = mail::addresses_of_user(*pins, text);
  for (const auto& notice : mail::notices_for_user(*pins, text))
    view.warnings.push_back(rebind_warning_view(notice));
  return view;
}

rt::awaitable<KindResult<ipc::OrgAddressesView>> contact_org_addresses(
    SessionHandle session, std::optional<net::DnsResolver> resolver, std::string user_id,
    OrgResolveOptions options) {
  using R = KindResult<ipc::OrgAddressesView>;
  if (session == nullptr) co_return R(std::unexpected(proto::ErrorKind::NotInitialized));
  auto user = proto::parse_user_address(user_id);
  if (!user) co_return R(std::unexpected(proto::ErrorKind::InvalidUserId));
  const std::string text = proto::fmt_user_address(*user);
  const std::uint64_t now = session_now_secs(*session);
  std::vector<own_state::OwnBoundAddress> kept;
  proto::Bytes identity_key;
  if (resolver && session->contact_records != nullptr) {
    auto contacts = co_await session->contact_records->state.read();
    const ContactMatches found = contacts_for_address(*contacts, text);
    if (found.first) {
      const proto::ContactCard& card = contacts->contacts.at(found.first->address).card;
      identity_key.assign(card.identity_key.view().begin(), card.identity_key.view().end());
      for (const auto& bytes : card.bindings) {
        auto binding = proto::decode_versioned<proto::OrgBinding>(proto::ByteView(bytes.view()));
        if (!binding) continue;
        auto bound = crypto::verify_bound_address(*binding, card.identity_key.view(), now);
        if (!bound || proto::fmt_user_address(bound->user_address) != text) continue;
        kept.push_back(own_state::OwnBoundAddress{std::move(*bound), std::move(*binding)});
      }
    }
  }
  if (!kept.empty()) {
    OrgAddressCheck check{std::move(*resolver), std::nullopt, options.http.deployment};
    auto checking = verify_org_addresses(std::move(check), std::move(kept), identity_key, now);
    const std::vector<mail::Observation> seen = co_await std::move(checking);
    if (!seen.empty()) {
      auto changed = change_pins(*session, [&](mail::OrgPins& pins) -> KindResult<void> {
        for (const auto& observation : seen) (void)pin_org_address(pins, observation, now);
        return {};
      });
      if (!changed) co_return R(std::unexpected(changed.error()));
      auto saving = records::save_org_pins(session_engine(*session), std::move(*changed));
      auto saved = co_await std::move(saving);
      if (!saved) co_return R(std::unexpected(saved.error()));
    }
  }
  co_return contact_org_addresses_view(*session, text);
}

rt::awaitable<KindResult<void>> decide_org_rebind(SessionHandle session, std::string address,
                                                  bool accept) {
  using R = KindResult<void>;
  if (session == nullptr) co_return R(std::unexpected(proto::ErrorKind::NotInitialized));
  auto parsed = parse_org_mail_address(address);
  if (!parsed) co_return R(std::unexpected(parsed.error()));
  const std::string key = proto::mail_address_to_string(*parsed);
  auto changed = change_pins(*session, [&](mail::OrgPins& pins) {
    return accept ? mail::accept_rebind(pins, key) : mail::reject_rebind(pins, key);
  });
  if (!changed) co_return R(std::unexpected(changed.error()));
  auto saving = records::save_org_pins(session_engine(*session), std::move(*changed));
  auto saved = co_await std::move(saving);
  if (!saved) co_return R(std::unexpected(saved.error()));
  VANTREL_EVENT(rt::log::Level::Info, kOrgAddressLog, "org_rebind_decided",
                rt::log::Field("accept", accept));
  co_return R();
}

}  // namespace vantrel::api::domains
