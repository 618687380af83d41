// The retention rules through the delivery loop's sweep, the engine jobs with blocking forms and
// the adapters of the synchronous callers, on an engine over a real store and a runtime on
// manual time.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "support/mail_fixture.hpp"
#include "support/manual_engine.hpp"
#include "vantrel/mail/delivery/blocking_jobs.hpp"
#include "vantrel/mail/delivery/delivery_loop.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/mailbox/item_actions.hpp"
#include "vantrel/mail/mailbox/retention_rules.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/store/database.hpp"

namespace vantrel::mail {
namespace {

using namespace std::chrono_literals;
using proto::ErrorKind;
using testing::id_of;

// Tests give item ages, rule limits and hold periods in days, while the mail code takes seconds:
// 30 days become 2,592,000.
constexpr std::uint64_t kBlockingDaySecs = 86'400;

// Counts the commits that wrote rows (the store's maintenance after a commit writes none).
struct BlockingCommitCount {
  sqlite3* db = nullptr;
  // The connection's running change total as of the previous commit, or as of the moment the hook
  // was set. It needs that starting value, otherwise rows written during setup would make the
  // first commit count as a writing one.
  int last_changes = 0;
  int writing = 0;
};
// SQLite calls this as each transaction is about to commit. sqlite3_total_changes only grows over
// the life of the connection, so a total equal to the previous one means the transaction changed
// no rows.
int count_blocking_commit(void* p) {
  auto* c = static_cast<BlockingCommitCount*>(p);
  const int now = sqlite3_total_changes(c->db);
  if (now != c->last_changes) ++c->writing;
  c->last_changes = now;
  // A non-zero return would make SQLite turn the commit into a rollback.
  return 0;
}

// Shared steps for the tests below. Items go into the store first, then build() makes the engine
// over it, and from then on the mail state is reached through engine jobs, while rows and change
// totals are read straight from the locked store. Ages and expected times both derive from the
// manual clock, so they stay exact.
class EngineJobsBase : public testing::ManualEngineTest {
 protected:
  std::uint64_t unix_now() const { return time_->now_unix_millis() / 1000; }

  // An item `age_days` old, stored before the engine is built, with `attachments` attachment
  // items.
  void stored_item(std::uint8_t n, std::uint64_t age_days, std::size_t attachments = 0,
                   bool starred = false) {
    // Opened by the first stored item and reused by later ones; a test that stores nothing never
    // opens it.
    if (!box_) box_ = open_mailbox(st()).value();
    // Unsigned arithmetic: the age has to stay below the manual clock's current time, or the
    // timestamp wraps.
    proto::MailItem item = testing::mail_item(id_of(n), unix_now() - age_days * kBlockingDaySecs);
    item.has_attachments = attachments > 0;
    item.starred = starred;
    store_message(*box_, item, attachments);
  }
  void build() { build_engine({}, {}); }

  // Runs `f` as an engine job and hands back its value. `f` has to return something, since the
  // result is wrapped in a JobResult and moved out; callers with nothing to report return 0.
  template <class F>
  auto with_state(F f) {
    auto job = [f = std::move(f)](MailState& s, store::Store& st, const StoreJobEnv& env) mutable {
      return JobResult<decltype(f(s, st, env))>(f(s, st, env));
    };
    auto r = run(engine_job(engine_, std::move(job)));
    if (!r) store::testing::fail_current_test("job failed");
    return std::move(*r);
  }
  bool in_mailbox(const Id16& id) {
    return with_state([id](MailState& s, store::Store&, const StoreJobEnv&) {
      // Compared inside the job, so that no pointer into the mailbox leaves it.
      return mailbox_find(s.mailbox, id) != nullptr;
    });
  }
  bool row_stored(const Id16& id) {
    auto guard = engine_->store->lock_blocking();
    auto row = store::store_get_row(*guard, tables::kMailItem.name, id);
    // The outer check covers a failed read, the inner one a missing row; both answer false.
    return row && row->has_value();
  }
  // Meant for comparing before and after a step: an equal total means that the step wrote no rows
  // on this connection.
  int total_changes() {
    auto guard = engine_->store->lock_blocking();
    return sqlite3_total_changes(guard->connection.handle());
  }
  // Drains the event channel, dropping other kinds of event. Tests also call it just before the
  // step they check, to throw away what setup produced.
  std::vector<engine_event::Deleted> deleted_events() {
    std::vector<engine_event::Deleted> out;
    while (auto e = events_->try_recv()) {
      if (const auto* d = e->get<engine_event::Deleted>()) out.push_back(*d);
    }
    return out;
  }
  // A user rule deleting what is older than `days`, on.
  void add_enabled_rule(std::uint64_t days) {
    with_state([days](MailState& s, store::Store&, const StoreJobEnv&) {
      proto::RetentionRule rule;
      rule.older_than = days * kBlockingDaySecs;
      const auto id = add_rule(s.mailbox.retention, rule).value().first;
      // Switched on directly in the mailbox held in memory. The first rule added gets id 1, which
      // the tests use to look up its count.
      s.mailbox.retention.record.rules.at(id).enabled = true;
      return 0;
    });
  }

