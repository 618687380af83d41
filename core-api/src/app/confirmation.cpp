#include "vantrel/api/app/confirmation.hpp"

#include <array>
#include <limits>

namespace vantrel::api {

namespace {

constexpr std::uint8_t kNoAction = 255;
constexpr std::array<std::string_view, 5> kActionNames = {
    "add_device", "delete_account", "export_backup", "change_unlock", "view_recovery_phrase"};

}  // namespace

std::optional<SensitiveAction> sensitive_action_from_name(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kActionNames.size(); ++i) {
    if (kActionNames[i] == name) return static_cast<SensitiveAction>(i);
  }
  return std::nullopt;
}

std::string_view sensitive_action_name(SensitiveAction action) noexcept {
  const auto i = static_cast<std::size_t>(action);
  return i < kActionNames.size() ? kActionNames[i] : std::string_view{};
}

void PendingConfirmation::record(SensitiveAction action, std::uint64_t now_ms) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t expiry =
      now_ms > max - kConfirmationLifetimeMs ? max : now_ms + kConfirmationLifetimeMs;
  std::lock_guard lock(mutex_);
  expires_at_ms_ = expiry;
  action_ = static_cast<std::uint8_t>(action);
}

bool PendingConfirmation::take(SensitiveAction action, std::uint64_t now_ms) {
  std::lock_guard lock(mutex_);
  const bool counts = action_ == static_cast<std::uint8_t>(action) && now_ms <= expires_at_ms_;
  action_ = kNoAction;
  expires_at_ms_ = 0;
  return counts;
}

bool PendingConfirmation::pending() const {
  std::lock_guard lock(mutex_);
  return action_ != kNoAction;
}

}  // namespace vantrel::api
