/*
 * Validates, builds, stores and reports the unlock settings row: lock method, auto-lock minutes,
 * salt and verifier. Changes go through write_unlock_settings_row, and reads through
 * load_unlock_settings. Whether the master key is bound to a chip sets how strong a secret must be
 * and whether the row matters for an unlock. Buffers that hold a verifier are wiped in several
 * places once they have been used.
 */
#include "vantrel/api/account/unlock_settings.hpp"

#include <algorithm>
#include <array>

#include "vantrel/api/account/account_rows.hpp"
#include "vantrel/api/account/unlock.hpp"
#include "vantrel/crypto/account/app_lock.hpp"
#include "vantrel/crypto/base/random.hpp"
#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/crypto/primitives/password_key.hpp"
#include "vantrel/net/account_directory.hpp"
#include "vantrel/proto/encoding/bounded.hpp"

namespace vantrel::api {

using proto::ErrorKind;
using proto::LockMethod;

namespace {

constexpr std::size_t kSecretMaxBytes = 1024;
constexpr std::size_t kPasswordMinWithChip = 8;
constexpr std::size_t kPasswordMinWithoutChip = 12;

// Compares against '0' to '9' directly, so the result does not depend on the locale and non-ASCII
// digits are refused. The length may be 6 to 12.
bool pin_digits(std::string_view secret) {
  return secret.size() >= 6 && secret.size() <= 12 &&
         std::all_of(secret.begin(), secret.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

KindResult<void> write_unlock_settings_row(Account& account, const UnlockSettings& record) {
  proto::Bytes encoded = proto::encode_engine_settings(record);
  // Declared after the buffer, so it is destroyed first and wipes the encoded verifier before the
  // memory is released, on error returns too.
  crypto::ScopedWipe wipe_encoded(encoded);
  return with_account_store(account, [&](store::Store& store) -> KindResult<void> {
    auto existing = store::store_get_row(store, kSettingsTable, kUnlockSettingsRow);
    if (!existing) return std::unexpected(net::store_error_kind(existing.error()));
    // settings_put is told whether the row already exists, so the lookup above has to run first,
    // on the same store.
    auto put = settings_put(store, encoded, existing->has_value());
    if (!put) return std::unexpected(net::store_error_kind(put.error()));
    return {};
  });
}

KindResult<void> validate_auto_lock_minutes(std::uint16_t minutes) {
  if (!crypto::is_standard_auto_lock_minutes(minutes)) {
    return std::unexpected(ErrorKind::InvalidSetting);
  }
  return {};
}

// A PIN is accepted only when a chip guards the key. For passwords the upper limit counts bytes
// and the lower one counts UTF-8 characters: eight two-byte letters are 16 bytes but 8 characters,
// enough with a chip and too short without one, where 12 are needed. Text that is only white space
// is refused at any length.
KindResult<void> validate_unlock_secret(LockMethod method, std::string_view secret, bool chip) {
  if (method == LockMethod::Pin) {
    if (!chip || !pin_digits(secret)) return std::unexpected(ErrorKind::WeakSecret);
    return {};
  }
  if (method != LockMethod::Password) return std::unexpected(ErrorKind::WeakSecret);
  const std::size_t min_chars = chip ? kPasswordMinWithChip : kPasswordMinWithoutChip;
  if (secret.size() > kSecretMaxBytes || !proto::is_valid_utf8(secret) ||
      proto::utf8_char_count(secret) < min_chars || proto::trim_white_space(secret).empty()) {
    return std::unexpected(ErrorKind::WeakSecret);
  }
  return {};
}

// Separates two refusals: a standard value that max rules out gives PolicyRestricted, while a
// value that is not standard gives InvalidSetting.
KindResult<void> check_auto_lock_minutes(std::uint16_t minutes, std::optional<std::uint16_t> max) {
  const auto choices = ipc::auto_lock_choices(max);
  if (std::find(choices.begin(), choices.end(), minutes) != choices.end()) return {};
  if (crypto::is_standard_auto_lock_minutes(minutes)) {
    return std::unexpected(ErrorKind::PolicyRestricted);
  }
  return std::unexpected(ErrorKind::InvalidSetting);
}

bool account_key_on_chip(const Account& account) noexcept { return !account.passphrase; }

// A fresh random salt on each call means that the same secret gives a different verifier every
// time. The returned record still carries the verifier, so wiping that copy is left to the caller.
KindResult<UnlockSettings> unlock_settings_with_secret(LockMethod method, proto::ByteView secret,
                                                       std::uint16_t minutes) {
  std::array<std::uint8_t, 16> salt{};
  if (!crypto::random_fill(salt)) return std::unexpected(ErrorKind::CryptoFailed);
  auto verifier = crypto::derive_password_key(secret, salt, crypto::kUnlockSlotParams);
  if (!verifier) return std::unexpected(ErrorKind::CryptoFailed);
  UnlockSettings record;
  record.format = 1;
  record.method = method;
  record.auto_lock_minutes = minutes;
  record.salt.assign(salt.begin(), salt.end());
  record.verifier.assign(verifier->bytes().begin(), verifier->bytes().end());
  crypto::wipe(salt);
  return record;
}

KindResult<void> set_unlock_secret(Account& account, LockMethod method,
                                   std::optional<std::string_view> secret, std::uint16_t minutes) {
  auto record = crypto::make_app_lock_record(method, secret, minutes, account.passphrase);
  if (!record) return std::unexpected(record.error());
  crypto::ScopedWipe wipe_verifier(record->verifier);
  return write_unlock_settings_row(account, *record);
}

KindResult<std::optional<UnlockSettings>> load_unlock_settings(Account& account) {
  // The row's payload is a zeroing buffer: the encoded bytes are wiped when it is released.
  return read_unlock_secret_setting(account);
}

KindResult<void> check_secret_with_master_key(const std::filesystem::path& dir,
                                              proto::ByteView secret) {
  return open_master_key_file(dir, secret);
}

KindResult<void> set_auto_lock_minutes(Account& account, std::uint16_t minutes,
                                       std::optional<std::uint16_t> max) {
  if (auto ok = check_auto_lock_minutes(minutes, max); !ok) return ok;
  auto loaded = load_unlock_settings(account);
  if (!loaded) return std::unexpected(loaded.error());
  // Minutes can be changed only on an existing row, since a new one would need a method and a
  // verifier as well. The loaded record is written back with the other fields as they were.
  if (!loaded->has_value()) return std::unexpected(ErrorKind::NotInitialized);
  UnlockSettings record = std::move(**loaded);
  crypto::ScopedWipe wipe_verifier(record.verifier);
  record.auto_lock_minutes = minutes;
  return write_unlock_settings_row(account, record);
}

KindResult<UnlockRequirements> unlock_requirements(Account& account) {
  UnlockRequirements out;
  out.account_dir = account.directory;
  out.key_on_chip = account_key_on_chip(account);
  // The row is read only for a chip-bound key; for a passphrase account settings stays empty.
  if (out.key_on_chip) {
    auto loaded = load_unlock_settings(account);
    if (!loaded) return std::unexpected(loaded.error());
    out.settings = std::move(*loaded);
  }
  auto file = read_account_key_file(account.directory);
  // A key file that cannot be read gives false here, not an error.
  out.slot_file = file && std::holds_alternative<platform::UnlockFile>(*file);
  return out;
}

KindResult<ipc::LockView> account_lock_view(Account& account, bool can_change_secret,
                                            const proto::SecuritySection& policy) {
  auto loaded = load_unlock_settings(account);
  if (!loaded) return std::unexpected(loaded.error());
  std::optional<LockMethod> method;
  // Without a stored row the view gets no method and 0 minutes, unlike lock_setting_minutes_shown,
  // which falls back to the default.
  std::uint16_t minutes = 0;
  if (loaded->has_value()) {
    method = (*loaded)->method;
    minutes = (*loaded)->auto_lock_minutes;
    // The view needs only the method and the minutes, so the verifier is wiped before the view is
    // built.
    crypto::wipe((*loaded)->verifier);
  }
  return ipc::lock_view(method, minutes, can_change_secret, policy);
}

}  // namespace vantrel::api
