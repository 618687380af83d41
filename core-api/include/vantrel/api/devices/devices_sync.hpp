#pragma once
// How far the account's other devices are in step with this one, from the running session's
// engine.

#include <vector>

#include "vantrel/ipc/account/account.hpp"
#include "vantrel/runtime/runtime.hpp"

namespace vantrel::api {

struct Session;

// One entry per own device other than this one, in ascending id order: its id as 32 lower-case
// hex digits, the last successful sync (Unix seconds, none when never), and whether a seen vector
// is recorded for it that covers every op of the local sync log. A failed store read counts as
// not up to date.
rt::awaitable<std::vector<ipc::DeviceSyncView>> devices_sync_status(const Session& session);

}  // namespace vantrel::api
