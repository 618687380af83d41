/*
 * Maps the peer tables' view of a node key to the admission its connection gets, and converts
 * between network addresses and `PeerReach` records in both directions. It keeps no state of its
 * own.
 */
#include "vantrel/mail/delivery/peer_admission.hpp"

namespace vantrel::mail {

namespace {

proto::SocketAddress socket_address_of(const net::udp::endpoint& e) {
  const auto a = e.address();
  if (a.is_v4()) return proto::SocketAddress::v4(a.to_v4().to_bytes(), e.port());
  return proto::SocketAddress::v6(a.to_v6().to_bytes(), e.port());
}

net::udp::endpoint endpoint_of(const proto::SocketAddress& s) {
  if (const auto* v4 = std::get_if<proto::SocketAddressV4>(&s.addr)) {
    return {boost::asio::ip::address_v4(v4->octets), v4->port};
  }
  const auto& v6 = std::get<proto::SocketAddressV6>(s.addr);
  return {boost::asio::ip::address_v6(v6.octets), v6.port};
}

}  // namespace

// Known covers contacts' devices, own devices, the archive node and pending peers. Any other key
// gets `RequestOnly` or `Refuse`, depending on the `open` flag beside the archive key.
net::PeerAdmission peer_admission(const PeerTables& tables, const NodeKey& key) {
  switch (classify_peer_key(tables, key)) {
    case PeerClass::Known:
      return net::PeerAdmission::Admit;
    case PeerClass::Stranger:
      return net::PeerAdmission::RequestOnly;
    case PeerClass::StrangerClosed:
      return net::PeerAdmission::Refuse;
  }
  return net::PeerAdmission::Refuse;
}

PeerReach reach_record_of(const net::PeerAddr& target) {
  PeerReach reach;
  // All or nothing: one address over the limit leaves the direct list empty rather than cut short.
  if (target.direct.size() <= kAdvertisedDirectMax) {
    reach.direct.reserve(target.direct.size());
    for (const auto& e : target.direct) reach.direct.push_back(socket_address_of(e));
  }
  auto relay = net::peer_addr_relay_text(target);
  // A missing or overlong relay text is left out, and the direct addresses still stand.
  if (relay && relay->size() <= kAdvertisedRelayMax) reach.relay = std::move(*relay);
  return reach;
}

PeerReach own_reach_record(const net::Endpoint& endpoint) {
  return reach_record_of(net::endpoint_own_addr(endpoint));
}

net::PeerAddr dial_target_for(const NodeKey& key, const PeerReach& reach) {
  net::PeerAddr target = net::peer_addr_new(key);
  for (const auto& a : reach.direct) {
    target = net::peer_addr_with_direct(std::move(target), endpoint_of(a));
  }
  if (reach.relay) {
    // `target` is not moved here, so when the relay text is rejected it still holds the key and
    // direct addresses.
    auto with_relay = net::peer_addr_with_relay(target, *reach.relay);
    if (with_relay) target = std::move(*with_relay);
  }
  return target;
}

}  // namespace vantrel::mail
