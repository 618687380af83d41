#pragma once
// The organisation policy watch of a running session: one long-running task that long-polls the
// organisation's policy resource, applies every newer signed bundle it is handed, answers with a
// signed receipt, picks up key rotations, confirms the held policy when nothing changed and
// carries out a wipe order. Failures are retried without limit after a pause that starts at
// `retry_delay` and doubles up to `max_retry_delay`; an applied or unchanged round resets it.
// The pauses are runtime sleeps, so a runtime on a manual time source drives them in tests.
//
// Nothing of the organisation state is held across a request, a pause or a store job: each
// round reads its context from the slot, sends, and changes the slot afterwards.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "vantrel/api/session/session.hpp"
#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/net/policy/policy_client.hpp"
#include "vantrel/runtime/time.hpp"

namespace vantrel::api {

struct PolicyWatchSettings {
  rt::Duration wait = std::chrono::seconds(25);  // how long the service may hold one fetch
  rt::Duration retry_delay = std::chrono::seconds(2);
  rt::Duration max_retry_delay = std::chrono::seconds(300);
};

struct SyncOutcome {
  enum class Kind : std::uint8_t { Applied, Unchanged, Rejected, Stopped };
  Kind kind = Kind::Unchanged;
  // Applied: the version now applied; unchanged: the applied version (0 when none); rejected:
  // the higher of the round's "since" and the refused bundle's version.
  std::uint64_t version = 0;
  friend bool operator==(const SyncOutcome&, const SyncOutcome&) = default;
};

// What the device's policy requests are signed with: its identity key and device id, and the
// organisation's access value `access`.
net::PolicyCredential policy_credential(const Session& session, const crypto::Key32& access);

// The wait of the fetch query in whole seconds, at most 30, and the request's time-out (the
// wait plus 20 s).
std::uint32_t policy_query_wait(rt::Duration wait) noexcept;

// Walks forward through the rotations waiting in this device's slot (at most 16), applying each;
// answers how many were applied (and, when any, saves the state and runs the application pass).
// A slot the service does not have ends the walk; a rotation that cannot be applied logs WARN
// "org_rekey_rejected" and ends it; a service failure is answered as its error kind.
rt::awaitable<KindResult<std::uint32_t>> apply_rotation(const SessionHandle& session,
                                                        const net::PolicyClient& client);

// One round of the watch.
rt::awaitable<KindResult<SyncOutcome>> policy_sync_step(const SessionHandle& session,
                                                        const net::PolicyClient& client,
                                                        rt::Duration wait, std::uint64_t cursor,
                                                        bool first);

// The rounds and their back-off, over any round: runs `step(cursor, first)` until it answers
// stopped (the only way out besides an abort). Logs DEBUG "policy sync failed; retrying" with the
// code of each failed round.
using PolicyStep =
    std::function<rt::awaitable<KindResult<SyncOutcome>>(std::uint64_t cursor, bool first)>;
rt::awaitable<void> policy_watch_rounds(PolicyStep step, PolicyWatchSettings settings);

// The watch task's body over the session (held weakly between rounds: a released session ends
// the watch).
rt::awaitable<void> policy_watch_loop(std::weak_ptr<Session> session, net::PolicyClient client,
                                      PolicyWatchSettings settings);

}  // namespace vantrel::api
