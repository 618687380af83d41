/*
 * Creates a new account in steps and hands it to the running session. A begun account waits in
 * memory as the pending account, behind its own mutex, while its recovery words are shown and
 * typed back. Finishing takes it out, installs it on disk, registers it and starts the session.
 * The installed account reaches the session start through a second locked place, the parked
 * account, which the restore commands use as well. When registration fails, the installed files
 * are erased and the pending account can go back, so that finishing may be tried again without new
 * recovery words.
 */
#include "vantrel/shell/onboarding/onboarding.hpp"

#include <algorithm>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "vantrel/api/account/account_jobs.hpp"
#include "vantrel/api/account/install.hpp"
#include "vantrel/api/account/onboarding_steps.hpp"
#include "vantrel/api/account/registration.hpp"
#include "vantrel/api/account/unlock.hpp"
#include "vantrel/api/account/unlock_guard.hpp"
#include "vantrel/api/account/unlock_settings.hpp"
#include "vantrel/api/app/app_session.hpp"
#include "vantrel/ipc/account/account.hpp"
#include "vantrel/ipc/account/onboarding_views.hpp"
#include "vantrel/ipc/errors.hpp"
#include "vantrel/ipc/json/value.hpp"
#include "vantrel/proto/deployment/endpoint_resolution.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/runtime/time.hpp"
#include "vantrel/shell/ipc/glue.hpp"
#include "vantrel/shell/ipc/secret_args.hpp"
#include "vantrel/shell/session/on_slot.hpp"
#include "vantrel/shell/session/session.hpp"

