/*
 * Seals a message's key record for single peer devices and turns the results into key packets.
 * Each packet takes the same path inside a store transaction: load the peer session, seal with it,
 * convert the message, then store the session row. make_key_packet opens the transaction itself,
 * while make_key_packets fills outbox recipients within the caller's.
 */
#include "vantrel/mail/store/key_packets.hpp"

#include <utility>

#include "vantrel/mail/store/mail_transaction.hpp"

namespace vantrel::mail {

namespace {

constexpr std::string_view kKeyPacketWord = "key packet";

}  // namespace

// Stops at the first failing step. The session row is written last, so a failed seal or a packet
// that can't be converted returns before upsert_session_row.
store::StoreResult<proto::KeyPacket> make_key_packet_txn(
    store::StoreTxn& txn, const OwnDeviceKeys& own, const PeerDeviceKeys& peer, bool flag,
    const std::optional<proto::MailPartyList>& bcc, const crypto::SealedContent& sealed,
    std::uint64_t now) {
  auto session = load_peer_session(txn, own, peer, now);
  if (!session) return std::unexpected(store::StoreError::malformed(tables::kSession.word));
  auto message = crypto::seal_key_record_with(sealed, flag, bcc, *session, now);
  if (!message) return std::unexpected(store::StoreError::malformed(kKeyPacketWord));
  auto packet = proto::ratchet_message_to_key_packet(*message);
  if (!packet) return std::unexpected(store::StoreError::too_large(kKeyPacketWord));
  if (auto w = upsert_session_row(txn, peer.device_id, *session); !w) {
    return std::unexpected(std::move(w.error()));
  }
  return std::move(*packet);
}

store::StoreResult<proto::KeyPacket> make_key_packet(store::Store& store, const OwnDeviceKeys& own,
                                                     const PeerDeviceKeys& peer, bool flag,
                                                     const std::optional<proto::MailPartyList>& bcc,
                                                     const crypto::SealedContent& sealed,
                                                     std::uint64_t now) {
  auto r = mail_store_transaction(store, [&](store::StoreTxn& txn) -> MailResult<proto::KeyPacket> {
    auto packet = make_key_packet_txn(txn, own, peer, flag, bcc, sealed, now);
    if (!packet) return std::unexpected(MailStoreError(std::move(packet.error())));
    return std::move(*packet);
  });
  // The closure wrapped the StoreError to fit mail_store_transaction; the store part is taken out
  // again here.
  if (!r) return std::unexpected(std::move(r.error().store));
  return std::move(*r);
}

store::StoreResult<void> make_key_packets(store::StoreTxn& txn, const OwnDeviceKeys& own,
                                          const crypto::SealedContent& sealed,
                                          std::span<proto::OutboxRecipient> recipients,
                                          std::span<const std::vector<PeerDeviceKeys>> devices,
                                          std::uint64_t now) {
  // recipients[i] pairs with devices[i]: with 3 recipients and 2 device lists, the third recipient
  // gets nothing.
  const std::size_t n = std::min(recipients.size(), devices.size());
  for (std::size_t i = 0; i < n; ++i) {
    proto::OutboxRecipient& recipient = recipients[i];
    for (const PeerDeviceKeys& device : devices[i]) {
      // Checked before any session work, so no session row is written for a copy that has no room.
      // The break ends this recipient only.
      if (recipient.devices.size() >= proto::kOutboxMaxDevices) break;
      auto session = load_peer_session(txn, own, device, now);
      // A device whose session, seal or conversion fails is skipped so the others still get
      // packets. Only a failed session write ends the call with an error.
      if (!session) continue;
      auto message = crypto::seal_key_record(sealed, recipient.kind, *session, now);
      if (!message) continue;
      auto packet = proto::ratchet_message_to_key_packet(*message);
      if (!packet) continue;
      if (auto w = upsert_session_row(txn, device.device_id, *session); !w) {
        return std::unexpected(std::move(w.error()));
      }
      (void)recipient.devices.push(proto::DeviceCopy{device.device_id, std::move(*packet), now});
    }
  }
  return {};
}

}  // namespace vantrel::mail
