/*
 * Writes private copies of attachments for opening in other programs and clears them away again.
 * opened_attachments_dir picks the cache folder, write_opened_copy gives each copy its own
 * subfolder there, and mark_of_the_web writes the file through a temporary name and tags it with
 * the zone attribute. startup_sweep_hook empties the folder in the background and registers the
 * same sweep for normal process exit.
 */
#include "vantrel/shell/mail/attachment_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "vantrel/runtime/log.hpp"

namespace vantrel::shell {

namespace fs = std::filesystem;

namespace {

std::atomic<std::uint64_t> g_copy_counter{0};

std::error_code last_error() { return {errno, std::generic_category()}; }

// A folder that exists with mode 0700 (an existing one is left as it is).
bool make_private_dir(const fs::path& dir) {
  // Trying mkdir first and looking at EEXIST afterwards leaves no gap between a check and the
  // creation. stat follows links, so a link to a directory is accepted too.
  if (::mkdir(dir.c_str(), 0700) == 0) return true;
  if (errno != EEXIST) return false;
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string random_suffix() {
  // The generator is shared by the threads of the process, hence the mutex.
  static std::mutex m;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard lock(m);
  return std::to_string(gen());
}

// Kept at namespace scope because an atexit handler takes no arguments. It is constructed before
// the handler is registered, so it is destroyed after the handler has run.
fs::path exit_sweep_folder;
void exit_sweep() { sweep_opened_attachments(exit_sweep_folder, 0); }

}  // namespace

std::expected<fs::path, proto::ErrorKind> opened_attachments_dir(std::string_view app_identifier) {
  fs::path base;
  // A relative or unset XDG_CACHE_HOME is passed over in favour of HOME, which has to be absolute
  // as well.
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    base = fs::path(home) / ".cache";
  } else {
    return std::unexpected(proto::ErrorKind::Internal);
  }
  // The identifier becomes one path component; a slash would turn it into several.
  if (app_identifier.empty() || app_identifier.find('/') != std::string_view::npos)
    return std::unexpected(proto::ErrorKind::Internal);
  return base / std::string(app_identifier) / "opened-attachments";
}

std::expected<void, std::error_code> mark_of_the_web(const fs::path& path,
                                                     std::span<const std::uint8_t> bytes,
                                                     unsigned mode) {
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  // Lies in the target's own directory, so the rename below stays within one filesystem.
  const fs::path temp = dir / ("." + path.filename().string() + "." + random_suffix() + ".part");
  // O_EXCL makes the open fail if the name exists, even as a symlink, so nothing already there is
  // written through.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(last_error());
  auto fail = [&](std::error_code ec) -> std::expected<void, std::error_code> {
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(ec);
  };
  std::size_t done = 0;
  // write may take fewer bytes than asked: of 100 bytes it may take 60, and the next round sends
  // the 40 from offset 60. An interrupted call is simply repeated.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_error());
    }
    done += static_cast<std::size_t>(n);
  }
  // The umask may have cut the mode given to open, so it is set again. The fsync comes before the
  // rename, so the final name does not appear ahead of the data.
  if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) return fail(last_error());
  // Not every filesystem takes extended attributes, so a failure is just logged and the file is
  // still delivered.
  const bool marked = ::fsetxattr(fd, kZoneIdentifierAttribute.data(), kZoneIdentifier.data(),
                                  kZoneIdentifier.size(), 0) == 0;
  if (::close(fd) != 0) {
    ::unlink(temp.c_str());
    return std::unexpected(last_error());
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    // Saved first, because unlink may overwrite errno.
    const auto ec = last_error();
    ::unlink(temp.c_str());
    return std::unexpected(ec);
  }
  if (!marked) {
    VANTREL_EVENT(rt::log::Level::Info, "vantrel::shell::attachments", "attachment_mark_failed");
  }
  return {};
}

std::expected<fs::path, proto::ErrorKind> write_opened_copy(const fs::path& folder,
                                                            std::string_view safe_name,
                                                            std::span<const std::uint8_t> bytes) {
  std::error_code ec;
  // The error is not looked at here: if the parent is missing, make_private_dir fails next.
  if (folder.has_parent_path()) fs::create_directories(folder.parent_path(), ec);
  if (!make_private_dir(folder)) return std::unexpected(proto::ErrorKind::Internal);
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ns =
      now.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  // The counter keeps two copies made at the same clock reading apart, so equal attachment names
  // do not collide.
  const std::string stamp = std::to_string(ns) + "-" + std::to_string(g_copy_counter.fetch_add(1));
  const fs::path sub = folder / stamp;
  if (::mkdir(sub.c_str(), 0700) != 0) return std::unexpected(proto::ErrorKind::Internal);
  const fs::path copy = sub / std::string(safe_name);
  if (!mark_of_the_web(copy, bytes, 0600)) return std::unexpected(proto::ErrorKind::Internal);
  return copy;
}

void sweep_opened_attachments(const fs::path& folder, std::uint64_t max_age_secs) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  const auto now = fs::file_time_type::clock::now();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code e;
    // last_write_time would follow a symlink and give its target's time, so a link counts as 100
    // years old instead. remove_all then deletes the link and not what it points to.
    const auto modified = it->symlink_status(e).type() == fs::file_type::symlink
                              ? now - std::chrono::hours(24 * 365 * 100)
                              : fs::last_write_time(it->path(), e);
    if (e) continue;
    const bool future = modified > now;
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - modified);
    // With a limit of 3600, an entry aged 3599 seconds stays and one aged 3600 goes; 0 takes
    // entries of any age. A time in the future would give a negative age and keep the entry, so it
    // is removed as well.
    if (future || age.count() >= static_cast<std::int64_t>(max_age_secs)) {
      fs::remove_all(it->path(), e);
    }
  }
}

void startup_sweep_hook(std::string_view app_identifier) {
  auto folder = opened_attachments_dir(app_identifier);
  if (!folder) return;
  static std::once_flag registered;
  std::call_once(registered, [&] {
    exit_sweep_folder = *folder;
    std::atexit(exit_sweep);
  });
  // The thread is detached so that startup does not wait for the disk; it owns a copy of the path
  // because this function returns at once.
  std::thread([dir = *folder] { sweep_opened_attachments(dir, 0); }).detach();
}

}  // namespace vantrel::shell
