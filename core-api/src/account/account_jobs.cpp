/*
 * Runs slow account work (secret checks, installing, lock and authenticator changes, proof of
 * work) on the runtime's blocking threads. The coroutines move their secrets, authenticators and
 * account holder into the job, which wipes or releases them before it answers; the synchronous
 * functions they call work on borrowed views. A lock change touches two things that must agree,
 * the master key file and the settings row, and change_lock keeps a backup of the file until both
 * are written.
 */
#include "vantrel/api/account/account_jobs.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string_view>

#include "vantrel/api/account/account_options.hpp"
#include "vantrel/api/account/account_rows.hpp"
#include "vantrel/api/account/authenticators.hpp"
#include "vantrel/api/account/key_platform.hpp"
#include "vantrel/api/account/unlock.hpp"
#include "vantrel/api/account/unlock_guard.hpp"
#include "vantrel/api/account/unlock_settings.hpp"
#include "vantrel/crypto/account/app_lock.hpp"
#include "vantrel/net/account_directory.hpp"
#include "vantrel/platform/unlock_file.hpp"
#include "vantrel/platform/unlock_slots.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/store/files.hpp"

namespace vantrel::api {

using proto::ErrorKind;

namespace {

std::function<void(std::string_view)>& lock_change_hook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}

void lock_change_step(std::string_view step) {
  if (lock_change_hook()) lock_change_hook()(step);
}

InstallLockHook& install_lock_hook() {
  static InstallLockHook hook;
  return hook;
}

// A view of the same bytes, so no second copy of the secret has to be wiped; it must not outlive
// them.
std::string_view secret_text(proto::ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

void set_lock_change_hook(std::function<void(std::string_view)> hook) {
  lock_change_hook() = std::move(hook);
}

void set_install_lock_hook(InstallLockHook hook) { install_lock_hook() = std::move(hook); }

bool chip_available() { return open_account_chip() != nullptr; }

// A stored verifier decides alone and the key file is not opened. Without settings or with an
// empty verifier, the secret is tried on the master key itself.
KindResult<void> check_unlock_secret_with(const UnlockRequirements& plan, proto::ByteView secret) {
  if (plan.settings && !plan.settings->verifier.empty()) {
    auto checked = crypto::check_app_lock_secret(plan.settings, secret_text(secret));
    if (!checked) return std::unexpected(checked.error());
    return {};
  }
  if (plan.key_on_chip && !master_key_present(plan.account_dir)) {
    return std::unexpected(ErrorKind::UnlockFailed);
  }
  auto opened = check_secret_with_master_key(plan.account_dir, secret);
  // Chip accounts get UnlockFailed for a missing key file whether the test above or the opening
  // itself finds it; without a chip key NotInitialized passes through.
  if (!opened && plan.key_on_chip && opened.error() == ErrorKind::NotInitialized) {
    return std::unexpected(ErrorKind::UnlockFailed);
  }
  return opened;
}

rt::awaitable<KindResult<void>> check_unlock_secret_job(UnlockRequirements plan,
                                                        crypto::SecretBytes secret) {
  auto job = [plan = std::move(plan), secret = std::move(secret)]() mutable {
    auto result = check_unlock_secret_with(plan, secret);
    // The job owns the secret, so the lambda is mutable and wipes it once the check, which only
    // borrowed it, is done.
    crypto::wipe(secret);
    return result;
  };
  co_return co_await rt::spawn_blocking(std::move(job));
}

rt::awaitable<KindResult<void>> secret_check_job(crypto::SecretBytes secret,
                                                 std::shared_ptr<AccountHolder> holder) {
  auto job = [secret = std::move(secret), holder = std::move(holder)]() mutable {
    auto result = run_blocking_store_read(*holder, [&](Account& account) -> KindResult<void> {
      return verify_unlock(account, UnlockMethod::secret(proto::ByteView(secret)));
    });
    crypto::wipe(secret);
    // Released on the blocking thread, so the job object does not keep the account alive after its
    // answer.
    holder.reset();
    return result;
  };
  co_return co_await rt::spawn_blocking(std::move(job));
}

// Minutes and secret are checked before anything is installed. On a chip the account has no
// passphrase and the secret becomes the app lock; without one the same text becomes the passphrase
// and the lock settings get only the minutes, under method Password with no secret. A lock that
// cannot be set undoes the installation.
std::expected<Account, ipc::UiError> install_pending_account(PendingAccount& pending,
                                                             const InstallLock& lock) {
  const auto fail = [](ErrorKind kind) { return std::unexpected(ipc::UiError::from_kind(kind)); };
  const std::string_view text = secret_text(lock.secret);
  if (auto ok = validate_auto_lock_minutes(lock.minutes); !ok) return fail(ok.error());
  if (auto ok = validate_unlock_secret(lock.method, text, lock.chip); !ok) {
    return fail(ok.error());
  }
  if (lock.chip) {
    set_pending_passphrase(pending, std::nullopt);
  } else {
    set_pending_passphrase(pending, text);
  }
  auto account = install_new_account(pending);
  if (!account) return fail(account.error());
  if (install_lock_hook()) install_lock_hook()(*account);
  const auto locked = lock.chip ? set_unlock_secret(*account, lock.method, text, lock.minutes)
                                : set_unlock_secret(*account, proto::LockMethod::Password,
                                                    std::nullopt, lock.minutes);
  if (!locked) {
    const auto dir = account->directory;
    { Account dropped = std::move(*account); }
    if (auto erased = erase_account_data(dir); !erased) {
      VANTREL_EVENT(rt::log::Level::Warn, "vantrel::api::account", "install_erase_failed",
                    rt::log::code(erased.error()));
    }
    return fail(locked.error());
  }
  return std::move(*account);
}

rt::awaitable<std::expected<Account, ipc::UiError>> install_account_job(
    std::shared_ptr<PendingAccount> pending, InstallLock lock) {
  auto job = [pending = std::move(pending), lock = std::move(lock)]() mutable {
    auto result = install_pending_account(*pending, lock);
    // Secret and passphrase go on success and failure alike. The pending account itself stays with
    // the caller, and a new try sets the passphrase again from its own lock.
    crypto::wipe(lock.secret);
    set_pending_passphrase(*pending, std::nullopt);
    return result;
  };
  co_return co_await rt::spawn_blocking(std::move(job));
}

namespace {

constexpr std::string_view kJobsLogTarget = "vantrel::api::account";

std::optional<proto::ByteView> optional_view(const std::optional<crypto::SecretBytes>& s) {
  if (!s) return std::nullopt;
  return proto::ByteView(*s);
}

std::uint64_t jobs_now_secs() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// The bytes exactly as stored, not decoded, because change_lock may have to put the same file
// back. A file that cannot be opened answers NotInitialized.
KindResult<proto::Bytes> raw_master_key(const std::filesystem::path& dir) {
  std::ifstream in(dir / platform::kMasterKeyFileName, std::ios::binary);
  if (!in) return std::unexpected(ErrorKind::NotInitialized);
  proto::Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(ErrorKind::StorageFailed);
  return bytes;
}

}  // namespace

// Replaces the password slot of the key file and the settings row as a pair. The order is fixed:
// backup of the old file, new file, row, backup removed. Until the row is written the old lock is
// the valid one, and a failure on the way tries to take back the new file and the new chip key.
KindResult<void> change_lock(Account& account, proto::LockMethod method, proto::ByteView secret,
                             std::uint16_t minutes, std::optional<std::uint16_t> max_minutes,
                             LockMode lock_mode) {
  // Everything is checked before anything is written.
  if (auto ok = check_auto_lock_minutes(minutes, max_minutes); !ok) return ok;
  auto record =
      crypto::make_app_lock_record(method, secret_text(secret), minutes, account.passphrase);
  if (!record) return std::unexpected(record.error());
  crypto::ScopedWipe wipe_verifier(record->verifier);
  // The record is made first, so an unacceptable secret gets its own error; an account with a
  // passphrase is then refused before the key file is read.
  if (account.passphrase) return std::unexpected(ErrorKind::WeakSecret);

  auto file = read_account_key_file(account.directory);
  if (!file) return std::unexpected(file.error());
  const auto* keyring = std::get_if<platform::UnlockFile>(&*file);
  if (keyring == nullptr)
    return write_unlock_settings_row(account, *record);  // a legacy file: the row only

  // A mode that uses an authenticator, with a slot it allows already in the file, refuses a new
  // password or PIN; while no such slot exists the change goes on.
  if (uses_authenticator(lock_mode) &&
      std::any_of(keyring->slots.begin(), keyring->slots.end(),
                  [&](const auto& slot) { return slot_allowed(slot, lock_mode); })) {
    return std::unexpected(ErrorKind::PolicyRestricted);
  }
  if (!account.slot_set_key) return std::unexpected(ErrorKind::ConfirmationRequired);
  auto old_bytes = raw_master_key(account.directory);
  if (!old_bytes) return std::unexpected(old_bytes.error());

  auto kind = platform::new_password_slot(method == proto::LockMethod::Pin);
  if (!kind) return std::unexpected(platform_error_kind(kind.error()));
  platform::UnlockSlotKind slot_kind = *kind;
  auto slot_key = platform::unlock_slot_password_key(slot_kind, secret);
  if (!slot_key) return std::unexpected(platform_error_kind(slot_key.error()));
  const platform::NewUnlockSlot slot{"", std::move(slot_kind), jobs_now_secs(),
                                     std::move(*slot_key)};
  std::vector<platform::SlotId> remove;
  // Only the first password slot is replaced, and authenticator slots are not put on the list.
  // Without a password slot the list is empty and the new one is simply added.
  if (const auto* old = platform::first_password_slot(*keyring)) remove.push_back(old->id);
  auto sealed = reseal_unlock_file(account, *keyring, remove, std::span(&slot, 1));
  if (!sealed) return std::unexpected(sealed.error());
  // True only when resealing named another chip key: old "a" and new "b" give true, "a" and "a" or
  // an empty new name give false. It decides which key is destroyed later, the new one on failure
  // or the old one on success.
  const bool new_chip_key =
      !sealed->file.key_name.empty() && sealed->file.key_name != keyring->key_name;
  auto encoded = platform::encode_unlock_file(sealed->file);
  if (!encoded) {
    if (new_chip_key) destroy_chip_key(account.directory, sealed->file.key_name);
    return std::unexpected(platform_error_kind(encoded.error()));
  }
  // The old file is kept beside the new one until the row is written: an unlock after a change
  // cut short keeps whichever of the two the row agrees with.
  const auto backup = account.directory / kLockChangeBackupName;
  // Must be durable before the key file is overwritten. When it fails the key file is still the
  // old one and only the new chip key has to go.
  if (auto kept = store::replace_file_durably(account.directory / kLockChangeBackupTemp, backup,
                                              *old_bytes);
      !kept) {
    if (new_chip_key) destroy_chip_key(account.directory, sealed->file.key_name);
    return std::unexpected(ErrorKind::StorageFailed);
  }
  if (auto w = platform::write_master_key_file(account.directory, *encoded); !w) {
    if (new_chip_key) destroy_chip_key(account.directory, sealed->file.key_name);
    store::remove_file_quietly(backup);
    return std::unexpected(ErrorKind::StorageFailed);
  }
  lock_change_step("master_key_written");
  if (auto row = write_unlock_settings_row(account, *record); !row) {
    // The old file goes back under its own chip key, which was kept for this.
    if (auto back = platform::write_master_key_file(account.directory, *old_bytes); !back) {
      // The new file stays on disk beside the old row. The backup and the new chip key are both
      // kept: the backup matches the row, and the new file still names that key.
      VANTREL_EVENT(rt::log::Level::Warn, kJobsLogTarget, "lock_change_not_restored");
      return std::unexpected(row.error());
    }
    if (new_chip_key) destroy_chip_key(account.directory, sealed->file.key_name);
    store::remove_file_quietly(backup);
    return std::unexpected(row.error());
  }
  lock_change_step("row_written");
  store::remove_file_quietly(backup);
  store::flush_path_to_disk(account.directory);
  // Later changes reseal with this key, so it must match the file now on disk; it is set only
  // after both writes succeeded.
  account.slot_set_key = std::move(sealed->seal_key);
  // The old chip key goes last because the backup, and a rollback, would have needed it. An old
  // file without a key name has nothing to destroy.
  if (new_chip_key && !keyring->key_name.empty()) {
    destroy_chip_key(account.directory, keyring->key_name);
  }
  VANTREL_EVENT(rt::log::Level::Info, kJobsLogTarget, "lock_changed");
  return {};
}

rt::awaitable<KindResult<void>> lock_change_job(std::shared_ptr<AccountHolder> holder,
                                                crypto::SecretBytes secret,
                                                proto::LockMethod method, std::uint16_t minutes,
                                                std::optional<std::uint16_t> max_minutes,
                                                LockMode lock_mode) {
  auto job = [holder = std::move(holder), secret = std::move(secret), method, minutes, max_minutes,
              lock_mode]() mutable {
    auto result = run_blocking_store_read(*holder, [&](Account& account) {
      return change_lock(account, method, secret, minutes, max_minutes, lock_mode);
    });
    crypto::wipe(secret);
    holder.reset();
    return result;
  };
  co_return co_await rt::spawn_blocking(std::move(job));
}

rt::awaitable<KindResult<void>> unlock_policy_job(std::shared_ptr<AccountHolder> holder,
                                                  LockMode lock_mode) {
  auto job = [holder = std::move(holder), lock_mode]() mutable {
    auto result = run_blocking_store_read(*holder, [&](Account& account) -> KindResult<void> {
      auto applied = apply_unlock_policy(account, lock_mode);
      if (!applied) return std::unexpected(applied.error());
      return {};
    });
    holder.reset();
    return result;
  };
  co_return co_await rt::spawn_blocking(std::move(job));
}

rt::awaitable<KindResult<void>> enroll_platform_job(
    std::shared_ptr<AccountHolder> holder, std::unique_ptr<platform::PlatformAuthenticator> hello,
    std::optional<crypto::SecretBytes> secret, LockMode lock_mode) {
  auto job = [holder = std::move(holder), hello = std::move(hello), secret = std::move(secret),
              lock_mode]() mutable {
    auto result = run_blocking_store_read(*holder, [&](Account& account) -> KindResult<void> {
      // A null authenticator is answered as an error and does not reach the enrolment, which takes
      // a reference.
      if (!hello) return std::unexpected(ErrorKind::AuthenticatorUnavailable);
      auto r = enrol_platform_unlock(account, *hello, optional_view(secret), lock_mode);
      if (r) VANTREL_EVENT(rt::log::Level::Info, kJobsLogTarget, "platform_unlock_enrolled");
      return r;
    });
    if (secret) crypto::wipe(*secret);
    hello.reset();
    holder.reset();
    return result;
  };
  co_return co_await rt::spawn_blocking(std::move(job));
}

rt::awaitable<KindResult<void>> enroll_security_key_job(
    std::shared_ptr<AccountHolder> holder,
    std::unique_ptr<platform::SecurityKeyAuthenticator> authenticator, std::string name,
    std::optional<crypto::SecretBytes> secret, LockMode lock_mode) {
  auto job = [holder = std::move(holder), authenticator = std::move(authenticator),
              name = std::move(name), secret = std::move(secret), lock_mode]() mutable {
    auto result = run_blocking_store_read(*holder, [&](Account& account) -> KindResult<void> {
      if (!authenticator) return std::unexpected(ErrorKind::AuthenticatorUnavailable);
      auto r = enrol_security_key(account, *authenticator, name, optional_view(secret), lock_mode);
      if (r) VANTREL_EVENT(rt::log::Level::Info, kJobsLogTarget, "security_key_enrolled");
      return r;
    });
    if (secret) crypto::wipe(*secret);
    authenticator.reset();
    holder.reset();
    return result;
  };
  co_return co_await rt::spawn_blocking(std::move(job));
}

rt::awaitable<KindResult<void>> remove_authenticator_job(
    std::shared_ptr<AccountHolder> holder, std::string slot_id,
    std::unique_ptr<platform::PlatformAuthenticator> hello, LockMode lock_mode) {
  auto job = [holder = std::move(holder), slot_id = std::move(slot_id), hello = std::move(hello),
              lock_mode]() mutable {
    auto result = run_blocking_store_read(*holder, [&](Account& account) -> KindResult<void> {
      if (auto r = remove_authenticator(account, slot_id, hello.get(), lock_mode); !r) return r;
      VANTREL_EVENT(rt::log::Level::Info, kJobsLogTarget, "authenticator_removed");
      // The list is read again after the removal. While authenticators remain the confirmation
      // flag stays; when the last is gone a set flag is cleared, and an unset one causes no write.
      // An error from here on is reported although the authenticator is already removed.
      auto left = list_unlock_slots(account);
      if (!left) return std::unexpected(left.error());
      if (!left->authenticators.empty()) return {};
      auto flag = confirm_flag_read(account);
      if (!flag) return std::unexpected(flag.error());
      if (!*flag) return {};
      return settings_flag_put(account, false);
    });
    hello.reset();
    holder.reset();
    return result;
  };
  co_return co_await rt::spawn_blocking(std::move(job));
}

rt::awaitable<crypto::RequestProofResult<std::uint64_t>> support_pow_job(proto::ContactCard card,
                                                                         std::string note,
                                                                         proto::UserAddress target,
                                                                         std::uint8_t difficulty) {
  // The search takes longer as the difficulty grows, so it is kept off the coroutine's own thread.
  // The job owns its inputs and needs neither an account holder nor a wipe.
  auto job = [card = std::move(card), note = std::move(note), target = std::move(target),
              difficulty]() { return crypto::solve_pow(card, note, target, difficulty); };
  co_return co_await rt::spawn_blocking(std::move(job));
}

}  // namespace vantrel::api
