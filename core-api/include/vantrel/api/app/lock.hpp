#pragma once
// The lock paths of the running account session, the unlock guard's count and the periodic lock
// check.
//
// `lock_session` is the one full lock (the caller holds the slot's `command_lock`); the other
// operations that stop or move a session take `command_lock` themselves. A policy wipe that
// fails is remembered in the slot and by the marker file "wipe-pending" in the account directory
// (written before the erase begins, gone with the directory): every later round tries again, and
// an unlock while the marker exists erases instead of opening.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vantrel/api/app/app_session.hpp"

namespace vantrel::api {

inline constexpr std::string_view kWipePendingFile = "wipe-pending";
// Writes the marker into the account directory; whether it was written.
bool write_wipe_marker(const std::filesystem::path& dir);

// Both sessions stopped (the background one first): each session's extra task aborted, its
// account taken out and dropped under the account lock, then `session_stop` awaited. True when
// a current session was locked, else whether a background session was stopped. The caller holds
// `command_lock`.
rt::awaitable<bool> lock_session(SessionSlot& slot);

// After a refused unlock: one more failure in the guard file; at the limit both sessions are
// stopped and the account's data erased: data_wiped. Otherwise (or when the erase fails, WARN
// "wipe_failed", the count kept so the next failure tries again) unlock_failed. The caller (an
// unlock command) holds `command_lock`.
rt::awaitable<proto::ErrorKind> apply_unlock_guard(SessionSlot& slot);
// After a successful unlock: the guard written with the policy's limit and no failures, and the
// limit remembered in the app session.
void unlock_guard_refresh(SessionSlot& slot, AppSession& app);

enum class LockReason : std::uint8_t { Manual = 0, Idle = 1, Suspended = 2 };
// Under `command_lock`: a manual or idle lock with deliver-while-locked on moves the session to
// the background ("locked_reachable"); otherwise a full lock. Whether anything was moved or
// stopped.
rt::awaitable<bool> lock_for_reason(SessionSlot& slot, LockReason reason);
// "Lock now": the manual form; answers "locked_reachable", "locked", or "" when nothing ran.
rt::awaitable<std::string> lock_or_stay_reachable(SessionSlot& slot);

// The outcome of a periodic round: {"kind":"locked","cause":"idle"|"suspended"},
// {"kind":"wiped"} or {"kind":"deleted"}.
enum class LockOutcome : std::uint8_t { Idle = 0, Suspended = 1, Wiped = 2, Deleted = 3 };
std::string lock_outcome_json(LockOutcome outcome);
// One round of the lock check (the application runs one every 5 seconds, never two at once).
rt::awaitable<std::optional<LockOutcome>> periodic_lock_check(SessionSlot& slot);

// Under `command_lock`: a full lock, the marker written, the account's data erased on the
// blocking pool (WARN "device_wiped_by_policy"). A failure is answered and left pending.
rt::awaitable<KindResult<void>> wipe_device_by_policy(SessionSlot& slot);
// For the unlock commands: when the marker exists, the account's data is erased instead of
// opened: data_wiped (or the erase's kind); success when no wipe is pending.
KindResult<void> erase_if_wipe_pending(const std::filesystem::path& dir);

}  // namespace vantrel::api
