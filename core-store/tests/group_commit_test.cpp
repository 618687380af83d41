#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vantrel/store/group_commit.hpp"
#include "vantrel/testing/store_fixture.hpp"

namespace vantrel::store::testing {
namespace {

using namespace std::chrono_literals;

// The owner's lock around the store, as the engine keeps it.
struct Guarded {
  std::mutex mutex;
  Store* store = nullptr;
};

// One caller's write: a row in its own transaction inside a deferred scope, the lock released,
// then the wait; answers the mark and whether the log was durable past it on return.
struct Answer {
  std::uint64_t mark = 0;
  std::uint64_t durable_on_return = 0;
  bool ok = false;
};

Answer write_one(Guarded& g, std::uint8_t n, const std::function<void()>& written = {}) {
  Answer a;
  std::shared_ptr<GroupCommit> group;
  {
    const std::lock_guard lock(g.mutex);
    const DeferredSync deferred(*g.store);
    auto item = store_create_item_txn(*g.store);
    if (!item) return a;
    if (!store_insert_row(*g.store, "t", row_of(n), *item, bytes_of("row")).has_value()) return a;
    group = deferred.group();
    a.mark = deferred.mark();
  }
  if (written) written();
  a.ok = wait_durable(group, a.mark).has_value();
  a.durable_on_return = group->durable();
  return a;
}

class GroupCommitTest : public StoreTest {};

// How a child process that worked on the store ended: its wait status, and whether it told its
// caller it was answered (the byte `answer()` writes).
struct ChildEnd {
  int status = 0;
  bool answered = false;
};

// Opens the store of `dir` in a child process and runs `body` there; the body calls `answer` once
// its caller would have been answered, and is meant to end by a kill from one of the store's
// fault points. A child that returns from the body exits with 0.
ChildEnd in_child(const std::filesystem::path& dir, crypto::KeyView key,
                  const std::function<void(Store&, const std::function<void()>& answer)>& body) {
  ChildEnd end;
  int answered[2];
  if (::pipe(answered) != 0) return end;
  const pid_t child = ::fork();
  if (child < 0) return end;
  if (child == 0) {
    ::close(answered[0]);
    ::alarm(30);  // a fault point that is never reached ends the child by SIGALRM, not by a hang
    auto opened = open_store(dir, key);
    if (!opened) ::_exit(3);
    body(*opened, [&] { (void)!::write(answered[1], "y", 1); });
    ::_exit(0);
  }
  ::close(answered[1]);
  (void)::waitpid(child, &end.status, 0);
  char c = 0;
  end.answered = ::read(answered[0], &c, 1) == 1;
  ::close(answered[0]);
  return end;
}

TEST_F(GroupCommitTest, ConcurrentCallersShareSyncsAndEachIsAnsweredAfterItsOwn) {
  Store& s = open();
  Guarded g{{}, &s};
  auto group = s.group_commit;
  ASSERT_NE(group, nullptr);

  // The first sync is held until all sixteen callers have written their commits, so the callers
  // behind it find their commits written and wait for one more sync between them.
  constexpr int kCallers = 16;
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::uint64_t> sync_targets;
  const std::uint64_t syncs_before = group->syncs();
  const std::uint64_t base = group->committed();
  group->set_before_sync([&](std::uint64_t target) {
    std::unique_lock lock(m);
    sync_targets.push_back(target);
    if (sync_targets.size() == 1) {
      cv.wait_for(lock, 10s, [&] { return group->committed() >= base + kCallers * 2; });
    }
  });
  std::vector<Answer> answers(kCallers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i] {
      // Each caller commits twice (the item, then the row).
      answers[i] = write_one(g, static_cast<std::uint8_t>(i + 1), [&] {
        const std::lock_guard lock(m);
        cv.notify_all();
      });
    });
  }
  for (auto& t : threads) t.join();

  for (const Answer& a : answers) {
    ASSERT_TRUE(a.ok);
    EXPECT_GT(a.mark, base);
    EXPECT_GE(a.durable_on_return, a.mark);  // the sync that covers it had returned
  }
  const std::uint64_t syncs = group->syncs() - syncs_before;
  EXPECT_LT(syncs, static_cast<std::uint64_t>(kCallers));
  EXPECT_LE(syncs, 3U);

