#pragma once
// The unlock guard: the count of failed unlocks since the last successful one, and the limit at
// which the account's local data is wiped (absent: never). Kept in the plain file
// "unlock-guard" of the account directory: version 0, the limit as an option (0, or 1 and the
// limit byte), the count byte; 3 bytes without a limit, 4 with one. Read canonically.

#include <cstdint>
#include <expected>
#include <optional>

#include "vantrel/proto/encoding/codec.hpp"

namespace vantrel::proto {

struct UnlockGuard {
  std::optional<std::uint8_t> wipe_after;
  std::uint8_t failed_unlocks = 0;
  VANTREL_FIELDS(wipe_after, failed_unlocks)
  friend bool operator==(const UnlockGuard&, const UnlockGuard&) = default;
};

Bytes encode_unlock_guard(const UnlockGuard& guard);
std::expected<UnlockGuard, ProtoError> decode_unlock_guard(ByteView bytes);

// One more failure, saturating at 255; true when a limit is set and reached. A limit of 0
// counts as no limit (it would wipe the account at the first typo).
bool guard_note_failure(UnlockGuard& guard) noexcept;
// The guard after a successful unlock: the policy's limit (0 or none: no limit), no failures.
UnlockGuard guard_from_policy(std::optional<std::uint64_t> wipe_after_failed_unlocks) noexcept;
// The attempts before the wipe: none without a limit, else the limit minus the failures (0 when
// they exceed it).
std::optional<std::uint8_t> attempts_left(const UnlockGuard& guard) noexcept;

}  // namespace vantrel::proto
