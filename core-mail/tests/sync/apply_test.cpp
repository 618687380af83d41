/*
 * Exercises how a replica takes signed ops from others: which ops are accepted, which value wins
 * and what the outcome reports. A test lets one replica change its mail and record that, or signs
 * a single op, then hands the ops to another replica and compares the outcome with the mailbox
 * behind it. Replicas are made known to each other through trust_all first, and changes are
 * recorded before own_ops is read. Two tests also reopen the replica, to compare what was stored
 * and not only what is in memory.
 */
#include <gtest/gtest.h>

#include "support/replica_fixture.hpp"
#include "vantrel/mail/mailbox/snippets.hpp"
#include "vantrel/mail/sync/recorder.hpp"
#include "vantrel/store/database.hpp"

namespace vantrel::mail {
namespace {

using testing::id_of;
using testing::kSyncNow;
using testing::path_op;
using testing::Replica;
namespace change = sync::change;

proto::MailItem received(const Id16& id) {
  proto::MailItem item = testing::mail_item(id, kSyncNow - 100);
  item.sender = "bob@example.org";
  return item;
}

change::ItemFlag starred(const Id16& id, bool on) {
  return change::ItemFlag{id, sync::FlagKind::Starred, on};
}

class SyncApplyTest : public ::testing::Test {
 protected:
  SyncApplyTest() : a(0), b(1), c(2) { testing::trust_all({&a, &b, &c}); }

  // `a` lists the item and records it; `c` takes a's ops.
  void share_item(const Id16& id) {
    a.add(received(id));
    a.record();
    // Only c takes the list, so x is then on a and c; b never lists it, yet can still sign ops
    // that name it.
    ASSERT_EQ(c.apply(a.own_ops()).accepted_count, a.own_ops().size());
    ASSERT_NE(c.item(id), nullptr);
  }

