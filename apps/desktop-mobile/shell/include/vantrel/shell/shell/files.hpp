#pragma once
// The shell's small files: where the application data directory is, and the one way a small file
// is replaced so that a kill or a power loss leaves either the old or the new content.

#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

namespace vantrel::shell {

// "$XDG_DATA_HOME/<identifier>" when XDG_DATA_HOME is an absolute path, else
// "$HOME/.local/share/<identifier>" when HOME is an absolute path; none otherwise.
std::optional<std::filesystem::path> app_data_dir(std::string_view identifier);

// Replaces `target` with `bytes`: the folder is created with its parents, the bytes go to
// "<target>.tmp", which is flushed to the disk, renamed over `target`, and the folder is flushed
// so the rename itself survives a power loss. On failure the target is untouched (the temporary
// file may remain; the next write replaces it).
std::error_code write_file_atomically(const std::filesystem::path& target, std::string_view bytes);

// Reads a whole file of at most `limit` bytes; a larger file reads as `std::errc::file_too_large`.
struct FileRead {
  std::error_code error;
  std::string bytes;
};
FileRead read_small_file(const std::filesystem::path& path, std::size_t limit);

}  // namespace vantrel::shell
