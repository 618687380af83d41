/*
 * Connects the presence table to the running engine. Incoming presence is recorded under the
 * status mutex and may start a dial worker, and the change notification then wakes a long-running
 * task that recomputes statuses, sends events and sleeps until the next wake-up. Other coroutines
 * push the audience and watch list to the presence service and, when the user hides, close idle
 * connections to contacts. Shared state sits behind separate mutexes for status, connections,
 * dialling and senders; these are held only for short blocks and released before any await.
 */
#include "vantrel/mail/delivery/status_task.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <set>
#include <string_view>
#include <unordered_set>

#include "vantrel/mail/delivery/connections.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/delivery/engine_peers.hpp"
#include "vantrel/mail/delivery/senders.hpp"
#include "vantrel/mail/store/contact_book.hpp"
#include "vantrel/net/presence.hpp"
#include "vantrel/proto/identity/user_address.hpp"
#include "vantrel/runtime/select.hpp"

namespace vantrel::mail {
namespace {

using namespace std::chrono_literals;

net::PresenceIdSet presence_ids_of(const std::vector<UserDigest>& digests) {
  return net::PresenceIdSet(digests.begin(), digests.end());
}

std::optional<net::PresenceIdSet> presence_audience_of(const StatusAudience& audience) {
  // No audience and an empty audience stay distinct: the first means status is hidden, the second
  // that it is shown but nobody qualifies.
  if (!audience) return std::nullopt;
  return presence_ids_of(*audience);
}

std::vector<NodeKey> node_keys_of(const ContactEntry& entry) {
  std::vector<NodeKey> keys;
  keys.reserve(entry.devices.size());
  for (const auto& d : entry.devices) keys.push_back(d->node_key);
  return keys;
}

// User digests are hash outputs: their first bytes are already uniform.
struct DigestHash {
  std::size_t operator()(const UserDigest& d) const noexcept {
    std::size_t h;
    // Copying the bytes avoids reading the digest through a pointer that may not be aligned for
    // size_t.
    std::memcpy(&h, d.data(), sizeof h);
    return h;
  }
};

// The addresses kept out of the audience whatever the directory says.
struct Excluded {
  std::set<std::string> blocked;
  std::set<std::string> deleted;
  bool contains(const std::string& a) const { return blocked.contains(a) || deleted.contains(a); }
};

StatusAudience audience_under_lock(DeliveryEngine& engine, const Excluded& excluded) {
  auto& s = connection_state(engine);
  // The enabled flag is tested and the list built under one lock, so the list can't be started for
  // a status that was already hidden.
  std::lock_guard lock(s.status_mutex);
  if (!s.status.enabled) return std::nullopt;
  const auto dir = contact_directory(*engine.peer_tables);
  std::vector<UserDigest> out;
  out.reserve(dir->by_address.size());
  for (const auto& [address, entry] : dir->by_address) {
    if (entry.on_hold || excluded.contains(address)) continue;
    out.push_back(entry.user_digest);
  }
  std::sort(out.begin(), out.end());
  // `unique` removes only neighbours, hence the sort before it; each digest then appears once even
  // if several addresses share it.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Leaves the dial-in-progress set however the worker ends (an abort included).
struct DialingMark {
  EngineHandle engine;
  std::string address;
  DialingMark(EngineHandle e, std::string a) : engine(std::move(e)), address(std::move(a)) {}
  // A copy would erase the address a second time when destroyed, perhaps while another worker for
  // it is running, so copying is ruled out.
  DialingMark(const DialingMark&) = delete;
  DialingMark& operator=(const DialingMark&) = delete;
  ~DialingMark() {
    auto& s = connection_state(*engine);
    {
      // The lock covers only the erase; the notification goes out after it is released.
      std::lock_guard lock(s.status_dial_mutex);
      s.status_dialling.erase(address);
    }
    notify_status_changed(*engine);
  }
};

}  // namespace

void set_own_user_digest(DeliveryEngine& engine, const UserDigest& digest) {
  auto& s = connection_state(engine);
  std::lock_guard lock(s.status_mutex);
  s.own_user_digest = digest;
}

// Builds one input per directory address by joining three sources: the directory, its watch list
// and the registered connections. It takes the connection mutex itself, and callers run it before
// they take the status mutex, so the two are not nested.
std::vector<StatusInput> status_contact_list(DeliveryEngine& engine) {
  const auto dir = contact_directory(*engine.peer_tables);
  std::unordered_set<UserDigest, DigestHash> watched;
  watched.reserve(dir->watch_list.size());
  for (const WatchEntry& w : dir->watch_list) watched.insert(w.user_digest);
  // A contact is connected when a live registered connection belongs to one of its devices:
  // found from the few registered keys rather than from every device of every contact.
  std::vector<NodeKey> live;
  {
    auto& s = connection_state(engine);
    // Only the keys are copied under the lock; matching them to contacts happens afterwards
    // without holding up other users of the connections.
    std::lock_guard lock(s.connection_mutex);
    for (const auto& [key, connection] : s.connections) {
      if (!net::connection_close_state(connection)) live.push_back(key);
    }
  }
  // The views point into device records owned by `dir`, which therefore has to stay alive until
  // the loop below is done.
  std::unordered_set<std::string_view> connected;
  for (const NodeKey& key : live) {
    // A live key with no device in the directory marks no contact as connected.
    if (const SharedPeerDevice* device = dir->by_node_key.find(key))
      connected.insert((*device)->address);
  }
  std::vector<StatusInput> out;
  out.reserve(dir->by_address.size());
  for (const auto& [address, entry] : dir->by_address) {
    StatusInput in;
    in.address = address;
    in.connected = !connected.empty() && connected.contains(address);
    in.on_hold = entry.on_hold;
    in.watched = watched.contains(entry.user_digest);
    out.push_back(std::move(in));
  }
  return out;
}

rt::awaitable<StatusAudience> status_audience(EngineHandle engine) {
  // The exclusions are copied out so that the read guard is gone before the status mutex is taken.
  // That part is a plain function, so no mutex is held across a suspension.
  Excluded excluded;
  {
    auto state = co_await engine->contacts->state.read();
    excluded.blocked = state->book.blocked;
    for (const auto& [address, at] : state->book.deleted) excluded.deleted.insert(address);
  }
  co_return audience_under_lock(*engine, excluded);
}

std::vector<std::pair<ContactStatus, std::string>> contact_status_snapshot(DeliveryEngine& engine) {
  const auto inputs = status_contact_list(engine);
  const std::uint64_t now = engine_now(engine);
  auto& s = connection_state(engine);
  std::lock_guard lock(s.status_mutex);
  // This ticks the shared table as a side effect, but the reported statuses stay untouched and
  // status_step still sends its events.
  return status_compute(s.status, inputs, now);
}

std::vector<net::RendezvousPeer> presence_watch_peers(const PeerTables& tables) {
  const std::vector<WatchEntry> list = presence_watch_list(tables);
  std::vector<net::RendezvousPeer> out;
  out.reserve(list.size());
  for (const WatchEntry& w : list) out.push_back({w.user_digest, crypto::Key32(w.watch_key)});
  return out;
}

DevicesByAddress book_devices_by_address(const ContactKeyBook& book, const ContactsState& state) {
  // Takes the union of the confirmed devices, both device lists and any pending change, so a
  // device named in just one of them still counts. Confirmed {1, 2} with a pending list {2, 3}
  // gives {1, 2, 3}.
  const auto devices_of = [](const proto::ContactKeyEntry& e) {
    std::set<proto::DeviceId> ids(e.confirmed_devices.begin(), e.confirmed_devices.end());
    for (const auto& d : e.device_list.devices.items()) ids.insert(d.device_id);
    for (const auto& d : e.confirmed_device_list.devices.items()) ids.insert(d.device_id);
    if (e.pending_change) {
      for (const auto& d : e.pending_change->device_list.devices.items()) ids.insert(d.device_id);
    }
    return std::vector<proto::DeviceId>(ids.begin(), ids.end());
  };
  DevicesByAddress out;
  for (const auto& [handle, e] : book) {
    std::string address(e.address.view());
    if (!state.book.deleted.contains(address)) out.emplace(std::move(address), devices_of(e));
  }
  // A contact record whose text is not its entry's (the rebuild skips it) keeps the entry's
  // devices under its own text too: mail queued to it stays.
  for (const auto& [text, record] : state.contacts) {
    // Entries from the first pass win, and deleted contacts are left out here as well.
    if (out.contains(text) || state.book.deleted.contains(text)) continue;
    const auto address = proto::parse_user_address(text);
    if (!address) continue;
    // The lookup goes by handle, not by text, which is how a record whose text differs from its
    // entry's still finds the devices.
    const auto found = book.find(address->handle);
    if (found != book.end()) out.emplace(text, devices_of(found->second));
  }
  return out;
}

rt::awaitable<StoreJobResult<std::vector<std::string>>> save_contacts_from_key_book(
    EngineHandle engine) {
  const std::vector<proto::DeviceId> own = own_device_ids(*engine->peer_tables);
  std::set<proto::DeviceId> keep;
  DevicesByAddress devices;
  {
    // Both guards are held together so that the keep set and the device map describe the same
    // moment. They end with this block, before the save job is awaited.
    auto keys = co_await engine->contacts->keys.read();
    auto state = co_await engine->contacts->state.read();
    keep = device_keep_set(*keys, own);
    devices = book_devices_by_address(*keys, *state);
  }
  co_return co_await save_contact_book_job(engine_job_context(engine), engine->contacts,
                                           std::move(keep), std::move(devices));
}

// The order matters: the watch list is read from the tables after the rebuild, and peers are
// settled only after the save has named them. Each result is dropped on purpose, so a failure in
// one step doesn't stop the later ones.
rt::awaitable<void> peer_status_update(EngineHandle engine) {
  auto rebuilt = co_await refresh_contact_directory(engine);
  (void)rebuilt;  // a failed rebuild keeps the old directory
  if (engine->presence) {
    auto peers = presence_watch_peers(*engine->peer_tables);
    auto sent = co_await net::presence_set_watch_list(engine->presence->commands, std::move(peers));
    (void)sent;
  }
  // What survives the prune comes from the key book itself, not from the tables the rebuild
  // filtered: a contact it skipped keeps its sessions and queued copies.
  auto saved = co_await save_contacts_from_key_book(engine);
  // Without a saved outcome there are no peers to settle, but the change signal, audience and
  // notification below still go out.
  if (saved.outcome) {
    std::vector<std::string> peers = std::move(*saved.outcome);
    std::sort(peers.begin(), peers.end());
    // Each peer is settled once even if the job names it repeatedly: b, a, b becomes a, b.
    peers.erase(std::unique(peers.begin(), peers.end()), peers.end());
    for (std::string& peer : peers) {
      auto settled = co_await settle_peer_deliveries(engine, std::move(peer));
      (void)settled;
    }
  }
  signal_change(*engine);
  if (engine->presence) {
    auto audience = co_await status_audience(engine);
    auto ids = presence_audience_of(audience);
    auto sent =
        co_await net::presence_set_watch_token_peers(engine->presence->commands, std::move(ids));
    (void)sent;
  }
  notify_status_changed(*engine);
}

rt::awaitable<void> publish_status(EngineHandle engine, bool show) {
  bool was_shown = false;
  {
    auto& s = connection_state(*engine);
    std::lock_guard lock(s.status_mutex);
    // The old value is read under the same lock that sets the new one, so two concurrent calls to
    // hide can't both see the change from shown to hidden.
    was_shown = s.status.enabled;
    set_status_tracking(s.status, show);
  }
  // The new audience goes out before connections are closed; when hiding, it is the absent one.
  co_await status_presence_update(engine);
  // Only the step from shown to hidden closes connections. The first pass runs here, and a spawned
  // second pass catches those that were still sending or appeared later. With no current runtime
  // that second pass is skipped.
  if (was_shown && !show) {
    co_await status_snapshot(engine);
    if (const auto runtime = rt::Handle::current()) {
      runtime->spawn("status_loop", status_loop(engine));
    }
  }
  notify_status_changed(*engine);
}

rt::awaitable<void> status_presence_update(EngineHandle engine) {
  if (!engine->presence) co_return;
  auto audience = co_await status_audience(engine);
  auto ids = presence_audience_of(audience);
  auto sent =
      co_await net::presence_set_watch_token_peers(engine->presence->commands, std::move(ids));
  (void)sent;
}

// Closes live connections to contacts that have no sender at work. Own devices, keys without a
// known device and peers in `senders` are left open.
rt::awaitable<void> status_snapshot(EngineHandle engine) {
  std::set<std::string> sending;
  {
    std::lock_guard lock(engine->sender_mutex);
    for (const auto& [peer, again] : engine->senders) sending.insert(peer);
  }
  // Connections are collected under the mutex and closed after it, because closing suspends the
  // coroutine and a standard mutex must not be held across that.
  std::vector<net::Connection> idle;
  {
    auto& s = connection_state(*engine);
    std::lock_guard lock(s.connection_mutex);
    for (const auto& [key, connection] : s.connections) {
      if (net::connection_close_state(connection)) continue;
      if (is_own_device(*engine->peer_tables, key)) continue;
      const SharedPeerDevice device = peer_table_get(*engine->peer_tables, key);
      if (!device || sending.contains(device->address)) continue;
      idle.push_back(connection);
    }
  }
  for (net::Connection& connection : idle) {
    co_await net::close_with_notice(std::move(connection), 0);
  }
}

// Makes a single delayed pass despite the name. The flag is read after the sleep, so a user who
// shows the status again within 20 seconds keeps the connections.
rt::awaitable<void> status_loop(EngineHandle engine) {
  co_await rt::sleep(20s);
  bool shown = false;
  {
    auto& s = connection_state(*engine);
    std::lock_guard lock(s.status_mutex);
    shown = s.status.enabled;
  }
  if (!shown) co_await status_snapshot(engine);
}

// Takes a plain pointer, so the caller must keep the engine alive until the wait ends; status_task
// does so with its own handle.
rt::awaitable<StatusWaitEnd> status_wait(DeliveryEngine* engine,
                                         std::optional<rt::Instant> deadline) {
  // With no deadline nothing changes by time alone, so only a notification ends the wait.
  if (!deadline) {
    co_await engine->status.notified();
    co_return StatusWaitEnd::Notified;
  }
  auto r = co_await rt::select(engine->status.notified(), rt::sleep_until(*deadline));
  co_return r.index == 0 ? StatusWaitEnd::Notified : StatusWaitEnd::Deadline;
}

// Gathers the inputs, updates the table under the lock, then sends the events with the lock
// released. The returned wake-up tells status_task how long it may sleep.
StatusWake status_step(DeliveryEngine& engine, std::uint64_t now) {
  const auto inputs = status_contact_list(engine);
  StatusChanges changes;
  {
    auto& s = connection_state(engine);
    std::lock_guard lock(s.status_mutex);
    changes = status_changes(s.status, inputs, now);
  }
  for (StatusChange& c : changes.changes) {
    send_event(engine, EngineEvent{engine_event::PresenceChanged{std::move(c)}});
  }
  return changes.wake;
}

// The loop has no exit of its own; it runs until the task is aborted or something throws.
rt::awaitable<void> status_task(EngineHandle engine) {
  for (;;) {
    // The wake-up counts from an instant read before the step reads the time: time that moves on
    // meanwhile, or before the wait is armed, ends the wait early for one more step, and never
    // holds a lapse back past its time (a wait armed as a duration from its own start would).
    const rt::Instant base = rt::now();
    const std::uint64_t now = engine_now(*engine);
    const StatusWake wake = status_step(*engine, now);
    std::optional<rt::Instant> deadline;
    if (wake.wake) {
      // At least one second is waited, so a wake-up already due can't make the loop spin. With now
      // at 1000, a wake-up at 1030 gives 30 seconds and one at 990 gives 1.
      const std::uint64_t secs = std::max<std::uint64_t>(wake.at > now ? wake.at - now : 0, 1);
      // The wait is capped at a day, which also keeps a saturated wake-up time within the range of
      // the duration. Waking early is harmless, since the step just computes the next wake-up
      // again.
      deadline =
          rt::saturating_add(base, std::chrono::seconds(std::min<std::uint64_t>(secs, 86'400)));
    }
    co_await status_wait(engine.get(), deadline);
  }
}

void publish_status_snapshot(const EngineHandle& engine, const std::string& address,
                             std::uint8_t kind) {
  const std::uint64_t now = engine_now(*engine);
  // Kinds from 3 up count as an announcement; 0 to 2 are recorded as a mere sighting and never
  // lead to a dial.
  const bool announced = kind >= 3;
  bool tracking = false;
  std::optional<UserDigest> own;
  auto& s = connection_state(*engine);
  {
    std::lock_guard lock(s.status_mutex);
    if (announced) {
      status_mark_announced(s.status, address, now);
    } else {
      status_mark_seen(s.status, address, now);
    }
    // Both values are copied under the lock so that the dial decision below needs no status mutex.
    tracking = s.status.enabled;
    own = s.own_user_digest;
  }
  // Hidden, a contact's presence must not make this device show itself by dialling.
  if (announced && tracking && engine->config.dial_on_presence) {
    const auto entry = label_keyed_lookup(*engine->peer_tables, address);
    if (entry) {
      std::vector<NodeKey> keys = node_keys_of(*entry);
      if (!keys.empty() && !live_connection_for(*engine, keys)) {
        bool inserted = false;
        {
          std::lock_guard lock(s.status_dial_mutex);
          // The insert doubles as a claim: while the address is in the set, further announcements
          // start no second worker for it.
          inserted = s.status_dialling.insert(address).second;
        }
        const auto runtime = rt::Handle::current();
        if (inserted && runtime) {
          // Comparing digests lets two users settle who dials first without talking: if ours
          // begins with 0x10 and theirs with 0x80, we go first, and the same comparison on their
          // side says no. Until our own digest is set the answer is false, so the worker waits.
          const bool dial_first =
              own && std::memcmp(own->data(), entry->user_digest.data(), own->size()) < 0;
          runtime->spawn("status_worker",
                         status_worker(engine, std::move(keys), address, dial_first));
        } else if (inserted) {
          std::lock_guard lock(s.status_dial_mutex);
          // No worker was started to release the claim, so it is undone here; otherwise the
          // address could not be dialled again.
          s.status_dialling.erase(address);
        }
      }
    }
  }
  notify_status_changed(*engine);
}

rt::awaitable<void> status_worker(EngineHandle engine, std::vector<NodeKey> keys,
                                  std::string address, bool dial_first) {
  // Declared first, so it is destroyed last: the address leaves the set and the notification goes
  // out on every path, after the status lock at the end is released.
  const DialingMark mark(engine, address);
  // The side that doesn't go first waits, which gives the other's connection time to arrive and
  // make this dial needless.
  if (!dial_first) co_await rt::sleep(kStatusDialStagger);
  auto& s = connection_state(*engine);
  {
    // Hidden meanwhile: a dial now would show this device online after all.
    std::lock_guard lock(s.status_mutex);
    if (!s.status.enabled) co_return;
  }
  if (live_connection_for(*engine, keys)) co_return;
  auto joined = co_await join_step(engine, address, keys);
  // A failed join doesn't matter if a connection came up in the meantime, for example one opened
  // by the contact.
  if (joined || live_connection_for(*engine, keys)) co_return;
  const std::uint64_t now = engine_now(*engine);
  std::lock_guard lock(s.status_mutex);
  // Nothing connected, so the announcement may lapse sooner. The side that dialled first allows 20
  // more seconds, in which the other's delayed dial can still succeed: a failure at 1000 ends the
  // grace period by 1020, or at 1000 for the side that waited.
  status_shorten_grace(s.status, address, now, dial_first);
}

// Counts claimed addresses, so a worker that is still sleeping or not yet started is included.
std::size_t status_workers_running(DeliveryEngine& engine) {
  auto& s = connection_state(engine);
  std::lock_guard lock(s.status_dial_mutex);
  return s.status_dialling.size();
}

}  // namespace vantrel::mail
