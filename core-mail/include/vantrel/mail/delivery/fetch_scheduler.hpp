#pragma once
// Fetch passes after an own device synced with this one: at most one background task per own
// device runs them (a messages-only pass, then, when it succeeded, one with attachments), and a
// request that arrives while the task runs makes it run once more instead of being lost. The
// tasks belong to the engine: `stop_delivery_loop` aborts them, so none outlives the session and
// a pass in flight ends at its next wait.
//
// Also the per-device sync status the interface shows: when each own device last synced, and
// whether it holds everything of this device's sync log.

#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "vantrel/ipc/account/account.hpp"
#include "vantrel/mail/delivery/engine.hpp"
#include "vantrel/mail/delivery/fetch_pass.hpp"
#include "vantrel/runtime/runtime.hpp"

namespace vantrel::mail {

// One fetch pass against an own device; the flag skips attachments.
using FetchPassOp = std::function<rt::awaitable<std::expected<OwnCopyTotals, DeliveryError>>(
    proto::DeviceId, EngineHandle, bool)>;

// The engine's fetch registry: a device is in `running` exactly while its task runs, its value
// the again flag. The mutex is held for one lookup or change, never across a wait.
struct FetchRegistry {
  std::mutex mutex;
  std::map<proto::DeviceId, bool> running;
  rt::TaskSet tasks;
  FetchPassOp pass;  // the engine's `fetch_pass` unless replaced before the first request
};

// Asks for the pair of fetch passes with `device`; returns at once. Starts the device's task on
// the calling thread's runtime, or marks the running one to go again. Nothing once the engine
// is stopping.
void schedule_fetch_pass(const EngineHandle& engine, const proto::DeviceId& device);
// The task body: the pair of passes, again while the flag was set meanwhile; then the device
// leaves the registry (also when the task is aborted). Fetch errors are dropped.
rt::awaitable<void> sync_task(EngineHandle engine, proto::DeviceId device);
// The hook the engine's own-device sync calls (`OwnSyncHooks::fetch_pass`).
std::function<void(EngineHandle, proto::DeviceId)> fetch_pass_scheduler();
// Aborts every running fetch task (the engine stop).
void abort_fetch_tasks(DeliveryEngine& engine);
// Whether a task for `device` is running.
bool fetch_task_running(DeliveryEngine& engine, const proto::DeviceId& device);

// One entry per own device other than this one, in ascending id order: its id as 32 lower-case
// hex digits, the last successful sync (Unix seconds, none when never), and whether a seen vector
// is recorded for it that covers every op of the local sync log. A failed store read counts as
// not up to date.
rt::awaitable<std::vector<ipc::DeviceSyncView>> devices_sync_status(EngineHandle engine);

}  // namespace vantrel::mail
