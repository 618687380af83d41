// Archive copies on a real store: queueing with its sequence, blobs and meta, loading, confirming
// in one transaction, the attachment contents of a received message, and the node opening a copy.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/mail_fixture.hpp"
#include "support/peer_accounts.hpp"
#include "vantrel/crypto/sealing/attachment_stream.hpp"
#include "vantrel/mail/delivery/receive_jobs.hpp"
#include "vantrel/mail/store/chunks.hpp"
#include "vantrel/mail/store/content_records.hpp"
#include "vantrel/mail/store/mail_transaction.hpp"
#include "vantrel/mail/store/tables.hpp"
#include "vantrel/testing/store_faults.hpp"

namespace vantrel::mail {
namespace {

using namespace testing;
using vantrel::testing::kT0;

// Drives the archive copy functions against bob's own store and checks what they leave behind:
// rows, item counts, the meta record and the sealed bytes. A message is queued under the next
// sequence number, loaded back by its copy id, opened by the node, and then confirmed, which
// removes the copy and moves the meta's count and time. Since small_message gives equal messages
// for equal arguments, tests can build the expected message again instead of keeping it. The later
// tests run the received-message job and the attachment loader, whose chunks come from
// store_attachment. Bob's device is made on first use and shared by the fixture's helpers within a
// test.
proto::ArchivedMessage small_message(std::uint8_t n, std::size_t extra = 0) {
  proto::ArchivedMessage m;
  m.kind = 1;
  m.folder = "inbox";
  m.message_id[0] = n;
  m.account = "bob";
  m.core.text_body = proto::MailBody::copy("archived").value();
  if (extra > 0) m.extra_parts = {proto::Bytes(extra, 0x5C)};
  return m;
}

class ArchiveCopiesTest : public PeerStores {
 protected:
  // The device is made on the first call and its address kept, so later calls in the same test
  // reach the same store and identity.
  Device& bob() {
    if (bob_ == nullptr) bob_ = &device("bob");
    return *bob_;
  }
  // The signer holds a pointer to the identity inside bob's device, so it may be used only while
  // that device lives.
  ArchiveSigner signer() { return ArchiveSigner{&bob().identity(), bob().id(), bob().address}; }
  QueuedArchiveCopy queue(const proto::ArchivedMessage& m) {
    auto q = queue_archive_copy(bob().st(), node_.settings(), signer(), m,
                                ArchiveDirection::Received, kT0);
    if (!q) store::testing::fail_current_test("queue failed: " + describe(q.error()));
    return *q;
  }
  // ASSERT_TRUE needs a void function and returns from this helper alone, so after a failed save
  // the calling test still runs on.
  void write_meta(const ArchiveMeta& meta) { ASSERT_TRUE(save_archive_meta_txn(bob().st(), meta)); }

