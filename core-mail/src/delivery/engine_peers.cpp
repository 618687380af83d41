/*
 * Keeps the engine's peer tables in step with the contacts, and settles deliveries against the
 * devices those tables list as confirmed. The tables are rebuilt from the contact keys and lists,
 * through either an awaiting or a blocking function. Both take the keys lock before the state
 * lock, an order to keep in new code that needs both.
 */
#include "vantrel/mail/delivery/engine_peers.hpp"

#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/delivery/mail_store_jobs.hpp"

namespace vantrel::mail {

std::expected<void, crypto::CryptoError> engine_set_pending_peers(
    DeliveryEngine& engine, std::vector<std::pair<NodeKey, std::string>> peers) {
  return set_pending_peers(*engine.peer_tables, std::move(peers));
}

rt::awaitable<std::expected<void, crypto::CryptoError>> refresh_contact_directory(
    EngineHandle engine) {
  auto keys = co_await engine->contacts->keys.read();
  ContactLists lists;
  {
    // The inner scope releases the state lock once the lists are copied out; the keys stay locked
    // through the rebuild, which reads them.
    auto state = co_await engine->contacts->state.read();
    lists = contact_lists_of(*state);
  }
  co_return rebuild_peer_tables(*engine->peer_tables, *keys, lists);
}

std::expected<void, crypto::CryptoError> rebuild_contact_directory_blocking(
    PeerTables& tables, SharedContacts& contacts) {
  auto keys = contacts.keys.read_blocking();
  ContactLists lists;
  {
    auto state = contacts.state.read_blocking();
    lists = contact_lists_of(*state);
  }
  return rebuild_peer_tables(tables, *keys, lists);
}

// An empty result means either an unknown address or a contact with no confirmed device.
std::vector<proto::DeviceId> confirmed_devices_of(const PeerTables& tables,
                                                  std::string_view address) {
  std::vector<proto::DeviceId> out;
  const auto entry = label_keyed_lookup(tables, address);
  if (!entry) return out;
  for (const auto& d : entry->devices) {
    if (d->confirmed) out.push_back(d->device_id);
  }
  return out;
}

namespace {

struct SettlePeer {
  std::string address;
  std::vector<proto::DeviceId> confirmed;
  std::expected<void, DeliveryError> operator()(MailState& state, store::Store& store,
                                                const StoreJobEnv&) const {
    return peer_reach_complete_job(state, store, address, confirmed);
  }
};

}  // namespace

rt::awaitable<std::expected<void, DeliveryError>> settle_peer_deliveries(EngineHandle engine,
                                                                         std::string address) {
  // The confirmed devices are read before the job is queued, so the job works on that snapshot
  // even if the tables change meanwhile.
  SettlePeer job{address, confirmed_devices_of(*engine->peer_tables, address)};
  auto r = co_await engine_job(std::move(engine), std::move(job));
  co_return r;
}

}  // namespace vantrel::mail
