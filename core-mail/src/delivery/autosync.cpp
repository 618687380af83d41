#include "vantrel/mail/delivery/autosync.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "sync_run_log.hpp"
#include "vantrel/mail/delivery/connections.hpp"
#include "vantrel/mail/delivery/senders.hpp"
#include "vantrel/mail/delivery/status_task.hpp"
#include "vantrel/mail/enroll/device_lists.hpp"
#include "vantrel/net/endpoint.hpp"
#include "vantrel/net/net_error.hpp"
#include "vantrel/proto/text/id_text.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/runtime/select.hpp"

namespace vantrel::mail {

namespace {

// Event numbers of the sync exchange's hub and reach notes.
constexpr std::uint8_t kHubChangedEvent = 10;
constexpr std::uint8_t kReachForUnknownEvent = 11;

enum class FailureClass : std::uint8_t { Held, Network, Invalid, Other };

FailureClass classify(const DeliveryError& e) {
  if (e.is<delivery_error::Timeout>() || e.is<delivery_error::StreamEnded>()) {
    return FailureClass::Network;
  }
  if (const auto* t = e.get<delivery_error::Transport>()) {
    if (t->net_kind == static_cast<std::uint8_t>(net::NetError::Kind::DialHeld)) {
      return FailureClass::Held;
    }
    return FailureClass::Network;
  }
  if (const auto* s = e.get<delivery_error::SyncCodec>()) {
    switch (s->error.kind) {
      case sync::SyncError::Kind::Corrupt:
      case sync::SyncError::Kind::DeviceMismatch:
      case sync::SyncError::Kind::BadSignature:
        return FailureClass::Invalid;
      default:
        return FailureClass::Other;
    }
  }
  return FailureClass::Other;
}

// A held dial without a hold deadline to wait for is retried after the engine's endpoint's
// failed-dial hold (the transport's default without an endpoint): a hold it cannot see ends no
// later than that.
Duration held_retry(const DeliveryEngine& engine) {
  const auto hold = engine.endpoint && engine.endpoint->shared()
                        ? engine.endpoint->shared()->dial_hold
                        : net::kDialHold;
  return Duration::seconds(static_cast<std::uint64_t>(hold.count()));
}

bool has_open_connection(DeliveryEngine& engine, const SharedPeerDevice& device) {
  return device && live_connection_for(engine, {device->node_key}).has_value();
}

// Whether the connection registry holds an entry for the key (open or not).
bool has_connection_entry(DeliveryEngine& engine, const NodeKey& key) {
  std::lock_guard lock(engine.links->connection_mutex);
  return engine.links->connections.contains(key);
}

// The refetched list installed when it verifies: the engine's own devices replaced, the change
// signalled, the peers refreshed and the session told. False when anything refused it.
rt::awaitable<bool> install_refetched(AutosyncTask& t, RefetchedDevices fetched) {
  const DeviceListAnchor anchor = t.host->device_list_anchor();
  auto peers = verified_own_device_peers(fetched.list, fetched.bundles, anchor.identity_key,
                                         anchor.fp_digest, anchor.held_version);
  if (!peers) co_return false;
  const std::string& address = anchor.own_address;
  std::vector<SharedPeerDevice> devices;
  for (const auto& p : *peers) {
    if (p.device_id == t.engine->own_device) continue;
    auto d = std::make_shared<PeerDevice>();
    d->address = address;
    d->identity = p.key;
    d->user_digest = p.fp_digest;
    d->device_id = p.device_id;
    d->entry_value = p.dh_identity;
    d->prekey = p.bundle;
    d->node_key = node_key_of(p.key);
    d->confirmed = true;
    devices.push_back(std::move(d));
  }
  if (!set_own_devices(*t.engine->peer_tables, std::move(devices))) co_return false;
  signal_change(*t.engine);
  send_event(*t.engine, {engine_event::Changed{}});
  co_await peer_status_update(t.engine);
  co_await t.host->device_list_installed(std::move(fetched.list));
  co_return true;
}

rt::awaitable<std::expected<SyncOutcome, DeliveryError>> run_session(AutosyncTask& t,
                                                                     const proto::DeviceId& d) {
  auto reach = own_device_reach(*t.engine, d);
  co_return co_await t.ops.sync_session(t.engine, d, std::move(reach));
}

}  // namespace

AutosyncOps autosync_ops_default() {
  AutosyncOps ops;
  ops.sync_session = [](EngineHandle engine, proto::DeviceId device,
                        std::optional<PeerReach> reach) {
    return own_sync_pass(std::move(engine), device, std::move(reach));
  };
  ops.fetch_pass = [](proto::DeviceId device, EngineHandle engine, bool skip_attachments) {
    return fetch_pass(device, std::move(engine), skip_attachments);
  };
  return ops;
}

std::vector<proto::DeviceId> autosync_all_devices(DeliveryEngine& engine) {
  std::vector<proto::DeviceId> out;
  for (const auto& id : own_device_ids(*engine.peer_tables)) {
    if (id == engine.own_device) continue;
    if (own_device_reach(engine, id) ||
        has_open_connection(engine, own_device_by_id(*engine.peer_tables, id))) {
      out.push_back(id);
    }
  }
  return out;
}

std::vector<proto::DeviceId> autosync_recent_devices(DeliveryEngine& engine, Duration window) {
  std::map<proto::DeviceId, std::uint64_t> last;
  {
    std::lock_guard lock(engine.links->own_last_seen_mutex);
    last = engine.links->own_last_seen;
  }
  const std::uint64_t now = engine_now(engine);
  std::vector<proto::DeviceId> out;
  for (const auto& id : own_device_ids(*engine.peer_tables)) {
    if (id == engine.own_device) continue;
    const auto it = last.find(id);
    const bool recent =
        it != last.end() && (now > it->second ? now - it->second : 0) <= window.secs;
    if (recent || has_open_connection(engine, own_device_by_id(*engine.peer_tables, id))) {
      out.push_back(id);
    }
  }
  return out;
}

rt::awaitable<void> autosync_round(AutosyncTask& t, std::vector<proto::DeviceId> devices) {
  const std::set<proto::DeviceId> ordered(devices.begin(), devices.end());
  std::vector<proto::DeviceId> synced;
  for (const auto& d : ordered) {
    auto r = co_await run_session(t, d);
    if (r) {
      t.failures.erase(d);
      t.retry_deadlines.erase(d);
      synced.push_back(d);
      continue;
    }
    switch (classify(r.error())) {
      case FailureClass::Held: {
        const Instant now = rt::now();
        std::optional<Instant> hold;
        const auto peer = own_device_by_id(*t.engine->peer_tables, d);
        if (peer) {
          if (has_connection_entry(*t.engine, peer->node_key)) {
            hold = dial_hold_end(*t.engine, peer->node_key, now);
          }
        }
        t.retry_deadlines[d] = hold ? *hold : instant_after(now, held_retry(*t.engine));
        break;
      }
      case FailureClass::Network: {
        auto& count = t.failures[d];
        if (count < UINT32_MAX) ++count;
        if (count >= t.timing.failure_limit) {
          VANTREL_EVENT(rt::log::Level::Info, detail::kSyncRunLogTarget,
                        "own_device_reach_forgotten", {"device", proto::id16_to_hex(d)},
                        {"failures", count});
          t.failures.erase(d);
          set_own_device_reach(*t.engine, d, std::nullopt);
          co_await t.host->device_reach_changed(d, std::nullopt);
        }
        break;
      }
      case FailureClass::Invalid: {
        const Instant now = rt::now();
        const auto last = t.refetch_times.find(d);
        if (last != t.refetch_times.end() &&
            now < instant_after(last->second, t.timing.refresh_age)) {
          break;
        }
        t.refetch_times[d] = now;
        auto fetched = co_await t.host->refetch_device_records(d);
        if (fetched) {
          if (!co_await install_refetched(t, std::move(*fetched))) break;
        }
        if (auto again = co_await run_session(t, d); again) {
          t.failures.erase(d);
          t.retry_deadlines.erase(d);
          synced.push_back(d);
        }
        break;
      }
      case FailureClass::Other:
        break;
    }
  }
  for (const auto& d : synced) (void)co_await t.ops.fetch_pass(d, t.engine, true);
  for (const auto& d : synced) (void)co_await t.ops.fetch_pass(d, t.engine, false);
  co_await t.host->after_round();
}

rt::awaitable<void> autosync_loop(std::shared_ptr<AutosyncTask> task) {
  AutosyncTask& t = *task;
  t.start_time = engine_now(*t.engine);
  co_await autosync_round(t, autosync_all_devices(*t.engine));
  co_await hub_step(t);
  {
    const Instant now = rt::now();
    t.full_deadline = instant_after(now, t.timing.pass_interval);
    t.debounce_deadline.reset();
    t.hub_deadline = instant_after(now, t.timing.handover_interval);
  }
  auto full_round = [&t]() -> rt::awaitable<void> {
    co_await autosync_round(t, autosync_all_devices(*t.engine));
    t.full_deadline = instant_after(rt::now(), t.timing.pass_interval);
  };
  for (;;) {
    Instant sleep = std::min(t.full_deadline, t.hub_deadline);
    if (t.debounce_deadline) sleep = std::min(sleep, *t.debounce_deadline);
    for (const auto& [d, at] : t.retry_deadlines) sleep = std::min(sleep, at);

    auto r = co_await rt::select(t.trigger.notified(), rt::sleep_until(sleep), t.events->recv());
    const bool triggered = r.get<0>().has_value();
    const bool woke = r.get<1>().has_value();
    auto& received = r.get<2>();

    if (triggered) {
      t.debounce_deadline.reset();
      co_await full_round();
    }
    if (woke) {
      const Instant now = rt::now();
      if (t.debounce_deadline && *t.debounce_deadline <= now) {
        t.debounce_deadline.reset();
        co_await autosync_round(t, autosync_recent_devices(*t.engine, t.timing.device_window));
      }
      if (t.full_deadline <= now) {
        co_await autosync_round(t, autosync_all_devices(*t.engine));
        t.full_deadline = instant_after(rt::now(), t.timing.pass_interval);
      }
      std::vector<proto::DeviceId> due;
      for (auto it = t.retry_deadlines.begin(); it != t.retry_deadlines.end();) {
        if (it->second <= now) {
          due.push_back(it->first);
          it = t.retry_deadlines.erase(it);
        } else {
          ++it;
        }
      }
      if (!due.empty()) co_await autosync_round(t, std::move(due));
      if (t.hub_deadline <= rt::now()) {
        co_await hub_step(t);
        t.hub_deadline = instant_after(rt::now(), t.timing.handover_interval);
      }
    }
    if (received) {
      if (!*received) {
        if (received->error().kind == rt::BroadcastRecvError::Closed) co_return;
        co_await full_round();
        continue;
      }
      const EngineEvent& event = **received;
      const std::uint8_t number = event.number();
      if (number == kHubChangedEvent || number == kReachForUnknownEvent) {
        t.hub_deadline = std::min(t.hub_deadline, instant_after(rt::now(), Duration::seconds(1)));
      } else if (event.get<engine_event::Changed>()) {
        if (!t.debounce_deadline) {
          t.debounce_deadline = instant_after(rt::now(), t.timing.change_delay);
        }
      } else if (const auto* reached = event.get<engine_event::OwnDeviceReached>()) {
        std::vector<proto::DeviceId> device(1, reached->device);
        PeerReach reach = reached->reach;
        co_await t.host->device_reach_changed(device[0], std::move(reach));
        t.failures.erase(device[0]);
        co_await autosync_round(t, std::move(device));
      }
    }
  }
}

std::pair<AutosyncTrigger, rt::TaskHandle<void>> spawn_autosync(EngineHandle engine,
                                                                AutosyncTiming timing,
                                                                std::shared_ptr<AutosyncHost> host,
                                                                AutosyncOps ops) {
  auto task = std::make_shared<AutosyncTask>();
  task->events.emplace(subscribe(*engine));
  task->engine = std::move(engine);
  task->timing = timing;
  task->host = std::move(host);
  task->ops = std::move(ops);
  AutosyncTrigger trigger = task->trigger;
  auto handle = rt::spawn("autosync", autosync_loop(std::move(task)));
  return {std::move(trigger), std::move(handle)};
}

std::pair<AutosyncTrigger, rt::TaskHandle<void>> spawn_autosync(
    EngineHandle engine, AutosyncTiming timing, std::shared_ptr<AutosyncHost> host) {
  return spawn_autosync(std::move(engine), timing, std::move(host), autosync_ops_default());
}

}  // namespace vantrel::mail
