#pragma once
// The delivery state of sent mail in the sync log: one sent copy per message sent here without
// attachments, one recipient status per recipient once delivered or read, and per recipient the
// reach record under its fan-out key while it still needs delivery.
//
// A message counts as sent here when this outbox holds it and no sent copy of another device is
// stored for it (a message adopted from another own device carries that device's copy).

#include <string>
#include <vector>

#include "vantrel/mail/store/outbox_map.hpp"
#include "vantrel/mail/sync/key_space.hpp"
#include "vantrel/proto/mail/message_content.hpp"

namespace vantrel::mail {

inline constexpr std::size_t kSentCopyEntriesMax = 100;

// One recipient of a sent copy: its address, its kind ("to", "bcc", "bcc_list") and the device
// that accepted the delivery, in hex, when known.
struct SentCopyEntry {
  std::string address;
  std::string kind;
  std::optional<std::string> device;
  VANTREL_FIELDS(address, kind, device)
  friend bool operator==(const SentCopyEntry&, const SentCopyEntry&) = default;
};
// The value of a SentCopy: version 0, the opened content record, the recipients.
struct SentCopyValue {
  proto::MessageContent content;
  proto::BoundedList<SentCopyEntry, kSentCopyEntriesMax> entries;
  VANTREL_FIELDS(content, entries)
};

std::optional<SentCopyValue> decode_sent_copy(proto::ByteView bytes);

// Whether the message counts as sent from this device (see above).
bool sent_here(const sync::SyncState& state, const Id16& message_id, const proto::DeviceId& own);

// Appends the sent copies, statuses (kinds 2 and 3) and reach values the outbox calls for, in
// message-id order, skipping messages deleted from the log. A copy that cannot be made is left
// out; a status address over 128 bytes or a reach address over 47 bytes is Oversize.
sync::SyncResult<void> record_delivery_state(const sync::SyncState& state, const OutboxMap& outbox,
                                             store::Store& store, const proto::DeviceId& own,
                                             SyncChangeList& changes);

}  // namespace vantrel::mail
