#pragma once
// A file made unwritable while it stays readable, for tests of a write that must fail: read-only
// permissions for an ordinary user, the immutable attribute for root (which ignores
// permissions).

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace vantrel::testing {

// False when neither can be set (a file system without the attribute).
inline bool set_file_unwritable(const std::filesystem::path& file, bool unwritable) {
  if (::geteuid() != 0) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::permissions(
        file, unwritable ? fs::perms::owner_read : fs::perms::owner_read | fs::perms::owner_write,
        fs::perm_options::replace, ec);
    return !ec;
  }
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = unwritable ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

}  // namespace vantrel::testing
