#pragma once
// The inbound exchange: what a known peer device's stream is answered. The first frame decides:
// a message header starts the message receive; read receipts, delete requests and archive notices
// are verified and applied; contact items go to the requests channel; kinds that only occur later
// inside an exchange are answered Status 0. Peer classes come from the peer tables (own devices)
// and the contact lists (blocked and disabled senders, never an own device).
//
// Not taken yet, answered Busy so the sender tries again later: a sync run from an own device and
// a contact card update.

#include "vantrel/mail/delivery/connections.hpp"
#include "vantrel/mail/delivery/engine.hpp"
#include "vantrel/mail/delivery/frame_io.hpp"

namespace vantrel::mail {

rt::awaitable<void> inbound_exchange(EngineHandle engine, PeerIdentity peer, NodeKey key,
                                     DeliveryStream stream);

// Installs `inbound_exchange` as the engine's inbound handler.
void install_inbound_exchange(DeliveryEngine& engine);

// Item 2 of the requests channel: the introduction encoded (version 0) with the introducer's
// address; none, 0 when it does not encode, 5 when the channel is full.
std::optional<std::uint8_t> forward_introduction(DeliveryEngine& engine, const NodeKey& key,
                                                 const std::string& introducer,
                                                 const proto::IntroducedCardBody& body);

}  // namespace vantrel::mail
