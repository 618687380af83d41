#pragma once
// The autosync task: one per running session, it keeps the account's own devices in step without
// being asked. It runs a sync round with every reachable own device at start and every
// `pass_interval`, a round with the recently synced devices `change_delay` after the first store
// change of a burst, a round for a device as soon as it connects, and the hub step every
// `handover_interval` (sooner after a sync exchange accepted hub or reach data). It counts each
// device's consecutive network failures and forgets a device's dial target at `failure_limit`;
// a device whose sync data does not verify gets its device records fetched again, at most once per
// `refresh_age`, and one more attempt.
//
// The task holds no lock across a wait and writes nothing to the store itself: all store work
// happens inside the sync runs, the fetch passes and the engine jobs it calls. It reaches the
// session through `AutosyncHost`, which the session implements.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vantrel/mail/delivery/device_sync.hpp"
#include "vantrel/mail/delivery/engine.hpp"
#include "vantrel/mail/delivery/engine_config.hpp"
#include "vantrel/mail/delivery/fetch_pass.hpp"
#include "vantrel/mail/delivery/fetch_scheduler.hpp"
#include "vantrel/mail/delivery/hub_step.hpp"
#include "vantrel/mail/delivery/peer_reach.hpp"
#include "vantrel/proto/device/device_list.hpp"
#include "vantrel/runtime/broadcast.hpp"
#include "vantrel/runtime/notify.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/runtime/time.hpp"

namespace vantrel::mail {

// The account's device records as the directory answered them: the signed device list and the
// devices' pre-key bundles. Nothing in it is trusted until the loop verified it.
struct RefetchedDevices {
  proto::DeviceList list;
  std::vector<proto::PreKeyBundle> bundles;
};

// What a refetched list must verify against: the account's identity key, its fingerprint digest
// and the version of the list this device holds (none before any); and the account's address
// text, which the engine's device records carry.
struct DeviceListAnchor {
  std::string own_address;
  proto::HybridPublicKey identity_key;
  proto::Digest32 fp_digest{};
  std::optional<std::uint64_t> held_version;
};

// How the loop reaches the session. Every operation is awaited before the loop goes on, and none
// of them fails: the session logs its own failures.
class AutosyncHost {
 public:
  virtual ~AutosyncHost() = default;

  // Saves `reach` as the own device's dial target in the account's own-reach state, or clears it
  // when none is given (the loop gave up on the device after repeated network failures).
  virtual rt::awaitable<void> device_reach_changed(proto::DeviceId device,
                                                   std::optional<PeerReach> reach) = 0;

  // Fetches the account's current signed device list and bundles from the directory, giving up
  // after 10 s; none when that fails. `device` is the own device whose sync data did not verify.
  virtual rt::awaitable<std::optional<RefetchedDevices>> refetch_device_records(
      proto::DeviceId device) = 0;

  // What a refetched list is checked against; read just before the check.
  virtual DeviceListAnchor device_list_anchor() = 0;

  // A refetched list passed the check and its devices are now the engine's own devices: the
  // session keeps it as the list it holds (its version is the next check's floor).
  virtual rt::awaitable<void> device_list_installed(proto::DeviceList list) = 0;

  // Runs after every round, also when no device synced (the session's archive proof sync).
  virtual rt::awaitable<void> after_round() = 0;

  // This device's platform facts for its hub record; none for devices that take no part (an
  // archive or gateway device, or when the session lacks the device's data).
  virtual rt::awaitable<std::optional<HubProfile>> hub_profile() = 0;

  // This device took (1) or gave up (0) the hub role.
  virtual rt::awaitable<void> report_hub_role(std::uint8_t role) = 0;
};

// Notifying it makes the loop run a full round at once. Shared by the session and the task.
class AutosyncTrigger {
 public:
  AutosyncTrigger() : notify_(std::make_shared<rt::Notify>()) {}
  void notify() const { notify_->notify_one(); }
  rt::awaitable<void> notified() const { return notify_->notified(); }

 private:
  std::shared_ptr<rt::Notify> notify_;
};

// The two engine operations a round runs, replaceable so that the loop's bookkeeping can be
// driven by a scripted outcome; `autosync_ops_default()` gives the engine's own sync run and
// fetch pass.
using SyncSessionOp = std::function<rt::awaitable<std::expected<SyncOutcome, DeliveryError>>(
    EngineHandle, proto::DeviceId, std::optional<PeerReach>)>;
struct AutosyncOps {
  SyncSessionOp sync_session;
  FetchPassOp fetch_pass;
};
AutosyncOps autosync_ops_default();

// The task's own state; nothing in it is shared, so nothing in it is locked.
struct AutosyncTask {
  EngineHandle engine;
  AutosyncTiming timing;
  std::shared_ptr<AutosyncHost> host;
  AutosyncOps ops;
  AutosyncTrigger trigger;
  std::optional<EngineEventReceiver> events;

  std::map<proto::DeviceId, std::uint32_t> failures;      // consecutive network failures
  std::map<proto::DeviceId, rt::Instant> refetch_times;   // the last device-record refetch
  std::map<proto::DeviceId, rt::Instant> retry_deadlines;  // a round of the device's own
  std::uint64_t start_time = 0;                            // engine clock at the first run
  HubStepState hub;

  rt::Instant full_deadline{};
  std::optional<rt::Instant> debounce_deadline;
  rt::Instant hub_deadline{};
};

// Every own device of the engine's table that has a stored dial target or an open connection, in
// the table's order.
std::vector<proto::DeviceId> autosync_all_devices(DeliveryEngine& engine);
// Every own device with an open connection or synced within `window` by the engine clock.
std::vector<proto::DeviceId> autosync_recent_devices(DeliveryEngine& engine, Duration window);

// One round over `devices` (each once, in ascending id order): a sync run each, then for every
// device that synced a messages-only fetch pass, then a full one, then `after_round`.
rt::awaitable<void> autosync_round(AutosyncTask& task, std::vector<proto::DeviceId> devices);

// The task body; returns only when the engine's event channel closes.
rt::awaitable<void> autosync_loop(std::shared_ptr<AutosyncTask> task);

// Builds the task's state (subscribed to the engine's events now) and spawns the loop on the
// calling task's runtime. The session keeps the trigger and registers the handle with its tasks,
// so that stopping the session aborts the loop.
std::pair<AutosyncTrigger, rt::TaskHandle<void>> spawn_autosync(EngineHandle engine,
                                                                AutosyncTiming timing,
                                                                std::shared_ptr<AutosyncHost> host);
std::pair<AutosyncTrigger, rt::TaskHandle<void>> spawn_autosync(EngineHandle engine,
                                                                AutosyncTiming timing,
                                                                std::shared_ptr<AutosyncHost> host,
                                                                AutosyncOps ops);

}  // namespace vantrel::mail
