#pragma once
// The unlocked account on this device: what opening it (unlock, a new installation, a restore or
// a join) rebuilds from its directory, its store and the identity row. The session start takes
// its store once (`take_store_opening`), and the account then keeps a shared handle on the
// engine's store (`mark_store_opened`); until then it holds the store itself.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "vantrel/crypto/account/account_identity.hpp"
#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/crypto/device/device_keys.hpp"
#include "vantrel/crypto/keys/hybrid_keys.hpp"
#include "vantrel/mail/store/store_lock.hpp"
#include "vantrel/net/account_directory.hpp"
#include "vantrel/proto/account/app_lock.hpp"
#include "vantrel/proto/base/error_kind.hpp"
#include "vantrel/proto/device/device.hpp"
#include "vantrel/proto/device/device_list.hpp"
#include "vantrel/proto/identity/org_binding.hpp"
#include "vantrel/proto/identity/user_address.hpp"
#include "vantrel/runtime/broadcast.hpp"
#include "vantrel/runtime/sync.hpp"
#include "vantrel/store/store.hpp"

namespace vantrel::api {

template <class T>
using KindResult = std::expected<T, proto::ErrorKind>;

// The own-device record of the identity row: this device's signed device list as the account
// published it, and this device's platform and kind. Versioned, canonical.
struct OwnDeviceRecord {
  proto::DeviceList device_list;
  proto::Platform platform = proto::Platform::Linux;
  proto::DeviceKind kind = proto::DeviceKind::Desktop;
  VANTREL_FIELDS(device_list, platform, kind)
  friend bool operator==(const OwnDeviceRecord&, const OwnDeviceRecord&) = default;
};
KindResult<proto::Bytes> encode_own_device_record(const OwnDeviceRecord& record);  // internal
KindResult<OwnDeviceRecord> decode_own_device_record(proto::ByteView bytes);       // storage_failed

// An event of the account's own channel (subscribers: the application's event pumps).
struct AccountEvent {
  std::string name;
  std::string payload;  // JSON text, may be empty
};
using AccountEventSender = rt::BroadcastSender<AccountEvent>;
// A broadcast of 256 events whose first receiver is dropped: subscribers subscribe later.
AccountEventSender new_event_channel();

// The store-opening slot: pending (the account holds the store it opened), taken by a session
// start, or opened (a shared handle on the engine's store).
struct StoreOpening {
  store::Store store;
};
struct StoreTaken {};
using StoreSlot =
    std::variant<std::unique_ptr<StoreOpening>, StoreTaken, std::shared_ptr<mail::StoreLock>>;

// The card profile: the display name and avatar the own contact card is built from; empty
// until the running session copies them from the identity record.
struct ProfilePair {
  std::string display_name;
  std::optional<proto::Bytes> avatar;
};

class Account {
 public:
  Account(crypto::DeviceKeySet keys, AccountEventSender sender)
      : device_keys(std::move(keys)), events(std::move(sender)) {}
  Account(Account&&) noexcept = default;
  Account& operator=(Account&&) noexcept = default;
  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;
  ~Account();