  ArchiveNode node_;
  Device* bob_ = nullptr;
};

TEST_F(ArchiveCopiesTest, QueueLoadAndConfirm) {
  const QueuedArchiveCopy first = queue(small_message(1));
  EXPECT_EQ(first.seq, 1u);
  // The meta moves together with the queueing: the number just given out is already the stored
  // last_seq.
  EXPECT_EQ(load_archive_meta(bob().st())->last_seq, 1u);
  const QueuedArchiveCopy second = queue(small_message(2));
  EXPECT_EQ(second.seq, 2u);
  auto listed = list_archive_copies(bob().st());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  // The later copy stands first in the list, so the first one queued is at index 1.
  EXPECT_EQ(listed->at(1), first);

  auto loaded = load_archive_copy(bob().st(), first.copy_id);
  ASSERT_TRUE(loaded && *loaded);
  // A short message fits in one blob. The slow test below shows how a long one is split.
  EXPECT_EQ((*loaded)->copy.blob_ids.size(), 1u);
  auto opened =
      node_.open((*loaded)->copy.header, (*loaded)->sealed, bob().identity().public_key());
  ASSERT_TRUE(opened);
  // Equality with a freshly built message covers the whole path: encode, seal, store as a blob,
  // load, open and decode.
  EXPECT_EQ(*opened, small_message(1));
  EXPECT_EQ((*loaded)->copy.header.seq, 1u);

  // Counted just before the confirmation, so the difference below belongs to that call alone.
  const std::size_t items = bob().st().item_count();
  ASSERT_TRUE(confirm_archive_copy(bob().st(), first.copy_id, kT0 + 5));
  ArchiveMeta meta = load_archive_meta(bob().st()).value();
  EXPECT_EQ(meta.confirmed, 1u);
  EXPECT_EQ(meta.last_confirmed_at, kT0 + 5);
  EXPECT_EQ(bob().st().item_count(), items - 1);
  // A copy that is not queued is no error. The load succeeds with an empty optional, and the star
  // takes the result apart so that the check falls on the optional.
  EXPECT_FALSE(*load_archive_copy(bob().st(), first.copy_id));
  // A second confirmation of the same copy, or of one never queued, counts nothing.
  ASSERT_TRUE(confirm_archive_copy(bob().st(), first.copy_id, kT0 + 9));
  ASSERT_TRUE(confirm_archive_copy(bob().st(), proto::Id16{0xAB}, kT0 + 9));
  // The whole meta is compared, so the later time kT0 + 9 must not have been stored either.
  EXPECT_EQ(load_archive_meta(bob().st()).value(), meta);
  // The count stays at its largest value, and the time still moves.
  meta.confirmed = UINT64_MAX;
  write_meta(meta);
  ASSERT_TRUE(confirm_archive_copy(bob().st(), second.copy_id, kT0 + 10));
  // A plain increment would wrap from UINT64_MAX to 0.
  EXPECT_EQ(load_archive_meta(bob().st())->confirmed, UINT64_MAX);
  EXPECT_EQ(load_archive_meta(bob().st())->last_confirmed_at, kT0 + 10);
  // Sequence numbers are never reused.
  EXPECT_EQ(queue(small_message(3)).seq, 3u);
}

// Several copies per call: the load stops once its byte bound is reached (never before the first
// copy), keeps the list's order with none for a copy not queued; the confirmation counts the
// queued ones together in one transaction, and a failed meta save keeps every copy.
TEST_F(ArchiveCopiesTest, BatchesLoadInOrderUpToTheirBoundAndConfirmTogether) {
  const QueuedArchiveCopy a = queue(small_message(1, 3000));
  const QueuedArchiveCopy b = queue(small_message(2, 3000));
  const QueuedArchiveCopy c = queue(small_message(3, 3000));
  // The unknown id stands between queued ones, so a load that skipped it would shift b and c and
  // fail the position checks.
  const std::vector<proto::Id16> ids = {a.copy_id, proto::Id16{0xAB}, b.copy_id, c.copy_id};
  // The budget is in sealed bytes, while loaded counts the slots returned, including the empty one
  // for the unknown id.
  struct Case {
    std::uint64_t budget;
    std::size_t loaded;
  };
  // The three copies seal to the same length.
  const std::uint64_t one = (*load_archive_copy(bob().st(), a.copy_id))->sealed.size();
  // With one as the length of a copy, a budget of one is reached by a alone, giving 1 slot. With
  // one + 1, a falls a byte short, the unknown id adds an empty slot and costs nothing, and b
  // passes the bound, giving 3. With 2 * one + 1, a and b are still a byte short, so c is loaded
  // too, giving 4.
  for (const Case& k :
       {Case{0, 1}, Case{one, 1}, Case{one + 1, 3}, Case{2 * one + 1, 4}, Case{1u << 30, 4}}) {
    auto got = load_archive_copies(bob().st(), ids, k.budget);
    ASSERT_TRUE(got) << k.budget;
    ASSERT_EQ(got->size(), k.loaded) << k.budget;
    for (std::size_t i = 0; i < got->size(); ++i) {
      EXPECT_EQ((*got)[i].has_value(), i != 1) << i;
      if ((*got)[i]) {
        EXPECT_EQ((*got)[i]->copy.header.copy_id, ids[i]);
      }
    }
  }

  // Installs a trigger that makes the next update of the meta row fail, so the confirmation breaks
  // off inside its transaction.
  vantrel::testing::fail_nth_row_update(bob().st().connection, tables::kArchiveMeta.name, 1);
  EXPECT_FALSE(confirm_archive_copies(bob().st(), ids, kT0 + 3));
  // All three copies are still listed, so removals and the meta save stand or fall together.
  EXPECT_EQ(list_archive_copies(bob().st())->size(), 3u);
  // The trigger stays in the database until dropped and would disturb the confirmation that
  // follows.
  ASSERT_TRUE(store::execute_statement(bob().st().connection, "DROP TRIGGER fault_update"));

  const std::size_t items = bob().st().item_count();
  ASSERT_TRUE(confirm_archive_copies(
      bob().st(), std::vector{a.copy_id, proto::Id16{0xAB}, c.copy_id}, kT0 + 4));
  const ArchiveMeta meta = load_archive_meta(bob().st()).value();
  // Two of the three ids were queued, and the count starts from 0 because the failed attempt left
  // nothing behind.
  EXPECT_EQ(meta.confirmed, 2u);
  EXPECT_EQ(meta.last_confirmed_at, kT0 + 4);
  EXPECT_EQ(bob().st().item_count(), items - 2);
  EXPECT_EQ(list_archive_copies(bob().st())->size(), 1u);
  // None of them queued any more: nothing changes.
  ASSERT_TRUE(confirm_archive_copies(bob().st(), std::vector{a.copy_id, c.copy_id}, kT0 + 9));
  EXPECT_EQ(load_archive_meta(bob().st()).value(), meta);
}

// The single confirmation keeps the same rule as the batch: no copy goes without its count. Once
// the fault is gone, the same call can simply be repeated, and the copy is counted once.
TEST_F(ArchiveCopiesTest, AFailedMetaSaveKeepsTheCopyAndItsCount) {
  const QueuedArchiveCopy q = queue(small_message(1));
  vantrel::testing::fail_nth_row_update(bob().st().connection, tables::kArchiveMeta.name, 1);
  EXPECT_FALSE(confirm_archive_copy(bob().st(), q.copy_id, kT0));
  EXPECT_TRUE(*load_archive_copy(bob().st(), q.copy_id));
  EXPECT_EQ(load_archive_meta(bob().st())->confirmed, 0u);
  ASSERT_TRUE(store::execute_statement(bob().st().connection, "DROP TRIGGER fault_update"));
  ASSERT_TRUE(confirm_archive_copy(bob().st(), q.copy_id, kT0));
  EXPECT_EQ(load_archive_meta(bob().st())->confirmed, 1u);
}

TEST_F(ArchiveCopiesTest, RefusedQueueingsAndDamagedCopies) {
  ArchiveMeta full;
  // No sequence number follows the largest one, so the queueing must be refused rather than start
  // again at 0. The item count and the empty list show that the refusal leaves no blob or row
  // behind.
  full.last_seq = UINT64_MAX;
  write_meta(full);
  const std::size_t items = bob().st().item_count();
  auto refused = queue_archive_copy(bob().st(), node_.settings(), signer(), small_message(1),
                                    ArchiveDirection::Received, kT0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().store, store::StoreError::malformed("archive seq"));
  EXPECT_EQ(bob().st().item_count(), items);
  EXPECT_TRUE(list_archive_copies(bob().st())->empty());
  // Puts the meta back to its defaults, since with last_seq at its largest value the queueings
  // below would be refused for that reason.
  write_meta(ArchiveMeta{});

  ArchiveSettings no_node = node_.settings();
  // Read as 12-bit coefficients, bytes of 0xFF give 4095, above the ML-KEM modulus 3329, so the
  // key fails its check and nothing can be sealed to it.
  no_node.node.kem_key.bytes.fill(0xFF);  // not an ML-KEM key
  auto unsealable = queue_archive_copy(bob().st(), no_node, signer(), small_message(1),
                                       ArchiveDirection::Received, kT0);
  ASSERT_FALSE(unsealable);
  EXPECT_EQ(unsealable.error().store, store::StoreError::malformed("archive copy"));

  // A row whose blobs do not add up to its sealed length, and one naming a blob that is gone.
  const QueuedArchiveCopy q = queue(small_message(2));
  // Decodes the stored row, applies the change and writes it back in one transaction. The row
  // stays well formed this way, and the load has to notice the damage from the values, not from a
  // decoding error.
  auto rewrite = [&](auto change) {
    auto r = mail_store_transaction(bob().st(), [&](store::StoreTxn& txn) -> MailResult<void> {
      auto row = store::txn_get_row(txn, tables::kArchiveOut.name, q.copy_id);
      if (!row || !*row) return std::unexpected(MailStoreError::not_available());
      // A reference into the row, valid as long as row lives, so the secret bytes are not copied
      // here.
      const crypto::SecretBytes& payload = (*row)->payload;
      auto copy = proto::decode_versioned<ArchiveCopy>(proto::ByteView(payload)).value();
      change(copy);
      auto w = store::txn_update_row(txn, tables::kArchiveOut.name, q.copy_id,
                                     proto::encode_versioned(copy).value());
      if (!w) return std::unexpected(MailStoreError(w.error()));
      return {};
    });
    ASSERT_TRUE(r);
  };
  // The blobs are untouched and now come out one byte shorter than the header says.
  rewrite([](ArchiveCopy& c) { c.header.ciphertext_len += 1; });
  EXPECT_EQ(load_archive_copy(bob().st(), q.copy_id).error().store,
            store::StoreError::malformed("archive copy length"));
  // The changes add up: the length is still off by one from the rewrite before, yet the missing
  // blob is what gets reported, so it is found before the lengths are compared.
  rewrite([](ArchiveCopy& c) { c.blob_ids.push_back(store::BlobId{0xEE}); });
  EXPECT_EQ(load_archive_copy(bob().st(), q.copy_id).error().store,
            store::StoreError::malformed("archive copy blob"));
}

TEST_F(ArchiveCopiesTest, TheReceivedMessageJobQueuesTheCopyAndRewritesTheRecord) {
  Device& alice = device("alice");
  proto::MessageRecord record;
  record.message_id[0] = 7;
  record.sender_device = alice.id();
  record.sender = proto::BoundedString<47>::copy("alice").value();
  record.content.text_body = proto::MailBody::copy("done").value();
  record.content_complete = true;
  // The record goes in before read is set below, so a true flag at the end can come only from the
  // job's own write.
  auto stored = mail_store_transaction(bob().st(), [&](store::StoreTxn& txn) -> MailResult<void> {
    auto r = store_received_record(txn, record);
    if (!r) return std::unexpected(MailStoreError(r.error()));
    return {};
  });
  ASSERT_TRUE(stored);
  MailState state;
  record.read = true;
  auto job = archive_received_message_job(node_.settings(), signer(), record, kT0 + 3);
  // The job is called directly with a state and the store, with no job queue in between. The
  // result holds an optional copy, hence the two checks that follow.
  auto r = job(state, bob().st(), StoreJobEnv{bob().id(), kT0});
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->seq, 1u);
  auto loaded = load_archive_copy(bob().st(), (*r)->copy_id).value();
  auto opened = node_.open(loaded->copy.header, loaded->sealed, bob().identity().public_key());
  ASSERT_TRUE(opened);
  // The time is the one handed over when the job was made, not the kT0 in its environment.
  EXPECT_EQ(opened->stored_at, kT0 + 3);
  // The archived message names the sending device, not bob's, although bob signs the copy.
  EXPECT_EQ(opened->device_id, alice.id());
  EXPECT_EQ(opened->core, record.content);
  EXPECT_TRUE(load_inbox_record(bob().st(), inbox_row_id(record)).value()->read);