  // Every row is there after a reopen.
  close();
  Store& again = open();
  auto ids = store_list_row_ids(again, "t");
  ASSERT_TRUE(ids.has_value());
  EXPECT_EQ(ids->size(), static_cast<std::size_t>(kCallers));
}

TEST_F(GroupCommitTest, CommitsOutsideAScopeAreDurableOnReturnAlsoAfterAScope) {
  Store& s = open();
  auto group = s.group_commit;
  const std::uint64_t syncs_before = group->syncs();
  const ItemId item = new_item();
  ASSERT_TRUE(store_insert_row(s, "t", row_of(1), item, bytes_of("a")).has_value());
  EXPECT_EQ(group->durable(), group->committed());
  EXPECT_EQ(group->syncs() - syncs_before, 2U);

  std::uint64_t mark = 0;
  {
    const DeferredSync deferred(s);
    ASSERT_TRUE(store_insert_row(s, "t", row_of(2), item, bytes_of("b")).has_value());
    mark = deferred.mark();
    EXPECT_TRUE(s.sync_normal);
    // Written, not yet synced.
    EXPECT_LT(group->durable(), mark);
  }
  // The scope leaves its level for the next write transaction to set.
  EXPECT_TRUE(s.sync_normal);
  // A scope that only reads still waits for what was committed before it ended.
  {
    const DeferredSync reader(s);
    EXPECT_EQ(reader.mark(), mark);
  }
  ASSERT_TRUE(wait_durable(group, mark).has_value());
  EXPECT_GE(group->durable(), mark);
  // Waiting again for a durable mark costs no sync.
  const std::uint64_t after = group->syncs();
  ASSERT_TRUE(wait_durable(group, mark).has_value());
  EXPECT_EQ(group->syncs(), after);
  // A write outside a scope after one syncs the log itself again.
  ASSERT_TRUE(store_insert_row(s, "t", row_of(4), item, bytes_of("d")).has_value());
  EXPECT_FALSE(s.sync_normal);
  EXPECT_EQ(group->durable(), group->committed());
  EXPECT_GT(group->syncs(), after);

  // Closing syncs what a scope left pending.
  {
    const DeferredSync deferred(s);
    ASSERT_TRUE(store_insert_row(s, "t", row_of(3), item, bytes_of("c")).has_value());
  }
  EXPECT_LT(group->durable(), group->committed());
  close();
  EXPECT_EQ(group->durable(), group->committed());
}

// A carried scope's commits wait for no sync and leave the required mark where the last waiting
// commit put it; a scope that waits, also one opened inside a carried one, moves it. The next
// sync, or closing, takes the carried commits to disk.
TEST_F(GroupCommitTest, ACarriedScopesCommitsWaitForNoSyncAndGoToDiskWithTheNextOne) {
  Store& s = open();
  auto group = s.group_commit;
  const ItemId item = new_item();
  const auto insert = [&](std::uint8_t n, DeferredKind kind) {
    const DeferredSync deferred(s, kind);
    EXPECT_TRUE(store_insert_row(s, "t", row_of(n), item, bytes_of("r")).has_value());
    return std::pair(deferred.mark(), deferred.required_mark());
  };
  const auto [waited, waited_required] = insert(1, DeferredKind::wait);
  EXPECT_EQ(waited_required, waited);
  ASSERT_TRUE(wait_durable(group, waited).has_value());
  const std::uint64_t syncs = group->syncs();

  const auto [carried, carried_required] = insert(2, DeferredKind::carried);
  EXPECT_EQ(carried, waited + 1);
  EXPECT_EQ(carried_required, waited);
  EXPECT_EQ(group->required(), waited);
  EXPECT_EQ(group->durable(), waited);
  // What the required mark asks is on disk already: no sync.
  ASSERT_TRUE(wait_durable(group, carried_required).has_value());
  EXPECT_EQ(group->syncs(), syncs);
  EXPECT_LT(group->durable(), carried);

  // A waiting scope inside a carried one: its commit is required.
  {
    const DeferredSync outer(s, DeferredKind::carried);
    const auto [inner, inner_required] = insert(3, DeferredKind::wait);
    EXPECT_EQ(inner_required, inner);
  }
  // The next waiting commit's sync covers the carried one before it.
  const auto [next, next_required] = insert(4, DeferredKind::wait);
  EXPECT_EQ(next_required, next);
  ASSERT_TRUE(wait_durable(group, next).has_value());
  EXPECT_GE(group->durable(), carried);
  EXPECT_EQ(group->syncs(), syncs + 1);

  // A carried commit nothing follows goes to disk when the store closes.
  const auto [last, last_required] = insert(5, DeferredKind::carried);
  EXPECT_EQ(last_required, next);
  EXPECT_LT(group->durable(), last);
  close();
  EXPECT_EQ(group->durable(), last);
}

