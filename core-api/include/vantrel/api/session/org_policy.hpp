#pragma once
// The session's side of the organisation policy: the organisation state the session holds turned
// into what the engine's policy step takes, and the three session operations on it: saving the
// state in row 0xA5, applying it to the running engine (limits, view, retention, wake id,
// archive binding), and keeping the archive proof in step across the store, the own devices and
// the proofs the session received. `OrgSessionPolicy` is the `SessionPolicy` through which the
// session start and the autosync task run them.

#include <array>
#include <cstdint>
#include <optional>

#include "vantrel/api/account/account.hpp"
#include "vantrel/api/account/binding_publish.hpp"
#include "vantrel/api/session/session.hpp"
#include "vantrel/mail/delivery/org_policy.hpp"
#include "vantrel/proto/org/archive_proof.hpp"
#include "vantrel/proto/org/policy_state.hpp"

namespace vantrel::api {

// The engine step's inputs from a decoded state: the applied document (none: the default one),
// the organisation's id and name, the own address text, the wake id (the policy wake token of
// crypto/org/policy_access.hpp, under which the presence service wakes this device when the
// organisation publishes a policy).
mail::OrgPolicyInputs org_policy_inputs(const proto::OrgPolicyState& state,
                                        std::string own_address);
// The same from the state the session holds: none without one; internal when the held bytes no
// longer decode. The inputs publish the session's policy flags when the engine step calls them.
KindResult<std::optional<mail::OrgPolicyInputs>> session_org_policy_inputs(
    const SessionHandle& session);

// Writes the held state to row 0xA5; without one nothing is written. Store failures give
// storage_failed, a job that could not finish internal.
rt::awaitable<KindResult<void>> save_org_policy_state(const SessionHandle& session);
// Applies the held state to the engine (the proof from row 0xAC, the binding, the view, the
// policy flags, the wake id, the limits and retention, the archive binding); the first failure
// ends it: an unreadable proof row gives storage_failed before the engine is touched, a binding
// the node check refuses internal.
rt::awaitable<KindResult<void>> apply_org_policy(const SessionHandle& session);
// Reconciles the stored, shared and received archive proofs under the account's identity key and
// its current device list; a new stored proof logs "archive_proof_updated" and applies the
// policy again.
rt::awaitable<KindResult<void>> archive_proof_sync(const SessionHandle& session);

// The archive proof that a published organisation address binding gives this account: the
// organisation's id, the account's identity key, the countersigned binding and the account's
// current device list.
proto::ArchiveProof archive_proof_of(Session& session, const OrgAddressRecord& record);
// Installs a proof an organisation command obtained: written to row 0xAC, reconciled with the
// shared and received copies (`archive_proof_sync`), then the policy applied again, so that the
// archive starts as soon as the policy names its node. The first failure answers its kind.
rt::awaitable<KindResult<void>> refresh_org_policy(const SessionHandle& session,
                                                   proto::ArchiveProof proof);

// The organisation policy steps of the session start and of every autosync round.
class OrgSessionPolicy final : public SessionPolicy {
 public:
  rt::awaitable<KindResult<void>> apply_pass(const std::shared_ptr<Session>& session) override;
  rt::awaitable<KindResult<void>> sync(const std::shared_ptr<Session>& session) override;
};

}  // namespace vantrel::api
