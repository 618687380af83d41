/*
 * Checks which sync changes are derived from a mailbox. A test alters the mailbox through the
 * fixture or through mailbox calls followed by a commit, and record() then returns the changes
 * that were added to the log. Each recording becomes the base for the next, so a second call
 * yields only the difference and the order of steps matters. The journal says which items and
 * settings to look at, while full_resync has all items compared once.
 */
#include "vantrel/mail/sync/recorder.hpp"

#include <gtest/gtest.h>

#include <variant>

#include "support/sync_fixture.hpp"
#include "vantrel/mail/mailbox/trees.hpp"
#include "vantrel/testing/store_faults.hpp"

namespace vantrel::mail {
namespace {

using testing::changes_of;
using testing::id_of;
using testing::mail_item;
using testing::path_key_of;
namespace change = sync::change;

class SyncRecorderTest : public testing::SyncedMailTest {};

TEST_F(SyncRecorderTest, NewUnreadInboxMessageIsOneMetaThenReadIsOneFlag) {
  const Id16 id = id_of(0x10, 1);
  add(mail_item(id));
  auto first = record();
  // An unread message in the inbox matches the defaults of a received item, so its meta says
  // everything and no flag or folder change accompanies it.
  ASSERT_EQ(first.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<change::ItemMeta>(first[0]));
  EXPECT_EQ(std::get<change::ItemMeta>(first[0]).item_id, id);

  change(id, [](proto::MailItem& i) { i.read = true; });
  auto second = record();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(std::get<change::ItemFlag>(second[0]),
            (change::ItemFlag{id, sync::FlagKind::Read, true}));
}

TEST_F(SyncRecorderTest, ItemsAgainstTheirDefaultsAndBounds) {
  // The shape function alters a standard item before it is added, and check receives what the
  // recording produced.
  struct Case {
    const char* name;
    std::function<void(proto::MailItem&)> shape;
    std::function<void(const std::vector<sync::SyncChange>&)> check;
  };
  const Case cases[] = {
      {"unread sent item",
       [](proto::MailItem& i) {
         i.origin = proto::MailOrigin::Sent;
         i.folder = proto::FolderRef::of(proto::FolderRef::kSent);
       },
       [](const auto& got) {
         // A sent item is taken to be read and filed in the sent folder unless told otherwise.
         // This one is unread, so a Read flag of false is needed, while its folder needs no
         // change.
         ASSERT_EQ(got.size(), 2u);
         EXPECT_TRUE(std::holds_alternative<change::ItemMeta>(got[0]));
         EXPECT_EQ(std::get<change::ItemFlag>(got[1]).value, false);
       }},
      {"outbox item without attachments",
       [](proto::MailItem& i) {
         i.origin = proto::MailOrigin::Sent;
         i.folder = proto::FolderRef::of(proto::FolderRef::kOutbox);
       },
       [](const auto& got) { EXPECT_TRUE(got.empty()); }},
      {"101 references", [](proto::MailItem& i) { i.references.assign(101, id_of(0x77)); },
       [](const auto& got) {
         // A reference list over the bound is left out whole instead of being cut to fit, and the
         // meta is still recorded.
         auto metas = changes_of<change::ItemMeta>(got);
         ASSERT_EQ(metas.size(), 1u);
         EXPECT_EQ(metas[0].references.size(), 0u);
       }},
      {"1,001 labels and a long sender",
       [](proto::MailItem& i) {
         // The loop adds labels 0 to 1000, one more than 1,000. The labels change is dropped
         // entirely and the 129-byte sender is left absent, but neither keeps the meta from being
         // recorded.
         for (std::uint32_t l = 0; l < 1001; ++l) i.labels.insert(l);
         i.sender = std::string(129, 's');
       },
       [](const auto& got) {
         EXPECT_TRUE(changes_of<change::ItemLabels>(got).empty());
         auto metas = changes_of<change::ItemMeta>(got);
         ASSERT_EQ(metas.size(), 1u);
         EXPECT_FALSE(metas[0].sender.has_value());
       }},
      {"starred, labelled, snoozed, in a user folder",
       [](proto::MailItem& i) {
         i.starred = true;
         i.labels = {4, 2};
         i.snoozed_until = 99;
         i.folder = proto::FolderRef::user(3);
       },
       [](const auto& got) {
         // The changes of one item come in a fixed order, which the indexes rely on: meta, flag,
         // folder, labels, snooze. The labels given as 4, 2 come out sorted.
         ASSERT_EQ(got.size(), 5u);
         EXPECT_EQ(std::get<change::ItemFlag>(got[1]).flag, sync::FlagKind::Starred);
         EXPECT_TRUE(std::holds_alternative<sync::folder::User>(
             std::get<change::ItemFolder>(got[2]).folder));
         EXPECT_EQ(std::get<change::ItemLabels>(got[3]).labels.items(),
                   (std::vector<std::uint32_t>{2, 4}));
         EXPECT_EQ(std::get<change::ItemSnooze>(got[4]).until, 99u);
       }},
  };
  // All cases share one mailbox and one log, so each needs its own id; a reused one would be
  // compared with what an earlier case recorded.
  std::uint8_t n = 0x20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    proto::MailItem item = mail_item(id_of(n++, 2));
    c.shape(item);
    add(item);
    c.check(record());
  }
}

TEST_F(SyncRecorderTest, AttachmentRemovalIsRecordedOnceAndSizeAloneNever) {
  const Id16 plain = id_of(0x30, 1), with = id_of(0x31, 1);
  proto::MailItem a = mail_item(plain);
  proto::MailItem b = mail_item(with);
  b.has_attachments = true;
  add(a);
  add(b);
  ASSERT_EQ(record().size(), 2u);

  // Size travels in the meta, but a new size alone is no reason to record it again.
  change(plain, [](proto::MailItem& i) { i.size = 12345; });
  EXPECT_TRUE(record().empty());
  // Only the step from having attachments to having none is recorded; gaining them is not.
  change(plain, [](proto::MailItem& i) { i.has_attachments = true; });
  EXPECT_TRUE(record().empty());

  change(with, [](proto::MailItem& i) { i.has_attachments = false; });
  auto removed = record();
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(std::get<change::ItemAttachmentsRemoved>(removed[0]).item_id, with);
  // A later change to the same item yields its flag alone, so the removal already in the log is
  // not repeated.
  change(with, [](proto::MailItem& i) { i.kept = true; });
  auto later = record();
  ASSERT_EQ(later.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<change::ItemFlag>(later[0]));
}

TEST_F(SyncRecorderTest, DeletedFolderGetsItsDeletedKeyOnce) {
  auto folder = create_top_folder(mail.mailbox, "Projects");
  ASSERT_TRUE(folder.has_value());
  ASSERT_TRUE(mailbox_commit(mail.mailbox, st(), testing::kSyncNow).has_value());
  const std::string key = "mail/folder/" + std::to_string(folder->node);
  std::vector<std::string> keys;
  for (const auto& c : record()) keys.push_back(path_key_of(c));
  // A new folder needs its record and its parent key, even at the top level, and mail/meta comes
  // before them.
  EXPECT_EQ(keys, (std::vector<std::string>{"mail/meta", key, key + "/parent"}));

  ASSERT_TRUE(delete_folder(mail.mailbox, *folder, FolderDeleteMode::MoveUp).has_value());
  ASSERT_TRUE(mailbox_commit(mail.mailbox, st(), testing::kSyncNow).has_value());
  auto deleted = record();
  // Deletion adds one key and leaves the folder's record and parent as they are in the log.
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(path_key_of(deleted[0]), key + "/deleted");
  const auto mark = std::get<change::PathValue>(deleted[0]).value->view();
  EXPECT_EQ(proto::Bytes(mark.begin(), mark.end()), proto::Bytes{0x01});
  // The full pass finds the deleted key already in the log and does not write it again.
  ctx().full_resync = true;
  EXPECT_TRUE(record().empty());
}

TEST_F(SyncRecorderTest, RemovedIdIsNeverRecordedAgain) {
  const Id16 id = id_of(0x40, 1);
  add(mail_item(id));
  ASSERT_EQ(record().size(), 1u);
  const std::vector<Id16> ids{id};
  remove_items(mail.mailbox, ids);
  ASSERT_TRUE(mailbox_commit(mail.mailbox, st(), testing::kSyncNow).has_value());
  auto removed = record();
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(std::get<change::ItemRemoved>(removed[0]).item_id, id);

  // Removal is final for an id. The item is back in the mailbox and even starred, yet neither its
  // return nor its second removal produces a change.
  proto::MailItem again = mail_item(id);
  again.starred = true;
  add(again);
  EXPECT_TRUE(record().empty());
  remove_items(mail.mailbox, ids);
  ASSERT_TRUE(mailbox_commit(mail.mailbox, st(), testing::kSyncNow).has_value());
  EXPECT_TRUE(record().empty());
}

TEST_F(SyncRecorderTest, ReceiptsAndRetentionRules) {
  mail.mailbox.privacy.read_receipts = true;
  // The settings are assigned directly, so the journal flag that points the recorder to them has
  // to be set by hand. The same goes for the retention flag below.
  mail.mailbox.journal.privacy_changed = true;
  proto::RetentionEntry rule;
  rule.rule.older_than = 86400;
  rule.enabled = true;
  mail.mailbox.retention.record.rules[7] = rule;
  mail.mailbox.journal.retention_changed = true;
  auto got = record();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(path_key_of(got[0]), "mail/read_receipts");
  const auto& value = std::get<change::RetentionRuleValue>(got[1]);
  EXPECT_EQ(value.rule_id, 7u);
  // The recorded value holds the entire entry, so decoding it gives back an equal rule.
  EXPECT_EQ(proto::decode_versioned<proto::RetentionEntry>(value.value->view()), rule);

  // A rule that was recorded and is now gone from the mailbox yields a change without a value,
  // which is how its deletion is written.
  mail.mailbox.retention.record.rules.clear();
  mail.mailbox.journal.retention_changed = true;
  auto gone = record();
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_FALSE(std::get<change::RetentionRuleValue>(gone[0]).value.has_value());
}

TEST_F(SyncRecorderTest, NothingChangedSavesNothingAndKeepsTheStamp) {
  add(mail_item(id_of(0x50, 1)));
  ASSERT_EQ(record().size(), 1u);
  const auto stamp = testing::own_stamp(log(), own);
  // Any write to the log's tables would fail the recording now.
  vantrel::testing::fail_nth_row_insert(st().connection, sync::kOpTable, 1);
  vantrel::testing::fail_nth_row_update(st().connection, sync::kMetaTable, 1);
  // The journal names an item and the meta although nothing differs from the log. With the faults
  // armed, an empty result proves that the comparison comes before any write, even that of the
  // meta row.
  mail.mailbox.journal.changed.insert(id_of(0x50, 1));
  mail.mailbox.journal.meta_changed = true;
  EXPECT_TRUE(record().empty());
  EXPECT_EQ(testing::own_stamp(log(), own), stamp);
  // The faults do bite: a meta row to rewrite fails, and so does an op row.
  log().dirty = true;
  // Marking the log dirty forces its meta row to be written, which hits the update fault. The flag
  // is then cleared so that the next failure comes from the op row of a real change.
  EXPECT_FALSE(record_sync_changes(ctx(), st(), mail, testing::kSyncNow).has_value());
  log().dirty = false;
  change(id_of(0x50, 1), [](proto::MailItem& i) { i.read = true; });
  EXPECT_FALSE(record_sync_changes(ctx(), st(), mail, testing::kSyncNow).has_value());
}

TEST_F(SyncRecorderTest, FullResyncComparesEveryItemOnceAndIsCleared) {
  // With the journal off, the three items are added unnoticed, and switching it on again does not
  // bring them back. Only the full pass finds them.
  mail.mailbox.journal.on = false;
  for (std::uint8_t i = 0; i < 3; ++i) add(mail_item(id_of(0x60 + i, 1)));
  mail.mailbox.journal.on = true;
  EXPECT_TRUE(record().empty());
  ctx().full_resync = true;
  EXPECT_EQ(changes_of<change::ItemMeta>(record()).size(), 3u);
  EXPECT_FALSE(ctx().full_resync);
  // A second full pass compares the same items with the log and finds them equal, so asking for it
  // again costs no ops.
  ctx().full_resync = true;
  EXPECT_TRUE(record().empty());
}

}  // namespace
}  // namespace vantrel::mail
