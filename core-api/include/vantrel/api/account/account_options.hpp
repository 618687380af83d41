#pragma once
// Small rows of the account's store and the account directory's size: the backup seed
// ("backup_seed" 0x5D, exactly 32 bytes), the saved app settings ("app_settings" 0x5E) and the
// require-confirmation flag ("settings" 0x04: the byte 1, then the flag 0 or 1; absent is off).
//
// Store failures answer their kind (unlock_failed, store_too_new, account_in_use,
// storage_failed). Values read are zeroing buffers, wiped when released. All of it blocks.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "vantrel/api/account/account.hpp"
#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/platform/unlock_file.hpp"
#include "vantrel/proto/account/app_settings.hpp"

namespace vantrel::api {

// The seed; none when absent; storage_failed for a row of another length than 32.
KindResult<std::optional<crypto::Key32>> backup_seed_read(store::Store& store);
KindResult<bool> backup_seed_present(store::Store& store);
// The old seed deleted, then the new one written in a transaction of its own.
KindResult<void> backup_seed_set(store::Store& store, const crypto::Key32& seed);
// Deletes the row when present; success when absent.
KindResult<void> backup_seed_delete(store::Store& store);

// The settings encoded and written (insert or replace); internal when they do not encode,
// invalid_settings when they break the stored record's size bounds. The encoding is wiped.
KindResult<void> app_settings_save(store::Store& store, const proto::AppSettings& settings);
// The one check of a record before it is stored: every bound of its sections (a present custom
// theme through `theme_check`) and the stored record's size bounds; invalid_settings otherwise.
KindResult<void> validate_app_settings(const proto::AppSettings& settings,
                                       const proto::ThemeCheck& theme_check);
// A custom theme a user may store is one `proto::theme_storable` takes: it passes the theme checks
// and the record can carry it.
// The check of a custom theme already in the record, for writers that leave it as it is: it was
// checked when it was set (the font rules need this machine's fonts, so one adopted from another
// device is not checked again); its encoding is checked with the whole record's.
bool kept_theme(const proto::Theme& theme) noexcept;
// The stored record, in whichever layout it was written, checked as it is read: nothing when no
// row is stored; the store's own kind when the row cannot be read (unlock_failed, store_too_new,
// account_in_use, else storage_failed); storage_failed for a record that does not decode or check.
// The row's plain bytes are wiped once decoded.
KindResult<std::optional<proto::AppSettings>> load_app_settings(
    store::Store& store, const proto::ThemeCheck& theme_check);
// As `load_app_settings`, the defaults when none are stored.
KindResult<proto::AppSettings> app_settings_load(store::Store& store,
                                                 const proto::ThemeCheck& theme_check);

// The require-confirmation flag; off when absent; storage_failed for a row shorter than 2
// bytes, a first byte other than 1 or a flag above 1 (bytes after the second are ignored).
KindResult<bool> confirm_flag_read(store::Store& store);
KindResult<bool> confirm_flag_read(Account& account);
// Writes the flag. Turning it on needs a platform or security-key slot in master.key
// (authenticator_unavailable otherwise, nothing written).
KindResult<void> settings_flag_put(Account& account, bool flag);

// master.key written after a slot change (the keyring's commit: the write, the new key kept in
// the account, the old chip key destroyed when the new file names another); the key copy is
// wiped when the write fails.
KindResult<void> unlock_file_save(Account& account, const platform::UnlockFile& old_file,
                                  const platform::UnlockFile& new_file, crypto::Key32 key);
// Renames an authenticator: the id (16 hex digits) and the cleaned name first; not_found for a
// slot master.key does not hold; confirmation_required while no unlocked key copy is held.
KindResult<void> authenticator_rename_slot(Account& account, std::string_view id_text,
                                           std::string_view name);

// Whether master.key holds at least one platform or security-key slot: not_initialized when it
// cannot be read, storage_failed when it does not decode; a legacy file has none.
KindResult<bool> has_authenticator_slot(const std::filesystem::path& dir);

// The bytes of the regular files below `path`: links are skipped, directories deeper than 8
// levels below the root are not counted, unlistable directories count 0, sums saturate.
std::uint64_t data_dir_size(const std::filesystem::path& path, unsigned depth = 0);

}  // namespace vantrel::api
