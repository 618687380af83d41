#pragma once
// The engine's side of presence: the status task that turns the status table into
// `PresenceChanged` events, a contact's presence report (and the dial it may start), the own
// status shown or hidden, the audience that may see it, and the peer status update that runs
// whenever the contacts or their devices may have changed.
//
// Locks: the status lock (`ConnectionState::status_mutex`) is held for one table operation;
// the audience takes the directory's read lock under it. The dial-in-progress set has its own
// lock. None is held across a wait.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/mail/delivery/engine.hpp"
#include "vantrel/mail/delivery/status.hpp"
#include "vantrel/mail/store/outbox_queue.hpp"
#include "vantrel/net/presence.hpp"
#include "vantrel/runtime/time.hpp"

namespace vantrel::mail {

// The audience that may see this user's status: absent while it is hidden.
using StatusAudience = std::optional<std::vector<UserDigest>>;  // ascending, no repeats

// The account's identity digest, which decides who of two devices seeing each other dials first.
// Set by the session start; until then this side waits.
void set_own_user_digest(DeliveryEngine& engine, const UserDigest& digest);

// Every contact of the directory as a status input (map order). Takes the locks it needs; call it
// without the status lock.
std::vector<StatusInput> status_contact_list(DeliveryEngine& engine);
// Absent while tracking is off; otherwise the user digests of the contacts that are neither on
// hold, blocked nor deleted.
rt::awaitable<StatusAudience> status_audience(EngineHandle engine);
// The contacts' status for the interface's request, as of now.
std::vector<std::pair<ContactStatus, std::string>> contact_status_snapshot(DeliveryEngine& engine);

// The peer tables' presence watch list as the presence client takes it.
std::vector<net::RendezvousPeer> presence_watch_peers(const PeerTables& tables);

// The address text to the devices the key book lists for it (lists, confirmed, pending), for
// every book entry not on the deleted list: the devices whose queued copies stay.
DevicesByAddress book_devices_by_address(const ContactKeyBook& book, const ContactsState& state);
// The contact book saved (`save_contact_book_job`) with what survives the prune read from the key
// book itself: the keep set of its devices and the own devices, and its devices per address.
rt::awaitable<StoreJobResult<std::vector<std::string>>> save_contacts_from_key_book(
    EngineHandle engine);

// After the contacts or their devices changed: the peer tables rebuilt, the watch list handed to
// presence, the contact book saved with the sessions and queued copies of devices that no book
// entry lists dropped, the still-queued peers settled, the change signalled, the audience handed
// to presence and the status task woken. Failures are dropped.
rt::awaitable<void> peer_status_update(EngineHandle engine);

// The user's choice to show their status: tracking set, the audience handed to presence; on
// hiding, idle contact connections closed now and once more 20 s later.
rt::awaitable<void> publish_status(EngineHandle engine, bool show);
rt::awaitable<void> status_presence_update(EngineHandle engine);
// Closes (notice 0) every live connection to a contact's device whose peer has no running sender;
// own devices' connections stay.
rt::awaitable<void> status_snapshot(EngineHandle engine);
rt::awaitable<void> status_loop(EngineHandle engine);

// Which branch ended a status wait: the notifier, the deadline, or neither can any more.
enum class StatusWaitEnd : std::uint8_t { Notified = 0, Deadline = 1, Gone = 2 };
// The first of the notifier and, when given, the deadline, polled from a random start.
rt::awaitable<StatusWaitEnd> status_wait(DeliveryEngine* engine,
                                         std::optional<rt::Instant> deadline);
// One step at engine time `now`: the inputs, the changes broadcast in order; answers when to wake
// without news.
StatusWake status_step(DeliveryEngine& engine, std::uint64_t now);
// Runs as long as the engine's tasks run.
rt::awaitable<void> status_task(EngineHandle engine);

// How long the side of two devices that does not dial first waits before it dials the other.
inline constexpr std::chrono::seconds kStatusDialStagger{5};

// A contact's presence report of kind `kind` (3 and above announce it). With tracking on, an
// announcement of a contact with no live connection starts one status worker for it (at most one
// per address); hidden, it dials nobody. Never waits.
void publish_status_snapshot(const EngineHandle& engine, const std::string& address,
                             std::uint8_t kind);
// Dials the contact (after 5 s unless `dial_first`, and only if still not connected); a failed
// dial lets the announcement lapse sooner.
rt::awaitable<void> status_worker(EngineHandle engine, std::vector<NodeKey> keys,
                                  std::string address, bool dial_first);
std::size_t status_workers_running(DeliveryEngine& engine);

}  // namespace vantrel::mail
