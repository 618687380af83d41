/*
 * Turns changes in the mail state into presence updates: which contacts to subscribe to and which
 * own devices to wake. change_watch_task waits for the engine's change signal, then
 * publish_wanted_peers computes both lists through engine jobs and hands them to the presence
 * side. The hub setting, kept under its own mutex, can empty the list of own devices. Apart from
 * that loop, presence_announce_task announces this device's reach once, after the endpoint has
 * come online.
 */
#include "vantrel/mail/delivery/change_watch.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <utility>

#include "vantrel/mail/delivery/connections.hpp"
#include "vantrel/mail/delivery/delivery_loop.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/delivery/peer_admission.hpp"
#include "vantrel/mail/store/archive_notices.hpp"
#include "vantrel/mail/store/pending_frames.hpp"
#include "vantrel/net/endpoint.hpp"
#include "vantrel/net/presence.hpp"

namespace vantrel::mail {
namespace {

using namespace std::chrono_literals;

// An age of exactly 120 still counts as reachable and 121 does not, because own_device_seen_within
// compares with <=.
inline constexpr std::uint64_t kHubSeenSecs = 120;

// First-seen order, each address once.
struct AddressList {
  std::vector<std::string> order;
  std::set<std::string, std::less<>> seen;
  void add(std::string_view a) {
    // The set decides and the vector keeps the order: adding a, b, a leaves a, b.
    if (seen.emplace(a).second) order.emplace_back(a);
  }
};

// Takes a loaded table whose entries are key and row pairs, and adds the address that the callback
// picks from each row. A failed load comes back as a mail error and adds nothing.
template <class Rows, class F>
std::expected<void, DeliveryError> add_rows(AddressList& out, MailResult<Rows> rows, F address) {
  if (!rows) return std::unexpected(DeliveryError::mail(std::move(rows.error())));
  for (const auto& row : *rows) out.add(address(row.second));
  return {};
}

using Stamp = std::pair<std::uint64_t, std::uint32_t>;

}  // namespace

// Collects the address of every peer that something is still waiting to go to, from the outbox and
// five stored tables. One failed load fails the whole call, so a caller never takes a partial list
// for a full one.
JobResult<std::vector<std::string>> pending_outbound_peers(const MailState& state,
                                                           store::Store& store) {
  AddressList out;
  find_outbox_work_address(state, [&out](std::string_view address) {
    // The callback answers false for each address it is given, because it gathers them and does
    // not pick one.
    out.add(address);
    return false;
  });
  if (auto r = add_rows(out, load_pending_receipts(store),
                        [](const proto::PendingReceipt& p) { return p.peer_address.view(); });
      !r) {
    return std::unexpected(std::move(r.error()));
  }
  if (auto r = add_rows(out, load_pending_deletes(store),
                        [](const proto::PendingDelete& p) { return p.recipient.view(); });
      !r) {
    return std::unexpected(std::move(r.error()));
  }
  if (auto r = add_rows(out, list_archive_notices_out(store),
                        [](const proto::ArchiveNoticeOut& p) { return p.peer.view(); });
      !r) {
    return std::unexpected(std::move(r.error()));
  }
  if (auto r = add_rows(out, load_pending_introductions(store),
                        [](const proto::PendingIntroduction& p) { return p.peer.view(); });
      !r) {
    return std::unexpected(std::move(r.error()));
  }
  auto cards = load_card_targets(store);
  if (!cards) return std::unexpected(DeliveryError::mail(std::move(cards.error())));
  for (const auto& [row, target] : cards->targets) out.add(target.address.view());
  return std::move(out.order);
}

// Picks the devices that have not seen everything in the local op log. With replica A logged at
// (10, 1) and (10, 4), a device whose stamps cover A up to (10, 2) lags and one at (10, 4) does
// not. An empty log means that nobody lags.
std::vector<proto::DeviceId> own_devices_lagging(const MailState& state,
                                                 const std::vector<proto::DeviceId>& ids,
                                                 const OwnSeenMap& seen) {
  std::vector<proto::DeviceId> out;
  if (!state.sync || state.sync->ops.empty()) return out;
  // The newest stamp of each replica in the log.
  std::map<proto::DeviceId, Stamp> newest;
  for (const auto& [op_id, logged] : state.sync->ops) {
    const Stamp s{logged.op->time(), logged.op->counter()};
    auto [it, inserted] = newest.try_emplace(logged.op->replica(), s);
    if (!inserted && it->second < s) it->second = s;
  }
  for (const proto::DeviceId& id : ids) {
    const auto entry = seen.find(id);
    // A device with no record of what it has seen counts as lagging.
    if (entry == seen.end()) {
      out.push_back(id);
      continue;
    }
    std::map<proto::DeviceId, Stamp> covered;
    for (const auto& st : entry->second.stamps) {
      const Stamp s{st.time, st.counter};
      // Several stamps for one replica are reduced to the highest, whatever their order.
      auto [it, inserted] = covered.try_emplace(st.device, s);
      if (!inserted && it->second < s) it->second = s;
    }
    const bool lags = std::any_of(newest.begin(), newest.end(), [&](const auto& kv) {
      const auto c = covered.find(kv.first);
      // A replica absent from the device's stamps is a lag too, since the log holds at least one
      // op of it.
      return c == covered.end() || c->second < kv.second;
    });
    if (lags) out.push_back(id);
  }
  return out;
}

void set_autosync_hub(DeliveryEngine& engine, std::optional<proto::DeviceId> hub, bool check) {
  auto& l = *engine.loop;
  // Both fields change under one lock, so hub_reachable cannot pair a new hub with an old check
  // flag.
  std::lock_guard lock(l.hub_mutex);
  l.hub = hub;
  l.hub_check = check;
}

// False without a hub or with the check turned off. The hub is copied out first, so hub_mutex is
// not held while own_device_seen_within takes the connection locks.
bool hub_reachable(DeliveryEngine& engine) {
  std::optional<proto::DeviceId> hub;
  {
    auto& l = *engine.loop;
    std::lock_guard lock(l.hub_mutex);
    if (l.hub_check) hub = l.hub;
  }
  return hub && own_device_seen_within(engine, *hub, kHubSeenSecs);
}

rt::awaitable<std::vector<proto::DeviceId>> own_devices_job(EngineHandle engine) {
  std::vector<proto::DeviceId> ids = own_device_ids(*engine->peer_tables);
  if (ids.empty()) co_return ids;
  auto body = [ids](MailState& state, store::Store& store,
                    const StoreJobEnv&) -> JobResult<std::vector<proto::DeviceId>> {
    auto seen = read_own_seen(store);
    if (!seen) return std::unexpected(DeliveryError::mail(std::move(seen.error())));
    return own_devices_lagging(state, ids, *seen);
  };
  auto lagging = co_await engine_job(engine, std::move(body));
  // A failed job yields no devices; the caller cannot tell this from nobody lagging.
  if (!lagging) co_return std::vector<proto::DeviceId>{};
  co_return std::move(*lagging);
}

// While the hub is reachable no own device is woken, and the store job is not run at all.
rt::awaitable<std::vector<proto::DeviceId>> own_devices_to_wake(EngineHandle engine) {
  if (hub_reachable(*engine)) co_return std::vector<proto::DeviceId>{};
  co_return co_await own_devices_job(std::move(engine));
}

rt::awaitable<void> publish_wanted_peers(EngineHandle engine) {
  if (!engine->presence) co_return;
  auto body = [](MailState& state, store::Store& store, const StoreJobEnv&) {
    return pending_outbound_peers(state, store);
  };
  auto peers = co_await engine_job(engine, std::move(body));
  net::PresenceIdSet wanted;
  if (peers) {
    for (const std::string& address : *peers) {
      const auto entry = label_keyed_lookup(*engine->peer_tables, address);
      // A peer that has left the tables or is on hold is not subscribed to, even with mail waiting
      // for it.
      if (!entry || entry->on_hold) continue;
      wanted.insert(entry->user_digest);
    }
  }
  auto subscribed =
      co_await net::presence_set_subscribed_peers(engine->presence->commands, std::move(wanted));
  (void)subscribed;
  const std::vector<proto::DeviceId> lagging = co_await own_devices_to_wake(engine);
  std::vector<net::DeviceId16> devices(lagging.begin(), lagging.end());
  std::optional<net::DeviceId16> own = engine->own_device;
  auto sent =
      co_await net::presence_set_devices(engine->presence->commands, std::move(devices), own);
  (void)sent;
}

// Has no exit of its own. Changes 0.2 s and 0.7 s after a wake-up fall within the sleep, so the
// coming publish covers both, and the stored wake-up then causes one more pass.
rt::awaitable<void> change_watch_task(EngineHandle engine) {
  for (;;) {
    co_await engine->change.notified();
    // Changes signalled from here on gather into the notifier's one stored wake-up.
    co_await rt::sleep(1s);
    co_await publish_wanted_peers(engine);
  }
}

// Sends nothing while the endpoint's reach still equals the one passed in as start.
rt::awaitable<void> announce_if_changed(EngineHandle engine, PeerReach start) {
  if (!engine->presence || !engine->endpoint) co_return;
  const PeerReach current = own_reach_record(*engine->endpoint);
  if (current == start) co_return;
  net::PresenceCommand command{
      net::PresenceCommand::SetAnnounce{{current.direct, current.relay, current.address_hint}}};
  auto sent = co_await net::presence_request(engine->presence->commands, std::move(command));
  (void)sent;
}

rt::awaitable<void> presence_announce_task(EngineHandle engine, PeerReach start) {
  if (!engine->presence || !engine->endpoint) co_return;
  net::Endpoint endpoint = *engine->endpoint;
  const net::Deadline never;
  const bool ready = co_await net::wait_online(std::move(endpoint), never);
  // If the wait reports that the endpoint did not come online, the task ends without announcing.
  if (!ready) co_return;
  co_await announce_if_changed(std::move(engine), std::move(start));
}

}  // namespace vantrel::mail
