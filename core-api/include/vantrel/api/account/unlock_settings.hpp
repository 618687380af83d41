#pragma once
// The app-unlock settings of an account: the record in "settings" (sixteen 0x02 bytes) that says
// how the running app is unlocked on this device (the lock method, the auto-lock minutes and,
// when the master key is held by the secure chip, a salted Argon2id verifier of the secret),
// the rules a new secret and a new delay must pass, and the lock screen's view of it.
//
// Everything here that touches the store, master.key or Argon2id blocks: call it on the
// blocking pool. Every encoded row and every copy of a secret is wiped once used.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "vantrel/api/account/account.hpp"
#include "vantrel/ipc/account/account.hpp"
#include "vantrel/proto/account/app_lock.hpp"
#include "vantrel/proto/org/policy_document.hpp"

namespace vantrel::api {

using UnlockSettings = proto::AppLockRecord;

// One of 1, 5, 15, 30, 60; otherwise invalid_setting.
KindResult<void> validate_auto_lock_minutes(std::uint16_t minutes);
// The secret rules of a new account's lock (onboarding, restore and join share them): a PIN
// only with the chip, of 6 to 12 ASCII digits; a password of at most 1,024 bytes, not blank,
// of at least 8 characters with the chip and 12 without. Otherwise weak_secret.
KindResult<void> validate_unlock_secret(proto::LockMethod method, std::string_view secret,
                                        bool chip);
// `minutes` is among the choices under the policy's maximum: success; a standard delay above
// the maximum: policy_restricted; anything else: invalid_setting.
KindResult<void> check_auto_lock_minutes(std::uint16_t minutes, std::optional<std::uint16_t> max);

// True when the master key is held by the secure chip (not wrapped by a passphrase).
bool account_key_on_chip(const Account& account) noexcept;

// A record with a fresh 16-byte salt and the Argon2id verifier of `secret`; crypto_failed when
// the random source or the derivation fails. The secret's rules are the caller's.
KindResult<UnlockSettings> unlock_settings_with_secret(proto::LockMethod method,
                                                       proto::ByteView secret,
                                                       std::uint16_t minutes);

// Writes the account's record. A passphrase-wrapped account takes only the password method
// without a secret (the passphrase is the secret); anything else weak_secret. Store failures
// answer their kind (unlock_failed, store_too_new, account_in_use, storage_failed).
KindResult<void> set_unlock_secret(Account& account, proto::LockMethod method,
                                   std::optional<std::string_view> secret, std::uint16_t minutes);
// The stored record; none when absent; storage_failed when it does not read or has another
// format than 1.
KindResult<std::optional<UnlockSettings>> load_unlock_settings(Account& account);
// Writes the record as the unlock-settings row; the encoded copy is wiped either way.
KindResult<void> write_unlock_settings_row(Account& account, const UnlockSettings& record);
// The secret as master.key's password slot or the legacy file's passphrase; success only says
// the secret is right (the unwrapped key is dropped at once).
KindResult<void> check_secret_with_master_key(const std::filesystem::path& dir,
                                              proto::ByteView secret);
// A new delay checked with check_auto_lock_minutes, then written into the stored record
// (not_initialized without one).
KindResult<void> set_auto_lock_minutes(Account& account, std::uint16_t minutes,
                                       std::optional<std::uint16_t> max);

// What the unlock command needs before the account is open.
struct UnlockRequirements {
  std::filesystem::path account_dir;
  std::optional<UnlockSettings> settings;  // read only when the key is on the chip
  bool key_on_chip = false;
  bool slot_file = false;  // master.key read and of the slot form
};
KindResult<UnlockRequirements> unlock_requirements(Account& account);

// The lock screen of the settings from the stored record, the app session's can-change flag
// and the policy's security section.
KindResult<ipc::LockView> account_lock_view(Account& account, bool can_change_secret,
                                            const proto::SecuritySection& policy);

}  // namespace vantrel::api
