// A delivered receipt on the sender's store: its delivery record, filing and settling are one
// transaction (counted by the store's own commit counter), a process killed between its steps
// leaves none of them, and the retried receipt records the delivery exactly once. The filing is a
// carried commit: its job answers before any sync, and a power loss before the next sync leaves
// the message to be sent again.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "support/mail_fixture.hpp"
#include "support/power_loss.hpp"
#include "vantrel/mail/delivery/mail_store_jobs.hpp"
#include "vantrel/mail/delivery/store_job.hpp"
#include "vantrel/mail/store/mail_state.hpp"
#include "vantrel/mail/store/outbox_queue.hpp"
#include "vantrel/mail/store/sync_jobs.hpp"
#include "vantrel/store/group_commit.hpp"

namespace vantrel::mail {
namespace {

using testing::id_of;

constexpr std::string_view kPeer = "r0@example.org";

class ReceiptTransactionTest : public testing::MailStoreTest {
 public:
  const Id16 message = id_of(0x31);
  const proto::DeviceId device = id_of(0xE0, 1);

  // One message to the peer's devices, a copy for each, and the message in the mailbox's outbox
  // folder.
  void queue_message(const Id16& id, std::span<const proto::DeviceId> devices) {
    auto box = open_mailbox(st());
    ASSERT_TRUE(box.has_value());
    auto item = testing::mail_item(id);
    item.origin = proto::MailOrigin::Sent;
    item.folder = proto::initial_folder(item.origin);
    proto::MessageRecord sent;
    sent.message_id = id;
    QueuedRecipient r;
    r.address = std::string(kPeer);
    for (const proto::DeviceId& d : devices) r.copies.push_back({d, {}, 5});
    const std::vector<QueuedRecipient> rs{r};
    OutboxMap outbox;
    ASSERT_TRUE(queue_outbox_message(outbox, st(), testing::queued_envelope_of(id), rs, {}, 1000,
                                     86400, MailboxCopy{item, {}, sent}, &*box)
                    .has_value());
  }
  void queue_message() { queue_message(message, std::span<const proto::DeviceId>(&device, 1)); }

  // Closes the store and opens a copy of its files under `name` in its place.
  void switch_to_copy(const std::string& name) {
    close();
    const auto to = root_ / name;
    std::filesystem::create_directories(to);
    for (const char* f : {"store.db", "store.db-wal", "store.db-shm", "blobs"}) {
      if (std::filesystem::exists(root_ / f)) {
        std::filesystem::copy(root_ / f, to / f, std::filesystem::copy_options::recursive);
      }
    }
    dir_ = to;
    open();
  }
  void back_to_first() {
    close();
    dir_ = root_;
    open();
  }

  MailState load_state() {
    auto state = open_mail_state(st());
    if (!state) store::testing::fail_current_test("open_mail_state: " + describe(state.error()));
    return std::move(*state);
  }

  // The receipt job as the sender runs it; answers the outcome and the commits it made.
  struct Run {
    JobResult<std::optional<proto::RecipientStatus>> outcome;
    std::uint64_t commits = 0;
  };
  auto filing_body() const {
    return [this](MailState& s, store::Store& store, const StoreJobEnv&) {
      return receipt_filing_job(s, store, message, 0, device, 1500, 2000, kPeer,
                                std::span<const proto::DeviceId>(&device, 1));
    };
  }
  Run take_receipt(MailState& state, bool one_transaction = true) {
    StoreJobContext ctx;
    ctx.own_device = id_of(0xDD);
    ctx.one_transaction = one_transaction;
    auto body = filing_body();
    const std::uint64_t before = st().group_commit->committed();
    const store::DeferredSync deferred(st());
    auto r = run_store_job_locked(ctx, body, state, st());
    return {std::move(r.outcome), st().group_commit->committed() - before};
  }

