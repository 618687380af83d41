#include "vantrel/store/group_commit.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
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
  stop_shredder();
  finish_shredding();
  if (fd_ >= 0) ::close(fd_);
}

std::uint64_t GroupCommit::note_commit(bool carried) noexcept {
  const std::lock_guard lock(mutex_);
  ++committed_;
  if (!carried) required_ = committed_;
  return committed_;
}

std::uint64_t GroupCommit::note_synced_commit() noexcept {
  const std::lock_guard lock(mutex_);
  durable_ = ++committed_;
  required_ = durable_;
  ++syncs_;
  return durable_;
}

std::uint64_t GroupCommit::committed() const noexcept {
  const std::lock_guard lock(mutex_);
  return committed_;
}

std::uint64_t GroupCommit::required() const noexcept {
  const std::lock_guard lock(mutex_);
  return required_;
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

void GroupCommit::set_before_shred(std::function<void(std::size_t)> hook) {
  const std::lock_guard lock(mutex_);
  before_shred_ = std::move(hook);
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

namespace {

void shred_all(const std::vector<std::filesystem::path>& files, const std::filesystem::path& dir) {
  for (const auto& f : files) (void)shred_blob_file(f);
  flush_path_to_disk(dir);
}

}  // namespace

void GroupCommit::shred_when_durable(std::uint64_t mark, std::vector<std::filesystem::path> files,
                                     const std::filesystem::path& dir) {
  if (files.empty()) return;
  std::unique_lock lock(mutex_);
  blob_dir_ = dir;
  if (durable_ >= mark) {
    // A commit that synced itself: its caller is waiting on its own sync anyway.
    lock.unlock();
    shred_all(files, dir);
    return;
  }
  for (auto& f : files) awaiting_.push_back({mark, std::move(f)});
}

std::size_t GroupCommit::files_awaiting_sync() const noexcept {
  const std::lock_guard lock(mutex_);
  return awaiting_.size();
}

std::size_t GroupCommit::files_awaiting_shred() const noexcept {
  const std::lock_guard lock(mutex_);
  return to_shred_.size() + (shredding_ ? 1 : 0);
}

void GroupCommit::hand_durable_locked() {
  if (awaiting_.empty() || failed_) return;
  const std::size_t before = to_shred_.size();
  std::erase_if(awaiting_, [&](AwaitingSync& a) {
    if (a.mark > durable_) return false;
    to_shred_.push_back(std::move(a.file));
    return true;
  });
  if (to_shred_.size() == before) return;
  if (!shredder_.joinable() && !stopped_) {
    try {
      shredder_ = std::thread([this] { run_shredder(); });
    } catch (const std::system_error&) {
      // No thread to be had: the files stay queued for the next hand-over or for closing,
      // which shreds them itself.
      return;
    }
  }
  shred_wake_.notify_one();
}

// Takes what is queued in one batch: one flush of the folder for all of it.
void GroupCommit::run_shredder() {
  std::unique_lock lock(mutex_);
  for (;;) {
    shred_wake_.wait(lock, [this] { return stopped_ || !to_shred_.empty(); });
    if (to_shred_.empty()) return;
    std::vector<std::filesystem::path> batch = std::move(to_shred_);
    to_shred_.clear();
    shredding_ = true;
    const std::filesystem::path dir = blob_dir_;
    const std::function<void(std::size_t)> hook = before_shred_;
    lock.unlock();
    if (hook) hook(batch.size());
    shred_all(batch, dir);
    lock.lock();
    shredding_ = false;
    shred_done_.notify_all();
  }
}

void GroupCommit::finish_shredding() {
  std::unique_lock lock(mutex_);
  if (stopped_ || !shredder_.joinable()) {
    // No shredder to run them (closed, or the files were handed before it started).
    std::vector<std::filesystem::path> left = std::move(to_shred_);
    to_shred_.clear();
    const std::filesystem::path dir = blob_dir_;
    lock.unlock();
    if (!left.empty()) shred_all(left, dir);
    return;
  }
  shred_done_.wait(lock, [this] { return to_shred_.empty() && !shredding_; });
}

void GroupCommit::stop_shredder() {
  std::thread shredder;
  {
    const std::lock_guard lock(mutex_);
    stopped_ = true;
    shredder = std::move(shredder_);
  }
  shred_wake_.notify_all();
  // It shreds what it still holds before it ends.
  if (shredder.joinable()) shredder.join();
}

StoreResult<void> GroupCommit::wait_durable(std::uint64_t mark) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (durable_ >= mark) return {};
    if (failed_) return std::unexpected(*failed_);
    if (!syncing_) {
      if (auto r = sync_locked(lock); !r) return r;
      hand_durable_locked();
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
  hand_durable_locked();
  lock.unlock();
  // Every file handed over is shredded before the store's lock is given up.
  stop_shredder();
  finish_shredding();
  lock.lock();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  return out;
}

StoreResult<void> wait_durable(const std::shared_ptr<GroupCommit>& group, std::uint64_t mark) {
  if (group == nullptr || mark == 0) return {};
  return group->wait_durable(mark);
}

// ---------------------------------------------------------------------------------------------

DeferredSync::DeferredSync(Store& store, DeferredKind kind) noexcept : store_(store), kind_(kind) {
  ++store_.deferred_sync;
  if (kind_ == DeferredKind::carried) ++store_.carried_sync;
}

DeferredSync::~DeferredSync() {
  if (kind_ == DeferredKind::carried) --store_.carried_sync;
  // The level stays: a write transaction outside a scope sets its sync back before it begins
  // (StoreTxn::begin), and the next scope's jobs need no pragma at all.
  --store_.deferred_sync;
}

std::shared_ptr<GroupCommit> DeferredSync::group() const noexcept { return store_.group_commit; }

std::uint64_t DeferredSync::mark() const noexcept {
  return store_.group_commit ? store_.group_commit->committed() : 0;
}

std::uint64_t DeferredSync::required_mark() const noexcept {
  return store_.group_commit ? store_.group_commit->required() : 0;
}

}  // namespace vantrel::store
