/*
 * Runs fetch passes in the background, with at most one registry entry per device, and reports how
 * far the user's other devices have synced. The registry maps a device to a flag: an entry means a
 * task is responsible for it, and true means another round was asked for meanwhile. Scheduling
 * adds the entry and spawns the task, and the task removes the entry when it finds no further
 * request. Both sides change the map under the registry mutex, so a request either joins the
 * running task or starts a new one.
 */
#include "vantrel/mail/delivery/fetch_scheduler.hpp"

#include <algorithm>
#include <utility>

#include "vantrel/mail/delivery/change_watch.hpp"
#include "vantrel/mail/delivery/connections.hpp"
#include "vantrel/mail/delivery/device_sync.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/store/contact_book.hpp"
#include "vantrel/proto/text/id_text.hpp"

namespace vantrel::mail {

namespace {

// Takes the device out of the registry when the task's frame goes, however it ends.
struct RegistryLeave {
  std::shared_ptr<FetchRegistry> registry;
  proto::DeviceId device;
  bool armed = true;
  ~RegistryLeave() {
    if (!armed) return;
    std::lock_guard lock(registry->mutex);
    registry->running.erase(device);
  }
};

// A pass function set in the registry replaces fetch_pass. It is copied out under the lock and
// called without it, and sync_task reads it once, so a later change takes effect with the next
// task.
FetchPassOp pass_of(FetchRegistry& registry) {
  std::lock_guard lock(registry.mutex);
  if (registry.pass) return registry.pass;
  return [](proto::DeviceId device, EngineHandle engine, bool skip_attachments) {
    return fetch_pass(device, std::move(engine), skip_attachments);
  };
}

}  // namespace

void schedule_fetch_pass(const EngineHandle& engine, const proto::DeviceId& device) {
  auto registry = engine->fetch_registry;
  if (engine->stopping.load(std::memory_order_acquire)) return;
  {
    std::lock_guard lock(registry->mutex);
    if (auto it = registry->running.find(device); it != registry->running.end()) {
      // Several requests during one round collapse into this single flag and lead to one more
      // round.
      it->second = true;
      return;
    }
    registry->running.emplace(device, false);
  }
  auto task = rt::spawn("own_fetch", sync_task(engine, device));
  registry->tasks.add(task);
  // A stop that swept the set before this task was added: it is aborted here instead.
  if (engine->stopping.load(std::memory_order_acquire)) task.abort();
}

rt::awaitable<void> sync_task(EngineHandle engine, proto::DeviceId device) {
  RegistryLeave leave{engine->fetch_registry, device};
  const FetchPassOp pass = pass_of(*engine->fetch_registry);
  for (;;) {
    auto first = co_await pass(device, engine, true);
    // The first pass skips attachments, so messages come in before their larger parts. The second
    // runs just if the first succeeded, and its result is dropped: a failure is not retried unless
    // another request has set the flag.
    if (first) (void)co_await pass(device, engine, false);
    // Testing the flag and erasing the entry happen under one lock. Were it released in between, a
    // request could set the flag on an entry about to vanish and be lost.
    std::lock_guard lock(engine->fetch_registry->mutex);
    auto it = engine->fetch_registry->running.find(device);
    if (it != engine->fetch_registry->running.end() && it->second) {
      it->second = false;
      continue;
    }
    if (it != engine->fetch_registry->running.end()) engine->fetch_registry->running.erase(it);
    // The entry is already gone. Left armed, the guard would erase again after the lock is
    // released and could remove the entry of a newer task for the same device.
    leave.armed = false;
    break;
  }
}

std::function<void(EngineHandle, proto::DeviceId)> fetch_pass_scheduler() {
  return [](EngineHandle engine, proto::DeviceId device) { schedule_fetch_pass(engine, device); };
}

void abort_fetch_tasks(DeliveryEngine& engine) { engine.fetch_registry->tasks.abort_all(); }

bool fetch_task_running(DeliveryEngine& engine, const proto::DeviceId& device) {
  std::lock_guard lock(engine.fetch_registry->mutex);
  return engine.fetch_registry->running.contains(device);
}

rt::awaitable<std::vector<ipc::DeviceSyncView>> devices_sync_status(EngineHandle engine) {
  std::vector<proto::DeviceId> ids;
  for (const auto& id : own_device_ids(*engine->peer_tables)) {
    if (id != engine->own_device) ids.push_back(id);
  }
  std::map<proto::DeviceId, std::uint64_t> last;
  {
    auto& links = *engine->links;
    std::lock_guard lock(links.own_last_seen_mutex);
    // Copied under the lock so that the mutex is not held across the co_await below.
    last = links.own_last_seen;
  }
  struct Coverage {
    std::vector<proto::DeviceId> recorded;
    std::vector<proto::DeviceId> lagging;
  };
  auto body = [ids](MailState& state, store::Store& store,
                    const StoreJobEnv&) -> JobResult<Coverage> {
    auto seen = read_own_seen(store);
    if (!seen) return std::unexpected(DeliveryError::mail(std::move(seen.error())));
    Coverage c;
    for (const auto& id : ids) {
      if (seen->contains(id)) c.recorded.push_back(id);
    }
    // Lag is worked out just for devices with a seen record; the others are told apart by their
    // absence from `recorded`.
    c.lagging = own_devices_lagging(state, c.recorded, *seen);
    return c;
  };
  Coverage coverage;
  if (!ids.empty()) {
    // If the job fails, coverage stays empty and every device is listed as not up to date, so the
    // caller still gets the list and the last-seen times.
    if (auto r = co_await engine_job(engine, std::move(body))) coverage = std::move(*r);
  }
  std::vector<ipc::DeviceSyncView> out;
  out.reserve(ids.size());
  for (const auto& id : ids) {
    ipc::DeviceSyncView v;
    v.device_id = proto::id16_to_hex(id);
    if (auto it = last.find(id); it != last.end()) v.last_synced = it->second;
    const bool recorded =
        std::find(coverage.recorded.begin(), coverage.recorded.end(), id) != coverage.recorded.end();
    const bool lagging =
        std::find(coverage.lagging.begin(), coverage.lagging.end(), id) != coverage.lagging.end();
    // Both conditions are needed: a device without a seen record is not in `lagging` either, and
    // would otherwise pass as up to date.
    v.up_to_date = recorded && !lagging;
    out.push_back(std::move(v));
  }
  co_return out;
}

}  // namespace vantrel::mail
