/*
 * Runs the family commands that need more than the stored record: billing calls, directory calls
 * and saving. family_session gathers the app session, engine and own address that most of them
 * work with. The commands that change the family edit a local copy of the state through the record
 * functions, make their remote calls, and call family_save last, so a failed remote call leaves
 * the stored family as it was. The organizer's family id serves as the bearer key for billing,
 * while directory calls go through a client opened from the app session. Errors from both services
 * are mapped to ErrorKind before they reach the caller.
 */
#include "vantrel/api/family/family_commands.hpp"

#include <span>
#include <utility>

#include "vantrel/api/account/plan_billing.hpp"
#include "vantrel/api/business/org_commands.hpp"
#include "vantrel/api/family/family_record.hpp"
#include "vantrel/api/own_state/membership.hpp"
#include "vantrel/api/records/state_accessors.hpp"
#include "vantrel/api/session/errors.hpp"
#include "vantrel/api/session/session.hpp"
#include "vantrel/api/session/session_access.hpp"
#include "vantrel/crypto/identity/org_binding.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/net/billing/billing_calls.hpp"
#include "vantrel/net/directory_operations.hpp"

namespace vantrel::api::family {
namespace {

using proto::ErrorKind;

template <class T>
KindResult<T> failed(ErrorKind kind) {
  return KindResult<T>(std::unexpect, kind);
}

// Reinterprets the 32 bytes of a family id as a key, because the billing calls take their bearer
// credential as a Key32.
crypto::Key32 key_of(const proto::Digest32& id) {
  return crypto::Key32(std::span<const std::uint8_t, 32>(id));
}

}  // namespace

// Gives nullopt when the slot has no current session or the session has no engine, so a
// FamilySession that exists has both. It holds its own handles and does not go back to the slot
// afterwards.
std::optional<FamilySession> family_session(SessionSlot& slot) {
  AppSessionHandle app = slot_current(slot);
  if (!app || !app->session) return std::nullopt;
  mail::EngineHandle engine = session_engine(*app->session);
  if (!engine) return std::nullopt;
  // The address is copied out before app is moved into the result, since app is the way to reach
  // it.
  proto::UserAddress own = app->session->own_address;
  return FamilySession{std::move(app), std::move(engine), std::move(own)};
}

// The membership is published only once the save has succeeded, so a state that could not be
// stored is not announced. Callers that still need the state afterwards must pass a copy.
rt::awaitable<KindResult<void>> family_save(const FamilySession& session,
                                            proto::FamilyState state) {
  auto saved = co_await records::save_family_state(session.engine, std::move(state));
  if (!saved) co_return KindResult<void>(std::unexpect, saved.error());
  co_await own_state::publish_membership(session.app->session);
  co_return KindResult<void>();
}

// Takes the state by value: family_add_member changes this copy, and the caller's state is
// untouched whatever happens. The order is add, reserve the seat with billing, then save, and the
// invitation text is returned only after all three succeeded, so nobody is handed an invitation
// that billing refused.
rt::awaitable<KindResult<ipc::InviteView>> family_invite(const FamilySession& session,
                                                         proto::FamilyState state,
                                                         std::optional<net::BillingClient> client,
                                                         std::string_view name, std::uint64_t now) {
  using V = ipc::InviteView;
  if (!client) co_return failed<V>(ErrorKind::ServerUnreachable);
  auto family_id = family_id_of(state);
  if (!family_id) co_return failed<V>(family_id.error());
  auto invite = family_add_member(state, name, session.own, now);
  if (!invite) co_return failed<V>(invite.error());
  // The member's id names the seat, and family_remove gives the same id back to release it. The
  // secret sent here is the one the invited person later presents through claim_with_invite.
  auto seats = co_await net::family_seats_call(
      std::move(*client), net::BillingAuth::bearer(key_of(*family_id)), invite->member.id,
      crypto::Key32(std::span<const std::uint8_t, 32>(invite->member.secret.bytes)));
  if (!seats) co_return failed<V>(service_error_code(seats.error()));
  auto saved = co_await family_save(session, std::move(state));
  if (!saved) co_return failed<V>(saved.error());
  co_return V{invite->member.address.str(), std::move(invite->text), invite->member.expires_at};
}

rt::awaitable<KindResult<proto::CheckoutSession>> family_checkout(
    const proto::FamilyState& state, std::optional<net::BillingClient> client,
    std::string_view interval, std::optional<std::string> region) {
  using V = proto::CheckoutSession;
  // The interval is checked before the client, so an unknown interval gives InvalidSetting even
  // when there is no billing client.
  auto chosen = interval_from_text(interval);
  if (!chosen) co_return failed<V>(ErrorKind::InvalidSetting);
  if (!client) co_return failed<V>(ErrorKind::ServerUnreachable);
  if (!family_require_organizer(state)) co_return failed<V>(ErrorKind::NotFound);
  auto family_id = family_id_of(state);
  if (!family_id) co_return failed<V>(family_id.error());
  proto::CheckoutRequest request{proto::PlanTier::Family, *chosen, 1};
  auto session = co_await net::checkout_session(
      std::move(*client), net::BillingAuth::bearer(key_of(*family_id)), request, std::move(region));
  if (!session) co_return failed<V>(service_error_code(session.error()));
  co_return std::move(*session);
}

rt::awaitable<KindResult<ipc::PlanStatusView>> family_plan(
    const proto::FamilyState& state, std::optional<net::BillingClient> client) {
  using V = ipc::PlanStatusView;
  if (!client) co_return failed<V>(ErrorKind::ServerUnreachable);
  if (!family_require_organizer(state)) co_return failed<V>(ErrorKind::NotFound);
  auto family_id = family_id_of(state);
  if (!family_id) co_return failed<V>(family_id.error());
  auto status = co_await net::subscription_call(std::move(*client),
                                                net::BillingAuth::bearer(key_of(*family_id)));
  if (!status) co_return failed<V>(service_error_code(status.error()));
  // The seat limit shown comes from the constant, not from the service's answer.
  co_return ipc::plan_status_view(*status, ipc::kFamilyMaxUsers);
}

// Removes a member in four steps: mark the entry in a copy, revoke the member's binding in the
// directory, release the billing seat, save. An error at one step stops the rest, and as the
// caller's state is const it still lists the member as live, so a later call begins again from the
// first step. The changed state is returned only after the save.
rt::awaitable<KindResult<proto::FamilyState>> family_remove(
    const FamilySession& session, const proto::FamilyState& state,
    std::optional<net::BillingClient> client, std::string_view address, std::uint64_t now) {
  using V = proto::FamilyState;
  if (!client) co_return failed<V>(ErrorKind::ServerUnreachable);
  const auto* organizer = family_require_organizer(state).value_or(nullptr);
  if (organizer == nullptr) co_return failed<V>(ErrorKind::NotFound);
  // Domain and family id are copied because they are needed after the coroutine has suspended.
  // From the first co_await on, neither state nor address is read again, only these locals, the
  // session and the changed copy.
  const std::string domain = organizer->domain.str();
  const proto::Digest32 family_id = organizer->family_id;
  proto::FamilyState changed = state;
  auto seat = family_mark_removed(changed, address, now);
  if (!seat) co_return failed<V>(seat.error());
  // Marking runs first because it fails with NotFound when no live member has this address,
  // whereas the revocation lookup also accepts removed ones. The revocation reads the unchanged
  // state, which makes no difference to the entry it finds.
  auto revoke = family_member_revocation(state, address, now);
  if (!revoke) co_return failed<V>(revoke.error());
  // The optional is empty for a member who was invited but never approved. No binding was signed
  // for that member, so the directory is not contacted and only the seat is released.
  if (*revoke) {
    auto directory = co_await business::org_directory_client(session.app);
    if (!directory) co_return failed<V>(directory.error());
    auto sent = co_await net::revoke_org_binding(std::move(*directory), domain, **revoke);
    if (!sent) co_return failed<V>(net::directory_error_kind(sent.error()));
  }
  auto released = co_await net::family_seat_remove_call(
      std::move(*client), net::BillingAuth::bearer(key_of(family_id)), *seat);
  if (!released) co_return failed<V>(service_error_code(released.error()));
  // Passed as a copy, since changed is also the return value.
  auto saved = co_await family_save(session, changed);
  if (!saved) co_return failed<V>(saved.error());
  co_return changed;
}

// Offers the renewed bindings one after another over a single directory client. The first failure
// ends the loop and returns the error without the count, although earlier offers have already gone
// out. An empty list returns 0 without opening a client.
rt::awaitable<KindResult<std::uint32_t>> family_send_renewals(const FamilySession& session,
                                                              const FamilyRenewals& renewals) {
  using V = std::uint32_t;
  std::uint32_t sent = 0;
  if (renewals.members.empty()) co_return sent;
  auto directory = co_await business::org_directory_client(session.app);
  if (!directory) co_return failed<V>(directory.error());
  for (const auto& m : renewals.members) {
    auto binding = crypto::parse_binding_text(m.renewal_text);
    if (!binding) co_return failed<V>(ErrorKind::Internal);
    // The domain to offer under is taken from the address inside the binding, so the renewal text
    // is the only input for each member.
    auto mail = proto::parse_mail_address(binding->mail_address.view());
    if (!mail) co_return failed<V>(ErrorKind::Internal);
    auto offered = co_await net::offer_org_binding(*directory, mail->domain, std::move(*binding));
    if (!offered) co_return failed<V>(net::directory_error_kind(offered.error()));
    ++sent;
  }
  co_return sent;
}

rt::awaitable<KindResult<ipc::FamilyVerifyView>> family_verify(const FamilySession& session,
                                                               const proto::FamilyState& state) {
  using V = ipc::FamilyVerifyView;
  auto setup = family_domain_setup(state);
  if (!setup) co_return failed<V>(setup.error());
  const auto* organizer = family_require_organizer(state).value_or(nullptr);
  if (organizer == nullptr) co_return failed<V>(ErrorKind::NotFound);
  auto key = family_signing_key(*organizer);
  if (!key) co_return failed<V>(key.error());
  const proto::HybridPublicKey public_key = key->public_key();
  auto directory = co_await business::org_directory_client(session.app);
  if (!directory) co_return failed<V>(directory.error());
  auto answer = co_await net::verify_org_domain(std::move(*directory), setup->domain, public_key);
  if (!answer) co_return failed<V>(net::directory_error_kind(answer.error()));
  V view{ipc::DomainProofView{setup->domain, setup->org_fp, setup->txt_name, setup->txt_value,
                              setup->well_known_url, setup->well_known_body},
         false};
  // Both the domain and the hash of this family's public key must match. A directory that answers
  // with another key is therefore no error: the view comes back with verified false and still
  // carries the setup values to publish.
  view.verified = answer->domain.view() == setup->domain &&
                  answer->value == crypto::blake3_hash(public_key.view());
  co_return view;
}

rt::awaitable<KindResult<proto::BindingOffersAnswer>> family_binding_offers(
    const FamilySession& session) {
  using V = proto::BindingOffersAnswer;
  std::optional<crypto::IdentityKey> device_key;
  proto::DeviceId device{};
  {
    // The block ends the access to the account before the network calls start. Only the identity
    // key and the device id leave it, and a slot without an account gives NotInitialized.
    auto account = co_await with_app_session(*session.app);
    if (!account || !(*account)->has_value()) co_return failed<V>(ErrorKind::NotInitialized);
    device_key = (***account).device_keys.identity;
    device = crypto::device_id((***account).device_keys);
  }
  auto directory = co_await business::org_directory_client(session.app);
  if (!directory) co_return failed<V>(directory.error());
  auto task =
      net::fetch_binding_offers(std::move(*directory), net::SigningIdentity{*device_key, device});
  auto answer = co_await std::move(task);
  if (!answer) co_return failed<V>(net::directory_error_kind(answer.error()));
  co_return std::move(*answer);
}

}  // namespace vantrel::api::family
