#pragma once
// master.key and the account unlock: reading the file in both forms, how the master key is
// protected, opening the account from a secret, the platform authenticator or a security key,
// verifying a method without opening anything, and the error kinds of platform failures.
//
// Every function here blocks (Argon2id derivations, TPM and authenticator calls): call them on
// the blocking pool; the *_job forms do that from a task. A failed unlock leaves nothing open
// and writes nothing; counting failures is the caller's (unlock_guard.hpp).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <variant>

#include "vantrel/api/account/account.hpp"
#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/platform/master_key_file.hpp"
#include "vantrel/platform/platform_authenticator.hpp"
#include "vantrel/platform/platform_key_error.hpp"
#include "vantrel/platform/webauthn.hpp"
#include "vantrel/runtime/runtime.hpp"

namespace vantrel::api {

// How the user proves the right to unlock: the bytes of a passphrase or PIN, the platform
// authenticator, or a security key.
struct UnlockMethod {
  std::variant<crypto::SecretBytes, platform::PlatformAuthenticator*,
               platform::SecurityKeyAuthenticator*>
      how;
  static UnlockMethod secret(proto::ByteView bytes) {
    return UnlockMethod{crypto::SecretBytes(bytes.begin(), bytes.end())};
  }
  static UnlockMethod secret(std::string_view text) {
    return secret(proto::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  static UnlockMethod platform(platform::PlatformAuthenticator& hello) {
    return UnlockMethod{&hello};
  }
  static UnlockMethod security_key(platform::SecurityKeyAuthenticator& key) {
    return UnlockMethod{&key};
  }
  bool is_secret() const noexcept { return how.index() == 0; }
};

// Which path a platform failure came from: the platform-authenticator unlock maps three rows
// differently (chip unavailable and chip key not found: authenticator_unavailable; a declined
// prompt: verification_cancelled).
enum class PlatformPath : std::uint8_t { General, PlatformAuthenticator };
proto::ErrorKind platform_error_kind(const platform::PlatformKeyError& error,
                                     PlatformPath path = PlatformPath::General) noexcept;

// master.key read and parsed: not_initialized when it cannot be read (absent included),
// storage_failed when it is malformed (a file beginning with the unlock-file magic is never
// read as the legacy form).
KindResult<platform::MasterKeyFile> read_account_key_file(const std::filesystem::path& dir);
bool master_key_present(const std::filesystem::path& dir);
// "hardware" or "passphrase".
KindResult<std::string_view> key_protection(const std::filesystem::path& dir);

// The slot-set key of the slot that matches the method.
KindResult<crypto::Key32> open_slot_with_method(const platform::UnlockFile& file,
                                                const UnlockMethod& method);
// The master key behind an unlock file's seal (through the chip when the seal holds a chip
// wrap).
KindResult<crypto::Key32> open_master_key(const std::filesystem::path& dir,
                                          const platform::UnlockFile& file,
                                          const crypto::Key32& slot_set_key);

// The master.key a lock change replaced, kept while the settings row is not yet written: a
// change cut short (the process killed) leaves it beside master.key.
inline constexpr std::string_view kLockChangeBackupName = "master.key.prev";
inline constexpr std::string_view kLockChangeBackupTemp = "master.key.prev.tmp";

KindResult<Account> unlock_with_method(const std::filesystem::path& dir,
                                       const UnlockMethod& method);
// With a lock-change backup beside master.key, the secret decides which of the two files stays:
// the first (master.key, then the backup) that the secret opens and whose secret the stored
// settings row confirms becomes master.key, the other file and its chip key go. Neither:
// unlock_failed, both kept.
KindResult<Account> unlock_with_secret(const std::filesystem::path& dir, proto::ByteView secret);
KindResult<Account> open_with_master_key(const std::filesystem::path& dir,
                                         std::optional<proto::ByteView> secret);
// Opens the store with the master key and builds the account from its identity row.
KindResult<Account> open_account_store(const std::filesystem::path& dir,
                                       const crypto::Key32& master_key, bool passphrase);

// Checks without opening. A legacy chip-protected account that stores no lock secret has
// nothing to check a secret against: verify_unlock then answers confirmation_required (an
// authenticator must confirm) instead of accepting any secret.
KindResult<void> verify_unlock(Account& account, const UnlockMethod& method);
KindResult<void> verify_with_authenticator(const std::filesystem::path& dir,
                                           const UnlockMethod& method);
// The secret against a lock setting's salt and verifier; without a verifier, against master.key.
KindResult<void> check_secret_record(const std::filesystem::path& dir,
                                     const proto::AppLockRecord& record, proto::ByteView secret);
// master.key unwrapped with the secret (either form); the key is dropped.
KindResult<void> open_master_key_file(const std::filesystem::path& dir, proto::ByteView secret);

// The stored auto-lock minutes and method, none when nothing is stored; the view of it shows
// 15 minutes then.
inline constexpr std::uint16_t kDefaultAutoLockMinutes = 15;
struct LockSetting {
  std::uint16_t minutes = 0;
  proto::LockMethod method = proto::LockMethod::Password;
};
KindResult<std::optional<LockSetting>> read_lock_setting(Account& account);
std::uint16_t lock_setting_minutes_shown(const std::optional<LockSetting>& setting) noexcept;

// The commands' forms: the same work on the blocking pool.
rt::awaitable<KindResult<Account>> unlock_with_secret_job(std::filesystem::path dir,
                                                          crypto::SecretBytes secret);
rt::awaitable<KindResult<Account>> unlock_with_method_job(std::filesystem::path dir,
                                                          UnlockMethod method);
rt::awaitable<KindResult<void>> verify_unlock_job(Account& account, UnlockMethod method);

}  // namespace vantrel::api
