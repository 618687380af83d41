/*
 * Turns a secret or an authenticator into an opened Account by reading the key file and then the
 * store. A slot-based file is opened in stages: slot key, slot set key, sealed master key, store.
 * A legacy file goes straight from its wrap to the master key. The same stages serve checks that
 * stop early and return no account, and coroutine wrappers that run the work through
 * spawn_blocking. If a lock change left a backup file, unlock_with_secret first settles which of
 * the two files holds.
 */
#include "vantrel/api/account/unlock.hpp"

#include <system_error>
#include <vector>

#include "vantrel/api/account/account_rows.hpp"
#include "vantrel/api/account/install.hpp"
#include "vantrel/api/account/key_platform.hpp"
#include "vantrel/api/account/keyring.hpp"
#include "vantrel/crypto/account/app_lock.hpp"
#include "vantrel/net/account_directory.hpp"
#include "vantrel/platform/master_key_wrap.hpp"
#include "vantrel/platform/unlock_file.hpp"
#include "vantrel/platform/unlock_slots.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/store/files.hpp"

namespace vantrel::api {

using proto::ErrorKind;
using PK = platform::PlatformKeyError::Kind;

// The path matters because one platform failure can mean two things: Unavailable becomes
// AuthenticatorUnavailable when the platform authenticator was asked, and HardwareUnavailable
// otherwise. NotFound likewise splits into a missing authenticator and a storage failure.
ErrorKind platform_error_kind(const platform::PlatformKeyError& error, PlatformPath path) noexcept {
  const bool hello_path = path == PlatformPath::PlatformAuthenticator;
  switch (error.kind) {
    case PK::Unsupported:
    case PK::AuthenticatorMalformed:
    case PK::WebAuthn:
      return ErrorKind::AuthenticatorUnavailable;
    case PK::Cancelled:
      return ErrorKind::VerificationCancelled;
    case PK::UnknownCredential:
      return ErrorKind::AuthenticatorUnknown;
    case PK::AuthenticatorRejected:
      return ErrorKind::UnlockFailed;
    case PK::Unavailable:
    case PK::NotHardwareBacked:
      return hello_path ? ErrorKind::AuthenticatorUnavailable : ErrorKind::HardwareUnavailable;
    case PK::SecretRequired:
      return ErrorKind::PassphraseRequired;
    case PK::WrongSecret:
    case PK::WrongMethod:
      return ErrorKind::UnlockFailed;
    case PK::HelloDeclined:
      return hello_path ? ErrorKind::VerificationCancelled : ErrorKind::UnlockFailed;
    case PK::NotFound:
      return hello_path ? ErrorKind::AuthenticatorUnavailable : ErrorKind::StorageFailed;
    case PK::AlreadyExists:
    case PK::InvalidName:
    case PK::Malformed:
    case PK::Store:
    case PK::PlatformCall:
    case PK::Crypto:
      return ErrorKind::StorageFailed;
  }
  return ErrorKind::StorageFailed;
}

KindResult<platform::MasterKeyFile> read_account_key_file(const std::filesystem::path& dir) {
  auto file = platform::read_master_key_file(dir);
  if (file) return std::move(*file);
  const auto& e = file.error();
  // Absent or unreadable: there is no account here.
  if (e.kind == PK::NotFound ||
      (e.kind == PK::PlatformCall && e.call == std::string_view("read master.key"))) {
    return std::unexpected(ErrorKind::NotInitialized);
  }
  return std::unexpected(ErrorKind::StorageFailed);
}

// Looks at the directory entry and never parses it, so a damaged key file still counts as present.
// An error while examining the path gives false.
bool master_key_present(const std::filesystem::path& dir) {
  std::error_code ec;
  (void)std::filesystem::status(dir / platform::kMasterKeyFileName, ec);
  return !ec && std::filesystem::exists(dir / platform::kMasterKeyFileName, ec);
}

// Answers from the structure of the file without opening a key. In a slot-based file the content
// of the inner seal decides; in a legacy file the wrap itself does.
KindResult<std::string_view> key_protection(const std::filesystem::path& dir) {
  auto file = read_account_key_file(dir);
  if (!file) return std::unexpected(file.error());
  bool hardware = false;
  if (const auto* unlock = std::get_if<platform::UnlockFile>(&*file)) {
    hardware = platform::unlock_inner_is_wrapped(*unlock);
  } else {
    hardware = std::get<platform::LegacyKeyFile>(*file).wrap.is_chip();
  }
  return hardware ? std::string_view("hardware") : std::string_view("passphrase");
}

namespace {

// Maps an empty secret to nullopt, so key derivation sees no secret instead of a zero-length one.
// The view borrows from the argument, which must outlive it.
std::optional<proto::ByteView> secret_bytes(const crypto::SecretBytes& s) {
  if (s.empty()) return std::nullopt;
  return proto::ByteView(s.data(), s.size());
}

const platform::UnlockSlot* first_security_key_slot(const platform::UnlockFile& file) {
  for (const auto& slot : file.slots) {
    // Relies on the order of alternatives in the slot kind variant, as the index 0 test in
    // settle_lock_change does; reordering them would break both without a compile error.
    if (slot.kind.index() == 2) return &slot;
  }
  return nullptr;
}

}  // namespace

// Each branch produces the key for one slot, and the shared tail uses it to recover the slot set
// key. A wrong secret, a missing password slot and a slot that will not open all come back as
// UnlockFailed, so the caller cannot tell them apart.
KindResult<crypto::Key32> open_slot_with_method(const platform::UnlockFile& file,
                                                const UnlockMethod& method) {
  const platform::UnlockSlot* slot = nullptr;
  crypto::Key32 derived;
  if (const auto* secret = std::get_if<crypto::SecretBytes>(&method.how)) {
    slot = platform::first_password_slot(file);
    if (slot == nullptr) return std::unexpected(ErrorKind::UnlockFailed);
    auto key = platform::unlock_slot_password_key(slot->kind, secret_bytes(*secret));
    if (!key) {
      // SecretRequired would otherwise map to PassphraseRequired, as if the caller had offered
      // nothing. A secret was offered here, even if empty, so it counts as a failed attempt.
      if (key.error().kind == PK::SecretRequired) return std::unexpected(ErrorKind::UnlockFailed);
      return std::unexpected(platform_error_kind(key.error()));
    }
    derived = std::move(*key);
  } else if (auto* const* hello = std::get_if<platform::PlatformAuthenticator*>(&method.how)) {
    slot = platform::first_platform_slot(file);
    if (slot == nullptr) return std::unexpected(ErrorKind::AuthenticatorUnavailable);
    auto key = platform::platform_slot_key(**hello, slot->kind);
    if (!key) {
      return std::unexpected(platform_error_kind(key.error(), PlatformPath::PlatformAuthenticator));
    }
    derived = std::move(*key);
  } else {
    auto* key_auth = std::get<platform::SecurityKeyAuthenticator*>(method.how);
    // Checked before the security key is asked, so a file without such a slot fails without
    // starting a device interaction.
    if (first_security_key_slot(file) == nullptr) {
      return std::unexpected(ErrorKind::AuthenticatorUnavailable);
    }
    auto unlocked = platform::unlock_with_security_key(*key_auth, file);
    if (!unlocked) return std::unexpected(platform_error_kind(unlocked.error()));
    // The slot is looked up by the id that came back, because the file may hold several security
    // keys and the first one need not be the one that answered.
    slot = platform::find_slot_by_id(file, unlocked->id);
    if (slot == nullptr) return std::unexpected(ErrorKind::UnlockFailed);
    derived = std::move(unlocked->secret);
  }
  auto seal_key = platform::open_unlock_slot(file, slot->id, derived);
  if (!seal_key) return std::unexpected(ErrorKind::UnlockFailed);
  return std::move(*seal_key);
}

// The seal holds either the master key itself or a chip wrap of it. In the second case the slot
// alone is not enough: the chip key named by file.key_name must unwrap it, and no passphrase is
// passed because the secret has already done its work on the slot.
KindResult<crypto::Key32> open_master_key(const std::filesystem::path&,
                                          const platform::UnlockFile& file,
                                          const crypto::Key32& slot_set_key) {
  auto inner = platform::open_unlock_seal(file, slot_set_key);
  if (!inner) return std::unexpected(platform_error_kind(inner.error()));
  if (auto* key = std::get_if<crypto::Key32>(&*inner)) return std::move(*key);
  auto chip = open_account_chip();
  if (!chip) return std::unexpected(ErrorKind::HardwareUnavailable);
  auto key = platform::unwrap_master_key(std::get<platform::MasterKeyWrap>(*inner), chip.get(),
                                         file.key_name, std::nullopt);
  if (!key) return std::unexpected(platform_error_kind(key.error()));
  return std::move(*key);
}

// The store is closed explicitly on each failure between opening it and handing it to
// build_account. The passphrase flag is true when no chip wraps the master key;
// account_key_on_chip later reads it inverted.
KindResult<Account> open_account_store(const std::filesystem::path& dir,
                                       const crypto::Key32& master_key, bool passphrase) {
  auto store = store::open_store(dir, master_key.view());
  if (!store) return std::unexpected(net::store_error_kind(store.error()));
  auto row = store::store_get_row(*store, crypto::kAccountIdentityTable, kIdentityRow);
  if (!row) {
    const auto kind = net::store_error_kind(row.error());
    (void)store::close_store(*store);
    return std::unexpected(kind);
  }
  // A missing row is not an error at this point: payload stays empty and read_account_identity
  // decides what that means.
  std::optional<proto::ByteView> payload;
  if (row->has_value()) payload = proto::ByteView((*row)->payload.data(), (*row)->payload.size());
  auto identity = crypto::read_account_identity(payload);
  if (!identity) {
    (void)store::close_store(*store);
    return std::unexpected(identity.error());
  }
  auto account = build_account(dir, std::move(*store), std::move(*identity), passphrase);
  return account;
}

// A legacy file has no slots, so a secret is passed to unlock_with_secret and an authenticator is
// refused. The two functions call each other without looping, because each passes on only the
// format that the other handles itself.
KindResult<Account> unlock_with_method(const std::filesystem::path& dir,
                                       const UnlockMethod& method) {
  // What an installation that never finished left is no account to open.
  if (installation_in_progress(dir)) return std::unexpected(ErrorKind::NotInitialized);
  auto file = read_account_key_file(dir);
  if (!file) return std::unexpected(file.error());
  if (std::holds_alternative<platform::LegacyKeyFile>(*file)) {
    const auto* secret = std::get_if<crypto::SecretBytes>(&method.how);
    if (secret == nullptr) return std::unexpected(ErrorKind::AuthenticatorUnavailable);
    return unlock_with_secret(dir, *secret);
  }
  const auto& unlock = std::get<platform::UnlockFile>(*file);
  auto slot_set_key = open_slot_with_method(unlock, method);
  if (!slot_set_key) return std::unexpected(slot_set_key.error());
  auto master = open_master_key(dir, unlock, *slot_set_key);
  if (!master) return std::unexpected(master.error());
  auto account = open_account_store(dir, *master, !platform::unlock_inner_is_wrapped(unlock));
  if (!account) return account;
  account->slot_set_key = std::move(*slot_set_key);
  return account;
}

namespace {

constexpr std::string_view kUnlockSettleLogTarget = "vantrel::api::account";

// One candidate unlock file opened with the secret and checked against the stored row.
KindResult<Account> open_candidate(const std::filesystem::path& dir,
                                   const platform::UnlockFile& file, proto::ByteView secret) {
  auto slot_set_key = open_slot_with_method(file, UnlockMethod::secret(secret));
  if (!slot_set_key) return std::unexpected(slot_set_key.error());
  auto master = open_master_key(dir, file, *slot_set_key);
  if (!master) return std::unexpected(master.error());
  auto account = open_account_store(dir, *master, !platform::unlock_inner_is_wrapped(file));
  if (!account) return account;
  const std::string_view text(reinterpret_cast<const char*>(secret.data()), secret.size());
  // Opening the file is not enough during a lock change, because the key file and the stored row
  // may disagree. The secret must therefore also pass the check against the row before this
  // candidate is accepted.
  if (auto check = check_unlock_secret(*account, text); !check) {
    return std::unexpected(check.error());
  }
  account->slot_set_key = std::move(*slot_set_key);
  return account;
}

// Destroys a chip key only if the kept file does not name it. If both files name k1, nothing
// happens; if gone names k1 and kept names k2, k1 is destroyed. Without the comparison the kept
// file could lose the key that unwraps its master key.
void drop_chip_key_of(const std::filesystem::path& dir, const platform::UnlockFile& gone,
                      const platform::UnlockFile& kept) {
  if (!gone.key_name.empty() && gone.key_name != kept.key_name) {
    destroy_chip_key(dir, gone.key_name);
  }
}

// A lock change left its backup: master.key (the new secret's) or the backup (the old one's),
// whichever the secret opens and the row agrees with.
KindResult<Account> settle_lock_change(const std::filesystem::path& dir,
                                       const platform::UnlockFile& current,
                                       proto::ByteView secret) {
  const std::filesystem::path backup_path = dir / kLockChangeBackupName;
  auto backup_bytes = store::read_whole_file(backup_path, platform::kUnlockFileMaxSize);
  std::optional<platform::UnlockFile> backup;
  if (backup_bytes) {
    if (auto decoded = platform::decode_unlock_file(*backup_bytes)) backup = std::move(*decoded);
  }
  // The current file comes first: if the secret opens it and the row agrees, the change was
  // complete and only leftovers remain. The backup's chip key is dropped before the backup is
  // deleted, since the backup is what names that key.
  if (auto account = open_candidate(dir, current, secret)) {
    if (backup) drop_chip_key_of(dir, *backup, current);
    store::remove_file_quietly(backup_path);
    store::flush_path_to_disk(dir);
    return account;
  } else if (account.error() != ErrorKind::UnlockFailed || !backup) {
    // Only UnlockFailed justifies trying the older file. A storage or hardware failure says
    // nothing about which file the secret belongs to, so it is returned and both files stay as
    // they are.
    return account;
  }
  auto account = open_candidate(dir, *backup, secret);
  if (!account) return account;
  // The change did not reach the row: the old file goes back, the new one's chip key goes. An
  // authenticator removed from master.key since then (after an unlock with an authenticator)
  // stays removed: the old file is re-sealed without it, under a chip key of its own.
  std::vector<platform::SlotId> removed;
  // Collects slots that the backup has and the current file lacks, skipping kind index 0. With
  // backup ids 1 (index 0), 2 and 3 (other kinds) and current ids 2 and 4, only 3 is collected: 1
  // is skipped by kind and 2 still exists.
  for (const auto& slot : backup->slots) {
    if (slot.kind.index() != 0 && platform::find_slot_by_id(current, slot.id) == nullptr) {
      removed.push_back(slot.id);
    }
  }
  if (removed.empty()) {
    // With nothing removed, the backup's original bytes go back unchanged. The current file's chip
    // key is dropped only after this write succeeds; in the other order a failed write would leave
    // master.key naming a destroyed key.
    if (auto w = platform::write_master_key_file(dir, *backup_bytes); !w) {
      return std::unexpected(ErrorKind::StorageFailed);
    }
    drop_chip_key_of(dir, current, *backup);
  } else {
    auto sealed = reseal_unlock_file(*account, *backup, removed, {});
    if (!sealed) return std::unexpected(sealed.error());
    if (auto c = commit_unlock_file(*account, *backup, sealed->file, sealed->seal_key); !c) {
      return std::unexpected(c.error());
    }
    drop_chip_key_of(dir, current, sealed->file);
  }
  // The backup is deleted last. An interruption before this point leaves it in place, so the next
  // unlock_with_secret can settle the change again.
  store::remove_file_quietly(backup_path);
  store::flush_path_to_disk(dir);
  VANTREL_EVENT(rt::log::Level::Info, kUnlockSettleLogTarget, "lock_change_rolled_back");
  return account;
}

}  // namespace

// Takes one of three ways: a pending lock change is settled, another slot-based file goes to
// unlock_with_method, and a legacy file is handled here according to its wrap.
KindResult<Account> unlock_with_secret(const std::filesystem::path& dir, proto::ByteView secret) {
  if (installation_in_progress(dir)) return std::unexpected(ErrorKind::NotInitialized);
  auto file = read_account_key_file(dir);
  if (!file) return std::unexpected(file.error());
  if (const auto* unlock = std::get_if<platform::UnlockFile>(&*file)) {
    std::error_code ec;
    if (std::filesystem::exists(dir / kLockChangeBackupName, ec)) {
      return settle_lock_change(dir, *unlock, secret);
    }
    return unlock_with_method(dir, UnlockMethod::secret(secret));
  }
  const auto& legacy = std::get<platform::LegacyKeyFile>(*file);
  if (!legacy.wrap.is_chip()) {
    auto account = open_with_master_key(dir, secret);
    if (!account && account.error() == ErrorKind::PassphraseRequired) {
      return std::unexpected(ErrorKind::UnlockFailed);
    }
    return account;
  }
  // Chip-wrapped: the chip opens the key; the secret is the app lock's, when one is stored.
  auto account = open_with_master_key(dir, std::nullopt);
  if (!account) return account;
  const std::string_view text(reinterpret_cast<const char*>(secret.data()), secret.size());
  // The account has to be open before this check, which takes the Account as its input. On an
  // error the opened Account is dropped with this scope and only the error leaves.
  auto check = check_unlock_secret(*account, text);
  if (!check) return std::unexpected(check.error());
  return account;
}

// A missing secret can work only for a legacy file, whose chip may open the key alone; a
// slot-based file answers PassphraseRequired. The app lock secret is not checked here, so
// unlock_with_secret does that itself for chip-wrapped files.
KindResult<Account> open_with_master_key(const std::filesystem::path& dir,
                                         std::optional<proto::ByteView> secret) {
  auto file = read_account_key_file(dir);
  if (!file) return std::unexpected(file.error());
  if (std::holds_alternative<platform::UnlockFile>(*file)) {
    if (!secret) return std::unexpected(ErrorKind::PassphraseRequired);
    return unlock_with_method(dir, UnlockMethod::secret(*secret));
  }
  const auto& legacy = std::get<platform::LegacyKeyFile>(*file);
  std::unique_ptr<platform::SecureChip> chip;
  if (legacy.wrap.is_chip()) chip = open_account_chip();
  std::optional<proto::ByteView> passphrase;
  if (secret && !secret->empty()) passphrase = *secret;
  auto master = platform::unwrap_master_key(legacy.wrap, chip.get(), legacy.key_name, passphrase);
  if (!master) return std::unexpected(platform_error_kind(master.error()));
  return open_account_store(dir, *master, !legacy.wrap.is_chip());
}

// Proves that a secret opens the master key and then discards the key: no store is opened and no
// Account is built. verify_unlock and check_secret_record fall back on it when a stored record
// cannot give the answer.
KindResult<void> open_master_key_file(const std::filesystem::path& dir, proto::ByteView secret) {
  auto file = read_account_key_file(dir);
  if (!file) return std::unexpected(file.error());
  if (const auto* unlock = std::get_if<platform::UnlockFile>(&*file)) {
    auto slot_set_key = open_slot_with_method(*unlock, UnlockMethod::secret(secret));
    if (!slot_set_key) return std::unexpected(slot_set_key.error());
    auto master = open_master_key(dir, *unlock, *slot_set_key);
    if (!master) return std::unexpected(master.error());
    return {};
  }
  const auto& legacy = std::get<platform::LegacyKeyFile>(*file);
  std::unique_ptr<platform::SecureChip> chip;
  if (legacy.wrap.is_chip()) chip = open_account_chip();
  std::optional<proto::ByteView> passphrase;
  if (!secret.empty()) passphrase = secret;
  auto master = platform::unwrap_master_key(legacy.wrap, chip.get(), legacy.key_name, passphrase);
  if (!master) {
    const auto kind = platform_error_kind(master.error());
    return std::unexpected(kind == ErrorKind::PassphraseRequired ? ErrorKind::UnlockFailed : kind);
  }
  return {};
}

// Stops once the slot set key is recovered, which already proves the authenticator; the master key
// and the store are not touched.
KindResult<void> verify_with_authenticator(const std::filesystem::path& dir,
                                           const UnlockMethod& method) {
  auto file = read_account_key_file(dir);
  if (!file) return std::unexpected(file.error());
  const auto* unlock = std::get_if<platform::UnlockFile>(&*file);
  if (unlock == nullptr) return std::unexpected(ErrorKind::AuthenticatorUnavailable);
  auto key = open_slot_with_method(*unlock, method);
  if (!key) return std::unexpected(key.error());
  return {};
}

// Checks the user again on an account that is already open. With a slot-based file the slot
// decides and the lock row is not consulted; with a legacy file the row is asked first.
KindResult<void> verify_unlock(Account& account, const UnlockMethod& method) {
  const auto* secret = std::get_if<crypto::SecretBytes>(&method.how);
  if (secret == nullptr) return verify_with_authenticator(account.directory, method);
  auto file = read_account_key_file(account.directory);
  if (!file) return std::unexpected(file.error());
  if (const auto* unlock = std::get_if<platform::UnlockFile>(&*file)) {
    auto key = open_slot_with_method(*unlock, method);
    if (!key) return std::unexpected(key.error());
    return {};
  }
  const std::string_view text(reinterpret_cast<const char*>(secret->data()), secret->size());
  auto check = check_unlock_secret(account, text);
  if (!check) return std::unexpected(check.error());
  if (*check == SecretCheck::Matches) return {};
  // No lock secret stored: a passphrase account checks the passphrase itself; a chip account
  // has nothing a secret could be checked against.
  if (std::get<platform::LegacyKeyFile>(*file).wrap.is_chip()) {
    return std::unexpected(ErrorKind::ConfirmationRequired);
  }
  return open_master_key_file(account.directory, *secret);
}

KindResult<void> check_secret_record(const std::filesystem::path& dir,
                                     const proto::AppLockRecord& record, proto::ByteView secret) {
  const std::string_view text(reinterpret_cast<const char*>(secret.data()), secret.size());
  auto checked = crypto::check_app_lock_secret(record, text);
  if (!checked) return std::unexpected(checked.error());
  // UsePassphrase means the record cannot judge the secret itself, so the key file is tried
  // instead.
  if (*checked == crypto::AppLockCheck::UsePassphrase) return open_master_key_file(dir, secret);
  return {};
}

KindResult<std::optional<LockSetting>> read_lock_setting(Account& account) {
  auto setting = read_unlock_secret_setting(account);
  if (!setting) return std::unexpected(setting.error());
  // in_place builds a success that holds an empty optional, which is the answer when no lock is
  // stored. Callers thus see three outcomes: an error, no setting, or a setting.
  KindResult<std::optional<LockSetting>> out(std::in_place);
  if (setting->has_value()) {
    out->emplace();
    (*out)->minutes = (*setting)->auto_lock_minutes;
    (*out)->method = (*setting)->method;
  }
  return out;
}

std::uint16_t lock_setting_minutes_shown(const std::optional<LockSetting>& setting) noexcept {
  return setting ? setting->minutes : kDefaultAutoLockMinutes;
}

// The path and secret are moved into the job, which then owns them while the coroutine is
// suspended. File reads and key derivation block, hence spawn_blocking.
rt::awaitable<KindResult<Account>> unlock_with_secret_job(std::filesystem::path dir,
                                                          crypto::SecretBytes secret) {
  auto job = [dir = std::move(dir), secret = std::move(secret)]() {
    return unlock_with_secret(dir, proto::ByteView(secret.data(), secret.size()));
  };
  co_return co_await rt::spawn_blocking(std::move(job));
}

rt::awaitable<KindResult<Account>> unlock_with_method_job(std::filesystem::path dir,
                                                          UnlockMethod method) {
  auto job = [dir = std::move(dir), method = std::move(method)]() {
    return unlock_with_method(dir, method);
  };
  co_return co_await rt::spawn_blocking(std::move(job));
}

// Unlike the method, account is captured by reference, so the caller must keep it alive until the
// job has finished.
rt::awaitable<KindResult<void>> verify_unlock_job(Account& account, UnlockMethod method) {
  auto job = [&account, method = std::move(method)]() { return verify_unlock(account, method); };
  co_return co_await rt::spawn_blocking(std::move(job));
}

}  // namespace vantrel::api