  // Without settings only the record is written; an own address over 47 bytes is refused.
  auto plain = archive_received_message_job(std::nullopt, signer(), record, kT0);
  EXPECT_FALSE(*plain(state, bob().st(), StoreJobEnv{}));
  ArchiveSigner long_name = signer();
  // One byte over the 47 that fit, so the address cannot become the copy's account and the job
  // reports a storage error.
  long_name.address = std::string(48, 'b');
  auto refused = archive_received_message_job(node_.settings(), long_name, record, kT0);
  auto e = refused(state, bob().st(), StoreJobEnv{});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().get<delivery_error::Storage>()->error,
            store::StoreError::malformed("user id"));
}

// A real attachment stored as chunks of its own item.
proto::AttachmentRef store_attachment(store::Store& s, const store::ItemId& item,
                                      std::uint64_t size, std::uint8_t key_byte) {
  proto::AttachmentRef ref;
  ref.size = size;
  // The same byte fills the key and the plaintext, so attachments made with different bytes differ
  // in both.
  ref.attachment_key.fill(key_byte);
  const auto stream = crypto::attachment_stream_keys(ref.attachment_key).value();
  proto::Bytes plain(size, key_byte);
  std::vector<proto::Digest32> digests;
  // Rounds up to whole chunks: 3000 bytes give 1, exactly 25 MiB give 25, and size 0 gives none.
  const std::uint64_t n = (size + kMiB - 1) / kMiB;
  for (std::uint64_t i = 0; i < n; ++i) {
    // Every chunk but the last is a full MiB, and the last takes the rest. For 3000 bytes, chunk 0
    // is already the last and is 3000 long.
    const std::uint64_t len = std::min(kMiB, size - i * kMiB);
    auto sealed =
        crypto::attachment_stream_seal_chunk(stream, static_cast<std::uint32_t>(i), i + 1 == n,
                                             proto::ByteView(plain.data() + i * kMiB, len))
            .value();
    // The digest covers the sealed bytes, and the list must stay in chunk order because the
    // reference names chunks by position. The digest set after the loop covers the whole plaintext
    // instead.
    digests.push_back(crypto::blake3_hash(sealed));
    if (!store_attachment_chunk(s, item, static_cast<std::uint32_t>(i), digests.back(), sealed)) {
      store::testing::fail_current_test("store chunk");
    }
  }
  ref.chunks =
      proto::BoundedList<proto::Digest32, proto::kAttachmentMaxChunks>::from(digests).value();
  ref.plaintext_digest = crypto::blake3_hash(plain);
  return ref;
}

