#pragma once
// What the delivery engine broadcasts (`EngineEvent`, 17 variants whose index is the stable
// event number) and what the presence task reports to its delivery loop (`ConnectivityEvent`).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "vantrel/mail/delivery/peer_reach.hpp"
#include "vantrel/proto/delivery/outbox.hpp"
#include "vantrel/proto/device/device.hpp"
#include "vantrel/proto/device/peer_endpoint.hpp"
#include "vantrel/proto/encoding/codec.hpp"

namespace vantrel::mail {

using ItemId = proto::Id16;
using UserDigest = std::array<std::uint8_t, 32>;

// A contact's presence as the status table publishes it: 0 online, 1 offline, 2 unknown.
struct StatusChange {
  std::optional<std::uint64_t> last_seen;
  std::string address;
  std::uint8_t state = 2;
  friend bool operator==(const StatusChange&, const StatusChange&) = default;
};

namespace engine_event {
struct Status {  // 0: an item's delivery status for a peer changed
  std::string peer;
  proto::RecipientStatus status;
  ItemId item{};
  friend bool operator==(const Status&, const Status&) = default;
};
struct Expired {  // 1: an item's delivery time ran out; the recipients it never reached
  std::vector<std::string> recipients;
  ItemId item{};
  friend bool operator==(const Expired&, const Expired&) = default;
};
struct Received {  // 2: a message was stored
  std::string sender;
  ItemId item{};
  std::array<std::uint8_t, 16> digest{};
  friend bool operator==(const Received&, const Received&) = default;
};
struct ArchiveCopied {  // 3: the archive copy task copied an item
  std::array<std::uint8_t, 16> id{};
  std::uint64_t position = 0;
  friend bool operator==(const ArchiveCopied&, const ArchiveCopied&) = default;
};
struct ArchiveNotice {  // 4: a peer's archive notice was taken
  std::string peer;
  friend bool operator==(const ArchiveNotice&, const ArchiveNotice&) = default;
};
struct Deleted {  // 5: an item left the mailbox; kind 0 a change, 1 the sweep, 2 expiry, 4 another
                  // own device removed it
  std::uint8_t kind = 0;
  ItemId item{};
  friend bool operator==(const Deleted&, const Deleted&) = default;
};
struct OwnDeviceReached {  // 6: a connection to an own device was registered
  PeerReach reach;
  proto::DeviceId device{};
  friend bool operator==(const OwnDeviceReached&, const OwnDeviceReached&) = default;
};
struct AccountDeleted {  // 7: another own device deleted the account; its synced value
  proto::Bytes value;
  friend bool operator==(const AccountDeleted&, const AccountDeleted&) = default;
};
struct Changed {  // 8: a store job changed the stored state
  friend bool operator==(const Changed&, const Changed&) = default;
};
struct AppDataChanged {  // 9: synced application, theme or account data changed
  friend bool operator==(const AppDataChanged&, const AppDataChanged&) = default;
};
struct HubChanged {  // 10: a synced sync-hub record changed
  friend bool operator==(const HubChanged&, const HubChanged&) = default;
};
struct ReachForUnknownMessage {  // 11: a synced reach named a message this outbox lacks
  friend bool operator==(const ReachForUnknownMessage&, const ReachForUnknownMessage&) = default;
};
struct ContactFrameDelivered {  // 12: a pending contact frame reached the peer
  std::string address;
  std::array<std::uint8_t, 16> exchange{};
  friend bool operator==(const ContactFrameDelivered&, const ContactFrameDelivered&) = default;
};
struct ContactFramesDropped {  // 13: a pending contact frame expired
  std::string address;
  std::array<std::uint8_t, 16> exchange{};
  friend bool operator==(const ContactFramesDropped&, const ContactFramesDropped&) = default;
};
struct PresenceChanged {  // 14: a contact's presence changed
  StatusChange change;
  friend bool operator==(const PresenceChanged&, const PresenceChanged&) = default;
};
struct ContactUpdated {  // 15: a contact update was applied
  std::string peer;
  friend bool operator==(const ContactUpdated&, const ContactUpdated&) = default;
};
struct SendRateLimited {  // 16: the send window is full, or a peer asked for a pause
  friend bool operator==(const SendRateLimited&, const SendRateLimited&) = default;
};
}  // namespace engine_event

struct EngineEvent {
  using Value =
      std::variant<engine_event::Status, engine_event::Expired, engine_event::Received,
                   engine_event::ArchiveCopied, engine_event::ArchiveNotice, engine_event::Deleted,
                   engine_event::OwnDeviceReached, engine_event::AccountDeleted,
                   engine_event::Changed, engine_event::AppDataChanged, engine_event::HubChanged,
                   engine_event::ReachForUnknownMessage, engine_event::ContactFrameDelivered,
                   engine_event::ContactFramesDropped, engine_event::PresenceChanged,
                   engine_event::ContactUpdated, engine_event::SendRateLimited>;
  Value value;

  // The event number, 0 to 16.
  std::uint8_t number() const noexcept { return static_cast<std::uint8_t>(value.index()); }
  template <class V>
  const V* get() const noexcept {
    return std::get_if<V>(&value);
  }
  friend bool operator==(const EngineEvent&, const EngineEvent&) = default;
};

namespace connectivity {
struct Online {  // 0: this device's presence connection is up
  friend bool operator==(Online, Online) = default;
};
struct Offline {  // 1: the presence service turned this device away
  friend bool operator==(Offline, Offline) = default;
};
struct PeerSeen {  // 2: a peer can be dialled; kind 2 is an own device
  PeerReach reach;
  UserDigest id{};
  std::uint8_t kind = 0;
  friend bool operator==(const PeerSeen&, const PeerSeen&) = default;
};
struct Disconnected {  // 3: the presence connection dropped; handled like Offline
  friend bool operator==(Disconnected, Disconnected) = default;
};
}  // namespace connectivity

struct ConnectivityEvent {
  using Value = std::variant<connectivity::Online, connectivity::Offline, connectivity::PeerSeen,
                             connectivity::Disconnected>;
  Value value;
  std::uint8_t number() const noexcept { return static_cast<std::uint8_t>(value.index()); }
  friend bool operator==(const ConnectivityEvent&, const ConnectivityEvent&) = default;
};

// A presence task's event as the delivery loop reads it: Connected is Online, Rejected is
// Offline, Disconnected stays, and Peer is PeerSeen (its addresses, relay and observed address
// as the reach, its id, its token kind as the kind byte). `Event` is the presence client's event
// record, with the alternatives Connected, Disconnected, Peer and Rejected in its `event`.
template <class Event>
ConnectivityEvent connectivity_event_of(const Event& e) {
  return std::visit(
      [](const auto& v) -> ConnectivityEvent {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, typename Event::Connected>) {
          return {connectivity::Online{}};
        } else if constexpr (std::is_same_v<V, typename Event::Rejected>) {
          return {connectivity::Offline{}};
        } else if constexpr (std::is_same_v<V, typename Event::Disconnected>) {
          return {connectivity::Disconnected{}};
        } else {
          static_assert(std::is_same_v<V, typename Event::Peer>);
          connectivity::PeerSeen seen;
          seen.reach = PeerReach{{v.addrs.begin(), v.addrs.end()}, v.relay, v.observed};
          seen.id = v.id;
          seen.kind = static_cast<std::uint8_t>(v.kind);
          return {std::move(seen)};
        }
      },
      e.event);
}

}  // namespace vantrel::mail
