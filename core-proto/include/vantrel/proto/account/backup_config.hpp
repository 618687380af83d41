#pragma once
// The local backup configuration of an account and the outcome of its last run. Both stay on the
// device, as the backup row of the app settings record; no text is bounded by the codec (the
// settings validation bounds them).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "vantrel/proto/encoding/codec.hpp"

namespace vantrel::proto {

// One backup run, successful or not.
struct BackupRun {
  std::uint64_t at = 0;  // Unix seconds at which the run started
  bool ok = false;
  std::optional<std::string> error;    // the error code of a failed run
  std::optional<std::string> message;  // the user message of that error
  std::uint64_t items = 0;
  std::uint64_t rows = 0;
  std::uint64_t blobs = 0;
  std::uint64_t bytes = 0;  // size of the written file
  VANTREL_FIELDS(at, ok, error, message, items, rows, blobs, bytes)
  friend bool operator==(const BackupRun&, const BackupRun&) = default;
};

struct BackupConfig {
  bool enabled = false;
  std::optional<std::string> location;  // the folder that receives the backup file
  std::uint32_t interval_days = 7;
  std::optional<std::uint64_t> last_run_at;  // Unix seconds of the last successful run
  std::optional<BackupRun> last;
  VANTREL_FIELDS(enabled, location, interval_days, last_run_at, last)
  friend bool operator==(const BackupConfig&, const BackupConfig&) = default;
};

std::expected<BackupConfig, WireErrorKind> decode_backup_config(Reader& r);
std::expected<BackupRun, WireErrorKind> decode_backup_run(Reader& r);
WireResult expect_backup_config(ExpectReader& r, const BackupConfig& config);
WireResult expect_backup_run(ExpectReader& r, const std::optional<BackupRun>& run);
// The writers fail only on a text that is not UTF-8, and then leave `out` as it was.
std::expected<void, ProtoError> encode_backup_config(const BackupConfig& config, Bytes& out);
std::expected<void, ProtoError> encode_backup_run(const std::optional<BackupRun>& run, Bytes& out);

// The settings bounds of the backup row: interval 1 to 90 days; a location of 1 to 4,096 bytes
// without NUL; a last run's error text of at most 64 bytes and message of at most 512.
bool valid_backup_config(const BackupConfig& config) noexcept;

}  // namespace vantrel::proto
