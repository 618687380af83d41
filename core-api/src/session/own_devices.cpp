/*
 * Brings the session and its mail engine into line with the account's confirmed device list. The
 * records handed to sync_own_devices update the session's cache, then the engine's own-device
 * table, then the sync state through a store job, and only after that are contacts refreshed and
 * deliveries settled. The helpers around it check prekey bundles against a device list, look up
 * the account's own record with a time limit, and pick the other devices that lag behind. The
 * store jobs run later, so they own what they capture.
 */
#include "vantrel/api/session/own_devices.hpp"

#include <algorithm>
#include <set>

#include "vantrel/api/account/views.hpp"
#include "vantrel/api/session/errors.hpp"
#include "vantrel/api/session/utilities.hpp"
#include "vantrel/crypto/device/device_list.hpp"
#include "vantrel/mail/delivery/change_watch.hpp"
#include "vantrel/mail/delivery/contact_keys.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/delivery/engine_peers.hpp"
#include "vantrel/mail/delivery/status_task.hpp"
#include "vantrel/mail/sync/contact_sync.hpp"
#include "vantrel/mail/sync/sync_context.hpp"
#include "vantrel/net/account_directory.hpp"
#include "vantrel/proto/identity/user_address.hpp"
#include "vantrel/runtime/select.hpp"
#include "vantrel/sync/sync_state.hpp"

