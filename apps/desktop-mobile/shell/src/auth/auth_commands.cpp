/*
 * Registers the commands that list, rename, remove and enroll authenticators, confirm sensitive
 * actions and report the unlock options. Handlers pass their body and owned arguments to
 * on_session_slot. Apart from unlock_options, each body first takes the slot's current session and
 * answers NotInitialized without one. Device and store work runs in jobs on the blocking pool, and
 * the bodies that change something finish with view_after, so the caller gets the state as it
 * stands after the change.
 */
#include "vantrel/shell/auth/auth_commands.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "vantrel/api/account/account_jobs.hpp"
#include "vantrel/api/account/account_options.hpp"
#include "vantrel/api/account/unlock.hpp"
#include "vantrel/api/account/unlock_summary.hpp"
#include "vantrel/api/app/confirmation.hpp"
#include "vantrel/api/app/session_security.hpp"
#include "vantrel/ipc/json/value.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/shell/ipc/glue.hpp"
#include "vantrel/shell/session/on_slot.hpp"

namespace vantrel::shell {
namespace {

using proto::ErrorKind;
constexpr std::string_view kAuthTarget = "vantrel::shell::auth";

template <class T>
using AuthResult = std::expected<T, ipc::UiError>;
using ViewResult = AuthResult<ipc::AuthenticatorsView>;

ViewResult view_fail(ErrorKind kind) {
  return ViewResult(std::unexpect, ipc::UiError::from_kind(kind));
}

// The shared last step of the view commands. When it fails after a change, the caller sees the
// read's error although the change has already been written.
rt::awaitable<ViewResult> view_after(api::AppSession& app) {
  auto view = co_await api::authenticators_view(app);
  if (!view) co_return view_fail(view.error());
  co_return std::move(*view);
}

// A plain cast with no range check: the numeric values of the policy's lock type and of
// api::LockMode must stay aligned.
api::LockMode lock_mode_of(api::AppSession& app) {
  return static_cast<api::LockMode>(api::policy_app_lock_type(app));
}

// The machine's platform authenticator or first security key, opened on the blocking pool.
rt::awaitable<std::unique_ptr<platform::PlatformAuthenticator>> open_platform_job(
    std::shared_ptr<api::AuthenticatorPlatform> platforms) {
  // The job owns its shared_ptr, so the platform object stays alive while the pool thread uses it.
  // No platform object gives a null authenticator, not an error; callers decide what null means.
  auto job = [platforms =
                  std::move(platforms)]() -> std::unique_ptr<platform::PlatformAuthenticator> {
    return platforms ? platforms->open_platform() : nullptr;
  };
  co_return co_await rt::spawn_blocking(std::move(job));
}
rt::awaitable<std::unique_ptr<platform::SecurityKeyAuthenticator>> open_security_key_job(
    std::shared_ptr<api::AuthenticatorPlatform> platforms) {
  auto job = [platforms =
                  std::move(platforms)]() -> std::unique_ptr<platform::SecurityKeyAuthenticator> {
    return platforms ? platforms->open_security_key() : nullptr;
  };
  co_return co_await rt::spawn_blocking(std::move(job));
}

rt::awaitable<ViewResult> auth_view_body(api::SessionSlot& slot) {
  api::AppSessionHandle app = api::slot_current(slot);
  if (!app) co_return view_fail(ErrorKind::NotInitialized);
  co_return co_await view_after(*app);
}

rt::awaitable<ViewResult> auth_rename_body(api::SessionSlot& slot, std::string id,
                                           std::string name) {
  api::AppSessionHandle app = api::slot_current(slot);
  if (!app) co_return view_fail(ErrorKind::NotInitialized);
  // The id, the name and the account holder are moved or copied into the job, since it runs on
  // another thread and must not lean on this coroutine's parameters.
  auto job = [holder = app->account, id = std::move(id),
              name = std::move(name)]() -> api::KindResult<void> {
    return api::run_blocking_store_read(*holder, [&](api::Account& account) {
      return api::authenticator_rename_slot(account, id, name);
    });
  };
  api::KindResult<void> renamed = co_await rt::spawn_blocking(std::move(job));
  if (!renamed) co_return view_fail(renamed.error());
  co_return co_await view_after(*app);
}

rt::awaitable<ViewResult> auth_remove_body(api::SessionSlot& slot, std::string id) {
  api::AppSessionHandle app = api::slot_current(slot);
  if (!app) co_return view_fail(ErrorKind::NotInitialized);
  // Confirmation comes before any device is opened or slot removed; a refusal ends the command
  // with its own error kind.
  if (auto ok = co_await api::ensure_confirmed(*app, api::SensitiveAction::ChangeUnlock); !ok) {
    co_return view_fail(ok.error());
  }
  const api::LockMode mode = lock_mode_of(*app);
  // May be null, and is passed on as it is: unlike enrolling, removing does not require the
  // platform authenticator to be present.
  auto hello = co_await open_platform_job(app->authenticators);
  auto removed =
      co_await api::remove_authenticator_job(app->account, std::move(id), std::move(hello), mode);
  if (!removed) co_return view_fail(removed.error());
  co_return co_await view_after(*app);
}

rt::awaitable<ViewResult> auth_enroll_key_body(api::SessionSlot& slot, std::string name,
                                               std::optional<crypto::SecretBytes> secret) {
  api::AppSessionHandle app = api::slot_current(slot);
  if (!app) co_return view_fail(ErrorKind::NotInitialized);
  // Checked first, so that an unconfirmed request never reaches the security key.
  if (auto ok = co_await api::ensure_confirmed(*app, api::SensitiveAction::ChangeUnlock); !ok) {
    co_return view_fail(ok.error());
  }
  auto key = co_await open_security_key_job(app->authenticators);
  // Enrolling needs the device itself, so a null key ends here, before the name and secret are
  // handed over.
  if (!key) co_return view_fail(ErrorKind::AuthenticatorUnavailable);
  const api::LockMode mode = lock_mode_of(*app);
  auto enrolled = co_await api::enroll_security_key_job(app->account, std::move(key),
                                                        std::move(name), std::move(secret), mode);
  if (!enrolled) co_return view_fail(enrolled.error());
  co_return co_await view_after(*app);
}

// Runs in a fixed order: confirmation, lock policy, device, enrollment. Each step can end the
// command, and the account is touched only by the last one.
rt::awaitable<ViewResult> auth_enroll_platform_body(api::SessionSlot& slot,
                                                    std::optional<crypto::SecretBytes> secret) {
  api::AppSessionHandle app = api::slot_current(slot);
  if (!app) co_return view_fail(ErrorKind::NotInitialized);
  if (auto ok = co_await api::ensure_confirmed(*app, api::SensitiveAction::ChangeUnlock); !ok) {
    co_return view_fail(ok.error());
  }
  const api::LockMode mode = lock_mode_of(*app);
  // Refused before any prompt.
  if (mode == api::LockMode::SecurityKeyOnly) co_return view_fail(ErrorKind::PolicyRestricted);
  auto hello = co_await open_platform_job(app->authenticators);
  if (!hello) co_return view_fail(ErrorKind::AuthenticatorUnavailable);
  auto enrolled =
      co_await api::enroll_platform_job(app->account, std::move(hello), std::move(secret), mode);
  if (!enrolled) co_return view_fail(enrolled.error());
  co_return co_await view_after(*app);
}

rt::awaitable<AuthResult<ipc::UnlockOptions>> unlock_options_body(api::SessionSlot& slot) {
  // Borrows the slot by reference, which holds only because this coroutine awaits the job; the
  // slot must outlive that await.
  auto job = [&slot] { return unlock_options_of(slot); };
  co_return co_await rt::spawn_blocking(std::move(job));
}

// The chosen authenticator checked against the account's unlock slots; nothing is written.
rt::awaitable<api::KindResult<void>> verify_authenticator_job(
    std::filesystem::path dir, std::shared_ptr<api::AuthenticatorPlatform> platforms,
    ipc::VerifyWith with) {
  // The authenticator is opened, used and released inside this one job, so the device object never
  // crosses threads. Both `dir` and the platform pointer are owned by the job.
  auto job = [dir = std::move(dir), platforms = std::move(platforms),
              with]() -> api::KindResult<void> {
    if (!platforms) return std::unexpected(ErrorKind::AuthenticatorUnavailable);
    // Platform is the only value tested; any other takes the security key path below.
    if (with == ipc::VerifyWith::Platform) {
      auto hello = platforms->open_platform();
      if (!hello) return std::unexpected(ErrorKind::AuthenticatorUnavailable);
      return api::verify_with_authenticator(dir, api::UnlockMethod::platform(*hello));
    }
    auto key = platforms->open_security_key();
    if (!key) return std::unexpected(ErrorKind::AuthenticatorUnavailable);
    return api::verify_with_authenticator(dir, api::UnlockMethod::security_key(*key));
  };
  co_return co_await rt::spawn_blocking(std::move(job));
}

// Takes the account directory from the open session, verifies the chosen authenticator against it,
// logs the outcome and records the confirmation only on success.
rt::awaitable<AuthResult<void>> security_confirm_body(api::SessionSlot& slot,
                                                      ipc::SensitiveAction action,
                                                      ipc::VerifyWith with) {
  using Result = AuthResult<void>;
  api::AppSessionHandle app = api::slot_current(slot);
  if (!app) co_return Result(std::unexpect, ipc::UiError::from_kind(ErrorKind::NotInitialized));
  std::filesystem::path dir;
  {
    // The inner block ends the hold on the app session before the authenticator check, which may
    // wait on the user. Only the directory is carried out of it. An empty session counts as
    // NotInitialized.
    auto held = co_await api::with_app_session(*app);
    if (!held || !(*held)->has_value()) {
      co_return Result(std::unexpect, ipc::UiError::from_kind(ErrorKind::NotInitialized));
    }
    dir = (**held)->directory;
  }
  // Starts as a failure, so success can come only from a completed check.
  api::KindResult<void> verified = std::unexpected(ErrorKind::Internal);
  try {
    verified = co_await verify_authenticator_job(std::move(dir), app->authenticators, with);
  } catch (const rt::TaskAborted&) {
    // An abort must pass through to the runtime; caught below, it would be reported as a failed
    // check.
    throw;
  } catch (...) {
    // Other exceptions become an Internal error, so the event is still logged and the caller still
    // gets a reply.
    verified = std::unexpected(ErrorKind::Internal);
  }
  VANTREL_EVENT(rt::log::Level::Info, kAuthTarget, "sensitive_action_confirmed",
                {"ok", verified ? "true" : "false"});
  // Returns after the event, so failed checks are logged with ok = "false", but before the
  // confirmation is recorded.
  if (!verified) co_return Result(std::unexpect, ipc::UiError::from_kind(verified.error()));
  // The cast relies on ipc::SensitiveAction and api::SensitiveAction keeping the same numeric
  // values.
  api::record_confirmation(*app, static_cast<api::SensitiveAction>(action));
  co_return Result();
}

rt::awaitable<ViewResult> require_confirmation_body(api::SessionSlot& slot, bool on) {
  api::AppSessionHandle app = api::slot_current(slot);
  if (!app) co_return view_fail(ErrorKind::NotInitialized);
  // Only lowering the protection needs confirmation: on = false must pass ensure_confirmed, while
  // on = true goes straight to the write.
  if (!on) {
    if (auto ok = co_await api::ensure_confirmed(*app, api::SensitiveAction::ChangeUnlock); !ok) {
      co_return view_fail(ok.error());
    }
  }
  auto job = [holder = app->account, on]() -> api::KindResult<void> {
    return api::run_blocking_store_read(
        *holder, [on](api::Account& account) { return api::settings_flag_put(account, on); });
  };
  api::KindResult<void> written = co_await rt::spawn_blocking(std::move(job));
  if (!written) co_return view_fail(written.error());
  // Reached only after the flag is stored, so the event reports changes that took effect, not
  // attempts.
  VANTREL_EVENT(rt::log::Level::Info, kAuthTarget, "require_confirmation_changed",
                {"on", on ? "true" : "false"});
  co_return co_await view_after(*app);
}

}  // namespace

// Works from the slot's account directory and authenticators, so it needs no current session. It
// opens a device, hence unlock_options_body calls it on the blocking pool; other callers should
// keep it off the runtime's workers too.
std::expected<ipc::UnlockOptions, ipc::UiError> unlock_options_of(api::SessionSlot& slot) {
  // Whether the platform authenticator is there now; it is released at once.
  bool platform_here = false;
  // Without an authenticators object the flag stays false, and the summary is still read.
  if (slot.authenticators) platform_here = slot.authenticators->open_platform() != nullptr;
  auto summary = api::unlock_slot_summary(slot.account_dir, platform_here);
  if (!summary) return std::unexpected(ipc::UiError::from_kind(summary.error()));
  ipc::UnlockOptions out;
  out.secret = summary->secret;
  out.platform = summary->platform;
  out.security_keys = summary->security_keys;
  return out;
}

// The strings given to registry.add and arg are the names callers use, so renaming one breaks its
// callers. Arguments are taken by value and moved on, because the bodies run as coroutines after
// the handler has returned.
void add_auth_commands(CommandRegistry& registry) {
  registry.add("auth_view", async_command(state<Slot>("s"), [](const Slot& s) {
                 return on_session_slot(s, auth_view_body);
               }));
  registry.add("auth_rename",
               async_command(state<Slot>("s"), arg<std::string>("id"), arg<std::string>("name"),
                             [](const Slot& s, std::string id, std::string name) {
                               return on_session_slot(s, auth_rename_body, std::move(id),
                                                      std::move(name));
                             }));
  registry.add(
      "auth_remove",
      async_command(state<Slot>("s"), arg<std::string>("id"), [](const Slot& s, std::string id) {
        return on_session_slot(s, auth_remove_body, std::move(id));
      }));
  registry.add(
      "auth_enroll_security_key",
      async_command(
          state<Slot>("s"), arg<std::string>("name"), opt_arg<crypto::SecretBytes>("secret"),
          [](const Slot& s, std::string name, std::optional<crypto::SecretBytes> secret) {
            // `secret` is declared with opt_arg, so a request may leave it out; the optional is
            // passed unchanged to the enrollment job, which receives it together with the lock
            // mode.
            return on_session_slot(s, auth_enroll_key_body, std::move(name), std::move(secret));
          }));
  registry.add("auth_enroll_platform",
               async_command(state<Slot>("s"), opt_arg<crypto::SecretBytes>("secret"),
                             [](const Slot& s, std::optional<crypto::SecretBytes> secret) {
                               return on_session_slot(s, auth_enroll_platform_body,
                                                      std::move(secret));
                             }));
  registry.add("unlock_options", async_command(state<Slot>("s"), [](const Slot& s) {
                 return on_session_slot(s, unlock_options_body);
               }));
  registry.add("security_confirm",
               async_command(state<Slot>("s"), arg<ipc::SensitiveAction>("action"),
                             arg<ipc::VerifyWith>("with"),
                             [](const Slot& s, ipc::SensitiveAction action, ipc::VerifyWith with) {
                               // Both enums are passed by value and unconverted;
                               // security_confirm_body casts the action only once the check has
                               // succeeded.
                               return on_session_slot(s, security_confirm_body, action, with);
                             }));
  registry.add("auth_set_require_confirmation",
               async_command(state<Slot>("s"), arg<bool>("on"), [](const Slot& s, bool on) {
                 return on_session_slot(s, require_confirmation_body, on);
               }));
}

}  // namespace vantrel::shell
