#pragma once
// The content records of messages: the "inbox" row of a received message (at its content id)
// and the "sent_content" row of a sent one (at its message id), both a `MessageRecord` owned by
// the message's store item. The single-row reads and writes, the check of an incoming attachment
// list, and the operations that keep a message's record, its attachment items and its
// `MailStoreRef` in step: loading (and repairing) a message's record, storing content that
// arrives for a message the mailbox already holds, and the content-complete flag.
//
// Every payload encoded or read here is overwritten with zeros before it is released. A record
// that does not encode is Malformed "inbox record" for both tables; one that does not decode is
// Malformed "inbox record" or "sent record". Store failures pass unchanged.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "vantrel/mail/store/mailbox.hpp"
#include "vantrel/proto/mail/message_content.hpp"
#include "vantrel/store/store.hpp"
#include "vantrel/store/transaction.hpp"

namespace vantrel::mail {

// The content id of a received message: its "inbox" row id, from the sending device and the
// message id.
store::RowId inbox_row_id(const proto::MessageRecord& record) noexcept;

// ---------------------------------------------------------------------------------------------
// Rows.

// Inserts the "inbox" row of the record under `item`; AlreadyExists when it is there.
store::StoreResult<void> insert_inbox_record(store::StoreTxn& txn, const store::ItemId& item,
                                             const proto::MessageRecord& record);

// The items a newly received message gets: its own and one per attachment, in list order.
struct ReceivedItems {
  store::ItemId item;
  std::vector<store::ItemId> attachments;
};
// Creates the message's item and one item per attachment (more than 100: TooLarge
// "attachments"), writes their ids into the record, sets content-complete exactly when there are
// no attachments, and inserts the "inbox" row under the message's item.
store::StoreResult<ReceivedItems> store_received_record(store::StoreTxn& txn,
                                                        proto::MessageRecord& record);
// The same, answering the message's item.
store::StoreResult<store::ItemId> insert_inbox_message(store::StoreTxn& txn,
                                                       proto::MessageRecord& record);

// Replaces the payload of the record's existing "inbox" row; NotFound when it is absent.
store::StoreResult<void> txn_update_inbox_record(store::StoreTxn& txn,
                                                 const proto::MessageRecord& record);
inline store::StoreResult<void> update_inbox_record(store::StoreTxn& txn,
                                                    const proto::MessageRecord& record) {
  return txn_update_inbox_record(txn, record);
}
// The same in a transaction of its own.
store::StoreResult<void> put_inbox_record(store::Store& store, const proto::MessageRecord& record);

// Writes the "sent_content" row at the record's message id: inserted under `item` when absent,
// else its payload replaced (the row keeps its item).
store::StoreResult<void> upsert_sent_record(store::StoreTxn& txn, const store::ItemId& item,
                                            const proto::MessageRecord& record);
inline store::StoreResult<void> upsert_inbox_record(store::StoreTxn& txn, const store::ItemId& item,
                                                    const proto::MessageRecord& record) {
  return upsert_sent_record(txn, item, record);
}
// `upsert_sent_record` in a transaction of its own.
store::StoreResult<void> write_sent_record_txn(store::Store& store, const store::ItemId& item,
                                               const proto::MessageRecord& record);

// A record with the item that owns its row.
struct OwnedMessageRecord {
  store::ItemId item;
  proto::MessageRecord record;
};

// The records; none when the row is absent.
store::StoreResult<std::optional<proto::MessageRecord>> load_inbox_record(store::Store& store,
                                                                          const Id16& content_id);
store::StoreResult<std::optional<OwnedMessageRecord>> txn_load_inbox_record(store::StoreTxn& txn,
                                                                            const Id16& content_id);
store::StoreResult<std::optional<proto::MessageRecord>> load_sent_record(store::Store& store,
                                                                         const Id16& message_id);

// Why an incoming attachment list is refused.
enum class AttachmentListError : std::uint8_t {
  TooManyAttachments = 0,   // more than 100
  AttachmentsTooLarge = 1,  // one above 2 GiB, or more than 4 GiB together
  AttachmentsInvalid = 2,   // a chunk count that does not fit the size, or a repeated digest
};
// The first failing check decides, entries in list order.
std::expected<void, AttachmentListError> check_attachment_list(
    std::span<const proto::AttachmentRef> attachments);

// ---------------------------------------------------------------------------------------------
// A message's record in the mailbox.

// Where the mailbox finds a message's record: the "inbox" row of its content id, else the
// "sent_content" row of a sent message, else none (also when the row is absent).
store::StoreResult<std::optional<proto::MessageRecord>> load_message_record(const Mailbox& mailbox,
                                                                            store::Store& store,
                                                                            const Id16& message_id);

// The record with its attachment items in step with its attachments and the ref. When they
// differ (a strip emptied the ref, content stored without attachments), one transaction makes a
// new item per attachment, rewrites the record (content-complete only without attachments) and
// the "mail_item" row; the ref takes the new items after COMMIT. The old items are not deleted.
store::StoreResult<std::optional<proto::MessageRecord>> load_message_with_attachments(
    Mailbox& mailbox, store::Store& store, const Id16& message_id);

// A received message's "inbox" row located under the store's job and opened later on any
// thread (`open_located_record`), with the number of attachment items its ref holds.
struct LocatedRecord {
  store::LocatedRow row;
  std::size_t ref_attachments = 0;
};
// For each message, in order: its located "inbox" row, or none when the mailbox has no content
// id for it (an unknown message, no record yet, a sent message's) or no row, for
// `load_message_with_attachments` to read on its own. A row that cannot be located is its
// error. Rows are located until their sealed bytes reach `max_bytes` (at least one message), so
// the answer may cover only a prefix of `message_ids`: its length says how many were read.
std::vector<store::StoreResult<std::optional<LocatedRecord>>> locate_inbox_records(
    const Mailbox& mailbox, store::Store& store, std::span<const Id16> message_ids,
    std::size_t max_bytes);
// The located row's record; none when its attachment items are out of step with its
// attachments or the ref (`load_message_with_attachments` mends that under the store's job).
// Tampered or Malformed as `load_message_record` answers them.
store::StoreResult<std::optional<proto::MessageRecord>> open_located_record(
    const LocatedRecord& located);

// Stores the content of a message the mailbox holds without it: a received message's first
// "inbox" row (its content id set), or a sent message's first "sent_content" row, each with a new
// item per attachment, and the "mail_item" row rewritten. False, with nothing written, when the
// message or its ref is missing, its content is there already, or it is of another origin.
store::StoreResult<bool> store_message_content(Mailbox& mailbox, store::Store& store,
                                               proto::MessageRecord record);

// The writes of the two above inside the caller's transaction, answering the ref the mailbox
// takes after COMMIT: new items for every attachment written into `record` (content-complete
// only without attachments), the record written (a received message's inbox row inserted, or
// replaced on a repair; a sent message's row upserted under the ref's item), and the
// "mail_item" row rewritten with the new ref.
store::StoreResult<MailStoreRef> store_content_txn(store::StoreTxn& txn,
                                                   const proto::MailItem& item,
                                                   const MailStoreRef& ref,
                                                   proto::MessageRecord& record);
store::StoreResult<MailStoreRef> restore_attachment_items_txn(store::StoreTxn& txn,
                                                              const proto::MailItem& item,
                                                              const MailStoreRef& ref,
                                                              proto::MessageRecord& record);

// Writes a changed record back to the table its message's ref names; a message the mailbox does
// not know is ok and writes nothing. An absent "inbox" row is NotFound.
store::StoreResult<void> store_inbox_record(const Mailbox& mailbox, store::Store& store,
                                            const proto::MessageRecord& record);

// The number of attachments a record's completeness is judged on: the smaller of its attachment
// count and its attachment item count.
std::size_t judged_attachments(const proto::MessageRecord& record) noexcept;

// ---------------------------------------------------------------------------------------------
// What content is still to be fetched.

struct FetchPlanInput {
  bool budget_applies = false;
  std::uint64_t budget = 0;  // bytes
  std::uint64_t now = 0;     // Unix seconds
  bool no_attachments = false;
  bool beyond_policy = false;
};
struct FetchPlanEntry {
  Id16 message_id{};
  bool with_attachments = false;
  friend bool operator==(const FetchPlanEntry&, const FetchPlanEntry&) = default;
};
struct FetchPlan {
  std::vector<FetchPlanEntry> entries;
  std::uint64_t charged = 0;  // bytes
  friend bool operator==(const FetchPlan&, const FetchPlan&) = default;
};

// The received and sent messages whose content or attachments are still to be fetched, in
// ascending id order, with what the budget was charged for messages beyond the policy.
store::StoreResult<FetchPlan> plan_fetch(const Mailbox& mailbox, store::Store& store,
                                         const FetchPlanInput& input);

// The received and sent messages with no record, or with wanted attachments not all stored.
store::StoreResult<std::uint64_t> count_incomplete(const Mailbox& mailbox, store::Store& store,
                                                   bool all_attachments, std::uint64_t now);

}  // namespace vantrel::mail
