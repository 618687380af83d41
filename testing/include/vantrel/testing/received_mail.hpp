#pragma once
// A received message written straight into a session's store and mailbox, as an arrival leaves
// it (record, mailbox row and the mailbox's entry in one transaction of its own), for tests and
// benchmarks that need many stored messages without sending them. Run inside a store job.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vantrel/mail/store/content_records.hpp"
#include "vantrel/mail/store/mailbox.hpp"
#include "vantrel/mail/store/mailbox_commit.hpp"
#include "vantrel/proto/mail/mail_item.hpp"
#include "vantrel/store/transaction.hpp"

namespace vantrel::testing {

// A plain text message from `sender` (an address text) as its arrival stores it.
inline proto::MessageRecord received_record(const proto::Id16& message_id, std::string_view sender,
                                            std::string_view name, std::string_view subject,
                                            std::string_view text, std::uint64_t time) {
  proto::MessageRecord record;
  record.message_id = message_id;
  record.sender = *proto::BoundedString<proto::kMailSenderMaxLen>::copy(sender);
  record.time = time;
  auto& c = record.content;
  c.message_id = message_id;
  c.time = time;
  c.from.user_id = *proto::BoundedString<47>::copy(sender);
  c.from.display_name = *proto::BoundedString<64>::copy(name);
  c.subject = *proto::MailSubject::copy(subject);
  c.text_body = *proto::MailBody::copy(text);
  return record;
}

// The record's message filed in `folder`; its mailbox id, none when the store refused it.
inline std::optional<proto::Id16> store_received_message(
    mail::Mailbox& mailbox, store::Store& st, proto::MessageRecord& record,
    proto::FolderRef folder = proto::FolderRef::of(proto::FolderRef::kInbox)) {
  const std::string sender(record.sender.view());
  proto::MailItem item;
  auto written = store::store_transaction(
      st, [&](store::StoreTxn& txn) -> store::StoreResult<mail::MailStoreRef> {
        auto items = mail::store_received_record(txn, record);
        if (!items) return std::unexpected(items.error());
        item = mail::new_mail_item(record.content, record, record.time, {},
                                   proto::MailOrigin::Received);
        item.folder = folder;
        mail::MailStoreRef ref{items->attachments, sender, items->item, mail::inbox_row_id(record)};
        auto row = mail::insert_mail_item_row(txn, item, ref);
        if (!row) return std::unexpected(store::StoreError::malformed("test mail row"));
        return ref;
      });
  if (!written) return std::nullopt;
  const proto::Id16 id = item.id;
  mail::mailbox_index_message(mailbox, std::move(item), std::move(*written));
  return id;
}

}  // namespace vantrel::testing
