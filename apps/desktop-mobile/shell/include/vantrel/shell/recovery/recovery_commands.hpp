#pragma once
// The recovery phrase commands: showing the phrase again after the user proves who they are,
// copying it to the clipboard for a minute (only within 300 seconds of showing it, or during
// onboarding), hiding it, and the recovery check (its view, answer, snooze and forget).

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/api/app/app_session.hpp"
#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/ipc/account/account.hpp"
#include "vantrel/ipc/account/onboarding_views.hpp"
#include "vantrel/ipc/account/recovery_views.hpp"
#include "vantrel/ipc/errors.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/shell/onboarding/onboarding.hpp"
#include "vantrel/shell/recovery/phrase_clipboard.hpp"
#include "vantrel/shell/recovery/registration.hpp"

namespace vantrel::shell {

class CommandRegistry;

// When the phrase was last shown, on a monotonic clock (replaceable for tests).
class Revealed {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds kCopyWindow{300};

  explicit Revealed(Clock clock = [] { return std::chrono::steady_clock::now(); })
      : clock_(std::move(clock)) {}
  void mark();
  void forget();
  // A reveal is recorded and fewer than 300 whole seconds have passed since it.
  bool copy_allowed() const;

 private:
  Clock clock_;
  mutable std::mutex m_;
  std::optional<std::chrono::steady_clock::time_point> at_;
};

template <class T>
using RecoveryResult = std::expected<T, ipc::UiError>;

rt::awaitable<RecoveryResult<ipc::RecoveryWordsView>> recovery_phrase_reveal_body(
    api::SessionSlot& slot, Revealed& revealed, std::optional<crypto::SecretBytes> secret);
// `source` is "settings" or "onboarding".
RecoveryResult<ipc::RecoveryCopyView> recovery_phrase_copy_body(api::SessionSlot* slot,
                                                                Revealed& revealed,
                                                                PhraseClipboard& guard,
                                                                Onboarding* onboarding,
                                                                std::string_view source);
RecoveryResult<ipc::RecoveryCheckView> recovery_phrase_view_body(api::SessionSlot* slot);
RecoveryResult<ipc::RecoveryCheckView> recovery_check_answer_body(
    api::SessionSlot* slot, std::vector<std::uint64_t> positions,
    std::vector<crypto::SecretBytes> words);
RecoveryResult<ipc::RecoveryCheckView> recovery_check_snooze_body(api::SessionSlot* slot,
                                                                  std::uint8_t days);
RecoveryResult<ipc::RecoveryCheckView> recovery_phrase_forget_body(api::SessionSlot* slot,
                                                                   Revealed& revealed);

}  // namespace vantrel::shell
