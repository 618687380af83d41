#include "vantrel/mail/store/key_packets.hpp"

#include <utility>

#include <algorithm>

#include "vantrel/mail/store/mail_transaction.hpp"
#include "vantrel/mail/store/outbox_queue.hpp"

namespace vantrel::mail {

namespace {

constexpr std::string_view kKeyPacketWord = "key packet";
constexpr std::string_view kOutboxWord = "outbox";

std::optional<proto::MailPartyList> key_record_list(const crypto::SealedContent& sealed,
                                                    proto::RecipientKind kind, bool& ok) {
  ok = true;
  if (kind != proto::RecipientKind::BlindWithList) return std::nullopt;
  auto list = proto::MailPartyList::from(sealed.bcc);
  if (!list) {
    ok = false;
    return std::nullopt;
  }
  return std::move(*list);
}

MailResult<void> write_recipient(store::StoreTxn& txn, const OutboxMap& outbox,
                                 const proto::Id16& message_id,
                                 const proto::OutboxRecipient& recipient) {
  if (!write_outbox_recipient(outbox, txn, message_id, recipient)) {
    return std::unexpected(MailStoreError::malformed(kOutboxWord));
  }
  return {};
}

}  // namespace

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
  if (!r) return std::unexpected(std::move(r.error().store));
  return std::move(*r);
}

store::StoreResult<void> make_key_packets(store::StoreTxn& txn, const OwnDeviceKeys& own,
                                          const crypto::SealedContent& sealed,
                                          std::span<proto::OutboxRecipient> recipients,
                                          std::span<const std::vector<PeerDeviceKeys>> devices,
                                          std::uint64_t now) {
  const std::size_t n = std::min(recipients.size(), devices.size());
  for (std::size_t i = 0; i < n; ++i) {
    proto::OutboxRecipient& recipient = recipients[i];
    for (const PeerDeviceKeys& device : devices[i]) {
      if (recipient.devices.size() >= proto::kOutboxMaxDevices) break;
      auto session = load_peer_session(txn, own, device, now);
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

store::StoreResult<proto::KeyPacket> make_recipient_copy(
    store::Store& store, const OwnDeviceKeys& own, const PeerDeviceKeys& peer,
    const crypto::SealedContent& sealed, proto::RecipientKind kind,
    proto::OutboxRecipient& recipient, const OutboxMap& outbox, const proto::Id16& message_id,
    std::span<const proto::DeviceId> current_devices, std::uint64_t now) {
  bool list_ok = true;
  const std::optional<proto::MailPartyList> bcc = key_record_list(sealed, kind, list_ok);
  proto::OutboxRecipient updated = recipient;
  auto r = mail_store_transaction(store, [&](store::StoreTxn& txn) -> MailResult<proto::KeyPacket> {
    if (!list_ok) return std::unexpected(MailStoreError::malformed(kKeyPacketWord));
    auto packet =
        make_key_packet_txn(txn, own, peer, kind == proto::RecipientKind::Blind, bcc, sealed, now);
    if (!packet) return std::unexpected(MailStoreError(std::move(packet.error())));
    // Copies of devices the recipient no longer has go, so they cannot fill its 16 places.
    std::vector<proto::DeviceCopy> copies;
    for (const auto& c : recipient.devices) {
      const bool current = std::find(current_devices.begin(), current_devices.end(), c.device_id) !=
                           current_devices.end();
      if (current && c.device_id != peer.device_id) copies.push_back(c);
    }
    copies.push_back(proto::DeviceCopy{peer.device_id, *packet, now});
    auto list =
        proto::BoundedList<proto::DeviceCopy, proto::kOutboxMaxDevices>::from(std::move(copies));
    if (!list) return std::unexpected(MailStoreError(store::StoreError::too_large("copies")));
    updated.devices = std::move(*list);
    if (auto w = write_recipient(txn, outbox, message_id, updated); !w) {
      return std::unexpected(std::move(w.error()));
    }
    return std::move(*packet);
  });
  if (!r) return std::unexpected(std::move(r.error().store));
  recipient = std::move(updated);
  return std::move(*r);
}

store::StoreResult<void> reset_recipient_device(store::Store& store, const proto::DeviceId& device,
                                                const proto::OutboxRecipient& recipient,
                                                const OutboxMap& outbox,
                                                const proto::Id16& message_id) {
  auto r = mail_store_transaction(store, [&](store::StoreTxn& txn) -> MailResult<void> {
    if (auto d = store::txn_delete_row(txn, tables::kSession.name, device); !d) {
      return std::unexpected(MailStoreError(std::move(d.error())));
    }
    return write_recipient(txn, outbox, message_id, recipient);
  });
  if (!r) return std::unexpected(std::move(r.error().store));
  return {};
}

}  // namespace vantrel::mail
