#include "vantrel/store/group_commit.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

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

void GroupCommit::note_synced_commit() noexcept {
  const std::lock_guard lock(mutex_);
  durable_ = ++committed_;
  ++syncs_;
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

StoreResult<void> GroupCommit::wait_durable(std::uint64_t mark) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (durable_ >= mark) return {};
    if (failed_) return std::unexpected(*failed_);
    if (!syncing_) {
      if (auto r = sync_locked(lock); !r) return r;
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
