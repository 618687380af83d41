// The mailbox commit, the hold and the sweeps on a real store, with failures injected through
// SQLite: after any failure the mailbox and the store stay equal to a fresh open.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/mail_fixture.hpp"
#include "vantrel/mail/store/mail_state.hpp"
#include "vantrel/mail/store/mailbox_commit.hpp"
#include "vantrel/testing/store_faults.hpp"

namespace vantrel::mail {
namespace {

using testing::id_of;
using testing::mail_item;

using testing::kAliceAddress;
constexpr std::string_view kBobAddress = "bob@example.org";

class MailboxCommitTest : public testing::MailboxStoreTest {
 protected:
  void store_message(proto::MailItem item, std::size_t attachments = 0) {
    MailStoreTest::store_message(box, item, attachments);
  }
  static proto::MailItem received(const Id16& id, std::string_view sender, std::uint64_t date) {
    auto item = mail_item(id, date);
    item.origin = proto::MailOrigin::Received;
    item.sender = std::string(sender);
    return item;
  }
  std::size_t rows(std::string_view table) {
    auto ids = store::store_list_row_ids(st(), table);
    EXPECT_TRUE(ids.has_value());
    return ids ? ids->size() : 0;
  }
  bool has_row(std::string_view table, const store::RowId& id) {
    auto r = store::store_get_row(st(), table, id);
    EXPECT_TRUE(r.has_value());
    return r && r->has_value();
  }
  // The committed part of the mailbox equals what a fresh open reads.
  void expect_equals_store(const Mailbox& m) {
    auto fresh = open_mailbox(st());
    ASSERT_TRUE(fresh.has_value()) << describe(fresh.error());
    EXPECT_EQ(m.refs, fresh->refs);
    EXPECT_EQ(m.retention, fresh->retention);
    EXPECT_EQ(m.privacy, fresh->privacy);
  }
  std::vector<proto::MailItem> index_of(const Mailbox& m) {
    std::vector<proto::MailItem> out;
    for (const auto& s : m.shards)
      for (const auto& [id, item] : *s) out.push_back(item);
    return out;
  }
};

TEST_F(MailboxCommitTest, RemovalsTombstonesAndBounds) {
  store_message(received(id_of(1), kAliceAddress, 10), 2);
  store_message(received(id_of(2), kAliceAddress, 10));
  auto sent = mail_item(id_of(3), 10);
  sent.origin = proto::MailOrigin::Sent;
  store_message(sent);
  // Added and removed before any commit: never stored, nothing written for it.
  mailbox_index_insert(box, mail_item(id_of(4)));
  const std::vector<Id16> ids{id_of(1), id_of(2), id_of(3), id_of(4)};
  ASSERT_EQ(mailbox_range(box, ids).size(), 4u);
  auto r = mailbox_commit(box, st(), 500);
  ASSERT_TRUE(r.has_value()) << describe(r.error());
  EXPECT_EQ(r->removed, (std::vector<Id16>{id_of(1), id_of(2), id_of(3)}));
  EXPECT_EQ(r->items_deleted, 5u);
  EXPECT_EQ(rows(tables::kMailItem.name), 0u);
  // Two received messages of one key give two tombstones; the sent one leaves none.
  EXPECT_EQ(rows(tables::kMailTomb.name), 2u);
  EXPECT_TRUE(has_row(tables::kMailTomb.name, tombstone_row_id(kAliceAddress, id_of(1))));
  EXPECT_TRUE(box.refs.empty());
  EXPECT_TRUE(box.pending == PendingChanges{});
  expect_equals_store(box);

  // A second tombstone of the same key and id keeps the first time.
  auto again = delete_message_by_key(box, st(), kAliceAddress, id_of(1), 900);
  ASSERT_TRUE(again.has_value());
  auto row =
      store::store_get_row(st(), tables::kMailTomb.name, tombstone_row_id(kAliceAddress, id_of(1)));
  ASSERT_TRUE(row && row->has_value());
  auto tomb = proto::decode_versioned<proto::TombstoneRecord>((*row)->payload);
  ASSERT_TRUE(tomb.has_value());
  EXPECT_EQ(tomb->deleted_at, 500u);

  // 101 attachments: TooLarge "attachments", nothing written, nothing lost.
  store_message(received(id_of(5), kAliceAddress, 10));
  for (int i = 0; i < 101; ++i) box.refs[id_of(5)].attachments.push_back(new_item());
  box.pending.changed.insert(id_of(5));
  auto big = mailbox_commit(box, st(), 500);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error(), MailStoreError(store::StoreError::too_large("attachments")));
  EXPECT_TRUE(box.pending.changed.contains(id_of(5)));
}

// One fault per write of a commit: the store and the mailbox stay as a fresh open reads them,
// and the retry after the fault is gone commits everything.
TEST_F(MailboxCommitTest, InjectedFailuresLeaveMemoryAndStoreEqual) {
  struct Case {
    const char* name;
    std::function<void(store::Connection&)> inject;
  };
  const std::vector<Case> cases{
      {"retention row",
       [](store::Connection& c) { vantrel::testing::fail_nth_row_insert(c, "mail_state", 1); }},
      {"new mail row",
       [](store::Connection& c) { vantrel::testing::fail_nth_row_insert(c, "mail_item", 1); }},
      {"tombstone",
       [](store::Connection& c) { vantrel::testing::fail_nth_row_insert(c, "mail_tomb", 1); }},
      {"item deletion (bucket save)",
       [](store::Connection& c) { vantrel::testing::fail_bucket_saves(c); }},
      {"commit",
       [](store::Connection& c) { vantrel::testing::fail_commit_after_insert(c, "mail_tomb"); }}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint8_t base = static_cast<std::uint8_t>(10 * (&c - cases.data()) + 10);
    store_message(received(id_of(base), kAliceAddress, 10), 2);
    store_message(received(id_of(base + 1), kAliceAddress, 10), 1);
    auto before = open_mailbox(st());
    ASSERT_TRUE(before.has_value());

    // A batch: one removal, one strip, one new message, the meta and a retention record.
    ASSERT_EQ(mailbox_range(box, std::vector<Id16>{id_of(base)}).size(), 1u);
    mailbox_index_insert(box, mail_item(id_of(base + 2)));
    box.pending.changed.insert(id_of(base + 2));
    meta_for_write(box).node_counter += 1;
    const std::vector<Id16> strip{id_of(base + 1)};
    auto retention = proto::encode_retention_record(proto::RetentionRecord{});
    ASSERT_TRUE(retention.has_value());

    c.inject(st().connection);
    auto failed = mailbox_commit(box, st(), 100, strip, *retention);
    ASSERT_FALSE(failed.has_value());
    expect_equals_store(box);
    EXPECT_EQ(box.refs, before->refs);
    EXPECT_TRUE(box.pending.removed.contains(id_of(base)));
    EXPECT_TRUE(box.pending.changed.contains(id_of(base + 2)));
    EXPECT_TRUE(box.pending.meta_dirty);
    EXPECT_TRUE(has_row(tables::kMailItem.name, id_of(base)));

    // Temporary faults go with the connection.
    close();
    open();
    auto done = mailbox_commit(box, st(), 100, strip, *retention);
    ASSERT_TRUE(done.has_value()) << describe(done.error());
    EXPECT_EQ(done->removed, std::vector<Id16>{id_of(base)});
    EXPECT_EQ(done->stripped, strip);
    EXPECT_EQ(done->items_deleted, 4u);
    expect_equals_store(box);
    auto fresh = open_mailbox(st());
    ASSERT_TRUE(fresh.has_value());
    EXPECT_EQ(index_of(box), index_of(*fresh));
    EXPECT_EQ(*fresh->meta, *box.meta);
    EXPECT_FALSE(has_row(tables::kMailItem.name, id_of(base)));
    EXPECT_TRUE(box.refs.at(id_of(base + 1)).attachments.empty());
  }
}

TEST_F(MailboxCommitTest, HeldMessagesStayThroughCommitAndRestart) {
  store_message(received(id_of(1), kAliceAddress, 10), 1);
  store_message(received(id_of(2), kAliceAddress, 10));
  ASSERT_TRUE(set_hold_policy(box, st(), HoldPolicy{{}, {}, 3600, true}, 100).has_value());

  // Removing a held message directly: the rest of the batch commits, the commit answers Held.
  proto::MailItem moved = *mailbox_find(box, id_of(2));
  moved.folder = proto::FolderRef::of(proto::FolderRef::kTrash);
  mailbox_index_insert(box, moved);
  box.pending.changed.insert(id_of(2));
  ASSERT_EQ(mailbox_range(box, std::vector<Id16>{id_of(1)}).size(), 1u);
  auto r = mailbox_commit(box, st(), 100);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), MailStoreError(store::StoreError::held()));
  EXPECT_NE(mailbox_find(box, id_of(1)), nullptr);
  EXPECT_TRUE(has_row(tables::kMailItem.name, id_of(1)));
  EXPECT_EQ(box.refs.at(id_of(1)).attachments.size(), 1u);
  EXPECT_EQ(rows(tables::kMailTomb.name), 0u);
  EXPECT_TRUE(box.pending == PendingChanges{});
  expect_equals_store(box);
  auto fresh = open_mailbox(st());
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(mailbox_find(*fresh, id_of(2))->folder.number, proto::FolderRef::kTrash);

  // The hold outlives a restart: emptying the trash keeps the held message.
  close();
  open();
  reopen_mailbox();
  EXPECT_TRUE(box.retention.hold_all);
  EXPECT_EQ(box.retention.trash_age, std::optional<std::uint64_t>{3600});
  EXPECT_TRUE(store::held_items(st()).empty());
  auto emptied = empty_trash(box, st(), 200);
  ASSERT_TRUE(emptied.has_value()) << describe(emptied.error());
  EXPECT_TRUE(emptied->removed.empty());
  EXPECT_NE(mailbox_find(box, id_of(2)), nullptr);
  EXPECT_TRUE(has_row(tables::kMailItem.name, id_of(2)));

  // Released, the trash goes.
  ASSERT_TRUE(set_hold_policy(box, st(), HoldPolicy{}, 300).has_value());
  auto gone = empty_trash(box, st(), 300);
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(gone->removed, std::vector<Id16>{id_of(2)});
  expect_equals_store(box);
}

