// The content records of received and sent messages on a real store: the row operations, the
// attachment-list check, loading and repairing a message's record, storing late content, the
// fetch plan and incomplete count; the attachment chunks, their intake and the store jobs over
// both. Failures are injected through SQLite.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/mail_fixture.hpp"
#include "support/sealed_attachment.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/mail/delivery/mail_store_jobs.hpp"
#include "vantrel/mail/store/chunks.hpp"
#include "vantrel/mail/store/content_records.hpp"
#include "vantrel/mail/store/mail_state.hpp"
#include "vantrel/mail/store/mailbox_commit.hpp"
#include "vantrel/testing/store_faults.hpp"

namespace vantrel::mail {
namespace {

using testing::id_of;
using testing::mail_item;

using testing::kAliceAddress;
using testing::kMiB;

// Builds a descriptor with made-up digests, for tests that look at lists and records but never at
// chunk bytes. Byte 0 holds the tag and bytes 1 and 2 the index, so digests differ within one
// attachment and between attachments with different tags.
proto::AttachmentRef attachment(std::uint64_t size, std::uint8_t tag) {
  proto::AttachmentRef a;
  a.size = size;
  // Rounds up to whole chunks: 0 bytes give 0 digests, 10 bytes give 1, kMiB + 1 gives 2, and
  // 2147483648 gives 2048.
  std::vector<proto::Digest32> chunks((size + kMiB - 1) / kMiB);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    chunks[i][0] = tag;
    chunks[i][1] = static_cast<std::uint8_t>(i);
    // The low byte alone repeats after 256 chunks: index 256 gives 0 again, as index 0 does. The
    // high byte keeps the 2048 digests of a 2 GiB attachment distinct, which matters because a
    // repeated digest is refused.
    chunks[i][2] = static_cast<std::uint8_t>(i >> 8);
  }
  // The result is dereferenced unchecked, so callers must keep the chunk count within
  // kAttachmentMaxChunks.
  a.chunks = *proto::BoundedList<proto::Digest32, proto::kAttachmentMaxChunks>::from(chunks);
  return a;
}

// Builds a record as it looks before the store has seen it: the attachment descriptors are there,
// but attachment_items and content_complete keep their defaults until the store functions fill
// them in. The id goes in twice, on the record and on its content.
proto::MessageRecord record_of(const Id16& id, std::size_t attachments) {
  proto::MessageRecord r;
  r.message_id = id;
  r.sender_device = id_of(0xD0);
  r.sender = *proto::BoundedString<proto::kMailSenderMaxLen>::from(std::string(kAliceAddress));
  r.content.message_id = id;
  std::vector<proto::AttachmentRef> list;
  for (std::size_t i = 0; i < attachments; ++i) {
    // Ten bytes make exactly one chunk, and the tag i + 1 gives each attachment a digest of its
    // own.
    list.push_back(attachment(10, static_cast<std::uint8_t>(i + 1)));
  }
  r.content.attachments = *proto::AttachmentRefList::from(std::move(list));
  return r;
}

// Derives the folder from the origin so that the two agree. Only received items get a sender, the
// same address that record_of writes into the record.
proto::MailItem item_of(const Id16& id, proto::MailOrigin origin, std::uint64_t date = 1000) {
  auto item = mail_item(id, date);
  item.origin = origin;
  item.folder = proto::initial_folder(origin);
  if (origin == proto::MailOrigin::Received) item.sender = std::string(kAliceAddress);
  return item;
}

class ContentRecordsTest : public testing::MailboxStoreTest {
 protected:
  // A message the mailbox holds, with no content record.
  MailStoreRef add_message(const proto::MailItem& item, std::size_t attachments = 0) {
    return store_message(box, item, attachments);
  }
  // Opens the mailbox afresh from the store and compares its refs with the ones in memory, which
  // catches a change made on one side only. A failed ASSERT leaves only this helper, so the
  // calling test runs on.
  void expect_refs_equal_store() {
    auto fresh = open_mailbox(st());
    ASSERT_TRUE(fresh.has_value()) << describe(fresh.error());
    EXPECT_EQ(box.refs, fresh->refs);
  }
  // A failed listing returns 0 but is also recorded as a test failure, so a check that expects 0
  // rows cannot pass by accident.
  std::size_t rows(std::string_view table) {
    auto ids = store::store_list_row_ids(st(), table);
    EXPECT_TRUE(ids.has_value());
    return ids ? ids->size() : 0;
  }
};

TEST_F(ContentRecordsTest, InboxAndSentRows) {
  // A received record gets its item and one per attachment; complete only without attachments.
  for (std::size_t n : {0U, 2U}) {
    // The count also goes into the id, so the two passes use different messages and leave two
    // inbox rows behind, which the row count after the loop relies on.
    proto::MessageRecord rec = record_of(id_of(1, static_cast<std::uint8_t>(n)), n);
    // The record is captured by reference because storing it also fills in its attachment_items
    // and content_complete. The comparison with the loaded record below therefore covers the
    // filled-in fields too.
    auto items = store::store_transaction(
        st(), [&](store::StoreTxn& txn) { return store_received_record(txn, rec); });
    ASSERT_TRUE(items.has_value());
    EXPECT_EQ(items->attachments.size(), n);
    EXPECT_EQ(rec.attachment_items.size(), n);
    EXPECT_EQ(rec.content_complete, n == 0);
    auto loaded = load_inbox_record(st(), inbox_row_id(rec));
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(*loaded, rec);
    // The same row read inside a transaction also yields the item that owns it. The result has two
    // layers: the outer one is empty when the transaction fails, the inner one when there is no
    // row.
    auto owned = store::store_transaction(
        st(), [&](store::StoreTxn& txn) { return txn_load_inbox_record(txn, inbox_row_id(rec)); });
    ASSERT_TRUE(owned.has_value() && owned->has_value());
    EXPECT_EQ((*owned)->item, items->item);
    // The same row again is AlreadyExists; an update replaces it in place.
    auto again = store::store_transaction(
        st(), [&](store::StoreTxn& txn) { return insert_inbox_record(txn, items->item, rec); });
    EXPECT_EQ(again.error(), store::StoreError::already_exists());
    rec.read = true;
    ASSERT_TRUE(put_inbox_record(st(), rec).has_value());
    EXPECT_TRUE((*load_inbox_record(st(), inbox_row_id(rec)))->read);
  }
  // No row: none, and an update is NotFound with nothing written.
  proto::MessageRecord absent = record_of(id_of(9), 0);
  EXPECT_EQ(*load_inbox_record(st(), inbox_row_id(absent)), std::nullopt);
  EXPECT_EQ(*load_sent_record(st(), absent.message_id), std::nullopt);
  EXPECT_EQ(put_inbox_record(st(), absent).error(), store::StoreError::not_found());
  // Still the two rows from the loop, so the refused update did not insert one.
  EXPECT_EQ(rows(tables::kInbox.name), 2U);

  // A sent record is inserted under the given item, then replaced keeping it.
  const store::ItemId owner = new_item();
  proto::MessageRecord sent = record_of(id_of(3), 0);
  ASSERT_TRUE(write_sent_record_txn(st(), owner, sent).has_value());
  sent.read = true;
  // A different item is passed on purpose. If the replacement took it over, the owner check below
  // would fail.
  ASSERT_TRUE(write_sent_record_txn(st(), new_item(), sent).has_value());
  auto row = store::store_get_row(st(), tables::kSentContent.name, sent.message_id);
  ASSERT_TRUE(row.has_value() && row->has_value());
  EXPECT_EQ((*row)->item, owner);
  EXPECT_EQ(**load_sent_record(st(), sent.message_id), sent);

  // A payload that does not decode names its table's record.
  testing::RowWrite junk_inbox{tables::kInbox.name, id_of(0x77), testing::bytes_of("junk")};
  testing::RowWrite junk_sent{tables::kSentContent.name, id_of(0x77), testing::bytes_of("junk")};
  // The rows are written directly, since the record functions could not produce a payload that
  // does not decode.
  write_rows({junk_inbox, junk_sent});
  EXPECT_EQ(load_inbox_record(st(), id_of(0x77)).error(),
            store::StoreError::malformed("inbox record"));
  EXPECT_EQ(load_sent_record(st(), id_of(0x77)).error(),
            store::StoreError::malformed("sent record"));
}

TEST_F(ContentRecordsTest, AttachmentListCheck) {
  auto repeated = attachment(3 * kMiB, 1);
  {
    auto chunks = repeated.chunks.items();
    // Three MiB need three digests and there are still three, so the count is right and only the
    // repetition can cause the refusal.
    chunks[2] = chunks[0];
    repeated.chunks =
        *proto::BoundedList<proto::Digest32, proto::kAttachmentMaxChunks>::from(std::move(chunks));
  }
  // Two digests are built for kMiB + 1 bytes, then the size drops to kMiB, which needs one. The
  // digests themselves are distinct, so only the disagreement between count and size is tested.
  auto miscounted = attachment(kMiB + 1, 1);
  miscounted.size = kMiB;
  auto huge = attachment(0, 1);
  huge.size = 2147483649;  // the chunk count is not looked at once the size is too large
  // Attachments of zero bytes have no digests, so a hundred equal ones contain no repeated digest
  // and only the number of attachments is tested.
  const std::vector<proto::AttachmentRef> full(100, attachment(0, 1));
  struct Case {
    const char* name;
    std::vector<proto::AttachmentRef> list;
    std::optional<AttachmentListError> error;
  };
  // Both size limits are inclusive. 2147483648 twice makes 4294967296, which passes, and one byte
  // more is refused. The tags 1, 2 and 3 keep the digests of these attachments apart, so size is
  // the only thing that can fail there.
  const std::vector<Case> cases = {
      {"empty", {}, std::nullopt},
      {"zero bytes", {attachment(0, 1)}, std::nullopt},
      {"exactly 2 GiB", {attachment(2147483648, 1)}, std::nullopt},
      {"2 GiB and one byte", {huge}, AttachmentListError::AttachmentsTooLarge},
      {"two of 2 GiB make 4 GiB",
       {attachment(2147483648, 1), attachment(2147483648, 2)},
       std::nullopt},
      {"over 4 GiB",
       {attachment(2147483648, 1), attachment(2147483648, 2), attachment(1, 3)},
       AttachmentListError::AttachmentsTooLarge},
      {"a chunk too few", {miscounted}, AttachmentListError::AttachmentsInvalid},
      {"a repeated digest", {repeated}, AttachmentListError::AttachmentsInvalid},
      {"100 attachments", full, std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = check_attachment_list(c.list);
    if (c.error) {
      // Stops the test on an unexpected success, because error() may only be read when there is no
      // value.
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(r.has_value()) << c.name;
    }
  }
  // One more than the longest accepted list, with entries that are each valid alone.
  std::vector<proto::AttachmentRef> too_many(101, attachment(0, 1));
  EXPECT_EQ(check_attachment_list(too_many).error(), AttachmentListError::TooManyAttachments);
}

TEST_F(ContentRecordsTest, StoreMessageContentAndLoad) {
  add_message(item_of(id_of(1), proto::MailOrigin::Received));
  add_message(item_of(id_of(2), proto::MailOrigin::Sent));
  add_message(item_of(id_of(3), proto::MailOrigin::Draft));
  add_message(item_of(id_of(4), proto::MailOrigin::Imported));

  // Nothing stored yet: none, and messages of other origins never take content.
  for (std::uint8_t i = 1; i <= 5; ++i) {
    // Id 5 was never added, so the loop covers an unknown message as well as four known ones
    // without content.
    EXPECT_EQ(*load_message_record(box, st(), id_of(i)), std::nullopt);
  }
  // False means that nothing was written and is not an error. A failure would leave the result
  // without a value, as in the fault case further down.
  EXPECT_FALSE(*store_message_content(box, st(), record_of(id_of(3), 1)));
  EXPECT_FALSE(*store_message_content(box, st(), record_of(id_of(4), 1)));
  EXPECT_FALSE(*store_message_content(box, st(), record_of(id_of(5), 1)));  // unknown

  // A received message takes its inbox row, its content id and one item per attachment.
  ASSERT_TRUE(*store_message_content(box, st(), record_of(id_of(1), 2)));
  // A copy, not a reference, because it is compared with the live ref after the second store
  // attempt.
  const MailStoreRef received = box.refs.at(id_of(1));
  ASSERT_TRUE(received.content_id.has_value());
  EXPECT_EQ(received.attachments.size(), 2U);
  EXPECT_EQ(received.delete_key, std::string(kAliceAddress));
  auto rec = load_message_record(box, st(), id_of(1));
  ASSERT_TRUE(rec.has_value() && rec->has_value());
  EXPECT_FALSE((*rec)->content_complete);
  EXPECT_EQ((*rec)->attachment_items.size(), 2U);
  for (std::size_t i = 0; i < 2; ++i) {
    // Record and ref must name the same items in the same order, since index i stands for the same
    // attachment in both.
    EXPECT_EQ((*rec)->attachment_items[i], received.attachments[i].bytes);
  }
  // The second time nothing is written.
  EXPECT_FALSE(*store_message_content(box, st(), record_of(id_of(1), 0)));
  EXPECT_EQ(box.refs.at(id_of(1)), received);

  // A sent message takes its sent_content row under its own item, once.
  ASSERT_TRUE(*store_message_content(box, st(), record_of(id_of(2), 0)));
  auto sent = load_message_record(box, st(), id_of(2));
  ASSERT_TRUE(sent.has_value() && sent->has_value());
  EXPECT_TRUE((*sent)->content_complete);
  // This record lists an attachment while the stored one has none, so it is refused because a row
  // exists and not because the two are equal.
  EXPECT_FALSE(*store_message_content(box, st(), record_of(id_of(2), 1)));
  auto row = store::store_get_row(st(), tables::kSentContent.name, id_of(2));
  EXPECT_EQ((*row)->item, box.refs.at(id_of(2)).item);
  expect_refs_equal_store();

  // A failed transaction leaves mailbox and store as they were; the retry stores it.
  add_message(item_of(id_of(6), proto::MailOrigin::Received));
  // Whole copy of the mailbox from before the failure, so that a partial change to the refs in
  // memory would show.
  const Mailbox before = box;
  vantrel::testing::fail_nth_row_insert(st().connection, "inbox", 1);
  EXPECT_FALSE(store_message_content(box, st(), record_of(id_of(6), 1)).has_value());
  EXPECT_EQ(box.refs, before.refs);
  expect_refs_equal_store();
  // The fault is a trigger in the database itself and stays there until it is dropped, so it has
  // to go before the retry.
  ASSERT_TRUE(store::execute_statement(st().connection, "DROP TRIGGER fault_row").has_value());
  EXPECT_TRUE(*store_message_content(box, st(), record_of(id_of(6), 1)));
  expect_refs_equal_store();
}

TEST_F(ContentRecordsTest, LoadWithAttachmentsRepairsAStrippedMessage) {
  add_message(item_of(id_of(1), proto::MailOrigin::Received));
  add_message(item_of(id_of(2), proto::MailOrigin::Sent));
  ASSERT_TRUE(*store_message_content(box, st(), record_of(id_of(1), 2)));
  ASSERT_TRUE(*store_message_content(box, st(), record_of(id_of(2), 0)));

  // Consistent records come back without a transaction, even while another holds the lock.
  {
    // While the lock is held no other connection can start a write, so a load that opened a write
    // transaction would fail here. The inner scope releases the lock before the commit below needs
    // it.
    const vantrel::testing::WriteLockHolder lock(db_path());
    auto plain = load_message_with_attachments(box, st(), id_of(2));
    ASSERT_TRUE(plain.has_value() && plain->has_value());
    auto whole = load_message_with_attachments(box, st(), id_of(1));
    ASSERT_TRUE(whole.has_value() && whole->has_value());
  }
  EXPECT_EQ(*load_message_with_attachments(box, st(), id_of(9)), std::nullopt);

  // A strip empties the ref and leaves the record listing two attachments.
  const std::vector<Id16> strip{id_of(1)};
  // Message 1 is committed as stripped. Its inbox row stays as it was, so ref and record now
  // disagree, and that is the state the repair has to recognise.
  ASSERT_TRUE(mailbox_commit(box, st(), 2000, strip).has_value());
  ASSERT_TRUE(box.refs.at(id_of(1)).attachments.empty());
  // Counted after the strip, so that the difference at the end shows only the items made by the
  // repair.
  const std::size_t items_before = st().item_count();

  // A failed repair changes nothing; the next one makes two new items and rewrites both rows.
  vantrel::testing::fail_bucket_saves(st().connection);
  // The load reports the failure instead of returning a record whose new items were never saved.
  // Memory and store both keep the stripped state, so a later load can try again.
  EXPECT_FALSE(load_message_with_attachments(box, st(), id_of(1)).has_value());
  EXPECT_TRUE(box.refs.at(id_of(1)).attachments.empty());
  expect_refs_equal_store();
  ASSERT_TRUE(store::execute_statement(st().connection, "DROP TRIGGER fault_bucket").has_value());

  auto repaired = load_message_with_attachments(box, st(), id_of(1));
  ASSERT_TRUE(repaired.has_value() && repaired->has_value());
  const MailStoreRef& ref = box.refs.at(id_of(1));
  ASSERT_EQ(ref.attachments.size(), 2U);
  EXPECT_FALSE((*repaired)->content_complete);
  for (std::size_t i = 0; i < 2; ++i) {
    // The repair has to put the same new ids into record and ref, in the same order, or chunks
    // would be looked up under the wrong item.
    EXPECT_EQ((*repaired)->attachment_items[i], ref.attachments[i].bytes);
  }
  // Exactly one new item for each of the two listed attachments, and none left over from the
  // failed attempt.
  EXPECT_EQ(st().item_count(), items_before + 2);
  // The returned record equals the stored row, so the repair was saved and not just applied to the
  // copy handed back.
  EXPECT_EQ(**load_inbox_record(st(), *ref.content_id), **repaired);
  expect_refs_equal_store();
}

TEST_F(ContentRecordsTest, StoreInboxRecordChoosesTheTable) {
  proto::MessageRecord unknown = record_of(id_of(7), 0);
  // An unknown message counts as success with nothing written, which the zero row count over both
  // tables confirms.
  EXPECT_TRUE(store_inbox_record(box, st(), unknown).has_value());
  EXPECT_EQ(rows(tables::kInbox.name) + rows(tables::kSentContent.name), 0U);

  // A sent message whose record was never written gets its first row, owned by its item.
  const MailStoreRef sent = add_message(item_of(id_of(2), proto::MailOrigin::Sent));
  // Here the call inserts, while for the received message below it replaces. The caller does not
  // say which table to use; that follows from the message's origin in the mailbox.
  ASSERT_TRUE(store_inbox_record(box, st(), record_of(id_of(2), 0)).has_value());
  auto row = store::store_get_row(st(), tables::kSentContent.name, id_of(2));
  ASSERT_TRUE(row.has_value() && row->has_value());
  EXPECT_EQ((*row)->item, sent.item);

  // A received message's row is replaced.
  add_message(item_of(id_of(1), proto::MailOrigin::Received));
  ASSERT_TRUE(*store_message_content(box, st(), record_of(id_of(1), 0)));
  // Only the read flag differs from the stored record, so the flag loaded at the end can only come
  // from this write.
  proto::MessageRecord read = record_of(id_of(1), 0);
  read.read = true;
  ASSERT_TRUE(store_inbox_record(box, st(), read).has_value());
  EXPECT_TRUE((**load_message_record(box, st(), id_of(1))).read);
}

TEST_F(ContentRecordsTest, FetchPlanBudgetAndPolicyAge) {
  constexpr std::uint64_t kNow = 100'000'000;
  box.privacy.attachments = proto::AttachmentPolicy::OnDemand;
  // Two on-demand messages with attachments and no record: 8 MiB, then 3 MiB.
  for (auto [i, size] : {std::pair{1, 8 * kMiB}, std::pair{2, 3 * kMiB}}) {
    auto item = item_of(id_of(static_cast<std::uint8_t>(i)), proto::MailOrigin::Received, 10);
    // Without a record the descriptors are unknown, so the plan depends on what the mail item
    // says: whether it has attachments, and its size as the amount to charge.
    item.has_attachments = true;
    item.size = size;
    add_message(item);
  }
  // In order: budget_applies, the budget in bytes, the current time, no_attachments,
  // beyond_policy.
  FetchPlanInput in{true, 10 * kMiB, kNow, false, true};
  auto plan = plan_fetch(box, st(), in);
  ASSERT_TRUE(plan.has_value());
  // The first message uses 8 of the 10 MiB and leaves 2, so the 3 MiB of the second do not fit. It
  // keeps its entry with false because its record is still missing and must be fetched, only
  // without attachments.
  const std::vector<FetchPlanEntry> want{{id_of(1), true}, {id_of(2), false}};
  EXPECT_EQ(plan->entries, want);
  EXPECT_EQ(plan->charged, 8 * kMiB);
  // Without the budget both are wanted and nothing is charged; without beyond_policy neither.
  in.budget_applies = false;
  plan = plan_fetch(box, st(), in);
  EXPECT_EQ(plan->entries, (std::vector<FetchPlanEntry>{{id_of(1), true}, {id_of(2), true}}));
  EXPECT_EQ(plan->charged, 0U);
  in.beyond_policy = false;
  plan = plan_fetch(box, st(), in);
  EXPECT_EQ(plan->entries, (std::vector<FetchPlanEntry>{{id_of(1), false}, {id_of(2), false}}));
  // A missing record is counted even when its attachments are not wanted.
  EXPECT_EQ(*count_incomplete(box, st(), false, kNow), 2U);
}

TEST_F(ContentRecordsTest, FetchPlanPolicyAge) {
  constexpr std::uint64_t kNow = 100'000'000;
  // "last90_days": 7,776,000 s of age wants the attachments, 7,776,001 s not unless exempt.
  box.privacy.attachments = proto::AttachmentPolicy::Last90Days;
  // The limit is 90 days of 86,400 s. The second and third message have the same age, one second
  // past it, and differ only in the star.
  const std::uint64_t ages[] = {7776000, 7776001, 7776001};
  for (std::uint8_t i = 0; i < 3; ++i) {
    // The age is turned into a date counted back from kNow: 100,000,000 - 7,776,000 = 92,224,000
    // for the first message.
    auto item = item_of(id_of(0x10 + i), proto::MailOrigin::Received, kNow - ages[i]);
    item.has_attachments = true;
    item.starred = i == 2;
    add_message(item);
    // With the record stored, only attachments are left to fetch. A message whose attachments are
    // not wanted then has no entry at all, unlike in the test above, where a missing record kept
    // it in the plan with false.
    ASSERT_TRUE(*store_message_content(box, st(), record_of(item.id, 1)));
  }
  FetchPlanInput in{false, 0, kNow, false, false};
  auto plan = plan_fetch(box, st(), in);
  EXPECT_EQ(plan->entries, (std::vector<FetchPlanEntry>{{id_of(0x10), true}, {id_of(0x12), true}}));
  // With false, only what the policy wants is counted: the recent message and the starred one.
  // With true, the message past the age limit counts too, which makes 3.
  EXPECT_EQ(*count_incomplete(box, st(), false, kNow), 2U);
  EXPECT_EQ(*count_incomplete(box, st(), true, kNow), 3U);
  in.no_attachments = true;
  // All three records are present, so without attachments there is nothing left to fetch.
  EXPECT_TRUE(plan_fetch(box, st(), in)->entries.empty());
}

using testing::seal_attachment;
using testing::SealedAttachment;

// Makes a refused start comparable by kind. A tracker that did start yields Kind::Store, which no
// caller here expects, so the comparison fails without error() being read on a success.
MailStoreError::Kind kind_of(const MailResult<ChunkTracker>& r) {
  return r ? MailStoreError::Kind::Store : r.error().kind;
}

TEST_F(ContentRecordsTest, ChunkRowsAndReads) {
  const store::ItemId item = new_item();
  const store::ItemId other = new_item();
  const SealedAttachment a = seal_attachment(3 * kMiB, 1);
  // The row id depends on both item and index. If either were left out, chunks of one attachment,
  // or the same chunk under two items, would overwrite each other.
  EXPECT_NE(chunk_row_id(item, 0), chunk_row_id(item, 1));
  EXPECT_NE(chunk_row_id(item, 0), chunk_row_id(other, 0));

  // Stored twice, the second time with other bytes: the first stays.
  ASSERT_TRUE(store_attachment_chunk(st(), item, 0, a.ref.chunks[0], a.chunks[0]).has_value());
  // The call succeeds although it changes nothing. The bytes and the digest read back below must
  // still be those of the first write.
  ASSERT_TRUE(store_attachment_chunk(st(), item, 0, a.ref.chunks[1], a.chunks[1]).has_value());
  ASSERT_TRUE(store_attachment_chunk(st(), item, 1, a.ref.chunks[1], a.chunks[1]).has_value());
  auto first = read_chunk(st(), item, 0);
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ(proto::Bytes((*first)->bytes.begin(), (*first)->bytes.end()), a.chunks[0]);
  EXPECT_EQ((*first)->record.digest, a.ref.chunks[0]);
  // Three writes make two rows, because index 0 was written twice.
  EXPECT_EQ(rows(tables::kAttachmentChunk.name), 2U);
  EXPECT_EQ(*get_chunk_record(st(), item, 2), std::nullopt);
  EXPECT_EQ(*read_chunk(st(), item, 2), std::nullopt);

  // Forged rows under the attachment item: another index, a blob the store does not know, the
  // blob of another chunk; and a row of another item.
  const store::BlobId blob1 = (*get_chunk_record(st(), item, 1))->blob;
  // Writes a row straight into the table, without the checks of store_attachment_chunk. The row id
  // always comes from item and at, so read_chunk finds the row and has to judge its content.
  const auto put = [&](std::uint32_t at, const store::ItemId& owner, const ChunkRecord& rec) {
    auto w = store::store_transaction(st(), [&](store::StoreTxn& txn) {
      return store::upsert_row(txn, tables::kAttachmentChunk.name, chunk_row_id(item, at), owner,
                               testing::versioned(rec));
    });
    ASSERT_TRUE(w.has_value());
  };
  // The record claims index 5 in the row for index 4, while its blob and digest do belong
  // together. Each of the four rows is wrong in one respect only, so each tests a separate check.
  put(4, item, ChunkRecord{5, blob1, a.ref.chunks[1]});
  put(5, item, ChunkRecord{5, id_of(0xBB), a.ref.chunks[1]});
  put(6, item, ChunkRecord{6, blob1, a.ref.chunks[0]});
  // Index, blob and digest all fit here. Only the owner of the row is wrong.
  put(7, other, ChunkRecord{7, blob1, a.ref.chunks[1]});
  for (std::uint32_t at : {4U, 5U, 6U, 7U}) {
    auto r = read_chunk(st(), item, at);
    ASSERT_FALSE(r.has_value()) << at;
    EXPECT_EQ(r.error().kind, MailStoreError::Kind::ChunkMismatch) << at;
  }
  // A record that does not decode.
  auto junk = store::store_transaction(st(), [&](store::StoreTxn& txn) {
    return store::upsert_row(txn, tables::kAttachmentChunk.name, chunk_row_id(item, 9), item,
                             testing::bytes_of("junk"));
  });
  ASSERT_TRUE(junk.has_value());
  // Bytes that do not decode have their own kind, different from a record that decodes but does
  // not fit its place.
  EXPECT_EQ(get_chunk_record(st(), item, 9).error().kind, MailStoreError::Kind::RecordDecode);

  // A failed write leaves neither blob nor row.
  vantrel::testing::fail_nth_row_insert(st().connection, "attachment_chunk", 1);
  EXPECT_FALSE(store_attachment_chunk(st(), item, 2, a.ref.chunks[2], a.chunks[2]).has_value());
  EXPECT_EQ(*get_chunk_record(st(), item, 2), std::nullopt);
  // The two files belong to chunks 0 and 1. Neither the ignored second write to index 0 nor the
  // failed write of index 2 left one behind.
  EXPECT_EQ(store::testing::store_files(st().blob_directory).size(), 2U);
}

TEST_F(ContentRecordsTest, ChunkTrackerIntake) {
  using Kind = MailStoreError::Kind;
  // An attachment of 0 bytes is complete at once.
  {
    const SealedAttachment empty = seal_attachment(0, 1);
    auto t = start_chunk_tracker(st(), new_item(), empty.ref);
    ASSERT_TRUE(t.has_value());
    // With no digests listed there is nothing to wait for, and reading the content then succeeds
    // with zero bytes.
    EXPECT_TRUE(all_chunks_done(*t));
    crypto::SecretBytes out;
    ASSERT_TRUE(read_attachment_content(*t, st(), out).has_value());
    EXPECT_TRUE(out.empty());
  }
  // 1 MiB is one chunk of 1,048,592 bytes; 1 MiB + 1 two, the second 17 bytes.
  for (std::uint64_t size : {kMiB, kMiB + 1}) {
    const SealedAttachment a = seal_attachment(size, 2);
    ASSERT_EQ(a.chunks.size(), size == kMiB ? 1U : 2U);
    // Sealing adds 16 bytes to each chunk, so the single byte left over from 1 MiB + 1 becomes 17.
    EXPECT_EQ(a.chunks.back().size(), size == kMiB ? kMiB + 16 : 17U);
    const store::ItemId item = new_item();
    auto t = start_chunk_tracker(st(), item, a.ref);
    ASSERT_TRUE(t.has_value());
    for (std::size_t i = 0; i < a.chunks.size(); ++i) {
      // A digest is wanted until its chunk is stored. Offering the chunk again answers
      // AlreadyHave, so a duplicate delivery is not an error.
      EXPECT_TRUE(chunk_wanted(*t, a.ref.chunks[i]));
      EXPECT_EQ(*accept_chunk(*t, st(), a.ref.chunks[i], a.chunks[i]), ChunkCheck::Stored);
      EXPECT_EQ(*accept_chunk(*t, st(), a.ref.chunks[i], a.chunks[i]), ChunkCheck::AlreadyHave);
    }
    EXPECT_TRUE(all_chunks_done(*t));
    crypto::SecretBytes out;
    ASSERT_TRUE(read_attachment_content(*t, st(), out).has_value());
    EXPECT_EQ(proto::Bytes(out.begin(), out.end()), a.plain);
  }

  // Refused descriptors.
  SealedAttachment big = seal_attachment(0, 3);
  // The descriptor lists no chunks, which does not fit this size either. The expected kind shows
  // that the size limit is reported ahead of the chunk list.
  big.ref.size = 2147483649;
  EXPECT_EQ(kind_of(start_chunk_tracker(st(), new_item(), big.ref)), Kind::AttachmentTooLarge);
  SealedAttachment repeated = seal_attachment(2 * kMiB, 3);
  {
    // Two digests for 2 MiB is the right number, so the repetition is the only reason to refuse.
    auto chunks = repeated.ref.chunks.items();
    chunks[1] = chunks[0];
    repeated.ref.chunks =
        *proto::BoundedList<proto::Digest32, proto::kAttachmentMaxChunks>::from(chunks);
  }
  EXPECT_EQ(kind_of(start_chunk_tracker(st(), new_item(), repeated.ref)), Kind::MalformedChunkList);

  // A short chunk is refused and counted, and the store is not touched; an unknown digest and a
  // chunk that does not open are errors.
  const SealedAttachment a = seal_attachment(2 * kMiB + 5, 4);
  const store::ItemId item = new_item();
  auto t = start_chunk_tracker(st(), item, a.ref);
  ASSERT_TRUE(t.has_value());
  const proto::Bytes short_chunk(a.chunks[0].begin(), a.chunks[0].end() - 1);
  EXPECT_EQ(*accept_chunk(*t, st(), a.ref.chunks[0], short_chunk), ChunkCheck::Refused);
  // Both chunks are full ones of the same length, so this refusal comes from the digest, whereas
  // the one above has a byte missing.
  EXPECT_EQ(*accept_chunk(*t, st(), a.ref.chunks[0], a.chunks[1]), ChunkCheck::Refused);
  EXPECT_EQ(chunk_rejections(*t, a.ref.chunks[0]), 2U);
  // Asking about a digest the descriptor does not list gives 0 and no error.
  EXPECT_EQ(chunk_rejections(*t, proto::Digest32{}), 0U);
  // One row for the 1 MiB attachment and two for the one of 1 MiB + 1. The refused chunks added
  // none.
  EXPECT_EQ(rows(tables::kAttachmentChunk.name), 3U);  // the two attachments above only
  EXPECT_EQ(accept_chunk(*t, st(), proto::Digest32{}, a.chunks[0]).error().kind,
            Kind::UnknownChunk);
  const SealedAttachment other_key = seal_attachment(2 * kMiB + 5, 5);
  SealedAttachment mixed = a;
  {
    auto chunks = mixed.ref.chunks.items();
    // Digest and bytes both come from the other attachment, so they match each other and the
    // intake check passes. The chunk fails only when it is opened with what the rest of this
    // descriptor says.
    chunks[1] = other_key.ref.chunks[1];
    mixed.ref.chunks =
        *proto::BoundedList<proto::Digest32, proto::kAttachmentMaxChunks>::from(chunks);
  }
  auto m = start_chunk_tracker(st(), new_item(), mixed.ref);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(accept_chunk(*m, st(), mixed.ref.chunks[1], other_key.chunks[1]).error().kind,
            Kind::ChunkDecryptFailed);

  // Resume: a tracker started after a partial fetch marks what is stored; the content is read
  // only once all is there.
  EXPECT_EQ(*accept_chunk(*t, st(), a.ref.chunks[1], a.chunks[1]), ChunkCheck::Stored);
  // Shares nothing in memory with the first tracker. What it knows of the progress comes from the
  // rows stored under the same item.
  auto resumed = start_chunk_tracker(st(), item, a.ref);
  ASSERT_TRUE(resumed.has_value());
  const std::vector<std::pair<proto::Digest32, bool>> list{
      {a.ref.chunks[0], false}, {a.ref.chunks[1], true}, {a.ref.chunks[2], false}};
  EXPECT_EQ(chunk_list(*resumed), list);
  crypto::SecretBytes out;
  EXPECT_EQ(read_attachment_content(*resumed, st(), out).error().kind, Kind::NotAvailable);
  // A stored chunk the descriptor does not list at its place.
  SealedAttachment differs = a;
  {
    auto chunks = differs.ref.chunks.items();
    // The item already holds chunk 1 with the digest from a. A descriptor that lists another
    // digest at that index cannot describe the same content, so the tracker is refused at the
    // start.
    chunks[1] = other_key.ref.chunks[1];
    differs.ref.chunks =
        *proto::BoundedList<proto::Digest32, proto::kAttachmentMaxChunks>::from(chunks);
  }
  EXPECT_EQ(kind_of(start_chunk_tracker(st(), item, differs.ref)), Kind::StoredChunkDiffers);
}

TEST_F(ContentRecordsTest, ChunkJobs) {
  const SealedAttachment a = seal_attachment(kMiB + 3, 6);
  const store::ItemId first = new_item();
  const store::ItemId second = new_item();
  // The same attachment under two items gives two independent states, each needing its own copy of
  // every chunk.
  auto s1 = open_receive_state_job(st(), first, a.ref);
  auto s2 = open_receive_state_job(st(), second, a.ref);
  ASSERT_TRUE(s1.has_value() && s2.has_value());

  // Refused four times by the one state that needs it: the flag goes up at the fourth.
  std::vector<ChunkTracker> states;
  states.push_back(std::move(*s1));
  for (int i = 1; i <= 4; ++i) {
    // The states are moved into the job and come back in its result. They must be taken back
    // before the next round, or it would start with an empty list.
    auto r = accept_chunk_job(st(), std::move(states), a.ref.chunks[0], a.chunks[1]);
    ASSERT_TRUE(r.has_value());
    // False for the refusals 1 to 3 and true at the 4th.
    EXPECT_EQ(r->too_many_mismatches, i >= 4);
    EXPECT_TRUE(r->still_needed);
    states = std::move(r->states);
  }
  // Both states take the chunk; then no state needs it and no check runs.
  states.push_back(std::move(*s2));
  auto r = accept_chunk_job(st(), std::move(states), a.ref.chunks[0], a.chunks[0]);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->still_needed);
  // One of the states still carries its four refusals of this digest, but the flag is down because
  // no state needs the chunk any more.
  EXPECT_FALSE(r->too_many_mismatches);
  {
    // With the write lock taken elsewhere, a job that tried to write would fail. Its success shows
    // that an unneeded chunk never gets as far as a write.
    const vantrel::testing::WriteLockHolder lock(db_path());
    auto again = accept_chunk_job(st(), std::move(r->states), a.ref.chunks[0], a.chunks[0]);
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(again->still_needed);
    states = std::move(again->states);
  }

  // The fetch form answers the result and the count.
  auto c = check_chunk_job(st(), std::move(states[0]), a.ref.chunks[1], a.chunks[0]);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->result, ChunkCheck::Refused);
  // Refusals are counted per digest, so the four earlier ones for chunk 0 do not show up here.
  EXPECT_EQ(c->mismatches, 1U);
  c = check_chunk_job(st(), std::move(c->state), a.ref.chunks[1], a.chunks[1]);
  EXPECT_EQ(c->result, ChunkCheck::Stored);
  // Chunk 0 was stored through the job above, so this second chunk completes the attachment.
  EXPECT_TRUE(all_chunks_done(c->state));
  auto fail = check_chunk_job(st(), std::move(c->state), proto::Digest32{}, a.chunks[1]);
  // An unlisted digest fails the whole job, while bytes that do not match a listed digest give a
  // normal result with Refused.
  ASSERT_FALSE(fail.has_value());
  EXPECT_EQ(fail.error().number(), 14);

