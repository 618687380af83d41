#pragma once
// Reading and recording the sync log's own values from store jobs: the account's records under
// "account/", the deletion marker, the hub record, batches under the three application
// namespaces and drafts. Each recording stamps, signs and merges its operations and saves the log
// once (a save that fails is Store and reports nothing recorded; what merged stays pending for the
// next save). The caller holds the mail-state lock and the store lock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vantrel/crypto/device/device_keys.hpp"
#include "vantrel/mail/delivery/session_jobs.hpp"
#include "vantrel/mail/store/mail_state.hpp"
#include "vantrel/mail/sync/contact_sync.hpp"
#include "vantrel/mail/sync/key_space.hpp"
#include "vantrel/proto/device/device_list.hpp"

namespace vantrel::mail {

inline constexpr std::string_view kAccountPrefix = "account/";
inline constexpr std::string_view kAccountDeletedKey = "account/deleted";
inline constexpr std::string_view kHubPrefix = "sync/hub/";

// "account/" + name and "account/deleted"; none when unknown, deleted or without a sync state.
std::optional<proto::Bytes> account_value(const MailState& mail, std::string_view name);
std::optional<proto::Bytes> read_account_deleted(const MailState& mail);

struct RecipientStatusEntry {
  std::string recipient;
  proto::DeviceId device_id{};
  std::uint64_t at = 0;
  friend bool operator==(const RecipientStatusEntry&, const RecipientStatusEntry&) = default;
};
// Every RecipientStatus under the message id, in key order.
std::vector<RecipientStatusEntry> recipient_statuses(const MailState& mail, const Id16& message_id);

// True when an operation was recorded: false for the current value, or without a sync state.
sync::SyncResult<bool> set_account_value(MailState& mail, store::Store& store,
                                         std::string_view name, proto::ByteView value,
                                         std::uint64_t now);
// Records every call, even with an unchanged value.
sync::SyncResult<bool> set_account_deleted(MailState& mail, store::Store& store,
                                           proto::ByteView value, std::uint64_t now);
// "sync/hub/" + own hex = the encoded hub record.
sync::SyncResult<bool> publish_hub_record(MailState& mail, store::Store& store,
                                          proto::ByteView encoded_record, std::uint64_t now);

using PrefixEntry = std::pair<std::string, std::optional<proto::Bytes>>;
using DraftEntry = std::pair<Id16, std::optional<proto::Bytes>>;
// `prefix` exactly "app/", "theme/", "account/" or "support/" (the support team's entry lists;
// else Corrupt, nothing done). Entries equal to
// the current value, or absent for a key that has none, record nothing; the first failure ends
// the batch. The count of recorded operations; zero without a sync state.
sync::SyncResult<std::size_t> write_prefix_batch(MailState& mail, store::Store& store,
                                                 std::string_view prefix,
                                                 const std::vector<PrefixEntry>& entries,
                                                 std::uint64_t now);
sync::SyncResult<std::size_t> record_draft_batch(MailState& mail, store::Store& store,
                                                 const std::vector<DraftEntry>& entries,
                                                 std::uint64_t now);

// The next recording stages the contacts again.
void mark_contacts_dirty(MailState& mail) noexcept;

// Without a sync state: the journal started empty, the state opened (`open_sync_state`) with the
// abuse state in its slot, and installed; an open that fails fails the job (SyncCodec) with the
// journal left on. With one: the device map replaced, the handles dropped. The frame's recording
// follows (a full rescan right after an open).
StoreJobBody<bool> install_device_list_job(std::shared_ptr<const crypto::DeviceKeySet> keys,
                                           std::vector<proto::DeviceListEntry> devices,
                                           std::shared_ptr<SharedContacts> contacts,
                                           std::shared_ptr<SharedAbuseState> abuse);

}  // namespace vantrel::mail
