/*
 * Agrees on a first shared secret between two devices when only one of them is online, from three
 * X25519 agreements and one KEM secret. The initiating side combines its keys with the peer's
 * published pre-keys and produces an initial message; the accepting side finds the named pre-keys
 * and repeats the same computation. Both sides go through agree_three, pqxdh_kdf and
 * pqxdh_associated_data, so the order of inputs there has to stay the same for both. The functions
 * keep no state between calls.
 */
#include "vantrel/crypto/delivery/pqxdh.hpp"

#include <algorithm>

#include "vantrel/crypto/base/random.hpp"
#include "vantrel/crypto/keys/hybrid_keys.hpp"
#include "vantrel/crypto/primitives/hkdf.hpp"
#include "vantrel/crypto/primitives/x25519.hpp"

namespace vantrel::crypto {
namespace {

// The current signed pre-key if its id matches, else the first retained one with that id.
const SignedPrekeySecret* signed_prekey_by_id(const DeviceKeySet& set, std::uint32_t id) noexcept {
  // The returned pointer refers into the set and is valid only while the set is unchanged.
  if (set.signed_prekey.id == id) return &set.signed_prekey;
  // An initiator may have fetched an older pre-key before it was replaced, so retained ones are
  // still accepted.
  for (const auto& p : set.retained_signed_prekeys) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

// Whether `sent_at` lies in the accepted window around `now`: at most 30 days old, at most a day
// ahead (the sum stopping at the largest value).
bool initial_message_fresh(std::uint64_t sent_at, std::uint64_t now) noexcept {
  // A sent_at ahead of now counts as age 0, so the subtraction cannot wrap; that case is then
  // judged by the upper limit alone.
  const std::uint64_t age = now > sent_at ? now - sent_at : 0;
  if (age > kInitialMessageMaxAge) return false;
  const std::uint64_t latest =
      now > UINT64_MAX - kInitialMessageMaxAhead ? UINT64_MAX : now + kInitialMessageMaxAhead;
  return sent_at <= latest;
}

// The three X25519 agreements, each checked as it is made.
struct Agreements {
  SharedSecret32 dh1, dh2, dh3;
};
// Pairs each secret with the public key after it and stops at the first agreement that fails, so
// no partial set is returned.
CryptoResult<Agreements> agree_three(std::span<const std::uint8_t, 32> s1,
                                     std::span<const std::uint8_t, 32> p1,
                                     std::span<const std::uint8_t, 32> s2,
                                     std::span<const std::uint8_t, 32> p2,
                                     std::span<const std::uint8_t, 32> s3,
                                     std::span<const std::uint8_t, 32> p3) noexcept {
  auto dh1 = x25519_agree(s1, p1);
  if (!dh1) return std::unexpected(dh1.error());
  auto dh2 = x25519_agree(s2, p2);
  if (!dh2) return std::unexpected(dh2.error());
  auto dh3 = x25519_agree(s3, p3);
  if (!dh3) return std::unexpected(dh3.error());
  return Agreements{std::move(*dh1), std::move(*dh2), std::move(*dh3)};
}

}  // namespace

CryptoResult<SharedSecret32> pqxdh_kdf(const SharedSecret32& dh1, const SharedSecret32& dh2,
                                       const SharedSecret32& dh3,
                                       const SharedSecret32& kem_secret) noexcept {
  // Holds 32 bytes of 0xFF followed by four secrets of 32 bytes each, 160 in all. The write
  // position goes 32, 64, 96, 128 and ends at 160, which fills the array exactly.
  SecretArray<160> ikm;
  std::fill_n(ikm.data(), 32, std::uint8_t{0xFF});
  std::size_t at = 32;
  // The order is part of the agreement: two sides that list the same secrets differently get
  // different keys.
  for (const SharedSecret32* part : {&dh1, &dh2, &dh3, &kem_secret}) {
    std::copy_n(part->data(), 32, ikm.data() + at);
    at += 32;
  }
  static constexpr std::array<std::uint8_t, 64> kZeroSalt{};
  const SecretArray<64> prk = hkdf_sha512_extract(ByteView(kZeroSalt), ikm);
  SharedSecret32 out;
  if (!hkdf_sha512_expand(prk, proto::as_bytes(kPqxdhLabel), out.writable())) {
    return std::unexpected(CryptoError::KdfOutputTooLong);
  }
  return out;
}

// The initiator is always a and the acceptor b, whichever side is computing. Swapping them on one
// side would give unequal associated data, and no ratchet message between the two would open.
PqxdhAssociatedData pqxdh_associated_data(const PqxdhParty& a, const PqxdhParty& b) noexcept {
  PqxdhAssociatedData ad;
  std::uint8_t* p = ad.data();
  *p++ = 0x05;
  p = std::copy(a.identity_dh_key.begin(), a.identity_dh_key.end(), p);
  *p++ = 0x05;
  p = std::copy(b.identity_dh_key.begin(), b.identity_dh_key.end(), p);
  p = std::copy(a.device_id.begin(), a.device_id.end(), p);
  p = std::copy(b.device_id.begin(), b.device_id.end(), p);
  p = std::copy(a.fingerprint_digest.begin(), a.fingerprint_digest.end(), p);
  std::copy(b.fingerprint_digest.begin(), b.fingerprint_digest.end(), p);
  return ad;
}

// Depends only on the ephemeral key and the KEM ciphertext, so a copy with another sent_at or
// other pre-key ids gets the same tag. The tag is the leading part of the digest. pqxdh_accept
// does not compute it, so refusing a repeat is up to its caller.
ReplayTag initial_message_replay_tag(const proto::InitialMessage& m) noexcept {
  const Digest32 d = blake3_hash_parts({ByteView(m.ephemeral_key), ByteView(m.kem_ciphertext)});
  ReplayTag tag{};
  std::copy_n(d.begin(), tag.size(), tag.begin());
  return tag;
}

// Has no randomness of its own: equal inputs give equal output. The ephemeral secret and the
// encapsulation randomness therefore have to be fresh for each real session, as pqxdh_initiate
// makes them.
CryptoResult<PqxdhInitiation> pqxdh_initiate_with(
    std::span<const std::uint8_t, 32> own_identity_dh_secret, const proto::DeviceId& own_device_id,
    const Digest32& own_fingerprint_digest, const PqxdhPeer& peer, std::uint64_t sent_at,
    std::span<const std::uint8_t, 32> ephemeral_secret,
    std::span<const std::uint8_t, 32> encapsulation_randomness) {
  // In order: own identity with the peer's signed pre-key, ephemeral with the peer's identity,
  // ephemeral with the peer's signed pre-key. pqxdh_accept makes the same three pairs from the
  // other halves.
  auto dh = agree_three(own_identity_dh_secret, peer.signed_prekey.view(), ephemeral_secret,
                        peer.identity_dh_key.view(), ephemeral_secret, peer.signed_prekey.view());
  if (!dh) return std::unexpected(dh.error());
  auto encapsulation = kem_encapsulate_deterministic(peer.kem_prekey, encapsulation_randomness);
  if (!encapsulation) return std::unexpected(encapsulation.error());
  auto shared = pqxdh_kdf(dh->dh1, dh->dh2, dh->dh3, encapsulation->shared_secret);
  if (!shared) return std::unexpected(shared.error());

  const X25519Public own_identity = x25519_public_key(own_identity_dh_secret);
  PqxdhInitiation out{
      .associated_data = pqxdh_associated_data(
          {own_fingerprint_digest, own_device_id, own_identity},
          {peer.fingerprint_digest, peer.device_id, peer.identity_dh_key.bytes}),
      .shared_secret = std::move(*shared),
      .initial_message = {},
  };
  proto::InitialMessage& im = out.initial_message;
  im.identity_key = own_identity;
  im.ephemeral_key = x25519_public_key(ephemeral_secret);
  // The ids tell the acceptor which of its secrets to use, since it may hold several pre-keys.
  im.signed_prekey_id = peer.signed_prekey_id;
  im.kem_prekey_id = peer.kem_prekey_id;
  im.kem_ciphertext.assign(encapsulation->ciphertext.bytes.begin(),
                           encapsulation->ciphertext.bytes.end());
  im.sent_at = sent_at;
  return out;
}

CryptoResult<PqxdhInitiation> pqxdh_initiate(
    std::span<const std::uint8_t, 32> own_identity_dh_secret, const proto::DeviceId& own_device_id,
    const Digest32& own_fingerprint_digest, const PqxdhPeer& peer, std::uint64_t sent_at) {
  auto ephemeral = random_key32();
  if (!ephemeral) return std::unexpected(CryptoError::Rng);
  auto randomness = random_key32();
  if (!randomness) return std::unexpected(CryptoError::Rng);
  return pqxdh_initiate_with(own_identity_dh_secret, own_device_id, own_fingerprint_digest, peer,
                             sent_at, ephemeral->view(), randomness->view());
}

CryptoResult<PqxdhAcceptance> pqxdh_accept(const DeviceKeySet& key_set,
                                           const Digest32& own_fingerprint_digest,
                                           const Digest32& peer_fingerprint_digest,
                                           const proto::DeviceId& peer_device_id,
                                           const proto::X25519PublicKey& expected_identity_key,
                                           const proto::InitialMessage& message,
                                           std::uint64_t now) {
  // The time, length, id and identity checks come before any key agreement, so a message that
  // fails them costs little work.
  if (!initial_message_fresh(message.sent_at, now)) return std::unexpected(CryptoError::Expired);
  if (message.kem_ciphertext.size() != kKemCiphertextLen) {
    return std::unexpected(CryptoError::MalformedSession);
  }
  const SignedPrekeySecret* signed_prekey = signed_prekey_by_id(key_set, message.signed_prekey_id);
  if (signed_prekey == nullptr) return std::unexpected(CryptoError::UnknownPreKey);
  const KemKeyPair* kem_prekey = kem_prekey_by_id(key_set, message.kem_prekey_id);
  if (kem_prekey == nullptr) return std::unexpected(CryptoError::UnknownPreKey);
  // The key the message names must be the sending device's own: otherwise anyone could start a
  // session in that device's name with an identity key of their choosing.
  if (!constant_time_eq(message.identity_key, expected_identity_key.bytes)) {
    return std::unexpected(CryptoError::Decryption);
  }

  const auto& sp = signed_prekey->secret;
  // Mirrors the initiator pair by pair: signed pre-key with the peer's identity, own identity with
  // the ephemeral key, signed pre-key with the ephemeral key.
  auto dh = agree_three(sp.view(), message.identity_key, key_set.identity_dh_secret.view(),
                        message.ephemeral_key, sp.view(), message.ephemeral_key);
  if (!dh) return std::unexpected(dh.error());
  auto ciphertext = kem_ciphertext_from_bytes(message.kem_ciphertext);
  if (!ciphertext) return std::unexpected(ciphertext.error());
  // Has no failure result, so a ciphertext that was not made for this pre-key shows itself only
  // later, through a secret that differs from the sender's.
  const SharedSecret32 kem_secret = kem_decapsulate(*kem_prekey, *ciphertext);
  auto shared = pqxdh_kdf(dh->dh1, dh->dh2, dh->dh3, kem_secret);
  if (!shared) return std::unexpected(shared.error());

  // The peer comes first in the associated data because it started the session. The signed pre-key
  // secret is handed back too, so the caller need not search for it by id again.
  return PqxdhAcceptance{
      .associated_data =
          pqxdh_associated_data({peer_fingerprint_digest, peer_device_id, message.identity_key},
                                {own_fingerprint_digest, device_id(key_set),
                                 x25519_public_key(key_set.identity_dh_secret.view())}),
      .shared_secret = std::move(*shared),
      .signed_prekey_secret = sp,
  };
}

}  // namespace vantrel::crypto
