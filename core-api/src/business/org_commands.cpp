/*
 * Carries out the organisation commands of a business account: creating it, managing its domains,
 * addresses and members, paying for seats, joining and enrolling a device. Commands given an
 * OrgFrame work on frame.state in memory; org_frame_load fills that state and org_frame_save
 * stores it, so a change lasts only once the save has run. business_join and
 * business_accept_binding take a bare state instead and save it themselves. Domain verification,
 * invitation and removal wait for the server's answer before they record the outcome, so a refusal
 * leaves no trace of success. Errors travel back as an ErrorKind, while some follow-up steps are
 * merely logged or skipped when they fail.
 */
#include "vantrel/api/business/org_commands.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "vantrel/api/account/binding_publish.hpp"
#include "vantrel/api/business/business_status.hpp"
#include "vantrel/api/business/distribute.hpp"
#include "vantrel/api/business/org_creation.hpp"
#include "vantrel/api/business/org_enrolment.hpp"
#include "vantrel/api/business/org_exchange.hpp"
#include "vantrel/api/business/org_join.hpp"
#include "vantrel/api/business/org_roles.hpp"
#include "vantrel/api/business/org_sync.hpp"
#include "vantrel/api/business/sponsor_billing.hpp"
#include "vantrel/api/own_state/membership.hpp"
#include "vantrel/api/records/state_accessors.hpp"
#include "vantrel/api/session/org_policy.hpp"
#include "vantrel/api/session/policy/enrolment.hpp"
#include "vantrel/api/session/policy/slot.hpp"
#include "vantrel/api/session/policy/start.hpp"
#include "vantrel/api/session/session.hpp"
#include "vantrel/api/session/session_access.hpp"
#include "vantrel/api/session/synced_records.hpp"
#include "vantrel/api/sso/sso_errors.hpp"
#include "vantrel/api/sso/sso_screen.hpp"
#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/net/billing/billing_calls.hpp"
#include "vantrel/net/directory_operations.hpp"
#include "vantrel/net/policy/policy_client.hpp"
#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/runtime/log.hpp"

