#pragma once
// Deleted contacts: the proof of a contact's deletion fetched and checked (the owner's signed
// deletion statement, or else the operator's removal record under the log's key), then the
// contact recorded as deleted in the contact book, the first recorded value kept. And the own
// side: the signed deletion statement the account deletion hands to the directory.

#include <cstdint>

#include "vantrel/api/account/account.hpp"
#include "vantrel/mail/contacts/kt_contact_check.hpp"
#include "vantrel/net/key_transparency.hpp"
#include "vantrel/proto/identity/account_delete.hpp"

namespace vantrel::api {

using mail::KtAuditOutcome;

// Counts one failure for: no key record of the contact, a failed or empty tombstone call other
// than not found, a refused deletion statement, no verifier when the operator's removal is
// needed, a failed, empty or absent removal, a refused removal, a failing save. A contact
// recorded now is listed in `removed`; one recorded before is not listed again.
rt::awaitable<void> fetch_tombstones(mail::EngineHandle engine, net::DirectoryClient client,
                                     proto::UserAddress contact, KtAuditOutcome& outcome);

// Marks the contact deleted at `value` (kept when it was marked before) and saves the book.
// True when it was marked now; storage_failed when the save failed.
rt::awaitable<KindResult<bool>> record_contact_removal(mail::EngineHandle engine,
                                                       proto::UserAddress contact,
                                                       std::uint64_t value);

// The account's deletion statement at `now_secs`, signed with its identity key over its address
// and current device-list version; crypto_failed without an identity key or when signing fails.
KindResult<proto::AccountDeleteStatement> account_delete_proof(const Account& account,
                                                               std::uint64_t now_secs);

}  // namespace vantrel::api