  // Serving: by digest through the map only.
  const ServedChunkMap served{{a.ref.chunks[0], {first, 0}}, {a.ref.chunks[1], {first, 0}}};
  // The map gives the item and index for a digest. Its second entry deliberately points the digest
  // of chunk 1 at index 0, where chunk 0 is stored, so the digest has to be compared again after
  // the lookup.
  auto got = serve_chunk_job(st(), served, a.ref.chunks[0]);
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ(proto::Bytes((*got)->begin(), (*got)->end()), a.chunks[0]);
  EXPECT_EQ(*serve_chunk_job(st(), served, a.ref.chunks[1]), std::nullopt);  // another digest
  EXPECT_EQ(*serve_chunk_job(st(), served, proto::Digest32{}), std::nullopt);
}

TEST_F(ContentRecordsTest, RefreshContentComplete) {
  MailState state;
  const SealedAttachment a = seal_attachment(10, 7);
  const SealedAttachment b = seal_attachment(kMiB + 1, 8);
  const SealedAttachment c = seal_attachment(20, 9);
  // Replaces the made-up descriptors of record_of with sealed ones, since here the chunks really
  // have to pass the intake.
  const auto with = [&](const Id16& id, std::vector<proto::AttachmentRef> list) {
    proto::MessageRecord rec = record_of(id, 0);
    rec.content.attachments = *proto::AttachmentRefList::from(std::move(list));
    return rec;
  };
  add_message(item_of(id_of(1), proto::MailOrigin::Received));
  add_message(item_of(id_of(2), proto::MailOrigin::Received));
  ASSERT_TRUE(*store_message_content(box, st(), with(id_of(1), {})));
  ASSERT_TRUE(*store_message_content(box, st(), with(id_of(2), {a.ref, b.ref, c.ref})));
  // The job works on the MailState, which gets a copy. From here on state.mailbox is the one to
  // use, and box no longer follows the changes.
  state.mailbox = box;
  const auto flag = [&](const Id16& id) {
    // Reads the record again on every call, so it shows what the job has saved. The message must
    // have a record, because both layers of the result are dereferenced unchecked.
    return (**load_message_record(state.mailbox, st(), id)).content_complete;
  };

  // No attachments and the flag clear: set.
  proto::MessageRecord plain = **load_message_record(state.mailbox, st(), id_of(1));
  plain.content_complete = false;
  ASSERT_TRUE(store_inbox_record(state.mailbox, st(), plain).has_value());
  ASSERT_TRUE(refresh_content_complete_job(state, st(), id_of(1)).has_value());
  EXPECT_TRUE(flag(id_of(1)));

  // Every chunk stored: complete. Unknown messages are nothing to do.
  proto::MessageRecord rec = **load_message_record(state.mailbox, st(), id_of(2));
  const std::vector<const SealedAttachment*> atts{&a, &b, &c};
  // Stops at 2 so that the third attachment stays without chunks.
  for (std::size_t i = 0; i < 2; ++i) {
    // The chunks must go under the item that the record names for this attachment, because that is
    // where the job looks for them.
    auto t = start_chunk_tracker(st(), store::ItemId{rec.attachment_items[i]}, atts[i]->ref);
    ASSERT_TRUE(t.has_value());
    for (std::size_t k = 0; k < atts[i]->chunks.size(); ++k) {
      ASSERT_EQ(*accept_chunk(*t, st(), atts[i]->ref.chunks[k], atts[i]->chunks[k]),
                ChunkCheck::Stored);
    }
  }
  ASSERT_TRUE(refresh_content_complete_job(state, st(), id_of(2)).has_value());
  EXPECT_FALSE(flag(id_of(2)));  // the third is missing
  ASSERT_TRUE(refresh_content_complete_job(state, st(), id_of(9)).has_value());

  // Three attachments with two items: not complete, though both items hold all their chunks.
  rec = **load_message_record(state.mailbox, st(), id_of(2));
  rec.attachment_items =
      *proto::MailIdList::from({rec.attachment_items[0], rec.attachment_items[1]});
  // Set to true although an item is missing, so the job has to clear the flag and cannot pass by
  // leaving it alone.
  rec.content_complete = true;
  ASSERT_TRUE(store_inbox_record(state.mailbox, st(), rec).has_value());
  ASSERT_TRUE(refresh_content_complete_job(state, st(), id_of(2)).has_value());
  EXPECT_FALSE(flag(id_of(2)));

  // A broken attachment descriptor fails the job as a chunk failure, with nothing written.
  rec.attachment_items = *proto::MailIdList::from(
      {rec.attachment_items[0], rec.attachment_items[1], new_item().bytes});
  // The record has three items again, so the item count no longer decides the outcome and the job
  // gets as far as the descriptors.
  auto broken = rec;
  broken.content.attachments = *proto::AttachmentRefList::from({a.ref, b.ref, [&] {
                                                                  auto x = c.ref;
                                                                  // 5 MiB would need five digests, and the descriptor
                                                                  // for 20 bytes has one.
                                                                  x.size = 5 * kMiB;
                                                                  return x;
                                                                }()});
  ASSERT_TRUE(store_inbox_record(state.mailbox, st(), broken).has_value());
  auto failed = refresh_content_complete_job(state, st(), id_of(2));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().number(), 14);
}

