#pragma once
// The engine's peer connections: at most one registered connection per device key, dialling a
// contact's devices in parallel from the reach memory, reaching own devices that announced a
// reach, and serving every stream peers open: the accept loop, one receive loop per connection
// and one task per stream. Known devices' streams go to the engine's inbound handler (the
// inbound exchange installs it); a pending device gets one frame, forwarded to the requests
// channel; any other device's connection is closed and forgotten.
//
// Locks: each table below has its own, held for one lookup or update and never across a wait;
// the own-routes lock may be held while the connection lock is taken, never the other way.

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vantrel/mail/delivery/address_book.hpp"
#include "vantrel/mail/delivery/delivery_error.hpp"
#include "vantrel/mail/delivery/engine.hpp"
#include "vantrel/mail/delivery/frame_io.hpp"
#include "vantrel/mail/delivery/status.hpp"
#include "vantrel/net/connection.hpp"
#include "vantrel/runtime/channel.hpp"
#include "vantrel/runtime/time.hpp"

namespace vantrel::mail {

// What the engine knows of a device key. The peer tables answer it.
struct PeerIdentity {
  enum class Kind : std::uint8_t { Unknown, Contact, Own, Pending };
  Kind kind = Kind::Unknown;
  std::string address;         // the owner's address text (Contact, Own)
  proto::DeviceId device{};    // the device (Contact, Own)
  proto::Bytes pending_value;  // the byte string kept for a pending device
  friend bool operator==(const PeerIdentity&, const PeerIdentity&) = default;
};
struct OwnDevice {
  proto::DeviceId device{};
  NodeKey key{};
  friend bool operator==(const OwnDevice&, const OwnDevice&) = default;
};

// The lookups of the peer tables the connection code needs; never fails, never waits. The
// engine answers from its peer tables unless another directory is installed.
class PeerDirectory {
 public:
  virtual ~PeerDirectory() = default;
  virtual PeerIdentity identify(const NodeKey& key) const = 0;
  // Every own device but this one, in table order.
  virtual std::vector<OwnDevice> own_devices() const = 0;
};

// One entry of the requests channel: kind 0 a contact frame or notice, 1 an acceptance card
// from a pending device, 2 an introduction; `value` is the pending device's byte string (1) or
// the owner's address text (2); `at` the engine time it arrived.
struct ContactFrameEvent {
  std::uint8_t kind = 0;
  NodeKey key{};
  proto::Bytes payload;
  proto::Bytes value;
  std::uint64_t at = 0;
  friend bool operator==(const ContactFrameEvent&, const ContactFrameEvent&) = default;
};
inline constexpr std::size_t kRequestsCapacity = 64;

// A known device's stream: the inbound exchange. The default answers `Status` 0 and finishes.
using InboundHandler =
    std::function<rt::awaitable<void>(EngineHandle, PeerIdentity, NodeKey, DeliveryStream)>;

// The contact status table (`status.hpp`) lives here, under `status_mutex`: registered
// connections mark it.

struct ConnectionState {
  ConnectionState();
  explicit ConnectionState(
      std::pair<rt::Sender<ContactFrameEvent>, rt::Receiver<ContactFrameEvent>> channel);

  std::mutex connection_mutex;
  std::map<NodeKey, net::Connection> connections;
  std::mutex reach_mutex;
  std::map<std::string, PeerRoutes> reach_memory;
  std::mutex own_routes_mutex;
  PeerRoutes own_routes;
  std::mutex own_reach_mutex;
  std::map<proto::DeviceId, PeerReach> own_reach;
  std::mutex own_last_seen_mutex;
  std::map<proto::DeviceId, std::uint64_t> own_last_seen;
  std::mutex own_reach_events_mutex;
  std::map<proto::DeviceId, Instant> own_reach_events;
  std::mutex status_mutex;
  StatusTable status;
  std::optional<UserDigest> own_user_digest;  // under the status lock
  std::mutex status_dial_mutex;
  std::set<std::string> status_dialling;     // contacts a status worker dials
  std::atomic<std::size_t> dial_workers{0};  // connection workers alive

  std::mutex slots_mutex;
  std::shared_ptr<const PeerDirectory> directory;
  InboundHandler inbound;

