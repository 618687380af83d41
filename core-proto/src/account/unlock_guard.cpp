/*
 * Counts failed unlocks against an optional wipe limit, both held in one versioned record.
 * guard_from_policy builds the record, guard_note_failure updates it in memory and reports when
 * the limit is reached, and attempts_left derives the remainder from the same two fields. A
 * missing or zero limit means failures never ask for a wipe.
 */
#include "vantrel/proto/account/unlock_guard.hpp"

namespace vantrel::proto {

Bytes encode_unlock_guard(const UnlockGuard& guard) {
  // Two fixed-size fields: writing cannot fail.
  auto bytes = encode_versioned(guard);
  return bytes ? std::move(*bytes) : Bytes{};
}

std::expected<UnlockGuard, ProtoError> decode_unlock_guard(ByteView bytes) {
  return decode_versioned<UnlockGuard>(bytes);
}

bool guard_note_failure(UnlockGuard& guard) noexcept {
  // The count stops at 255, because wrapping to 0 would hand back every attempt.
  if (guard.failed_unlocks < 255) ++guard.failed_unlocks;
  return guard.wipe_after.has_value() && *guard.wipe_after > 0 &&
         guard.failed_unlocks >= *guard.wipe_after;
}

UnlockGuard guard_from_policy(std::optional<std::uint64_t> wipe_after_failed_unlocks) noexcept {
  UnlockGuard guard;
  if (wipe_after_failed_unlocks && *wipe_after_failed_unlocks > 0) {
    // Clamped before narrowing: a policy of 300 becomes 255, where a bare cast would give 44.
    guard.wipe_after = static_cast<std::uint8_t>(
        *wipe_after_failed_unlocks > 255 ? 255 : *wipe_after_failed_unlocks);
  }
  return guard;
}

std::optional<std::uint8_t> attempts_left(const UnlockGuard& guard) noexcept {
  if (!guard.wipe_after || *guard.wipe_after == 0) return std::nullopt;
  if (guard.failed_unlocks >= *guard.wipe_after) return std::uint8_t{0};
  return static_cast<std::uint8_t>(*guard.wipe_after - guard.failed_unlocks);
}

}  // namespace vantrel::proto
