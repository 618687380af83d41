#pragma once
// The unlock guard as the organisation policy code uses it: a fresh guard from the document in
// force, the counting of a failed unlock, and the stored form read and written with the policy
// errors. The record and its codec are core-proto's (account/unlock_guard.hpp).

#include <expected>

#include "vantrel/crypto/org/policy_state.hpp"
#include "vantrel/proto/account/unlock_guard.hpp"
#include "vantrel/proto/org/policy_document.hpp"

namespace vantrel::crypto {

// The document's wipe-after-failed-unlocks limit (absent, or 0: no limit) and no failures.
proto::UnlockGuard unlock_guard_new(const proto::PolicyDocument& document) noexcept;

// One more failure, held at 255; true when a limit is set and reached.
bool count_failed_unlock(proto::UnlockGuard& guard) noexcept;

// The stored form (version 0, the limit as an option, the count; written by
// `proto::encode_unlock_guard`, which cannot fail) read for the policy code: any failure to read
// it (another version, a bad option tag, missing, trailing or non-canonical bytes) is Malformed.
std::expected<proto::UnlockGuard, PolicyError> decode_unlock_guard(proto::ByteView bytes);

}  // namespace vantrel::crypto
