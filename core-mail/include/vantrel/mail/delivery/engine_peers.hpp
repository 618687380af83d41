#pragma once
// The engine's operations on its peer tables and contacts: the pending peers of contact
// requests, the rebuild of the contact directory from the session's contacts, and the settling
// of a contact's queued deliveries once its confirmed devices are known.

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "vantrel/mail/delivery/delivery_error.hpp"
#include "vantrel/mail/delivery/engine.hpp"

namespace vantrel::mail {

// Replaces the peers with a contact request in progress (node key, address text).
std::expected<void, crypto::CryptoError> engine_set_pending_peers(
    DeliveryEngine& engine, std::vector<std::pair<NodeKey, std::string>> peers);

// Rebuilds the contact directory under read access to the key book, then the contacts state
// (the save job's order), held for the rebuild only.
rt::awaitable<std::expected<void, crypto::CryptoError>> refresh_contact_directory(
    EngineHandle engine);
// The same rebuild of `tables` from `contacts` for a caller off the runtime (a blocking-pool
// job), before any engine holds them.
std::expected<void, crypto::CryptoError> rebuild_contact_directory_blocking(
    PeerTables& tables, SharedContacts& contacts);

// The contact's confirmed devices in the tables (the ones a sender may address), in list order;
// none when the address has no entry.
std::vector<proto::DeviceId> confirmed_devices_of(const PeerTables& tables,
                                                  std::string_view address);

// A store job: completes the reach of every queued message to `address` whose reach holds all
// of the contact's confirmed devices, so an item waiting only for a device the contact no longer
// lists is finished.
rt::awaitable<std::expected<void, DeliveryError>> settle_peer_deliveries(EngineHandle engine,
                                                                         std::string address);

}  // namespace vantrel::mail
