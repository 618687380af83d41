#include "vantrel/api/app/lock.hpp"

#include <fstream>
#include <system_error>

#include "vantrel/api/account/account_jobs.hpp"
#include "vantrel/api/account/unlock_guard.hpp"
#include "vantrel/api/session/policy/slot.hpp"
#include "vantrel/api/session/session.hpp"
#include "vantrel/runtime/log.hpp"

namespace vantrel::api {

using proto::ErrorKind;

namespace {

constexpr std::string_view kLockLogTarget = "vantrel::api::app::lock";

// Takes the account out under its lock and drops it, then stops the core session.
rt::awaitable<void> stop_app_session(const AppSessionHandle& app) {
  co_await end_app_session_task(*app);
  {
    auto guard = co_await app->account->lock();
    std::optional<Account> dropped = std::move(*guard);
    guard->reset();
    guard.unlock();
  }
  if (app->session) co_await session_stop(app->session);
}

// The organisation's wipe order for this device, as the policy watch's lock verdict decides it.
bool own_device_on_wipe_list(AppSession& app) {
  if (!app.session || !app.session->identity) return false;
  const std::uint64_t now = app_session_now_ms(app) / 1000;
  return OrgPolicySlot(*app.session).device_lock_check(now) == LockVerdict::Wipe;
}

bool marked_deleted(AppSession& app) {
  return app.session && pending_deletion_notice(*app.session).has_value();
}

rt::awaitable<KindResult<void>> erase_on_pool(std::filesystem::path dir) {
  auto job = [dir = std::move(dir)]() { return erase_account_data(dir); };
  co_return co_await rt::spawn_blocking(std::move(job));
}

// The deleted mark ends the session: a full lock, nothing erased.
rt::awaitable<std::optional<LockOutcome>> end_deleted(SessionSlot& slot) {
  auto held = co_await slot.command_lock.lock();
  co_await lock_session(slot);
  co_return LockOutcome::Deleted;
}

enum class LockMove : std::uint8_t { None, Background, Stopped };

}  // namespace

bool write_wipe_marker(const std::filesystem::path& dir) {
  std::ofstream out(dir / kWipePendingFile, std::ios::binary | std::ios::trunc);
  out << "1";
  out.flush();
  return static_cast<bool>(out);
}

rt::awaitable<bool> lock_session(SessionSlot& slot) {
  auto background = take_running_session(slot);
  const bool had_background = background != nullptr;
  if (background) {
    co_await stop_app_session(background);
    background.reset();
    VANTREL_EVENT(rt::log::Level::Info, kLockLogTarget, "background_session_stopped");
  }
  AppSessionHandle current;
  {
    std::unique_lock lock(slot.current_mutex);
    current = std::exchange(slot.current, nullptr);
  }
  if (current) {
    co_await stop_app_session(current);
    current.reset();
    VANTREL_EVENT(rt::log::Level::Info, kLockLogTarget, "locked");
    co_return true;
  }
  co_return had_background;
}

rt::awaitable<ErrorKind> apply_unlock_guard(SessionSlot& slot) {
  auto guard = read_unlock_guard(slot.account_dir);
  const bool wipe = proto::guard_note_failure(guard);
  if (!wipe) {
    write_unlock_guard(slot.account_dir, guard);
    co_return ErrorKind::UnlockFailed;
  }
  co_await lock_session(slot);
  auto erased = co_await erase_on_pool(slot.account_dir);
  if (erased) {
    VANTREL_EVENT(rt::log::Level::Warn, kLockLogTarget, "wiped_after_failed_unlocks");
    co_return ErrorKind::DataWiped;
  }
  VANTREL_EVENT(rt::log::Level::Warn, kLockLogTarget, "wipe_failed", rt::log::code(erased.error()));
  write_unlock_guard(slot.account_dir, guard);
  co_return ErrorKind::UnlockFailed;
}

void unlock_guard_refresh(SessionSlot& slot, AppSession& app) {
  const auto limit = app_policy_snapshot(app).security.wipe_after_failed_unlocks;
  const auto guard = proto::guard_from_policy(limit ? std::optional<std::uint64_t>(*limit)
                                                    : std::optional<std::uint64_t>());
  if (write_unlock_guard(slot.account_dir, guard)) {
    std::lock_guard lock(app.guard_policy_mutex);
    app.unlock_guard_policy = guard.wipe_after;
  }
}

namespace {

rt::awaitable<LockMove> lock_for_reason_moved(SessionSlot& slot, LockReason reason) {
  auto held = co_await slot.command_lock.lock();
  if (reason != LockReason::Suspended && slot.deliver_while_locked.load()) {
    // An older background session the move replaces is stopped: dropped alone, its engine and
    // endpoint would run on with nothing left that could reach or stop them.
    AppSessionHandle replaced;
    if (move_to_background(slot, &replaced)) {
      VANTREL_EVENT(rt::log::Level::Info, kLockLogTarget, "locked_reachable");
      if (replaced) {
        co_await stop_app_session(replaced);
        replaced.reset();
        VANTREL_EVENT(rt::log::Level::Info, kLockLogTarget, "background_session_stopped");
      }
      co_return LockMove::Background;
    }
    co_return LockMove::None;
  }
  const bool stopped = co_await lock_session(slot);
  co_return stopped ? LockMove::Stopped : LockMove::None;
}

}  // namespace

rt::awaitable<bool> lock_for_reason(SessionSlot& slot, LockReason reason) {
  const LockMove moved = co_await lock_for_reason_moved(slot, reason);
  co_return moved != LockMove::None;
}

rt::awaitable<std::string> lock_or_stay_reachable(SessionSlot& slot) {
  const LockMove moved = co_await lock_for_reason_moved(slot, LockReason::Manual);
  if (moved == LockMove::Background) co_return std::string("locked_reachable");
  if (moved == LockMove::Stopped) co_return std::string("locked");
  co_return std::string();
}

std::string lock_outcome_json(LockOutcome outcome) {
  switch (outcome) {
    case LockOutcome::Idle:
      return R"({"kind":"locked","cause":"idle"})";
    case LockOutcome::Suspended:
      return R"({"kind":"locked","cause":"suspended"})";
    case LockOutcome::Wiped:
      return R"({"kind":"wiped"})";
    case LockOutcome::Deleted:
      return R"({"kind":"deleted"})";
  }
  return {};
}

rt::awaitable<KindResult<void>> wipe_device_by_policy(SessionSlot& slot) {
  auto held = co_await slot.command_lock.lock();
  slot.wipe_pending.store(true);
  co_await lock_session(slot);
  std::error_code ec;
  if (std::filesystem::exists(slot.account_dir, ec)) write_wipe_marker(slot.account_dir);
  auto erased = co_await erase_on_pool(slot.account_dir);
  if (!erased) co_return std::unexpected(erased.error());
  slot.wipe_pending.store(false);
  VANTREL_EVENT(rt::log::Level::Warn, kLockLogTarget, "device_wiped_by_policy");
  co_return KindResult<void>();
}

KindResult<void> erase_if_wipe_pending(const std::filesystem::path& dir) {
  std::error_code ec;
  if (!std::filesystem::exists(dir / kWipePendingFile, ec)) return {};
  if (auto erased = erase_account_data(dir); !erased) return erased;
  VANTREL_EVENT(rt::log::Level::Warn, kLockLogTarget, "device_wiped_by_policy");
  return std::unexpected(ErrorKind::DataWiped);
}

rt::awaitable<std::optional<LockOutcome>> periodic_lock_check(SessionSlot& slot) {
  // A wipe that failed earlier is tried again first, whether or not a session runs.
  if (slot.wipe_pending.load()) {
    auto wiped = co_await wipe_device_by_policy(slot);
    if (wiped) co_return LockOutcome::Wiped;
    co_return std::nullopt;
  }
  auto app = slot_current(slot);
  if (app) {
    if (own_device_on_wipe_list(*app)) {
      app.reset();
      auto wiped = co_await wipe_device_by_policy(slot);
      co_return wiped ? LockOutcome::Wiped : LockOutcome::Idle;
    }
    if (marked_deleted(*app)) {
      app.reset();
      co_return co_await end_deleted(slot);
    }
    const auto policy = app_policy_snapshot(*app);
    // The limit: remembered only once written, so a failed write is tried at the next round.
    const auto limit = policy.security.wipe_after_failed_unlocks;
    std::optional<std::uint8_t> remembered;
    {
      std::lock_guard lock(app->guard_policy_mutex);
      remembered = app->unlock_guard_policy;
    }
    if (limit != remembered) {
      auto guard = read_unlock_guard(slot.account_dir);
      guard.wipe_after = limit;
      if (write_unlock_guard(slot.account_dir, guard)) {
        std::lock_guard lock(app->guard_policy_mutex);
        app->unlock_guard_policy = limit;
      }
    }
    // The method: remembered only once the job succeeded (or nothing needed doing).
    const auto method = static_cast<std::uint8_t>(policy.security.app_lock_type);
    std::uint8_t seen = 0;
    {
      std::lock_guard lock(app->seen_lock_type_mutex);
      seen = app->seen_app_lock_type;
    }
    if (method != seen) {
      bool applied = true;
      if (method > 1) {
        auto job = co_await unlock_policy_job(app->account, policy.security.app_lock_type);
        if (!job) {
          applied = false;
          VANTREL_EVENT(rt::log::Level::Warn, kLockLogTarget, "unlock_policy_not_applied",
                        rt::log::code(job.error()));
        }
      }
      if (applied) {
        std::lock_guard lock(app->seen_lock_type_mutex);
        app->seen_app_lock_type = method;
      }
    }
    const auto minutes = effective_auto_lock_minutes(*app);
    const auto now = app_session_now_ms(*app);
    ActivityState state;
    {
      std::lock_guard lock(app->activity_mutex);
      state = activity_window_check(app->activity, now, minutes);
    }
    app.reset();
    if (state == ActivityState::Active) co_return std::nullopt;
    const auto reason = state == ActivityState::Idle ? LockReason::Idle : LockReason::Suspended;
    const bool locked = co_await lock_for_reason(slot, reason);
    if (!locked) co_return std::nullopt;
    co_return state == ActivityState::Idle ? LockOutcome::Idle : LockOutcome::Suspended;
  }

  auto background = background_session(slot);
  if (!background) co_return std::nullopt;
  if (own_device_on_wipe_list(*background)) {
    background.reset();
    auto wiped = co_await wipe_device_by_policy(slot);
    if (wiped) co_return LockOutcome::Wiped;
    co_return std::nullopt;
  }
  if (marked_deleted(*background)) {
    background.reset();
    co_return co_await end_deleted(slot);
  }
  const auto now = app_session_now_ms(*background);
  bool slept = false;
  {
    std::lock_guard lock(background->activity_mutex);
    slept = activity_window_check(background->activity, now, 65'535) == ActivityState::Suspended;
  }
  background.reset();
  if (!slot.deliver_while_locked.load() || slept) {
    auto held = co_await slot.command_lock.lock();
    co_await lock_session(slot);
    VANTREL_EVENT(rt::log::Level::Info, kLockLogTarget, "background_session_ended",
                  {"slept", slept});
  }
  co_return std::nullopt;
}

}  // namespace vantrel::api
