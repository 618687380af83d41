#pragma once
// The check that the recovery phrase was written down: its status for the interface, the
// answer of three words, postponing it, forgetting the kept phrase, and the phrase to show again.
// Every operation runs inside the caller's store job; `now` is in Unix seconds. Store failures
// are unlock_failed, store_too_new, account_in_use or storage_failed.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/api/account/account.hpp"
#include "vantrel/crypto/keys/recovery_phrase.hpp"
#include "vantrel/proto/account/recovery_check.hpp"
#include "vantrel/store/store.hpp"

namespace vantrel::api {

enum class RecoveryCheckState : std::uint8_t { None, Waiting, Due, Done };

struct RecoveryCheckStatus {
  RecoveryCheckState check = RecoveryCheckState::None;
  std::optional<std::uint64_t> due_at;         // none without a record
  std::optional<std::uint64_t> snoozed_until;  // only while open and before it
  bool viewable = false;                       // kept entropy or a backup seed is there
  bool held_for_check = false;                 // the kept entropy row is there
  std::vector<std::uint8_t> positions;         // three distinct ascending 1..24 when due
  friend bool operator==(const RecoveryCheckStatus&, const RecoveryCheckStatus&) = default;
};

// Fills the span with random bytes; false when the source failed.
using RandomSource = std::function<bool(std::span<std::uint8_t>)>;
// The system's source.
bool system_random(std::span<std::uint8_t> out);

inline constexpr std::uint64_t kMaxRecoverySnoozeDays = 30;

// Each call while due draws new positions: bytes of 240 or more are rejected, a byte b is
// position b mod 24 + 1, a repeat is skipped. crypto_failed when the source fails.
KindResult<RecoveryCheckStatus> recovery_check_status(store::Store& store, std::uint64_t now,
                                                      const RandomSource& random = system_random);
// Three words at three 1-based positions (in the order given). not_found without a record or
// without the kept entropy; success without reading anything once answered; phrase_mismatch for
// positions or words that do not fit, or a wrong word (nothing changes). Right: answered, and
// the kept entropy deleted.
KindResult<void> recovery_check_answer_words(store::Store& store, std::uint64_t now,
                                             std::span<const std::uint64_t> positions,
                                             std::span<const std::string_view> words);
KindResult<void> recovery_check_answer_words(store::Store& store, std::uint64_t now,
                                             std::span<const std::uint64_t> positions,
                                             std::span<const std::string> words);
// 1 to 30 days (else invalid_setting); not_found without a record; nothing once answered.
// snoozed_until saturates at the largest 64-bit value.
KindResult<void> recovery_check_snooze_days(store::Store& store, std::uint64_t now,
                                            std::uint8_t days);
// Ends an open check (answered now) and deletes the kept entropy, record or not.
KindResult<void> recovery_phrase_forget_kept(store::Store& store, std::uint64_t now);
// The phrase from the kept entropy, else from the backup seed; not_found without either.
KindResult<crypto::RecoveryPhrase> recovery_phrase_for_reveal(store::Store& store);

// The words of a phrase text, split at single spaces.
std::vector<std::string_view> recovery_phrase_words(std::string_view text);

// Row operations.
KindResult<std::optional<proto::RecoveryCheck>> recovery_check_read(store::Store& store);
KindResult<void> recovery_check_put(store::Store& store, const proto::RecoveryCheck& record,
                                    bool row_exists);
KindResult<std::optional<crypto::RootSecret>> kept_entropy_read(store::Store& store);
KindResult<void> kept_entropy_delete(store::Store& store);

}  // namespace vantrel::api
