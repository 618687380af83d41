#pragma once
// Making the mailbox's pending changes durable. One commit writes, in one store transaction, the
// "mail_item" row of every changed message, deletes the rows and store items of removed messages
// (leaving a tombstone for each removed received message), drops the attachment items of
// stripped messages, and writes the meta, retention and hold-policy rows it is given. The mailbox
// changes only after COMMIT; a failed commit leaves it as it was, its pending changes kept for
// the next try.
//
// A removed message whose item is held stays: it goes back into the index with its rows, refs
// and attachments, nothing of it is deleted or tombstoned, the rest of the batch commits, and
// the commit answers Held.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "vantrel/mail/store/mail_store_error.hpp"
#include "vantrel/mail/store/mailbox.hpp"
#include "vantrel/store/store.hpp"
#include "vantrel/store/transaction.hpp"

namespace vantrel::mail {

struct MailboxCommitResult {
  std::vector<Id16> removed;   // ascending
  std::vector<Id16> stripped;  // in the caller's order
  std::uint64_t items_deleted = 0;
  friend bool operator==(const MailboxCommitResult&, const MailboxCommitResult&) = default;
};

// One message written by the commit: its entry and its ref (none for a message never stored).
struct MailUpsert {
  proto::MailItem item;
  std::optional<MailStoreRef> ref;
};

// One removed stored message: its rows and items go, and a tombstone stays when it has a key.
struct MailDelete {
  Id16 id{};
  MailStoreRef ref;
};

// Everything one commit writes, taken from the mailbox without changing it.
struct MailboxCommitPlan {
  std::vector<MailUpsert> upserts;
  std::vector<MailDelete> deletes;
  std::vector<std::pair<Id16, proto::MailItem>> held;  // removed but held: they go back
  std::vector<Id16> stripped;
  std::vector<store::ItemId> stripped_items;  // the attachment items the strips drop
  store::ItemId mail_state_item;
  proto::Bytes tombstone;
  std::optional<proto::Bytes> meta;
  std::optional<proto::Bytes> retention;
  std::optional<proto::Bytes> hold_policy;
  ~MailboxCommitPlan();
  MailboxCommitPlan() = default;
  MailboxCommitPlan(MailboxCommitPlan&&) = default;
  MailboxCommitPlan& operator=(MailboxCommitPlan&&) = default;
};

// What the transaction made that the mailbox takes after COMMIT: refs of newly stored messages.
struct MailboxCommitWritten {
  std::vector<std::pair<Id16, MailStoreRef>> new_refs;
  std::uint64_t items_deleted = 0;
};

// The plan of the mailbox's pending changes, the strips and the given rows. The held set of
// `store` decides which removals stay. Malformed "mailbox meta" or "tombstone" when a record
// does not encode.
MailResult<MailboxCommitPlan> plan_mailbox_commit(const Mailbox& mailbox, store::Store& store,
                                                  std::uint64_t now_secs,
                                                  std::span<const Id16> strip_ids,
                                                  std::optional<proto::Bytes> retention,
                                                  std::optional<proto::Bytes> hold_policy = {});

// The plan's writes inside the caller's transaction: a ref of more than 100 attachments is
// TooLarge "attachments"; the store's failures pass unchanged.
MailResult<MailboxCommitWritten> mailbox_commit_txn(store::StoreTxn& txn,
                                                    const MailboxCommitPlan& plan);

// After COMMIT: the mailbox takes the plan (refs, the held messages back into the index, the
// pending changes cleared, the journal) and the store runs its maintenance. Answers the result,
// or Held when the plan left held messages in place.
MailResult<MailboxCommitResult> apply_mailbox_commit(Mailbox& mailbox, store::Store& store,
                                                     const MailboxCommitPlan& plan,
                                                     MailboxCommitWritten written);

// Plan, one transaction, apply.
MailResult<MailboxCommitResult> mailbox_commit(Mailbox& mailbox, store::Store& store,
                                               std::uint64_t now_secs,
                                               std::span<const Id16> strip_ids = {},
                                               std::optional<proto::Bytes> retention = {},
                                               std::optional<proto::Bytes> hold_policy = {});

// Puts a newly stored message (whose rows were written) into the mailbox.
void mailbox_index_message(Mailbox& mailbox, proto::MailItem item, MailStoreRef store_ref);

// Writes a new message's "mail_item" row inside the caller's transaction: AlreadyExists when it
// is there, TooLarge "attachments" over 100 attachment items.
MailResult<void> insert_mail_item_row(store::StoreTxn& txn, const proto::MailItem& item,
                                      const MailStoreRef& store_ref);

// Writes a stored message's "mail_item" row with its ref (inserted under the ref's item when
// absent, else its payload replaced); TooLarge "attachments" over 100 attachment items.
MailResult<void> write_mail_item_row(store::StoreTxn& txn, const proto::MailItem& item,
                                     const MailStoreRef& store_ref);

// A tombstone row, written only when absent.
MailResult<void> insert_tombstone_txn(store::StoreTxn& txn, const store::RowId& row_id,
                                      const store::ItemId& mail_state_item,
                                      proto::ByteView tombstone);

// Whether a tombstone is kept for (delete key, message id), read in the caller's transaction.
MailResult<bool> tombstone_exists(store::StoreTxn& txn, std::string_view delete_key,
                                  const Id16& message_id);

}  // namespace vantrel::mail
