#pragma once
// How much space the account's mail takes: the mailbox counted through the settings service's
// mail host (every item, by folder) and the account's data directory measured on disk. Blocks:
// call it on a blocking thread.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "vantrel/api/app/app_session.hpp"
#include "vantrel/ipc/settings/sections.hpp"

namespace vantrel::api {

class AppMailHost;

// Directories below the starting one are followed while the current depth is at most this.
inline constexpr unsigned kDirectorySizeMaxDepth = 7;

// The bytes of the files under `path`: symbolic links are neither counted nor followed, a
// subdirectory is entered only while `depth` is at most 7, a directory that cannot be listed
// counts 0; the sum saturates.
std::uint64_t directory_size(const std::filesystem::path& path, unsigned depth = 0);

// Every item counted once: messages and their bytes, those with attachments, and per folder
// (its key text) by bytes, largest first, equal sizes by the folder text; sums saturate.
KindResult<ipc::StorageView> mailbox_storage_counts(const AppMailHost& host,
                                                    std::optional<std::uint64_t> on_disk_bytes);

// The counts of the service's mailbox, with the data directory's size when the service has a
// store (none at application level).
KindResult<ipc::StorageView> storage_usage(SettingsService& service);

}  // namespace vantrel::api
