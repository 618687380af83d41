#pragma once
// The key-transparency audit of the session's contacts. The audit keeps a position (the last
// epoch up to which the contacts were checked, stored in the key-maintenance record): without
// one every contact is checked (or, with none, the latest epoch verified); with one the
// directory's change pages since the position are read (at most 64, each with a fresh bucket set
// that hides the contacts among random decoys), each page checked and the verifier moved to its
// head, and only the contacts a page names checked again. The position moves after every page,
// so completed pages survive a later failure. Per-contact problems are counted, never fatal.
// The contact book is saved once after each batch of checks (a page, or the first audit's
// contacts) rather than after every contact; a failed save counts one failure for each check it
// held.

#include <cstdint>
#include <optional>
#include <vector>

#include "vantrel/api/session/session.hpp"
#include "vantrel/mail/contacts/kt_contact_check.hpp"
#include "vantrel/net/key_transparency.hpp"
#include "vantrel/proto/identity/user_address.hpp"

namespace vantrel::api {

using mail::KtAuditOutcome;

inline constexpr unsigned kKtAuditMaxPages = 64;

// One contact checked against the directory and its log (`mail::kt_check_contact`), a deleted
// account handed to the tombstone check. The book is saved by `commit` (by default at once).
rt::awaitable<void> kt_check_contact(mail::EngineHandle engine, net::DirectoryClient client,
                                     std::shared_ptr<net::KtVerifier> verifier,
                                     proto::UserAddress contact, KtAuditOutcome& outcome,
                                     mail::KtContactsCommit commit = mail::commit_contacts);

// Fails only when one of its own directory calls, a bucket set or the verifier fails:
// crypto_failed (random source), verification_failed (a page or epoch that does not check, an
// epoch older than the verifier's), or the directory call's kind. `position` and `outcome` keep
// what was done before a failure (or before the caller dropped the audit).
rt::awaitable<KindResult<void>> kt_audit(mail::EngineHandle engine, net::DirectoryClient client,
                                         std::shared_ptr<net::KtVerifier> verifier,
                                         std::vector<proto::UserAddress> contacts,
                                         std::optional<std::uint64_t>& position,
                                         KtAuditOutcome& outcome);

// The contacts the audit checks: each contact whose text parses as an address, whose key
// record carries exactly that text, and which is not recorded as deleted, in text order.
rt::awaitable<std::vector<proto::UserAddress>> audit_contact_list(mail::EngineHandle engine);
rt::awaitable<std::vector<proto::UserAddress>> audit_contact_list(Session& session);

}  // namespace vantrel::api
