#pragma once
// The files attachments leave the mail store as: the opened-attachments folder with one stamped
// sub-folder per opened copy, its sweep, and the written file with its mark of the web.
//
// Every folder made here is 0700 and every copy 0600. A file is written to a temporary file in
// the target's folder, flushed and renamed over the target, so a failed write leaves the file it
// would have replaced. The mark of the web is the extended attribute "user.Zone.Identifier"
// holding "[ZoneTransfer]\r\nZoneId=3\r\n"; a file system that refuses it logs
// "attachment_mark_failed" and the write still succeeds.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>
#include <system_error>

#include "vantrel/proto/base/error_kind.hpp"

namespace vantrel::shell {

inline constexpr std::string_view kZoneIdentifierAttribute = "user.Zone.Identifier";
inline constexpr std::string_view kZoneIdentifier = "[ZoneTransfer]\r\nZoneId=3\r\n";
inline constexpr std::uint64_t kOpenedCopyMaxAgeSecs = 3'600;

// The cache directory ($XDG_CACHE_HOME, else $HOME/.cache) joined with the application
// identifier and "opened-attachments"; internal without either variable. Not created here.
std::expected<std::filesystem::path, proto::ErrorKind> opened_attachments_dir(
    std::string_view app_identifier);

// Writes `bytes` to `path` (replacing it only once the whole content is flushed), with that
// mode, then marks it.
std::expected<void, std::error_code> mark_of_the_web(const std::filesystem::path& path,
                                                     std::span<const std::uint8_t> bytes,
                                                     unsigned mode = 0600);

// A new stamped sub-folder of `folder` (nanoseconds since 1970, "-", a process-wide counter),
// and the marked copy in it under `safe_name`; the copy's path, or internal.
std::expected<std::filesystem::path, proto::ErrorKind> write_opened_copy(
    const std::filesystem::path& folder, std::string_view safe_name,
    std::span<const std::uint8_t> bytes);

// Removes every entry of `folder` whose modification time is `max_age_secs` old or older, or in
// the future. Never fails.
void sweep_opened_attachments(const std::filesystem::path& folder, std::uint64_t max_age_secs);

// At set-up: sweeps the folder with maximum age 0 on a detached thread, and again when the
// program exits normally.
void startup_sweep_hook(std::string_view app_identifier);

}  // namespace vantrel::shell
