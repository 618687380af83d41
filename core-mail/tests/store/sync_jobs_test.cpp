// The sync-side store jobs on a real mail state: index lookups, the fetch key by kind, pending
// recipients, and the sync-log jobs with and without a sync state.

#include <gtest/gtest.h>

#include "support/job_fixture.hpp"
#include "vantrel/mail/store/sync_jobs.hpp"
#include "vantrel/sync/merge.hpp"
#include "vantrel/sync/sync_msg.hpp"

namespace vantrel::mail {
namespace {

using namespace testing;

proto::OutboxRecipient recipient(std::uint32_t index, const std::string& address,
                                 proto::RecipientStatus status) {
  proto::OutboxRecipient r;
  r.index = index;
  // The conversion is dereferenced unchecked, so callers must pass an address that
  // AddressText-like bounds accept.
  r.address = *decltype(r.address)::from(address);
  r.status = status;
  return r;
}

class SyncJobsTest : public MailJobTest {
 protected:
  void put_outbox(const Id16& id, std::vector<proto::OutboxRecipient> recipients) {
    with_state([&](MailState& s) {
      OutboxEntry e;
      e.record.message_id = id;
      // Sized before the move below, which may leave `recipients` empty. Each recipient needs its
      // own place in `reaches`.
      e.reaches.resize(recipients.size());
      e.recipients = std::move(recipients);
      s.outbox[id] = std::move(e);
    });
  }
};

TEST_F(SyncJobsTest, MailboxLookups) {
  auto received = mail_item(id_of(0x01, 1));
  received.sender = "bob.key";
  received.folder = proto::FolderRef::user(7);
  auto received_no_key = mail_item(id_of(0x01, 2));
  auto sent = mail_item(id_of(0x01, 3));
  sent.origin = proto::MailOrigin::Sent;
  auto draft = mail_item(id_of(0x01, 4));
  draft.origin = proto::MailOrigin::Draft;
  draft.sender = "kept.key";
  auto imported = mail_item(id_of(0x01, 5));
  imported.origin = proto::MailOrigin::Imported;
  imported.sender = "kept.key";
  for (const auto& i : {received, received_no_key, sent, draft, imported}) write_mail_item(i);
  // The items are written before the jobs start, so that the mail state finds them when it is
  // loaded.
  start_jobs();

  EXPECT_EQ(*await(message_folder_job(ctx_, received.id)).outcome, proto::FolderRef::user(7));
  // An unknown id is not an error: the job succeeds and holds no folder.
  EXPECT_EQ(*await(message_folder_job(ctx_, id_of(0x01, 9))).outcome, std::nullopt);
  EXPECT_EQ(*await(message_folder_job(ctx_, id_of(0xFF, 1))).outcome, std::nullopt);

  struct Case {
    Id16 id;
    std::optional<std::string> key;
  };
  // The key depends on the kind of mail. Received mail gives its stored sender, or nothing if it
  // has none; sent mail gives the key handed in. Drafts and imported mail give nothing, even
  // though both have "kept.key" as sender here, and so does an unknown id.
  const std::vector<Case> cases{{received.id, "bob.key"},    {received_no_key.id, std::nullopt},
                                {sent.id, "handed.in"},      {draft.id, std::nullopt},
                                {imported.id, std::nullopt}, {id_of(0x02), std::nullopt}};
  for (const auto& c : cases) {
    auto r = await(fetch_key_job(ctx_, c.id, "handed.in"));
    ASSERT_TRUE(r.outcome);
    EXPECT_EQ(*r.outcome, c.key);
    // A lookup must not report a change to the state.
    EXPECT_FALSE(r.changed);
  }
}

TEST_F(SyncJobsTest, PendingRecipients) {
  start_jobs();
  // Waiting and delivering count as pending, delivered and cancelled do not. b.x is pending in
  // both entries but comes once in the set; a.x and d.x drop out.
  put_outbox(id_of(1), {recipient(0, "b.x", proto::RecipientWaiting{}),
                        recipient(1, "a.x", proto::RecipientDelivered{5}),
                        recipient(2, "c.x", proto::RecipientDelivering{40})});
  put_outbox(id_of(2), {recipient(0, "b.x", proto::RecipientDelivering{1}),
                        recipient(1, "d.x", proto::RecipientCancelled{})});
  EXPECT_EQ(*await(pending_recipients_job(ctx_)).outcome, (std::set<std::string>{"b.x", "c.x"}));
  struct Case {
    Id16 id;
    std::uint32_t index;
    bool pending;
  };
  // An index past the end (3 in the first message) and a message without an outbox entry (id 3)
  // answer false instead of failing.
  for (const auto& c : std::vector<Case>{{id_of(1), 0, true},
                                         {id_of(1), 1, false},
                                         {id_of(1), 2, true},
                                         {id_of(1), 3, false},
                                         {id_of(2), 1, false},
                                         {id_of(3), 0, false}}) {
    EXPECT_EQ(*await(recipient_pending_job(ctx_, c.id, c.index)).outcome, c.pending);
  }
}

TEST_F(SyncJobsTest, WithoutASyncState) {
  start_jobs();
  // Without a sync state the jobs differ: there are simply no ops to offer, but a clock summary
  // cannot be given and fails with not_loaded.
  auto missing = await(missing_ops_job(ctx_, {}));
  ASSERT_TRUE(missing.outcome);
  EXPECT_TRUE(missing.outcome->empty());
  EXPECT_FALSE(missing.changed);
  auto summary = await(clock_summary_job(ctx_));
  ASSERT_FALSE(summary.outcome);
  const auto* e = summary.outcome.error().get<delivery_error::SyncCodec>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->error, sync::SyncError::not_loaded());
  sync::VersionVector peer{{id_of(0x50), sync::ClockStamp{9, 1}}};
  // Merging a peer's clock still succeeds, although there is no state to take it.
  EXPECT_TRUE(await(merge_peer_clock_job(ctx_, peer)).outcome);
}

TEST_F(SyncJobsTest, WithASyncState) {
  start_jobs(own_);
  with_state([&](MailState& s) {
    const std::uint8_t v = 1;
    // Stands in for real signing: the op passes through unchanged with an empty second field.
    auto signer = [](const sync::UnsignedOp& op) -> sync::SyncResult<sync::SyncOp> {
      return sync::SyncOp{op, {}};
    };
    ASSERT_TRUE(
        sync::sync_set_named(*s.sync, "mail/test/", "k", proto::ByteView(&v, 1), 100, signer));
    // Own ops are offered once flushed.
    with_store([&](store::Store& st) { ASSERT_TRUE(sync::sync_state_flush(st, *s.sync)); });
  });
  // The empty vector is a peer that has seen nothing, so the one flushed op is missing there.
  auto missing = await(missing_ops_job(ctx_, {}));
  ASSERT_TRUE(missing.outcome);
  EXPECT_EQ(missing.outcome->size(), 1u);
  // A peer that has seen the op misses nothing.
  auto summary = await(clock_summary_job(ctx_));
  ASSERT_TRUE(summary.outcome);
  ASSERT_EQ(summary.outcome->size(), 1u);
  EXPECT_EQ((*summary.outcome)[0].replica, own_);
  // The summary is a list with one clock per replica; turned back into a vector, it plays a peer
  // that is fully up to date.
  const auto peer_view = sync::sync_vector_from_list(*summary.outcome);
  EXPECT_TRUE(await(missing_ops_job(ctx_, peer_view)).outcome->empty());

  sync::VersionVector peer{{id_of(0x50), sync::ClockStamp{9, 1}}};
  ASSERT_TRUE(await(merge_peer_clock_job(ctx_, peer)).outcome);
  summary = await(clock_summary_job(ctx_));
  ASSERT_TRUE(summary.outcome);
  // The peer's replica joins our own, which makes two entries. The merge brought only its clock,
  // no ops.
  EXPECT_EQ(summary.outcome->size(), 2u);
}

}  // namespace
}  // namespace vantrel::mail
