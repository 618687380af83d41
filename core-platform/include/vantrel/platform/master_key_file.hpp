#pragma once
// master.key, the account file that recovers the master key, in either of its forms: the legacy
// form (a length byte, the chip key's name, an encoded wrap) or the unlock file. The first four
// bytes tell them apart: the unlock file's magic, or anything else for the legacy form.
//
// The file is always written whole through the sibling master.tmp, flushed before it is renamed
// over master.key, and the folder flushed after; a crash at any point leaves either the old or
// the new file.

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "vantrel/platform/master_key_wrap.hpp"
#include "vantrel/platform/unlock_file.hpp"

namespace vantrel::platform {

inline constexpr char kMasterKeyFileName[] = "master.key";
inline constexpr char kMasterKeyTempName[] = "master.tmp";

struct LegacyKeyFile {
  std::string key_name;
  MasterKeyWrap wrap;
  friend bool operator==(const LegacyKeyFile&, const LegacyKeyFile&) = default;
};

using MasterKeyFile = std::variant<LegacyKeyFile, UnlockFile>;

// Malformed("keyring") for an empty file, a name running past the end or a name that is not
// UTF-8; the wrap's own errors for the rest.
PlatformResult<LegacyKeyFile> decode_legacy_key_file(ByteView bytes);
// Malformed("keyring") for a name of more than 255 bytes or one that is not UTF-8.
PlatformResult<std::vector<std::uint8_t>> encode_legacy_key_file(const LegacyKeyFile& file);

PlatformResult<MasterKeyFile> decode_master_key_file(ByteView bytes);
PlatformResult<std::vector<std::uint8_t>> encode_master_key_file(const MasterKeyFile& file);

// Reads and decodes `dir`/master.key (at most 65,537 bytes are read; it never writes).
// NotFound when there is no file; PlatformCall{"read master.key", errno} when it cannot be read.
PlatformResult<MasterKeyFile> read_master_key_file(const std::filesystem::path& dir);

// Replaces `dir`/master.key with `bytes`, which must decode as a master-key file (else that
// error, and nothing is written). PlatformCall{"write master.key", errno} when the write fails;
// the old file is then unchanged.
PlatformResult<void> write_master_key_file(const std::filesystem::path& dir, ByteView bytes);

}  // namespace vantrel::platform