TEST_F(ContentRecordsTest, TombstonesAndAttachmentLoads) {
  add_message(item_of(id_of(1), proto::MailOrigin::Received));
  const std::vector<Id16> gone{id_of(1)};
  ASSERT_TRUE(commit_removal(box, st(), 500, gone).has_value());
  auto exists = store::store_transaction(
      st(), [&](store::StoreTxn& txn) -> MailResult<std::pair<bool, bool>> {
        // A tombstone belongs to an address and a message id together: the removed message's id
        // under another address finds nothing.
        auto a = tombstone_exists(txn, kAliceAddress, id_of(1));
        auto b = tombstone_exists(txn, "bob@example.org", id_of(1));
        // Returns the error of the lookup that failed, and that of the first one if both did.
        if (!a || !b) return std::unexpected(a ? b.error() : a.error());
        return std::pair{*a, *b};
      });
  ASSERT_TRUE(exists.has_value());
  EXPECT_TRUE(exists->first);
  EXPECT_FALSE(exists->second);

  const SealedAttachment a = seal_attachment(kMiB + 1, 3);
  SealedAttachment bad = seal_attachment(10, 4);
  // 3 MiB would need three digests, but the descriptor for 10 bytes has one.
  bad.ref.size = 3 * kMiB;
  const std::vector<std::pair<proto::AttachmentRef, store::ItemId>> good{{a.ref, new_item()},
                                                                         {a.ref, new_item()}};
  // No chunk is stored under any of these items, so loading does not need the content to be there.
  // Two entries with the same descriptor are fine because their items differ.
  auto loaded = load_attachments_job(st(), good);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->size(), 2U);
  const std::vector<std::pair<proto::AttachmentRef, store::ItemId>> broken{{a.ref, new_item()},
                                                                           {bad.ref, new_item()}};
  // The first pair is valid and the second is not: one bad descriptor fails the whole job, with no
  // partial list.
  auto failed = load_attachments_job(st(), broken);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().number(), 14);
}

}  // namespace
}  // namespace vantrel::mail
