#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "vantrel/api/offsite/folder_destination.hpp"
#include "vantrel/runtime/runtime.hpp"

namespace vantrel::api::offsite {

namespace {

namespace fs = std::filesystem;

DestinationError error_of(int err) {
  switch (err) {
    case ENOENT:
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case ETIMEDOUT:
    case EINTR:
      return DestinationError::Unreachable;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return DestinationError::TooLarge;
    case EACCES:
    case EPERM:
      return DestinationError::Auth;
    default:
      return DestinationError::Rejected;
  }
}

bool segment_ok(std::string_view s) {
  return s != "." && s != ".." && s.find(':') == std::string_view::npos &&
         s.find('\\') == std::string_view::npos;
}

// Writes everything, repeating interrupted writes; 0 or the errno of the failure.
int write_all(int fd, std::span<const std::uint8_t> body) {
  while (!body.empty()) {
    ssize_t n = ::write(fd, body.data(), body.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    body = body.subspan(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace

PutResult folder_write(const fs::path& folder, std::string_view path,
                       std::span<const std::uint8_t> body) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return std::unexpected(DestinationError::Unreachable);

  std::vector<std::string_view> segments;
  for (std::size_t at = 0; at <= path.size();) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    if (end > at) segments.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  if (segments.empty()) return std::unexpected(DestinationError::Rejected);
  if (!segment_ok(segments.back())) return std::unexpected(DestinationError::Rejected);
  for (std::size_t i = 0; i + 1 < segments.size(); ++i)
    if (!segment_ok(segments[i])) return std::unexpected(DestinationError::Rejected);

  fs::path dir = folder;
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) dir /= fs::path(segments[i]);
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(error_of(ec.value()));

  const std::string name(segments.back());
  const fs::path target = dir / name;
  const fs::path temp = dir / ("." + name + ".partial");

  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(error_of(errno));
  int err = write_all(fd, body);
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(temp.c_str(), target.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    return std::unexpected(error_of(err));
  }
  return {};
}

rt::awaitable<PutResult> FolderDestination::put(std::string path, std::vector<std::uint8_t> body) {
  auto job = [folder = folder_, path = std::move(path), body = std::move(body)]() {
    return folder_write(folder, path, body);
  };
  try {
    co_return co_await rt::spawn_blocking(std::move(job));
  } catch (const rt::TaskAborted&) {
    throw;
  } catch (...) {
    co_return std::unexpected(DestinationError::Rejected);
  }
}

}  // namespace vantrel::api::offsite
