#pragma once
// The shell's small files: where the application data directory is, and the one way a small file
// is replaced so that a kill or a power loss leaves either the old or the new content.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "vantrel/proto/base/error_kind.hpp"

namespace vantrel::shell {

namespace host {
class Dialogs;
struct FileFilter;
}  // namespace host

// "$XDG_DATA_HOME/<identifier>" when XDG_DATA_HOME is an absolute path, else
// "$HOME/.local/share/<identifier>" when HOME is an absolute path; none otherwise.
std::optional<std::filesystem::path> app_data_dir(std::string_view identifier);

// Replaces `target` with `bytes`: the folder is created with its parents, the bytes go to
// "<target>.tmp", which is flushed to the disk, renamed over `target`, and the folder is flushed
// so the rename itself survives a power loss. On failure the target is untouched (the temporary
// file may remain; the next write replaces it).
std::error_code write_file_atomically(const std::filesystem::path& target, std::string_view bytes);

// The save dialog (proposing `proposed`, offering `filter`), then the chosen file replaced with
// `bytes` by `write_file_atomically`: true when written, false when the user cancelled;
// internal without dialogs, storage_failed when the write failed (the chosen file is left as it
// was). The dialog blocks: call it on the blocking pool.
std::expected<bool, proto::ErrorKind> save_small_file(host::Dialogs* dialogs, std::string proposed,
                                                      const host::FileFilter& filter,
                                                      std::string_view bytes);

// Reads a whole file of at most `limit` bytes; a larger file reads as `std::errc::file_too_large`.
struct FileRead {
  std::error_code error;
  std::string bytes;
};
FileRead read_small_file(const std::filesystem::path& path, std::size_t limit);

}  // namespace vantrel::shell