namespace vantrel::api::business {
namespace {

using proto::ErrorKind;
using Done = KindResult<std::monostate>;

// False both when there is no organisation and when the state holds another alternative, such as
// that of a plain member.
bool is_admin(const proto::BusinessState& state) {
  return state.org && std::holds_alternative<proto::AdminState>(*state.org);
}

// Logs the kind as a code and no other detail. File and line in the callsite are those of this
// helper, so the event name is what tells its callers apart in the log.
void warn_code(std::string_view event, ErrorKind kind) {
  const rt::log::Callsite site{rt::log::Level::Warn, kBusinessTarget, event, __FILE__, __LINE__};
  if (site.enabled()) rt::log::emit(site, {rt::log::code(kind)});
}

// The import changes the frame's state only when it takes the copy; a failed save of it fails
// the load.
rt::awaitable<Done> take_org_copy(OrgFrame& frame) {
  // Devices without the admin state leave here, before the key store is dereferenced or anything
  // is fetched.
  if (!is_admin(frame.state)) co_return Done(std::monostate{});
  auto taken = co_await receive_org_copy(frame.engine, frame.state, *frame.key_store);
  if (!taken) {
    // A refused copy does not fail the load: the stored state stays in use. SyncStale gets no
    // warning, every other kind does.
    if (taken.error() != ErrorKind::SyncStale) warn_code("org_copy_refused", taken.error());
    co_return Done(std::monostate{});
  }
  // A false value means nothing was taken over, so there is nothing new to save.
  if (!*taken) co_return Done(std::monostate{});
  auto saved = co_await records::save_business_state(frame.engine, frame.state);
  if (!saved) co_return Done(std::unexpect, saved.error());
  co_return Done(std::monostate{});
}

// What the binding publication needs of the account, copied out under its lock (not_initialized
// while the account is locked away).
rt::awaitable<KindResult<BindingPublisher>> publisher_of(const AppSessionHandle& app) {
  using R = KindResult<BindingPublisher>;
  // Two things can be missing: the account could not be obtained, or it was obtained but holds no
  // value. Both end as NotInitialized. The result is a separate object, so callers can go on to
  // slow network calls after this function has let go of the account.
  auto account = co_await with_app_session(*app);
  if (!account || !(*account)->has_value()) co_return R(std::unexpect, ErrorKind::NotInitialized);
  co_return binding_publisher(***account);
}

}  // namespace

// With no stored record, frame.state keeps what the caller put there. The stored state has to be
// in place before take_org_copy, which decides by it whether this device is an admin at all.
rt::awaitable<Done> org_frame_load(OrgFrame& frame) {
  auto loaded = co_await records::load_business_state(frame.engine);
  if (!loaded) co_return Done(std::unexpect, loaded.error());
  if (*loaded) frame.state = std::move(**loaded);
  co_return co_await take_org_copy(frame);
}

// Only the first save can fail this call; the push to other devices and the membership publication
// just log a warning. The order matters: the push reads frame.state, and the publication then
// moves it away. Callers must not read frame.state afterwards without loading it again.
rt::awaitable<Done> org_frame_save(OrgFrame& frame, std::uint64_t now) {
  auto saved = co_await records::save_business_state(frame.engine, frame.state);
  if (!saved) co_return Done(std::unexpect, saved.error());
  // The account's other devices get the changed record; a failed push leaves it to the next
  // change, the stored state stands.
  if (is_admin(frame.state)) {
    auto pushed = co_await push_org_copy(frame.engine, frame.app->session->synced_records->push(),
                                         frame.state, *frame.key_store, frame.org_secret);
    if (!pushed) warn_code("org_copy_not_pushed", pushed.error());
  }
  // Published from the state just saved (no second load of it), which the frame no longer needs.
  auto published = co_await own_state::publish_own_membership_with(
      frame.app->session, std::optional<proto::BusinessState>(std::move(frame.state)), now);
  if (!published) warn_code("membership_not_published", published.error());
  co_return Done(std::monostate{});
}

// Separates two failures: NotInitialized when the account is not open, NotRegistered when it is
// open but has no directory client yet.
rt::awaitable<KindResult<net::DirectoryClient>> org_directory_client(const AppSessionHandle& app) {
  using R = KindResult<net::DirectoryClient>;
  auto publisher = co_await publisher_of(app);
  if (!publisher) co_return R(std::unexpect, publisher.error());
  if (!publisher->client) co_return R(std::unexpect, ErrorKind::NotRegistered);
  co_return std::move(*publisher->client);
}

// The address itself comes from the session; the account is consulted only to refuse the request
// while it is locked away.
rt::awaitable<KindResult<proto::UserAddress>> org_own_user(const AppSessionHandle& app) {
  using R = KindResult<proto::UserAddress>;
  auto account = co_await with_app_session(*app);
  if (!account || !(*account)->has_value()) co_return R(std::unexpect, ErrorKind::NotInitialized);
  co_return app->session->own_address;
}

// Needs an open account, since the new organisation is built with the caller's own address. The
// result is in frame.state only, so org_frame_save has to follow.
rt::awaitable<Done> business_create(OrgFrame& frame, std::uint64_t now, std::string_view name,
                                    std::string_view domain) {
  auto own = co_await org_own_user(frame.app);
  if (!own) co_return Done(std::unexpect, own.error());
  auto made = create_org(frame.state, *frame.key_store, name, domain, *own, now);
  if (!made) co_return Done(std::unexpect, made.error());
  co_return Done(std::monostate{});
}

Done business_add_domain(OrgFrame& frame, std::uint64_t now, std::string_view domain) {
  auto added = add_org_domain(frame.state, domain, now);
  if (!added) return Done(std::unexpect, added.error());
  return Done(std::monostate{});
}

// The steps build on each other: sign the binding, publish it, refresh the policy with the
// published record as proof, and record the address last. If publication or refresh fails,
// publish_org_address is not reached. The recorded address is the one the publication returned,
// not the text passed in.
rt::awaitable<Done> business_publish_address(OrgFrame& frame, std::uint64_t now,
                                             std::string_view address) {
  auto own = co_await org_own_user(frame.app);
  if (!own) co_return Done(std::unexpect, own.error());
  auto binding = sign_own_address_binding(frame.state, *frame.key_store,
                                          proto::trim_white_space(address), *own, now);
  if (!binding) co_return Done(std::unexpect, binding.error());
  auto publisher = co_await publisher_of(frame.app);
  if (!publisher) co_return Done(std::unexpect, publisher.error());
  // Copied rather than moved, because publish_org_address still needs frame.state below.
  publisher->business = frame.state;
  auto published = co_await business_binding_publish(std::move(*publisher), std::move(*binding));
  if (!published) co_return Done(std::unexpect, published.error());
  auto refreshed = co_await refresh_org_policy(
      frame.app->session, archive_proof_of(*frame.app->session, published->record));
  if (!refreshed) co_return Done(std::unexpect, refreshed.error());
  auto recorded = publish_org_address(frame.state, published->address, now);
  if (!recorded) co_return Done(std::unexpect, recorded.error());
  co_return Done(std::monostate{});
}

rt::awaitable<Done> business_verify_domain(OrgFrame& frame, std::uint64_t now,
                                           std::string_view domain) {
  // Asked for before the permission check, so a locked or unregistered account is reported ahead
  // of a missing permission.
  auto directory = co_await org_directory_client(frame.app);
  if (!directory) co_return Done(std::unexpect, directory.error());
  auto allowed = require_admin(frame.state, AdminPermission::Domains);
  if (!allowed) co_return Done(std::unexpect, allowed.error());
  auto admin = ensure_org_admin(frame.state);
  if (!admin) co_return Done(std::unexpect, admin.error());
  auto setup = org_domain_setup(frame.state, domain);
  // Whatever the reason for the failure, the caller sees NotFound.
  if (!setup) co_return Done(std::unexpect, ErrorKind::NotFound);
  // The key whose digest is the organisation id the TXT record and the well-known file name.
  const proto::HybridPublicKey key = (*admin)->org.root_key;
  // The key was copied out beforehand, so the call does not lean on the admin handle while it is
  // suspended. The handle is fetched afresh afterwards, before anything is written through it.
  auto answer = co_await net::verify_org_domain(std::move(*directory), setup->domain, key);
  if (!answer) co_return Done(std::unexpect, net::directory_error_kind(answer.error()));
  admin = ensure_org_admin(frame.state);
  if (!admin) co_return Done(std::unexpect, admin.error());
  // The list is edited as a separate vector and put back only if from() accepts it, so a refusal
  // leaves the organisation's list as it was.
  std::vector<proto::OrgDomain> domains = (*admin)->org.domains.items();
  for (proto::OrgDomain& listed : domains) {
    // A clock value of 0 is stored as 1, so a verified domain never carries a zero time; 500 is
    // stored as 500.
    if (listed.domain.view() == setup->domain) listed.verified_at = now == 0 ? 1 : now;
  }
  auto kept = decltype((*admin)->org.domains)::from(std::move(domains));
  if (!kept) co_return Done(std::unexpect, ErrorKind::Internal);
  (*admin)->org.domains = std::move(*kept);
  auto touched = touch_org_state(frame.state, now);
  if (!touched) co_return Done(std::unexpect, touched.error());
  co_return Done(std::monostate{});
}

// Releases the paid seat first and marks the member as removed only once the billing service has
// agreed. If that call fails, the member stays listed as active.
rt::awaitable<Done> business_remove(OrgFrame& frame, std::uint64_t now, std::string_view address,
                                    std::optional<net::BillingClient> client) {
  if (!client) co_return Done(std::unexpect, ErrorKind::ServerUnreachable);
  auto allowed = require_admin(frame.state, AdminPermission::Members);
  if (!allowed) co_return Done(std::unexpect, allowed.error());
  const std::string_view wanted = proto::trim_white_space(address);
  // Relies on the permission check above having passed: std::get throws if the organisation holds
  // another alternative, and an empty org must not be dereferenced.
  const proto::OrgRecord& record = std::get<proto::AdminState>(*frame.state.org).org;
  // Entries already removed are skipped, so an address that was removed and later invited again
  // resolves to its active entry. Apart from the trimmed white space, the match is exact,
  // including upper and lower case.
  const auto member = std::ranges::find_if(record.members, [&](const proto::OrgMember& m) {
    return m.removed_at == 0 && m.address.view() == wanted;
  });
  if (member == record.members.end()) co_return Done(std::unexpect, ErrorKind::NotFound);
  // An admin cannot be removed this way. A member without a user id cannot be compared with the
  // admins and passes this check.
  if (member->user_id && std::ranges::any_of(record.admins, [&](const proto::OrgAdmin& a) {
        return a.user_id.view() == member->user_id->view();
      })) {
    co_return Done(std::unexpect, ErrorKind::IsAdmin);
  }
  // Taken by value, since member and record point into frame.state and should not be relied on
  // across the billing call. From here on, the seat id identifies the member.
  const proto::Id16 seat_id = member->invite_id;
  auto released = co_await org_billing_call(
      frame.state, *frame.key_store, std::move(*client),
      [seat_id](net::BillingClient c, crypto::Key32 key) {
        return net::family_seat_remove_call(std::move(c), net::BillingAuth::bearer(key), seat_id);
      });
  if (!released) co_return Done(std::unexpect, released.error());
  auto admin = ensure_org_admin(frame.state);
  if (!admin) co_return Done(std::unexpect, admin.error());
  std::vector<proto::OrgMember> members = (*admin)->org.members.items();
  for (proto::OrgMember& m : members) {
    // Zero means "still a member" in the search above, so a clock value of 0 is stored as 1;
    // otherwise the member would remain active after the removal.
    if (m.invite_id == seat_id) m.removed_at = now == 0 ? 1 : now;
  }
  auto kept = decltype((*admin)->org.members)::from(std::move(members));
  if (!kept) co_return Done(std::unexpect, ErrorKind::Internal);
  (*admin)->org.members = std::move(*kept);
  auto touched = touch_org_state(frame.state, now);
  if (!touched) co_return Done(std::unexpect, touched.error());
  co_return Done(std::monostate{});
}

// Prepares the invitation, has the billing service hold a seat for it, and only then adds the
// member to the list. The seat id is the member's invite_id, the same id business_remove later
// uses to give the seat back.
rt::awaitable<KindResult<ipc::InviteView>> business_invite(
    OrgFrame& frame, std::uint64_t now, std::string_view address,
    std::optional<net::BillingClient> client) {
  using R = KindResult<ipc::InviteView>;
  if (!client) co_return R(std::unexpect, ErrorKind::ServerUnreachable);
  auto invite = prepare_org_invite(frame.state, address, now);
  if (!invite) co_return R(std::unexpect, invite.error());
  const proto::Id16 seat_id = invite->member.invite_id;
  // The callback captures by reference, which holds because invite and seat_id live in this
  // coroutine until the awaited call ends. The last argument points to the same org_secret that
  // org_frame_save passes to push_org_copy.
  auto held = co_await org_billing_call(
      frame.state, *frame.key_store, std::move(*client),
      [&](net::BillingClient c, crypto::Key32 key) {
        return net::family_seats_call(std::move(c), net::BillingAuth::bearer(key), seat_id,
                                      invite->secret);
      },
      &frame.org_secret);
  if (!held) co_return R(std::unexpect, held.error());
  auto added = add_org_invite(frame.state, invite->member, now);
  if (!added) co_return R(std::unexpect, added.error());
  // The invitation text is handed to the caller here and moved out of the local invite, so nothing
  // may read invite->text after this.
  co_return ipc::InviteView{invite->address, std::move(invite->text), invite->member.expires_at};
}

// Accepts two ASCII letters after trimming and returns them in upper case: " de " gives "DE",
// while "DEU" and "d1" give nothing. An unusable region is dropped, not reported, so checkout goes
// ahead without one.
std::optional<std::string> checkout_region(const std::optional<std::string>& region) {
  if (!region) return std::nullopt;
  const std::string_view t = proto::trim_white_space(*region);
  if (t.size() != 2 || !std::ranges::all_of(t, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      })) {
    return std::nullopt;
  }
  std::string out(t);
  // Both characters are known to be letters, so c >= 'a' alone singles out lower case: 'd' is 100,
  // and 100 - 97 + 65 = 68 is 'D'.
  for (char& c : out) c = static_cast<char>(c >= 'a' ? c - 'a' + 'A' : c);
  return out;
}

