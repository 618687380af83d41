/*
 * Runs the store jobs behind sending directly against a fixture store, without a session or an
 * engine. SetUp loads the mail state once, and each job then works on that same state and store,
 * so a test sees what its earlier jobs left behind. Most results come in two layers: the outer one
 * says whether the job itself ran, the inner one carries its answer or its refusal. The attachment
 * tests compare item and chunk row counts before and after a job, and the last test follows one
 * message through lookup and removal.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vantrel/api/session/send_jobs.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/mail/store/chunks.hpp"
#include "vantrel/mail/store/mail_state.hpp"
#include "vantrel/mail/store/mailbox.hpp"
#include "vantrel/testing/store_fixture.hpp"

namespace vantrel::api {
namespace {

constexpr std::size_t kMiB = 1'048'576;

// Each byte is (13 * i + 5) mod 256, so index 19 gives 252 and index 20 wraps to 9. The content is
// the same on every run.
crypto::SecretBytes content_of(std::size_t n) {
  crypto::SecretBytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 13 + 5);
  return b;
}

class SendJobsTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    open();
    // Both steps have to succeed before state_ is filled; a fatal failure in SetUp keeps the test
    // body from running on an empty state.
    ASSERT_TRUE(mail::load_mail_state(*store_));
    auto state = mail::open_mail_state(*store_);
    ASSERT_TRUE(state);
    state_ = std::move(*state);
  }
  // Calls the job at once on the test's own thread with a default environment, so its changes to
  // state_ are there when run returns.
  template <class B>
  auto run(B body) {
    return body(state_, *store_, mail::StoreJobEnv{});
  }
  std::size_t chunk_rows() {
    return store::store_list_row_ids(*store_, "attachment_chunk").value().size();
  }
  mail::MailState state_;
};

TEST_F(SendJobsTest, AttachmentContentBecomesChunksUnderANewItem) {
  struct Case {
    const char* name;
    std::size_t size;
    std::size_t chunks;
  };
  // The chunk count is the size divided by 1 MiB, rounded up: 1,048,576 bytes fill one chunk and
  // one byte more starts a second. Empty content has no chunk but still gets its item.
  const Case cases[] = {
      {"empty", 0, 0}, {"one byte", 1, 1}, {"one MiB", kMiB, 1}, {"one MiB and one", kMiB + 1, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one store, so the counts are taken anew for each: chunk rows grow from 0
    // through 0, 1 and 2 to 4.
    const std::size_t items_before = store_->item_count();
    const std::size_t rows_before = chunk_rows();
    const auto plain = content_of(c.size);
    auto r = run(store_attachment_job(plain, "file.bin", "application/octet-stream", {}));
    ASSERT_TRUE(r);
    ASSERT_TRUE(*r);
    const StoredAttachment& a = **r;
    EXPECT_EQ(store_->item_count(), items_before + 1);
    EXPECT_EQ(chunk_rows(), rows_before + c.chunks);
    EXPECT_EQ(a.descriptor.size, c.size);
    EXPECT_EQ(a.descriptor.chunks.size(), c.chunks);
    EXPECT_EQ(a.descriptor.plaintext_digest, crypto::blake3_hash(plain));
    EXPECT_EQ(a.descriptor.name.view(), "file.bin");
    // The job was given an empty budget and hands back one that counts this attachment.
    EXPECT_EQ(a.budget.attachments_accepted, 1u);
    EXPECT_EQ(a.budget.bytes_accepted, c.size);
    // Each stored chunk is the one its digest names, under the new item.
    for (std::uint32_t i = 0; i < c.chunks; ++i) {
      auto record = mail::get_chunk_record(*store_, a.item, i);
      ASSERT_TRUE(record);
      ASSERT_TRUE(record->has_value());
      EXPECT_EQ((*record)->digest, a.descriptor.chunks.items()[i]);
    }
  }
}

TEST_F(SendJobsTest, RefusedAttachmentsLeaveNoItem) {
  crypto::AttachmentBudget full;
  full.attachments_accepted = 100;
  crypto::AttachmentBudget spent;
  // Leaves room for 10 bytes, so the 11-byte case below is over by exactly one.
  spent.bytes_accepted = crypto::kAttachmentBudgetBytes - 10;
  struct Case {
    const char* name;
    std::string file;
    std::string mime;
    crypto::AttachmentBudget budget;
    std::size_t size;
    proto::ErrorKind kind;
  };
  const Case cases[] = {
      {"256-byte name",
       std::string(256, 'n'),
       "text/plain",
       {},
       10,
       proto::ErrorKind::InvalidDraft},
      {"128-byte type", "a", std::string(128, 't'), {}, 10, proto::ErrorKind::InvalidDraft},
      {"100 attachments already", "a", "text/plain", full, 10,
       proto::ErrorKind::AttachmentTooLarge},
      {"over the message's bytes", "a", "text/plain", spent, 11,
       proto::ErrorKind::AttachmentTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t items_before = store_->item_count();
    auto r = run(store_attachment_job(content_of(c.size), c.file, c.mime, c.budget));
    // A refusal is an answer, not a store failure: the outer result holds and the inner one
    // carries the error kind.
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error(), c.kind);
    EXPECT_EQ(store_->item_count(), items_before);
    // Zero holds only because no attachment has been accepted yet in this test; the accepted one
    // has to come after the loop.
    EXPECT_EQ(chunk_rows(), 0u);
  }
  // 255 bytes of name and 127 of type are the largest accepted.
  auto ok =
      run(store_attachment_job(content_of(3), std::string(255, 'n'), std::string(127, 't'), {}));
  ASSERT_TRUE(ok);
  EXPECT_TRUE(*ok);
}

TEST_F(SendJobsTest, ReferencesPresenceAndTheRetentionStep) {
  proto::Id16 known{};
  known[0] = 1;
  proto::Id16 unknown{};
  unknown[0] = 2;
  proto::MailItem item;
  item.id = known;
  item.message_id = known;
  // The unknown id is named as a reference but has no item of its own, so the lookups below must
  // not take a mention for a held message.
  item.references = {unknown};
  mail::mailbox_index_insert(state_.mailbox, item);

  auto none = run(reply_references_job(unknown));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto refs = run(reply_references_job(known));
  ASSERT_TRUE(refs);
  ASSERT_TRUE(*refs);
  EXPECT_EQ(**refs, std::vector<proto::Id16>{unknown});

  EXPECT_TRUE(run(message_present_job(known)).value());
  EXPECT_FALSE(run(message_present_job(unknown)).value());
  EXPECT_TRUE(run(related_item_exists_job(known)).value());
  EXPECT_FALSE(run(related_item_exists_job(unknown)).value());

  // An id the mailbox does not hold changes nothing; a held one leaves the index.
  auto untouched = run(mailbox_meta_remove_job(unknown, 100));
  ASSERT_TRUE(untouched);
  EXPECT_TRUE(untouched->removed.empty());
  // Comes after the lookups, because it takes the known item out of the state they read.
  auto removed = run(mailbox_meta_remove_job(known, 100));
  ASSERT_TRUE(removed);
  EXPECT_EQ(mail::mailbox_find(state_.mailbox, known), nullptr);
  EXPECT_FALSE(run(message_present_job(known)).value());
}

}  // namespace
}  // namespace vantrel::api
