/*
 * Passes the backup configuration and its last run to the generic codec; the value limits are
 * checked separately by valid_backup_config, so a decoded configuration may still be out of range.
 */
#include "vantrel/proto/account/backup_config.hpp"

namespace vantrel::proto {

std::expected<BackupConfig, WireErrorKind> decode_backup_config(Reader& r) {
  return detail::read_value<BackupConfig>(r);
}

// Reads the run itself, not the optional that encode_backup_run and expect_backup_run take.
std::expected<BackupRun, WireErrorKind> decode_backup_run(Reader& r) {
  return detail::read_value<BackupRun>(r);
}

WireResult expect_backup_config(ExpectReader& r, const BackupConfig& config) {
  return expect_value(r, config);
}

WireResult expect_backup_run(ExpectReader& r, const std::optional<BackupRun>& run) {
  return expect_value(r, run);
}

std::expected<void, ProtoError> encode_backup_config(const BackupConfig& config, Bytes& out) {
  return encode_into(out, config);
}

std::expected<void, ProtoError> encode_backup_run(const std::optional<BackupRun>& run, Bytes& out) {
  return encode_into(out, run);
}

// Intervals of 1 and 90 pass, 0 and 91 fail. Text limits count bytes, not characters, and absent
// fields pass, but a location that is present may not be empty.
bool valid_backup_config(const BackupConfig& c) noexcept {
  if (c.interval_days < 1 || c.interval_days > 90) return false;
  if (c.location && (c.location->empty() || c.location->size() > 4096 ||
                     c.location->find('\0') != std::string::npos)) {
    return false;
  }
  if (c.last) {
    if (c.last->error && c.last->error->size() > 64) return false;
    if (c.last->message && c.last->message->size() > 512) return false;
  }
  return true;
}

}  // namespace vantrel::proto
