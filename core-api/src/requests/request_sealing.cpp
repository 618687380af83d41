#include "vantrel/api/requests/request_sealing.hpp"

#include <algorithm>
#include <utility>

#include "vantrel/crypto/delivery/contact_request.hpp"
#include "vantrel/crypto/delivery/pqxdh.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/mail/delivery/peer_tables.hpp"
#include "vantrel/proto/delivery/contact_envelope.hpp"
#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/proto/encoding/wipe.hpp"
#include "vantrel/proto/identity/user_address.hpp"

namespace vantrel::api::requests {

namespace {

const proto::PreKeyBundle* sealing_bundle_for(const proto::LookupAnswer& answer,
                                              const proto::DeviceId& device) {
  for (const auto& bundle : answer.prekey_bundles) {
    if (bundle.device_id == device) return &bundle;
  }
  return nullptr;
}

}  // namespace

proto::WipedArray<32> request_secret_of(std::span<const std::uint8_t, 32> shared_secret) noexcept {
  const crypto::Key32 k = crypto::blake3_derive_key(kRequestSecretContext, shared_secret);
  return proto::WipedArray<32>(k.view());
}

std::array<std::uint8_t, 32> request_answer_tag(
    std::span<const std::uint8_t, 32> shared_secret) noexcept {
  const crypto::Key32 k = crypto::blake3_derive_key(kRequestAnswerContext, shared_secret);
  std::array<std::uint8_t, 32> out{};
  const auto v = k.view();
  std::copy(v.begin(), v.end(), out.begin());
  return out;
}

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
  proto::wipe_bytes(std::span<std::uint8_t>(*encoded));
  auto user_id = proto::AddressText::from(proto::fmt_user_address(peer.address));
  if (!user_id) return std::unexpected(proto::ErrorKind::InvalidUserId);

  SealedRequest out;
  for (const auto& entry : peer.answer.device_list.devices) {
    const proto::PreKeyBundle* bundle = sealing_bundle_for(peer.answer, entry.device_id);
    if (bundle == nullptr) continue;
    crypto::PqxdhPeer to;
    to.kem_prekey = bundle->kem_prekey;
    to.fingerprint_digest = peer.user_digest;
    to.device_id = entry.device_id;
    to.identity_dh_key = entry.dh_identity;
    to.signed_prekey = bundle->signed_prekey;
    to.signed_prekey_id = bundle->signed_prekey_id;
    to.kem_prekey_id = bundle->kem_prekey_id;
    auto agreement = crypto::pqxdh_initiate(sealer.keys->identity_dh_secret.view(),
                                            sealer.device_id, sealer.user_digest, to, now);
    if (!agreement) return std::unexpected(proto::ErrorKind::CryptoFailed);
    proto::RequestDevice copy;
    copy.device_id = entry.device_id;
    copy.request_secret = request_secret_of(agreement->shared_secret.view());
    copy.answer_tag = request_answer_tag(agreement->shared_secret.view());
    auto sealed = crypto::contact_request_seal(*agreement, bundle->signed_prekey,
                                               bundle->kem_prekey_id, bundle->kem_prekey,
                                               crypto::ByteView(body.data(), body.size()), now);
    if (!sealed) return std::unexpected(proto::ErrorKind::CryptoFailed);
    auto envelope = proto::contact_envelope_new(std::move(*sealed), sealer.device_id,
                                                entry.device_id, sealer.user_digest);
    if (!envelope) return std::unexpected(proto::ErrorKind::CryptoFailed);
    auto bytes = proto::contact_envelope_encode(*envelope);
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
    out.frames.push_back(std::move(frame));
    out.devices.push_back(std::move(copy));
  }
  if (out.frames.empty()) return std::unexpected(proto::ErrorKind::NotFound);
  return out;
}

}  // namespace vantrel::api::requests
