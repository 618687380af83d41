/*
 * Holds an exclusive flock through an open descriptor, where -1 means nothing is held, so a
 * moved-from object releases nothing.
 */
#include "vantrel/store/lock_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace vantrel::store {

LockFile& LockFile::operator=(LockFile&& o) noexcept {
  if (this != &o) {
    release();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

StoreResult<LockFile> LockFile::acquire(const std::filesystem::path& path) {
  int fd;
  do {
    // O_NOFOLLOW makes the open fail when the path's last component is a symbolic link.
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(StoreError::io(errno, "open " + path.string()));
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return std::unexpected(StoreError::in_use());
    return std::unexpected(StoreError::io(err, "lock " + path.string()));
  }
  return LockFile(fd);
}

void LockFile::release() noexcept {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

}  // namespace vantrel::store
