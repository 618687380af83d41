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
#include <type_traits>
#include <utility>

#include "vantrel/api/account/account.hpp"
#include "vantrel/api/account/install.hpp"
#include "vantrel/api/account/unlock_settings.hpp"
#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/ipc/errors.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/runtime/sync.hpp"

namespace vantrel::api {

// The app session's account: present while the session is unlocked, taken out by a lock.
using AccountHolder = rt::Mutex<std::optional<Account>>;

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

// A test hook: called with the installed account just before its lock step. Empty: none.
using InstallLockHook = std::function<void(Account&)>;
void set_install_lock_hook(InstallLockHook hook);

}  // namespace vantrel::api
