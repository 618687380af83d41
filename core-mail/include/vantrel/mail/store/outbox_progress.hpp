#pragma once
// Delivery progress of queued messages, device by device: a device's receipt, cancelling
// recipients, completing a recipient's reach, merging devices known elsewhere to hold the
// message, and destroying the sealed content once every recipient is finished and every reach is
// done. Each step is one transaction; the outbox map takes each written value after its COMMIT,
// and steps committed before a failure stay, on disk and in memory.
//
// Write failures: a store failure passes unchanged; a reach that does not encode is
// Malformed "outbox reach", a record Malformed "outbox", a recipient Malformed "outbox record".

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vantrel/mail/store/mail_store_error.hpp"
#include "vantrel/mail/store/mailbox.hpp"
#include "vantrel/mail/store/mailbox_commit.hpp"
#include "vantrel/mail/store/outbox_map.hpp"
#include "vantrel/store/store.hpp"

namespace vantrel::mail {

// One transaction rewriting a recipient (a failure through `outbox_record_error`); the map takes
// it after COMMIT when the entry and the index are still there.
MailResult<void> commit_outbox_recipient(OutboxMap& outbox, store::Store& store,
                                         const Id16& message_id,
                                         const proto::OutboxRecipient& recipient);

// One device of a recipient received the message at `time`: it joins the reach (a list already
// holding 16 devices stays as it is) unless the recipient is cancelled, its copy goes, and an
// unfinished recipient becomes delivered by it. Answers the new state when this call made the
// recipient delivered (the content is then wiped when all is finished). NotAvailable for an
// unknown message or index.
MailResult<std::optional<proto::RecipientStatus>> outbox_record_device_delivery(
    OutboxMap& outbox, store::Store& store, const Id16& message_id, std::uint32_t index,
    const proto::DeviceId& from_device, std::uint64_t time);

// The same for a device's receipt from `peer`: when the recipient is at `peer`, is not cancelled,
// its message holds its content and its reach then lists every device of `confirmed`, the reach
// is completed and the copies dropped in the same writes (as `outbox_apply_synced_progress`), and
// the content is wiped when all is finished. Only the named recipient is looked at: the peer's
// other recipients are settled by `peer_reach_complete`.
MailResult<std::optional<proto::RecipientStatus>> outbox_record_device_receipt(
    OutboxMap& outbox, store::Store& store, const Id16& message_id, std::uint32_t index,
    const proto::DeviceId& from_device, std::uint64_t time, std::string_view peer,
    std::span<const proto::DeviceId> confirmed);

// Cancels the unfinished recipients (those of `address` only, when given): state cancelled, no
// copies, reach done; answers their addresses in index order. NotAvailable when the message is
// unknown or no recipient has the address.
MailResult<std::vector<std::string>> outbox_record_progress(
    OutboxMap& outbox, store::Store& store, const Id16& message_id,
    std::optional<std::string_view> address = std::nullopt);

// The recipients of `address` that are waiting or delivering become delivering at `percent`;
// true when a stored status changed. NotAvailable for an unknown message.
MailResult<bool> outbox_record_sending(OutboxMap& outbox, store::Store& store,
                                       const Id16& message_id, std::string_view address,
                                       std::uint8_t percent);

// Completes one recipient's reach (done, copies dropped; its state unchanged).
MailResult<void> outbox_apply_synced_progress(OutboxMap& outbox, store::Store& store,
                                              const Id16& message_id, std::uint32_t index);

// Once every recipient is finished and every reach done: the envelope blob is deleted (its file
// shredded after COMMIT) and the record loses the blob and the content key.
MailResult<void> outbox_wipe_finished_content(OutboxMap& outbox, store::Store& store,
                                              const Id16& message_id);

// Adds devices known elsewhere to hold the message to a recipient's reach (cut at 16 entries)
// and drops their copies; false when nothing was new, the recipient is cancelled or its reach
// is done.
MailResult<bool> outbox_merge_reached_devices(OutboxMap& outbox, store::Store& store,
                                              const Id16& message_id, std::uint32_t index,
                                              std::span<const proto::DeviceId> devices);

// Removes the recipient's copies made for any of `devices` and answers the recipient written.
MailResult<proto::OutboxRecipient> outbox_drop_device_copies(
    OutboxMap& outbox, store::Store& store, const Id16& message_id, std::uint32_t index,
    std::span<const proto::DeviceId> devices);

// For one peer: every delivered or read recipient (of a message that still holds its content)
// whose reach lists all the peer's current devices gets its reach completed, oldest message
// first. The first failure ends the walk.
MailResult<void> peer_reach_complete(OutboxMap& outbox, store::Store& store, std::string_view peer,
                                     std::span<const proto::DeviceId> devices);

// Moves a message out of the outbox folder: `file_sent_message` (mailbox/item_actions.hpp).
void file_out_of_outbox(Mailbox& mailbox, const Id16& message_id);

// `file_out_of_outbox` committed as a retention writer.
MailResult<MailboxCommitResult> commit_outbox_filing(Mailbox& mailbox, store::Store& store,
                                                     const Id16& message_id,
                                                     std::uint64_t now_secs);

// Replays one delivery into the outbox: the message's first recipient of that address records
// the device's delivery (a failure of that gives no result); when it became delivered the
// message is filed out of the outbox, whose failure is the error. Answers the address and the
// new state when there was one.
MailResult<std::optional<std::pair<std::string, proto::RecipientStatus>>> mailbox_node_store(
    store::Store& store, Mailbox& mailbox, OutboxMap& outbox, const Id16& message_id,
    std::string_view address, const proto::DeviceId& device, std::uint64_t time,
    std::uint64_t engine_time);

}  // namespace vantrel::mail
