/*
 * Finds the app's data folder and reads and writes small files for the shell. Writing goes through
 * a temporary file beside the target that is synced and then renamed over it, so a reader of the
 * target sees either the old content or the new. Reading is bounded by a limit the caller gives.
 * Fd closes its descriptor on early returns, after the errno value to be answered has been taken.
 */
#include "vantrel/shell/shell/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>

#include "vantrel/shell/host/desktop_services.hpp"

namespace vantrel::shell {

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }
  // Closes now, reporting the close's failure.
  std::error_code close() {
    // The member is cleared before closing, so the destructor does not close the same number
    // again, which could by then belong to another open file.
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? std::error_code{} : last_error();
  }

 private:
  int fd_;
};

std::optional<std::filesystem::path> absolute_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::filesystem::path p(value);
  // A relative path would depend on the working directory, so it counts as unset and app_data_dir
  // moves on to its next choice.
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

std::error_code sync_folder(const std::filesystem::path& folder) {
  Fd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return last_error();
  if (::fsync(fd.get()) != 0) return last_error();
  return fd.close();
}

}  // namespace

std::optional<std::filesystem::path> app_data_dir(std::string_view identifier) {
  if (auto data = absolute_variable("XDG_DATA_HOME")) return *data / identifier;
  if (auto home = absolute_variable("HOME")) return *home / ".local" / "share" / identifier;
  return std::nullopt;
}

std::error_code write_file_atomically(const std::filesystem::path& target, std::string_view bytes) {
  const std::filesystem::path folder = target.parent_path();
  std::error_code ec;
  if (!folder.empty()) {
    std::filesystem::create_directories(folder, ec);
    if (ec) return ec;
  }
  std::filesystem::path temp = target;
  // Staying in the target's folder keeps the rename within one file system, which it needs to be
  // atomic.
  temp += ".tmp";
  {
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (fd.get() < 0) return last_error();
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return last_error();
      }
      // write may take fewer bytes than offered: if 4 of 10 are taken, the next round offers 6
      // from offset 4.
      done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0) return last_error();
    if (auto e = fd.close()) return e;
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) return last_error();
  // The file's content is already synced; this makes the rename itself last through a power loss.
  return sync_folder(folder);
}

FileRead read_small_file(const std::filesystem::path& path, std::size_t limit) {
  FileRead out;
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    out.error = last_error();
    return out;
  }
  // One byte past the limit tells a file that is too large.
  out.bytes.resize(limit + 1);
  std::size_t done = 0;
  while (done < out.bytes.size()) {
    const ssize_t n = ::read(fd.get(), out.bytes.data() + done, out.bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.error = last_error();
      out.bytes.clear();
      return out;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  out.bytes.resize(done);
  // With a limit of 4 the buffer holds 5: a 4-byte file ends at done = 4 and passes, a longer one
  // reaches 5 and is refused with no bytes handed out.
  if (done > limit) {
    out.error = std::make_error_code(std::errc::file_too_large);
    out.bytes.clear();
  }
  return out;
}

std::expected<bool, proto::ErrorKind> save_small_file(host::Dialogs* dialogs, std::string proposed,
                                                      const host::FileFilter& filter,
                                                      std::string_view bytes) {
  if (dialogs == nullptr) return std::unexpected(proto::ErrorKind::Internal);
  auto path = dialogs->save_file(std::move(proposed), filter);
  // No path chosen is not an error; false tells the caller that nothing was written.
  if (!path) return false;
  if (write_file_atomically(*path, bytes)) return std::unexpected(proto::ErrorKind::StorageFailed);
  return true;
}

}  // namespace vantrel::shell
