/*
 * Puts an existing account on this device, either from its recovery phrase or by joining. For a
 * restore, check_restore_identity turns the phrase and address into keys, then
 * install_restored_account checks the account's device list and has a new one signed that names
 * this device alone. For a join, install_joined_device takes the identity and the list from the
 * JoinResult. Both fill InstallInputs and hand over to install_account, which calls back to import
 * a backup or apply a billing handover.
 */
#include "vantrel/api/account/install_restore.hpp"

#include <cerrno>
#include <limits>

#include "vantrel/api/account/account_rows.hpp"
#include "vantrel/api/account/helpers.hpp"
#include "vantrel/crypto/account/account_identity.hpp"
#include "vantrel/crypto/device/device_list.hpp"
#include "vantrel/crypto/identity/user_digest.hpp"
#include "vantrel/mail/store/outbox_envelope.hpp"
#include "vantrel/mail/store/pending_frames.hpp"
#include "vantrel/net/account_directory.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/search/search_index.hpp"

namespace vantrel::api {

using proto::ErrorKind;

namespace {

constexpr std::string_view kRestoreLogTarget = "vantrel::api::account";

std::string_view trim_blank(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(first, last - first + 1);
}

ErrorKind handle_error_kind(proto::IdError e) {
  switch (e) {
    case proto::IdError::HandleReserved:
      return ErrorKind::HandleUnavailable;
    case proto::IdError::InvalidUserAddress:
      return ErrorKind::InvalidUserId;
    default:
      return ErrorKind::InvalidHandle;
  }
}

std::string restore_server_text(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

// A dot marks a full address; anything else is taken as a bare handle. Only an address carries a
// fingerprint to test the phrase against. With a bare handle, another account's valid phrase
// passes here and fails later, when install_restored_account verifies the device list.
KindResult<RestoreIdentity> check_restore_identity(std::string_view phrase,
                                                   std::string_view address_or_handle) {
  auto root = crypto::recovery_phrase_to_entropy(phrase);
  if (!root) return std::unexpected(ErrorKind::InvalidPhrase);
  auto identity = crypto::root_identity_key(*root);
  if (!identity) return std::unexpected(ErrorKind::CryptoFailed);
  const auto text = trim_blank(address_or_handle);
  std::string handle;
  if (text.find('.') != std::string_view::npos) {
    auto parsed = proto::parse_user_address(text);
    if (!parsed) return std::unexpected(handle_error_kind(parsed.error()));
    // Recomputes the address from the phrase's key and the given handle; a different fingerprint
    // means that the phrase belongs to another account.
    const auto own =
        crypto::user_fingerprint(identity->public_key().view(), std::string(parsed->handle));
    if (own.handle != parsed->handle || own.fingerprint != parsed->fingerprint) {
      return std::unexpected(ErrorKind::PhraseMismatch);
    }
    handle = std::move(parsed->handle);
  } else {
    auto checked = proto::check_handle_registration(text);
    if (!checked) return std::unexpected(handle_error_kind(checked.error()));
    handle = std::move(*checked);
  }
  return RestoreIdentity{std::move(handle), std::move(*identity), std::move(*root)};
}

proto::UserAddress restore_user_address(const RestoreIdentity& identity) {
  return crypto::user_fingerprint(identity.identity.public_key().view(), identity.handle);
}

// Unreadable, undecryptable and oversized content all become BackupInvalid. ENOENT sets a missing
// file apart from other Io errors.
ErrorKind backup_key_error_kind(const store::StoreError& error) noexcept {
  using K = store::StoreError::Kind;
  switch (error.kind) {
    case K::Io:
      return error.code == ENOENT ? ErrorKind::NotFound : ErrorKind::StorageFailed;
    case K::AlreadyExists:
      return ErrorKind::AlreadyInitialized;
    case K::Malformed:
    case K::Crypto:
    case K::TooLarge:
      return ErrorKind::BackupInvalid;
    default:
      return ErrorKind::StorageFailed;
  }
}

// Reached through fill_store, before this device's identity row is written. An error can leave the
// store half changed; install_account then discards it with the directory.
KindResult<BackupImportSummary> import_backup_into_store(store::Store& store,
                                                         const RestoreIdentity& identity,
                                                         proto::ByteView backup,
                                                         const crypto::DeviceKeySet& device_keys) {
  // The key is derived from the root secret, so the recovery phrase is enough to open the backup.
  auto key = store::backup_key(identity.root_secret.view());
  if (!key) return std::unexpected(backup_key_error_kind(key.error()));
  BackupImportSummary summary;
  auto imported = store::backup_import(store, key->view(), backup);
  if (!imported) return std::unexpected(backup_key_error_kind(imported.error()));
  summary.imported = *imported;
  // The index's records came along, its files did not (they stay with the install that wrote
  // them, sealed to it): the session writes the index anew from the restored mail.
  if (auto dropped = search::drop_search_index(store); !dropped) {
    return std::unexpected(ErrorKind::StorageFailed);
  }

  // The old device's identity row must be this account's; this device writes its own.
  auto old_row = store::store_get_row(store, kIdentityTable, kIdentityRow);
  if (!old_row) return std::unexpected(net::store_error_kind(old_row.error()));
  if (old_row->has_value()) {
    auto old = crypto::decode_account_identity((*old_row)->payload);
    if (!old) return std::unexpected(ErrorKind::BackupInvalid);
    const std::string_view old_handle = old->handle.view();
    // Handle and seeds must both match, because an account's fingerprint is computed from the key
    // and the handle together.
    const bool same_seed =
        crypto::constant_time_eq(old->identity_seeds.view(), identity.identity.seeds().view());
    if (old_handle != identity.handle || !same_seed) {
      return std::unexpected(ErrorKind::BackupInvalid);
    }
    // Frees the row, which install_account then writes as a new one for this device.
    if (auto r = remove_row_or_item(store, kIdentityTable, kIdentityRow); !r)
      return std::unexpected(r.error());
  }
  // The backup may carry unlock settings, a recovery check and an account option. All three are
  // removed, so this device does not take them over from the old one.
  if (auto r = remove_row_or_item(store, kSettingsTable, kUnlockSettingsRow); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = clear_recovery_check(store); !r) return std::unexpected(r.error());
  if (auto r = remove_row_or_item(store, kSettingsTable, kAccountOptionRow); !r) {
    return std::unexpected(r.error());
  }
  if (auto reset =
          mail::reset_after_restore(store, identity.identity, crypto::device_id(device_keys));
      !reset) {
    return std::unexpected(ErrorKind::StorageFailed);
  }
  // The messages the old device had queued stay queued: this device sends them.
  auto queued = store::store_list_row_ids(store, mail::kOutboxEnvelopeTable.name);
  if (!queued) return std::unexpected(net::store_error_kind(queued.error()));
  summary.unsent_messages = queued->size();
  auto billing = restore_billing_credentials(store);
  if (!billing) return std::unexpected(net::store_error_kind(billing.error()));
  summary.billing = *billing;
  return summary;
}

KindResult<RestoreOutcome> install_restored_account(const RestoreIdentity& identity,
                                                    const RestoreOptions& options,
                                                    const proto::DeviceList& device_list) {
  // Nothing touches the disk before the directory and the list are checked.
  if (auto ready = prepare_install_directory(options.directory); !ready) {
    return std::unexpected(ready.error());
  }
  const auto& public_key = identity.identity.public_key();
  const auto digest = crypto::user_fp_digest(public_key, identity.handle);
  // The list is tested against the public key derived from the phrase and a digest of that key and
  // the handle, so it has to belong to this very account.
  if (!crypto::verify_device_list(device_list, public_key, digest, std::nullopt)) {
    return std::unexpected(ErrorKind::VerificationFailed);
  }
  // The new list gets version + 1: version 4 is followed by 5. At the maximum the sum would wrap
  // to 0, so that list is refused.
  if (device_list.version == std::numeric_limits<std::uint64_t>::max()) {
    return std::unexpected(ErrorKind::VerificationFailed);
  }
  const std::uint64_t now = proto::system_clock_new()->now_unix_millis() / 1000;
  auto keys = crypto::generate_device_key_set(now);
  if (!keys) return std::unexpected(ErrorKind::CryptoFailed);

  // Lives outside the callback, which fills it while install_account runs; without a backup it
  // stays empty.
  std::optional<BackupImportSummary> imported;
  InstallInputs in;
  in.directory = options.directory;
  in.handle = identity.handle;
  in.server = restore_server_text(options.server);
  in.identity = &identity.identity;
  in.device_keys = &*keys;
  in.platform = options.platform;
  in.kind = options.kind;
  // An empty passphrase counts as none, which makes install_account turn to the secure chip.
  if (options.passphrase && !options.passphrase->empty()) {
    in.passphrase = proto::ByteView(options.passphrase->data(), options.passphrase->size());
  }
  in.now = now;
  // in.device_list stays unset, so install_account signs a list with this device as its only
  // entry, numbered one above the list just checked.
  in.list_version = device_list.version + 1;
  in.keep_marker = options.keep_marker;
  if (options.backup) {
    const proto::ByteView backup(*options.backup);
    const crypto::DeviceKeySet& device_keys = *keys;
    // Runs inside install_account, after this block: the view is held by value.
    in.fill_store = [&, backup](store::Store& store) -> KindResult<void> {
      auto summary = import_backup_into_store(store, identity, backup, device_keys);
      if (!summary) return std::unexpected(summary.error());
      imported = std::move(*summary);
      return {};
    };
  }
  auto account = install_account(in);
  if (!account) return std::unexpected(account.error());
  // The address, device id and version are read out first, because the return value's first
  // initializer moves the account away.
  std::string address = proto::fmt_user_address(account->user_address);
  std::string device_hex = hex_lower(crypto::device_id(account->device_keys));
  const std::uint64_t version = account->own_device.device_list.version;
  // The last value counts the devices in the old list, not in the new one.
  return RestoreOutcome{std::move(*account),
                        std::move(address),
                        std::move(device_hex),
                        std::move(imported),
                        version,
                        device_list.devices.size()};
}

// Lets a join test its target directory beforehand. Like prepare_install_directory, it erases an
// unfinished installation it finds there.
KindResult<void> check_join_target(const std::filesystem::path& dir) {
  return prepare_install_directory(dir);
}

// The list from the join is stored as it came, so no new one is signed here. in.identity points to
// a local, which is enough because install_account finishes before this returns.
KindResult<Account> install_joined_device(const std::filesystem::path& dir,
                                          const crypto::DeviceKeySet& device_keys,
                                          proto::DeviceKind kind, proto::Platform platform,
                                          const JoinResult& join,
                                          std::optional<proto::ByteView> passphrase) {
  if (auto ready = check_join_target(dir); !ready) return std::unexpected(ready.error());
  const auto identity = crypto::identity_key_from_seeds(join.identity_seeds.view());
  InstallInputs in;
  in.directory = dir;
  in.handle = join.handle;
  in.server = restore_server_text(join.server);
  in.identity = &identity;
  in.device_keys = &device_keys;
  in.platform = platform;
  in.kind = kind;
  if (passphrase && !passphrase->empty()) in.passphrase = passphrase;
  in.now = proto::system_clock_new()->now_unix_secs();
  in.device_list = join.device_list;
  if (join.billing_handover) {
    const proto::ByteView handover(*join.billing_handover);
    in.after_identity = [handover](store::Store& store) -> KindResult<void> {
      // A refused handover is logged and the join still succeeds; passing the error on would make
      // install_account undo the whole installation.
      if (auto applied = apply_join_handover(store, handover); !applied) {
        VANTREL_EVENT(rt::log::Level::Warn, kRestoreLogTarget, "billing_handover_refused");
      }
      return {};
    };
  }
  return install_account(in);
}

}  // namespace vantrel::api