  std::optional<Mailbox> box_;
};

// ---- the retention rules through the loop's sweep --------------------------------------------

class RetentionRulesLoop : public EngineJobsBase {};

TEST_F(RetentionRulesLoop, TheInstalledPassRemovesWhatTheRulesSelectInOneCommit) {
  stored_item(1, 400);
  stored_item(2, 400, 0, true);  // starred: kept by the user rule
  stored_item(3, 10);
  build();
  add_enabled_rule(30);
  set_retention_rules(*engine_, retention_rules_pass());
  // What the run selects, on a copy of the mailbox.
  const auto expected = with_state([&](MailState& s, store::Store&, const StoreJobEnv& env) {
    // The trial run gets a copy because it works on the retention state and mailbox it is given;
    // the engine's own must still hold item 1 for the real sweep.
    Mailbox copy = s.mailbox;
    return run_retention(copy.retention, copy, env.now).deleted;
  });
  // Pinned to a literal list first, so the later comparison with the sweep's result cannot pass
  // with both sides empty.
  ASSERT_EQ(expected, std::vector<Id16>{id_of(1)});
  deleted_events();
  BlockingCommitCount commits;
  {
    auto guard = engine_->store->lock_blocking();
    commits.db = guard->connection.handle();
    // Starts from the current total, leaving the rows written by setup out of the count.
    commits.last_changes = sqlite3_total_changes(commits.db);
    sqlite3_commit_hook(commits.db, count_blocking_commit, &commits);
  }
  auto swept = run(retention_sweep(engine_, true));
  {
    auto guard = engine_->store->lock_blocking();
    // The hook holds a pointer to the local `commits`, so it has to be removed before that goes
    // out of scope; the engine's connection outlives the test body.
    sqlite3_commit_hook(guard->connection.handle(), nullptr, nullptr);
  }
  ASSERT_TRUE(swept);
  EXPECT_TRUE(swept->swept);
  EXPECT_EQ(swept->removed, expected);
  // One writing commit means that the deletion and the updated retention record went into the same
  // transaction.
  EXPECT_EQ(commits.writing, 1);
  EXPECT_EQ(deleted_events(), (std::vector<engine_event::Deleted>{{kRemovedBySweep, id_of(1)}}));
  EXPECT_FALSE(row_stored(id_of(1)));
  EXPECT_TRUE(row_stored(id_of(2)) && row_stored(id_of(3)));
  // The record was written with the run's count and times.
  const auto record = with_state([](MailState& s, store::Store& st, const StoreJobEnv&) {
    (void)s;
    return read_mail_state_rows(st).value().retention;
  });
  EXPECT_EQ(record.removed_counts.at(1), 1u);
  EXPECT_EQ(record.last_run, unix_now());
}

// The sweep is refused 86,399 s after the first and runs at 86,400 s. The refused attempt does not
// restart the day, or the last call would come only 1 s into it.
TEST_F(RetentionRulesLoop, TheSweepRunsOncePerDay) {
  build();
  set_retention_rules(*engine_, retention_rules_pass());
  ASSERT_TRUE(run(retention_sweep(engine_, true))->swept);
  time_->advance(86'399s);
  EXPECT_FALSE(run(retention_sweep(engine_, false))->swept);
  time_->advance(1s);
  EXPECT_TRUE(run(retention_sweep(engine_, false))->swept);
}

TEST_F(RetentionRulesLoop, AFailedCommitRemovesNothingAndTheNextSweepRunsAgain) {
  stored_item(1, 400);
  build();
  add_enabled_rule(30);
  set_retention_rules(*engine_, retention_rules_pass());
  {
    auto guard = engine_->store->lock_blocking();
    // A temporary trigger exists only on the connection that created it, so it is made through the
    // engine's own. It aborts each delete of a mail_item row, which makes the sweep's write fail.
    ASSERT_TRUE(store::execute_statement(
        guard->connection,
        "CREATE TEMP TRIGGER fault_mail_item BEFORE DELETE ON main.sealed_row "
        "WHEN OLD.tbl = 'mail_item' BEGIN SELECT RAISE(ABORT, 'injected row failure'); END;"));
  }
  deleted_events();
  EXPECT_FALSE(run(retention_sweep(engine_, true)).has_value());
  EXPECT_TRUE(row_stored(id_of(1)));
  EXPECT_TRUE(deleted_events().empty());
  // Read from memory, not from the store: after a failed commit the state in memory must not claim
  // a run that the database never recorded.
  const auto last_run = with_state([](MailState& s, store::Store&, const StoreJobEnv&) {
    return s.mailbox.retention.record.last_run;
  });
  EXPECT_FALSE(last_run.has_value());
  {
    auto guard = engine_->store->lock_blocking();
    ASSERT_TRUE(store::execute_statement(guard->connection, "DROP TRIGGER fault_mail_item;"));
  }
  // The clock has not moved since the failure, so this also shows that a failed sweep does not use
  // up the day's run.
  auto again = run(retention_sweep(engine_, false));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->swept);
  EXPECT_EQ(again->removed, std::vector<Id16>{id_of(1)});
  EXPECT_FALSE(row_stored(id_of(1)));
}

// ---- the engine jobs ----------------------------------------------------------------------------

class BlockingEngineJobs : public EngineJobsBase {};

TEST_F(BlockingEngineJobs, AMailboxCallCommitsAndAppliesItsRemovals) {
  stored_item(1, 5);
  stored_item(2, 5);
  build();
  deleted_events();
  auto r = mailbox_call_blocking(runtime_.handle(), engine_, [](Mailbox& m) {
    // Id 9 was never stored. It is passed over without an error, so the count is 1 for two ids.
    const Id16 ids[] = {id_of(1), id_of(9)};
    return remove_items(m, ids).size();
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 1u);
  EXPECT_FALSE(row_stored(id_of(1)));
  EXPECT_TRUE(row_stored(id_of(2)));
  EXPECT_EQ(deleted_events(), (std::vector<engine_event::Deleted>{{kRemovedByChange, id_of(1)}}));

  // Under a hold the commit keeps the item: nothing is reported removed.
  with_state([](MailState& s, store::Store& st, const StoreJobEnv& env) {
    HoldPolicy p;
    p.hold_all = true;
    return set_hold_policy(s.mailbox, st, p, env.now).has_value();
  });
  // The callback returns nothing, so `held` reports only that the call went through. What happened
  // to the item is checked in the store, in the mailbox and in the events.
  auto held = mailbox_call_blocking(runtime_.handle(), engine_, [](Mailbox& m) {
    const Id16 ids[] = {id_of(2)};
    remove_items(m, ids);
  });
  ASSERT_TRUE(held);
  EXPECT_TRUE(row_stored(id_of(2)));
  EXPECT_TRUE(in_mailbox(id_of(2)));
  EXPECT_TRUE(deleted_events().empty());
  // An item that is not in the outbox is a successful answer holding no bytes, not an error.
  auto bytes = outbox_entry_bytes_blocking(runtime_.handle(), engine_, id_of(2));
  ASSERT_TRUE(bytes);
  EXPECT_FALSE(bytes->has_value());
}

// All three items are 40 days old and match the 30-day rule, so item 2 survives only because it is
// not in the list given to the job.
TEST_F(BlockingEngineJobs, ListedItemsRetentionAndTheSpamPurge) {
  stored_item(1, 40);
  stored_item(2, 40);
  stored_item(3, 40);
  build();
  add_enabled_rule(30);
  const int before = total_changes();
  auto none = run(engine_job(engine_, listed_items_retention_job({id_of(9)})));
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
  auto two = run(engine_job(engine_, listed_items_retention_job({id_of(1), id_of(3)})));
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, 2u);
  EXPECT_GT(total_changes(), before);
  EXPECT_FALSE(row_stored(id_of(1)) || row_stored(id_of(3)));
  EXPECT_TRUE(row_stored(id_of(2)));
  // The rule's count went into the stored record.
  const auto stored = with_state([](MailState&, store::Store& st, const StoreJobEnv&) {
    return read_mail_state_rows(st).value().retention;
  });
  EXPECT_EQ(stored.removed_counts.at(1), 2u);

  // The age goes in as days and is kept in seconds: 3 becomes 259,200.
  ASSERT_TRUE(run(engine_job(engine_, set_spam_purge_job(true, 3))));
  const auto state = with_state(
      [](MailState& s, store::Store&, const StoreJobEnv&) { return s.mailbox.retention; });
  EXPECT_TRUE(state.spam_purge);
  EXPECT_EQ(state.spam_purge_age, 3 * kBlockingDaySecs);
}

// ---- the adapters -------------------------------------------------------------------------------

class SettingsAdapters : public EngineJobsBase {
 protected:
  // Call after build(), which makes the engine that is passed on here.
  MailSettingsBackend backend() { return MailSettingsBackend(runtime_.handle(), engine_, time_); }
};

TEST_F(SettingsAdapters, RetentionReadsAnswerTheSameFromEveryThread) {
  stored_item(1, 40);
  stored_item(2, 10);
  build();
  add_enabled_rule(30);
  const MailSettingsBackend b = backend();
  // The callback's findings come back through `seen`, which stays empty if the callback was not
  // run; with_retention itself reports only success or failure.
  const auto read = [&b] {
    std::optional<std::pair<std::size_t, std::uint64_t>> seen;
    auto r = b.with_retention([&](Mailbox& snapshot, const RetentionState& state) {
      const auto& rule = state.record.rules.at(1).rule;
      seen.emplace(state.record.rules.size(), count_matches(state, rule, snapshot, 0));
    });
    EXPECT_TRUE(r);
    return seen;
  };
  const auto main_thread = read();
  ASSERT_TRUE(main_thread);
  EXPECT_EQ(*main_thread, (std::pair<std::size_t, std::uint64_t>{1, 0}));
  // The reader is a parameter of the coroutine and not a capture, so the coroutine's frame owns
  // its copy. This case runs it on a thread of the blocking pool.
  const auto on_pool =
      run([](std::function<std::optional<std::pair<std::size_t, std::uint64_t>>()> f)
              -> rt::awaitable<std::optional<std::pair<std::size_t, std::uint64_t>>> {
        auto job = [f] { return f(); };
        co_return co_await rt::spawn_blocking(std::move(job));
      }(read));
  EXPECT_EQ(on_pool, main_thread);
  const auto in_task =
      run([](std::function<std::optional<std::pair<std::size_t, std::uint64_t>>()> f)
              -> rt::awaitable<std::optional<std::pair<std::size_t, std::uint64_t>>> {
        // The synchronous read is made directly inside a task, so it has to finish even though its
        // caller is already running on the runtime.
        co_return f();
      }(read));
  EXPECT_EQ(in_task, main_thread);
}

TEST_F(SettingsAdapters, UpdatesWriteOnlyChangedRecords) {
  build();
  const MailSettingsBackend b = backend();
  const int before = total_changes();
  EXPECT_TRUE(b.update_retention([](Mailbox&, RetentionState&) { return AdapterResult<void>{}; }));
  EXPECT_EQ(total_changes(), before);

  // A failing callback leaves the old state.
  EXPECT_EQ(b.update_retention([](Mailbox&, RetentionState& s) -> AdapterResult<void> {
    // The change is made before the error is returned, which shows that the callback's edits are
    // dropped on failure.
    s.record.weekly_summary = true;
    return std::unexpected(ErrorKind::InvalidSettings);
  }),
            std::unexpected(ErrorKind::InvalidSettings));
  // Starts as true, so the check below also fails if the callback is never run.
  bool summary = true;
  ASSERT_TRUE(b.with_retention(
      [&](Mailbox&, const RetentionState& s) { summary = s.record.weekly_summary; }));
  EXPECT_FALSE(summary);

  // A change is written and read back.
  EXPECT_TRUE(b.update_retention([](Mailbox& box, RetentionState& s) -> AdapterResult<void> {
    proto::RetentionRule rule;
    rule.older_than = kBlockingDaySecs;
    if (!add_rule(s, rule)) return std::unexpected(ErrorKind::InvalidSettings);
    (void)box;
    s.record.weekly_summary = true;
    return {};
  }));
  EXPECT_GT(total_changes(), before);
  const auto stored = with_state([](MailState&, store::Store& st, const StoreJobEnv&) {
    return read_mail_state_rows(st).value().retention;
  });
  EXPECT_TRUE(stored.weekly_summary);
  EXPECT_EQ(stored.rules.size(), 1u);

  // A record of 101 rules does not load: both fail, the callback is never called.
  with_state([](MailState& s, store::Store&, const StoreJobEnv&) {
    // Written straight into the map, past add_rule. Ids 1 to 101 overwrite the rule added above,
    // leaving exactly 101.
    for (std::uint32_t n = 1; n <= 101; ++n) s.mailbox.retention.record.rules[n] = {};
    return 0;
  });
  bool called = false;
  EXPECT_EQ(b.with_retention([&](Mailbox&, const RetentionState&) { called = true; }),
            std::unexpected(ErrorKind::StorageFailed));
  EXPECT_EQ(b.update_retention([&](Mailbox&, RetentionState&) {
    called = true;
    return AdapterResult<void>{};
  }),
            std::unexpected(ErrorKind::StorageFailed));
  EXPECT_FALSE(called);
  EXPECT_EQ(b.now_secs(), unix_now());
}

TEST_F(SettingsAdapters, PrivacyWritesSweepAtOnce) {
  stored_item(1, 100, 2);  // older than 90 days, two attachment items
  stored_item(2, 10, 1);
  build();
  const MailSettingsBackend b = backend();
  ASSERT_TRUE(b.read_privacy());
  EXPECT_EQ(*b.read_privacy(), proto::MailPrivacy{});
  // The 1 is read back as Last90Days. Item 1, at 100 days, loses both attachments at once, and
  // item 2, at 10 days, keeps its one.
  ASSERT_TRUE(b.write_privacy(false, 1));
  EXPECT_EQ(*b.read_privacy(), (proto::MailPrivacy{false, proto::AttachmentPolicy::Last90Days}));
  const auto attachments = with_state([](MailState& s, store::Store&, const StoreJobEnv&) {
    // at() needs both entries to be present, so this also shows that the messages stay when their
    // attachments go.
    return std::pair{s.mailbox.refs.at(id_of(1)).attachments.size(),
                     s.mailbox.refs.at(id_of(2)).attachments.size()};
  });
  EXPECT_EQ(attachments, (std::pair<std::size_t, std::size_t>{0, 1}));
  EXPECT_EQ(b.write_privacy(true, 3), std::unexpected(ErrorKind::InvalidSetting));
}

TEST_F(SettingsAdapters, OffsiteViewAndExpiry) {
  stored_item(1, 1);
  stored_item(2, 1);
  build();
  // Everything younger than 30 days is held: nothing may go.
  with_state([](MailState& s, store::Store& st, const StoreJobEnv& env) {
    HoldPolicy p;
    p.hold_period_secs = 30 * kBlockingDaySecs;
    return set_hold_policy(s.mailbox, st, p, env.now).has_value();
  });
  // The same callable is used under the hold and after it is lifted: it answers 0 for the two
  // one-day-old items, then 2, so it follows the policy in force at each call.
  const ExpireExported expire = expire_exported(runtime_.handle(), engine_);
  const Id16 both[] = {id_of(1), id_of(2)};
  EXPECT_EQ(expire(both), 0u);
  EXPECT_TRUE(row_stored(id_of(1)) && row_stored(id_of(2)));
  with_state([](MailState& s, store::Store& st, const StoreJobEnv& env) {
    return set_hold_policy(s.mailbox, st, HoldPolicy{}, env.now).has_value();
  });
  EXPECT_EQ(expire(both), 2u);
  EXPECT_FALSE(row_stored(id_of(1)));

  OffsiteSnapshotView view(runtime_.handle(), engine_,
                           {{id_of(5), 0}, {id_of(6), kOffsiteSentKind}});
  // A received item answers none without a job: here it answers while the mail state is locked.
  {
    // Held on this thread while another one asks, so an answer that needed the mail state could
    // not arrive before the block ends.
    auto locked = engine_->mail_state->lock_blocking();
    auto received = std::async(std::launch::async, [&] { return view.sent_content(id_of(5)); });
    ASSERT_EQ(received.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(received.get(), std::nullopt);
  }
  EXPECT_EQ(view.sent_content(id_of(6)), std::nullopt);  // not in the outbox
  EXPECT_FALSE(view.attachment_marked(id_of(6), 1));
  // Marks are kept per item and attachment number: marking 1 leaves 2 unmarked. Item 6 need not
  // exist in the mailbox for this.
  view.mark_attachment(id_of(6), 1);
  EXPECT_TRUE(view.attachment_marked(id_of(6), 1));
  EXPECT_FALSE(view.attachment_marked(id_of(6), 2));

  SettingsStoreAccess access(proto::Bytes{1, 2, 3}, engine_->store);
  EXPECT_EQ(access.label(), (proto::Bytes{1, 2, 3}));
  // The callback's value is passed through; 7 stands for an open connection and differs from the 0
  // given otherwise.
  EXPECT_EQ(access.with_store([](store::Store& s) {
    return static_cast<std::uint8_t>(s.connection.handle() != nullptr ? 7 : 0);
  }),
            7);
}

}  // namespace
}  // namespace vantrel::mail
