#include "vantrel/mail/delivery/session_jobs.hpp"

#include <utility>

#include "vantrel/crypto/sealing/attachment_lists_digest.hpp"
#include "vantrel/mail/store/content_records.hpp"

namespace vantrel::mail {

StoreJobBody<crypto::SecretBytes> open_peer_message_job(OwnDeviceKeys own, PeerDeviceKeys peer,
                                                        proto::RatchetMessage message) {
  return [own = std::move(own), peer = std::move(peer), message = std::move(message)](
             MailState&, store::Store& store,
             const StoreJobEnv& env) -> std::expected<crypto::SecretBytes, DeliveryError> {
    auto opened = open_peer_message(store, own, peer, message, env.now);
    if (!opened) return std::unexpected(DeliveryError::storage(std::move(opened.error().store)));
    if (!*opened) return std::unexpected(DeliveryError{delivery_error::Refused{1, 0}});
    return std::move(**opened);
  };
}

StoreJobBody<proto::RatchetMessage> seal_for_peer_job(OwnDeviceKeys own, PeerDeviceKeys peer,
                                                      crypto::SecretBytes plaintext) {
  return [own = std::move(own), peer = std::move(peer), plaintext = std::move(plaintext)](
             MailState&, store::Store& store,
             const StoreJobEnv& env) -> std::expected<proto::RatchetMessage, DeliveryError> {
    auto sealed = seal_for_peer(store, own, peer, plaintext, env.now);
    if (sealed) return std::move(*sealed);
    if (sealed.error().kind == SessionStartError::Kind::Store) {
      return std::unexpected(DeliveryError::storage(std::move(sealed.error().store)));
    }
    return std::unexpected(DeliveryError{delivery_error::SessionStart{std::move(sealed.error())}});
  };
}

namespace {

proto::OutboxRecipient* recipient_at(OutboxMap& outbox, const proto::Id16& message_id,
                                     std::uint32_t index) {
  auto it = outbox.find(message_id);
  if (it == outbox.end()) return nullptr;
  for (auto& r : it->second.recipients) {
    if (r.index == index) return &r;
  }
  return nullptr;
}

}  // namespace

StoreJobBody<proto::KeyPacket> make_recipient_copy_job(
    proto::Id16 message_id, std::uint32_t index, PeerDeviceKeys peer, proto::RecipientKind kind,
    OwnDeviceKeys own, std::vector<proto::DeviceId> current_devices) {
  return [=, peer = std::move(peer), own = std::move(own), current = std::move(current_devices)](
             MailState& state, store::Store& store,
             const StoreJobEnv& env) -> std::expected<proto::KeyPacket, DeliveryError> {
    auto sealed = load_outbox_envelope(state.outbox, store, message_id);
    if (!sealed) return std::unexpected(DeliveryError::mail(std::move(sealed.error())));
    proto::OutboxRecipient* slot = recipient_at(state.outbox, message_id, index);
    if (slot == nullptr)
      return std::unexpected(DeliveryError::mail(MailStoreError::not_available()));
    proto::OutboxRecipient copy = *slot;
    auto packet = make_recipient_copy(store, own, peer, *sealed, kind, copy, state.outbox,
                                      message_id, current, env.now);
    if (!packet) return std::unexpected(DeliveryError::storage(std::move(packet.error())));
    *slot = std::move(copy);
    return std::move(*packet);
  };
}

StoreJobBody<std::monostate> reset_recipient_device_job(proto::Id16 message_id, std::uint32_t index,
                                                        proto::DeviceId device) {
  return [=](MailState& state, store::Store& store,
             const StoreJobEnv&) -> std::expected<std::monostate, DeliveryError> {
    proto::OutboxRecipient* slot = recipient_at(state.outbox, message_id, index);
    if (slot == nullptr)
      return std::unexpected(DeliveryError::mail(MailStoreError::not_available()));
    proto::OutboxRecipient changed = *slot;
    std::vector<proto::DeviceCopy> kept;
    for (const auto& c : changed.devices) {
      if (c.device_id != device) kept.push_back(c);
    }
    changed.devices =
        proto::BoundedList<proto::DeviceCopy, proto::kOutboxMaxDevices>::from(std::move(kept))
            .value();
    if (auto r = reset_recipient_device(store, device, changed, state.outbox, message_id); !r) {
      return std::unexpected(DeliveryError::storage(std::move(r.error())));
    }
    *slot = std::move(changed);
    return std::monostate{};
  };
}

StoreJobBody<std::optional<ServedBundle>> serve_fetch_job(proto::Id16 message_id,
                                                          PeerDeviceKeys requester,
                                                          OwnDeviceKeys own) {
  return [=, requester = std::move(requester), own = std::move(own)](
             MailState& state, store::Store& store,
             const StoreJobEnv& env) -> std::expected<std::optional<ServedBundle>, DeliveryError> {
    const proto::MailItem* item = mailbox_find(state.mailbox, message_id);
    auto ref = state.mailbox.refs.find(message_id);
    if (item == nullptr || ref == state.mailbox.refs.end()) return std::optional<ServedBundle>{};
    const bool received = item->origin == proto::MailOrigin::Received;
    const bool sent = item->origin == proto::MailOrigin::Sent;
    if (!received && !sent) return std::optional<ServedBundle>{};
    store::StoreResult<std::optional<proto::MessageRecord>> record;
    if (ref->second.content_id) {
      record = load_inbox_record(store, *ref->second.content_id);
    } else if (sent) {
      record = load_sent_record(store, message_id);
    } else {
      return std::optional<ServedBundle>{};
    }
    if (!record) return std::unexpected(DeliveryError::storage(std::move(record.error())));
    if (!*record) return std::optional<ServedBundle>{};
    const proto::MessageRecord& r = **record;
    auto content = crypto::seal_content_record(r.content, message_id, own.device_id);
    if (!content) {
      return std::unexpected(
          DeliveryError{delivery_error::CryptoFault{static_cast<std::uint8_t>(content.error())}});
    }
    auto packet = make_key_packet(store, own, requester, r.key_flag, r.bcc, *content, env.now);
    if (!packet) return std::unexpected(DeliveryError::storage(std::move(packet.error())));
    ServedBundle bundle{std::move(*content),
                        std::move(*packet),
                        crypto::attachment_lists_digest(r.content.attachments.items()),
                        {},
                        r.sender_device};
    const auto& items = ref->second.attachments;
    if (!items.empty() && items.size() == r.content.attachments.size()) {
      for (std::size_t i = 0; i < items.size(); ++i) {
        const auto& chunks = r.content.attachments[i].chunks;
        for (std::size_t j = 0; j < chunks.size() && j <= UINT32_MAX; ++j) {
          bundle.chunk_index.emplace(chunks[j], std::pair(items[i], static_cast<std::uint32_t>(j)));
        }
      }
    }
    return std::optional<ServedBundle>(std::move(bundle));
  };
}

}  // namespace vantrel::mail