TEST_F(ArchiveCopiesTest, AttachmentContentsStayWithinTheirBounds) {
  const store::ItemId item = store::store_create_item_txn(bob().st()).value();
  const proto::AttachmentRef small = store_attachment(bob().st(), item, 3000, 4);
  proto::AttachmentRef too_big = small;
  too_big.size = kArchiveAttachmentMax + 1;  // left out unread
  proto::AttachmentRef unreadable = small;
  // The chunks and their digests are still right, so the flipped bit shows up only in the check
  // over the whole plaintext.
  unreadable.plaintext_digest[0] ^= 1;
  using Pairs = std::vector<std::pair<store::ItemId, proto::AttachmentRef>>;
  auto contents = load_attachment_contents(bob().st(), Pairs{{item, small}, {item, too_big}});
  ASSERT_TRUE(contents);
  ASSERT_EQ(contents->size(), 2u);
  EXPECT_EQ((*contents)[0], proto::Bytes(3000, 4));
  // An attachment over the limit leaves an empty slot, so results stay lined up with the pairs
  // asked for.
  EXPECT_FALSE((*contents)[1]);
  // Unlike one that is too big, an attachment that does not match its digest fails the whole call.
  EXPECT_EQ(load_attachment_contents(bob().st(), Pairs{{item, unreadable}}).error().store,
            store::StoreError::malformed("attachment"));
}

