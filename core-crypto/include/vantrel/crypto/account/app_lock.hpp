#pragma once
// The rules of the app lock: which secrets and idle times are allowed, how a new secret becomes
// an Argon2id verifier, and how an offered secret is checked against the stored record.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "vantrel/proto/account/app_lock.hpp"
#include "vantrel/proto/base/error_kind.hpp"

namespace vantrel::crypto {

// Idle times a user may choose, in minutes.
bool is_standard_auto_lock_minutes(std::uint16_t minutes) noexcept;

// A new record. With the master key under the account passphrase the lock is that passphrase:
// the method must be password and no secret given (else weak_secret); otherwise a PIN of 6 to
// 12 ASCII digits or a password of at least 8 characters (at most 1,024 bytes, not blank) is
// required and turned into a salted Argon2id verifier. Minutes outside the five choices give
// invalid_setting; a failing random source crypto_failed.
std::expected<proto::AppLockRecord, proto::ErrorKind> make_app_lock_record(
    proto::LockMethod method, std::optional<std::string_view> secret, std::uint16_t minutes,
    bool passphrase_protected);

// The unsealed row: it must decode and carry format 1, else storage_failed.
std::expected<proto::AppLockRecord, proto::ErrorKind> read_app_lock_row(proto::ByteView row);

enum class AppLockCheck : std::uint8_t {
  Accepted,       // the offered secret matches the verifier
  UsePassphrase,  // no verifier: check the secret as the master-key passphrase instead
};

// Checks an offered secret: no record is not_initialized; a verifier that does not match (in
// constant time; a verifier of another length never matches) is unlock_failed.
std::expected<AppLockCheck, proto::ErrorKind> check_app_lock_secret(
    const std::optional<proto::AppLockRecord>& record, std::string_view secret);

}  // namespace vantrel::crypto
