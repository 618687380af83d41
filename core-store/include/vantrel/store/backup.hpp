#pragma once
// The backup file of a store: an 81-byte header, then the backup record stream sealed in 1 MiB
// chunks with the attachment-stream construction under a random data key.
//
//   header: "VTBACKUP" (8 bytes), format version 1 (1 byte), a 24-byte nonce, and the 32-byte
//   data key sealed under the backup key (48 bytes) with the associated data
//   "vantrel/v1/backup-header" || "VTBACKUP" || 0x01.
//
// The record stream: a start record, every item in ascending id order followed by its rows
// (by table, then row id) and its blobs (by blob id), and an end record with the counts and the
// BLAKE3 digest of every record before it. docs/store-format.md gives the record forms.

#include <cstdint>
#include <filesystem>
#include <functional>

#include "vantrel/crypto/primitives.hpp"
#include "vantrel/store/store.hpp"

namespace vantrel::store {

inline constexpr std::size_t kBackupHeaderSize = 81;

// The backup key of a 32-byte seed: HKDF-SHA256, empty salt, info "vantrel/v1/backup".
StoreResult<crypto::Key32> backup_key(crypto::KeyView seed);

struct BackupSummary {
  std::uint64_t items = 0;
  std::uint64_t rows = 0;
  std::uint64_t blobs = 0;
  std::uint64_t created_at = 0;  // Unix seconds, from the start record
  proto::Digest32 digest{};      // the end record's digest
  friend bool operator==(const BackupSummary&, const BackupSummary&) = default;
};

// Writes the whole store to `target`: a temporary file beside it (the target name, '.', and 16
// hexadecimal digits of a random 8-byte suffix), flushed and closed, then renamed over the
// target; on any failure the temporary file is removed and the previous target stays.
// Io for a missing parent directory ("no parent folder") and for file-system failures, Crypto
// for sealing failures, the store's own errors for rows and blobs that do not read.
StoreResult<BackupSummary> backup_to_file(Store& store, crypto::KeyView backup_key,
                                          std::uint64_t created_at,
                                          const std::filesystem::path& target);

// Reads a finished backup file through (64 KiB reads) and checks its header, the order of its
// records, the counts and the digest. Io when the file cannot be read, Malformed("backup
// header") for a header that is not one, Crypto(Decryption) for a wrong key or any changed or
// missing sealed byte, Malformed("backup") for a record stream that is not one.
StoreResult<BackupSummary> verify_backup_file(const std::filesystem::path& path,
                                              crypto::KeyView backup_key);

// The reader of a finished backup file, verify_backup_file in use; tests put a failing one.
using BackupReader =
    std::function<StoreResult<BackupSummary>(const std::filesystem::path&, crypto::KeyView)>;

// backup_to_file with a read-back before the rename: the closed temporary file is read through
// `reader` with the same key, and only when that succeeds with a summary equal to the writer's
// in every field is it renamed over the target. Otherwise the temporary file is removed, the
// previous target stays byte for byte, and the answer is the reader's error or, for a summary
// that differs, Malformed("backup read-back"). The summary answered is the writer's.
StoreResult<BackupSummary> backup_to_file_verified(Store& store, crypto::KeyView backup_key,
                                                   std::uint64_t created_at,
                                                   const std::filesystem::path& target,
                                                   const BackupReader& reader = verify_backup_file);

// Reads a backup into an empty store (AlreadyExists when it holds any item), in one
// transaction: the items keep their ids (with fresh item keys), rows and blobs keep their ids.
// The errors of verify_backup_file; nothing is imported on failure.
StoreResult<BackupSummary> backup_import(Store& store, crypto::KeyView backup_key,
                                         proto::ByteView backup);

}  // namespace vantrel::store
