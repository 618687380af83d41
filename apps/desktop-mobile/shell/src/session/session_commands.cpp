#include <filesystem>
#include <utility>

#include "vantrel/api/account/unlock.hpp"
#include "vantrel/api/account/unlock_guard.hpp"
#include "vantrel/api/app/lock.hpp"
#include "vantrel/api/app/open_app_session.hpp"
#include "vantrel/ipc/account/account.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/shell/ipc/glue.hpp"
#include "vantrel/shell/session/session.hpp"

namespace vantrel::shell {
namespace {

using proto::ErrorKind;
constexpr std::string_view kSessionTarget = "vantrel::shell::session";

template <class T>
using SessionResult = std::expected<T, ipc::UiError>;

// The slot as the interface sees it; reads master.key and the unlock guard (blocking).
ipc::SessionStatusView lock_state_snapshot(api::SessionSlot& slot) {
  ipc::SessionStatusView out;
  const std::filesystem::path& dir = slot.account_dir;
  out.account_exists = api::master_key_present(dir);
  out.unlocked = api::slot_current(slot) != nullptr;
  out.delivering_while_locked = api::has_background_session(slot);
  if (out.account_exists) {
    if (auto p = api::key_protection(dir)) out.key_protection = std::string(*p);
    const proto::UnlockGuard guard = api::read_unlock_guard(dir);
    if (guard.wipe_after) {
      const std::uint8_t limit = *guard.wipe_after;
      out.attempts_left = guard.failed_unlocks >= limit
                              ? std::uint8_t{0}
                              : static_cast<std::uint8_t>(limit - guard.failed_unlocks);
    }
  }
  return out;
}

rt::awaitable<SessionResult<ipc::SessionStatusView>> status_job(api::SessionSlot& slot) {
  try {
    co_return co_await rt::spawn_blocking([&slot] { return lock_state_snapshot(slot); });
  } catch (const rt::TaskAborted&) {
    throw;
  } catch (...) {
    co_return SessionResult<ipc::SessionStatusView>(std::unexpect,
                                                    ipc::UiError::from_kind(ErrorKind::Internal));
  }
}

rt::awaitable<SessionResult<ipc::SessionStatusView>> lock_body(Onboarding& o,
                                                               api::SessionSlot& slot) {
  { auto parked = take_onboarding(o); }
  (void)co_await api::lock_or_stay_reachable(slot);
  VANTREL_EVENT(rt::log::Level::Info, kSessionTarget, "locked_by_user");
  co_return co_await status_job(slot);
}

}  // namespace

rt::awaitable<std::expected<api::AppSessionHandle, ipc::UiError>> start_app_session(
    Onboarding& onboarding, api::SessionSlot& slot) {
  using Result = std::expected<api::AppSessionHandle, ipc::UiError>;
  auto account = take_onboarding(onboarding);
  if (!account) co_return Result(std::unexpect, ipc::UiError::from_kind(ErrorKind::NotInitialized));
  if (auto current = api::slot_current(slot)) co_return current;
  auto opened = co_await api::open_app_session(std::move(*account), slot);
  if (!opened) co_return Result(std::unexpect, ipc::UiError::from_kind(opened.error()));
  co_return *opened;
}

void add_session_commands(CommandRegistry& registry) {
  registry.add("session_status",
               async_command(state<api::SessionSlot>("slot"),
                             [](api::SessionSlot& slot) { return status_job(slot); }));
  registry.add(
      "session_lock",
      async_command(state<Onboarding>("state"), state<api::SessionSlot>("slot"),
                    [](Onboarding& o, api::SessionSlot& slot) { return lock_body(o, slot); }));
}

}  // namespace vantrel::shell
