/*
 * Seals one contact request separately for each device of a peer that has a key bundle, and wraps
 * each sealed copy as a frame ready to queue. The other functions derive fixed-size values: two
 * from a shared secret, each under its own context, and a frame id from an address and a device
 * id. Sealing gives either a complete result or an error, never a partial list.
 */
#include "vantrel/api/requests/request_sealing.hpp"

#include <algorithm>
#include <utility>

#include "vantrel/api/contacts/contact_sealing.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/mail/delivery/peer_tables.hpp"
#include "vantrel/proto/delivery/contact_envelope.hpp"
#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/proto/encoding/wipe.hpp"
#include "vantrel/proto/identity/user_address.hpp"

namespace vantrel::api::requests {

proto::WipedArray<32> request_secret_of(std::span<const std::uint8_t, 32> shared_secret) noexcept {
  const crypto::Key32 k = crypto::blake3_derive_key(kRequestSecretContext, shared_secret);
  return proto::WipedArray<32>(k.view());
}

// Takes the same input as request_secret_of, so only the context string separates the two. They
// must stay different constants, or the tag would equal the secret.
std::array<std::uint8_t, 32> request_answer_tag(
    std::span<const std::uint8_t, 32> shared_secret) noexcept {
  const crypto::Key32 k = crypto::blake3_derive_key(kRequestAnswerContext, shared_secret);
  std::array<std::uint8_t, 32> out{};
  const auto v = k.view();
  std::copy(v.begin(), v.end(), out.begin());
  return out;
}

// Depends on nothing but the label, address and device, so sealing again for the same device gives
// the same id. The id is the leading bytes of the digest.
proto::Id16 contact_frame_id(std::string_view address, const proto::DeviceId& device) noexcept {
  constexpr std::string_view label = "contact-frame";
  const crypto::ByteView parts[] = {
      crypto::ByteView(reinterpret_cast<const std::uint8_t*>(label.data()), label.size()),
      crypto::ByteView(reinterpret_cast<const std::uint8_t*>(address.data()), address.size()),
      crypto::ByteView(device.data(), device.size())};
  const proto::Digest32 d = crypto::blake3_hash_parts(std::span<const crypto::ByteView>(parts));
  proto::Id16 id{};
  std::copy_n(d.begin(), id.size(), id.begin());
  return id;
}

KindResult<SealedRequest> seal_request_frames(const RequestSealer& sealer,
                                              const net::VerifiedLookup& peer,
                                              const proto::ContactRequest& request,
                                              std::uint64_t now, std::uint64_t expires_at) {
  if (sealer.keys == nullptr) return std::unexpected(proto::ErrorKind::NotInitialized);
  auto encoded = proto::encode_versioned(request);
  if (!encoded) return std::unexpected(proto::ErrorKind::InvalidSetting);
  const proto::WipedBytes body(encoded->begin(), encoded->end());
  // The encoder's buffer does not wipe itself here, so it is cleared as soon as the body has its
  // copy, before the address check can return early.
  proto::wipe_bytes(std::span<std::uint8_t>(*encoded));
  auto user_id = proto::AddressText::from(proto::fmt_user_address(peer.address));
  if (!user_id) return std::unexpected(proto::ErrorKind::InvalidUserId);

  SealedRequest out;
  for (const auto& entry : peer.answer.device_list.devices) {
    const proto::PreKeyBundle* bundle = peer_bundle_of(peer.answer, entry.device_id);
    // A device without a bundle is left out and does not fail the request: three devices with one
    // bundle missing give two frames.
    if (bundle == nullptr) continue;
    auto copy = seal_to_device(*sealer.keys, sealer.device_id, sealer.user_digest, peer, entry,
                               *bundle, proto::ByteView(body.data(), body.size()), now);
    if (!copy) return std::unexpected(copy.error());
    auto bytes = proto::contact_envelope_encode(copy->record);
    if (!bytes) return std::unexpected(proto::ErrorKind::CryptoFailed);
    auto payload = proto::BoundedBytes<proto::kPendingPayloadMaxLen>::from(std::move(*bytes));
    if (!payload) return std::unexpected(proto::ErrorKind::InvalidSetting);
    proto::PendingContactFrame frame;
    frame.user_id = *user_id;
    frame.exchange_id = contact_frame_id(user_id->view(), entry.device_id);
    frame.peer_key = mail::node_key_of(entry.identity_key);
    frame.payload = std::move(*payload);
    frame.queued_at = now;
    frame.expires_at = expires_at;
    // Both lists grow together, so the same index in each means the same device.
    out.frames.push_back(std::move(frame));
    out.devices.push_back(std::move(copy->device));
  }
  // Covers an empty device list as well as one where no device had a bundle.
  if (out.frames.empty()) return std::unexpected(proto::ErrorKind::NotFound);
  return out;
}

}  // namespace vantrel::api::requests
