/*
 * Keeps the engine's connections to other devices: dials them, registers them by node key,
 * remembers which reaches worked and hands incoming streams on. join_step reuses a live connection
 * or races dial workers, accept_loop takes what comes in, and both end in register_connection,
 * which starts a receive loop for the connection. connection_task finds out which own device
 * stands behind an announced reach. The shared state is in ConnectionState, where each group of
 * fields has its own mutex; no lock is held across a co_await.
 */
#include "vantrel/mail/delivery/connections.hpp"

#include <algorithm>
#include <exception>
#include <variant>

#include "vantrel/mail/delivery/peer_admission.hpp"
#include "vantrel/mail/delivery/peer_tables.hpp"
#include "vantrel/mail/delivery/senders.hpp"
#include "vantrel/net/endpoint.hpp"
#include "vantrel/proto/delivery/delivery_frame.hpp"
#include "vantrel/runtime/select.hpp"

namespace vantrel::mail {
namespace {

using WorkerResult = std::expected<std::pair<net::Connection, PeerReach>, DeliveryError>;

DeliveryError no_device() { return DeliveryError{delivery_error::NoDevice{}}; }

net::NetError net_failure(net::NetError::Kind kind, std::string text) {
  net::NetError e;
  e.kind = kind;
  e.text = std::move(text);
  return e;
}

// True while the transport is holding back dials to this key. Without an endpoint nothing is held.
bool dial_held(const DeliveryEngine& engine, const NodeKey& key) {
  if (!engine.endpoint || !engine.endpoint->shared()) return false;
  return net::dial_backoff_active(*engine.endpoint->shared(), key).has_value();
}

// Counts a running dial worker for as long as it lives.
struct WorkerCount {
  explicit WorkerCount(std::atomic<std::size_t>& n) : n_(n) { ++n_; }
  ~WorkerCount() { --n_; }
  // A copy would lower the counter a second time without having raised it.
  WorkerCount(const WorkerCount&) = delete;
  WorkerCount& operator=(const WorkerCount&) = delete;
  std::atomic<std::size_t>& n_;
};

// Reads and changes the registry, so the caller must hold connection_mutex.
void prune_closed(std::map<NodeKey, net::Connection>& connections) {
  std::erase_if(connections, [](const auto& e) { return net::connection_close_state(e.second); });
}

rt::awaitable<void> finish_with_status(DeliveryStream& stream, std::uint8_t code) {
  const proto::DeliveryFrame status = proto::delivery_status(proto::StatusCode::of(code));
  // Both results are dropped, because the exchange is over whether or not the peer gets the
  // status.
  auto written = co_await write_delivery_frame(stream, status);
  (void)written;
  (void)net::stream_finish(stream.stream);
}

// Until the inbound exchange is installed, a known device's frame is not taken: Status 0.
rt::awaitable<void> default_inbound(DeliveryStream stream) {
  auto frame = co_await read_delivery_frame(stream);
  // A stream that ended without a frame still gets the status; any other read error resets it
  // instead.
  if (!frame && !frame.error().is<delivery_error::StreamEnded>()) {
    reset_unread(stream);
    co_return;
  }
  co_await finish_with_status(stream, proto::StatusCode::kUnexpected);
}

// Wraps connection_worker so that each worker that is not aborted sends exactly one result, even
// after an exception. join_step relies on this when it counts the answers it waits for.
rt::awaitable<void> run_worker(EngineHandle engine, std::string address, NodeKey key,
                               std::vector<PeerReach> reaches, rt::Sender<WorkerResult> out) {
  WorkerResult r = std::unexpected(DeliveryError::task_failed());
  try {
    auto work = connection_worker(engine, std::move(address), key, std::move(reaches));
    r = co_await std::move(work);
  } catch (const rt::TaskAborted&) {
    throw;
  } catch (const std::exception&) {
    // An abnormal end drops this worker; the others go on.
  }
  (void)out.try_send(std::move(r));
}

// With nothing stored the answer is false, so a first reach always counts as new.
bool reach_fully_equal(const std::optional<PeerReach>& stored, const PeerReach& reach) {
  return stored && same_reach_and_hint(*stored, reach);
}

// The engine's own peer tables as the connection code reads them.
class TablesDirectory final : public PeerDirectory {
 public:
  explicit TablesDirectory(std::shared_ptr<const PeerTables> tables) : tables_(std::move(tables)) {}
  PeerIdentity identify(const NodeKey& key) const override {
    // Known devices are looked up first, so a key that is both known and pending is treated as
    // known. A key found in neither table gets the default identity.
    if (const auto device = peer_table_get(*tables_, key)) {
      const auto kind =
          is_own_device(*tables_, key) ? PeerIdentity::Kind::Own : PeerIdentity::Kind::Contact;
      return PeerIdentity{kind, device->address, device->device_id, {}};
    }
    if (const auto address = pending_peer_address(*tables_, key)) {
      return PeerIdentity{
          PeerIdentity::Kind::Pending, {}, {}, proto::Bytes(address->begin(), address->end())};
    }
    return {};
  }
  std::vector<OwnDevice> own_devices() const override {
    std::vector<OwnDevice> out;
    for (const auto& d : own_devices_all(*tables_)) {
      out.push_back(OwnDevice{d->device_id, node_key_of(d->identity)});
    }
    return out;
  }

