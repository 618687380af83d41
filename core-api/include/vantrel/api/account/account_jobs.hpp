#pragma once
// The account's blocking jobs: each runs one account operation on the blocking pool and is
// awaited by a command or the session's bring-up. Every job that receives a secret wipes it on
// every path (a SecretBytes buffer, zeroed when released).
//
// The account-context form takes the app session's account holder (an asynchronous mutex over
// the optional Account) from the blocking thread (`run_blocking_store_read`), answers
// not_initialized when the account was taken out, and otherwise runs the operation on it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "vantrel/api/account/account.hpp"
#include "vantrel/api/account/account_holder.hpp"
#include "vantrel/api/account/install.hpp"
#include "vantrel/api/account/keyring.hpp"
#include "vantrel/api/account/unlock_settings.hpp"
#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/crypto/delivery/contact_request.hpp"
#include "vantrel/ipc/errors.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/runtime/sync.hpp"

namespace vantrel::api {

// Runs `f(Account&)` under the holder's lock, taken from this (blocking-pool) thread;
// not_initialized when no account is held. Aborts the process when called on a runtime
// worker: waiting there could stall the runtime that would release the lock.
template <class F>
auto run_blocking_store_read(AccountHolder& holder, F&& f) -> std::invoke_result_t<F&, Account&> {
  if (rt::detail::on_worker_thread()) {
    rt::detail::fatal("run_blocking_store_read called on a runtime worker thread");
  }
  auto guard = holder.lock_blocking();
  if (!guard->has_value()) return std::unexpected(proto::ErrorKind::NotInitialized);
  return f(**guard);
}

// Whether the secure chip answers now (the onboarding's probe).
bool chip_available();

// The secret checked against the unlock command's requirements: the stored verifier when there
// is one (master.key is not opened), else master.key itself. A chip account whose master.key
// cannot be read and that stores no verifier has nothing to check against: unlock_failed.
KindResult<void> check_unlock_secret_with(const UnlockRequirements& plan, proto::ByteView secret);
rt::awaitable<KindResult<void>> check_unlock_secret_job(UnlockRequirements plan,
                                                        crypto::SecretBytes secret);

// A secret typed to confirm a step (deletion, the phrase reveal) against the held account.
rt::awaitable<KindResult<void>> secret_check_job(crypto::SecretBytes secret,
                                                 std::shared_ptr<AccountHolder> holder);

// A new account's installation with its app lock. Validated first (the minutes, then the
// secret's rules for `chip`), so a refusal writes nothing; then installed; a lock step that
// still fails erases the new directory, so onboarding can be repeated. Without the chip the
// secret is the passphrase that wraps the master key, and the lock is the password method
// without a verifier.
struct InstallLock {
  proto::LockMethod method = proto::LockMethod::Password;
  crypto::SecretBytes secret;
  std::uint16_t minutes = 0;
  bool chip = false;
};
std::expected<Account, ipc::UiError> install_pending_account(PendingAccount& pending,
                                                             const InstallLock& lock);
rt::awaitable<std::expected<Account, ipc::UiError>> install_account_job(
    std::shared_ptr<PendingAccount> pending, InstallLock lock);

// The lock change: the new secret and the minutes are checked first (weak_secret,
// policy_restricted, invalid_setting; nothing written), the new record is built, the old
// master.key is kept as the lock-change backup, master.key's secret slot is replaced
// ("master_key_written", a name of the step hook), then the settings row is written
// ("row_written") and the backup removed. When the row write fails the old master.key bytes are
// written back (the old chip key is kept until the row is in place); when the process dies
// between the writes, the next unlock with a secret keeps the file the row agrees with
// (unlock.hpp). A passphrase-wrapped account cannot change its secret here (weak_secret, as the
// record's rules answer).
KindResult<void> change_lock(Account& account, proto::LockMethod method, proto::ByteView secret,
                             std::uint16_t minutes, std::optional<std::uint16_t> max_minutes,
                             LockMode lock_mode);
rt::awaitable<KindResult<void>> lock_change_job(std::shared_ptr<AccountHolder> holder,
                                                crypto::SecretBytes secret,
                                                proto::LockMethod method, std::uint16_t minutes,
                                                std::optional<std::uint16_t> max_minutes,
                                                LockMode lock_mode);

// The account-context jobs over the keyring: the policy's slots removed, an authenticator
// enrolled or removed. Removing the last authenticator switches the require-confirmation
// option off.
rt::awaitable<KindResult<void>> unlock_policy_job(std::shared_ptr<AccountHolder> holder,
                                                  LockMode lock_mode);
rt::awaitable<KindResult<void>> enroll_platform_job(
    std::shared_ptr<AccountHolder> holder, std::unique_ptr<platform::PlatformAuthenticator> hello,
    std::optional<crypto::SecretBytes> secret, LockMode lock_mode);
rt::awaitable<KindResult<void>> enroll_security_key_job(
    std::shared_ptr<AccountHolder> holder,
    std::unique_ptr<platform::SecurityKeyAuthenticator> authenticator, std::string name,
    std::optional<crypto::SecretBytes> secret, LockMode lock_mode);
rt::awaitable<KindResult<void>> remove_authenticator_job(
    std::shared_ptr<AccountHolder> holder, std::string slot_id,
    std::unique_ptr<platform::PlatformAuthenticator> hello, LockMode lock_mode);

// The proof of work of a contact request to the support contact, on the blocking pool: the
// counter, or the search's failure (a difficulty above 26 is refused before any work).
rt::awaitable<crypto::RequestProofResult<std::uint64_t>> support_pow_job(proto::ContactCard card,
                                                                         std::string note,
                                                                         proto::UserAddress target,
                                                                         std::uint8_t difficulty);

// A test hook: called with the installed account just before its lock step. Empty: none.
using InstallLockHook = std::function<void(Account&)>;
void set_install_lock_hook(InstallLockHook hook);
// A test hook of the lock change: "master_key_written" between master.key and the row.
void set_lock_change_hook(std::function<void(std::string_view)> hook);

}  // namespace vantrel::api
