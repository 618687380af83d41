#pragma once
// Bringing one mail item, one retention rule and one recipient's delivery into line with what the
// sync log holds after a merge. An item is rebuilt from its winning keys (never from the order in
// which ops arrived) and written only when it differs from the local one.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vantrel/mail/store/mail_store_error.hpp"
#include "vantrel/mail/store/mailbox.hpp"
#include "vantrel/mail/store/outbox_map.hpp"
#include "vantrel/proto/delivery/outbox.hpp"
#include "vantrel/store/store.hpp"
#include "vantrel/sync/sync_state.hpp"

namespace vantrel::mail {

// The mailbox folder of a synced folder reference (the same numbering).
proto::FolderRef mailbox_folder_of(const sync::FolderRef& folder) noexcept;

// Rebuilds the item from its meta, flag, folder, labels, snooze and attachments-removed keys and
// puts it into the mailbox (noted as changed) when it differs from the local item. An item the
// mailbox lacks is made from its synced meta (in its origin's folder, read unless received);
// without either nothing happens. An existing item keeps its size and attachment flag from the
// meta's. True when it wrote.
bool apply_synced_item_state(Mailbox& mailbox, const sync::SyncState& state, const Id16& id);

// A rule value of another device (the versioned rule and its `enabled` flag) installed, or the
// rule removed when the value is absent. A value that does not decode changes nothing.
void apply_synced_retention_rule(RetentionState& retention, std::uint32_t rule_id,
                                 std::optional<proto::ByteView> value);

struct RecipientProgress {
  std::string address;
  proto::RecipientStatus status;  // the recipient's new state
  friend bool operator==(const RecipientProgress&, const RecipientProgress&) = default;
};

// One recipient's synced delivery (the device that took it, at `at`) replayed into the outbox:
// none when the outbox lacks the message or the address, when the update fails or changes
// nothing. When the recipient became delivered the message is filed out of the outbox; that
// commit's failure is the error.
MailResult<std::optional<RecipientProgress>> apply_recipient_progress(
    store::Store& store, Mailbox& mailbox, OutboxMap& outbox, const Id16& message_id,
    std::string_view recipient, const proto::DeviceId& device, std::uint64_t at, std::uint64_t now);

}  // namespace vantrel::mail
