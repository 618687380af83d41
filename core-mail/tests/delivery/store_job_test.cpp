// The store-job frame on a real store and a real sync state: the two locks, the changed flag
// from the own sync stamp, the recorder, and a body that throws.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "support/mail_fixture.hpp"
#include "vantrel/mail/delivery/rule_pack_jobs.hpp"
#include "vantrel/mail/delivery/store_job.hpp"
#include "vantrel/mail/store/app_state.hpp"
#include "vantrel/mail/store/mail_state.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/sync/merge.hpp"
#include "vantrel/testing/store_faults.hpp"

namespace vantrel::mail {
namespace {

using namespace testing;

// Runs store jobs over a real store and mail state and compares what comes back: the body's
// outcome, the changed flag and the count of change signals. The fixture's context() moves the
// store and the state behind their locks, and the tests reach both through that context from then
// on. Jobs go in through run(), through tasks spawned on the runtime, or through threads that
// share a queue. Where the test needs to see what a job left behind, it runs a further job and
// inspects the state from inside that body.
const proto::DeviceId kOwn = id_of(0x0D, 1);
const proto::DeviceId kOtherDevice = id_of(0x0E, 2);

// Answers one fixed instant, so that the time a body is given can be checked exactly:
// 1'700'000'000'000 ms here reaches the body as env.now 1'700'000'000, the same instant in
// seconds.
class FixedClock final : public proto::Clock {
 public:
  std::string debug() const override { return "fixed"; }
  std::uint64_t now_unix_millis() const override { return 1'700'000'000'000; }
  proto::ClockDuration elapsed() const override { return {}; }
};

class StoreJobTest : public MailStoreTest {
 protected:
  // Moves the open store and a mail state opened from it behind the two locks.
  StoreJobContext context(bool with_sync, SyncRecorder recorder = {}) {
    // Without a device id the state is opened with no sync state, which is the setup for the case
    // where a recorder is present but ignored.
    auto state =
        open_mail_state(st(), with_sync ? std::optional(kOwn) : std::nullopt, std::move(recorder));
    if (!state) store::testing::fail_current_test("open_mail_state: " + describe(state.error()));
    StoreJobContext ctx;
    ctx.mail_state = std::make_shared<MailStateLock>(std::move(*state));
    // The store leaves the fixture here, and the reset below drops the moved-from object. A second
    // context therefore needs a fresh SetUp first.
    ctx.store = std::make_shared<StoreLock>(std::move(*store_));
    store_.reset();
    ctx.own_device = kOwn;
    ctx.clock = std::make_shared<FixedClock>();
    // Captures the fixture, so jobs that signal must have ended before signals_ is destroyed.
    ctx.on_change = [this] { ++signals_; };
    return ctx;
  }
  template <class F>
  auto run(const StoreJobContext& ctx, F body) {
    return rt::block_on(runtime_.handle(), run_store_job(ctx, std::move(body)));
  }
  // Atomic because a job may signal from a thread other than the test's.
  std::atomic<int> signals_{0};
  // Declared after signals_, so it is destroyed first, before the counter that on_change
  // increments.
  rt::Runtime runtime_{rt::workers(4)};
};

// Touches neither the state nor the store, so a change reported for a job with this body comes
// from the recorder alone.
auto succeed = [](MailState&, store::Store&,
                  const StoreJobEnv& env) -> std::expected<std::uint64_t, DeliveryError> {
  return env.now;
};

// Commits the mail row of a new item `id` in a transaction of its own.
MailResult<void> commit_mail_row(store::Store& s, const Id16& id) {
  // Only the store is written: the in-memory mailbox stays as it was, and a body that wants the
  // item there also calls mailbox_index_insert.
  proto::MailRecord rec{mail_item(id), {}, {}};
  const Bytes payload = versioned(rec);
  return mail_store_transaction(s, [&](store::StoreTxn& txn) -> MailResult<void> {
    // The row is written under an item created in the same transaction. If creating the item
    // fails, the error is returned before any row is written.
    auto owner = store::txn_create_item(txn);
    if (!owner) return std::unexpected(MailStoreError(owner.error()));
    return upsert_mail_row(txn, tables::kMailItem.name, id, *owner, payload);
  });
}

// Each case runs one succeeding job on a fresh store. Of the seven, only the one whose recorder
// appends an own op expects a change and a signal; the others leave the own device's stamp where
// it was.
TEST_F(StoreJobTest, ChangedFollowsTheOwnSyncStamp) {
  struct Case {
    const char* name;
    bool with_sync;
    SyncRecorder recorder;
    bool changed;
  };
  const SyncRecorder failing = [](sync::SyncState&, store::Store&, Mailbox&, const OutboxMap&,
                                  std::uint64_t) -> store::StoreResult<void> {
    return std::unexpected(store::StoreError::not_found());
  };
  // An exception from the recorder has to stay inside the job: the outcome is still the body's
  // value and nothing is reported as changed.
  const SyncRecorder throwing = [](sync::SyncState&, store::Store&, Mailbox&, const OutboxMap&,
                                   std::uint64_t) -> store::StoreResult<void> {
    throw std::runtime_error("recorder");
  };
  const SyncRecorder other_device = [](sync::SyncState& s, store::Store&, Mailbox&,
                                       const OutboxMap&,
                                       std::uint64_t) -> store::StoreResult<void> {
    // The vector does change here, but under kOtherDevice. A flag taken from the vector as a whole
    // would be true; one taken from the entry of kOwn stays false.
    s.vector[kOtherDevice] = {5, 1};
    return {};
  };
  const std::vector<Case> cases = {
      {"no sync state, recorder ignored", false, record_one, false},
      {"sync state, no recorder", true, {}, false},
      {"recorder appends an own op", true, record_one, true},
      {"recorder appends nothing", true,
       [](sync::SyncState&, store::Store&, Mailbox&, const OutboxMap&,
          std::uint64_t) -> store::StoreResult<void> { return {}; },
       false},
      {"another device's stamp moves", true, other_device, false},
      {"recorder fails", true, failing, false},
      {"recorder throws", true, throwing, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous context took the store with it, so each case opens a new one. The fixture
    // object itself lives on across the cases, which is why signals_ is set back by hand.
    TearDown();
    SetUp();
    signals_ = 0;
    const auto ctx = context(c.with_sync, c.recorder);
    auto r = run(ctx, succeed);
    ASSERT_TRUE(r.outcome.has_value());
    EXPECT_EQ(*r.outcome, 1'700'000'000u);  // the body's value stands whatever the recorder did
    EXPECT_EQ(r.changed, c.changed);
    EXPECT_EQ(signals_, c.changed ? 1 : 0);
    if (c.changed) {
      // A second job advances the stamp again; a failing body still reports it.
      auto again = run(
          ctx,
          [](MailState&, store::Store&, const StoreJobEnv&) -> std::expected<int, DeliveryError> {
            return std::unexpected(DeliveryError::storage(store::StoreError::not_found()));
          });
      EXPECT_FALSE(again.outcome.has_value());
      EXPECT_EQ(again.outcome.error().number(), 11);
      EXPECT_TRUE(again.changed);
      // One signal from the first job and one from this one, although its body failed: the signal
      // follows the stamp, not the outcome.
      EXPECT_EQ(signals_, 2);
    }
  }
}

// Stamps compare by time, and by counter only when the times are equal: (5, 9) to (6, 0) is an
// advance although the counter falls. An equal stamp is no advance. A missing stamp comes before
// any present one, so a first stamp counts even when it is (0, 0), while going from a stamp to
// none does not.
TEST(SyncStampOrder, TimeFirstThenCounter) {
  const auto at = [](std::uint64_t t, std::uint32_t c) { return sync::OpStamp{t, c, kOwn}; };
  EXPECT_TRUE(sync_stamp_advanced(at(5, 1), at(5, 2)));
  EXPECT_TRUE(sync_stamp_advanced(at(5, 9), at(6, 0)));
  EXPECT_FALSE(sync_stamp_advanced(at(6, 0), at(5, 9)));
  EXPECT_FALSE(sync_stamp_advanced(at(5, 2), at(5, 2)));
  EXPECT_TRUE(sync_stamp_advanced(std::nullopt, at(0, 0)));
  EXPECT_FALSE(sync_stamp_advanced(at(0, 0), std::nullopt));
  EXPECT_FALSE(sync_stamp_advanced(std::nullopt, std::nullopt));
}

// Shows in two ways that 16 jobs on four workers do not overlap: the number of bodies inside at
// once never passes 1, and the mailbox counts they return are 1 to 16 without a repeat.
TEST_F(StoreJobTest, ConcurrentJobsRunOneAtATime) {
  const auto ctx = context(true, record_one);
  struct Shared {
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
  };
  // Each body holds its own reference, because a failed ASSERT leaves the test while jobs may
  // still be running.
  auto shared = std::make_shared<Shared>();
  std::vector<rt::TaskHandle<StoreJobResult<int>>> tasks;
  for (std::uint8_t i = 0; i < 16; ++i) {
    auto body = [shared, i](MailState& state, store::Store& s,
                            const StoreJobEnv&) -> std::expected<int, DeliveryError> {
      const int now_inside = ++shared->inside;
      int seen = shared->most.load();
      // Raises the maximum without overwriting a higher one. A failed exchange reloads seen, and
      // the loop ends once seen has reached now_inside: with 1 inside, the first body moves most
      // from 0 to 1 and later ones skip the loop.
      while (now_inside > seen && !shared->most.compare_exchange_weak(seen, now_inside)) {
      }
      proto::MailItem item = mail_item(id_of(i, 1));
      proto::MailRecord rec{item, {}, {}};
      const Bytes payload = versioned(rec);
      auto w = mail_store_transaction(s, [&](store::StoreTxn& txn) -> MailResult<void> {
        auto owner = store::txn_create_item(txn);
        if (!owner) return std::unexpected(MailStoreError(owner.error()));
        return upsert_mail_row(txn, tables::kMailItem.name, item.id, *owner, payload);
      });
      if (!w) return std::unexpected(DeliveryError::mail(w.error()));
      // The index follows only after the transaction has succeeded, so a failed write leaves the
      // in-memory mailbox without the item.
      mailbox_index_insert(state.mailbox, item);
      --shared->inside;
      return static_cast<int>(state.mailbox.count);
    };
    tasks.push_back(runtime_.spawn("job", run_store_job(ctx, std::move(body))));
  }
  std::vector<int> counts;
  for (auto& t : tasks) {
    auto r = t.join_blocking();
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->outcome.has_value());
    EXPECT_TRUE(r->changed);
    counts.push_back(*r->outcome);
  }
  EXPECT_EQ(shared->most.load(), 1);
  // The handles are joined in spawn order, which need not be the order in which the jobs got the
  // locks. Once sorted, the counts must be 1 to 16, since each body sees the inserts made before
  // it plus its own.
  std::sort(counts.begin(), counts.end());
  for (int i = 0; i < 16; ++i) EXPECT_EQ(counts[static_cast<std::size_t>(i)], i + 1);
  EXPECT_EQ(signals_, 16);
}

// With the engine's queue, threads that find the locks held hand their frames to the thread that
// holds them: every frame still runs once, alone under the locks, and answers its own thread
// with its own outcome, after a sync that covers its commit; a frame that throws fails alone.
TEST_F(StoreJobTest, QueuedFramesRunOnceEachAndAnswerTheirOwnThreads) {
  auto ctx = context(true, record_one);
  // The queue gets the very lock objects the context holds, so frames that run through it exclude
  // other users of the same locks.
  ctx.queue = make_store_job_queue(ctx.mail_state, ctx.store);
  // The guard is a temporary and is gone after this statement. The threads can then ask group for
  // its durable mark without taking the store lock.
  const std::shared_ptr<store::GroupCommit> group = ctx.store->lock_blocking()->group_commit;
  ASSERT_NE(group, nullptr);
  constexpr int kThreads = 24;
  constexpr int kThrows = 5;
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::atomic<int> handed{0};
  // Keeps the threads spinning until all have been created, so that they meet at the locks.
  // Without that contention no frame might be handed over, and the check on handed would fail.
  std::atomic<bool> go{false};
  // Sized up front and not resized, so each thread can write its own slot without a lock.
  std::vector<StoreJobResult<int>> results(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // i is copied because the loop goes on changing it. The rest is captured by reference, which
    // holds since the threads are joined before these locals end.
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      const std::thread::id poster = std::this_thread::get_id();
      std::uint64_t mark = 0;
      // May run on another thread although it refers to this one's stack: the poster waits in
      // run_store_job_blocking until its frame has been answered, so i, poster and mark are still
      // there.
      auto body = [&](MailState& state, store::Store& s,
                      const StoreJobEnv&) -> std::expected<int, DeliveryError> {
        const int now_inside = ++inside;
        int seen = most.load();
        while (now_inside > seen && !most.compare_exchange_weak(seen, now_inside)) {
        }
        if (std::this_thread::get_id() != poster) ++handed;
        // Keeps the locks held long enough for other threads to queue up behind this frame.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // Must come before the throw: a frame that threw while still counted would make every
        // later one read 2 and break the check that most is 1.
        --inside;
        if (i == kThrows) throw std::runtime_error("body stopped");
        const proto::MailItem item = mail_item(id_of(static_cast<std::uint8_t>(i + 1), 1));
        if (auto w = commit_mail_row(s, item.id); !w)
          return std::unexpected(DeliveryError::mail(w.error()));
        mailbox_index_insert(state.mailbox, item);
        // Read right after the commit and still inside the frame, so mark covers this frame's own
        // commit. It stays 0 in a frame that throws or fails earlier.
        mark = s.group_commit->committed();
        return i;
      };
      results[static_cast<std::size_t>(i)] = run_store_job_blocking(ctx, body);
      if (mark != 0) {
        // If mark is 9, the durable mark must have reached at least 9 by the time the poster has
        // its answer. An answer given before the sync could find it lower.
        EXPECT_GE(group->durable(), mark) << i;
      }
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(most.load(), 1);
  EXPECT_GT(handed.load(), 0);
  for (int i = 0; i < kThreads; ++i) {
    const auto& r = results[static_cast<std::size_t>(i)];
    if (i == kThrows) {
      ASSERT_FALSE(r.outcome.has_value());
      EXPECT_TRUE(r.outcome.error().is<delivery_error::TaskFailed>());
    } else {
      ASSERT_TRUE(r.outcome.has_value()) << i;
      EXPECT_EQ(*r.outcome, i);
    }
  }
  auto count = run(
      ctx,
      [](MailState& state, store::Store&, const StoreJobEnv&) -> std::expected<int, DeliveryError> {
        return static_cast<int>(state.mailbox.count);
      });
  ASSERT_TRUE(count.outcome.has_value());
  // The throwing frame can fall anywhere in the order, and it writes nothing. The items of the
  // other 24 - 1 = 23 frames must be there whether they ran before or after it.
  EXPECT_EQ(*count.outcome, kThreads - 1);
}

TEST_F(StoreJobTest, ThrowingBodyFailsAndItsInMemoryChangeIsGone) {
  const auto ctx = context(false);
  const Id16 committed = id_of(1, 1);
  const Id16 memory_only = id_of(2, 2);
  auto r = run(ctx,
               [&](MailState& state, store::Store& s,
                   const StoreJobEnv&) -> std::expected<int, DeliveryError> {
                 // This id goes to the store and not into the index, the one below goes into the
                 // index and not to the store. That tells a state rebuilt from the store apart
                 // from one kept as the body left it.
                 if (auto w = commit_mail_row(s, committed); !w)
                   return std::unexpected(DeliveryError::mail(w.error()));
                 mailbox_index_insert(state.mailbox, mail_item(memory_only));
                 throw std::runtime_error("body stopped half-way");
               });
  ASSERT_FALSE(r.outcome.has_value());
  EXPECT_EQ(r.outcome.error().number(), 7);
  EXPECT_TRUE(r.outcome.error().is<delivery_error::TaskFailed>());
  EXPECT_EQ(delivery_error_kind(r.outcome.error()), proto::ErrorKind::Internal);

  auto next =
      run(ctx,
          [&](MailState& state, store::Store&,
              const StoreJobEnv&) -> std::expected<int, DeliveryError> {
            EXPECT_FALSE(state.stale);
            EXPECT_NE(mailbox_find(state.mailbox, committed), nullptr);  // rebuilt from the store
            EXPECT_EQ(mailbox_find(state.mailbox, memory_only), nullptr);
            return static_cast<int>(state.mailbox.count);
          });
  ASSERT_TRUE(next.outcome.has_value());
  // The count alone would not settle it: a state kept as it was would also hold one item,
  // memory_only. The two lookups in the body make the difference.
  EXPECT_EQ(*next.outcome, 1);
}

// The job runs to its end on the pool after its awaiter was aborted, and writes its result where
// the frame can still take it: the abort answers at once, the job's commit stands.
TEST_F(StoreJobTest, AnAwaiterAbortedWhileItsJobRunsLeavesTheJobToFinish) {
  const auto ctx = context(false);
  const Id16 id = id_of(3, 3);
  // Fixes the order of the two sides: the test aborts only after entered, the body writes only
  // after open, and left says that the write is done.
  struct Gate {
    std::atomic<bool> entered{false};
    std::atomic<bool> open{false};
    std::atomic<bool> left{false};
  };
  // Shared with the body by value, since the body goes on using it after its awaiter is gone.
  auto gate = std::make_shared<Gate>();
  auto body = [gate, id](MailState& state, store::Store& s,
                         const StoreJobEnv&) -> std::expected<std::vector<int>, DeliveryError> {
    gate->entered = true;
    while (!gate->open) std::this_thread::yield();
    if (auto w = commit_mail_row(s, id); !w) return std::unexpected(DeliveryError::mail(w.error()));
    mailbox_index_insert(state.mailbox, mail_item(id));
    gate->left = true;
    return std::vector<int>(64, 7);  // a value with a heap part, written after the abort
  };
  auto task = runtime_.spawn("aborted", run_store_job(ctx, std::move(body)));
  while (!gate->entered) std::this_thread::yield();
  task.abort();
  // Returns while the body still spins on open, which is set only further down. An abort that
  // waited for the job would hang here.
  auto joined = task.join_blocking();
  ASSERT_FALSE(joined.has_value());
  EXPECT_EQ(joined.error(), rt::JoinError::Aborted);
  gate->open = true;

  // The next job takes the locks only once the aborted one has released them.
  auto next = run(ctx,
                  [&](MailState& state, store::Store&,
                      const StoreJobEnv&) -> std::expected<bool, DeliveryError> {
                    return mailbox_find(state.mailbox, id) != nullptr;
                  });
  EXPECT_TRUE(gate->left);
  ASSERT_TRUE(next.outcome.has_value());
  EXPECT_TRUE(*next.outcome);
}

TEST_F(StoreJobTest, RulePackRowIsKeptRawAndReadBack) {
  const auto ctx = context(false);
  const auto load = [&] { return rt::block_on(runtime_.handle(), load_rule_pack_job(ctx)); };
  const auto save = [&](Bytes b) {
    return rt::block_on(runtime_.handle(), save_rule_pack_job(ctx, std::move(b)));
  };
  const auto row_item = [&] {
    auto s = ctx.store->lock_blocking();
    // Needs the row to exist, so it is called only after a save. It takes the store lock itself
    // and must not be called while a guard on the store is held.
    return store::store_get_row(*s, kAppStateTable, app_state_row(kRulePackRow))->value().item;
  };
  auto absent = load();
  ASSERT_TRUE(absent.outcome.has_value());
  // A missing row is a successful load with no value, not an error.
  EXPECT_EQ(*absent.outcome, std::nullopt);

  // Raw bytes: nothing is decoded, so any bytes come back as written.
  ASSERT_TRUE(save(Bytes{0x80, 0x00, 0xFF}).outcome.has_value());
  EXPECT_EQ(*load().outcome, (Bytes{0x80, 0x00, 0xFF}));
  const store::ItemId first = row_item();
  ASSERT_TRUE(save(Bytes(70'000, 0x5A)).outcome.has_value());
  EXPECT_EQ(*load().outcome, Bytes(70'000, 0x5A));
  EXPECT_EQ(row_item(), first);  // the same row and item, updated in place

  // A failed write keeps the previous pack and maps to the store's error kind.
  {
    // The guard must end with this block, because the save below needs the same lock.
    auto s = ctx.store->lock_blocking();
    // The fault hits a row insert, while a save over an existing row updates it in place. Deleting
    // the row first makes the next save an insert.
    ASSERT_TRUE(store::store_delete_row(*s, kAppStateTable, app_state_row(kRulePackRow)));
    ::vantrel::testing::fail_nth_row_insert(s->connection, kAppStateTable, 1);
  }
  auto failed = save(Bytes{2});
  ASSERT_FALSE(failed.outcome.has_value());
  EXPECT_TRUE(failed.outcome.error().is<delivery_error::Storage>());
  // With the row deleted beforehand, what has to survive the failed save is its absence: no part
  // of the new pack may be readable.
  EXPECT_EQ(*load().outcome, std::nullopt);
}

}  // namespace
}  // namespace vantrel::mail