TEST_F(MailboxCommitTest, DeleteByKeyIsBoundToTheSender) {
  store_message(received(id_of(1), kAliceAddress, 10));
  // Another byte of the key, or another peer's key: a tombstone, the message stays.
  std::string near(kAliceAddress);
  near.back() = 'h';
  for (std::string_view key : {std::string_view(near), kBobAddress}) {
    auto r = delete_message_by_key(box, st(), key, id_of(1), 50);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->removed.empty());
    EXPECT_NE(mailbox_find(box, id_of(1)), nullptr);
    EXPECT_TRUE(has_row(tables::kMailTomb.name, tombstone_row_id(key, id_of(1))));
  }
  auto r = delete_message_by_key(box, st(), kAliceAddress, id_of(1), 60);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->removed, std::vector<Id16>{id_of(1)});

  // Requests for absent messages: one sender keeps at most 1,000 tombstones, the oldest goes.
  const std::size_t before = rows(tables::kMailTomb.name);
  for (std::uint32_t i = 0; i < 1001; ++i) {
    Id16 id = id_of(0x80);
    id[1] = static_cast<std::uint8_t>(i >> 8);
    id[2] = static_cast<std::uint8_t>(i);
    ASSERT_TRUE(delete_message_by_key(box, st(), kBobAddress, id, 100 + i).has_value());
  }
  EXPECT_EQ(rows(tables::kMailTomb.name), before + 1000 - 1);  // bob's first one went too
  EXPECT_FALSE(has_row(tables::kMailTomb.name, tombstone_row_id(kBobAddress, id_of(1))));
  Id16 second = id_of(0x80);
  EXPECT_FALSE(has_row(tables::kMailTomb.name, tombstone_row_id(kBobAddress, second)));
  second[2] = 1;
  EXPECT_TRUE(has_row(tables::kMailTomb.name, tombstone_row_id(kBobAddress, second)));
  EXPECT_TRUE(has_row(tables::kMailTomb.name, tombstone_row_id(near, id_of(1))));
}

