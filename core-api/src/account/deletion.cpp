/*
 * Deletes the account, or clears the local data once the backend is known to have been reset, and
 * reports whether the session was stopped on the way. deletion_plan gathers devices, plan, family
 * and business state into one plan, which feeds both the preview and delete_account. The deletion
 * runs its checks first, then the billing calls, the directory, the other devices and finally the
 * local erase, because the earlier steps still need the account's keys, its tokens and the running
 * session. A failure before lock_session leaves the session running.
 */
#include "vantrel/api/account/deletion.hpp"

#include <limits>

#include "vantrel/api/account/account_jobs.hpp"
#include "vantrel/api/account/unlock_guard.hpp"
#include "vantrel/api/account/views.hpp"
#include "vantrel/api/app/account_tasks.hpp"
#include "vantrel/api/app/lock.hpp"
#include "vantrel/api/app/session_security.hpp"
#include "vantrel/api/devices/enrol_device.hpp"
#include "vantrel/api/records/state_accessors.hpp"
#include "vantrel/api/session/errors.hpp"
#include "vantrel/api/session/session.hpp"
#include "vantrel/crypto/device/device_keys.hpp"
#include "vantrel/crypto/identity/account_delete.hpp"
#include "vantrel/mail/delivery/connections.hpp"
#include "vantrel/mail/delivery/device_sync.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/sync/local_ops.hpp"
#include "vantrel/net/account_directory.hpp"
#include "vantrel/net/presence.hpp"
#include "vantrel/proto/billing/billing.hpp"
#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/runtime/select.hpp"

namespace vantrel::api {
namespace {

using proto::ErrorKind;
constexpr std::string_view kDeletionTarget = "vantrel::api::account::deletion";

crypto::Key32 deletion_token_of(std::span<const std::uint8_t, 32> bytes) {
  return crypto::Key32(bytes);
}

// The stopped flag may be true only once lock_session has run; it tells the caller that the
// session is gone even though the deletion failed.
DeletionOutcome deletion_failed(ErrorKind kind, bool stopped = false) {
  DeletionOutcome out;
  out.result = std::unexpected(kind);
  out.session_stopped = stopped;
  return out;
}

// The queued statement for the own devices: one operation of the synced "account/deleted"
// value, recorded even when the value is unchanged.
rt::awaitable<bool> queue_deletion_notice(mail::EngineHandle engine, proto::Bytes notice) {
  auto job = mail::engine_job(
      std::move(engine),
      [notice = std::move(notice)](
          mail::MailState& mail, store::Store& store,
          const mail::StoreJobEnv& env) -> std::expected<bool, mail::DeliveryError> {
        auto r = mail::set_account_deleted(mail, store, notice, env.now);
        if (!r)
          return std::unexpected(mail::DeliveryError{mail::delivery_error::SyncCodec{r.error()}});
        return *r;
      });
  auto r = co_await std::move(job);
  // Only failure of the job gives false; the bool it yields is not looked at.
  co_return r.has_value();
}

// One pass with every own device the engine knows: how many finished.
rt::awaitable<std::uint32_t> notify_own_devices(mail::EngineHandle engine) {
  std::uint32_t reached = 0;
  // Devices are visited one after another, and one that fails is left out of the count without
  // ending the loop.
  for (const proto::DeviceId& device : mail::own_peer_devices(*engine)) {
    auto reach = mail::own_device_reach(*engine, device);
    auto r = co_await mail::own_sync_pass(engine, device, std::move(reach));
    if (r && reached < std::numeric_limits<std::uint32_t>::max()) ++reached;
  }
  co_return reached;
}

// The job owns its copy of the path because it runs on the blocking pool, away from the caller's
// frame.
rt::awaitable<KindResult<void>> erase_account_on_pool(std::filesystem::path dir) {
  auto job = [dir = std::move(dir)]() { return erase_account_data(dir); };
  co_return co_await rt::spawn_blocking(std::move(job));
}

// Folds ASCII letters only, so 'Q' becomes 'q' while bytes outside A to Z stay as they are.
char handle_fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// True for an administrator when no other user is listed as Owner. With owners A and B, A gets
// false and may leave; once B is no longer an owner, A gets true and the deletion is blocked. A
// member, or an account without an organisation, gets false.
bool sole_owner(const std::optional<proto::BusinessState>& business, std::string_view user_id) {
  if (!business || !business->org) return false;
  const auto* admin = std::get_if<proto::AdminState>(&*business->org);
  if (admin == nullptr) return false;
  for (const auto& a : admin->org.admins) {
    if (a.role == proto::AdminRole::Owner && a.user_id.view() != user_id) return false;
  }
  return true;
}

// Accepts surrounding white space, one leading '@' and different ASCII case. For handle "alice", "
// @Alice " trims to "@Alice", loses the '@' and matches in all 5 bytes; "@@alice" keeps one '@',
// has 6 bytes and fails. Empty input never matches.
bool typed_handle_matches(std::string_view typed, std::string_view handle) {
  std::string_view rest = proto::trim_white_space(typed);
  if (rest.starts_with('@')) rest.remove_prefix(1);
  if (rest.empty() || rest.size() != handle.size()) return false;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (handle_fold(rest[i]) != handle_fold(handle[i])) return false;
  }
  return true;
}

rt::awaitable<KindResult<DeletionPlan>> deletion_plan(AppSession& app) {
  using R = KindResult<DeletionPlan>;
  DeletionPlan plan;
  {
    // The account lock covers this block only; the state rows below are loaded through the engine
    // after it is released.
    auto guard = co_await with_app_session(app);
    if (!guard) co_return R(std::unexpected(ErrorKind::NotInitialized));
    const Account& account = ***guard;
    std::uint64_t others = 0;
    for (const auto& d : account_devices(account)) {
      if (!d.this_device) ++others;
    }
    plan.other_devices = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(others, std::numeric_limits<std::uint32_t>::max()));
    plan.handle = account_user_id(account);
    plan.registered = account_registered_flag(account);
  }
  if (!app.session) co_return R(std::unexpected(ErrorKind::NotInitialized));
  const mail::EngineHandle engine = session_engine(*app.session);
  auto plan_state = co_await records::load_plan_state(engine);
  if (!plan_state) co_return R(std::unexpected(plan_state.error()));
  auto family = co_await records::load_family_state(engine);
  if (!family) co_return R(std::unexpected(family.error()));
  auto business = co_await records::load_business_state(engine);
  if (!business) co_return R(std::unexpected(business.error()));

