#pragma once
// The replies of the onboarding commands, from the first screen to a finished account, and the
// "mail_changed" event payload.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "vantrel/crypto/base/secret.hpp"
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

// The words of a recovery phrase. A word is short enough to sit inside its string object, where
// a move or a copy of the string leaves its bytes behind: the view wipes the whole room of every
// word when it goes (a moved-from view has none), so the words leave no copy in released memory
// once the reply is written.
struct RecoveryWordsView {
  std::vector<std::string> words;  // 24, in phrase order

  RecoveryWordsView() = default;
  explicit RecoveryWordsView(std::vector<std::string> w) noexcept : words(std::move(w)) {}
  RecoveryWordsView(const RecoveryWordsView&) = default;
  RecoveryWordsView(RecoveryWordsView&& o) noexcept : words(std::move(o.words)) {}
  RecoveryWordsView& operator=(const RecoveryWordsView& o) {
    if (this != &o) {
      wipe();
      words = o.words;
    }
    return *this;
  }
  RecoveryWordsView& operator=(RecoveryWordsView&& o) noexcept {
    if (this != &o) {
      wipe();
      words = std::move(o.words);
    }
    return *this;
  }
  ~RecoveryWordsView() { wipe(); }

  // Zeroes every word's room and drops the words.
  void wipe() noexcept {
    for (std::string& w : words) crypto::wipe(w.data(), w.capacity());
    words.clear();
  }

  friend bool operator==(const RecoveryWordsView& a, const RecoveryWordsView& b) {
    return a.words == b.words;
  }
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
  // The room of the whole text, every byte of a word escaped at most six times over, so the
  // writer never grows and leaves no part of the words in a released buffer.
  static std::size_t text_room(const R& v) noexcept {
    std::size_t room = 16;
    for (const std::string& w : v.words) room += w.size() * 6 + 3;
    return room;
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
