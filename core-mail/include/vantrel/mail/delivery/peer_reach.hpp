#pragma once
// How a device can be reached, as it advertises itself or presence reports it: its direct
// addresses, a relay URL, and an address hint (the address it was seen at, never dialled by
// itself). The engine's one reach type: the address book's dial infos, presence reports and the
// peer tables all use it.

#include <optional>
#include <string>
#include <vector>

#include "vantrel/proto/device/peer_endpoint.hpp"

namespace vantrel::mail {

struct PeerReach {
  std::vector<proto::SocketAddress> addrs;
  std::optional<std::string> relay;
  std::optional<proto::IpAddr> observed;  // the address hint
  friend bool operator==(const PeerReach&, const PeerReach&) = default;
};

}  // namespace vantrel::mail
