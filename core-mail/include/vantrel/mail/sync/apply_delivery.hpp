#pragma once
// The delivery state of sent mail taken from the sync log after a merge: recipient statuses
// replayed into the outbox, reach values merged into the recipients' reach, and the sent copies
// of other own devices picked out for filing. Outbox failures and values that do not decode are
// dropped; only filing a message out of the outbox after a status can fail.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "vantrel/mail/store/mail_store_error.hpp"
#include "vantrel/mail/store/mailbox.hpp"
#include "vantrel/mail/store/outbox_map.hpp"
#include "vantrel/mail/sync/delivery_state.hpp"
#include "vantrel/store/store.hpp"
#include "vantrel/sync/sync_state.hpp"

namespace vantrel::mail {

// A recipient status that changed here: the message, the address and its new state.
struct SyncedStatusEvent {
  Id16 message_id{};
  std::string address;
  proto::RecipientStatus status;
  friend bool operator==(const SyncedStatusEvent&, const SyncedStatusEvent&) = default;
};

// A sent copy of another own device to file: its message id and decoded value.
struct SyncedSentCopy {
  Id16 message_id{};
  SentCopyValue copy;
};

// Each RecipientStatus op (in order) through `apply_recipient_progress`; one event per status
// that changed. Ops of deleted maps are skipped.
MailResult<void> apply_recipient_statuses(store::Store& store, Mailbox& mailbox, OutboxMap& outbox,
                                          const sync::SyncState& state,
                                          std::span<const sync::SyncOpRef> ops, std::uint64_t now,
                                          std::vector<SyncedStatusEvent>& events);

struct ReachApplied {
  std::vector<std::string> addresses;  // whose reach grew, in the order found
  bool reach_for_unknown_message = false;
};

// Each "sync/fanout/" PathValue op (in order): an absent value completes the matching recipient's
// reach (delivered or read, not done yet); a value merges its devices into the recipient of its
// address. A key that does not parse, a record that does not decode (a repeated device among
// them) or names another message is skipped; a record for a message this outbox does not hold
// sets `reach_for_unknown_message`.
void apply_reach_values(store::Store& store, OutboxMap& outbox, const sync::SyncState& state,
                        std::span<const sync::SyncOpRef> ops, ReachApplied& out);

// The SentCopy ops (in order) this device should file: not for a message the mailbox or the
// outbox already holds, nor for a deleted map; a value that does not decode is skipped.
std::vector<SyncedSentCopy> collect_sent_copies(const Mailbox& mailbox, const OutboxMap& outbox,
                                                const sync::SyncState& state,
                                                std::span<const sync::SyncOpRef> ops);

}  // namespace vantrel::mail
