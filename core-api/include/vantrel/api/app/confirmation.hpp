#pragma once
// The confirmation of sensitive actions: a user confirms one action with an authenticator, and
// that confirmation allows exactly one sensitive step of that action within 120 seconds. The
// pending confirmation lives in the app session, behind its own mutex, and dies with it.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "vantrel/api/account/account.hpp"

namespace vantrel::api {

enum class SensitiveAction : std::uint8_t {
  AddDevice = 0,
  DeleteAccount = 1,
  ExportBackup = 2,
  ChangeUnlock = 3,
  ViewRecoveryPhrase = 4,
};
// The interface's snake_case names ("add_device", ...); none for any other text.
std::optional<SensitiveAction> sensitive_action_from_name(std::string_view name) noexcept;
std::string_view sensitive_action_name(SensitiveAction action) noexcept;

inline constexpr std::uint64_t kConfirmationLifetimeMs = 120'000;

// None, or one action confirmed until `expires_at_ms` (Unix milliseconds of the session clock).
class PendingConfirmation {
 public:
  // Replaces whatever was pending: `action` until now + 120,000 ms (saturating).
  void record(SensitiveAction action, std::uint64_t now_ms);
  // Takes the pending confirmation (none afterwards, whatever the outcome); true when it was
  // for `action` and `now_ms` is not later than its expiry.
  bool take(SensitiveAction action, std::uint64_t now_ms);
  bool pending() const;

 private:
  mutable std::mutex mutex_;
  std::uint64_t expires_at_ms_ = 0;
  std::uint8_t action_ = 255;  // 255: none
};

}  // namespace vantrel::api
