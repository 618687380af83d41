#include "vantrel/mail/delivery/session_jobs.hpp"

#include <utility>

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
                                                      proto::Bytes plaintext) {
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

}  // namespace vantrel::mail