// A blob removed by a commit without its sync keeps its file until a sync covers that commit: a
// power loss before the sync could lose the commit, and its row would then name a file already
// shredded. Commits that sync shred at once, and closing shreds what waited.
TEST_F(GroupCommitTest, ARemovedBlobsFileIsShreddedOnlyOnceItsCommitIsDurable) {
  Store& s = open();
  auto group = s.group_commit;
  const ItemId item = new_item();
  const auto file_of = [&](const BlobId& id) { return s.blob_directory / proto::id16_to_hex(id); };
  std::vector<BlobId> blobs;
  for (int i = 0; i < 3; ++i) {
    auto blob = store_put_blob(s, item, bytes_of("blob " + std::to_string(i)));
    ASSERT_TRUE(blob.has_value());
    ASSERT_TRUE(std::filesystem::exists(file_of(*blob)));
    blobs.push_back(*blob);
  }
  // Outside a scope: the commit syncs, the file goes with it.
  ASSERT_TRUE(store_delete_blob(s, blobs[0]).has_value());
  EXPECT_FALSE(std::filesystem::exists(file_of(blobs[0])));
  EXPECT_EQ(group->files_awaiting_sync(), 0U);

  std::uint64_t mark = 0;
  {
    const DeferredSync deferred(s);
    ASSERT_TRUE(store_delete_blob(s, blobs[1]).has_value());
    mark = deferred.mark();
  }
  ASSERT_LT(group->durable(), mark);
  EXPECT_TRUE(std::filesystem::exists(file_of(blobs[1])));
  EXPECT_EQ(group->files_awaiting_sync(), 1U);
  auto row = store_get_blob(s, blobs[1]);
  EXPECT_FALSE(row.has_value() && row->has_value());  // the row is gone at once
  ASSERT_TRUE(wait_durable(group, mark).has_value());
  EXPECT_EQ(group->files_awaiting_sync(), 0U);
  group->finish_shredding();
  EXPECT_FALSE(std::filesystem::exists(file_of(blobs[1])));
  EXPECT_EQ(group->files_awaiting_shred(), 0U);

  {
    const DeferredSync deferred(s);
    ASSERT_TRUE(store_delete_blob(s, blobs[2]).has_value());
  }
  EXPECT_TRUE(std::filesystem::exists(file_of(blobs[2])));
  const auto last = file_of(blobs[2]);
  close();
  EXPECT_FALSE(std::filesystem::exists(last));
}

// The shredding of a durable commit's removed files is not on the waiter's path: the wait is
// answered while the shredder still holds the file, and closing the store finishes it.
TEST_F(GroupCommitTest, TheWaitIsAnsweredBeforeTheShreddingAndClosingFinishesIt) {
  Store& s = open();
  auto group = s.group_commit;
  const ItemId item = new_item();
  auto blob = store_put_blob(s, item, bytes_of("removed later"));
  ASSERT_TRUE(blob.has_value());
  const auto file = s.blob_directory / proto::id16_to_hex(*blob);

  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<std::size_t> held{0};
  group->set_before_shred([&](std::size_t files) {
    held = files;
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return release; });
  });
  std::uint64_t mark = 0;
  {
    const DeferredSync deferred(s);
    ASSERT_TRUE(store_delete_blob(s, *blob).has_value());
    mark = deferred.mark();
  }
  ASSERT_TRUE(wait_durable(group, mark).has_value());
  EXPECT_GE(group->durable(), mark);
  EXPECT_TRUE(std::filesystem::exists(file));  // answered, the shredding still to come
  EXPECT_EQ(group->files_awaiting_shred(), 1U);

  // Closing waits for the shredder; the shredder waits for the release.
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    EXPECT_TRUE(close_store(s).has_value());
    closed = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(closed.load());
  {
    const std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  closer.join();
  store_.reset();
  EXPECT_EQ(held.load(), 1U);
  EXPECT_FALSE(std::filesystem::exists(file));
}

