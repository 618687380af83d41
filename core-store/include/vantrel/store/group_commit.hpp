#pragma once
// Group commit of the store's write-ahead log. A transaction committed inside a `DeferredSync`
// scope is written to the log without its sync; the scope's holder releases its lock on the store
// and then waits (`wait_durable`) until a sync of the log covers the scope's mark. Callers that
// wait at the same time share one `fdatasync`: the first becomes the leader and syncs everything
// committed so far, the others wait for it and are answered when a sync that covers their own
// commit has returned. Commits outside a scope stay synchronous (synchronous=FULL): they return
// only once the log holding them is on disk.
//
// A failed sync leaves the log in an unknown state (the kernel may have dropped the pages): every
// later wait fails with the same Io error, and the store must be reopened.
//
// The blob files a commit without its sync removed are shredded only once a sync covers it: a
// power loss before that sync can lose the commit, and its rows would then name files already
// gone. The shredding itself (each file overwritten and flushed, then the folder flushed) is not
// on any caller's path: once a sync covers them the files go to the group's shredder thread
// (started with the first of them), and the waiters are answered without waiting for it. What is
// acknowledged depends only on the log's sync; a removed file has no row, so nothing reads it
// while it waits. Closing finishes every handed file before the store's lock is given up. Files
// whose shredding never came (a failed sync, a crash) are left to the store's sweep at the next
// open, which shreds exactly the files no row names.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "vantrel/store/database.hpp"

namespace vantrel::store {

class GroupCommit {
 public:
  explicit GroupCommit(std::filesystem::path wal_path);
  ~GroupCommit();
  GroupCommit(const GroupCommit&) = delete;
  GroupCommit& operator=(const GroupCommit&) = delete;

  // A commit was written without its sync; its mark (increasing from 1). A carried commit does not
  // move `required()`.
  std::uint64_t note_commit(bool carried = false) noexcept;
  // A commit made with its own sync (synchronous=FULL): it and every commit before it are
  // durable; counted as a sync. Its mark.
  std::uint64_t note_synced_commit() noexcept;
  // The mark of the newest commit written so far (0: none).
  std::uint64_t committed() const noexcept;
  // The mark of the newest commit that was not carried (0: none).
  std::uint64_t required() const noexcept;
  // The newest mark known to be on disk.
  std::uint64_t durable() const noexcept;
  // Syncs of the log made so far.
  std::uint64_t syncs() const noexcept;

  // Returns once a sync that started after commit `mark` was written has returned; becomes the
  // leader when no sync is running. Io when the sync (or an earlier one) failed.
  StoreResult<void> wait_durable(std::uint64_t mark);

  // Syncs what is pending, then closes the log's descriptor; later commits are refused by the
  // store (it is closed), later waits for marks already durable succeed.
  StoreResult<void> close();

  // Shreds `files` (blob files of directory `dir`) once commit `mark` is durable: at once, on the
  // caller's thread, when it is (a commit that made its own sync); else the shredder does after
  // the sync that covers it.
  void shred_when_durable(std::uint64_t mark, std::vector<std::filesystem::path> files,
                          const std::filesystem::path& dir);
  // Blob files waiting for a sync.
  std::size_t files_awaiting_sync() const noexcept;
  // Blob files whose commit is durable, handed to the shredder and not yet shredded.
  std::size_t files_awaiting_shred() const noexcept;
  // Returns once every file handed to the shredder so far has been shredded.
  void finish_shredding();

  // Called by the leader after it took the marks it will cover and before it syncs: a test's
  // fault point between a commit's write and its sync. Empty by default.
  void set_before_sync(std::function<void(std::uint64_t mark)> hook);
  // Called by the shredder with the number of files it is about to shred, before it touches the
  // first: a test's point to hold the shredding back or to end the process. Empty by default.
  void set_before_shred(std::function<void(std::size_t files)> hook);

 private:
  StoreResult<void> sync_locked(std::unique_lock<std::mutex>& lock);
  // Hands the waiting files that are now durable to the shredder; called with the lock held.
  void hand_durable_locked();
  void run_shredder();
  // Stops the shredder once it has shredded what it holds; called without the lock.
  void stop_shredder();

  struct AwaitingSync {
    std::uint64_t mark;
    std::filesystem::path file;
  };

  mutable std::mutex mutex_;
  std::condition_variable synced_;
  std::filesystem::path wal_path_;
  int fd_ = -1;
  bool syncing_ = false;
  std::uint64_t committed_ = 0;
  std::uint64_t required_ = 0;
  std::uint64_t durable_ = 0;
  std::uint64_t syncs_ = 0;
  std::optional<StoreError> failed_;
  std::function<void(std::uint64_t)> before_sync_;
  std::vector<AwaitingSync> awaiting_;
  std::filesystem::path blob_dir_;
  // The shredder's queue: files whose commit is durable. `shredding_` while it works on a batch
  // taken from it; `stopped_` once closed (later files are shredded on the caller's thread).
  std::condition_variable shred_wake_;
  std::condition_variable shred_done_;
  std::vector<std::filesystem::path> to_shred_;
  bool shredding_ = false;
  bool stopped_ = false;
  std::function<void(std::size_t)> before_shred_;
  std::thread shredder_;
};

class Store;

// How a scope's commits are answered: its holder waits for them (`wait`), or they are carried by
// the next sync and nobody waits for them (`carried`: for rows nothing is acknowledged on).
enum class DeferredKind : std::uint8_t { wait, carried };

// While a scope is open on a store, its transactions commit without the log's sync; `mark()` is
// what the holder must wait for (after releasing its lock) before it answers anyone: the newest
// commit of the store when the scope ends, so a job that only read what another job committed
// also waits for that commit to be durable. `required_mark()` is the newest commit that was not
// carried: enough for a holder that acts only on rows of waiting scopes (it read no carried row
// it passes on). The commits of a carried scope are carried while every open scope is carried.
// Closing the scope leaves the connection's sync level as it is: the next write transaction
// outside a scope puts synchronous=FULL back before it begins.
class DeferredSync {
 public:
  explicit DeferredSync(Store& store, DeferredKind kind = DeferredKind::wait) noexcept;
  ~DeferredSync();
  DeferredSync(const DeferredSync&) = delete;
  DeferredSync& operator=(const DeferredSync&) = delete;

  // The group commit of the store (null for a store without a log) and the mark to wait for.
  std::shared_ptr<GroupCommit> group() const noexcept;
  std::uint64_t mark() const noexcept;
  std::uint64_t required_mark() const noexcept;

 private:
  Store& store_;
  DeferredKind kind_;
};

// Waits for `mark` on `group` (nothing to do for a null group or mark 0).
StoreResult<void> wait_durable(const std::shared_ptr<GroupCommit>& group, std::uint64_t mark);

}  // namespace vantrel::store
