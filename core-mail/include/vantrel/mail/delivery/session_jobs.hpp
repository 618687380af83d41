#pragma once
// The delivery engine's store jobs around the ratchet sessions: bodies for `run_store_job`
// (the engine time is their now).

#include <functional>

#include "vantrel/mail/delivery/mail_store_jobs.hpp"
#include "vantrel/mail/delivery/store_job.hpp"
#include "vantrel/mail/store/key_packets.hpp"
#include "vantrel/mail/store/sessions.hpp"

namespace vantrel::mail {

template <class T>
using StoreJobBody =
    std::function<std::expected<T, DeliveryError>(MailState&, store::Store&, const StoreJobEnv&)>;

// The plaintext; a message no session opens is Refused (variant 2) with the value 1, a store
// failure Storage.
StoreJobBody<crypto::SecretBytes> open_peer_message_job(OwnDeviceKeys own, PeerDeviceKeys peer,
                                                        proto::RatchetMessage message);

// The sealed message; no session SessionStart(NoPreKeys), a failed start or seal
// SessionStart(Crypto), a store failure Storage. The plaintext stays in a wiping buffer (so does
// every copy the job's function makes of it).
StoreJobBody<proto::RatchetMessage> seal_for_peer_job(OwnDeviceKeys own, PeerDeviceKeys peer,
                                                      crypto::SecretBytes plaintext);

// The key packet of one recipient device, made from the message's envelope: the outbox entry and
// recipient put back after COMMIT. A message or recipient not queued is MailError(NotAvailable),
// an envelope that cannot be loaded MailError with its failure, a failed transaction Storage.
// `current_devices` are the recipient's devices now: copies of others are dropped.
StoreJobBody<proto::KeyPacket> make_recipient_copy_job(
    proto::Id16 message_id, std::uint32_t index, PeerDeviceKeys peer, proto::RecipientKind kind,
    OwnDeviceKeys own, std::vector<proto::DeviceId> current_devices);
// Forgets one device of a recipient: its copies and its session.
StoreJobBody<std::monostate> reset_recipient_device_job(proto::Id16 message_id, std::uint32_t index,
                                                        proto::DeviceId device);

// A stored message sealed again for a device that asked for it.
struct ServedBundle {
  crypto::SealedContent content;
  proto::KeyPacket packet;
  proto::Digest32 attachment_digest{};
  ServedChunkMap chunk_index;  // empty unless the record's attachments and items agree
  // The device that wrote the message (its record's sender device): a fetch answer names it in
  // the header, while the content is sealed by this device.
  proto::DeviceId author_device{};
};
// None for a message not held as received or sent with its record; a record that cannot be read
// or a packet that cannot be made is Storage, content that does not seal CryptoFault.
StoreJobBody<std::optional<ServedBundle>> serve_fetch_job(proto::Id16 message_id,
                                                          PeerDeviceKeys requester,
                                                          OwnDeviceKeys own);

}  // namespace vantrel::mail
