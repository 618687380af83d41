/*
 * Carries a session's organisation policy to the mail engine and turns engine errors into the
 * kinds callers see. session_org_policy_inputs builds the engine's inputs from the held state, and
 * both apply_org_policy and archive_proof_sync pass them on. refresh_org_policy stores a new
 * archive proof first and then runs the sync and the policy pass in that order. OrgSessionPolicy
 * merely forwards to these functions.
 */
#include "vantrel/api/session/org_policy.hpp"

#include <algorithm>
#include <utility>

#include "vantrel/api/records/record_jobs.hpp"
#include "vantrel/api/session/errors.hpp"
#include "vantrel/api/session/policy/slot.hpp"
#include "vantrel/api/session/utilities.hpp"
#include "vantrel/crypto/org/policy_access.hpp"
#include "vantrel/crypto/org/policy_state.hpp"
#include "vantrel/crypto/org/policy_validation.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/mail/delivery/archive_proof.hpp"
#include "vantrel/mail/delivery/engine.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"

namespace vantrel::api {

namespace {

KindResult<std::optional<proto::OrgPolicyState>> held_state(Session& session) {
  return OrgPolicySlot(session).state_copy();
}

proto::ErrorKind step_kind(const mail::OrgPolicyError& e) {
  return session_job_error_kind(e.error);
}

}  // namespace

mail::OrgPolicyInputs org_policy_inputs(const proto::OrgPolicyState& state,
                                        std::string own_address) {
  mail::OrgPolicyInputs in;
  // Before a policy has been applied the document keeps its default, while the organisation's id,
  // name and wake token are still filled in.
  if (state.applied) in.policy = state.applied->document;
  in.org_id = state.identity.org_id;
  in.org_name = state.identity.name;
  in.own_address = std::move(own_address);
  in.policy_wake_id = crypto::policy_wake_token(state.identity);
  return in;
}

KindResult<std::optional<mail::OrgPolicyInputs>> session_org_policy_inputs(
    const SessionHandle& session) {
  auto state = held_state(*session);
  if (!state) return std::unexpected(state.error());
  // Empty inputs mean that the session holds no organisation state, which is not an error.
  if (!*state) return std::optional<mail::OrgPolicyInputs>{};
  auto in = org_policy_inputs(**state, session->user_id);
  // The callback may live as long as the inputs do, and a strong pointer would keep the session
  // alive with them. Once the session is gone, the callback does nothing.
  std::weak_ptr<Session> weak = session;
  // Taken when the inputs are built, so the snapshot carries this time even if the engine
  // publishes later.
  const std::uint64_t now = session_now_secs(*session);
  in.publish = [weak, now] {
    if (auto s = weak.lock()) publish_policy_snapshot(*s, now);
  };
  return std::optional<mail::OrgPolicyInputs>(std::move(in));
}

rt::awaitable<KindResult<void>> save_org_policy_state(const SessionHandle& session) {
  auto encoded = OrgPolicySlot(*session).org_state_bytes();
  if (!encoded) co_return std::unexpected(proto::ErrorKind::Internal);
  // With no state to write, saving counts as done and the engine is not called.
  if (!*encoded) co_return KindResult<void>{};
  auto saved = co_await mail::save_org_policy_state(session_engine(*session), std::move(*encoded));
  if (!saved) co_return std::unexpected(session_job_error_kind(saved.error()));
  co_return KindResult<void>{};
}

rt::awaitable<KindResult<void>> apply_org_policy(const SessionHandle& session) {
  auto inputs = session_org_policy_inputs(session);
  if (!inputs) co_return std::unexpected(inputs.error());
  // Without an organisation the flags still follow the default document.
  if (!*inputs) publish_policy_snapshot(*session, session_now_secs(*session));
  // The engine is called without an organisation too. Empty inputs carry no publish callback,
  // which is why the snapshot is published above in that case.
  auto applied = co_await mail::apply_org_policy(session_engine(*session), std::move(*inputs));
  if (!applied) co_return std::unexpected(step_kind(applied.error()));
  co_return KindResult<void>{};
}

rt::awaitable<KindResult<void>> archive_proof_sync(const SessionHandle& session) {
  auto policy = session_org_policy_inputs(session);
  if (!policy) co_return std::unexpected(policy.error());
  mail::ArchiveProofInputs in;
  {
    // Each lock has a block of its own, so no two are held at once and none is held across the
    // wait for the engine below.
    std::lock_guard lock(session->archive_proofs_mutex);
    in.received = session->archive_proofs;
  }
  {
    std::lock_guard lock(session->device_list_mutex);
    in.current = session->device_list;
  }
  in.expected_key = session->identity_key;
  in.suppress_wake = session->sync_wake_suppress.load() != 0;
  {
    std::lock_guard lock(session->sync_wake_mutex);
    in.wake = session->sync_wake;
  }
  in.policy = std::move(*policy);
  auto synced = co_await mail::archive_proof_sync(session_engine(*session), std::move(in));
  if (!synced) co_return std::unexpected(step_kind(synced.error()));
  co_return KindResult<void>{};
}

proto::ArchiveProof archive_proof_of(Session& session, const OrgAddressRecord& record) {
  proto::ArchiveProof proof;
  proof.org_id = record.org_id;
  proof.archive_key = record.member_key;
  proof.proof = record.binding;
  // Taken last, so the lock covers only the copy of the device list, which is fixed in the proof
  // from here on.
  std::lock_guard lock(session.device_list_mutex);
  proof.devices = session.device_list;
  return proof;
}

rt::awaitable<KindResult<void>> refresh_org_policy(const SessionHandle& session,
                                                   proto::ArchiveProof proof) {
  const mail::EngineHandle& engine = session_engine(*session);
  auto saving = records::save_archive_proof_job(mail::engine_job_context(engine), std::move(proof));
  auto saved = co_await std::move(saving);
  // The change is announced before the outcome is checked, because the two are separate: a save
  // that reports an error but also a change still has to reach the listeners.
  if (saved.changed) {
    mail::signal_change(*engine);
    mail::send_event(*engine, mail::EngineEvent{mail::engine_event::Changed{}});
  }
  if (!saved.outcome) co_return std::unexpected(session_error_kind(saved.outcome.error()));
  // A failed sync ends the refresh here, with the proof already saved but the policy pass not run.
  if (auto synced = co_await archive_proof_sync(session); !synced) co_return synced;
  // The pass runs again even when the reconciliation ran it: the stored copy may be the one
  // just written, which the reconciliation leaves alone.
  co_return co_await apply_org_policy(session);
}

// This is no coroutine itself: it hands on the inner one, which holds the session pointer by
// reference. The caller's shared_ptr must stay in place until the wait is over, and the same goes
// for sync.
rt::awaitable<KindResult<void>> OrgSessionPolicy::apply_pass(
    const std::shared_ptr<Session>& session) {
  return apply_org_policy(session);
}

rt::awaitable<KindResult<void>> OrgSessionPolicy::sync(const std::shared_ptr<Session>& session) {
  return archive_proof_sync(session);
}

}  // namespace vantrel::api