 private:
  std::shared_ptr<const PeerTables> tables_;
};

// Builds the directory from the engine's tables on first use, unless set_peer_directory has
// already installed one. Setting it to null therefore brings the default back. The result is null
// only when there are no peer tables either, and callers check for that.
std::shared_ptr<const PeerDirectory> directory_of(DeliveryEngine& engine) {
  auto& s = connection_state(engine);
  std::lock_guard lock(s.slots_mutex);
  if (!s.directory && engine.peer_tables) {
    s.directory = std::make_shared<const TablesDirectory>(engine.peer_tables);
  }
  return s.directory;
}

}  // namespace

// Delegates so that both halves of one channel can be moved out of a single pair.
ConnectionState::ConnectionState()
    : ConnectionState(rt::channel<ContactFrameEvent>(kRequestsCapacity)) {}

ConnectionState::ConnectionState(
    std::pair<rt::Sender<ContactFrameEvent>, rt::Receiver<ContactFrameEvent>> channel)
    : requests(std::move(channel.first)), requests_receiver(std::move(channel.second)) {}

ConnectionState& connection_state(DeliveryEngine& engine) { return *engine.links; }

void set_peer_directory(DeliveryEngine& engine, std::shared_ptr<const PeerDirectory> directory) {
  auto& s = connection_state(engine);
  std::lock_guard lock(s.slots_mutex);
  s.directory = std::move(directory);
}

// inbound_stream copies the handler when it starts, so a change here affects later streams and not
// those already running.
void set_inbound_handler(DeliveryEngine& engine, InboundHandler handler) {
  auto& s = connection_state(engine);
  std::lock_guard lock(s.slots_mutex);
  s.inbound = std::move(handler);
}

PeerIdentity identify_peer(DeliveryEngine& engine, const NodeKey& key) {
  const auto directory = directory_of(engine);
  return directory ? directory->identify(key) : PeerIdentity{};
}

// There is one receiver, so the first caller gets it and later calls get nullopt.
std::optional<rt::Receiver<ContactFrameEvent>> take_requests_receiver(DeliveryEngine& engine) {
  auto& s = connection_state(engine);
  std::lock_guard lock(s.requests_receiver_mutex);
  return std::exchange(s.requests_receiver, std::nullopt);
}

// Empty means that the notice was queued; otherwise the value is the status code to refuse with.
// It never waits for room: a full queue is answered with busy at once. The leading 0 in the event
// sets this apart from the card events below, which carry 1.
std::optional<std::uint8_t> forward_inbound_notice(DeliveryEngine& engine, const NodeKey& key,
                                                   proto::Bytes payload) {
  ContactFrameEvent e{0, key, std::move(payload), {}, engine_now(engine)};
  if (!connection_state(engine).requests.try_send(std::move(e))) return proto::StatusCode::kBusy;
  return std::nullopt;
}

std::optional<std::uint8_t> forward_inbound_record(DeliveryEngine& engine, const NodeKey& key,
                                                   proto::Bytes pending_value,
                                                   const proto::ContactCard& card) {
  auto bytes = proto::encode_versioned(card);
  // A card that cannot be encoded is refused before anything is queued.
  if (!bytes) return proto::StatusCode::kUnexpected;
  ContactFrameEvent e{1, key, std::move(*bytes), std::move(pending_value), engine_now(engine)};
  if (!connection_state(engine).requests.try_send(std::move(e))) return proto::StatusCode::kBusy;
  return std::nullopt;
}

// ---- the registry -------------------------------------------------------------------------------

void register_connection(const EngineHandle& engine, net::Connection connection) {
  auto& s = connection_state(*engine);
  const NodeKey key = net::connection_peer_key(connection);
  {
    // Declared before the lock so that it is destroyed after the unlock: dropping the replaced
    // connection then does not happen under connection_mutex.
    net::Connection old;
    std::lock_guard lock(s.connection_mutex);
    prune_closed(s.connections);
    auto [it, inserted] = s.connections.try_emplace(key, connection);
    if (!inserted) old = std::exchange(it->second, connection);
  }
  const PeerIdentity peer = identify_peer(*engine, key);
  // Only contacts get a connected mark, and a new connection to an own device does not signal a
  // status change.
  if (peer.kind != PeerIdentity::Kind::Own) {
    if (peer.kind == PeerIdentity::Kind::Contact) {
      const std::uint64_t now = engine_now(*engine);
      std::lock_guard lock(s.status_mutex);
      status_mark_connected(s.status, peer.address, now);
    }
    notify_status_changed(*engine);
  }
  // The receive loop is what takes the peer's streams, so this has to be called from within a
  // running runtime. The connection is moved here because this is its last use.
  if (const auto runtime = rt::Handle::current()) {
    runtime->spawn("connection_recv", connection_recv_loop(engine, std::move(connection)));
  }
}

// The order of the keys is the order of preference. A closed connection is passed over but left in
// place; register_connection and the receive loop do the removing.
std::optional<net::Connection> live_connection_for(DeliveryEngine& engine,
                                                   const std::vector<NodeKey>& keys) {
  auto& s = connection_state(engine);
  std::lock_guard lock(s.connection_mutex);
  for (const auto& key : keys) {
    const auto it = s.connections.find(key);
    if (it != s.connections.end() && !net::connection_close_state(it->second)) return it->second;
  }
  return std::nullopt;
}

// Closed connections not yet swept out are counted too.
std::size_t registered_connections(DeliveryEngine& engine) {
  auto& s = connection_state(engine);
  std::lock_guard lock(s.connection_mutex);
  return s.connections.size();
}

// ---- the reach memory ---------------------------------------------------------------------------

void note_announced_reach(DeliveryEngine& engine, const std::string& address,
                          const PeerReach& reach) {
  const std::uint64_t now = engine_now(engine);
  auto& s = connection_state(engine);
  std::lock_guard lock(s.reach_mutex);
  record_announced(s.reach_memory[address], reach, now);
}

void note_reached_reach(DeliveryEngine& engine, const std::string& address, const NodeKey& key,
                        const PeerReach& reach) {
  const std::uint64_t now = engine_now(engine);
  auto& s = connection_state(engine);
  std::lock_guard lock(s.reach_mutex);
  push_recent_entry(s.reach_memory[address], key, reach, now);
}

// Considers announced reaches only, so an address with nothing but reached entries gives nullopt,
// just like an unknown one.
std::optional<PeerReach> latest_dial_target(DeliveryEngine& engine, const std::string& address) {
  auto& s = connection_state(engine);
  std::lock_guard lock(s.reach_mutex);
  const auto it = s.reach_memory.find(address);
  if (it == s.reach_memory.end() || it->second.announced.empty()) return std::nullopt;
  return it->second.announced.front().reach;
}

std::optional<PeerRoutes> peer_routes(DeliveryEngine& engine, const std::string& address) {
  auto& s = connection_state(engine);
  std::lock_guard lock(s.reach_mutex);
  const auto it = s.reach_memory.find(address);
  if (it == s.reach_memory.end()) return std::nullopt;
  return it->second;
}

// Lists the remembered reaches for the key first and then the admitted relays as a fallback. If
// memory gives a reach with only relay R1 and the admitted relays are R1 and R2, the result is R1,
// R2.
std::vector<PeerReach> dial_targets_for_contact(DeliveryEngine& engine, const std::string& address,
                                                const NodeKey& key) {
  const std::uint64_t now = engine_now(engine);
  std::vector<PeerReach> out;
  {
    auto& s = connection_state(engine);
    std::lock_guard lock(s.reach_mutex);
    if (const auto it = s.reach_memory.find(address); it != s.reach_memory.end()) {
      out = targets_for_key(it->second, key, now);
    }
  }
  for (const auto& relay : engine.admitted_relays) {
    // A relay of length 256 is still used, one of 257 is left out.
    if (relay.size() > 256) continue;
    PeerReach r;
    r.relay = relay;
    // The comparison covers the whole reach, so a remembered entry with the same relay plus direct
    // addresses does not suppress the relay-only one.
    if (std::find(out.begin(), out.end(), r) == out.end()) out.push_back(std::move(r));
  }
  return out;
}

// ---- dialling -----------------------------------------------------------------------------------

rt::awaitable<net::NetResult<net::Connection>> open_connection_timed(EngineHandle engine,
                                                                     net::PeerAddr target) {
  if (!engine->endpoint) {
    auto failure = net_failure(net::NetError::Kind::Config, "no endpoint");
    co_return std::unexpected(std::move(failure));
  }
  auto dial = net::open_connection(*engine->endpoint, std::move(target));
  const auto window = to_chrono(engine->config.exchange_timeout);
  // When the configured timeout gives no window, the dial is awaited without a limit of its own
  // here.
  if (!window) co_return co_await std::move(dial);
  auto r = co_await rt::with_timeout(std::move(dial), *window);
  if (!r) {
    // The callers depend on this kind: connection_worker moves on to the next reach after a
    // timeout, and connection_task gives up.
    auto failure = net_failure(net::NetError::Kind::TimedOut, {});
    co_return std::unexpected(std::move(failure));
  }
  co_return std::move(*r);
}

// Tries the reaches of one key in turn and returns the first connection with the reach that
// produced it. Say the first of three times out and is forgotten, and the second fails and puts
// the key on hold: it is noted as failed and the third is not tried. On failure the last error is
// returned, or NoDevice for an empty list.
rt::awaitable<std::expected<std::pair<net::Connection, PeerReach>, DeliveryError>>
connection_worker(EngineHandle engine, std::string address, NodeKey key,
                  std::vector<PeerReach> reaches) {
  auto& s = connection_state(*engine);
  WorkerCount counted(s.dial_workers);
  std::optional<DeliveryError> last;
  // Uses find and not operator[], so that forgetting never creates a memory entry for the address.
  const auto forget = [&](const PeerReach& reach) {
    std::lock_guard lock(s.reach_mutex);
    if (const auto it = s.reach_memory.find(address); it != s.reach_memory.end()) {
      forget_reached(it->second, key, reach);
    }
  };
  for (const auto& reach : reaches) {
    auto dial = open_connection_timed(engine, dial_target_for(key, reach));
    auto c = co_await std::move(dial);
    if (c) co_return std::pair{std::move(*c), reach};
    const net::NetError& e = c.error();
    // The hold is on the key and not on this reach, so the other reaches would meet it too.
    // Nothing is forgotten, as this reach was not really tried.
    if (e.kind == net::NetError::Kind::DialHeld) co_return std::unexpected(delivery_error_from(e));
    last = delivery_error_from(e);
    // This dial has just brought on a hold for the key. The reach is recorded as failed rather
    // than forgotten, and the worker stops.
    if (e.kind != net::NetError::Kind::TimedOut && dial_held(*engine, key)) {
      const std::uint64_t now = engine_now(*engine);
      std::lock_guard lock(s.reach_mutex);
      push_failed_entry(s.reach_memory[address], key, reach, now);
      co_return std::unexpected(std::move(*last));
    }
    forget(reach);
  }
  co_return std::unexpected(last ? std::move(*last) : no_device());
}

// Returns a connection to any one of the address's keys. A live one is used at once; otherwise one
// worker per candidate key dials in parallel and the first success wins. The winner is recorded in
// the reach memory and registered before it is returned.
rt::awaitable<std::expected<net::Connection, DeliveryError>> join_step(EngineHandle engine,
                                                                       std::string address,
                                                                       std::vector<NodeKey> keys) {
  if (auto live = live_connection_for(*engine, keys)) co_return std::move(*live);
  auto& s = connection_state(*engine);
  std::vector<DialCandidate> candidates;
  {
    const std::uint64_t now = engine_now(*engine);
    std::lock_guard lock(s.reach_mutex);
    const auto it = s.reach_memory.find(address);
    // With no memory of the address there is nowhere to dial, so this fails without starting a
    // worker.
    if (it == s.reach_memory.end()) co_return std::unexpected(no_device());
    candidates = join_candidates(it->second, keys, now,
                                 [&](const NodeKey& k) { return dial_held(*engine, k); });
  }
  if (candidates.empty()) co_return std::unexpected(no_device());
  const auto runtime = rt::Handle::current();
  if (!runtime) co_return std::unexpected(DeliveryError::task_failed());

  // Each worker holds its own sender, and the local one is dropped after the spawns. recv can then
  // report the end once all workers are gone, instead of waiting forever.
  auto [tx, rx] = rt::unbounded_channel<WorkerResult>();
  std::vector<rt::TaskHandle<void>> workers;
  for (auto& c : candidates) {
    workers.push_back(runtime->spawn("connection_worker",
                                     run_worker(engine, address, c.key, std::move(c.reaches), tx)));
  }
  { auto closing = std::move(tx); }
  std::optional<DeliveryError> last;
  std::optional<std::pair<net::Connection, PeerReach>> won;
  try {
    // Waits for at most one result per worker. With three workers, a failure followed by a success
    // ends the loop after two receives, and the third worker is aborted below.
    for (std::size_t left = workers.size(); left > 0 && !won; --left) {
      auto r = co_await rx.recv();
      if (!r) break;
      if (*r) {
        won = std::move(**r);
      } else if (!r->error().is<delivery_error::TaskFailed>()) {
        last = std::move(r->error());
      }
    }
  } catch (const rt::TaskAborted&) {
    for (auto& w : workers) w.abort();
    throw;
  }
  // The losers are aborted and awaited, so none is left dialling once this returns.
  for (auto& w : workers) w.abort();
  for (auto& w : workers) {
    auto j = co_await w.join();
    (void)j;
  }
  if (!won) co_return std::unexpected(last ? std::move(*last) : no_device());
  // The worker's result carries no key, so it is read from the connection itself.
  const NodeKey peer_key = net::connection_peer_key(won->first);
  {
    const std::uint64_t now = engine_now(*engine);
    std::lock_guard lock(s.reach_mutex);
    push_recent_entry(s.reach_memory[address], peer_key, won->second, now);
  }
  register_connection(engine, won->first);
  co_return std::move(won->first);
}

// Handles an announced reach that does not say which own device it belongs to. It takes a recently
// confirmed key, or else dials the reach with each candidate key until one is confirmed, then
// notes the device as seen and sends OwnDeviceReached. It ends silently when no own device can be
// confirmed.
rt::awaitable<void> connection_task(EngineHandle engine, PeerReach reach) {
  const auto directory = directory_of(*engine);
  auto& s = connection_state(*engine);
  if (!directory) co_return;
  const auto own = directory->own_devices();
  if (own.empty()) co_return;
  // Taken once and used throughout, so entries written after slow dials still carry the start
  // time.
  const std::uint64_t now = engine_now(*engine);
  std::vector<NodeKey> candidates;
  std::optional<NodeKey> k0;
  {
    std::lock_guard lock(s.own_routes_mutex);
    // The confirmed key is looked up before the announcement refreshes its entry: otherwise
    // every announcement would keep a confirmation alive and the device would never be dialled
    // again to check it.
    k0 = recent_reached_key(s.own_routes, reach, now);
    record_announced(s.own_routes, reach, now);
    for (const auto& d : own) {
      // connection_mutex is taken here while own_routes_mutex is held. Code that takes both must
      // keep this order, or two tasks can block each other.
      const bool live = live_connection_for(*engine, {d.key}).has_value();
      // A device that is connected and was reached over a different reach is not behind this one,
      // so it is not dialled.
      if (live && reached_elsewhere(s.own_routes, d.key, reach, now)) continue;
      candidates.push_back(d.key);
    }
    std::sort(candidates.begin(), candidates.end());
  }
  // With a confirmed key the dialling is skipped entirely.
  if (!k0) {
    for (const auto& key : candidates) {
      if (dial_held(*engine, key)) continue;
      const net::PeerAddr target = dial_target_for(key, reach);
      auto dial = open_connection_timed(engine, target);
      auto c = co_await std::move(dial);
      if (!c) {
        // Every candidate is dialled at the same reach, so a timeout ends the whole task instead
        // of spending another window on the next key. No failed entry is written. Other errors
        // mark only this key as failed and move on.
        if (c.error().kind == net::NetError::Kind::TimedOut) co_return;
        std::lock_guard lock(s.own_routes_mutex);
        push_failed_entry(s.own_routes, key, reach, now);
        continue;
      }
      // Confirmed when the connection's path runs over one of the target's addresses.
      const auto watch = c->quic().path_watch();
      // A direct path has to end at one of the announced addresses; otherwise the path's relay
      // must be the announced one. A connection over some other route shows that the device is
      // alive, but not that it is at this reach.
      const auto over_target = [&](const net::quic::SelectedPath& p) {
        if (p.kind == net::quic::PathKind::Direct) {
          return std::find(target.direct.begin(), target.direct.end(), p.remote) !=
                 target.direct.end();
        }
        return target.relay_url && target.relay_url->text == p.relay_url;
      };
      bool confirmed = over_target(watch.get());
      // One deadline for all path changes, not renewed by each. If the path changes at 200 ms and
      // again at 400 ms without matching, 100 ms are left before the key counts as unconfirmed.
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
      auto seen = watch.get();
      while (!confirmed) {
        auto next = co_await watch.changed(seen, until);
        if (!next) break;
        seen = *next;
        confirmed = over_target(seen);
      }
      {
        std::lock_guard lock(s.own_routes_mutex);
        if (confirmed) {
          push_recent_entry(s.own_routes, key, reach, now);
        } else {
          push_failed_entry(s.own_routes, key, reach, now);
        }
      }
      // Registered even when unconfirmed: the reach was not proved, but the connection to the
      // device itself works and can be used.
      register_connection(engine, *c);
      if (confirmed) {
        k0 = key;
        break;
      }
    }
    if (!k0) co_return;
  }
  const PeerIdentity peer = directory->identify(*k0);
  // A remembered key may belong to a device that is no longer one of the user's own, so the
  // directory is asked again.
  if (peer.kind != PeerIdentity::Kind::Own) co_return;
  {
    std::lock_guard lock(s.own_last_seen_mutex);
    // This is the time that own_device_seen_within compares against, and so what hub_reachable
    // depends on when there is no live connection.
    s.own_last_seen[peer.device] = now;
  }
  std::optional<PeerReach> stored;
  {
    std::lock_guard lock(s.own_reach_mutex);
    if (const auto it = s.own_reach.find(peer.device); it != s.own_reach.end()) {
      stored = it->second;
    }
  }
  const Instant instant = rt::now();
  {
    std::lock_guard lock(s.own_reach_events_mutex);
    const auto it = s.own_reach_events.find(peer.device);
    // Holds back a repeat of the stored reach within 15 seconds; a changed reach goes out at once.
    // A repeat held back does not move the time: with the same reach at 0, 10 and 20 s, the first
    // and third send an event and the second does not. While no reach is stored for the device,
    // nothing is held back.
    if (reach_fully_equal(stored, reach) && it != s.own_reach_events.end() &&
        instant - it->second < std::chrono::seconds(15)) {
      co_return;
    }
    s.own_reach_events[peer.device] = instant;
  }
  engine_event::OwnDeviceReached reached{reach, peer.device};
  send_event(*engine, EngineEvent{std::move(reached)});
}

// ---- own devices --------------------------------------------------------------------------------

bool own_device_seen_within(DeliveryEngine& engine, const proto::DeviceId& device,
                            std::uint64_t secs) {
  const auto directory = directory_of(engine);
  auto& s = connection_state(engine);
  if (directory) {
    for (const auto& d : directory->own_devices()) {
      if (d.device == device && live_connection_for(engine, {d.key})) return true;
    }
  }
  const std::uint64_t now = engine_now(engine);
  std::lock_guard lock(s.own_last_seen_mutex);
  const auto it = s.own_last_seen.find(device);
  return it != s.own_last_seen.end() && reach_age(it->second, now) <= secs;
}

// An empty reach removes the entry, after which own_peer_devices lists the device only while it
// has a live connection.
void set_own_device_reach(DeliveryEngine& engine, const proto::DeviceId& device,
                          std::optional<PeerReach> reach) {
  auto& s = connection_state(engine);
  std::lock_guard lock(s.own_reach_mutex);
  if (reach) {
    s.own_reach[device] = std::move(*reach);
  } else {
    s.own_reach.erase(device);
  }
}

std::vector<proto::DeviceId> own_devices_seen_within(DeliveryEngine& engine, std::uint64_t secs) {
  const auto directory = directory_of(engine);
  auto& s = connection_state(engine);
  std::map<proto::DeviceId, std::uint64_t> seen;
  {
    std::lock_guard lock(s.own_last_seen_mutex);
    // A copy is taken so that own_last_seen_mutex is released before live_connection_for locks the
    // registry for each device.
    seen = s.own_last_seen;
  }
  std::vector<proto::DeviceId> out;
  if (!directory) return out;
  const std::uint64_t now = engine_now(engine);
  for (const auto& d : directory->own_devices()) {
    const auto it = seen.find(d.device);
    if (live_connection_for(engine, {d.key}) ||
        (it != seen.end() && reach_age(it->second, now) <= secs)) {
      out.push_back(d.device);
    }
  }
  return out;
}

std::optional<PeerReach> own_device_reach(DeliveryEngine& engine, const proto::DeviceId& device) {
  auto& s = connection_state(engine);
  std::lock_guard lock(s.own_reach_mutex);
  const auto it = s.own_reach.find(device);
  if (it == s.own_reach.end()) return std::nullopt;
  return it->second;
}

// Lists the own devices worth trying now, those with a stored reach or a live connection, in
// directory order. catch_up_own_devices starts from this list.
std::vector<proto::DeviceId> own_peer_devices(DeliveryEngine& engine) {
  const auto directory = directory_of(engine);
  auto& s = connection_state(engine);
  std::map<proto::DeviceId, PeerReach> reach;
  {
    std::lock_guard lock(s.own_reach_mutex);
    reach = s.own_reach;
  }
  std::vector<proto::DeviceId> out;
  if (!directory) return out;
  for (const auto& d : directory->own_devices()) {
    if (reach.contains(d.device) || live_connection_for(engine, {d.key})) out.push_back(d.device);
  }
  return out;
}

// ---- inbound ------------------------------------------------------------------------------------

rt::awaitable<void> accept_loop(EngineHandle engine) {
  if (!engine->endpoint) co_return;
  for (;;) {
    auto item = co_await net::endpoint_accept(*engine->endpoint);
    if (!item) co_return;
    if (auto* request = std::get_if<net::AcceptedRequest>(&*item)) {
      (void)forward_inbound_notice(*engine, request->peer_key, std::move(request->payload));
      continue;
    }
    auto connection = std::get<net::Connection>(std::move(*item));
    // Identified before the connection is moved into the registry. Registration comes before
    // ensure_sender so that the sender can find the connection there.
    const PeerIdentity peer = identify_peer(*engine, net::connection_peer_key(connection));
    register_connection(engine, std::move(connection));
    if (peer.kind == PeerIdentity::Kind::Contact || peer.kind == PeerIdentity::Kind::Own) {
      // The device has just reached this one: its retry waited for a dial (a back-off, or the
      // transport's hold after a dial that met another device's key), and no dial is needed now.
      // The sender goes over the new connection at once.
      drop_retry(*engine, peer.address, peer.device);
      ensure_sender(engine, peer.address);
    }
  }
}

// Takes streams from one connection until it closes or the peer turns out to be a stranger. Each
// stream gets a task of its own, so a slow exchange does not block the next.
rt::awaitable<void> connection_recv_loop(EngineHandle engine, net::Connection connection) {
  const NodeKey key = net::connection_peer_key(connection);
  auto& s = connection_state(*engine);
  for (;;) {
    auto accepted = co_await net::accept_data_stream(connection);
    if (!accepted) break;
    // Looked up again for each stream, so a pending peer that has since become a contact is
    // treated as one from its next stream on, without reconnecting.
    const PeerIdentity peer = identify_peer(*engine, key);
    const auto runtime = rt::Handle::current();
    if (!runtime) break;
    if (peer.kind == PeerIdentity::Kind::Contact || peer.kind == PeerIdentity::Kind::Own) {
      runtime->spawn("inbound_stream", inbound_stream(engine, peer, key, std::move(*accepted)));
    } else if (peer.kind == PeerIdentity::Kind::Pending) {
      runtime->spawn("inbound_stream_b",
                     inbound_stream_b(engine, peer.pending_value, key, std::move(*accepted)));
    } else {
      // Neither known nor pending: the connection goes, so strangers cannot fill the registry.
      // Closed with the admission code at once (no notice first), so the peer reads code 3.
      connection.quic().close(net::kCloseRefused);
      break;
    }
  }
  {
    std::lock_guard lock(s.connection_mutex);
    const auto it = s.connections.find(key);
    // The entry may by now be a newer connection from the same peer. Checking that the registered
    // one is closed keeps the end of an old loop from removing its live successor.
    if (it != s.connections.end() && net::connection_close_state(it->second)) {
      s.connections.erase(it);
    }
  }
  notify_status_changed(*engine);
}

rt::awaitable<void> inbound_stream(EngineHandle engine, PeerIdentity peer, NodeKey key,
                                   net::FrameStream stream) {
  InboundHandler handler;
  {
    auto& s = connection_state(*engine);
    std::lock_guard lock(s.slots_mutex);
    // Copied under the lock and run outside it, since an exchange can last long and slots_mutex is
    // also needed to identify peers.
    handler = s.inbound;
  }
  DeliveryStream ds = frame_with_timeout(std::move(stream), engine->config.exchange_timeout);
  try {
    if (handler) {
      auto run = handler(engine, std::move(peer), key, std::move(ds));
      co_await std::move(run);
    } else {
      auto run = default_inbound(std::move(ds));
      co_await std::move(run);
    }
  } catch (const rt::TaskAborted&) {
    throw;
  } catch (const std::exception&) {
    // A failed exchange ends its stream only.
  }
}

// Serves a peer whose key is only pending: it reads one frame, accepts a contact card or a request
// payload into the requests queue, and refuses anything else. pending_value travels only with a
// card. A peer that is accepted sees the stream finish without a status.
rt::awaitable<void> inbound_stream_b(EngineHandle engine, proto::Bytes pending_value, NodeKey key,
                                     net::FrameStream stream) {
  DeliveryStream ds = frame_with_timeout(std::move(stream), engine->config.exchange_timeout);
  auto frame = co_await read_delivery_frame(ds);
  if (!frame) {
    // No status is sent when the frame could not be read; the stream is just reset.
    reset_unread(ds);
    co_return;
  }
  std::optional<std::uint8_t> refused;
  if (const auto* card = std::get_if<proto::DeliveryFrame::RequestCard>(&frame->kind)) {
    refused = forward_inbound_record(*engine, key, std::move(pending_value), *card->card);
  } else if (const auto* payload =
                 std::get_if<proto::DeliveryFrame::RequestPayload>(&frame->kind)) {
    proto::Bytes bytes(payload->data->bytes().begin(), payload->data->bytes().end());
    refused = forward_inbound_notice(*engine, key, std::move(bytes));
  } else {
    refused = proto::StatusCode::kUnexpected;
  }
  if (refused) {
    co_await finish_with_status(ds, *refused);
  } else {
    (void)net::stream_finish(ds.stream);
  }
}

}  // namespace vantrel::mail
