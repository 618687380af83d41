#pragma once
// A restored account (recovery phrase, the directory's signed device list and an optional
// backup) and a joined device (the identity, key set and signed list another device of the
// account hands over) installed on this device. Both go through install_account: the same
// in-progress marker and the same rollback of a failed installation.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vantrel/api/account/billing_restore.hpp"
#include "vantrel/api/account/install.hpp"
#include "vantrel/store/backup.hpp"

namespace vantrel::api {

struct RestoreIdentity {
  std::string handle;
  crypto::IdentityKey identity;
  crypto::RootSecret root_secret;
};

// The phrase's root secret and identity, and the handle: from a user address (which must be the
// derived identity's: phrase_mismatch) or a bare handle. invalid_phrase, crypto_failed,
// handle_unavailable (reserved), invalid_user_id (a fingerprint that is not 12 symbols),
// invalid_handle.
KindResult<RestoreIdentity> check_restore_identity(std::string_view phrase,
                                                   std::string_view address_or_handle);
proto::UserAddress restore_user_address(const RestoreIdentity& identity);

struct RestoreOptions {
  std::filesystem::path directory;
  std::string server;
  std::optional<crypto::SecretBytes> passphrase;  // none: the secure chip
  proto::Platform platform = proto::Platform::Linux;
  proto::DeviceKind kind = proto::DeviceKind::Desktop;
  std::optional<proto::Bytes> backup;  // the backup file's bytes
  // The installation stays marked in progress after it returns: the caller finishes it
  // (`finish_installation`) once the rest of its own finish succeeded, or erases it.
  bool keep_marker = false;
};

struct BackupImportSummary {
  store::BackupSummary imported;
  RestoreSummary billing;
  std::uint64_t unsent_messages = 0;  // queued in the restored outbox, sent from this device
};

struct RestoreOutcome {
  Account account;
  std::string user_address;  // canonical text
  std::string device_id;     // 32 lower-case hex digits
  std::optional<BackupImportSummary> backup;
  std::uint64_t list_version = 0;    // the new list's
  std::size_t previous_devices = 0;  // entries of the directory's list
};

// The directory must be absent, empty or left by an interrupted installation; the directory's
// list must verify (verification_failed, also for a version that cannot grow). Then a one-entry
// list of a fresh device at the next version; a failure from here removes what was written.
KindResult<RestoreOutcome> install_restored_account(const RestoreIdentity& identity,
                                                    const RestoreOptions& options,
                                                    const proto::DeviceList& device_list);

// Into a new, empty store: the backup (backup_invalid for one that does not read under the
// phrase's backup key), the old identity row checked (same handle and seed, else backup_invalid)
// and removed, the lock setting (0x02), the recovery check and settings row 0x04 removed, the
// delivery tables reset for this device, the billing credentials rebuilt.
KindResult<BackupImportSummary> import_backup_into_store(store::Store& store,
                                                         const RestoreIdentity& identity,
                                                         proto::ByteView backup,
                                                         const crypto::DeviceKeySet& device_keys);
// The backup layer's errors: not_found for a missing file, already_initialized for a store that
// already holds data, backup_invalid for a backup that does not read, storage_failed otherwise.
proto::ErrorKind backup_key_error_kind(const store::StoreError& error) noexcept;

// What the pairing hands over to a joining device (its key set is passed beside it).
struct JoinResult {
  std::string handle;
  std::string server;
  crypto::SecretArray<crypto::kIdentitySeedsLen> identity_seeds;
  proto::DeviceList device_list;  // already holding this device
  std::optional<proto::Bytes> billing_handover;
};

// already_initialized for master.key or any entry (a directory left by an interrupted
// installation is erased and accepted); storage_failed when it cannot be listed.
KindResult<void> check_join_target(const std::filesystem::path& dir);
// The join's list kept as it is; a handover that is refused is logged (WARN
// "billing_handover_refused") and the account opens all the same.
KindResult<Account> install_joined_device(const std::filesystem::path& dir,
                                          const crypto::DeviceKeySet& device_keys,
                                          proto::DeviceKind kind, proto::Platform platform,
                                          const JoinResult& join,
                                          std::optional<proto::ByteView> passphrase);

}  // namespace vantrel::api