  // Tokens go into two lists because delete_account treats them differently: what the account pays
  // for or organises is closed, and a seat it occupies under someone else's plan is released.
  if (plan_state->billing_secret) {
    plan.paid_plan = true;
    plan.close_tokens.push_back(deletion_token_of(plan_state->billing_secret->view()));
  }
  if (*family) {
    if (const auto* organizer = std::get_if<proto::Organizer>(&**family)) {
      plan.family_organizer = true;
      plan.close_tokens.push_back(deletion_token_of(organizer->family_id));
    } else if (const auto* member = std::get_if<proto::Member>(&**family)) {
      plan.seat_tokens.push_back(deletion_token_of(member->seat_token.view()));
    }
  }
  if (*business && (*business)->org) {
    if (const auto* member = std::get_if<proto::MemberState>(&*(*business)->org)) {
      plan.seat_tokens.push_back(deletion_token_of(member->membership.seat_token));
    } else if (const auto* admin = std::get_if<proto::AdminState>(&*(*business)->org)) {
      // An administrator without a membership value has no seat to release.
      if (admin->membership_value)
        plan.seat_tokens.push_back(deletion_token_of(*admin->membership_value));
    }
  }
  plan.seat = !plan.seat_tokens.empty();
  if (sole_owner(*business, plan.handle)) {
    // The block is stored as an error code, so the preview can show it; delete_account refuses any
    // plan that carries one.
    plan.blocked = std::string(proto::error_code(ErrorKind::TransferOrgFirst));
  }
  co_return R(std::move(plan));
}

