#pragma once
// The frames of one outgoing contact request: the request (this account's card, the note, the
// proof) sealed once per device of the peer's verified lookup, each as a contact envelope to that
// device's current pre-keys, ready to be queued as pending contact frames for the requests task.
// Nothing here waits or touches the store.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "vantrel/api/account/account.hpp"
#include "vantrel/crypto/device/device_keys.hpp"
#include "vantrel/net/key_transparency.hpp"
#include "vantrel/proto/identity/contact_card.hpp"
#include "vantrel/proto/identity/network_contact_requests.hpp"
#include "vantrel/proto/mail/pending_frames.hpp"

namespace vantrel::api::requests {

// The sending device: its key set, its id and its account's user digest.
struct RequestSealer {
  const crypto::DeviceKeySet* keys = nullptr;
  proto::DeviceId device_id{};
  proto::Digest32 user_digest{};
};

// What a sealed request leaves: the frames to queue and, per frame in the same order, the copy's
// device with its request secret and answer tag, both derived from the agreement's shared secret
// (so the addressed device, which opens the request to the same secret, can name it in its
// acceptance).
struct SealedRequest {
  std::vector<proto::PendingContactFrame> frames;
  std::vector<proto::RequestDevice> devices;
};

inline constexpr std::string_view kRequestSecretContext = "vantrel/v1/request-secret";
inline constexpr std::string_view kRequestAnswerContext = "vantrel/v1/request-answer";
// The copy's request secret and the tag an acceptance of it carries, from the agreement's
// shared secret.
proto::WipedArray<32> request_secret_of(std::span<const std::uint8_t, 32> shared_secret) noexcept;
std::array<std::uint8_t, 32> request_answer_tag(
    std::span<const std::uint8_t, 32> shared_secret) noexcept;

// The id of the frame to one device: the first 16 bytes of BLAKE3 over "contact-frame", the
// address text and the device id. Queueing a frame of the same id replaces the older one.
proto::Id16 contact_frame_id(std::string_view address, const proto::DeviceId& device) noexcept;

// One frame per device of the lookup's list that has a pre-key bundle, in list order, each
// under its frame id, addressed to the device's transport key, queued at `now` and given up at
// `expires_at`. not_found when no device of the list has a bundle; crypto_failed when an agreement
// or a seal fails (no frame comes back then); invalid_setting for a request that does not encode.
KindResult<SealedRequest> seal_request_frames(const RequestSealer& sealer,
                                              const net::VerifiedLookup& peer,
                                              const proto::ContactRequest& request,
                                              std::uint64_t now, std::uint64_t expires_at);

}  // namespace vantrel::api::requests
