#include "vantrel/api/account/account_jobs.hpp"

#include <string_view>

#include "vantrel/api/account/key_platform.hpp"
#include "vantrel/api/account/unlock.hpp"
#include "vantrel/api/account/unlock_guard.hpp"
#include "vantrel/crypto/account/app_lock.hpp"
#include "vantrel/runtime/log.hpp"

namespace vantrel::api {

using proto::ErrorKind;

namespace {

InstallLockHook& install_lock_hook() {
  static InstallLockHook hook;
  return hook;
}

std::string_view secret_text(proto::ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

void set_install_lock_hook(InstallLockHook hook) { install_lock_hook() = std::move(hook); }

bool chip_available() { return open_account_chip() != nullptr; }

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
  if (!opened && plan.key_on_chip && opened.error() == ErrorKind::NotInitialized) {
    return std::unexpected(ErrorKind::UnlockFailed);
  }
  return opened;
}

rt::awaitable<KindResult<void>> check_unlock_secret_job(UnlockRequirements plan,
                                                        crypto::SecretBytes secret) {
  auto job = [plan = std::move(plan), secret = std::move(secret)]() mutable {
    auto result = check_unlock_secret_with(plan, secret);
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
    holder.reset();
    return result;
  };
  co_return co_await rt::spawn_blocking(std::move(job));
}

std::expected<Account, ipc::UiError> install_pending_account(PendingAccount& pending,
                                                              const InstallLock& lock) {
  const auto fail = [](ErrorKind kind) {
    return std::unexpected(ipc::UiError::from_kind(kind));
  };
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
  const auto locked =
      lock.chip ? set_unlock_secret(*account, lock.method, text, lock.minutes)
                : set_unlock_secret(*account, proto::LockMethod::Password, std::nullopt,
                                    lock.minutes);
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
    crypto::wipe(lock.secret);
    set_pending_passphrase(*pending, std::nullopt);
    return result;
  };
  co_return co_await rt::spawn_blocking(std::move(job));
}

}  // namespace vantrel::api
