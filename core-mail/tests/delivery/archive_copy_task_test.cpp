// The archive copy task against the archive node double on the in-memory seam, the runtime on
// manual time: what a pass sends, how it reads the node's answer, the retries, and which queued
// copies it leaves alone.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "vantrel/mail/delivery/archive_copy_task.hpp"
#include "vantrel/mail/delivery/archive_gate.hpp"
#include "vantrel/mail/delivery/backoff.hpp"
#include "vantrel/mail/delivery/delivery_loop.hpp"
#include "vantrel/testing/archive_node_double.hpp"
#include "vantrel/testing/delivery_world.hpp"
#include "vantrel/testing/eventually.hpp"

namespace vantrel::mail {
namespace {

using vantrel::testing::ArchiveNodeAnswer;
using vantrel::testing::ArchiveNodeDouble;
using vantrel::testing::DeliveryWorld;
using vantrel::testing::Dev;
using vantrel::testing::WorldOptions;
using namespace std::chrono_literals;

std::array<std::uint8_t, 32> archive_org(std::uint8_t b) {
  std::array<std::uint8_t, 32> o{};
  o.fill(b);
  return o;
}

proto::ArchivedMessage archived_message(std::uint8_t n, std::size_t extra = 0) {
  proto::ArchivedMessage m;
  m.kind = 1;
  m.folder = "sent";
  m.message_id[0] = n;
  m.account = "alice";
  m.core.text_body = proto::MailBody::copy("archived " + std::to_string(n)).value();
  if (extra > 0) m.extra_parts = {proto::Bytes(extra, n)};
  return m;
}

WorldOptions archive_seam() {
  WorldOptions o;
  o.transport = WorldOptions::Transport::Memory;
  o.exchange_timeout = Duration::seconds(5);
  return o;
}

class ArchiveCopyTaskTest : public ::testing::Test {
 protected:
  void SetUp() override { start_node(true); }
  void TearDown() override {
    if (node_) w_.run(node_->stop());
  }

  void start_node(bool require_proof, std::uint8_t org_byte = 43) {
    ArchiveNodeDouble::Options o;
    o.org_id = archive_org(org_byte);
    o.hub = w_.hub();
    o.hold_clock = w_.hold_clock();
    o.require_proof = require_proof;
    node_ = w_.run(ArchiveNodeDouble::start(std::move(o)));
  }
  const EngineHandle& a1() { return w_.engine(Dev::A1); }

  std::shared_ptr<ArchiveBinding> binding() {
    if (binding_) return binding_;
    auto b = std::make_shared<ArchiveBinding>();
    b->settings = node_->settings();
    proto::ArchiveProof p;
    p.org_id = b->settings.org_id;
    p.archive_key = w_.account(Dev::A1).root->public_key();
    p.proof = proto::Bytes{1, 2, 3};
    p.devices = w_.account(Dev::A1).list(1, {0, 1});
    b->proof = std::move(p);
    binding_ = b;
    return b;
  }
  void bind() { w_.run(a1()->archive_binding.set(binding())); }

  // A copy sealed for `settings` stored in A1's store and put on its queue.
  QueuedArchiveCopy store_copy(const ArchiveSettings& settings, const proto::ArchivedMessage& m,
                               std::uint64_t queued_at = testing::kKeyT0) {
    auto& keys = w_.account(Dev::A1).devices[0];
    const ArchiveSigner signer{&keys.identity, w_.id(Dev::A1), w_.address(Dev::A1)};
    QueuedArchiveCopy q;
    {
      auto st = a1()->store->lock_blocking();
      q = queue_archive_copy(*st, settings, signer, m, ArchiveDirection::Sent, queued_at).value();
    }
    const std::lock_guard lock(a1()->archive_queue->mutex);
    a1()->archive_queue->entries.insert_or_assign(q.seq, q);
    return q;
  }
  std::size_t stored() {
    auto st = a1()->store->lock_blocking();
    return list_archive_copies(*st).value().size();
  }
  std::size_t queued() {
    const std::lock_guard lock(a1()->archive_queue->mutex);
    return a1()->archive_queue->entries.size();
  }

  // Starts the task and moves manual time on in small steps until it is idle again.
  ArchiveCopyStatus run_task(std::chrono::milliseconds step = 50ms) {
    w_.run([](EngineHandle e) -> rt::awaitable<void> {
      archive_state_reset(*e);
      co_return;
    }(a1()));
    settle(step);
    return archive_copy_status(*a1());
  }
  Instant runtime_now() {
    return w_.run([]() -> rt::awaitable<Instant> { co_return rt::now(); }());
  }
  // Manual time runs at most 50 times as fast as the wall clock: the node takes a proof on its
  // own task, and the engine's opens after the proof (250 ms apart) must leave it the time.
  void settle(std::chrono::milliseconds step = 50ms) {
    const auto pause = std::max<std::chrono::milliseconds>(1ms, step / 50);
    for (int i = 0; i < 20'000 && archive_copy_status(*a1()).running; ++i) {
      w_.advance(step);
      std::this_thread::sleep_for(pause);
    }
    ASSERT_FALSE(archive_copy_status(*a1()).running);
  }

