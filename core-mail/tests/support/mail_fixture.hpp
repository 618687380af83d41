#pragma once
// A real store in a temporary directory, and small builders of mail records for the mail tests.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/mail/store/mail_state.hpp"
#include "vantrel/mail/store/mail_transaction.hpp"
#include "vantrel/mail/store/mailbox_commit.hpp"
#include "vantrel/mail/store/outbox_queue.hpp"
#include "vantrel/mail/store/tables.hpp"
#include "vantrel/proto/delivery/outbox.hpp"
#include "vantrel/proto/mail/mail_item.hpp"
#include "vantrel/sync/merge.hpp"
#include "vantrel/testing/store_fixture.hpp"

namespace vantrel::mail::testing {

using proto::Bytes;
using proto::Id16;
using store::testing::bytes_of;
using store::testing::to_bytes;

inline constexpr std::uint64_t kMiB = 1048576;
inline constexpr std::string_view kAliceAddress = "alice@example.org";

inline Id16 id_of(std::uint8_t first, std::uint8_t last = 0) {
  Id16 id{};
  id[0] = first;
  id[15] = last;
  return id;
}

inline Bytes versioned(const auto& record) {
  auto b = proto::encode_versioned(record);
  if (!b) store::testing::fail_current_test("encode failed");
  return *b;
}

inline proto::MailItem mail_item(const Id16& id, std::uint64_t date = 1000) {
  proto::MailItem item;
  item.id = id;
  item.message_id = id;
  item.date = date;
  return item;
}

// A sealed message ready for the outbox: `ciphertext` bytes of content under a fixed key, from
// device DD.
inline PreparedEnvelope queued_envelope_of(const Id16& id, std::size_t ciphertext = 100) {
  PreparedEnvelope s;
  s.envelope.message_id = id;
  s.envelope.sender_device = id_of(0xDD);
  s.envelope.content_nonce.fill(7);
  s.envelope.sealed_content =
      *proto::BoundedBytes<proto::kOutboxMaxSealedContent>::from(proto::Bytes(ciphertext, 0x5C));
  std::array<std::uint8_t, 32> key{};
  key.fill(0x4B);
  s.content_key = proto::ContentKey(key);
  return s;
}

// A recorder that records one named value per job, as the mailbox recorder records one op per
// change: every job that runs it moves the own sync stamp.
inline store::StoreResult<void> record_one(sync::SyncState& s, store::Store&, Mailbox&,
                                           const OutboxMap&, std::uint64_t now) {
  static std::atomic<int> n{0};
  const std::string value = "v" + std::to_string(n++);
  auto r = sync::sync_set_named(
      s, "mail/test/", "key",
      proto::ByteView(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()), now,
      [](const sync::UnsignedOp& op) -> sync::SyncResult<sync::SyncOp> {
        return sync::SyncOp{op, {}};
      });
  if (!r) return std::unexpected(store::StoreError::malformed("sync"));
  return {};
}

// Lists `item` in the mailbox without its content, as the mailbox takes an item it learnt of by
// sync: its "mail_item" row under a new item of its own (and `attachments` attachment items),
// then the index. Answers the item's ref.
inline MailResult<MailStoreRef> list_item_without_content(Mailbox& mailbox, store::Store& st,
                                                          const proto::MailItem& item,
                                                          std::size_t attachments = 0) {
  auto ref = mail_store_transaction(st, [&](store::StoreTxn& txn) -> MailResult<MailStoreRef> {
    MailStoreRef r;
    auto own = store::txn_create_item(txn);
    if (!own) return std::unexpected(MailStoreError(own.error()));
    r.item = *own;
    for (std::size_t i = 0; i < attachments; ++i) {
      auto a = store::txn_create_item(txn);
      if (!a) return std::unexpected(MailStoreError(a.error()));
      r.attachments.push_back(*a);
    }
    if (auto w = insert_mail_item_row(txn, item, r); !w) return std::unexpected(w.error());
    return r;
  });
  if (!ref) return std::unexpected(std::move(ref.error()));
  mailbox_index_message(mailbox, item, *ref);
  return mailbox.refs.at(item.id);
}

// Writes rows in one mail transaction, each under a new item unless `item` is given.
struct RowWrite {
  std::string_view table;
  store::RowId row_id;
  Bytes payload;
};

class MailStoreTest : public store::testing::StoreTest {
 public:
  void SetUp() override {
    StoreTest::SetUp();
    open();
  }
  store::Store& st() { return *store_; }

  store::ItemId write_rows(const std::vector<RowWrite>& rows) {
    auto r = mail_store_transaction(st(), [&](store::StoreTxn& txn) -> MailResult<store::ItemId> {
      auto item = store::txn_create_item(txn);
      if (!item) return std::unexpected(MailStoreError(item.error()));
      for (const auto& w : rows) {
        if (auto u = upsert_mail_row(txn, w.table, w.row_id, *item, w.payload); !u) {
          return std::unexpected(u.error());
        }
      }
      return *item;
    });
    if (!r) store::testing::fail_current_test("write_rows: " + describe(r.error()));
    return *r;
  }
  // Stores a message with its own item and `attachments` attachment items (its "mail_item" row
  // only) and puts it into `box`; answers its ref.
  MailStoreRef store_message(Mailbox& box, const proto::MailItem& item,
                             std::size_t attachments = 0) {
    auto ref = list_item_without_content(box, st(), item, attachments);
    if (!ref) store::testing::fail_current_test("store_message: " + describe(ref.error()));
    return *ref;
  }
  void write_mail_item(const proto::MailItem& item, std::optional<Id16> content_id = {}) {
    proto::MailRecord rec{item, content_id, {}};
    write_rows({{tables::kMailItem.name, item.id, versioned(rec)}});
  }
};

// The store with its mailbox opened.
class MailboxStoreTest : public MailStoreTest {
 public:
  void SetUp() override {
    MailStoreTest::SetUp();
    reopen_mailbox();
  }
  void reopen_mailbox() {
    auto m = open_mailbox(st());
    ASSERT_TRUE(m.has_value()) << describe(m.error());
    box = std::move(*m);
  }

  Mailbox box;
};

}  // namespace vantrel::mail::testing
