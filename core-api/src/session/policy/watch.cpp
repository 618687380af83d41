#include "vantrel/api/session/policy/watch.hpp"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "vantrel/api/app/lock.hpp"
#include "vantrel/api/records/record_jobs.hpp"
#include "vantrel/api/records/state_accessors.hpp"
#include "vantrel/api/session/org_policy.hpp"
#include "vantrel/api/session/policy/slot.hpp"
#include "vantrel/api/session/session_access.hpp"
#include "vantrel/api/session/utilities.hpp"
#include "vantrel/crypto/device/device_keys.hpp"
#include "vantrel/crypto/org/sealed_records.hpp"
#include "vantrel/runtime/log.hpp"

namespace vantrel::api {

namespace {

constexpr std::string_view kWatchTarget = "vantrel::api::session::policy";
constexpr std::uint32_t kRotationAttempts = 16;

// Writes the held state to its row. Shielded: a lock that aborts the watch meanwhile waits for
// the write to end (it joins the task), so no row write of the watch lands after the lock.
rt::awaitable<KindResult<void>> save_state(const SessionHandle& session) {
  co_return co_await rt::shielded(save_org_policy_state(session));
}

// True once the watch's task was aborted. A wait that had already received its answer when the
// abort came still hands it over; the round checks this before it changes the slot with it.
rt::awaitable<bool> aborted() {
  const auto probe = co_await rt::abort_probe();
  co_return probe.raised();
}

// Saves the held state and publishes the snapshot: the tail of every change of the state.
rt::awaitable<KindResult<void>> save_and_publish(const SessionHandle& session) {
  auto saved = co_await save_state(session);
  if (!saved) co_return saved;
  publish_policy_snapshot(*session, session_now_secs(*session));
  co_return KindResult<void>{};
}

// Posts the receipt of the applied version (`signed_now`, when the round's apply just signed it,
// else signed here); best effort.
rt::awaitable<void> post_receipt(const SessionHandle& session, const net::PolicyClient& client,
                                 const proto::OrgId& org, const crypto::Key32& access,
                                 std::optional<proto::PolicyReceipt> signed_now) {
  if (!signed_now) {
    auto receipt = OrgPolicySlot(*session).org_receipt(session->identity->device_secrets.identity);
    if (!receipt || !*receipt) co_return;
    signed_now = std::move(**receipt);
  }
  proto::PolicyReceiptUpload upload;
  upload.version = signed_now->version;
  upload.signature = std::move(signed_now->signature);
  auto sent = co_await net::send_policy_receipt(client, org, std::move(upload),
                                                policy_credential(*session, access));
  if (!sent) VANTREL_EVENT(rt::log::Level::Debug, kWatchTarget, "policy receipt not delivered");
}

// A wipe order of the applied policy: the store crypto-erased, the session stopped.
rt::awaitable<KindResult<bool>> obey_wipe_order(const SessionHandle& session) {
  OrgPolicySlot slot(*session);
  if (slot.device_lock_check(session_now_secs(*session)) != LockVerdict::Wipe) co_return false;
  // The marker goes first: when the erase fails, the app session's lock check and the next
  // unlock finish the wipe, and the account stays locked until one succeeds.
  std::filesystem::path dir;
  {
    std::lock_guard lock(session->account_dir_mutex);
    dir = session->account_dir;
  }
  std::error_code ec;
  if (!dir.empty() && std::filesystem::exists(dir, ec)) write_wipe_marker(dir);
  const mail::EngineHandle engine = session_engine(*session);
  auto ctx = mail::engine_job_context(engine);
  ctx.on_change = {};
  auto job = co_await records::erase_store_job(std::move(ctx));
  auto erased = records::detail::answer_of(*engine, std::move(job), true);
  if (!erased) co_return std::unexpected(erased.error());
  co_await session_stop(session);
  VANTREL_EVENT(rt::log::Level::Warn, kWatchTarget, "remote_wipe_done");
  co_return true;
}

}  // namespace

net::PolicyCredential policy_credential(const Session& session, const crypto::Key32& access) {
  net::PolicyCredential c;
  c.identity =
      std::make_shared<const crypto::IdentityKey>(session.identity->device_secrets.identity);
  c.device_id = crypto::device_id(session.identity->device_secrets);
  std::copy(access.view().begin(), access.view().end(), c.policy_access.begin());
  return c;
}

std::uint32_t policy_query_wait(rt::Duration wait) noexcept {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
  if (secs <= 0) return 0;
  return static_cast<std::uint32_t>(std::min<std::int64_t>(secs, net::kPolicyWaitMax));
}

rt::awaitable<KindResult<std::uint32_t>> apply_rotation(const SessionHandle& session,
                                                        const net::PolicyClient& client) {
  OrgPolicySlot slot(*session);
  std::uint32_t rotated = 0;
  for (std::uint32_t attempt = 0; attempt < kRotationAttempts; ++attempt) {
    auto context = slot.rekey_fetch_context();
    if (!context) co_return rotated;
    auto reply = co_await net::fetch_rekey(client, context->org_id, context->slot_id,
                                           policy_credential(*session, context->access_key));
    if (!reply) {
      if (reply.error().kind == net::PolicyError::Kind::Server && reply.error().code == 2) break;
      co_return std::unexpected(net::policy_service_error_code(reply.error()));
    }
    if (co_await aborted()) break;
    auto applied =
        slot.apply_rekey_locked(reply->rotation.view(), reply->slot.view(),
                                session->identity->device_secrets, session_now_secs(*session));
    if (!applied) co_return rotated;
    if (!*applied) {
      VANTREL_EVENT(rt::log::Level::Warn, kWatchTarget, "org_rekey_rejected",
                    rt::log::Field("policy_error", applied->error().code()));
      break;
    }
    ++rotated;
    VANTREL_EVENT(rt::log::Level::Info, kWatchTarget, "org_keys_rotated",
                  rt::log::Field("epoch", **applied));
  }
  if (rotated == 0) co_return 0u;
  auto saved = co_await save_state(session);
  if (!saved) co_return std::unexpected(saved.error());
  auto pass = co_await apply_org_policy(session);
  if (!pass) co_return std::unexpected(pass.error());
  co_return rotated;
}

rt::awaitable<KindResult<SyncOutcome>> policy_sync_step(const SessionHandle& session,
                                                        const net::PolicyClient& client,
                                                        rt::Duration wait, std::uint64_t cursor,
                                                        bool first) {
  OrgPolicySlot slot(*session);
  // 1. The rotation pick-up opens every first round.
  bool rotated = false;
  if (first) {
    auto r = co_await apply_rotation(session, client);
    if (!r) co_return std::unexpected(r.error());
    rotated = *r > 0;
  }
  // 2. The fetch, held by the service up to the wait.
  auto context = slot.policy_fetch_context();
  if (!context) co_return std::unexpected(proto::ErrorKind::NotFound);
  const std::uint64_t since = std::max(context->applied_version, cursor);
  const auto credential = policy_credential(*session, context->access_key);
  auto reply = co_await net::fetch_policy_bundle(client, context->org_id, since,
                                                 policy_query_wait(wait), credential);
  if (!reply) {
    const bool missing =
        reply.error().kind == net::PolicyError::Kind::Server && reply.error().code == 2;
    if (missing && !rotated) {
      // The organisation's resource may have moved with a rotation this device has not seen.
      auto r = co_await apply_rotation(session, client);
      if (!r) co_return std::unexpected(r.error());
      if (*r > 0) co_return co_await policy_sync_step(session, client, wait, cursor, true);
    }
    co_return std::unexpected(net::policy_service_error_code(reply.error()));
  }
  if (co_await aborted()) co_return SyncOutcome{SyncOutcome::Kind::Stopped, since};

  SyncOutcome outcome;
  std::optional<proto::PolicyReceipt> fresh;  // the receipt the apply signed
  if (const auto* current = std::get_if<proto::PolicyFetchCurrent>(&reply->value)) {
    // 3. Nothing newer: the held policy is confirmed when the service knows no newer one.
    if (current->position > since) {
      co_return SyncOutcome{SyncOutcome::Kind::Unchanged, context->applied_version};
    }
    if (slot.record_policy_check(context->applied_version, session_now_secs(*session))) {
      auto saved = co_await save_and_publish(session);
      if (!saved) co_return std::unexpected(saved.error());
    }
    outcome = SyncOutcome{SyncOutcome::Kind::Unchanged, context->applied_version};
  } else {
    // 4. A bundle: applied under the slot, saved, the pass run; or refused and noted.
    const auto& bytes = std::get<proto::PolicyFetchBundle>(reply->value).token;
    const auto now = session_now_secs(*session);
    auto applied =
        slot.apply_bundle_locked(bytes.view(), session->identity->device_secrets.identity, now);
    if (applied) {
      VANTREL_EVENT(rt::log::Level::Info, kWatchTarget, "policy_applied",
                    rt::log::Field("version", applied->version));
      // The slot holds the new bundle from here on: a save or a pass that fails is that failure,
      // retried by the loop (its next round confirms and saves the held state), never a refusal
      // of the bundle.
      auto saved = co_await save_state(session);
      if (!saved) co_return std::unexpected(saved.error());
      auto pass = co_await apply_org_policy(session);
      if (!pass) co_return std::unexpected(pass.error());
      fresh = std::move(*applied);
    } else {
      if (applied.error() != proto::ErrorKind::PolicyRejected)
        co_return std::unexpected(applied.error());
      // A refused bundle: its version is noted when it is this organisation's and authentic.
      std::uint64_t seen = since;
      if (auto envelope = crypto::policy_bundle_decode(bytes.view())) {
        seen = std::max(since, envelope->version);
        if (slot.note_bundle_locked(*envelope, session_now_secs(*session)).value_or(false)) {
          auto saved = co_await save_and_publish(session);
          if (!saved) co_return std::unexpected(saved.error());
        }
      }
      VANTREL_EVENT(rt::log::Level::Warn, kWatchTarget, "policy_rejected");
      co_return SyncOutcome{SyncOutcome::Kind::Rejected, seen};
    }
    outcome = SyncOutcome{SyncOutcome::Kind::Applied, slot.applied_policy_version()};
  }
  // 5. The receipt: after every applied bundle, and on a first round also when unchanged.
  if (outcome.kind == SyncOutcome::Kind::Applied || first) {
    co_await post_receipt(session, client, context->org_id, context->access_key, std::move(fresh));
  }
  // 6. A wipe order is obeyed after an applied bundle.
  if (outcome.kind == SyncOutcome::Kind::Applied) {
    auto wiped = co_await obey_wipe_order(session);
    if (!wiped) co_return std::unexpected(wiped.error());
    if (*wiped) co_return SyncOutcome{SyncOutcome::Kind::Stopped, outcome.version};
  }
  co_return outcome;
}

rt::awaitable<void> policy_watch_rounds(PolicyStep step, PolicyWatchSettings settings) {
  std::uint64_t cursor = 0;
  bool first = true;
  rt::Duration delay = settings.retry_delay;
  const auto back_off = [&] {
    delay = delay > settings.max_retry_delay / 2 ? settings.max_retry_delay
                                                 : std::min(delay * 2, settings.max_retry_delay);
  };
  for (;;) {
    auto r = co_await step(cursor, first);
    if (!r) {
      VANTREL_EVENT(rt::log::Level::Debug, kWatchTarget, "policy sync failed; retrying",
                    rt::log::code(r.error()));
      co_await rt::sleep(delay);
      back_off();
      continue;
    }
    switch (r->kind) {
      case SyncOutcome::Kind::Applied:
      case SyncOutcome::Kind::Unchanged:
        first = false;
        delay = settings.retry_delay;
        break;
      case SyncOutcome::Kind::Rejected:
        cursor = std::max(cursor, r->version);
        first = false;
        co_await rt::sleep(delay);
        back_off();
        break;
      case SyncOutcome::Kind::Stopped:
        co_return;
    }
  }
}

rt::awaitable<void> policy_watch_loop(std::weak_ptr<Session> session, net::PolicyClient client,
                                      PolicyWatchSettings settings) {
  PolicyStep step = [session, client, wait = settings.wait](
                        std::uint64_t cursor,
                        bool first) -> rt::awaitable<KindResult<SyncOutcome>> {
    auto held = session.lock();
    if (!held) co_return SyncOutcome{SyncOutcome::Kind::Stopped, 0};
    co_return co_await policy_sync_step(held, client, wait, cursor, first);
  };
  co_await policy_watch_rounds(std::move(step), settings);
}

}  // namespace vantrel::api
