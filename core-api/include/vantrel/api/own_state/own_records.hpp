#pragma once
// The account's own records as they travel to the user's other devices through the sync log, all
// under "account/": "identity", "signatures", "groups", "invite_answers", "contact_notes",
// "follow_ups", "filters", and one draft entry per draft id. The two pushes the compose frame
// runs after every command, the store jobs that write the identity record and the signature
// settings at their rows, and the checks a record received from another device must pass.
//
// The pushes never fail towards their caller: a failure is logged (draft_sync_failed,
// groups_sync_failed, with the failure's code) and the next push or reconciliation pass writes
// the state again. Every buffer holding an encoded own record is wiped before it is released.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/api/records/draft_rows.hpp"
#include "vantrel/api/session/session.hpp"
#include "vantrel/mail/delivery/session_jobs.hpp"
#include "vantrel/mail/sync/local_ops.hpp"
#include "vantrel/proto/account/own_state.hpp"
#include "vantrel/proto/account/profile_record.hpp"
#include "vantrel/proto/account/signature_set.hpp"
#include "vantrel/proto/mail/drafts.hpp"

namespace vantrel::api::own_state {

using proto::Bytes;
using proto::ErrorKind;
using records::LoadedDraft;

inline constexpr std::string_view kOwnStateLog = "vantrel::api::own_state";
inline constexpr std::string_view kIdentityKey = "identity";
inline constexpr std::string_view kSignaturesKey = "signatures";
inline constexpr std::string_view kGroupsKey = "groups";

// One draft of a push: the id and its synced value (none: the draft no longer exists).
using DraftSyncEntry = mail::DraftEntry;

// Overwrites the whole allocation of `bytes` with zeros and releases it.
void wipe_bytes(Bytes& bytes) noexcept;

// The synced form of a loaded draft (its attachments' content copied, no due time), and back.
proto::SyncedDraftBody synced_body_of(const LoadedDraft& draft);
LoadedDraft draft_from_synced(const proto::SyncedDraftBody& synced);
// `encode_synced_draft` of the loaded draft: the draft, or the marker over 524,288 bytes;
// internal when a text is not UTF-8.
std::expected<Bytes, ErrorKind> encode_loaded_draft(const LoadedDraft& draft);
// Whether the draft travels as the too-large marker (a draft that cannot be encoded does not).
bool synced_draft_too_large(const LoadedDraft& draft);
// The groups value: the byte 0, the list, the counter; internal when a name is not UTF-8.
std::expected<Bytes, ErrorKind> encode_groups_value(const GroupsCopy& groups);

// --- checks of what another device wrote ---------------------------------------------------
// At most 100 recipients over the three lists, each a user address.
std::expected<void, ErrorKind> check_address_list(const std::vector<std::string>& to,
                                                  const std::vector<std::string>& cc,
                                                  const std::vector<std::string>& bcc);
// invalid_draft unless: the recipients pass `check_address_list`; the subject is at most 998
// bytes of UTF-8 without control characters; each body at most 10,485,760 bytes and the HTML
// unchanged by the HTML cleaner (a script element is refused, never cleaned); at most 100
// attachments, each named with 1 to 255 bytes, a media type of at most 127 bytes, an id below
// the counter; a disappearing time, when set, of 300 to 31,536,000 s.
std::expected<void, ErrorKind> synced_draft_accept(const proto::SyncedDraftBody& draft);
// invalid_settings unless: at most 500 groups; each name not empty after trimming, at most 128
// bytes, without control characters; each id below the counter; at most 100 members per group,
// each a user address.
std::expected<void, ErrorKind> synced_groups_accept(const proto::ContactGroups& groups);
// The groups value read back and checked.
std::expected<proto::ContactGroups, ErrorKind> decode_groups_value(proto::ByteView value);

// --- store jobs ----------------------------------------------------------------------------
// Sets each entry's draft in the sync log (a removal for none), stamped with the job's time, and
// saves what it recorded once; the number of operations recorded (zero without a sync state).
mail::StoreJobBody<std::size_t> draft_push_job(std::vector<DraftSyncEntry> entries);
// The identity record at its row (Malformed("identity") when it cannot be encoded: the row is
// unchanged); the signature settings likewise at theirs.
mail::StoreJobBody<void> identity_store_job(proto::IdentityRecord record);
mail::StoreJobBody<void> signature_settings_store_job(proto::SignatureSet settings);

// --- pushes --------------------------------------------------------------------------------
// The current state of each listed draft, in one store job; an empty list takes no lock and
// runs no job. A draft that cannot be encoded is left out; an id without a draft is a removal.
rt::awaitable<void> push_draft_to_devices(SessionHandle session, std::vector<proto::Id16> ids);
// The groups list with its counter as "account/groups", also when the list is empty.
rt::awaitable<void> push_groups_to_devices(SessionHandle session);

// Copies of the in-memory identity record and signature settings.
proto::IdentityRecord identity_record_snapshot(Session& session);
proto::SignatureSet signature_settings_snapshot(Session& session);

}  // namespace vantrel::api::own_state