rt::awaitable<KindResult<proto::CheckoutSession>> business_checkout(
    const proto::BusinessState& state, platform::SecureChip& key_store, net::BillingClient client,
    proto::PlanTier tier, std::uint32_t seats, const std::optional<std::string>& region) {
  using R = KindResult<proto::CheckoutSession>;
  auto allowed = require_admin(state, AdminPermission::Billing);
  if (!allowed) co_return R(std::unexpect, allowed.error());
  // Each tier has its own minimum: Business passes with 3 seats but not 2, Enterprise with 50 but
  // not 49. Any other tier is refused whatever the count, and there is no upper limit here.
  const bool enough = (tier == proto::PlanTier::Business && seats >= 3) ||
                      (tier == proto::PlanTier::Enterprise && seats >= 50);
  if (!enough) co_return R(std::unexpect, ErrorKind::InvalidSettings);
  // The interval is fixed to yearly; callers cannot choose another.
  proto::CheckoutRequest request{tier, proto::BillingInterval::Yearly, seats};
  // The state is const here, so starting a checkout records nothing locally. The callback refers
  // to request and region, which outlive the awaited call; the second callback turns a billing
  // error into the code returned to the caller.
  co_return co_await org_key_billing_call(
      state, key_store, std::move(client),
      [&](net::BillingClient c, crypto::Key32 key) {
        return net::checkout_session(std::move(c), net::BillingAuth::bearer(key), request,
                                     checkout_region(region));
      },
      [](const net::BillingError& e) { return service_error_code(e); });
}

