/*
 * Does the store's file work with plain POSIX calls: creating, reading, overwriting, shredding,
 * renaming and flushing. System-call failures come back as a StoreError carrying errno, the step
 * and the path, except from the helpers that answer with a bool or nothing. A durable replacement
 * runs through write_new_file, which flushes the contents, and then commit_file, which renames and
 * flushes the folder; that order keeps the target from naming half-written data after a crash.
 * Interrupted opens, reads, writes and flushes are retried.
 */
#include "vantrel/store/files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <utility>

namespace vantrel::store {

namespace {

int open_retry(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// write may take fewer bytes than asked, so pointer and count advance by what it took until
// nothing is left. On false, errno still holds the cause, which write_flush_close reads.
bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Writes `count` zeros from offset `at`.
bool write_zeros_at(int fd, std::uint64_t at, std::uint64_t count) {
  static const std::array<std::uint8_t, 64 * 1024> kZeros{};
  while (count > 0) {
    // Goes in pieces of at most 64 KiB: a count of 150,000 takes writes of 65,536, 65,536 and
    // 18,928 bytes if none falls short.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, kZeros.size()));
    const ssize_t w = ::pwrite(fd, kZeros.data(), n, static_cast<off_t>(at));
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    at += static_cast<std::uint64_t>(w);
    count -= static_cast<std::uint64_t>(w);
  }
  return true;
}

int fsync_retry(int fd) {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

StoreError io_error(int err, const char* op, const std::filesystem::path& path) {
  return StoreError::io(err, std::string(op) + " " + path.string());
}

// Writes all of `bytes` to the open `fd`, flushes it to disk and closes it (in every case): the
// step that failed first, or none.
std::optional<StoreError> write_flush_close(int fd, std::span<const std::uint8_t> bytes,
                                            const std::filesystem::path& path) {
  const char* op = nullptr;
  int err = 0;
  if (!write_all(fd, bytes.data(), bytes.size())) {
    op = "write";
    err = errno;
  } else if (fsync_retry(fd) != 0) {
    op = "flush";
    err = errno;
  }
  // The descriptor is closed even after a failure, but a close error is reported only if no
  // earlier step failed, so the first cause is kept.
  if (::close(fd) != 0 && op == nullptr) {
    op = "close";
    err = errno;
  }
  if (op == nullptr) return std::nullopt;
  return io_error(err, op, path);
}

}  // namespace

// O_EXCL turns an existing path into an error and leaves that file untouched. A failed write
// removes the partial file, which frees the name for another try.
StoreResult<void> write_new_file(const std::filesystem::path& path,
                                 std::span<const std::uint8_t> bytes) {
  const int fd =
      open_retry(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(io_error(errno, "create", path));
  if (auto failed = write_flush_close(fd, bytes, path)) {
    remove_file_quietly(path);
    return std::unexpected(std::move(*failed));
  }
  return {};
}

// The file must exist, since O_CREAT is not passed. Writing starts at offset 0 without truncating,
// so bytes past the new contents stay.
StoreResult<void> overwrite_file(const std::filesystem::path& path,
                                 std::span<const std::uint8_t> bytes) {
  const int fd = open_retry(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_error(errno, "open", path));
  if (auto failed = write_flush_close(fd, bytes, path)) return std::unexpected(std::move(*failed));
  return {};
}

StoreResult<proto::Bytes> read_whole_file(const std::filesystem::path& path,
                                          std::uint64_t max_size) {
  const int fd = open_retry(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(io_error(errno, "open", path));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(io_error(err, "stat", path));
  }
  // A file of exactly max_size is accepted; the check comes before the allocation, so an oversized
  // file costs no memory.
  if (static_cast<std::uint64_t>(st.st_size) > max_size) {
    ::close(fd);
    return std::unexpected(StoreError::too_large("blob file"));
  }
  proto::Bytes out(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(io_error(err, "read", path));
    }
    // The file ended before the size fstat gave; the result is then cut to the bytes read. Bytes
    // appended after fstat are not read.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

StoreResult<void> shred_blob_file(const std::filesystem::path& path) {
  const int fd = open_retry(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    // A missing file counts as shredded, so a repeated call succeeds.
    if (errno == ENOENT) return {};
    return std::unexpected(io_error(errno, "open", path));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(io_error(err, "stat", path));
  }
  if (!write_zeros_at(fd, 0, static_cast<std::uint64_t>(st.st_size))) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(io_error(err, "overwrite", path));
  }
  // The zeros must reach the disk before the unlink: the kernel may drop unwritten pages of a
  // deleted file, leaving the old contents in its blocks.
  if (fsync_retry(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(io_error(err, "flush", path));
  }
  ::close(fd);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(io_error(errno, "delete", path));
  }
  return {};
}

// Both paths must lie on one filesystem, as rename requires. Without `replace`, an existing target
// stays as it is and the answer is already_exists. An error from the folder steps comes after the
// rename, so the target is then already in place.
StoreResult<void> commit_file(const std::filesystem::path& temp,
                              const std::filesystem::path& target, bool replace) {
  const int rc =
      replace ? ::rename(temp.c_str(), target.c_str())
              : ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
  if (rc != 0) {
    // Saved first, because the unlink in remove_file_quietly can change errno.
    const int err = errno;
    remove_file_quietly(temp);
    if (err == EEXIST) return std::unexpected(StoreError::already_exists());
    return std::unexpected(io_error(err, "rename", temp));
  }
  std::filesystem::path folder = target.parent_path();
  // A bare name such as "a.bin" has no parent path; its folder is the current one.
  if (folder.empty()) folder = ".";
  const int fd = open_retry(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_error(errno, "open folder", folder));
  const int synced = fsync_retry(fd);
  const int err = errno;
  ::close(fd);
  if (synced != 0) return std::unexpected(io_error(err, "flush folder", folder));
  return {};
}

StoreResult<void> replace_file_durably(const std::filesystem::path& temp,
                                       const std::filesystem::path& target,
                                       std::span<const std::uint8_t> bytes) {
  // A temp file left by an interrupted run would make the O_EXCL create in write_new_file fail.
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(io_error(errno, "remove", temp));
  }
  if (auto w = write_new_file(temp, bytes); !w) return w;
  return commit_file(temp, target, true);
}

bool extend_file_with_zeros(const std::filesystem::path& path, std::uint64_t size) noexcept {
  const int fd = open_retry(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0;
  const auto now = static_cast<std::uint64_t>(st.st_size);
  // Only grows: a file already at `size` or longer is left alone and counts as success.
  if (ok && now < size) ok = write_zeros_at(fd, now, size - now) && fsync_retry(fd) == 0;
  ::close(fd);
  return ok;
}

// A read-only open also works for a folder, which is how the shredding code flushes its deletions.
void flush_path_to_disk(const std::filesystem::path& path) noexcept {
  const int fd = open_retry(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)fsync_retry(fd);
  ::close(fd);
}

void remove_file_quietly(const std::filesystem::path& path) noexcept {
  (void)::unlink(path.c_str());
}

}  // namespace vantrel::store