ipc::DeletionPreview deletion_preview_of(const DeletionPlan& plan) {
  // The values are matched to the fields by position, so their order must follow the declaration
  // of DeletionPreview. The tokens stay in the plan and are not part of the preview.
  return ipc::DeletionPreview{plan.handle,    plan.registered,       plan.other_devices,
                              plan.paid_plan, plan.family_organizer, plan.seat,
                              plan.blocked};
}

rt::awaitable<DeletionOutcome> delete_account(SessionSlot& slot, crypto::SecretBytes secret,
                                              std::string typed_handle,
                                              std::optional<net::BillingClient> billing) {
  // 3. Held to the end.
  auto held = co_await slot.command_lock.lock();
  auto app = slot_require(slot);
  if (!app) co_return deletion_failed(app.error());
  // 4 to 7.
  auto plan = co_await deletion_plan(**app);
  if (!plan) co_return deletion_failed(plan.error());
  if (plan->blocked) co_return deletion_failed(ErrorKind::TransferOrgFirst);
  if (!typed_handle_matches(typed_handle, plan->handle))
    co_return deletion_failed(ErrorKind::ConfirmationMismatch);
  // This and the secret check come before the first call that changes anything outside the device.
  if (auto confirmed = co_await ensure_confirmed(**app, SensitiveAction::DeleteAccount);
      !confirmed) {
    co_return deletion_failed(confirmed.error());
  }
  // 8. The secret goes into the job, which wipes it.
  if (auto checked = co_await secret_check_job(std::move(secret), (*app)->account); !checked) {
    co_return deletion_failed(checked.error());
  }

  ipc::AccountDeleted answer;
  // 9. One call at a time; a failure leaves what already succeeded and stops here.
  if (!plan->close_tokens.empty() || !plan->seat_tokens.empty()) {
    // A billing client is required only when there is something to close or release; an account
    // without tokens is deleted without one.
    if (!billing) co_return deletion_failed(ErrorKind::ServerUnreachable);
    for (const auto& token : plan->close_tokens) {
      auto r = co_await net::billing_post(*billing, std::string(kAccountClosePath), std::nullopt,
                                          net::BillingAuthKind::Bearer, token);
      if (!r) co_return deletion_failed(service_error_code(r.error().packed()));
      auto reply = proto::decode_billing_body<proto::AccountDeleteReply>(*r);
      if (!reply) {
        co_return deletion_failed(
            service_error_code(net::BillingError{net::BillingError::Kind::Invalid, 0, 0}.packed()));
      }
      // One reply with the flag is enough, and later replies without it do not clear it.
      if (reply->flag) answer.cancel_in_store = true;
    }
    for (const auto& token : plan->seat_tokens) {
      auto r = co_await net::billing_post(*billing, std::string(kSeatReleasePath), std::nullopt,
                                          net::BillingAuthKind::Seat, token);
      if (!r) co_return deletion_failed(service_error_code(r.error().packed()));
    }
  }

  // 10, 11. The statement, and the directory under the account lock.
  std::optional<proto::Bytes> notice;
  {
    const std::uint64_t now = session_now_secs(*(*app)->session);
    auto guard = co_await with_app_session(**app);
    if (!guard) co_return deletion_failed(ErrorKind::NotInitialized);
    Account& account = ***guard;
    if (!account.identity_key) co_return deletion_failed(ErrorKind::CryptoFailed);
    // Signed for unregistered accounts too, because the notice to the other devices carries the
    // same statement.
    auto statement = crypto::sign_account_delete(*account.identity_key, account.user_address,
                                                 account.own_device.device_list.version, now);
    if (!statement) co_return deletion_failed(ErrorKind::CryptoFailed);
    if (plan->registered) {
      // The session's layer pins through the engine, which owns the store while it runs; the
      // statement goes out signed by this device, whose keys the held account lock keeps in
      // place until the call is done.
      auto base = (*app)->session->directory ? (*app)->session->directory : account.directory_layer;
      if (!base || !base->client) co_return deletion_failed(ErrorKind::ServerUnreachable);
      // The signer is set on a copy, so the directory layer shared with the session or the account
      // is not altered.
      auto layer = std::make_shared<net::AccountDirectory>(*base);
      layer->signer.emplace(net::SigningIdentity{account.device_keys.identity,
                                                 crypto::device_id(account.device_keys)});
      auto receipt = co_await net::account_delete_confirmed(layer, *statement);
      if (receipt) {
        answer.deleted_at = receipt->stamp_a;
        answer.handle_free_at = receipt->stamp_b;
        device_step_reached(kDeleteAcceptedStep);
      } else if (receipt.error() == ErrorKind::VerificationFailed) {
        co_return deletion_failed(receipt.error());
      } else {
        // Already removed by an earlier attempt that stopped before the erase: only a verified
        // tombstone of this account lets the local steps go on.
        auto query = tombstone_query(account, layer);
        bool gone = false;
        if (query) {
          auto outcome = co_await tombstone_check_pass(std::move(*query));
          gone = outcome.pass == TombstonePass::Deleted;
        }
        if (!gone) co_return deletion_failed(receipt.error());
        VANTREL_EVENT(rt::log::Level::Warn, kDeletionTarget, "account_deletion_resumed");
      }
    }
    // If encoding fails the notice stays empty and the other devices are not told, but the
    // deletion goes on.
    if (auto bytes = proto::encode_account_delete(*statement)) notice = std::move(*bytes);
  }

  // 12. The other devices, within the notice window.
  const mail::EngineHandle engine = session_engine(*(*app)->session);
  if (plan->other_devices != 0 && notice) {
    if (co_await queue_deletion_notice(engine, std::move(*notice))) {
      // If the window runs out the count is lost, so devices_notified keeps its initial value even
      // when some passes had finished.
      auto reached = co_await rt::with_timeout(notify_own_devices(engine), kDeletionNoticeWindow);
      if (reached) answer.devices_notified = *reached;
    }
  }
  // 13. No push registration for this device any more.
  if (engine->presence) {
    // The result is ignored on purpose: the account is already deleted, and a failed request must
    // not keep the local data from being erased.
    [[maybe_unused]] auto sent =
        co_await net::presence_set_push_registration(engine->presence->commands, std::nullopt);
  }
  // 14.
  app->reset();
  co_await lock_session(slot);
  // 15.
  auto erased = co_await erase_account_on_pool(slot.account_dir);
  // The session is already locked at this point, so the failure reports it as stopped.
  if (!erased) co_return deletion_failed(erased.error(), true);
  // 16.
  VANTREL_EVENT(rt::log::Level::Warn, kDeletionTarget, "account_deleted");
  DeletionOutcome out;
  out.result = answer;
  out.session_stopped = true;
  co_return out;
}

