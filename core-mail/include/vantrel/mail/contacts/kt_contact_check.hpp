#pragma once
// One contact's keys checked against the key directory for the session's key-transparency audit:
// the contact's address looked up and verified under the account's verifier, then, under the
// key book's write lock, the answer folded into the contact's key entry and the entry's device
// list compared with the log; the book is committed, and the outcome noted in the audit's tally.
// A different identity key is held as a pending change for the user, never taken silently. A
// contact whose account the directory reports deleted (its error code 13) goes to the caller's
// tombstone check instead. The check never fails as a whole: failures are counted.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/mail/delivery/engine.hpp"
#include "vantrel/net/directory.hpp"
#include "vantrel/net/key_transparency.hpp"
#include "vantrel/proto/identity/user_address.hpp"

namespace vantrel::mail {

// The check runs for the session's key maintenance and logs under its target.
inline constexpr std::string_view kKtCheckLogTarget = "vantrel::api::session::keys";
inline constexpr std::uint32_t kAccountDeletedCode = 13;

// Owned by the audit; each check appends and counts.
struct KtAuditOutcome {
  std::vector<std::string> checked;   // the key matched the directory's and the record merged
  std::vector<std::string> changed;   // ... and the entry's list version moved (or it went)
  std::vector<std::string> replaced;  // the directory's key differs: a pending change
  std::vector<std::string> removed;   // newly recorded as deleted by the tombstone check
  std::uint32_t failures = 0;         // saturating
  friend bool operator==(const KtAuditOutcome&, const KtAuditOutcome&) = default;
};
// Adds one failure, the maximum staying the maximum.
inline void count_kt_failure(KtAuditOutcome& outcome) noexcept {
  if (outcome.failures != UINT32_MAX) ++outcome.failures;
}

// The tombstone check of one address, which counts its own outcome in the tally.
using KtTombstoneCheck =
    std::function<rt::awaitable<void>(const proto::UserAddress&, KtAuditOutcome&)>;
// The commit of the contacts after the check; false when it failed. The default saves the key
// book and the contacts state (`save_contact_book_job`).
using KtContactsCommit = std::function<rt::awaitable<bool>(EngineHandle)>;
rt::awaitable<bool> commit_contacts(EngineHandle engine);

rt::awaitable<void> kt_check_contact(EngineHandle engine, net::DirectoryClient client,
                                     std::shared_ptr<net::KtVerifier> verifier,
                                     proto::UserAddress address, KtAuditOutcome& tally,
                                     KtTombstoneCheck tombstone_check,
                                     KtContactsCommit commit = commit_contacts);

}  // namespace vantrel::mail