// A process killed after it answered a wait and before its shredder ran: the removed file is
// still on disk with no row naming it, and the next open shreds it.
TEST_F(GroupCommitTest, AShredAKillCutShortIsFinishedByTheNextOpen) {
  std::filesystem::path file;
  BlobId id{};
  {
    Store& s = open();
    const ItemId item = new_item();
    auto blob = store_put_blob(s, item, bytes_of("removed, then killed"));
    ASSERT_TRUE(blob.has_value());
    id = *blob;
    file = s.blob_directory / proto::id16_to_hex(id);
    close();
  }
  const ChildEnd end = in_child(dir_, master_.view(), [&](Store& opened, const auto& answer) {
    std::atomic<bool> answer_written{false};
    opened.group_commit->set_before_shred([&](std::size_t) {
      while (!answer_written.load()) std::this_thread::yield();
      ::raise(SIGKILL);
    });
    std::uint64_t mark = 0;
    {
      const DeferredSync deferred(opened);
      if (!store_delete_blob(opened, id)) ::_exit(4);
      mark = deferred.mark();
    }
    if (!wait_durable(opened.group_commit, mark)) ::_exit(5);
    answer();
    answer_written = true;
    for (;;) std::this_thread::sleep_for(1s);  // the shredder ends the process
  });
  ASSERT_TRUE(WIFSIGNALED(end.status)) << "exit " << WEXITSTATUS(end.status);
  EXPECT_EQ(WTERMSIG(end.status), SIGKILL);
  EXPECT_TRUE(end.answered);                   // answered before the shredding
  EXPECT_TRUE(std::filesystem::exists(file));  // the kill came before the shredding

  Store& s = open();
  EXPECT_FALSE(std::filesystem::exists(file));
  auto gone = store_get_blob(s, id);
  EXPECT_FALSE(gone.has_value() && gone->has_value());
}

// A process killed after its commit was written and before the log's sync: nothing was answered
// to the caller, and the store opens clean. The kernel still holds the written pages (only a
// power loss would drop them), so the commit is there whole: a retry of whatever the caller was
// doing must find it and not store it twice.
TEST_F(GroupCommitTest, AKillBetweenTheWriteAndTheSyncLeavesAConsistentStore) {
  {
    Store& s = open();
    const ItemId item = new_item();
    ASSERT_TRUE(store_insert_row(s, "t", row_of(1), item, bytes_of("before")).has_value());
    close();
  }
  const ChildEnd end = in_child(dir_, master_.view(), [](Store& opened, const auto& answer) {
    opened.group_commit->set_before_sync([](std::uint64_t) { ::raise(SIGKILL); });
    std::uint64_t mark = 0;
    {
      const DeferredSync deferred(opened);
      auto item = store_create_item_txn(opened);
      if (!item) ::_exit(4);
      if (!store_insert_row(opened, "t", row_of(2), *item, bytes_of("after"))) ::_exit(5);
      mark = deferred.mark();
    }
    (void)wait_durable(opened.group_commit, mark);
    answer();  // never reached
  });
  ASSERT_TRUE(WIFSIGNALED(end.status));
  EXPECT_EQ(WTERMSIG(end.status), SIGKILL);
  EXPECT_FALSE(end.answered);  // the caller was never answered

  Store& s = open();
  auto before = store_get_row(s, "t", row_of(1));
  ASSERT_TRUE(before.has_value());
  ASSERT_TRUE(before->has_value());
  EXPECT_EQ(to_bytes((*before)->payload), bytes_of("before"));
  auto after = store_get_row(s, "t", row_of(2));
  ASSERT_TRUE(after.has_value());
  ASSERT_TRUE(after->has_value());
  EXPECT_EQ(to_bytes((*after)->payload), bytes_of("after"));
  EXPECT_EQ(sqlite_shell(db_path(), "PRAGMA integrity_check;").find("ok"), 0U);
}

}  // namespace
}  // namespace vantrel::store::testing
