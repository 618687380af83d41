#pragma once
// The inbound exchange: what a known peer device's stream is answered. The first frame decides:
// a message header starts the message receive; read receipts, delete requests and archive notices
// are verified and applied; contact items go to the requests channel; kinds that only occur later
// inside an exchange are answered Status 0. Peer classes come from the peer tables (own devices)
// and the contact lists (blocked and disabled senders, never an own device).
//
// A contact's pushed card goes through the card limiter (Busy when it is reached) and replaces the
// stored card when it is a valid newer card of the same owner; the change is saved, the peer
// tables rebuilt, the status task woken and `ContactUpdated` broadcast. An own device's sync
// opener goes to the engine's own-device exchange; while none is installed it is answered Busy, so
// the device tries again later.

#include <functional>

#include "vantrel/mail/delivery/connections.hpp"
#include "vantrel/mail/delivery/engine.hpp"
#include "vantrel/mail/delivery/frame_io.hpp"
#include "vantrel/mail/delivery/peer_tables.hpp"

namespace vantrel::mail {

rt::awaitable<void> inbound_exchange(EngineHandle engine, PeerIdentity peer, NodeKey key,
                                     DeliveryStream stream);

// Installs `inbound_exchange` as the engine's inbound handler.
void install_inbound_exchange(DeliveryEngine& engine);

// The own-device exchange: run with the own device's record, the stream and its `Sync` opener,
// which it answers and finishes itself.
struct OwnExchange {
  std::function<rt::awaitable<void>(EngineHandle, SharedPeerDevice, DeliveryStream,
                                    proto::SyncEnvelope)>
      run;
};
rt::awaitable<void> set_own_exchange(DeliveryEngine& engine, OwnExchange exchange);

// A pushed card, after the exchange's peer checks: the limiter (5 when it refuses), then the
// update under the contacts' write lock; no answer otherwise. True when the card changed the
// contact.
rt::awaitable<bool> receive_contact_card(EngineHandle engine, DeliveryStream& stream,
                                         std::string address, proto::ContactCard card);

// Item 2 of the requests channel: the introduction encoded (version 0) with the introducer's
// address; none, 0 when it does not encode, 5 when the channel is full.
std::optional<std::uint8_t> forward_introduction(DeliveryEngine& engine, const NodeKey& key,
                                                 const std::string& introducer,
                                                 const proto::IntroducedCardBody& body);

}  // namespace vantrel::mail