  std::filesystem::path directory;
  StoreSlot store_slot;
  // The identity row's values (the seeds and device secrets wipe themselves).
  crypto::AccountIdentityRow identity_row;
  std::optional<crypto::IdentityKey> identity_key;  // the account's root identity
  proto::UserAddress user_address;                  // handle and fingerprint
  std::string user_id;                              // the address text
  crypto::DeviceKeySet device_keys;
  OwnDeviceRecord own_device;  // the signed device list, platform and kind
  std::string server;          // the service address, no trailing "/"
  bool registered = false;
  // The held device list is newer than the saved identity row (its save failed).
  bool own_record_unsaved = false;
  bool passphrase = false;                    // the master key is opened with a secret
  std::optional<crypto::Key32> slot_set_key;  // cached after an unlock through a slot
  std::shared_ptr<net::AccountDirectory> directory_layer;
  ProfilePair profile;
  // The own organisation bindings kept by the last successful directory fetch (none before).
  std::optional<std::vector<proto::OrgBinding>> own_bindings;
  AccountEventSender events;
  // The handle held for an account not registered yet: (requested_at, expires_at), Unix seconds.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> pending_reservation;
};

// The account from its directory, its open store, the decoded identity row and the passphrase
// flag. crypto_failed when the identity seeds or device secrets do not make keys; storage_failed
// for an own-device record that does not read or a device id that does not match the keys.
KindResult<Account> build_account(std::filesystem::path dir, store::Store store,
                                  crypto::AccountIdentityRow row, bool passphrase);

// The pending store, moved out; already_initialized when it was taken or opened before.
KindResult<std::unique_ptr<StoreOpening>> take_store_opening(Account& account);
// The slot now holds the engine's shared store handle.
void mark_store_opened(Account& account, std::shared_ptr<mail::StoreLock> store);

// Runs `f(store::Store&)` on the account's store: directly while the account holds it, under
// the shared handle's lock once opened. A taken store (a session start in progress) is
// account_in_use.
template <class F>
auto with_account_store(Account& account, F&& f)
    -> KindResult<typename std::invoke_result_t<F&, store::Store&>::value_type> {
  using R = std::invoke_result_t<F&, store::Store&>;
  if (auto* pending = std::get_if<std::unique_ptr<StoreOpening>>(&account.store_slot)) {
    if (*pending) return KindResult<typename R::value_type>(f((*pending)->store));
  } else if (auto* shared = std::get_if<std::shared_ptr<mail::StoreLock>>(&account.store_slot)) {
    if (*shared) {
      auto guard = (*shared)->lock_blocking();
      return KindResult<typename R::value_type>(f(*guard));
    }
  }
  return std::unexpected(proto::ErrorKind::AccountInUse);
}

// Accessors.
const std::string& account_user_id(const Account& account) noexcept;
const std::string& account_user_id_bytes(const Account& account) noexcept;
bool account_registered_flag(const Account& account) noexcept;
proto::Bytes identity_key_bytes(const Account& account);  // the 1,984-byte public key
proto::Bytes account_public_key(const Account& account);  // the same
void set_profile_pair(Account& account, ProfilePair pair);
// The account's own directory look-up: its directory layer, its address and public key.
struct OwnLookup {
  std::shared_ptr<net::AccountDirectory> directory;
  proto::UserAddress address;
  proto::HybridPublicKey public_key;
};
OwnLookup own_directory_lookup(const Account& account);
const std::filesystem::path& account_dir(const Account& account) noexcept;

// The identity row (table "identity", sixteen 0x01 bytes) written from `row`: a new row under a
// new item (already_initialized when one exists), or the existing one replaced. Store failures
// answer their kind (net::store_error_kind).
enum class IdentityWrite : std::uint8_t { New, Replace };
KindResult<void> write_own_device_row(store::Store& store, const crypto::AccountIdentityRow& row,
                                      IdentityWrite mode);

// The app-unlock setting (table "settings", sixteen 0x02 bytes), none when absent.
KindResult<std::optional<proto::AppLockRecord>> read_unlock_secret_setting(Account& account);
enum class SecretCheck : std::uint8_t { Matches, NoneStored };
// The secret against the lock setting: NoneStored without a setting, unlock_failed on mismatch,
// crypto_failed when the derivation fails. A setting without a verifier is checked against
// master.key itself.
KindResult<SecretCheck> check_unlock_secret(Account& account, std::string_view secret);

// The recovery check of a new account: the 32 bytes kept (row 0x7D) and the state (row 0x7C)
// with the first check due 604,800 seconds after `now`. clear_recovery_check removes both.
inline constexpr std::uint64_t kRecoveryCheckDelay = 604'800;
KindResult<void> recovery_check_write(store::Store& store, const crypto::Key32& root_secret,
                                      std::uint64_t now);
KindResult<void> clear_recovery_check(store::Store& store);

// Removes a row: the whole item when it holds only this row of the table, else the row alone.
// An absent row is no failure.
KindResult<void> remove_row_or_item(store::Store& store, std::string_view table,
                                    const store::RowId& row_id);

}  // namespace vantrel::api
