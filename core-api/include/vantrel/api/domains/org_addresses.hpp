#pragma once
// Organisation addresses are trusted only where their domain vouches for them: a bound address
// passes when the domain's discovery records (DNS, or the well-known page when DNS names none)
// name the organisation key that signed its binding, and the installed deployment allows that key
// for the domain. What passes is handed on as an observation for the pin table, pinned to the
// bound user's identity key; a renewed binding of the same user and key stays the same pin.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/api/own_state/own_bindings.hpp"
#include "vantrel/ipc/account/account_views.hpp"
#include "vantrel/ipc/mail/conversation.hpp"
#include "vantrel/ipc/sso/sso.hpp"
#include "vantrel/mail/mailbox/org_pins.hpp"
#include "vantrel/mail/store/contact_book.hpp"
#include "vantrel/net/discovery/org_discovery.hpp"
#include "vantrel/proto/deployment/deployment_install.hpp"
#include "vantrel/runtime/runtime.hpp"

namespace vantrel::api::domains {

// What the domain checks run with: the account's resolver (its configured DNS servers), the
// well-known page's HTTPS client, and the deployment whose trust section may pin keys.
struct OrgAddressCheck {
  net::DnsResolver resolver;
  std::optional<net::OrgDomainPage> page;
  const config::Deployment* deployment = config::installed_deployment();
};

// One domain check per bound address, one at a time, in order: an address whose check fails (a
// bogus answer, a failed lookup), whose binding's organisation key the domain does not name, or
// that the deployment does not allow, is left out; never fails as a whole. Each observation
// carries the address as written, the bound user, `identity_key` (the bound user's 1,984-byte
// key), the organisation key's digest, the binding's valid_from as its sequence, and whether the
// domain was checked without DNSSEC validation.
rt::awaitable<std::vector<mail::Observation>> verify_org_addresses(
    OrgAddressCheck check, std::vector<own_state::OwnBoundAddress> kept, proto::Bytes identity_key,
    std::uint64_t now);

// The same as the check the own-address refresh runs.
own_state::OwnDomainCheck start_verify_org_addresses(OrgAddressCheck check);

// What pinning one observation found, with the names the interface shows.
enum class PinOutcome : std::uint8_t { FirstUse = 0, Unchanged = 1, RebindPending = 2 };
std::string_view pin_outcome_name(PinOutcome outcome) noexcept;  // "first_use", ...
struct PinResult {
  PinOutcome outcome = PinOutcome::FirstUse;
  std::optional<mail::RebindNotice> warning;  // set while a change of the address awaits review
  friend bool operator==(const PinResult&, const PinResult&) = default;
};
// Records one observation in the pin table (the caller holds its write lock).
PinResult pin_org_address(mail::OrgPins& pins, const mail::Observation& seen, std::uint64_t now);

// ---- one address resolved for the interface

// The resolver of the organisation address commands, built afresh for each: the servers of
// VANTREL_DNS_SERVERS (else the system's configuration), 5 s per query, DNSSEC validated on the
// root key. internal when it cannot be built (the system's configuration unreadable).
KindResult<net::DnsResolver> org_dns_resolver();

// The warning's text: "The organization key for <address> changed. ..." when the domain's key
// changed, else "<address> now belongs to a different key. ...", both ending "Nothing is sent to
// this address until you review the change.".
std::string org_address_message(std::string_view address, bool org_key_changed);
// A pending change as the interface shows it, with its message.
ipc::OrgRebindWarning rebind_warning_view(const mail::RebindNotice& notice);

// An address whose binding verified against its domain: the observation for the pins, how the
// organisation serves it and how DNS proved its keys.
struct VerifiedOrgAddress {
  mail::Observation seen;
  ipc::AddressHosting hosting = ipc::AddressHosting::Hosted;
  ipc::DnssecState dnssec = ipc::DnssecState::Insecure;
};

// The resolution of `address` through `client` and the checks of its answer, in order: the
// lookups' failures as `org_lookup_error_kind` maps them (no key at the domain not_on_vantrel, a
// bogus proof verification_failed, a failed lookup server_unreachable), an answer that is not
// readable or over its bound verification_failed; then the binding must name exactly the address
// asked (local part, "@", domain), verify for the answer's identity key at `now`, be signed by one
// of the keys the domain names and, with a deployment, one it allows for the domain: otherwise
// verification_failed.
rt::awaitable<KindResult<VerifiedOrgAddress>> verify_org_address(
    net::OrgClient client, proto::MailAddress address, std::uint64_t now,
    const config::Deployment* deployment = config::installed_deployment());

// Pins a verified address (the caller holds the table's write lock) and answers the resolution
// without its contact part (`contact` false, no name).
ipc::OrgAddressResolution apply_org_resolution(mail::OrgPins& pins, const VerifiedOrgAddress& found,
                                               std::uint64_t now);

// The contacts bound to a user address: those whose address text reads as the same user (handle
// and fingerprint), deleted ones left out, in address order; `first` is the first of them.
struct ContactMatch {
  std::string address;
  std::string display_name;  // empty when the contact has none
  friend bool operator==(const ContactMatch&, const ContactMatch&) = default;
};
struct ContactMatches {
  std::optional<ContactMatch> first;
  std::vector<ContactMatch> all;
};
ContactMatches contacts_for_address(const mail::ContactsState& contacts, std::string_view address);
// Every sender and recipient of the conversation named as its first matching contact, or with
// no name when it is none (a name set before is replaced either way).
void fill_conversation_names(const mail::ContactsState& contacts, ipc::ConversationView& view);

// What a resolution runs with besides the session: the HTTPS trust of the organisation's
// servers and the deployment whose rules and trusted keys apply.
struct OrgResolveOptions {
  net::OrgHttpOptions http;
};

// The whole resolution of one organisation address typed by the user, for the running app
// session: not_initialized without an account; the account's directory service as the base
// (internal when the deployment refuses it or no client can be built); invalid_address for a
// text the mail address reader refuses; then `verify_org_address`. What verified is pinned under
// the table's write lock and the whole table saved (a store failure answers its kind, the
// change kept in memory); the bound user's contact, when it is one, fills the contact part. A
// failure before the pins leaves them and their row untouched. Logs "org_address_resolved".
rt::awaitable<KindResult<ipc::OrgAddressResolution>> resolve_org_address(
    std::shared_ptr<AppSession> app, net::DnsResolver resolver, std::string address,
    OrgResolveOptions options = {});

// The own addresses' domain check of the commands and the refresh: DNS through `resolver`, and
// the well-known page (over the system's trust) where DNS names no key.
own_state::OwnDomainCheck own_address_check(net::DnsResolver resolver);

// The own addresses checked again in the background, once per installed session: ends at once
// when the session is gone, quietly when no resolver can be built; a failure of the check is
// logged at debug level ("own addresses not refreshed", with its code). Holds the session only
// while it runs a step, never keeping a stopped one alive.
rt::awaitable<void> own_addresses_refresh(std::weak_ptr<AppSession> app);

// ---- the pins' warnings and decisions

// Every pending change of the session's table, in address order, with its message.
KindResult<std::vector<ipc::OrgRebindWarning>> org_rebind_warning_views(Session& session);
// The addresses pinned to `user_id` with nothing pending for them or their domain, and the
// warnings whose pinned or new user is `user_id`, both in address order: invalid_user_id for a
// text that is no user address. Reads the table only.
KindResult<ipc::OrgAddressesView> contact_org_addresses_view(Session& session,
                                                             std::string_view user_id);
// The same view after the contact's own bindings were checked: when a resolver is given and
// `user_id` is one of the contacts, each organisation binding its stored card holds that verifies
// for its identity key at the session's time is checked against its domain (as the own addresses
// are) and what passes is pinned; the table is saved when at least one passed (a store failure
// answers its kind). Without a resolver, or for a user who is no contact, nothing is looked up.
rt::awaitable<KindResult<ipc::OrgAddressesView>> contact_org_addresses(
    SessionHandle session, std::optional<net::DnsResolver> resolver, std::string user_id,
    OrgResolveOptions options = {});

// Accepting makes the pending values (the domain's new key, the address's new binding) the pinned
// ones; refusing drops them. invalid_address for a text the mail address reader refuses,
// not_found when nothing is pending for the address (nothing written then); otherwise the table
// is saved (a store failure answers its kind, the decision kept in memory) and
// "org_rebind_decided" logged with the decision.
rt::awaitable<KindResult<void>> decide_org_rebind(SessionHandle session, std::string address,
                                                  bool accept);

}  // namespace vantrel::api::domains
