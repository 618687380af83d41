#pragma once
// The store's lock file: an exclusive advisory lock (flock) on `store.lock`, held while the
// store is open. The operating system releases it when the process ends, however it ends.

#include <filesystem>

#include "vantrel/store/database.hpp"

namespace vantrel::store {

class LockFile {
 public:
  LockFile() = default;
  ~LockFile() { release(); }
  LockFile(LockFile&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  LockFile& operator=(LockFile&& o) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;

  // Creates the file when absent and takes the lock without waiting: InUse when another open
  // file holds it (another process, or another open store of the same directory), Io otherwise.
  static StoreResult<LockFile> acquire(const std::filesystem::path& path);
  void release() noexcept;
  bool held() const noexcept { return fd_ >= 0; }

 private:
  explicit LockFile(int fd) noexcept : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace vantrel::store