namespace vantrel::api {

// Pairs each list entry with the first bundle that has its device id and verifies against the
// list. Entries with no such bundle are left out. For a list of A and B with two bundles for A,
// the first failing and the second verifying, the result is A with the second bundle and no B.
std::vector<ConfirmedDevice> enroll_confirm_check(const proto::DeviceList& list,
                                                  const std::vector<proto::PreKeyBundle>& bundles) {
  std::vector<ConfirmedDevice> out;
  for (const auto& entry : list.devices) {
    std::optional<proto::PreKeyBundle> found;
    for (const auto& b : bundles) {
      if (b.device_id != entry.device_id) continue;
      // A bundle that fails verification does not end the search, because a later one with the
      // same device id may still verify.
      if (crypto::verify_prekey_bundle_in_list(b, list, list.fp_digest)) {
        found = b;
        break;
      }
    }
    if (found) out.push_back({entry, std::move(found)});
  }
  return out;
}

// The directory, address and key are prepared once, when the factory is called; the returned
// function can then be called repeatedly and starts a new lookup each time. An absent directory or
// client, a timeout and a failed lookup all give an empty result, so the caller cannot tell them
// apart.
OwnRecordLookup own_lookup_factory(const Account& account, std::chrono::milliseconds limit) {
  auto prepared = own_directory_lookup(account);
  return [prepared = std::move(prepared),
          limit]() -> rt::awaitable<std::optional<std::vector<proto::PreKeyBundle>>> {
    if (!prepared.directory || !prepared.directory->client) co_return std::nullopt;
    auto client = prepared.directory->client->get();
    // Copies, not moves: the captured values must stay intact for the next call.
    auto address = prepared.address;
    auto key = prepared.public_key;
    auto lookup = net::lookup_for_slot(std::move(client), std::move(address), std::move(key));
    auto r = co_await rt::with_timeout(std::move(lookup),
                                       std::chrono::duration_cast<rt::Duration>(limit));
    // The outer check is for the time limit, the inner one for the lookup's own result.
    if (!r || !*r) co_return std::nullopt;
    co_return std::move(**r);
  };
}

// The result tells whether this run opened the sync state: true after opening and attaching it,
// false when it was already open and only the device map was replaced.
mail::StoreJobBody<bool> own_sync_state_job(std::shared_ptr<const crypto::DeviceKeySet> keys,
                                            std::vector<proto::DeviceListEntry> devices,
                                            std::shared_ptr<mail::SharedContacts> contacts) {
  return [keys = std::move(keys), devices = std::move(devices), contacts = std::move(contacts)](
             mail::MailState& state, store::Store& store,
             const mail::StoreJobEnv&) -> std::expected<bool, mail::DeliveryError> {
    // Open: only the device map follows the list.
    if (state.sync && state.sync_context) {
      mail::install_device_map(*state.sync_context, devices);
      return false;
    }
    // The state with its context, so that this device's own changes are recorded and signed
    // from now on.
    auto opened = mail::open_sync_state(store, keys, devices, std::move(contacts));
    if (!opened) return std::unexpected(sync_job_error(std::move(opened.error())));
    // The session's abuse-report counter lives in the context from its opening on.
    opened->context->abuse = std::make_shared<mail::SharedAbuseState>();
    // Flushed before it is attached. If the flush fails, the mail state still has no sync state,
    // and a later run goes through the opening again.
    if (auto f = sync::sync_state_flush(store, opened->state); !f) {
      return std::unexpected(sync_job_error(std::move(f.error())));
    }
    mail::attach_sync(state, std::move(*opened));
    return true;
  };
}

mail::StoreJobBody<std::vector<proto::DeviceId>> sync_targets_job(
    std::vector<proto::DeviceId> ids) {
  return [ids = std::move(ids)](mail::MailState& state, store::Store& store,
                                const mail::StoreJobEnv& env)
             -> std::expected<std::vector<proto::DeviceId>, mail::DeliveryError> {
    std::vector<proto::DeviceId> others;
    for (const auto& id : ids) {
      // This device's own id is dropped, since the question is which of the others lag.
      if (id != env.own_device) others.push_back(id);
    }
    mail::OwnSeenMap seen;
    // A failed read is not an error here; the comparison then runs with an empty seen map.
    if (auto r = mail::read_own_seen(store)) seen = std::move(*r);
    return mail::own_devices_lagging(state, others, seen);
  };
}

rt::awaitable<KindResult<void>> sync_own_devices(const SessionHandle& session,
                                                 std::vector<ConfirmedDevice> records) {
  // Held until the function returns, across every await, so two runs for the same session cannot
  // interleave their steps.
  auto serial = co_await session->own_sync_lock.lock();
  const mail::EngineHandle engine = session_engine(*session);
  // 1. This device in the list?
  const proto::DeviceId own = engine->own_device;
  const bool listed = std::any_of(records.begin(), records.end(), [&](const ConfirmedDevice& r) {
    return r.entry.device_id == own;
  });
  // 2. The session's cache.
  {
    std::set<proto::DeviceId> ids;
    for (const auto& r : records) ids.insert(r.entry.device_id);
    std::lock_guard lock(session->device_state_mutex);
    // Reach entries of devices no longer in the list go, while those of remaining devices are
    // kept. The set also sorts the ids and removes repeats, so records C, A, A give the list A, C.
    // The mutex is released at the end of this block, before the next suspension.
    std::erase_if(session->device_state.own_reach,
                  [&](const auto& kv) { return !ids.contains(kv.first); });
    session->device_state.list.assign(ids.begin(), ids.end());
  }
  // 3. The engine's own-device table, then the sync state.
  const std::string own_address = proto::fmt_user_address(session->own_address);
  std::vector<mail::SharedPeerDevice> devices;
  for (const auto& r : records) {
    // The table leaves this device out, while the entries built below for the sync job include it.
    // With records for this device, B and C, the table gets two devices and the job three entries.
    if (r.entry.device_id == own) continue;
    auto p = std::make_shared<mail::PeerDevice>();
    p->address = own_address;
    p->identity = r.entry.identity_key;
    p->user_digest = session->identity->user_fp_digest;
    p->device_id = r.entry.device_id;
    p->entry_value = r.entry.dh_identity;
    p->prekey = r.prekey;
    p->node_key = mail::node_key_of(r.entry.identity_key);
    p->confirmed = true;
    devices.push_back(std::move(p));
  }
  (void)mail::set_own_devices(*engine->peer_tables, std::move(devices));
  auto ctx = mail::engine_job_context(engine);
  std::vector<proto::DeviceListEntry> entries;
  entries.reserve(records.size());
  for (const auto& r : records) entries.push_back(r.entry);
  auto made = co_await mail::run_store_job(
      ctx, own_sync_state_job(engine->own_keys, std::move(entries), session->contact_records));
  // Unlike the refresh steps further down, a failure here ends the run. The cache and the device
  // table have already taken the new list by then, but the contact refresh, the change signals and
  // the rendezvous key have not been reached.
  if (!made.outcome) {
    if (made.outcome.error().is<mail::delivery_error::TaskFailed>()) {
      co_return std::unexpected(proto::ErrorKind::Internal);
    }
    co_return std::unexpected(session_error_kind(made.outcome.error()));
  }
  // 4. The peer refresh; failures are dropped.
  (void)co_await mail::refresh_contact_directory(engine);
  if (engine->presence) {
    // Read after the directory refresh, so the watch list is built from the tables as that refresh
    // left them.
    auto watch = mail::presence_watch_peers(*engine->peer_tables);
    auto commands = engine->presence->commands;
    (void)co_await net::presence_set_watch_list(std::move(commands), std::move(watch));
  }
  {
    // The session's contact records are the engine's.
    auto cleaned = co_await mail::save_contacts_from_key_book(engine);
    // The recipients still owed a reach: each peer's deliveries are settled against its
    // confirmed devices as the tables now hold them; a failure for one address is dropped.
    if (cleaned.outcome) {
      for (auto& address : *cleaned.outcome) {
        (void)co_await mail::settle_peer_deliveries(engine, std::move(address));
      }
    }
  }
  mail::signal_change(*engine);
  mail::notify_status_changed(*engine);
  // 5. The own rendezvous key.
  if (engine->presence) {
    std::optional<crypto::Key32> key;
    // When this device is not in the list the key stays empty, and that empty value is still sent.
    if (listed) key = session->rendezvous_key;
    auto commands = engine->presence->commands;
    (void)co_await net::presence_set_own_key(std::move(commands), std::move(key));
  }
  // 6.
  session_flag(*session);
  co_return KindResult<void>{};
}

}  // namespace vantrel::api
