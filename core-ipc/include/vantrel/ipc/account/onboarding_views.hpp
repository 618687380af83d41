#pragma once
// The replies of the onboarding commands, from the first screen to a finished account, and the
// "mail_changed" event payload.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "vantrel/ipc/json/describe.hpp"

namespace vantrel::ipc {

struct OnboardingStatus {
  bool account_exists = false;
  bool hardware_available = false;  // a new account's key could be held by the secure chip
  bool unlocked = false;
  friend bool operator==(const OnboardingStatus&, const OnboardingStatus&) = default;
};

struct OnboardingStarted {
  std::string handle;                            // normalised
  std::string user_id;                           // the new account's address text
  std::vector<std::uint32_t> confirm_positions;  // three, ascending, 1-based
  friend bool operator==(const OnboardingStarted&, const OnboardingStarted&) = default;
};

struct RecoveryWordsView {
  std::vector<std::string> words;  // 24, in phrase order
  friend bool operator==(const RecoveryWordsView&, const RecoveryWordsView&) = default;
};

struct AccountSetup {
  std::string user_id;
  std::string key_protection;  // "hardware" or "passphrase"
  std::uint16_t auto_lock_minutes = 0;
  bool registered = false;
  friend bool operator==(const AccountSetup&, const AccountSetup&) = default;
};

// The payload of "mail_changed": why the mailbox may have changed ("received", "lagged", ...).
struct MailChanged {
  std::string reason;
  friend bool operator==(const MailChanged&, const MailChanged&) = default;
};

template <>
struct Json<OnboardingStatus> : Record<OnboardingStatus> {
  using R = OnboardingStatus;
  static constexpr std::string_view name = "OnboardingStatus";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("accountExists", &R::account_exists),
        member("hardwareAvailable", &R::hardware_available),
        member("unlocked", &R::unlocked),
    };
    return m;
  }
};

template <>
struct Json<OnboardingStarted> : Record<OnboardingStarted> {
  using R = OnboardingStarted;
  static constexpr std::string_view name = "OnboardingStarted";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("handle", &R::handle),
        member("userId", &R::user_id),
        member("confirmPositions", &R::confirm_positions),
    };
    return m;
  }
};

template <>
struct Json<RecoveryWordsView> : Record<RecoveryWordsView> {
  using R = RecoveryWordsView;
  static constexpr std::string_view name = "RecoveryWordsView";
  static const auto& members() {
    static constexpr auto m = std::tuple{member("words", &R::words)};
    return m;
  }
};

template <>
struct Json<AccountSetup> : Record<AccountSetup> {
  using R = AccountSetup;
  static constexpr std::string_view name = "AccountSetup";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("userId", &R::user_id),
        member("keyProtection", &R::key_protection),
        member("autoLockMinutes", &R::auto_lock_minutes),
        member("registered", &R::registered),
    };
    return m;
  }
};

template <>
struct Json<MailChanged> : Record<MailChanged> {
  using R = MailChanged;
  static constexpr std::string_view name = "MailChanged";
  static const auto& members() {
    static constexpr auto m = std::tuple{member("reason", &R::reason)};
    return m;
  }
};

}  // namespace vantrel::ipc