  // Opens the store a crash left: none of the receipt is there and the message is still pending
  // for the device; the sender takes the peer's receipt again (recorded once, settled, filed), a
  // second receipt of the same delivery changes nothing more, and the store holds the result.
  void take_receipt_again() {
    open();
    MailState state = load_state();
    const Seen left = seen(state, message);
    EXPECT_FALSE(left.delivered || left.filed || left.settled);
    EXPECT_TRUE(outbox_recipient_pending(state.outbox, message, 0));
    auto retry = take_receipt(state);
    ASSERT_TRUE(retry.outcome.has_value());
    EXPECT_TRUE(retry.outcome->has_value());
    const Seen after = seen(state, message);
    EXPECT_TRUE(after.delivered && after.filed && after.settled);
    auto again = take_receipt(state);
    ASSERT_TRUE(again.outcome.has_value());
    EXPECT_FALSE(again.outcome->has_value());
    close();
    open();
    const Seen stored = seen(load_state(), message);
    EXPECT_TRUE(stored.delivered && stored.filed && stored.settled);
  }

  // What a delivered receipt changes, seen in one state.
  struct Seen {
    bool delivered = false;
    bool filed = false;
    bool settled = false;
  };
  static Seen seen(const MailState& state, const Id16& id) {
    Seen s;
    const OutboxEntry& entry = state.outbox.at(id);
    s.delivered = std::holds_alternative<proto::RecipientDelivered>(entry.recipients[0].status);
    s.settled = entry.reaches[0].done && !entry.record.content_key;
    const proto::MailItem* item = mailbox_find(state.mailbox, id);
    s.filed = item != nullptr && item->folder.number == proto::FolderRef::kSent;
    return s;
  }
};

TEST_F(ReceiptTransactionTest, OneReceiptIsOneCommit) {
  queue_message();
  // The same steps each in a transaction of its own, on a copy of the store's first state.
  {
    switch_to_copy("separate");
    MailState separate = load_state();
    auto run = take_receipt(separate, false);
    ASSERT_TRUE(run.outcome.has_value());
    EXPECT_GE(run.commits, 3u) << "the steps commit apart";
    back_to_first();
  }
  MailState state = load_state();
  std::uint64_t steps = 0;
  st().after_joined_step = [&](std::uint64_t) { ++steps; };
  auto run = take_receipt(state);
  ASSERT_TRUE(run.outcome.has_value());
  EXPECT_EQ(run.commits, 1u);
  EXPECT_GE(steps, 3u);
  ASSERT_TRUE(run.outcome->has_value());
  EXPECT_TRUE(std::holds_alternative<proto::RecipientDelivered>(**run.outcome));
  const Seen now = seen(state, message);
  EXPECT_TRUE(now.delivered && now.filed && now.settled);
  // The store holds what memory holds.
  st().after_joined_step = nullptr;
  close();
  open();
  const MailState reloaded = load_state();
  const Seen stored = seen(reloaded, message);
  EXPECT_TRUE(stored.delivered && stored.filed && stored.settled);
}

TEST_F(ReceiptTransactionTest, AKillBetweenItsStepsLeavesNoneAndTheRetryRecordsOnce) {
  queue_message();
  std::uint64_t steps = 0;
  {
    // Counts the steps of one receipt on a copy of the store.
    switch_to_copy("count");
    MailState state = load_state();
    st().after_joined_step = [&](std::uint64_t) { ++steps; };
    ASSERT_TRUE(take_receipt(state).outcome.has_value());
    st().after_joined_step = nullptr;
    back_to_first();
  }
  ASSERT_GE(steps, 3u);
  for (std::uint64_t kill_at = 1; kill_at <= steps; ++kill_at) {
    SCOPED_TRACE("killed after step " + std::to_string(kill_at));
    switch_to_copy("kill" + std::to_string(kill_at));
    close();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto store = store::open_store(dir_, master_.view());
      if (!store) ::_exit(2);
      store_.emplace(std::move(*store));
      auto state = open_mail_state(st());
      if (!state) ::_exit(3);
      st().after_joined_step = [kill_at](std::uint64_t step) {
        if (step == kill_at) ::raise(SIGKILL);
      };
      (void)take_receipt(*state);
      ::_exit(4);  // not reached: the kill comes first
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    take_receipt_again();
    back_to_first();
  }
}

// The sender's frame for the filing, as it runs after a peer's receipt: one transaction, carried.
// It answers before any sync. A power loss then (the log cut back to what its last sync covered)
// takes the filing with it and leaves the message pending for that device: the pass sends it
// again, the device answers with its receipt again without storing it twice, and that receipt is
// recorded once.
TEST_F(ReceiptTransactionTest, AFilingLostToAPowerLossBeforeItsSyncLeavesTheMessageToSendAgain) {
  queue_message();
  switch_to_copy("power");
  close();
  const auto synced_log = root_ / "synced_log";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    store::Store opened = testing::open_store_in_child(dir_, master_.view());
    auto state = open_mail_state(opened);
    if (!state) ::_exit(3);
    const auto group = opened.group_commit;
    testing::note_synced_log(opened, synced_log, 4);
    StoreJobContext ctx;
    ctx.mail_state = std::make_shared<MailStateLock>(std::move(*state));
    ctx.store = std::make_shared<StoreLock>(std::move(opened));
    ctx.own_device = id_of(0xDD);
    ctx.one_transaction = true;
    ctx.durable = false;
    const std::uint64_t syncs = group->syncs();
    auto body = filing_body();
    auto filed = run_store_job_blocking(ctx, body);
    if (!filed.outcome || !*filed.outcome) ::_exit(5);
    if (group->syncs() != syncs || group->durable() >= group->committed()) ::_exit(6);
    ::raise(SIGKILL);
    ::_exit(7);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  // The kill left the filing in the log (the kernel keeps written pages); the power loss takes
  // what no sync covered, and the log's index is rebuilt from what is left.
  testing::lose_unsynced_log(dir_, synced_log);
  if (HasFatalFailure()) return;
  take_receipt_again();
}

// A receipt settles the recipient it names, looked up, not found by a walk of the peer: among
// the open recipients of one peer (six messages, each delivered to the first of its two devices),
// the second device's receipt of one message completes that one's reach, drops its copies and
// wipes its content, and leaves every other one open. The store holds the same after a restart,
// which loads the outbox and its index by peer again. A receipt naming a message or recipient the
// outbox does not hold is NotAvailable and writes nothing.
TEST_F(ReceiptTransactionTest, AReceiptSettlesExactlyItsRecipientAmongThePeersOpenOnes) {
  const proto::DeviceId second = id_of(0xE1, 1);
  const std::array<proto::DeviceId, 2> both{device, second};
  std::vector<Id16> ids;
  for (std::uint8_t n = 0; n < 6; ++n) {
    ids.push_back(id_of(static_cast<std::uint8_t>(0x40 + n)));
    queue_message(ids.back(), both);
  }
  {
    MailState state = load_state();
    for (const Id16& id : ids) {
      auto first = receipt_filing_job(state, st(), id, 0, device, 1500, 2000, kPeer, both);
      ASSERT_TRUE(first.has_value() && first->has_value());
    }
    for (const Id16& id : ids) EXPECT_TRUE(fanout_open(state.outbox.at(id), 0));
  }
  close();
  open();
  MailState state = load_state();
  const Id16 named = ids[3];
  const auto expect_only_named_settled = [&](const MailState& s) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      SCOPED_TRACE("message " + std::to_string(i));
      const Id16& id = ids[i];
      const OutboxEntry& e = s.outbox.at(id);
      const bool settled = id == named;
      EXPECT_EQ(e.reaches[0].done, settled);
      EXPECT_EQ(e.reaches[0].devices.size(), settled ? 2u : 1u);
      EXPECT_EQ(e.record.content_key.has_value(), !settled);
      EXPECT_EQ(e.recipients[0].devices.size(), settled ? 0u : 1u);
      EXPECT_EQ(fanout_open(e, 0), !settled);
      EXPECT_TRUE(std::holds_alternative<proto::RecipientDelivered>(e.recipients[0].status));
    }
  };
  auto again = receipt_filing_job(state, st(), named, 0, second, 1600, 2100, kPeer, both);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->has_value()) << "already delivered: no new status";
  expect_only_named_settled(state);

  const std::uint64_t commits = st().group_commit->committed();
  const std::pair<Id16, std::uint32_t> unknown[] = {{id_of(0x7F), 0}, {ids[0], 1}};
  for (const auto& [id, index] : unknown) {
    auto refused = receipt_filing_job(state, st(), id, index, second, 1600, 2100, kPeer, both);
    ASSERT_FALSE(refused.has_value());
    const auto* mail = refused.error().get<delivery_error::MailError>();
    ASSERT_NE(mail, nullptr);
    EXPECT_EQ(mail->error, MailStoreError::not_available());
  }
  EXPECT_EQ(st().group_commit->committed(), commits);
  close();
  open();
  expect_only_named_settled(load_state());
}

}  // namespace
}  // namespace vantrel::mail
