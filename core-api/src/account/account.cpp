/*
 * Assembles the in-memory account from its stored identity row and an open store, and reads and
 * writes the rows the account keeps about itself: identity, unlock settings and recovery check.
 * The store sits in one slot that is first a pending opening, then marked taken, then a shared
 * lock, so the opening can be handed out once. Store and decoding failures are turned into
 * ErrorKind here, so callers see no store error.
 */
#include "vantrel/api/account/account.hpp"

#include "vantrel/api/account/account_rows.hpp"
#include "vantrel/api/account/unlock.hpp"
#include "vantrel/crypto/account/app_lock.hpp"
#include "vantrel/crypto/identity/user_digest.hpp"
#include "vantrel/net/directory.hpp"
#include "vantrel/proto/account/recovery_check.hpp"
#include "vantrel/store/transaction.hpp"

namespace vantrel::api {

using proto::ErrorKind;

KindResult<proto::Bytes> encode_own_device_record(const OwnDeviceRecord& record) {
  auto bytes = proto::encode_versioned(record);
  if (!bytes) return std::unexpected(ErrorKind::Internal);
  return std::move(*bytes);
}

KindResult<OwnDeviceRecord> decode_own_device_record(proto::ByteView bytes) {
  auto record = proto::decode_versioned<OwnDeviceRecord>(bytes);
  if (!record) return std::unexpected(ErrorKind::StorageFailed);
  return std::move(*record);
}

AccountEventSender new_event_channel() {
  // 256 is a valid capacity: the call cannot fail.
  auto pair = rt::broadcast<AccountEvent>(256);
  return std::move(pair->first);
}

Account::~Account() = default;

// Takes the store by value: when a check fails, it is closed with the parameter and no account
// exists. The three checks run before the first member is filled.
KindResult<Account> build_account(std::filesystem::path dir, store::Store store,
                                  crypto::AccountIdentityRow row, bool passphrase) {
  auto keys = crypto::decode_device_secrets(row.device_secrets);
  if (!keys) return std::unexpected(ErrorKind::CryptoFailed);
  auto own = decode_own_device_record(row.own_device);
  if (!own) return std::unexpected(own.error());
  // The device id is computed again from the decoded secrets; a row whose secrets belong to
  // another device is refused as StorageFailed.
  if (crypto::device_id(*keys) != row.device_id) return std::unexpected(ErrorKind::StorageFailed);
  Account account(std::move(*keys), new_event_channel());
  account.identity_key.emplace(crypto::identity_key_from_seeds(row.identity_seeds.view()));
  const auto public_bytes = crypto::identity_public_key_bytes(*account.identity_key);
  // The address is derived from the identity key and the handle and not read from the row, so the
  // key must be set first; the display text in user_id follows from the address.
  account.user_address = crypto::user_fingerprint(public_bytes, std::string(row.handle.view()));
  account.user_id = proto::fmt_user_address(account.user_address);
  account.own_device = std::move(*own);
  account.server = std::string(row.directory_url.view());
  account.registered = row.registered;
  account.passphrase = passphrase;
  account.directory = std::move(dir);
  account.identity_row = std::move(row);
  account.store_slot = std::make_unique<StoreOpening>(StoreOpening{std::move(store)});
  auto layer = std::make_shared<net::AccountDirectory>();
  // A directory URL no client can be built for does not fail the account: the layer is kept with a
  // null client, which its users have to expect.
  if (auto client = net::directory_client_with(account.server, proto::system_clock_new())) {
    layer->client = std::make_shared<net::DirectoryClientSlot>(std::move(*client));
  }
  account.directory_layer = std::move(layer);
  return account;
}

KindResult<std::unique_ptr<StoreOpening>> take_store_opening(Account& account) {
  auto* pending = std::get_if<std::unique_ptr<StoreOpening>>(&account.store_slot);
  // Refused when the slot holds the taken mark, the shared lock or an empty pointer, so of two
  // calls in a row the second gets AlreadyInitialized.
  if (pending == nullptr || !*pending) return std::unexpected(ErrorKind::AlreadyInitialized);
  auto out = std::move(*pending);
  account.store_slot = StoreTaken{};
  return out;
}

// Replaces whatever the slot holds without checking it. Call it after take_store_opening: a still
// pending opening would be destroyed here together with its store.
void mark_store_opened(Account& account, std::shared_ptr<mail::StoreLock> store) {
  account.store_slot = std::move(store);
}

const std::string& account_user_id(const Account& account) noexcept { return account.user_id; }
const std::string& account_user_id_bytes(const Account& account) noexcept {
  return account.user_id;
}
bool account_registered_flag(const Account& account) noexcept { return account.registered; }

proto::Bytes identity_key_bytes(const Account& account) {
  if (!account.identity_key) return {};
  const auto bytes = crypto::identity_public_key_bytes(*account.identity_key);
  return proto::Bytes(bytes.begin(), bytes.end());
}
proto::Bytes account_public_key(const Account& account) { return identity_key_bytes(account); }

void set_profile_pair(Account& account, ProfilePair pair) { account.profile = std::move(pair); }

OwnLookup own_directory_lookup(const Account& account) {
  OwnLookup out;
  out.directory = account.directory_layer;
  out.address = account.user_address;
  if (account.identity_key) out.public_key = account.identity_key->public_key();
  return out;
}

const std::filesystem::path& account_dir(const Account& account) noexcept {
  return account.directory;
}

// Encodes the whole identity row, not only the device part. With IdentityWrite::New a row that
// already exists is answered as AlreadyInitialized, which callers can tell from a storage failure.
KindResult<void> write_own_device_row(store::Store& store, const crypto::AccountIdentityRow& row,
                                      IdentityWrite mode) {
  auto encoded = crypto::encode_account_identity(row);
  if (!encoded) return std::unexpected(encoded.error());
  auto written = identity_put(store, *encoded, mode == IdentityWrite::New);
  if (!written) {
    if (written.error().kind == store::StoreError::Kind::AlreadyExists) {
      return std::unexpected(ErrorKind::AlreadyInitialized);
    }
    return std::unexpected(net::store_error_kind(written.error()));
  }
  return {};
}

KindResult<std::optional<proto::AppLockRecord>> read_unlock_secret_setting(Account& account) {
  return with_account_store(
      account, [](store::Store& store) -> KindResult<std::optional<proto::AppLockRecord>> {
        auto row = store::store_get_row(store, kSettingsTable, kUnlockSettingsRow);
        if (!row) return std::unexpected(net::store_error_kind(row.error()));
        // No row is a success with an empty optional; a row that does not read is an error, so a
        // damaged setting is not taken for a missing lock.
        if (!row->has_value()) return std::optional<proto::AppLockRecord>();
        auto record = crypto::read_app_lock_row((*row)->payload);
        if (!record) return std::unexpected(record.error());
        return std::optional<proto::AppLockRecord>(std::move(*record));
      });
}

// Success has two values: NoneStored means nothing was compared, so a caller must test for Matches
// and not only for the absence of an error. A wrong secret comes back as the error of
// check_secret_record.
KindResult<SecretCheck> check_unlock_secret(Account& account, std::string_view secret) {
  auto setting = read_unlock_secret_setting(account);
  if (!setting) return std::unexpected(setting.error());
  if (!setting->has_value()) return SecretCheck::NoneStored;
  const proto::ByteView bytes(reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size());
  if (auto checked = check_secret_record(account.directory, **setting, bytes); !checked) {
    return std::unexpected(checked.error());
  }
  return SecretCheck::Matches;
}

KindResult<void> recovery_check_write(store::Store& store, const crypto::Key32& root_secret,
                                      std::uint64_t now) {
  proto::RecoveryCheck state;
  state.due_at = now + kRecoveryCheckDelay;
  proto::Bytes encoded;
  proto::encode_recovery_check_state(state, encoded);
  // Both rows go into one transaction, so a failed insert does not leave one without the other.
  // Each gets its own item, which lets clear_recovery_check delete them one by one as whole items.
  auto r = store::store_transaction(store, [&](store::StoreTxn& txn) -> store::StoreResult<void> {
    auto value_item = store::txn_create_item(txn);
    if (!value_item) return std::unexpected(std::move(value_item.error()));
    if (auto v = store::txn_insert_row(txn, kRecoveryCheckTable, kRecoveryValueRow, *value_item,
                                       root_secret.view());
        !v) {
      return v;
    }
    auto state_item = store::txn_create_item(txn);
    if (!state_item) return std::unexpected(std::move(state_item.error()));
    return store::txn_insert_row(txn, kRecoveryCheckTable, kRecoveryStateRow, *state_item, encoded);
  });
  if (!r) return std::unexpected(net::store_error_kind(r.error()));
  return {};
}

// Two separate removals, state first, stopping at the first failure. A missing row counts as
// removed, so calling again finishes a clear that was cut short.
KindResult<void> clear_recovery_check(store::Store& store) {
  for (const auto& row : {kRecoveryStateRow, kRecoveryValueRow}) {
    if (auto r = remove_row_or_item(store, kRecoveryCheckTable, row); !r) {
      return std::unexpected(r.error());
    }
  }
  return {};
}

KindResult<void> remove_row_or_item(store::Store& store, std::string_view table,
                                    const store::RowId& row_id) {
  auto row = store::store_get_row(store, table, row_id);
  if (!row) return std::unexpected(net::store_error_kind(row.error()));
  if (!row->has_value()) return {};
  const store::ItemId item = (*row)->item;
  // Count the rows of the item in the table; any other table's row of the same item keeps it.
  std::size_t rows_of_item = 0;
  auto listed = store::store_list_rows(store, table,
                                       [&](const store::RowId&, const store::ItemId& it,
                                           proto::ByteView) -> store::StoreResult<void> {
                                         if (it == item) ++rows_of_item;
                                         return {};
                                       });
  if (!listed) return std::unexpected(net::store_error_kind(listed.error()));
  // The count includes the row being removed: 1 means it is the item's last row here and the item
  // goes with it; with 3 only this row is deleted and the item stays for the other two.
  if (rows_of_item == 1) {
    const store::ItemId ids[] = {item};
    if (auto d = store::delete_items(store, ids); !d) {
      return std::unexpected(net::store_error_kind(d.error()));
    }
    return {};
  }
  if (auto d = store::store_delete_row(store, table, row_id); !d) {
    return std::unexpected(net::store_error_kind(d.error()));
  }
  return {};
}

}  // namespace vantrel::api