rt::awaitable<KindResult<ipc::BusinessStatusView>> business_join(
    const mail::EngineHandle& engine, proto::BusinessState& state,
    std::optional<net::BillingClient> client, std::string invite, platform::SecureChip* key_store,
    std::uint64_t now) {
  using R = KindResult<ipc::BusinessStatusView>;
  if (!client) co_return R(std::unexpect, ErrorKind::ServerUnreachable);
  // The client is passed as an lvalue here because business_seats still needs it; only the second
  // use moves it.
  auto joined = co_await join_with_invite(state, *client, std::move(invite), now);
  if (!joined) co_return R(std::unexpect, joined.error());
  R status = co_await business_seats(state, key_store, std::move(client), now);
  // Saved after business_seats, which works with the same state, so whatever it writes there is
  // stored too. If the save fails, the caller gets that error instead of the status, although the
  // state in memory has already changed.
  auto saved = co_await records::save_business_state(engine, state);
  if (!saved) co_return R(std::unexpect, saved.error());
  co_return status;
}

// Returns the binding text, followed by a newline and an enrolment link when one could be made.
// Only a failed approval is an error: without a policy client, a successful publication or a link,
// the caller still gets the binding alone. The approval works on frame.state, which this function
// does not save.
rt::awaitable<KindResult<std::string>> business_approve(OrgFrame& frame, std::string_view request,
                                                        const std::string& policy_url,
                                                        std::uint64_t now) {
  auto binding =
      approve_join_request(frame.state, *frame.key_store, proto::trim_white_space(request), now);
  if (!binding) co_return binding;
  auto client = net::policy_client_new(policy_url);
  if (!client) co_return binding;
  // The link is built only after the policy has been published, so none is handed out when
  // publication failed.
  auto published =
      co_await distribute_policy(frame.state, *frame.key_store, std::move(*client), now);
  if (!published) {
    VANTREL_EVENT(rt::log::Level::Warn, "vantrel::shell::org_policy", "org_publish_failed",
                  rt::log::code(published.error()));
    co_return binding;
  }
  auto link = platform::build_org_enroll_link(frame.state, *frame.key_store, policy_url, now);
  if (!link) co_return binding;
  binding->push_back('\n');
  binding->append(link->text);
  // append() copied the link into the result, so the local copy is wiped here. The text inside the
  // returned string remains, and is the caller's to handle.
  crypto::wipe(link->text.data(), link->text.size());
  co_return binding;
}

