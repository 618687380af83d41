#pragma once
// Key packets: the key record of one message for one recipient device, sealed with that device's
// ratchet session inside the transaction that writes the advanced session, so that a packet made
// but not recorded leaves no trace in the session.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vantrel/crypto/delivery/message_seal.hpp"
#include "vantrel/mail/store/sessions.hpp"
#include "vantrel/proto/delivery/outbox.hpp"

namespace vantrel::mail {

// One transaction: the session (any failure Malformed "session"), the key record with the given
// flag and list sealed with it (Malformed "key packet"), its wire form (TooLarge "key packet"),
// the session written (its failure unchanged).
store::StoreResult<proto::KeyPacket> make_key_packet(store::Store& store, const OwnDeviceKeys& own,
                                                     const PeerDeviceKeys& peer, bool flag,
                                                     const std::optional<proto::MailPartyList>& bcc,
                                                     const crypto::SealedContent& sealed,
                                                     std::uint64_t now);
// The same steps inside the caller's transaction.
store::StoreResult<proto::KeyPacket> make_key_packet_txn(
    store::StoreTxn& txn, const OwnDeviceKeys& own, const PeerDeviceKeys& peer, bool flag,
    const std::optional<proto::MailPartyList>& bcc, const crypto::SealedContent& sealed,
    std::uint64_t now);

// Inside the caller's transaction: for each recipient with a device list (extra entries of the
// longer list are ignored) and each of its devices, the key record of the recipient's kind sealed
// with the device's session and appended to the recipient's copies. A device without a session,
// whose record does not seal or whose packet breaks its wire bounds, or that would be a
// recipient's 17th copy, gets no copy now; a session that cannot be written stops the call with
// that failure (copies appended before it stay in the lists).
store::StoreResult<void> make_key_packets(store::StoreTxn& txn, const OwnDeviceKeys& own,
                                          const crypto::SealedContent& sealed,
                                          std::span<proto::OutboxRecipient> recipients,
                                          std::span<const std::vector<PeerDeviceKeys>> devices,
                                          std::uint64_t now);

}  // namespace vantrel::mail
