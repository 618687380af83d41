#pragma once
// How a device can be reached, as the device itself advertises it: its direct socket addresses,
// an optional relay URL and an optional address hint (the address the presence service saw it
// at, never dialled by itself). The address book's `DialInfo` is the same type.

#include <optional>
#include <string>
#include <vector>

#include "vantrel/proto/device/peer_endpoint.hpp"

namespace vantrel::mail {

struct PeerReach {
  std::vector<proto::SocketAddress> direct;
  std::optional<std::string> relay;
  std::optional<proto::IpAddr> address_hint;
  // Field by field, the hint included (the address book's comparison).
  friend bool operator==(const PeerReach&, const PeerReach&) = default;
};
using DialInfo = PeerReach;

// The engine's reach lists compare the direct addresses (in order) and the relay only.
inline bool same_reach(const PeerReach& a, const PeerReach& b) {
  return a.direct == b.direct && a.relay == b.relay;
}
// As `same_reach`, and the address hints equal too.
inline bool same_reach_and_hint(const PeerReach& a, const PeerReach& b) {
  return same_reach(a, b) && a.address_hint == b.address_hint;
}

}  // namespace vantrel::mail
