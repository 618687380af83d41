#include "vantrel/crypto/delivery/contact_request.hpp"

#include <algorithm>

#include "vantrel/crypto/base/random.hpp"
#include "vantrel/crypto/delivery/ratchet.hpp"

namespace vantrel::crypto {
CryptoResult<proto::SealedContactRequest> contact_request_seal_with(
    const PqxdhInitiation& agreement, const proto::X25519PublicKey& peer_signed_prekey,
    std::uint32_t peer_kem_prekey_id, const proto::KemPublicKey& peer_kem_prekey, ByteView body,
    std::uint64_t now, const Key32& ratchet_secret) {
  auto session = ratchet_session_initiate(
      agreement.shared_secret, agreement.associated_data, agreement.initial_message,
      peer_signed_prekey.bytes, peer_kem_prekey_id, peer_kem_prekey.bytes, now, ratchet_secret);
  if (!session) return std::unexpected(session.error());
  SecretBytes plaintext;
  plaintext.reserve(kContactRequestLabel.size() + body.size());
  plaintext.assign(kContactRequestLabel.begin(), kContactRequestLabel.end());
  plaintext.insert(plaintext.end(), body.begin(), body.end());
  auto message = ratchet_encrypt(*session, plaintext, now);
  if (!message) return std::unexpected(message.error());
  const proto::RatchetHeader& h = message->header;
  if (!message->initial_message || h.message_number != 0 || h.previous_chain_length != 0 ||
      h.kem_step) {
    return std::unexpected(CryptoError::MalformedSession);
  }
  return proto::SealedContactRequest{std::move(*message->initial_message),
                                     std::move(message->ciphertext), h.ratchet_key};
}

CryptoResult<proto::SealedContactRequest> contact_request_seal(
    const PqxdhInitiation& agreement, const proto::X25519PublicKey& peer_signed_prekey,
    std::uint32_t peer_kem_prekey_id, const proto::KemPublicKey& peer_kem_prekey, ByteView body,
    std::uint64_t now) {
  auto secret = random_key32();
  if (!secret) return std::unexpected(CryptoError::Rng);
  return contact_request_seal_with(agreement, peer_signed_prekey, peer_kem_prekey_id,
                                   peer_kem_prekey, body, now, *secret);
}

CryptoResult<OpenedContactRequest> contact_request_open(
    const DeviceKeySet& key_set, const Digest32& own_fingerprint_digest,
    const Digest32& peer_fingerprint_digest, const proto::DeviceId& peer_device_id,
    const proto::X25519PublicKey& expected_identity_key, const proto::SealedContactRequest& request,
    std::uint64_t now) {
  auto acceptance =
      pqxdh_accept(key_set, own_fingerprint_digest, peer_fingerprint_digest, peer_device_id,
                   expected_identity_key, request.initial_message, now);
  if (!acceptance) return std::unexpected(acceptance.error());
  RatchetSession session =
      ratchet_session_new(acceptance->shared_secret, acceptance->associated_data,
                          acceptance->signed_prekey_secret, now);
  proto::RatchetMessage message;
  message.ciphertext = request.ciphertext;
  message.initial_message = request.initial_message;
  message.header.ratchet_key = request.ratchet_key;
  auto plaintext = ratchet_decrypt(session, message, KeySetPrekeyLookup(key_set));
  if (!plaintext) return std::unexpected(plaintext.error());
  const ByteView label = proto::as_bytes(kContactRequestLabel);
  if (plaintext->size() < label.size() ||
      !std::equal(label.begin(), label.end(), plaintext->begin())) {
    return std::unexpected(CryptoError::Decryption);
  }
  return OpenedContactRequest{
      SecretBytes(plaintext->begin() + static_cast<std::ptrdiff_t>(label.size()), plaintext->end()),
      std::move(acceptance->shared_secret)};
}

}  // namespace vantrel::crypto