rt::awaitable<DeletionOutcome> start_fresh_after_reset(SessionSlot& slot,
                                                       std::optional<BackendTrust> trust) {
  {
    auto app = slot_require(slot);
    if (!app) co_return deletion_failed(app.error());
    // A trust set passed by the caller replaces the deployment's own; it is not merged with it.
    auto status = trust ? co_await check_backend_environment(**app, std::move(*trust))
                        : co_await check_backend_environment(**app);
    if (!status) co_return deletion_failed(status.error());
    // Same and Untrusted both end here, so local data is erased only after a confirmed Reset.
    if (*status != BackendStatus::Reset) co_return deletion_failed(ErrorKind::VerificationFailed);
  }
  // The block above has ended, so its hold on the session is released before the slot is locked.
  auto held = co_await slot.command_lock.lock();
  co_await lock_session(slot);
  auto erased = co_await erase_account_on_pool(slot.account_dir);
  if (!erased) co_return deletion_failed(erased.error(), true);
  VANTREL_EVENT(rt::log::Level::Warn, kDeletionTarget, "account_started_fresh_after_reset");
  DeletionOutcome out;
  // The answer stays at its defaults because no directory or billing deletion took place.
  out.result = ipc::AccountDeleted{};
  out.session_stopped = true;
  co_return out;
}

}  // namespace vantrel::api
