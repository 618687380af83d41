#pragma once
// The organisation record passed between administrator devices: the sync text carries the whole
// record sealed with the organisation's second key; importing one replaces this device's copy
// when it is newer and passes every check a stored state must pass. The key store is used only
// to open this device's organisation key.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vantrel/api/account/account.hpp"
#include "vantrel/api/session/synced_records.hpp"
#include "vantrel/platform/org_admin_keys.hpp"
#include "vantrel/platform/secure_chip.hpp"
#include "vantrel/proto/org/business_state.hpp"

namespace vantrel::api::business {

// Any administrator: not_admin otherwise; the failures of opening the organisation keys;
// internal when the record does not seal or encode.
KindResult<std::string> org_sync_text(const proto::BusinessState& state,
                                      platform::SecureChip& key_store);
// The same, with the secret `held` opens for the command (opened once for all its steps).
KindResult<std::string> org_sync_text(const proto::BusinessState& state,
                                      platform::SecureChip& key_store,
                                      platform::HeldOrgSecret& held);

// invalid_link for a text that does not read; verification_failed for another organisation's
// record, one that does not open or check, or one whose organisation or signing key differs (a
// rotation comes as a rekey text); sync_stale unless it is newer than the held record. The
// record is replaced only after the whole state passes the stored state's checks; the other
// fields of the administrator state stay. Answers the new version.
KindResult<std::uint64_t> import_org_sync(proto::BusinessState& state,
                                          platform::SecureChip& key_store, std::string_view text);

// The account's other devices receive the same sync text as the synced value "account/" +
// `kOrgCopyName`, pushed through the session's synced-record push after each stored change of an
// administrator state. Only administrator states carry one: a member's record comes from the
// organisation's directory.
inline constexpr std::string_view kOrgCopyName = "org_record";

// True when the push recorded an operation (false when the value was already the same); the
// errors of `org_sync_text` and of the push.
rt::awaitable<KindResult<bool>> push_org_copy(mail::EngineHandle engine, SyncedRecordPush push,
                                              const proto::BusinessState& state,
                                              platform::SecureChip& key_store);
rt::awaitable<KindResult<bool>> push_org_copy(mail::EngineHandle engine, SyncedRecordPush push,
                                              const proto::BusinessState& state,
                                              platform::SecureChip& key_store,
                                              platform::HeldOrgSecret& held);

// The copy the other devices pushed, imported as `import_org_sync` does: none when no copy is
// synced, else the errors and the new version of the import (sync_stale for this device's own
// copy read back, or an older one). `state` changes only when the copy is accepted.
rt::awaitable<KindResult<std::optional<std::uint64_t>>> receive_org_copy(
    mail::EngineHandle engine, proto::BusinessState& state, platform::SecureChip& key_store);

}  // namespace vantrel::api::business
