#include "vantrel/store/group_commit.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "vantrel/store/files.hpp"
#include "vantrel/store/store.hpp"

namespace vantrel::store {

namespace {

int open_log(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int datasync_retry(int fd) {
  int rc;
  do {
    rc = ::fdatasync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

}  // namespace

GroupCommit::GroupCommit(std::filesystem::path wal_path) : wal_path_(std::move(wal_path)) {}

GroupCommit::~GroupCommit() {
  if (fd_ >= 0) ::close(fd_);
}

std::uint64_t GroupCommit::note_commit() noexcept {
  const std::lock_guard lock(mutex_);
  return ++committed_;
}

std::uint64_t GroupCommit::note_synced_commit() noexcept {
  const std::lock_guard lock(mutex_);
  durable_ = ++committed_;
  ++syncs_;
  return durable_;
}

std::uint64_t GroupCommit::committed() const noexcept {
  const std::lock_guard lock(mutex_);
  return committed_;
}

std::uint64_t GroupCommit::durable() const noexcept {
  const std::lock_guard lock(mutex_);
  return durable_;
}

std::uint64_t GroupCommit::syncs() const noexcept {
  const std::lock_guard lock(mutex_);
  return syncs_;
}

void GroupCommit::set_before_sync(std::function<void(std::uint64_t)> hook) {
  const std::lock_guard lock(mutex_);
  before_sync_ = std::move(hook);
}

// One sync as the leader: covers every commit written before it starts. Called and returns with
// the lock held; the lock is released while the descriptor syncs.
StoreResult<void> GroupCommit::sync_locked(std::unique_lock<std::mutex>& lock) {
  syncing_ = true;
  const std::uint64_t target = committed_;
  if (fd_ < 0) fd_ = open_log(wal_path_);
  const int fd = fd_;
  const int open_err = fd < 0 ? errno : 0;
  const std::function<void(std::uint64_t)> hook = before_sync_;
  lock.unlock();
  if (hook) hook(target);
  const int rc = fd < 0 ? -1 : datasync_retry(fd);
  const int err = fd < 0 ? open_err : errno;
  lock.lock();
  syncing_ = false;
  ++syncs_;
  if (rc != 0) {
    failed_ = StoreError::io(err, (fd < 0 ? "open " : "sync ") + wal_path_.string());
  } else if (target > durable_) {
    durable_ = target;
  }
  synced_.notify_all();
  if (failed_) return std::unexpected(*failed_);
  return {};
}

void GroupCommit::shred_when_durable(std::uint64_t mark, std::vector<std::filesystem::path> files,
                                     const std::filesystem::path& dir) {
  if (files.empty()) return;
  std::unique_lock lock(mutex_);
  blob_dir_ = dir;
  for (auto& f : files) awaiting_.push_back({mark, std::move(f)});
  if (durable_ >= mark) shred_durable_locked(lock);
}

std::size_t GroupCommit::files_awaiting_sync() const noexcept {
  const std::lock_guard lock(mutex_);
  return awaiting_.size();
}

void GroupCommit::shred_durable_locked(std::unique_lock<std::mutex>& lock) {
  if (awaiting_.empty() || failed_) return;
  std::vector<std::filesystem::path> ready;
  std::erase_if(awaiting_, [&](AwaitingSync& a) {
    if (a.mark > durable_) return false;
    ready.push_back(std::move(a.file));
    return true;
  });
  if (ready.empty()) return;
  const std::filesystem::path dir = blob_dir_;
  lock.unlock();
  for (const auto& f : ready) (void)shred_blob_file(f);
  flush_path_to_disk(dir);
  lock.lock();
}

StoreResult<void> GroupCommit::wait_durable(std::uint64_t mark) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (durable_ >= mark) return {};
    if (failed_) return std::unexpected(*failed_);
    if (!syncing_) {
      if (auto r = sync_locked(lock); !r) return r;
      shred_durable_locked(lock);
      continue;
    }
    synced_.wait(lock);
  }
}

StoreResult<void> GroupCommit::close() {
  std::unique_lock lock(mutex_);
  StoreResult<void> out;
  for (;;) {
    if (failed_) {
      out = std::unexpected(*failed_);
      break;
    }
    if (durable_ >= committed_) break;
    if (!syncing_) {
      (void)sync_locked(lock);
      continue;
    }
    synced_.wait(lock);
  }
  while (syncing_) synced_.wait(lock);
  shred_durable_locked(lock);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  return out;
}

StoreResult<void> wait_durable(const std::shared_ptr<GroupCommit>& group, std::uint64_t mark) {
  if (group == nullptr || mark == 0) return {};
  return group->wait_durable(mark);
}

// ---------------------------------------------------------------------------------------------

DeferredSync::DeferredSync(Store& store) noexcept : store_(store) { ++store_.deferred_sync; }

DeferredSync::~DeferredSync() {
  if (--store_.deferred_sync > 0) return;
  if (store_.sync_normal && store_.connection.is_open()) {
    // Back to a sync at every commit for whatever writes outside a scope.
    if (execute_statement(store_.connection, "PRAGMA synchronous = FULL")) {
      store_.sync_normal = false;
    }
  }
}

std::shared_ptr<GroupCommit> DeferredSync::group() const noexcept { return store_.group_commit; }

std::uint64_t DeferredSync::mark() const noexcept {
  return store_.group_commit ? store_.group_commit->committed() : 0;
}

}  // namespace vantrel::store