// Reads the stored state without changing it. A device with no business record yet still gets a
// request text, built from a default state and its own address.
rt::awaitable<KindResult<std::string>> business_join_request(const AppSessionHandle& app,
                                                             const mail::EngineHandle& engine) {
  using R = KindResult<std::string>;
  if (!engine) co_return R(std::unexpect, ErrorKind::NotInitialized);
  auto loaded = co_await records::load_business_state(engine);
  if (!loaded) co_return R(std::unexpect, loaded.error());
  auto own = co_await org_own_user(app);
  if (!own) co_return R(std::unexpect, own.error());
  co_return org_join_request_text(loaded->value_or(proto::BusinessState{}), *own);
}

// Missing records are not errors: both the business and the sign-on state fall back to their
// defaults. Only a missing engine or a failed load is reported.
rt::awaitable<KindResult<ipc::SsoGateView>> business_sso_gate(const mail::EngineHandle& engine,
                                                              std::uint64_t now) {
  using R = KindResult<ipc::SsoGateView>;
  if (!engine) co_return R(std::unexpect, ErrorKind::NotInitialized);
  auto business = co_await records::load_business_state(engine);
  if (!business) co_return R(std::unexpect, business.error());
  auto sso = co_await records::load_sso_state(engine);
  if (!sso) co_return R(std::unexpect, sso.error());
  const auto user = sso_own_user(business->value_or(proto::BusinessState{}));
  // The view passed on points into the local user, which has to stay alive during this call.
  // Without an own user, nullopt is passed rather than an empty text.
  co_return sso_status_view_at(sso->value_or(proto::SsoGateState{}),
                               user ? std::optional<std::string_view>(*user) : std::nullopt, now);
}

