#pragma once
// The delivery engine's store jobs around the ratchet sessions: bodies for `run_store_job`
// (the engine time is their now).

#include <functional>

#include "vantrel/mail/delivery/store_job.hpp"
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
// SessionStart(Crypto), a store failure Storage.
StoreJobBody<proto::RatchetMessage> seal_for_peer_job(OwnDeviceKeys own, PeerDeviceKeys peer,
                                                      proto::Bytes plaintext);

}  // namespace vantrel::mail
