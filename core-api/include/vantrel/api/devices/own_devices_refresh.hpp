#pragma once
// After every device command the running session is brought in line with the account's devices
// in one pass: the cached account overview, the session's own-device ids, the engine's own-device
// table with the newest verified pre-keys of each device, the session's copy of the signed list
// and the organisation policy.

#include <chrono>

#include "vantrel/api/app/app_session.hpp"
#include "vantrel/runtime/runtime.hpp"

namespace vantrel::api {

inline constexpr std::chrono::milliseconds kOwnRefreshLookupLimit{10'000};

// not_initialized without a running session or with its account taken out; the bundle's kind
// when this device's bundle cannot be signed; the own-device sync's or the policy sync's kind.
// The account lock is held only to read the account; a lookup that fails or passes
// `lookup_limit` leaves this device's bundle alone in the table (no error).
rt::awaitable<KindResult<void>> refresh_own_devices(
    AppSessionHandle app, std::chrono::milliseconds lookup_limit = kOwnRefreshLookupLimit);

}  // namespace vantrel::api