  DeliveryWorld w_{archive_seam()};
  std::shared_ptr<ArchiveNodeDouble> node_;
  std::shared_ptr<ArchiveBinding> binding_;
};

TEST_F(ArchiveCopyTaskTest, FirstOpenRefusedProofTakenThirdOpenAcceptedDeliversEveryCopyOnce) {
  bind();
  node_->refuse_after_proof(1);
  const auto small = archived_message(1);
  // Stored in two blobs: sent blob by blob, the second read while the first goes out.
  const auto large = archived_message(2, kArchiveBlobSize + 1'048'576 + 10);
  store_copy(node_->settings(), small);
  store_copy(node_->settings(), large);
  auto events = subscribe(*a1());
  // Small steps: the 9 MiB copy must not outlast the exchange time-out on a slow build.
  const auto status = run_task(2ms);
  EXPECT_EQ(status.attempts, 0u);
  EXPECT_FALSE(status.retry_at);
  // The proof went first, with the account's device list; then both copies on one connection.
  ASSERT_EQ(node_->proofs().size(), 1u);
  EXPECT_EQ(node_->proofs()[0], *binding()->proof);
  const auto got = node_->received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(node_->connections(), 1u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(got[i].signature_ok);
    ASSERT_TRUE(got[i].message);
    EXPECT_EQ(*got[i].message, i == 0 ? small : large);
  }
  // The sealed content in 1 MiB chunks: the last one shorter.
  EXPECT_EQ(got[1].chunks, (got[1].header.ciphertext_len + 1'048'575) / 1'048'576);
  EXPECT_EQ(stored(), 0u);
  EXPECT_EQ(queued(), 0u);
  std::size_t copied = 0;
  while (auto e = events.try_recv()) {
    if (e->get<engine_event::ArchiveCopied>() != nullptr) ++copied;
  }
  EXPECT_EQ(copied, 2u);
  // The node's key went into the peer tables; the connection stays for the next pass.
  EXPECT_TRUE(run_task().attempts == 0);
  EXPECT_EQ(node_->connections(), 1u);
}

TEST_F(ArchiveCopyTaskTest, AnAnswerOtherThanAValidAckFailsThePassAndKeepsTheCopy) {
  struct Case {
    const char* name;
    ArchiveNodeAnswer answer;
  };
  const Case cases[] = {
      {"ack for another seq", ArchiveNodeAnswer::AckWrongSeq},
      {"ack signed over the copy label", ArchiveNodeAnswer::AckCopyLabel},
      {"refusal", ArchiveNodeAnswer::Refusal},
      {"reset", ArchiveNodeAnswer::Reset},
      {"silence", ArchiveNodeAnswer::Silent},
  };
  bind();
  store_copy(node_->settings(), archived_message(1));
  std::uint32_t attempts = 0;
  for (const auto& c : cases) {
    node_->script(c.answer, 2);
    const auto status = run_task(250ms);
    EXPECT_EQ(status.attempts, ++attempts) << c.name;
    EXPECT_TRUE(status.retry_at) << c.name;
    EXPECT_EQ(stored(), 1u) << c.name;
    EXPECT_EQ(queued(), 1u) << c.name;
  }
  EXPECT_EQ(node_->copies_acked(), 0u);
  // The next pass sends the same copy again and is acknowledged.
  const auto status = run_task();
  EXPECT_EQ(status.attempts, 0u);
  EXPECT_EQ(node_->received().size(), std::size(cases) + 1);
  EXPECT_EQ(stored(), 0u);
}

// A copy sent blob by blob whose second blob is gone: the part sent is never acknowledged, the
// pass fails and the copy stays stored and queued, the copy after it untouched.
TEST_F(ArchiveCopyTaskTest, ABlobGoneWhileTheCopyGoesOutFailsThePassAndKeepsTheCopy) {
  bind();
  const QueuedArchiveCopy large =
      store_copy(node_->settings(), archived_message(1, kArchiveBlobSize + 10));
  store_copy(node_->settings(), archived_message(2));
  {
    auto st = a1()->store->lock_blocking();
    const auto copy = load_archive_copy(*st, large.copy_id).value();
    ASSERT_EQ(copy->copy.blob_ids.size(), 2u);
    ASSERT_TRUE(store::store_delete_blob(*st, copy->copy.blob_ids[1]).value());
  }
  const auto status = run_task(2ms);
  EXPECT_EQ(status.attempts, 1u);
  EXPECT_EQ(node_->copies_acked(), 0u);
  EXPECT_EQ(stored(), 2u);
  EXPECT_EQ(queued(), 2u);
}

TEST_F(ArchiveCopyTaskTest, FailedPassesBackOffExponentiallyUpToTheCapAndASuccessStartsOver) {
  bind();
  store_copy(node_->settings(), archived_message(1));
  for (std::uint32_t i = 0; i < 12; ++i) {
    node_->script(ArchiveNodeAnswer::Refusal);
    const auto before = runtime_now();
    const auto status = run_task(1ms);
    ASSERT_EQ(status.attempts, i + 1);
    ASSERT_TRUE(status.retry_at);
    const auto bound =
        std::min<std::chrono::seconds>(std::chrono::seconds(2LL << std::min(i, 20u)), 600s);
    // Drawn from [0, bound] from the end of the pass.
    EXPECT_LE(*status.retry_at - before, bound + 1s) << i;
    EXPECT_GE(*status.retry_at, before) << i;
  }
  // The delivery loop starts the task once the deadline has passed.
  w_.advance(601s);
  EXPECT_TRUE(
      w_.run([](EngineHandle e) -> rt::awaitable<bool> { co_return archive_copy_due(*e); }(a1())));
  const auto status = run_task();
  EXPECT_EQ(status.attempts, 0u);
  EXPECT_FALSE(status.retry_at);
  EXPECT_EQ(stored(), 0u);
}

TEST_F(ArchiveCopyTaskTest, ARequestDuringAFailingPassRunsTheNextPassAtOnce) {
  bind();
  store_copy(node_->settings(), archived_message(1));
  node_->script(ArchiveNodeAnswer::Silent);
  w_.run([](EngineHandle e) -> rt::awaitable<void> {
    archive_state_reset(*e);
    co_return;
  }(a1()));
  // The dial and the proof take a little manual time; the node's silence lasts 5 s.
  for (int i = 0; i < 2000 && node_->received().empty(); ++i) {
    w_.advance(10ms);
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(node_->received().size(), 1u);
  // Asked again while the pass waits for its answer: one more pass follows the failure at once.
  w_.run([](EngineHandle e) -> rt::awaitable<void> {
    archive_state_reset(*e);
    co_return;
  }(a1()));
  settle();
  EXPECT_EQ(node_->received().size(), 2u);
  EXPECT_EQ(node_->copies_acked(), 1u);
  EXPECT_EQ(archive_copy_status(*a1()).attempts, 0u);
  EXPECT_EQ(queued(), 0u);
}

TEST_F(ArchiveCopyTaskTest, NoBindingOrAnEmptyQueueSucceedsAndResetsTheAttempts) {
  bind();
  store_copy(node_->settings(), archived_message(1));
  node_->script(ArchiveNodeAnswer::Refusal);
  ASSERT_EQ(run_task().attempts, 1u);
  w_.run(a1()->archive_binding.set(nullptr));
  auto status = run_task();
  EXPECT_EQ(status.attempts, 0u);
  EXPECT_FALSE(status.retry_at);
  EXPECT_EQ(queued(), 1u);  // unchanged without a binding
  node_->script(ArchiveNodeAnswer::Refusal);
  bind();
  ASSERT_EQ(run_task().attempts, 1u);
  {
    const std::lock_guard lock(a1()->archive_queue->mutex);
    a1()->archive_queue->entries.clear();
  }
  EXPECT_EQ(run_task().attempts, 0u);
  // A queued copy the store no longer holds is taken off the queue without being sent.
  QueuedArchiveCopy ghost;
  ghost.seq = 99;
  ghost.copy_id[0] = 0xEE;
  ghost.org_id = node_->settings().org_id;
  w_.run([](EngineHandle e, QueuedArchiveCopy q) -> rt::awaitable<void> {
    archive_queue_put(*e, q.seq, q);
    co_return;
  }(a1(), ghost));
  settle();
  EXPECT_EQ(queued(), 0u);
  EXPECT_EQ(node_->received().size(), 2u);
}

TEST_F(ArchiveCopyTaskTest, AnotherOrganisationsCopyStaysQueuedAndDoesNotHoldUpTheGate) {
  // A copy made while the account was archived by organisation 0x51, then one for 0x2B's node.
  ArchiveSettings earlier = node_->settings();
  earlier.org_id = archive_org(0x51);
  earlier.node.org_id = earlier.org_id;
  store_copy(earlier, archived_message(1), 1'000);
  store_copy(node_->settings(), archived_message(2), 50'000);
  bind();
  auto view = std::make_shared<PolicyView>();
  view->own_address = w_.address(Dev::A1);
  view->policy.archive.enabled = true;
  view->policy.archive.node = node_->card();
  w_.run(a1()->policy_view.set(std::move(view)));
  // The foreign copy is far past its window (queued at 1,000), the own one is not: the gate
  // stays open.
  const auto status = run_task();
  EXPECT_EQ(status.attempts, 0u);
  ASSERT_EQ(node_->received().size(), 1u);
  EXPECT_EQ(node_->received()[0].header.org_id, node_->settings().org_id);
  EXPECT_EQ(stored(), 1u);
  EXPECT_EQ(queued(), 1u);
  auto snapshot = w_.run(archive_state_snapshot(*a1()));
  EXPECT_TRUE(snapshot.has_value());
}

}  // namespace
}  // namespace vantrel::mail