// A suite name of its own lets a test filter select or leave out the cases that handle many
// megabytes.
class ArchiveCopiesSlow : public ArchiveCopiesTest {};

TEST_F(ArchiveCopiesSlow, TwentyMebibytesGoInBlobsOfEightEightAndFour) {
  // Find the extra part that seals to exactly 20 MiB.
  const QueuedArchiveCopy probe = queue(small_message(1, 1000));
  const auto probe_len = (*load_archive_copy(bob().st(), probe.copy_id))->sealed.size();
  // The probe shows what surrounds the extra part. If it sealed to 1500 bytes, extra would be
  // 20971520 + 1000 - 1500 - 2 = 20971018; the copy then grows by 20970018 bytes of content and 2
  // of prefix, to exactly 20971520.
  const std::size_t extra = 1000 + 20 * kMiB - probe_len - 2;  // its length prefix grows by 2
  const QueuedArchiveCopy q = queue(small_message(2, extra));
  auto loaded = load_archive_copy(bob().st(), q.copy_id);
  ASSERT_TRUE(loaded && *loaded);
  ASSERT_EQ((*loaded)->sealed.size(), 20 * kMiB);
  std::vector<std::size_t> sizes;
  for (const auto& id : (*loaded)->copy.blob_ids) {
    sizes.push_back(store::store_get_blob(bob().st(), id).value()->size());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{8 * kMiB, 8 * kMiB, 4 * kMiB}));
  EXPECT_TRUE(node_.open((*loaded)->copy.header, (*loaded)->sealed, bob().identity().public_key()));

  // A batch hands such a copy over by its row; its blobs, read one by one, are the same bytes.
  auto batch = load_archive_copies(bob().st(), std::vector{q.copy_id, probe.copy_id}, 1);
  ASSERT_TRUE(batch);
  // The first copy uses up the bound of 1 although its bytes are not handed over, so the probe is
  // not reached.
  ASSERT_EQ(batch->size(), 1u);
  const LoadedArchiveCopy& row = *(*batch)[0];
  EXPECT_TRUE(row.blobwise);
  EXPECT_TRUE(row.sealed.empty());
  EXPECT_EQ(row.copy, (*loaded)->copy);
  std::vector<std::uint8_t> joined;
  for (std::size_t i = 0; i < row.copy.blob_ids.size(); ++i) {
    auto blob = load_archive_blob(bob().st(), row.copy, i);
    ASSERT_TRUE(blob) << i;
    joined.insert(joined.end(), blob->begin(), blob->end());
  }
  EXPECT_EQ(joined, (*loaded)->sealed);
  // The copy has blobs 0 to 2, so index 3 is refused with an error.
  EXPECT_EQ(load_archive_blob(bob().st(), row.copy, 3).error().store,
            store::StoreError::malformed("archive copy length"));
  ArchiveCopy swapped = row.copy;  // a blob out of its place has the wrong length there
  // After the swap, slot 1 holds the 4 MiB blob where 8 MiB are expected.
  std::swap(swapped.blob_ids[1], swapped.blob_ids[2]);
  EXPECT_EQ(load_archive_blob(bob().st(), swapped, 1).error().store,
            store::StoreError::malformed("archive copy length"));
  // The small copy is loaded whole, as before.
  auto small = load_archive_copies(bob().st(), std::vector{probe.copy_id}, 1);
  ASSERT_TRUE(small);
  EXPECT_FALSE((*small)[0]->blobwise);
  EXPECT_EQ((*small)[0]->sealed.size(), probe_len);
}

TEST_F(ArchiveCopiesSlow, ThreeAttachmentsOfTwentyFiveMebibytesArchiveTwo) {
  std::vector<std::pair<store::ItemId, proto::AttachmentRef>> pairs;
  for (std::uint8_t i = 0; i < 3; ++i) {
    const store::ItemId item = store::store_create_item_txn(bob().st()).value();
    // Each attachment gets its own item, because chunks are stored by item and index and all three
    // use the indexes 0 to 24.
    pairs.emplace_back(item, store_attachment(bob().st(), item, kArchiveAttachmentMax, i + 1));
  }
  auto contents = load_attachment_contents(bob().st(), pairs);
  ASSERT_TRUE(contents);
  ASSERT_EQ(contents->size(), 3u);
  EXPECT_EQ((*contents)[0]->size(), kArchiveAttachmentMax);
  EXPECT_EQ((*contents)[1]->size(), kArchiveAttachmentMax);
  // The first two take 50 MiB, and a third of 25 MiB does not fit in what remains. It is left out
  // as an empty slot, without failing the call.
  EXPECT_FALSE((*contents)[2]);  // 10 MiB of the budget left
}

}  // namespace
}  // namespace vantrel::mail