// Checks the binding against this account's own address before publishing it, and marks the state
// through binding_flag only after publication and policy refresh have both succeeded. The save
// comes last, so an earlier failure leaves the stored record untouched.
rt::awaitable<KindResult<ipc::BusinessStatusView>> business_accept_binding(
    const AppSessionHandle& app, const mail::EngineHandle& engine, proto::BusinessState& state,
    std::string_view binding_text, OrgKeyStore* key_store, std::optional<net::BillingClient> client,
    std::uint64_t now) {
  using R = KindResult<ipc::BusinessStatusView>;
  auto publisher = co_await publisher_of(app);
  if (!publisher) co_return R(std::unexpect, publisher.error());
  auto binding = check_binding(state, binding_text, publisher->user_address);
  if (!binding) co_return R(std::unexpect, binding.error());
  // A copy, since the caller's state is still flagged, read and saved below.
  publisher->business = state;
  auto published = co_await business_binding_publish(std::move(*publisher), std::move(*binding));
  if (!published) co_return R(std::unexpect, published.error());
  // The binding is the account's archive proof: the archive starts once the policy names a
  // node, now or when this device enrols.
  auto refreshed =
      co_await refresh_org_policy(app->session, archive_proof_of(*app->session, published->record));
  if (!refreshed) co_return R(std::unexpect, refreshed.error());
  auto flagged = binding_flag(state);
  if (!flagged) co_return R(std::unexpect, flagged.error());
  ipc::BusinessStatusView status =
      co_await business_seats(state, key_store, std::move(client), now);
  auto saved = co_await records::save_business_state(engine, state);
  if (!saved) co_return R(std::unexpect, saved.error());
  co_return status;
}

// Unlike business_approve, which leaves out a link it cannot build, this reports the failure to
// the caller.
KindResult<ipc::EnrollLinkView> business_enroll_link(const proto::BusinessState& state,
                                                     OrgKeyStore& key_store,
                                                     const std::string& policy_base,
                                                     std::uint64_t now) {
  auto made = platform::build_org_enroll_link(state, key_store, policy_base, now);
  if (!made) return KindResult<ipc::EnrollLinkView>(std::unexpect, made.error());
  return ipc::EnrollLinkView{std::move(made->text), made->expires_at};
}

// True means the session belongs to this organisation and the policy watch has been started; false
// means an existing enrolment stands in the way, which is not treated as an error. Calling it
// again for the same organisation skips the set-up and repeats only the device check and the watch
// start.
rt::awaitable<KindResult<bool>> enrol_own_session(const AppSessionHandle& app,
                                                  const proto::BusinessState& state,
                                                  OrgKeyStore& key_store, std::uint64_t now) {
  using R = KindResult<bool>;
  auto own = own_org_membership(state);
  if (!own) co_return R(std::unexpect, own.error());
  OrgPolicySlot policy(*app->session);
  if (auto held = policy.org_id_snapshot()) {
    // A session holds one organisation at a time, so one enrolled elsewhere is left as it is.
    if (*held != own->record().org_id) co_return false;
  } else {
    auto identity = org_identity_for_session(state, key_store);
    if (!identity) co_return R(std::unexpect, identity.error());
    auto made = co_await org_state_init(app->session, std::move(*identity));
    // The snapshot above showed no organisation, yet org_state_init can still find one, for
    // example if another task enrolled during the wait. That gives the same answer as finding it
    // earlier.
    if (!made && made.error() == ErrorKind::AlreadyEnrolled) co_return false;
    if (!made) co_return R(std::unexpect, made.error());
    VANTREL_EVENT(rt::log::Level::Info, kBusinessTarget, "org_enrolled");
  }
  // Runs for a new and an existing enrolment alike, and has to pass before the watch starts.
  auto checked = policy_device_check(*app->session, now);
  if (!checked && checked.error() == ErrorKind::AlreadyEnrolled) co_return false;
  if (!checked) co_return R(std::unexpect, checked.error());
  co_await start_policy_watch(app);
  co_return true;
}

}  // namespace vantrel::api::business
