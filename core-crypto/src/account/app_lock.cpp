/*
 * Builds, reads and checks the record behind the app lock. make_app_lock_record derives a verifier
 * from the secret and a fresh salt, and check_app_lock_secret repeats the derivation with the
 * stored salt and compares. A record with an empty verifier holds no secret of its own and sends
 * the caller to the passphrase instead.
 */
#include "vantrel/crypto/account/app_lock.hpp"

#include <algorithm>
#include <array>

#include "vantrel/crypto/base/random.hpp"
#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/crypto/primitives/password_key.hpp"
#include "vantrel/proto/encoding/bounded.hpp"

namespace vantrel::crypto {

using proto::ErrorKind;
using proto::LockMethod;

namespace {

bool acceptable_secret(LockMethod method, std::string_view secret) {
  if (method == LockMethod::Password) {
    // UTF-8 validity is tested before characters are counted. The minimum counts characters and
    // the maximum bytes, so eight two-byte letters pass with 16 bytes, while eight spaces fail the
    // trim test.
    return proto::is_valid_utf8(secret) && proto::utf8_char_count(secret) >= 8 &&
           secret.size() <= 1024 && !proto::trim_white_space(secret).empty();
  }
  return secret.size() >= 6 && secret.size() <= 12 &&
         std::all_of(secret.begin(), secret.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Shared by making and checking: a change to the parameters would stop stored verifiers from
// matching, as the record built here does not keep them.
CryptoResult<Key32> verifier_of(std::string_view secret, std::span<const std::uint8_t> salt) {
  return derive_password_key(proto::as_bytes(secret), salt, kUnlockSlotParams);
}

}  // namespace

bool is_standard_auto_lock_minutes(std::uint16_t m) noexcept {
  return m == 1 || m == 5 || m == 15 || m == 30 || m == 60;
}

std::expected<proto::AppLockRecord, ErrorKind> make_app_lock_record(
    LockMethod method, std::optional<std::string_view> secret, std::uint16_t minutes,
    bool passphrase_protected) {
  if (!is_standard_auto_lock_minutes(minutes)) return std::unexpected(ErrorKind::InvalidSetting);
  proto::AppLockRecord rec;
  rec.format = 1;
  rec.method = method;
  rec.auto_lock_minutes = minutes;
  // Salt and verifier stay empty here, which check_app_lock_secret reads as UsePassphrase; a
  // separate secret or a method other than Password is refused.
  if (passphrase_protected) {
    if (method != LockMethod::Password || secret) return std::unexpected(ErrorKind::WeakSecret);
    return rec;
  }
  if (!secret || !acceptable_secret(method, *secret)) return std::unexpected(ErrorKind::WeakSecret);
  std::array<std::uint8_t, 16> salt{};
  if (!random_fill(salt)) return std::unexpected(ErrorKind::CryptoFailed);
  auto verifier = verifier_of(*secret, salt);
  if (!verifier) return std::unexpected(ErrorKind::CryptoFailed);
  rec.salt.assign(salt.begin(), salt.end());
  rec.verifier.assign(verifier->bytes().begin(), verifier->bytes().end());
  return rec;
}

std::expected<proto::AppLockRecord, ErrorKind> read_app_lock_row(proto::ByteView row) {
  auto rec = proto::decode_engine_settings(row);
  if (!rec || rec->format != 1) return std::unexpected(ErrorKind::StorageFailed);
  return std::move(*rec);
}

std::expected<AppLockCheck, ErrorKind> check_app_lock_secret(
    const std::optional<proto::AppLockRecord>& record, std::string_view secret) {
  if (!record) return std::unexpected(ErrorKind::NotInitialized);
  if (record->verifier.empty()) return AppLockCheck::UsePassphrase;
  auto derived = verifier_of(secret, record->salt);
  if (!derived) return std::unexpected(ErrorKind::CryptoFailed);
  if (!constant_time_eq(derived->view(), record->verifier))
    return std::unexpected(ErrorKind::UnlockFailed);
  return AppLockCheck::Accepted;
}

}  // namespace vantrel::crypto
