#include "vantrel/platform/master_key_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "vantrel/proto/encoding/wire.hpp"
#include "vantrel/store/files.hpp"

namespace vantrel::platform {

namespace {

PlatformKeyError keyring() { return PlatformKeyError::malformed("keyring"); }

}  // namespace

PlatformResult<LegacyKeyFile> decode_legacy_key_file(ByteView bytes) {
  if (bytes.empty()) return platform_fail(keyring());
  const std::size_t n = bytes[0];
  if (n > bytes.size() - 1) return platform_fail(keyring());
  const ByteView name = bytes.subspan(1, n);
  if (!proto::is_valid_utf8(name)) return platform_fail(keyring());
  auto wrap = decode_master_key_wrap(bytes.subspan(1 + n));
  if (!wrap) return platform_fail(wrap.error());
  return LegacyKeyFile{std::string(name.begin(), name.end()), *wrap};
}

PlatformResult<std::vector<std::uint8_t>> encode_legacy_key_file(const LegacyKeyFile& file) {
  if (file.key_name.size() > 255 || !proto::is_valid_utf8(file.key_name))
    return platform_fail(keyring());
  std::vector<std::uint8_t> out;
  out.push_back(static_cast<std::uint8_t>(file.key_name.size()));
  out.insert(out.end(), file.key_name.begin(), file.key_name.end());
  const auto wrap = encode_master_key_wrap(file.wrap);
  out.insert(out.end(), wrap.begin(), wrap.end());
  return out;
}

PlatformResult<MasterKeyFile> decode_master_key_file(ByteView bytes) {
  if (is_unlock_file(bytes)) {
    auto file = decode_unlock_file(bytes);
    if (!file) return platform_fail(file.error());
    return MasterKeyFile{std::move(*file)};
  }
  auto file = decode_legacy_key_file(bytes);
  if (!file) return platform_fail(file.error());
  return MasterKeyFile{std::move(*file)};
}

PlatformResult<std::vector<std::uint8_t>> encode_master_key_file(const MasterKeyFile& file) {
  if (const auto* legacy = std::get_if<LegacyKeyFile>(&file))
    return encode_legacy_key_file(*legacy);
  return encode_unlock_file(std::get<UnlockFile>(file));
}

PlatformResult<MasterKeyFile> read_master_key_file(const std::filesystem::path& dir) {
  const std::filesystem::path path = dir / kMasterKeyFileName;
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT) return platform_fail(PlatformKeyError::Kind::NotFound);
    return platform_fail(
        PlatformKeyError::platform_call("read master.key", static_cast<std::uint32_t>(errno)));
  }
  // One byte past the largest file, so that an oversized file is seen as such.
  std::vector<std::uint8_t> bytes(kUnlockFileMaxSize + 1);
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return platform_fail(
          PlatformKeyError::platform_call("read master.key", static_cast<std::uint32_t>(err)));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  bytes.resize(got);
  return decode_master_key_file(bytes);
}

PlatformResult<void> write_master_key_file(const std::filesystem::path& dir, ByteView bytes) {
  if (auto check = decode_master_key_file(bytes); !check) return platform_fail(check.error());
  auto written =
      store::replace_file_durably(dir / kMasterKeyTempName, dir / kMasterKeyFileName, bytes);
  if (!written) {
    return platform_fail(PlatformKeyError::platform_call(
        "write master.key", static_cast<std::uint32_t>(written.error().code)));
  }
  return {};
}

}  // namespace vantrel::platform