TEST_F(MailboxCommitTest, AttachmentSweep) {
  constexpr std::uint64_t now = 100'000'000;
  store_message(received(id_of(1), kAliceAddress, now - 7'776'000), 1);
  store_message(received(id_of(2), kAliceAddress, now - 7'776'001), 1);
  auto r = set_mail_privacy(box, st(), false, proto::AttachmentPolicy::Last90Days, now);
  ASSERT_TRUE(r.has_value()) << describe(r.error());
  EXPECT_EQ(r->stripped, std::vector<Id16>{id_of(2)});
  EXPECT_EQ(box.refs.at(id_of(1)).attachments.size(), 1u);
  EXPECT_TRUE(box.refs.at(id_of(2)).attachments.empty());
  expect_equals_store(box);

  // Once a day: 86,399 s later nothing runs, after a privacy change it runs at once.
  store_message(received(id_of(3), kAliceAddress, 0), 1);
  EXPECT_TRUE(attachment_sweep(box, st(), now + 86'399)->stripped.empty());
  r = set_mail_privacy(box, st(), true, proto::AttachmentPolicy::Last90Days, now + 86'399);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->stripped, (std::vector<Id16>{id_of(1), id_of(3)}));

  // A failed sweep runs again at the next try.
  store_message(received(id_of(4), kAliceAddress, 0), 1);
  box.last_attachment_sweep.reset();
  {
    const vantrel::testing::WriteLockHolder lock(db_path());
    EXPECT_FALSE(attachment_sweep(box, st(), now + 90'000).has_value());
  }
  EXPECT_FALSE(box.last_attachment_sweep.has_value());
  expect_equals_store(box);
  auto again = attachment_sweep(box, st(), now + 90'000);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->stripped, std::vector<Id16>{id_of(4)});
}

TEST_F(MailboxCommitTest, RetentionSweepOncePerDay) {
  store_message(received(id_of(1), kAliceAddress, 10));
  store_message(received(id_of(2), kAliceAddress, 10), 1);
  // A two-rule pass: delete id 1, strip id 2.
  int runs = 0;
  const RetentionPass pass = [&](Mailbox& m, std::uint64_t) {
    ++runs;
    (void)mailbox_range(m, std::vector<Id16>{id_of(1)});
    return RetentionPassOutcome{{{3, id_of(1)}, {4, id_of(2)}}, {id_of(2)}};
  };
  auto first = retention_sweep(box, st(), 1000, false, pass);
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ((*first)->commit.removed, std::vector<Id16>{id_of(1)});
  EXPECT_EQ((*first)->commit.stripped, std::vector<Id16>{id_of(2)});
  EXPECT_EQ(box.retention.record.last_run, std::optional<std::uint64_t>{1000});
  expect_equals_store(box);

  auto early = retention_sweep(box, st(), 1000 + 86'399, false, pass);
  ASSERT_TRUE(early.has_value());
  EXPECT_FALSE(early->has_value());
  // A failed commit keeps the stored record, so the sweep runs again.
  {
    const vantrel::testing::WriteLockHolder lock(db_path());
    auto due = retention_sweep(box, st(), 1000 + 86'400, false, pass);
    EXPECT_FALSE(due.has_value());
  }
  EXPECT_EQ(runs, 2);
  expect_equals_store(box);
  auto retry = retention_sweep(box, st(), 1000 + 86'400, false, pass);
  ASSERT_TRUE(retry.has_value() && retry->has_value());
  EXPECT_EQ(runs, 3);
  EXPECT_EQ(box.retention.record.last_run, std::optional<std::uint64_t>{1000 + 86'400});
  expect_equals_store(box);
}

}  // namespace
}  // namespace vantrel::mail
