/*
 * Keeps the small unlock guard record on disk and erases an account's files. Reading falls back to
 * a default guard, while writing replaces the file through a temporary one and reports failure as
 * false. Erasing works from the key file outwards: its content is overwritten before it is
 * unlinked, and the directory goes last.
 */
#include "vantrel/api/account/unlock_guard.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "vantrel/api/account/key_platform.hpp"
#include "vantrel/api/account/unlock.hpp"
#include "vantrel/crypto/base/random.hpp"
#include "vantrel/platform/master_key_file.hpp"
#include "vantrel/platform/unlock_slots.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/store/files.hpp"

namespace vantrel::api {

using proto::ErrorKind;

namespace {

constexpr std::string_view kGuardLogTarget = "vantrel::api::account";
constexpr std::size_t kGuardReadMax = 16;

}  // namespace

proto::UnlockGuard read_unlock_guard(const std::filesystem::path& dir) {
  const int fd = ::open((dir / kUnlockGuardFile).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  // One byte more than the limit, so an oversized file reaches the decoder as 17 bytes and is not
  // cut to a 16-byte prefix that might look complete.
  std::uint8_t buf[kGuardReadMax + 1];
  std::size_t got = 0;
  while (got < sizeof(buf)) {
    const ssize_t n = ::read(fd, buf + got, sizeof(buf) - got);
    // A read interrupted by a signal is retried; any other error ends the loop like end of file,
    // and the decoder judges the bytes read so far.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  auto guard = proto::decode_unlock_guard(proto::ByteView(buf, got));
  return guard ? *guard : proto::UnlockGuard{};
}

bool write_unlock_guard(const std::filesystem::path& dir, const proto::UnlockGuard& guard) {
  const proto::Bytes bytes = proto::encode_unlock_guard(guard);
  const bool ok = !bytes.empty() &&
                  store::replace_file_durably(dir / kUnlockGuardTemp, dir / kUnlockGuardFile, bytes)
                      .has_value();
  if (!ok) VANTREL_EVENT(rt::log::Level::Warn, kGuardLogTarget, "unlock_guard_not_saved");
  return ok;
}

KindResult<void> overwrite_key_file(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::unexpected(ErrorKind::StorageFailed);
  // The noise covers the whole file and is at least 64 bytes: a 10-byte file gets 64 bytes, a
  // 300-byte file gets 300.
  const std::size_t n = std::max<std::size_t>(static_cast<std::size_t>(st.st_size), 64);
  std::vector<std::uint8_t> noise(n);
  if (!crypto::random_fill(noise)) return std::unexpected(ErrorKind::CryptoFailed);
  if (!store::overwrite_file(file, noise)) return std::unexpected(ErrorKind::StorageFailed);
  return {};
}

KindResult<void> erase_account_data(const std::filesystem::path& dir) {
  // This must come before the overwrite, because the slot that identifies the platform
  // authenticator's key is stored in the key file. Failures here do not stop the erase.
  if (auto file = platform::read_master_key_file(dir)) {
    if (const auto* unlock = std::get_if<platform::UnlockFile>(&*file)) {
      if (const auto* slot = platform::first_platform_slot(*unlock)) {
        if (auto hello = open_account_hello()) {
          (void)platform::remove_platform_slot_key(*hello, slot->kind);
        }
      }
    }
  }
  const auto key_file = dir / platform::kMasterKeyFileName;
  std::error_code ec;
  if (std::filesystem::exists(key_file, ec)) {
    // If overwriting fails, the function returns before anything in the directory has been
    // deleted, so the caller can try again.
    if (auto w = overwrite_key_file(key_file); !w) return w;
    if (::unlink(key_file.c_str()) != 0) return std::unexpected(ErrorKind::StorageFailed);
  }
  std::filesystem::remove_all(dir, ec);
  VANTREL_EVENT(rt::log::Level::Warn, kGuardLogTarget, "account_erased");
  return {};
}

}  // namespace vantrel::api
