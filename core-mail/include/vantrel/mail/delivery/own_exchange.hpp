#pragma once
// The answering side of a stream an own device opened with a `Sync` frame (the inbound exchange
// hands it here; `install_own_exchange` puts it in the engine's slot). The opener decides:
//   - `Vector`: a sync run (`device_sync.hpp`): this device's vector, the ops the other device
//     lacks, its ops taken in (its vector merged when every batch was accepted), the final
//     vector, the run recorded, a fetch pass asked for, the stream finished;
//   - `FetchItem`: one stored message served: `ItemUnavailable` (sealed, echoing the id) when it
//     is not held as received or sent; else its header (naming the message's author as sender
//     device; the content sealed again here for the asking device), its content in 1 MiB `Chunk`
//     frames, then each `Want` answered chunk by chunk with `Blob` or `Missing` until the other
//     device's `End`;
//   - anything else: UnexpectedFrame.
// Errors end the stream without an answer; the other device retries on its own schedule. What
// the finished store jobs committed stays.

#include <expected>

#include "vantrel/mail/delivery/device_sync.hpp"
#include "vantrel/mail/delivery/inbound.hpp"

namespace vantrel::mail {

// The whole answer; the stream is finished on success.
rt::awaitable<std::expected<void, DeliveryError>> answer_own_device(EngineHandle engine,
                                                                    SharedPeerDevice device,
                                                                    DeliveryStream& stream,
                                                                    proto::SyncEnvelope opener);

// The sync run after a `Vector` opener carrying `peer_vector`.
rt::awaitable<std::expected<void, DeliveryError>> answer_sync_run(EngineHandle engine,
                                                                  SharedPeerDevice device,
                                                                  DeliveryStream& stream,
                                                                  sync::VersionVector peer_vector);

// One fetched message. Errors: the store job's (TaskFailed, Storage, CryptoFault),
// UnexpectedFrame for content over 32 bits or a frame other than `Want` or `End`, the serving's
// (Codec, AttachmentStore) and the frame I/O's.
rt::awaitable<std::expected<void, DeliveryError>> serve_fetched_message(EngineHandle engine,
                                                                        SharedPeerDevice device,
                                                                        DeliveryStream& stream,
                                                                        proto::Id16 item);

// The engine's own-device exchange entry running `answer_own_device`.
OwnExchange own_exchange_entry();
// Puts it in the engine's slot (a blocking call: not on a runtime worker).
void install_own_exchange(DeliveryEngine& engine);

}  // namespace vantrel::mail
