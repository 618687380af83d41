#pragma once
// File operations of the store: sealed blob files, their shredding, and flushing to disk.

#include <cstdint>
#include <filesystem>
#include <span>

#include "vantrel/proto/encoding/wire.hpp"
#include "vantrel/store/database.hpp"

namespace vantrel::store {

// Creates `path` (it must not exist), writes `bytes`, flushes the file to disk and closes it.
// On failure the partial file is removed; Io.
StoreResult<void> write_new_file(const std::filesystem::path& path,
                                 std::span<const std::uint8_t> bytes);

// Writes `bytes` over the existing file `path` from its start (neither created nor truncated),
// flushes it to disk and closes it; Io when it cannot be opened, written or flushed.
StoreResult<void> overwrite_file(const std::filesystem::path& path,
                                 std::span<const std::uint8_t> bytes);

// The whole file; Io when it cannot be read, TooLarge("blob file") past `max_size` bytes.
StoreResult<proto::Bytes> read_whole_file(const std::filesystem::path& path,
                                          std::uint64_t max_size);

// Overwrites the file with zeros, flushes it, and deletes it; a missing file counts as done.
StoreResult<void> shred_blob_file(const std::filesystem::path& path);

// Writes zeros after the end of the existing file `path` up to `size` bytes and flushes it to
// disk; a file already that long is left as it is. False when it cannot be opened, written or
// flushed (zeros written before the failure stay).
bool extend_file_with_zeros(const std::filesystem::path& path, std::uint64_t size) noexcept;

// Opens the path (a file or a directory), flushes it to disk and closes it; failures ignored.
void flush_path_to_disk(const std::filesystem::path& path) noexcept;

// Moves a written and flushed `temp` to `target` and flushes the folder. `replace` false never
// replaces an existing `target` (AlreadyExists). When the move fails, `temp` is removed and
// `target` is as it was; a failed folder flush after the move is Io("flush folder ...").
StoreResult<void> commit_file(const std::filesystem::path& temp,
                              const std::filesystem::path& target, bool replace);

// Replaces `target` with `bytes` durably through the sibling `temp`: a leftover `temp` is
// removed; `temp` is created 0600, written, flushed and renamed over `target`; the folder is
// flushed. On any failure `temp` is removed and `target` keeps its old content.
StoreResult<void> replace_file_durably(const std::filesystem::path& temp,
                                       const std::filesystem::path& target,
                                       std::span<const std::uint8_t> bytes);

// Deletes a file, ignoring every failure.
void remove_file_quietly(const std::filesystem::path& path) noexcept;

}  // namespace vantrel::store
