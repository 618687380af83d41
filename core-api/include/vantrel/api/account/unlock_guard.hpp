#pragma once
// The unlock guard file of an account directory and the erase of an account's local data.
//
// "unlock-guard" holds the record of proto/account/unlock_guard.hpp in the plain: it is read
// without any key. A file that is missing or does not read is the default record (no limit, no
// failures). It is written through "unlock-guard.tmp", flushed and renamed over the file, so a
// crash leaves the old or the new record, never a torn one.

#include <filesystem>
#include <string_view>

#include "vantrel/api/account/account.hpp"
#include "vantrel/proto/account/unlock_guard.hpp"

namespace vantrel::api {

inline constexpr std::string_view kUnlockGuardFile = "unlock-guard";
inline constexpr std::string_view kUnlockGuardTemp = "unlock-guard.tmp";

proto::UnlockGuard read_unlock_guard(const std::filesystem::path& dir);
// True when the record is in place; false (and WARN "unlock_guard_not_saved") otherwise.
bool write_unlock_guard(const std::filesystem::path& dir, const proto::UnlockGuard& guard);

// The file overwritten from its start with max(size, 64) random bytes and flushed to the disk
// (not deleted): crypto_failed without random bytes, storage_failed when it cannot be written.
KindResult<void> overwrite_key_file(const std::filesystem::path& file);

// Erases the account's local data: the platform authenticator's credential of a keyring's first
// platform slot (when the authenticator is there; its result ignored), master.key overwritten
// (overwrite_key_file) and deleted, the directory removed with everything in it, WARN
// "account_erased". When master.key cannot be overwritten or deleted nothing further is removed.
KindResult<void> erase_account_data(const std::filesystem::path& dir);

}  // namespace vantrel::api
