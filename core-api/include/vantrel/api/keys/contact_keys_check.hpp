#pragma once
// The session's contact-keys check: the audit position loaded from the key-maintenance record,
// the audit run under a one-minute limit, the record saved back (whatever the audit did), the
// outcome logged and, when it names anyone, published on the key-change broadcast. One check
// serves the periodic task, the hook before sending and the commands; the watch state's lock
// keeps them from overlapping.

#include <chrono>
#include <memory>

#include "vantrel/api/keys/kt_audit.hpp"
#include "vantrel/api/keys/watch_state.hpp"
#include "vantrel/api/session/session.hpp"

namespace vantrel::api {

inline constexpr std::chrono::seconds kKtAuditLimit{60};
// The hook's spacings: between two attempts, and between two completed audits.
inline constexpr std::uint64_t kContactKeysAttemptSpacing = 60;
inline constexpr std::uint64_t kContactKeysAuditSpacing = 21'600;

// Empty without a directory part or without a verifier (then nothing is loaded, saved, logged or
// published). Fails with the load's kind (nothing else done), else the audit's kind
// (server_unreachable when the limit expired), else the save's.
rt::awaitable<KindResult<KtAuditOutcome>> check_contact_keys(Session& session);

// The hook before sending: at most one attempt a minute, and an audit only six hours after the
// last completed one (an unreadable record counts as never). Never fails; a failed check logs
// "contact_keys_check_failed".
rt::awaitable<void> maybe_check_contact_keys(Session& session);

// The first check at once, then one interval after each check ends or when the activity
// notifier wakes it; ends when the session is gone.
rt::awaitable<void> contact_keys_check_task(std::weak_ptr<Session> session,
                                            std::chrono::seconds interval,
                                            std::shared_ptr<rt::Notify> activity);
// Spawns and registers the task when the session has a directory part and an interval.
void spawn_contact_keys_check_task(const SessionHandle& session);

// The summary the key-change broadcast carries.
KeyChange key_change_of(const KtAuditOutcome& outcome);

}  // namespace vantrel::api