namespace vantrel::shell {
namespace {

using proto::ErrorKind;
constexpr std::string_view kOnboardingTarget = "vantrel::shell::onboarding";
// The registration retries are logged under the account API's target, the other events here under
// the onboarding one.
constexpr std::string_view kAccountTarget = "vantrel::api::account";

template <class T>
using UiResult = std::expected<T, ipc::UiError>;

ipc::UiError ui(ErrorKind kind) { return ipc::UiError::from_kind(kind); }
template <class T>
UiResult<T> ui_fail(ErrorKind kind) {
  // The tag builds the error in place, which also works when T is void.
  return UiResult<T>(std::unexpect, ui(kind));
}

// Runs `f(pending)` under the pending mutex; internal when the mutex was left broken, and it is
// marked broken when `f` throws.
template <class R, class F>
UiResult<R> with_pending(Onboarding& o, F&& f) {
  // The lock covers the whole of `f`, so a check and a change made in one callback cannot be split
  // by another command. Callbacks should stay short and must not wait on other work.
  std::lock_guard lock(o.pending_mutex);
  if (o.pending_broken) return ui_fail<R>(ErrorKind::Internal);
  try {
    return f(o.pending);
  } catch (...) {
    // An exception may have left the pending account half changed. Later calls then answer
    // Internal instead of reading it.
    o.pending_broken = true;
    return ui_fail<R>(ErrorKind::Internal);
  }
}

// Looks without taking the account. The broken flag comes back separately, so the caller can tell
// "nothing parked" from "state no longer reliable".
bool parked_present(Onboarding& o, bool& broken) {
  std::lock_guard lock(o.parked_mutex);
  broken = o.parked_broken;
  return o.parked_account.has_value();
}

// The words in a list of their exact count: a growth would leave the words moved so far in the
// released block.
std::vector<std::string> split_phrase(std::string_view text) {
  // For "a b c" two spaces reserve three places; the loop takes "a" at 0, "b" at 2, and "c" at 4,
  // where no further space is found and it stops. Two spaces in a row give an empty word between
  // them, and an empty text gives one empty word, so the count always matches the reservation.
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), ' ')) + 1);
  std::size_t start = 0;
  // `<=` rather than `<` lets a text ending in a space yield its last, empty word: for "a " the
  // second round starts at 2, which is the size.
  while (start <= text.size()) {
    const auto end = text.find(' ', start);
    out.emplace_back(text.substr(start, end == std::string_view::npos ? text.npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

// The disk check and the hardware probe can block, so they run on the blocking pool. The job holds
// references to `o` and `slot`, which must outlive the await.
rt::awaitable<UiResult<ipc::OnboardingStatus>> status_body(Onboarding& o, api::SessionSlot& slot) {
  auto job = [&o, &slot]() -> UiResult<ipc::OnboardingStatus> {
    ipc::OnboardingStatus out;
    out.account_exists = api::account_installed(o.account_dir);
    // The probe is skipped once an account exists, so false here can also mean "not asked".
    out.hardware_available = !out.account_exists && o.hardware_probe && o.hardware_probe();
    bool broken = false;
    const bool parked = parked_present(o, broken);
    if (broken) return ui_fail<ipc::OnboardingStatus>(ErrorKind::Internal);
    // An account counts as unlocked from the moment it is parked, before the session has picked it
    // up.
    out.unlocked = parked || api::slot_current(slot) != nullptr;
    return out;
  };
  try {
    co_return co_await rt::spawn_blocking(std::move(job));
  } catch (const rt::TaskAborted&) {
    // An abort has to travel on as an abort; the catch-all below would turn it into an ordinary
    // Internal answer.
    throw;
  } catch (...) {
    co_return ui_fail<ipc::OnboardingStatus>(ErrorKind::Internal);
  }
}

rt::awaitable<UiResult<ipc::HandleCheck>> check_handle_body(Onboarding& o, std::string handle) {
  auto checked = co_await api::directory_handle_check(o.directory_url, std::move(handle));
  if (!checked) co_return ui_fail<ipc::HandleCheck>(checked.error());
  co_return std::move(*checked);
}

// Creates the account on the blocking pool and makes it the pending one, replacing any earlier
// one. A failure before the swap leaves the earlier pending account as it was.
rt::awaitable<UiResult<ipc::OnboardingStarted>> begin_body(Onboarding& o, std::string handle) {
  auto job = [&o, handle = std::move(handle)]() -> UiResult<ipc::OnboardingStarted> {
    auto created = api::create_account(o.account_dir, handle, o.directory_url);
    if (!created) return ui_fail<ipc::OnboardingStarted>(created.error());
    auto pending = std::make_shared<api::PendingAccount>(std::move(*created));
    ipc::OnboardingStarted out;
    out.handle = pending->handle;
    out.user_id = api::pending_user_id(*pending);
    // An empty id is how a failed derivation shows up here, and it is caught before the swap.
    if (out.user_id.empty()) return ui_fail<ipc::OnboardingStarted>(ErrorKind::CryptoFailed);
    for (auto p : api::confirmation_positions(*pending)) {
      out.confirm_positions.push_back(static_cast<std::uint32_t>(p));
    }
    // The answer is filled in above because `pending` is moved away here and is empty afterwards.
    auto swapped = with_pending<void>(o, [&](std::shared_ptr<api::PendingAccount>& slot) {
      slot = std::move(pending);
      return UiResult<void>();
    });
    if (!swapped) return std::unexpected(swapped.error());
    VANTREL_EVENT(rt::log::Level::Info, kOnboardingTarget, "onboarding_begun");
    return out;
  };
  try {
    co_return co_await rt::spawn_blocking(std::move(job));
  } catch (const rt::TaskAborted&) {
    throw;
  } catch (...) {
    co_return ui_fail<ipc::OnboardingStarted>(ErrorKind::Internal);
  }
}

// The words can be read as often as wanted until they are confirmed. After that the answer is
// NotFound, the same as when nothing is pending.
UiResult<ipc::RecoveryWordsView> phrase_body(Onboarding& o) {
  return with_pending<ipc::RecoveryWordsView>(
      o, [](std::shared_ptr<api::PendingAccount>& p) -> UiResult<ipc::RecoveryWordsView> {
        if (!p || api::recovery_words_confirmed(*p)) {
          return ui_fail<ipc::RecoveryWordsView>(ErrorKind::NotFound);
        }
        // The words are copied out while the lock is held, since the view points into the pending
        // account, which another command could replace.
        return ipc::RecoveryWordsView{split_phrase(api::text_field_view(*p))};
      });
}

// Two outcomes are kept apart: `checked` fails when there is no pending account to check against,
// while `ok` tells whether the words matched. A mismatch leaves the account pending, so the words
// can be typed again.
UiResult<void> confirm_body(Onboarding& o, std::vector<crypto::SecretBytes> words) {
  bool ok = false;
  // These are views into `words`, which must stay alive and unchanged until the comparison is
  // done.
  const std::vector<std::string_view> typed = secret_texts(words);
  auto checked =
      with_pending<void>(o, [&](std::shared_ptr<api::PendingAccount>& p) -> UiResult<void> {
        if (!p) return ui_fail<void>(ErrorKind::NotFound);
        ok = api::confirm_recovery_words(*p, typed).has_value();
        return {};
      });
  if (!checked) return checked;
  VANTREL_EVENT(rt::log::Level::Info, kOnboardingTarget, "onboarding_phrase_checked",
                {"ok", ok ? "true" : "false"});
  if (!ok) return ui_fail<void>(ErrorKind::PhraseMismatch);
  return {};
}

// Succeeds as well when nothing is pending.
UiResult<void> cancel_body(Onboarding& o) {
  return with_pending<void>(o, [](std::shared_ptr<api::PendingAccount>& p) -> UiResult<void> {
    p.reset();
    return {};
  });
}

// Removes what a failed finish left; the erase's kind when it could not.
rt::awaitable<api::KindResult<void>> erase_left_account(std::filesystem::path dir) {
  auto job = [dir = std::move(dir)]() -> api::KindResult<void> {
    // Without a master key there is nothing to erase, and that counts as success; this lets a
    // first finish call the function unconditionally.
    if (!api::master_key_present(dir)) return {};
    return api::erase_account_data(dir);
  };
  try {
    co_return co_await rt::spawn_blocking(std::move(job));
  } catch (const rt::TaskAborted&) {
    throw;
  } catch (...) {
    co_return api::KindResult<void>(std::unexpected(ErrorKind::StorageFailed));
  }
}

// Runs in a fixed order: check the input, take the pending account, erase leftovers, install,
// register, park, start the session. The local `pending` pointer keeps the account at hand after
// it has left the shared place, so a failure can put it back.
rt::awaitable<UiResult<ipc::AccountSetup>> finish_body(Onboarding& o, api::SessionSlot& slot,
                                                       proto::LockMethod method,
                                                       crypto::SecretBytes secret,
                                                       std::uint16_t minutes) {
  // An empty probe counts as no chip. The value is read once so that the validation and the
  // installation work from the same answer.
  const bool chip = o.hardware_probe && o.hardware_probe();
  // The limits and the secret are checked before the account is taken, so a bad input leaves it
  // pending and the user can simply correct it.
  if (auto ok = api::validate_auto_lock_minutes(minutes); !ok) {
    co_return ui_fail<ipc::AccountSetup>(ok.error());
  }
  if (auto ok = api::validate_unlock_secret(method, secret_text(secret), chip); !ok) {
    co_return ui_fail<ipc::AccountSetup>(ok.error());
  }

  // The confirmation check and the taking happen under one lock.
  std::shared_ptr<api::PendingAccount> pending;
  auto taken =
      with_pending<void>(o, [&](std::shared_ptr<api::PendingAccount>& p) -> UiResult<void> {
        if (!p) return ui_fail<void>(ErrorKind::NotFound);
        if (!api::recovery_words_confirmed(*p)) return ui_fail<void>(ErrorKind::PhraseMismatch);
        // Moving it out leaves the shared pointer null, so a second finish running at the same
        // time gets NotFound instead of installing the same account twice.
        pending = std::move(p);
        return {};
      });
  if (!taken) co_return std::unexpected(taken.error());

  // What a failed earlier finish could not erase goes first: the installation would refuse it.
  if (auto erased = co_await erase_left_account(o.account_dir); !erased) {
    VANTREL_EVENT(rt::log::Level::Warn, kOnboardingTarget, "onboarding_erase_failed");
    (void)with_pending<void>(o, [&](std::shared_ptr<api::PendingAccount>& p) {
      // Nothing has been installed yet, so the account goes back for another try.
      p = pending;
      return UiResult<void>();
    });
    co_return ui_fail<ipc::AccountSetup>(erased.error());
  }

  api::InstallLock lock;
  lock.method = method;
  // The secret is moved only now because the validation above reads it.
  lock.secret = std::move(secret);
  lock.minutes = minutes;
  lock.chip = chip;
  // A placeholder, needed because the assignment happens inside the try block while the result is
  // used after it.
  std::expected<api::Account, ipc::UiError> account = std::unexpected(ui(ErrorKind::Internal));
  try {
    account = co_await api::install_account_job(pending, std::move(lock));
  } catch (const rt::TaskAborted&) {
    throw;
  } catch (...) {
    co_return ui_fail<ipc::AccountSetup>(ErrorKind::Internal);
  }

  ipc::UiError failure = ui(ErrorKind::Internal);
  bool failed = false;
  // Both ways of failing, installing and registering, meet in the block below. `account` still
  // holds a value only when the registration was the one that failed.
  if (!account) {
    failure = account.error();
    failed = true;
  } else if (auto registered = co_await register_with_retries(*account, o.register_pause);
             !registered) {
    failure = ui(registered.error());
    failed = true;
  }

  if (failed) {
    VANTREL_EVENT(rt::log::Level::Info, kOnboardingTarget, "onboarding_not_registered",
                  {"code", failure.code});
    if (account) {
      api::Account dropped = std::move(*account);  // closes its store before the erase
    }
    auto erased = co_await erase_left_account(o.account_dir);
    if (!erased) {
      VANTREL_EVENT(rt::log::Level::Warn, kOnboardingTarget, "onboarding_erase_failed");
      // The next finish erases what is left; this one answers why it could not.
      failure = ui(erased.error());
    }
    // With an unavailable handle another try with the same account would fail again, so it is not
    // put back and the user has to begin with another handle. Other failures return it with its
    // words still confirmed. The comparison goes by code because `failure` is already a UI error.
    if (failure.code != proto::error_code(ErrorKind::HandleUnavailable)) {
      auto back = with_pending<void>(o, [&](std::shared_ptr<api::PendingAccount>& p) {
        p = pending;
        return UiResult<void>();
      });
      if (!back) co_return std::unexpected(back.error());
    }
    co_return std::unexpected(std::move(failure));
  }

  pending.reset();
  // The answer is filled in before the account is moved into the parked place.
  ipc::AccountSetup setup;
  setup.user_id = account->user_id;
  setup.key_protection = account->passphrase ? "passphrase" : "hardware";
  setup.auto_lock_minutes = minutes;
  setup.registered = account->registered;
  VANTREL_EVENT(rt::log::Level::Info, kOnboardingTarget, "onboarding_finished",
                {"key_protection", setup.key_protection},
                {"registered", setup.registered ? "true" : "false"});
  // The session start receives no account as an argument, so the account must be parked first.
  if (!park_account(o, std::move(*account)))
    co_return ui_fail<ipc::AccountSetup>(ErrorKind::Internal);
  auto started = co_await start_app_session(o, slot);
  if (!started) co_return std::unexpected(started.error());
  co_return setup;
}

}  // namespace

std::shared_ptr<Onboarding> onboarding_new(std::optional<std::filesystem::path> app_data_dir) {
  auto o = std::make_shared<Onboarding>();
  // Without an app data directory the account lives in "account" under the working directory.
  o->account_dir = app_data_dir.value_or(std::filesystem::path(".")) / "account";
  o->directory_url = config::resolve_service_url(config::ServiceKind::Directory,
                                                 config::kDirectoryDefault.variable,
                                                 config::kDirectoryDefault.local_default);
  // Kept as a replaceable callable; the callers test that it is set before they use it.
  o->hardware_probe = [] { return api::chip_available(); };
  return o;
}

// Hands the parked account to one caller and leaves the place empty, so two callers cannot both
// own it. A broken state answers none, just like an empty place.
std::optional<api::Account> take_onboarding(Onboarding& onboarding) {
  std::lock_guard lock(onboarding.parked_mutex);
  if (onboarding.parked_broken) return std::nullopt;
  return std::exchange(onboarding.parked_account, std::nullopt);
}

// Takes ownership in either case: when this returns false, the account is destroyed with the
// parameter. An account already parked is destroyed before the new one is stored.
bool park_account(Onboarding& onboarding, api::Account account) {
  std::lock_guard lock(onboarding.parked_mutex);
  if (onboarding.parked_broken) return false;
  onboarding.parked_account.reset();
  onboarding.parked_account.emplace(std::move(account));
  return true;
}

// Makes at most three attempts, pausing between them. With the server unreachable twice and then
// answering, that is three calls and two pauses; a third failure is returned at once, without a
// pause. The account is held by reference across the waits and must outlive them.
rt::awaitable<api::KindResult<void>> register_with_retries(api::Account& account,
                                                           std::chrono::milliseconds pause) {
  const std::string token = config::service_token_override();
  for (int attempt = 1;; ++attempt) {
    auto result = co_await api::register_account_once(account, token);
    if (result) co_return result;
    const ErrorKind kind = result.error();
    // Other kinds, such as an unavailable handle, are returned straight away.
    const bool retryable =
        kind == ErrorKind::ServerUnreachable || kind == ErrorKind::ServerRejected;
    if (!retryable || attempt >= 3) co_return result;
    VANTREL_EVENT(rt::log::Level::Info, kAccountTarget, "register_retry", rt::log::code(kind));
    co_await rt::sleep(pause);
  }
}

// Binds the command names to the bodies above. Commands that wait on disk, network or the session
// are asynchronous; showing, confirming and cancelling just work on the pending account under its
// lock and answer directly. The argument names are the keys the caller has to send.
void add_onboarding_commands(CommandRegistry& registry) {
  registry.add("onboarding_status", async_command(state<Onboarding>("state"), state<Slot>("slot"),
                                                  [](Onboarding& o, const Slot& s) {
                                                    return on_session_slot(
                                                        s, [&o](api::SessionSlot& slot) {
                                                          return status_body(o, slot);
                                                        });
                                                  }));
  registry.add("onboarding_check_handle",
               async_command(state<Onboarding>("state"), arg<std::string>("handle"),
                             [](Onboarding& o, std::string handle) {
                               return check_handle_body(o, std::move(handle));
                             }));
  registry.add("onboarding_begin",
               async_command(state<Onboarding>("state"), arg<std::string>("handle"),
                             [](Onboarding& o, std::string handle) {
                               return begin_body(o, std::move(handle));
                             }));
  registry.add("onboarding_phrase", glue_command(state<Onboarding>("state"),
                                                 [](Onboarding& o) { return phrase_body(o); }));
  registry.add(
      "onboarding_confirm",
      glue_command(state<Onboarding>("state"), arg<std::vector<crypto::SecretBytes>>("words"),
                   [](Onboarding& o, std::vector<crypto::SecretBytes> words) {
                     return confirm_body(o, std::move(words));
                   }));
  registry.add("onboarding_cancel", glue_command(state<Onboarding>("state"),
                                                 [](Onboarding& o) { return cancel_body(o); }));
  registry.add("onboarding_finish",
               async_command(state<Onboarding>("state"), state<Slot>("slot"),
                             arg<proto::LockMethod>("method"), arg<crypto::SecretBytes>("secret"),
                             arg<std::uint16_t>("autoLockMinutes"),
                             [](Onboarding& o, const Slot& s, proto::LockMethod method,
                                crypto::SecretBytes secret, std::uint16_t minutes) {
                               return on_session_slot(
                                   s,
                                   [&o](api::SessionSlot& slot, proto::LockMethod method,
                                        crypto::SecretBytes secret, std::uint16_t minutes) {
                                     // The secret is moved through each layer, which avoids
                                     // leaving further copies in memory.
                                     return finish_body(o, slot, method, std::move(secret),
                                                        minutes);
                                   },
                                   method, std::move(secret), minutes);
                             }));
}

}  // namespace vantrel::shell
