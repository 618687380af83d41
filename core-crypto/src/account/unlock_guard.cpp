/*
 * Adapts the proto unlock guard to this library: the guard is seeded from the policy's optional
 * wipe limit, updated in place when a failure is noted, and decoded with failures reported as
 * Malformed.
 */
#include "vantrel/crypto/account/unlock_guard.hpp"

namespace vantrel::crypto {

proto::UnlockGuard unlock_guard_new(const proto::PolicyDocument& document) noexcept {
  const auto& limit = document.security.wipe_after_failed_unlocks;
  return proto::guard_from_policy(limit ? std::optional<std::uint64_t>(*limit) : std::nullopt);
}

bool count_failed_unlock(proto::UnlockGuard& guard) noexcept {
  return proto::guard_note_failure(guard);
}

std::expected<proto::UnlockGuard, PolicyError> decode_unlock_guard(proto::ByteView bytes) {
  auto guard = proto::decode_unlock_guard(bytes);
  if (!guard) return std::unexpected(PolicyError::of(PolicyErrorKind::Malformed));
  return *guard;
}

}  // namespace vantrel::crypto