  Replica a, b, c;
};

TEST_F(SyncApplyTest, TheLaterStampWinsInEitherArrivalOrder) {
  const Id16 x = id_of(0x10, 1);
  share_item(x);
  struct Case {
    std::uint64_t a_time, b_time;
    bool expected;
  };
  // In the first case b signs at +20, after a's +10, so b's false wins; in the second a's +30 is
  // the later stamp and true wins. A rule that favoured one signer would fail one of the two.
  for (const Case k :
       {Case{kSyncNow + 10, kSyncNow + 20, false}, Case{kSyncNow + 30, kSyncNow + 20, true}}) {
    const sync::SyncOpRef from_a = a.sign(starred(x, true), k.a_time);
    const sync::SyncOpRef from_b = b.sign(starred(x, false), k.b_time);
    for (const bool a_first : {true, false}) {
      // Each arrival order gets a new replica that has seen neither flag op; with a shared one,
      // the stamp kept from the first order would already decide the second.
      Replica d(3);
      testing::trust_all({&a, &b, &c, &d});
      ASSERT_EQ(d.apply(a.own_ops()).accepted_count, a.own_ops().size());
      // The apply time +40 lies after both stamps in each case, so neither op counts as coming
      // from the future.
      d.apply({a_first ? from_a : from_b}, kSyncNow + 40);
      d.apply({a_first ? from_b : from_a}, kSyncNow + 40);
      ASSERT_NE(d.item(x), nullptr);
      EXPECT_EQ(d.item(x)->starred, k.expected) << k.a_time << " a first " << a_first;
    }
  }
}

TEST_F(SyncApplyTest, RefusedOpsClearAllAcceptedAndTheRestIsApplied) {
  const Id16 x = id_of(0x11, 1);
  share_item(x);
  Replica stranger(4);  // not in c's device map
  struct Case {
    const char* name;
    bool stranger;
    std::uint64_t ahead;
    bool accepted;
  };
  // Passed to sign as well: a's op has the time kSyncNow in all three rounds, so the growing round
  // is what sets a later op above an earlier one.
  std::uint32_t round = 0;
  // The accepted case has to stay last. Its op leaves x pinned on c, and the rows before it expect
  // pinned to be still false. The ahead values are seconds: 7'200 is refused and 3'540 is taken.
  for (const Case k :
       {Case{"unknown replica", true, 0, false}, Case{"two hours ahead", false, 7'200, false},
        Case{"59 minutes ahead", false, 3'540, true}}) {
    ++round;
    // Alternates true, false, true over the rounds, so a good op that was dropped in the second or
    // third round would show as the value left by the round before.
    const bool keep = round % 2 == 1;
    Replica& signer = k.stranger ? stranger : b;
    const sync::SyncOpRef odd =
        signer.sign(change::ItemFlag{x, sync::FlagKind::Pinned, true}, kSyncNow + k.ahead, round);
    const sync::SyncOpRef good =
        a.sign(change::ItemFlag{x, sync::FlagKind::Kept, keep}, kSyncNow, round);
    const SyncApplyOutcome out = c.apply({odd, good});
    EXPECT_EQ(out.all_accepted, k.accepted) << k.name;
    EXPECT_EQ(out.accepted_count, k.accepted ? 2u : 1u) << k.name;
    EXPECT_EQ(c.item(x)->pinned, k.accepted) << k.name;
    EXPECT_EQ(c.item(x)->kept, keep) << k.name;  // the other op of the list
  }
}

TEST_F(SyncApplyTest, MetaReadReceiptsAndStrippedAttachments) {
  // A meta value that carries folders: the templates come, the folders do not.
  proto::MailboxMeta meta;
  meta.folders.emplace(7, proto::FolderEntry{"Projects", std::nullopt, std::nullopt});
  meta.templates.push_back(proto::Snippet{"greeting", proto::Bytes{'h', 'i'}});
  meta.node_counter = 9;
  const auto stored_form = encode_meta(meta).value();
  SyncApplyOutcome out = c.apply({a.sign(path_op(kMetaKey, stored_form), kSyncNow)});
  EXPECT_EQ(out.accepted_count, 1u);
  EXPECT_TRUE(c.mail.mailbox.meta->folders.empty());
  ASSERT_EQ(c.mail.mailbox.meta->templates.size(), 1u);
  EXPECT_EQ(c.mail.mailbox.meta->templates[0].name, "greeting");
  // The counter is taken from the same value whose folders were dropped, so the meta is merged
  // field by field and not refused as a whole.
  EXPECT_EQ(c.mail.mailbox.meta->node_counter, 9u);

  // Read receipts: the single byte 1 is on, two bytes are off.
  c.apply({a.sign(path_op(kReadReceiptsKey, proto::Bytes{1}), kSyncNow + 1)});
  EXPECT_TRUE(c.mail.mailbox.privacy.read_receipts);
  // The later stamp is needed for this op to replace the one before it, and starting from on makes
  // the change to off visible.
  c.apply({a.sign(path_op(kReadReceiptsKey, proto::Bytes{1, 0}), kSyncNow + 2)});
  EXPECT_FALSE(c.mail.mailbox.privacy.read_receipts);

  // Attachments removed on another device: the item is rebuilt and its attachment items go.
  const Id16 x = id_of(0x12, 1);
  proto::MailItem with = received(x);
  with.has_attachments = true;
  a.add(with);
  a.record();
  // c lists the item itself, with two attachment items, so that there is something local for the
  // removal to clear.
  c.add(with, 2);
  c.record();
  ASSERT_EQ(c.mail.mailbox.refs.at(x).attachments.size(), 2u);
  out = c.apply({a.sign(change::ItemAttachmentsRemoved{x}, kSyncNow + 3)});
  EXPECT_FALSE(c.item(x)->has_attachments);
  EXPECT_TRUE(c.mail.mailbox.refs.at(x).attachments.empty());
  EXPECT_EQ(out.changed_ids, std::vector<Id16>{x});
}

TEST_F(SyncApplyTest, TheSameListTwiceChangesNothing) {
  const Id16 x = id_of(0x13, 1);
  a.add(received(x));
  a.change(x, [](proto::MailItem& i) { i.starred = true; });
  a.record();
  const auto ops = a.own_ops();
  const SyncApplyOutcome first = c.apply(ops);
  EXPECT_EQ(first.accepted_count, ops.size());
  // x is named once, however many ops of the list touch it.
  EXPECT_EQ(first.changed_ids, std::vector<Id16>{x});
  const proto::MailItem before = *c.item(x);
  const SyncApplyOutcome second = c.apply(ops);
  // accepted_count covers only ops that are new to the log, while all_accepted turns false only
  // for refused ones. A repeated op is neither, hence zero accepted together with all_accepted
  // true.
  EXPECT_EQ(second.accepted_count, 0u);
  EXPECT_TRUE(second.all_accepted);
  EXPECT_TRUE(second.changed_ids.empty());
  EXPECT_EQ(second.change_count, 0u);
  EXPECT_EQ(*c.item(x), before);
  // A repeated batch must not leave the log waiting to be written either, or each repeat would
  // cost a write.
  EXPECT_FALSE(c.log().dirty);
  EXPECT_TRUE(c.log().pending_put.empty());
}

TEST_F(SyncApplyTest, RemovalsAndNoticesAreReported) {
  const Id16 x = id_of(0x14, 1);
  share_item(x);
  // One list with four kinds of effect. The last three are path ops told apart by their key:
  // app/theme sets app_data_changed, sync/hub/x sets hub_changed, and account/deleted hands its
  // bytes on unchanged.
  const SyncApplyOutcome out =
      c.apply({a.sign(change::ItemRemoved{x}, kSyncNow + 1),
               a.sign(path_op("app/theme", proto::Bytes{1}), kSyncNow + 2),
               a.sign(path_op("sync/hub/x", proto::Bytes{1}), kSyncNow + 3),
               a.sign(path_op("account/deleted", proto::Bytes{4, 2}), kSyncNow + 4)});
  EXPECT_EQ(out.accepted_count, 4u);
  EXPECT_EQ(out.removed_ids, std::vector<Id16>{x});
  EXPECT_EQ(c.item(x), nullptr);
  EXPECT_TRUE(out.app_data_changed);
  EXPECT_TRUE(out.hub_changed);
  EXPECT_EQ(out.account_deleted, (proto::Bytes{4, 2}));
}

// A removal another device made never takes a message the hold keeps here: the hold was set
// before the message arrived, so only the removal itself can tell that it is held. A message the
// hold period no longer covers goes as any other.
TEST_F(SyncApplyTest, ASyncedRemovalKeepsTheHeldMessages) {
  constexpr std::uint64_t kDay = 86'400;
  struct Case {
    const char* name;
    HoldPolicy hold;
    std::uint64_t age;
    bool kept;
  };
  // Ages and periods are in seconds. A message 100 seconds old is well inside 30 days, while one
  // of 31 days is a day past the period and may go.
  const Case cases[] = {
      {"everything held", HoldPolicy{std::nullopt, std::nullopt, std::nullopt, true}, 100, true},
      {"younger than the hold period", HoldPolicy{30 * kDay, std::nullopt, std::nullopt, false},
       100, true},
      {"older than the hold period", HoldPolicy{30 * kDay, std::nullopt, std::nullopt, false},
       31 * kDay, false},
  };
  std::uint8_t n = 0x30;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Each case has its own pair of replicas, so the hold policy set for one row cannot reach the
    // next.
    Replica a2(0), c2(2);
    testing::trust_all({&a2, &c2});
    ASSERT_TRUE(set_hold_policy(c2.mail.mailbox, c2.st(), k.hold, kSyncNow));
    const Id16 x = id_of(++n, 1);
    proto::MailItem item = received(x);
    item.date = kSyncNow - k.age;
    a2.add(item);
    a2.record();
    ASSERT_EQ(c2.apply(a2.own_ops()).accepted_count, a2.own_ops().size());
    ASSERT_NE(c2.item(x), nullptr);

    const SyncApplyOutcome out = c2.apply({a2.sign(change::ItemRemoved{x}, kSyncNow + 1)});
    // The removal counts as accepted even where the hold keeps the message: the op enters the log,
    // and only its effect on the mailbox is withheld.
    EXPECT_EQ(out.accepted_count, 1u);
    EXPECT_EQ(c2.item(x) != nullptr, k.kept);
    // What the store holds, read again from it.
    c2.reopen();
    EXPECT_EQ(c2.item(x) != nullptr, k.kept);
  }
}

TEST_F(SyncApplyTest, TheJobWithoutASyncStateDropsTheOps) {
  MailState bare;
  // The op list is empty, so the error can come only from the missing sync state and not from an
  // op.
  auto job = apply_synced_ops_job(std::make_shared<const std::vector<sync::SyncOpRef>>());
  auto r = job(bare, c.st(), StoreJobEnv{c.own(), kSyncNow});
  ASSERT_FALSE(r.has_value());
  const auto* codec = std::get_if<delivery_error::SyncCodec>(&r.error().value);
  ASSERT_NE(codec, nullptr);
  EXPECT_EQ(codec->error.kind, sync::SyncError::Kind::NotLoaded);
}

// A stop between the mailbox's commit and the log's flush: the mail changes stay, the ops do not;
// after a restart the same batch comes again and applies without effect on the mail.
TEST_F(SyncApplyTest, ABatchWhoseLogWasNotSavedAppliesAgainAfterARestart) {
  const Id16 x = id_of(0x15, 1);
  a.add(received(x));
  a.change(x, [](proto::MailItem& i) {
    i.starred = true;
    i.folder = proto::FolderRef::of(proto::FolderRef::kArchive);
  });
  a.record();
  const auto ops = a.own_ops();
  // The trigger aborts only inserts of sync_op rows, so the mailbox's own rows still go in. Being
  // a TEMP trigger it ends with its connection, which is why the apply after reopen() can save the
  // log.
  ASSERT_TRUE(
      store::execute_statement(c.st().connection,
                               "CREATE TEMP TRIGGER fail_log BEFORE INSERT ON main.sealed_row "
                               "WHEN NEW.tbl = 'sync_op' "
                               "BEGIN SELECT RAISE(ABORT, 'stopped before the flush'); END;")
          .has_value());
  // Called directly and not through c.apply, because here the failure itself is the expected
  // result.
  auto stopped = apply_synced_ops(c.ctx(), c.st(), c.mail, ops, kSyncNow);
  ASSERT_FALSE(stopped.has_value());
  c.reopen();
  ASSERT_NE(c.item(x), nullptr);  // the mailbox commit stayed (the restart's recording took it)
  const SyncApplyOutcome again = c.apply(ops);
  EXPECT_TRUE(again.all_accepted);
  EXPECT_TRUE(again.changed_ids.empty());  // nothing left to change
  EXPECT_EQ(*c.item(x), *a.item(x));
  // This second restart shows that the repeated batch did reach the store: the item is unchanged
  // and the log can answer for its ItemMeta key.
  c.reopen();
  EXPECT_EQ(*c.item(x), *a.item(x));
  EXPECT_NE(sync::sync_state_get(c.log(), sync::key::ItemMeta{x}), nullptr);
}

}  // namespace
}  // namespace vantrel::mail
