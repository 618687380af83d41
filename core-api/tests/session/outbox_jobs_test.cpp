// The remote delete and the retry over one engine's real store: a sent message of two recipients,
// the first delivered to one device, the second still waiting.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "records/records_fixture.hpp"
#include "session/engine_store_fixture.hpp"
#include "vantrel/api/session/mail_jobs.hpp"
#include "vantrel/crypto/delivery/receipt.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/store/outbox_edits.hpp"
#include "vantrel/mail/store/outbox_progress.hpp"
#include "vantrel/mail/store/outbox_queue.hpp"
#include "vantrel/mail/store/pending_frames.hpp"
#include "vantrel/mail/store/tables.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/testing/engine_keys.hpp"
#include "vantrel/testing/store_faults.hpp"

namespace vantrel::api {
namespace {

using proto::ErrorKind;
using proto::Id16;

// Issue times and deadlines are compared exactly with this value, so the setup gives its own times
// as offsets from it: the message is queued at kNow - 60 and the first delivery recorded at kNow -
// 30.
constexpr std::uint64_t kNow = testing_engine::kEngineNow;

// Sets the first two bytes and leaves the rest zero, so two ids differ as soon as one of the two
// arguments does. kTook and kOther share the first byte and differ only in the second.
Id16 id_with(std::uint8_t a, std::uint8_t b = 0) {
  Id16 id{};
  id[0] = a;
  id[1] = b;
  return id;
}

const std::string kDelivered = "r0@example.org";
const std::string kWaiting = "r1@example.org";
const Id16 kMessage = id_with(0x4D);
const Id16 kTook = id_with(0xE0, 0);   // the device that took the first recipient's copy
const Id16 kOther = id_with(0xE0, 1);  // the second recipient's device

// The sealed content is 100 filler bytes, which is enough here because these tests queue, cancel
// and retry the message but do not decrypt it. The result of from() is dereferenced unchecked, so
// the length must stay within kOutboxMaxSealedContent.
mail::PreparedEnvelope envelope_of(const Id16& id) {
  mail::PreparedEnvelope s;
  s.envelope.message_id = id;
  s.envelope.sender_device = id_with(0xDD);
  s.envelope.content_nonce.fill(7);
  s.envelope.sealed_content =
      *proto::BoundedBytes<proto::kOutboxMaxSealedContent>::from(proto::Bytes(100, 0x5C));
  std::array<std::uint8_t, 32> key{};
  key.fill(0x4B);
  s.content_key = proto::ContentKey(key);
  return s;
}

// One device copy for each recipient: a single recorded delivery is then enough to move the whole
// recipient to delivered.
mail::QueuedRecipient recipient(std::string address, const Id16& device) {
  mail::QueuedRecipient r;
  r.address = std::move(address);
  proto::DeviceCopy c;
  c.device_id = device;
  c.made_at = 5;
  r.copies.push_back(c);
  return r;
}

// Every test starts from the entry that SetUp builds. The tests read it back in two ways, from the
// outbox map in memory through entry() and from the store's rows through stored_entry(), because
// an edit that reached only one of the two would otherwise go unnoticed.
class OutboxJobsTest : public testing_engine::EngineStoreTest {
 protected:
  void SetUp() override {
    RecordStoreTest::SetUp();
    // A failed ASSERT inside a helper only returns from that helper; this wrapper makes SetUp stop
    // as well instead of going on without an engine.
    ASSERT_NO_FATAL_FAILURE(start_engine(false));
    auto put = job([](mail::MailState& s, store::Store& st,
                      const mail::StoreJobEnv&) -> std::expected<void, mail::DeliveryError> {
      // The order here fixes the indexes used everywhere below: recipients[0] is the delivered one
      // and recipients[1] the waiting one.
      const std::vector<mail::QueuedRecipient> rs{recipient(kDelivered, kTook),
                                                  recipient(kWaiting, kOther)};
      auto q = mail::queue_outbox_message(s.outbox, st, envelope_of(kMessage), rs, {}, kNow - 60,
                                          86'400);
      if (!q) return std::unexpected(mail::DeliveryError::mail(q.error()));
      // Must follow the queueing, since it edits the entry just made. The 0 is the recipient's
      // index and kTook that recipient's only device, so kWaiting is left as it was.
      auto d = mail::outbox_record_device_delivery(s.outbox, st, kMessage, 0, kTook, kNow - 30);
      if (!d) return std::unexpected(mail::DeliveryError::mail(d.error()));
      return {};
    });
    // A fatal failure in SetUp makes the test framework skip the test body, so no test runs on a
    // half-built outbox.
    ASSERT_TRUE(put.has_value());
  }

  mail::OutboxEntry entry() {
    // Reads inside a job, which is handed the mail state, and returns a copy that later edits do
    // not change. A missing message throws from at() and fails the test.
    return job([](mail::MailState& s, store::Store&, const mail::StoreJobEnv&)
                   -> std::expected<mail::OutboxEntry, mail::DeliveryError> {
             return s.outbox.at(kMessage);
           })
        .value();
  }
  // The entry as a fresh load of the store reads it.
  mail::OutboxEntry stored_entry() {
    // The guard lives until the return, so the load reads the store under its lock and the lock is
    // free again before the caller starts another job.
    auto guard = engine_->store->lock_blocking();
    return mail::load_outbox(*guard).value().at(kMessage);
  }
  std::vector<proto::PendingDelete> pending_deletes() {
    auto guard = engine_->store->lock_blocking();
    std::vector<proto::PendingDelete> out;
    const auto rows = mail::load_pending_deletes(*guard).value();
    for (const auto& [row, d] : rows) out.push_back(d);
    return out;
  }
  // The delivery state is spread over these three parts, so a cancel or a retry that touched just
  // one of them still shows as a difference.
  static bool same(const mail::OutboxEntry& a, const mail::OutboxEntry& b) {
    return a.record == b.record && a.recipients == b.recipients && a.reaches == b.reaches;
  }
  // Goes through the public operation, which answers only a count or an error kind; the first test
  // calls the job itself to see the queued requests.
  std::expected<std::uint32_t, ErrorKind> remote_delete(const Id16& id) {
    return await(remote_delete_message(engine_, id));
  }
};

TEST_F(OutboxJobsTest, RemoteDeleteJobQueuesARequestForTheDeliveredCopyOnlyAndCancelsTheRest) {
  auto r = await(
      remote_delete_job(mail::engine_job_context(engine_), kMessage, mail::testing::own_keys()));
  ASSERT_TRUE(r.outcome.has_value());
  ASSERT_EQ(r.outcome->size(), 1u);
  const QueuedDelete& q = r.outcome->front();
  EXPECT_EQ(q.recipient, kDelivered);
  EXPECT_EQ(q.request.message_id, kMessage);
  EXPECT_EQ(q.request.issued_at, kNow);
  // Signed by this device: it verifies under the device's own identity key.
  const auto keys = mail::testing::own_keys();
  // own_keys() is called a second time here and has to give the same identity as the set handed to
  // the job, or the signature would not verify.
  EXPECT_TRUE(
      crypto::verify_delete_request(q.request, q.request.device_id, keys->identity.public_key()));

  const auto pending = pending_deletes();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].recipient.view(), kDelivered);
  EXPECT_EQ(pending[0].target_device, kTook);
  // The row holds the very request the job returned, so a caller may rely on the outcome as a
  // record of what was queued.
  EXPECT_EQ(pending[0].request, q.request);
  // The waiting recipient is withdrawn; the delivered one stays delivered.
  const mail::OutboxEntry after = entry();
  EXPECT_TRUE(std::holds_alternative<proto::RecipientDelivered>(after.recipients[0].status));
  EXPECT_TRUE(std::holds_alternative<proto::RecipientCancelled>(after.recipients[1].status));
  EXPECT_TRUE(same(after, stored_entry()));
}

// An unknown id must also leave the other message alone: the recipient still waiting on kMessage
// is not cancelled by a delete that names something else.
TEST_F(OutboxJobsTest, RemoteDeleteJobOfAMessageNotInTheOutboxQueuesNothing) {
  for (const Id16& id : {id_with(0x99), Id16{}}) {
    EXPECT_EQ(remote_delete(id), std::unexpected(ErrorKind::NotFound));
  }
  EXPECT_TRUE(pending_deletes().empty());
  EXPECT_TRUE(std::holds_alternative<proto::RecipientWaiting>(entry().recipients[1].status));
}

// The requests and the cancellations are one transaction: a failed cancellation leaves no
// request queued, the store and the outbox map as they were, and the next try succeeds whole.
TEST_F(OutboxJobsTest, RemoteDeleteJobWhoseCancellationFailsQueuesNoRequest) {
  const mail::OutboxEntry before = entry();
  {
    auto guard = engine_->store->lock_blocking();
    // Faults are set on both the insert and the update of a recipient row, so the cancellation
    // fails whichever of the two statements it uses to write the new status.
    testing::fail_nth_row_insert(guard->connection, mail::tables::kOutboxRcpt.name, 1);
    testing::fail_nth_row_update(guard->connection, mail::tables::kOutboxRcpt.name, 1);
  }
  EXPECT_EQ(remote_delete(kMessage), std::unexpected(ErrorKind::StorageFailed));
  EXPECT_TRUE(pending_deletes().empty());
  EXPECT_TRUE(same(entry(), before));
  EXPECT_TRUE(same(stored_entry(), before));
  {
    auto guard = engine_->store->lock_blocking();
    // The triggers set above stay in the database until dropped by name, and the second try has to
    // run without them.
    ASSERT_TRUE(store::execute_statement(guard->connection,
                                         "DROP TRIGGER fault_row; DROP TRIGGER fault_update;"));
  }
  // The count is of queued requests, not of recipients touched: one delivered copy gives 1, and
  // the cancelled recipient adds nothing.
  EXPECT_EQ(remote_delete(kMessage), 1u);
  EXPECT_EQ(pending_deletes().size(), 1u);
  EXPECT_TRUE(std::holds_alternative<proto::RecipientCancelled>(entry().recipients[1].status));
}

TEST_F(OutboxJobsTest, OutboxRetryOfAnExpiredRecipientWaitsAgainUntilAFreshDeadline) {
  auto expired = job([](mail::MailState& s, store::Store& st,
                        const mail::StoreJobEnv&) -> std::expected<void, mail::DeliveryError> {
    // The time passed is the deadline itself, so a recipient counts as expired from that second on
    // and not one later. Only the waiting recipient changes; the delivered one serves below as the
    // case that is not expired.
    auto e = mail::outbox_expire_due(s.outbox, st, s.outbox.at(kMessage).record.expires_at);
    if (!e) return std::unexpected(mail::DeliveryError::mail(e.error()));
    return {};
  });
  ASSERT_TRUE(expired.has_value());
  ASSERT_TRUE(std::holds_alternative<proto::RecipientExpired>(entry().recipients[1].status));
  const mail::OutboxEntry before = entry();

  // Refused with not_found, nothing changed: an unknown message, an address that is not a
  // recipient (bytes compared exactly) and a recipient that is not expired.
  struct Case {
    Id16 message;
    std::string recipient;
  };
  const Case refused[] = {
      {id_with(0x99), kWaiting},
      {kMessage, "nobody@example.org"},
      {kMessage, "R1@example.org"},
      {kMessage, kDelivered},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.recipient);
    EXPECT_EQ(await(retry_outbox_recipient(engine_, c.message, c.recipient)),
              std::unexpected(ErrorKind::NotFound));
    EXPECT_TRUE(same(entry(), before));
  }

  // Subscribed before the retry, so that the status event it causes is among those received.
  auto events = mail::subscribe(*engine_);
  ASSERT_TRUE(await(retry_outbox_recipient(engine_, kMessage, kWaiting)).has_value());
  const mail::OutboxEntry after = entry();
  EXPECT_TRUE(std::holds_alternative<proto::RecipientWaiting>(after.recipients[1].status));
  // The new deadline is counted from the time of the retry and replaces the one that had run out;
  // without it the recipient would be due to expire again at once.
  EXPECT_EQ(after.record.expires_at, kNow + engine_->config.long_horizon.secs);
  EXPECT_TRUE(same(after, stored_entry()));
  // The interface hears of the recipient's new status.
  bool told = false;
  // Skips unrelated events and ends at the first match or when the queue is empty. The loop has to
  // stop once told is true, because the next event would overwrite it.
  for (auto e = events.try_recv(); e && !told; e = events.try_recv()) {
    const auto* status = std::get_if<mail::engine_event::Status>(&e->value);
    told = status != nullptr && status->peer == kWaiting && status->item == kMessage;
  }
  EXPECT_TRUE(told);
}

}  // namespace
}  // namespace vantrel::api