  rt::Sender<ContactFrameEvent> requests;
  std::mutex requests_receiver_mutex;
  std::optional<rt::Receiver<ContactFrameEvent>> requests_receiver;
};

ConnectionState& connection_state(DeliveryEngine& engine);

void set_peer_directory(DeliveryEngine& engine, std::shared_ptr<const PeerDirectory> directory);
void set_inbound_handler(DeliveryEngine& engine, InboundHandler handler);
PeerIdentity identify_peer(DeliveryEngine& engine, const NodeKey& key);
// The requests channel's receiver, once; none afterwards.
std::optional<rt::Receiver<ContactFrameEvent>> take_requests_receiver(DeliveryEngine& engine);

// Stamped with the engine time and queued as item 0: none, or status 5 when the channel is full.
std::optional<std::uint8_t> forward_inbound_notice(DeliveryEngine& engine, const NodeKey& key,
                                                   proto::Bytes payload);
// The card encoded (version 0) and queued as item 1 with the pending value: none, status 0 when
// it does not encode, 5 when the channel is full.
std::optional<std::uint8_t> forward_inbound_record(DeliveryEngine& engine, const NodeKey& key,
                                                   proto::Bytes pending_value,
                                                   const proto::ContactCard& card);

// ---- the registry -------------------------------------------------------------------------------

// Registers (replacing the key's older connection), prunes closed entries, marks a contact as
// connected and wakes the status notifier, and starts the connection's receive loop.
void register_connection(const EngineHandle& engine, net::Connection connection);
// The first registered connection of the keys, in their order, that is not closed.
std::optional<net::Connection> live_connection_for(DeliveryEngine& engine,
                                                   const std::vector<NodeKey>& keys);
std::size_t registered_connections(DeliveryEngine& engine);

// ---- the reach memory ---------------------------------------------------------------------------

void note_announced_reach(DeliveryEngine& engine, const std::string& address,
                          const PeerReach& reach);
void note_reached_reach(DeliveryEngine& engine, const std::string& address, const NodeKey& key,
                        const PeerReach& reach);
std::optional<PeerReach> latest_dial_target(DeliveryEngine& engine, const std::string& address);
std::optional<PeerRoutes> peer_routes(DeliveryEngine& engine, const std::string& address);
// The reach memory's targets of the key, then each engine relay of at most 256 bytes (alone),
// without repeats (the hint compared).
std::vector<PeerReach> dial_targets_for_contact(DeliveryEngine& engine, const std::string& address,
                                                const NodeKey& key);

// ---- dialling -----------------------------------------------------------------------------------

// A dial under the exchange deadline: TimedOut past it.
rt::awaitable<net::NetResult<net::Connection>> open_connection_timed(EngineHandle engine,
                                                                     net::PeerAddr target);
// A live or newly dialled connection to one of the contact's device keys: every candidate
// dialled at once, the first success wins and the other workers are aborted and gone before
// this returns. NoDevice without a reach memory or candidates; else the last worker error.
rt::awaitable<std::expected<net::Connection, DeliveryError>> join_step(EngineHandle engine,
                                                                       std::string address,
                                                                       std::vector<NodeKey> keys);
// One key's reaches in order; the connection and the reach that worked.
rt::awaitable<std::expected<std::pair<net::Connection, PeerReach>, DeliveryError>>
connection_worker(EngineHandle engine, std::string address, NodeKey key,
                  std::vector<PeerReach> reaches);
// An own device announced `reach`: find which one it is and connect to it.
rt::awaitable<void> connection_task(EngineHandle engine, PeerReach reach);

// ---- own devices --------------------------------------------------------------------------------

bool own_device_seen_within(DeliveryEngine& engine, const proto::DeviceId& device,
                            std::uint64_t secs);
void set_own_device_reach(DeliveryEngine& engine, const proto::DeviceId& device,
                          std::optional<PeerReach> reach);
std::vector<proto::DeviceId> own_devices_seen_within(DeliveryEngine& engine, std::uint64_t secs);
std::vector<proto::DeviceId> own_peer_devices(DeliveryEngine& engine);
// The reach stored for an own device, if any.
std::optional<PeerReach> own_device_reach(DeliveryEngine& engine, const proto::DeviceId& device);

// ---- inbound ------------------------------------------------------------------------------------

// Takes every accepted item of the engine's endpoint until its queue closes.
rt::awaitable<void> accept_loop(EngineHandle engine);
rt::awaitable<void> connection_recv_loop(EngineHandle engine, net::Connection connection);
rt::awaitable<void> inbound_stream(EngineHandle engine, PeerIdentity peer, NodeKey key,
                                   net::FrameStream stream);
rt::awaitable<void> inbound_stream_b(EngineHandle engine, proto::Bytes pending_value, NodeKey key,
                                     net::FrameStream stream);

}  // namespace vantrel::mail
