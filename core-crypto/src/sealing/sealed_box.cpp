/*
 * Seals a plaintext to a recipient's X25519 and KEM public keys together, and opens the result
 * with the matching secrets. An ephemeral X25519 agreement and a KEM encapsulation each give a
 * shared secret, and one HKDF call turns both into the single AEAD key. The box carries the
 * ephemeral key, KEM ciphertext and nonce in the open, so the opener can derive that key again.
 * Sealing and opening meet in hybrid_seal_kdf and must hand it the same values in the same order.
 * Nothing is kept between calls.
 */
#include "vantrel/crypto/sealing/sealed_box.hpp"

#include <array>

#include "vantrel/crypto/primitives/aead.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/crypto/primitives/hkdf.hpp"
#include "vantrel/crypto/primitives/x25519.hpp"

namespace vantrel::crypto {

namespace {

// The view borrows the characters of `s`, so it is valid only while they are.
ByteView bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The AEAD associated data of every box: the label, then the caller's.
std::vector<std::uint8_t> box_associated_data(std::string_view label, ByteView associated_data) {
  // The label's bytes come first and nothing stands between the parts: a 10-byte label with 5
  // bytes of caller data gives 15 bytes. hybrid_open rebuilds the same sequence, so a change here
  // makes existing boxes fail to open.
  std::vector<std::uint8_t> ad(label.begin(), label.end());
  ad.insert(ad.end(), associated_data.begin(), associated_data.end());
  return ad;
}

// The box key for a recipient, once both agreements are made.
CryptoResult<Key32> box_key(std::string_view label, const SealRecipient& recipient,
                            const proto::X25519PublicKey& ephemeral_key,
                            const SharedSecret32& x25519_secret,
                            const KemEncapsulation& encapsulation) noexcept {
  const Digest32 salt = hybrid_seal_salt(recipient.x25519_key, recipient.kem_key);
  return hybrid_seal_kdf(label, salt, recipient.x25519_key, recipient.kem_key, x25519_secret,
                         encapsulation.shared_secret, ephemeral_key, encapsulation.ciphertext);
}

// Takes a finished key and a chosen nonce and checks neither, so the caller must not use the same
// pair for two plaintexts. The ephemeral key and KEM ciphertext must be the ones that went into
// `key`, since the opener derives the key from the copies in the box.
CryptoResult<HybridSealedBox> seal_under(std::string_view label, const Key32& key,
                                         const proto::X25519PublicKey& ephemeral_key,
                                         const proto::KemCiphertext& kem_ciphertext,
                                         std::span<const std::uint8_t, 24> nonce,
                                         ByteView associated_data, ByteView plaintext) {
  HybridSealedBox box;
  box.ephemeral_key = ephemeral_key;
  box.kem_ciphertext = kem_ciphertext;
  std::copy(nonce.begin(), nonce.end(), box.nonce.begin());
  auto ct = aead_seal(key.view(), nonce, box_associated_data(label, associated_data), plaintext);
  if (!ct) return std::unexpected(CryptoError::Encryption);
  box.ciphertext = std::move(*ct);
  return box;
}

}  // namespace

// Every kind other than Archive gets the device label, so a kind added to the enum shares it
// unless it has a branch here.
std::string_view seal_label(SealKind kind) noexcept {
  return kind == SealKind::Archive ? kArchiveSealLabel : kOrgRekeyDeviceLabel;
}

// The X25519 key is hashed before the KEM key; sealer and opener both get their salt here, which
// keeps that order the same for both.
Digest32 hybrid_seal_salt(const proto::X25519PublicKey& x25519_key,
                          const proto::KemPublicKey& kem_key) noexcept {
  return blake3_hash_parts({ByteView(x25519_key.bytes), ByteView(kem_key.bytes)});
}

CryptoResult<Key32> hybrid_seal_kdf(std::string_view label, std::span<const std::uint8_t, 32> salt,
                                    const proto::X25519PublicKey& x25519_key,
                                    const proto::KemPublicKey& kem_key,
                                    const SharedSecret32& x25519_secret,
                                    const SharedSecret32& kem_secret,
                                    const proto::X25519PublicKey& ephemeral_key,
                                    const proto::KemCiphertext& kem_ciphertext) noexcept {
  // Bytes 0 to 31 hold the X25519 secret and bytes 32 to 63 the KEM secret, so the derived key
  // depends on both agreements.
  SecretArray<64> ikm;
  std::copy(x25519_secret.bytes().begin(), x25519_secret.bytes().end(), ikm.data());
  std::copy(kem_secret.bytes().begin(), kem_secret.bytes().end(), ikm.data() + 32);
  const Digest32 kem_key_digest = blake3_hash(kem_key.bytes);
  Key32 key;
  // The info parts tie the key to the label, both recipient keys and both public values of this
  // box. The KEM public key goes in as its 32-byte digest, the KEM ciphertext whole. Reordering or
  // dropping a part gives a different key, and boxes sealed before could no longer be opened.
  auto r = hkdf_sha256_parts_into(
      ByteView(salt), ikm.view(),
      {bytes_of(label), ByteView(ephemeral_key.bytes), ByteView(x25519_key.bytes),
       ByteView(kem_key_digest), ByteView(kem_ciphertext.bytes)},
      key.writable());
  if (!r) return std::unexpected(r.error());
  return key;
}

// Draws no randomness itself: the same arguments give the same box. Repeating both the
// encapsulation randomness and the ephemeral secret for one recipient and kind repeats the AEAD
// key, so the nonce must then differ.
CryptoResult<HybridSealedBox> hybrid_seal_with(SealKind kind, const SealRecipient& recipient,
                                               ByteView associated_data, ByteView plaintext,
                                               std::span<const std::uint8_t, 32> encaps_randomness,
                                               std::span<const std::uint8_t, 32> ephemeral_secret,
                                               std::span<const std::uint8_t, 24> nonce) {
  proto::X25519PublicKey ephemeral_key;
  ephemeral_key.bytes = x25519_public_key(ephemeral_secret);
  auto shared = x25519_agree(ephemeral_secret, recipient.x25519_key.view());
  if (!shared) return std::unexpected(shared.error());
  auto encapsulation = kem_encapsulate_deterministic(recipient.kem_key, encaps_randomness);
  if (!encapsulation) return std::unexpected(encapsulation.error());
  const std::string_view label = seal_label(kind);
  auto key = box_key(label, recipient, ephemeral_key, *shared, *encapsulation);
  if (!key) return std::unexpected(key.error());
  return seal_under(label, *key, ephemeral_key, encapsulation->ciphertext, nonce, associated_data,
                    plaintext);
}

CryptoResult<SecretBytes> hybrid_open(SealKind kind,
                                      std::span<const std::uint8_t, 32> x25519_secret,
                                      const KemKeyPair& kem_key_pair, ByteView associated_data,
                                      const HybridSealedBox& box) {
  // The public key is computed from the secret instead of being taken from the caller; it has to
  // equal the recipient key the sealer used, as it enters both the salt and the info.
  proto::X25519PublicKey own;
  own.bytes = x25519_public_key(x25519_secret);
  auto shared = x25519_agree(x25519_secret, box.ephemeral_key.view());
  if (!shared) return std::unexpected(shared.error());
  // No error comes back from this step. An altered KEM ciphertext still changes the key, because
  // its bytes are part of the KDF info, and so shows up as a Decryption error from aead_open.
  const SharedSecret32 kem_secret = kem_decapsulate(kem_key_pair, box.kem_ciphertext);
  const std::string_view label = seal_label(kind);
  const Digest32 salt = hybrid_seal_salt(own, kem_key_pair.public_key());
  auto key = hybrid_seal_kdf(label, salt, own, kem_key_pair.public_key(), *shared, kem_secret,
                             box.ephemeral_key, box.kem_ciphertext);
  if (!key) return std::unexpected(key.error());
  // A ciphertext of exactly the tag size goes on, as it stands for an empty plaintext. Too short a
  // ciphertext and a failed tag check both return Decryption.
  if (box.ciphertext.size() < kAeadTagSize) return std::unexpected(CryptoError::Decryption);
  auto pt = aead_open(key->view(), box.nonce, box_associated_data(label, associated_data),
                      box.ciphertext);
  if (!pt) return std::unexpected(CryptoError::Decryption);
  return std::move(*pt);
}

CryptoResult<HybridSealedBox> org_rekey_device_seal_with(
    const SealRecipient& recipient, ByteView associated_data, ByteView plaintext,
    std::span<const std::uint8_t, 32> encaps_randomness,
    std::span<const std::uint8_t, 32> ephemeral_secret, std::span<const std::uint8_t, 24> nonce) {
  return hybrid_seal_with(SealKind::OrgRekeyDevice, recipient, associated_data, plaintext,
                          encaps_randomness, ephemeral_secret, nonce);
}

CryptoResult<HybridSealedBox> org_rekey_device_seal(const SealRecipient& recipient,
                                                    ByteView associated_data, ByteView plaintext) {
  SecretArray<32> m;
  SecretArray<32> e;
  Nonce24 n{};
  // The first failed fill ends the chain, so nothing is sealed with a partly filled set. The nonce
  // sits in a plain array because it is published in the box.
  if (!random_fill(m.writable()) || !random_fill(e.writable()) || !random_fill(n)) {
    return std::unexpected(CryptoError::Rng);
  }
  return org_rekey_device_seal_with(recipient, associated_data, plaintext, m.view(), e.view(), n);
}

CryptoResult<SecretBytes> org_rekey_device_open(std::span<const std::uint8_t, 32> x25519_secret,
                                                const KemKeyPair& kem_key_pair,
                                                ByteView associated_data,
                                                const HybridSealedBox& box) {
  return hybrid_open(SealKind::OrgRekeyDevice, x25519_secret, kem_key_pair, associated_data, box);
}

// Takes the same steps as hybrid_seal_with, but draws its own randomness along the way. Its boxes
// open through hybrid_open with SealKind::Archive, so the label and the inputs to box_key must
// stay the same in both functions.
CryptoResult<HybridSealedBox> archive_seal(const SealRecipient& recipient, ByteView associated_data,
                                           ByteView plaintext) {
  auto e = random_key32();
  if (!e) return std::unexpected(CryptoError::Rng);
  proto::X25519PublicKey ephemeral_key;
  ephemeral_key.bytes = x25519_public_key(e->view());
  auto shared = x25519_agree(e->view(), recipient.x25519_key.view());
  if (!shared) return std::unexpected(shared.error());
  auto encapsulation = kem_encapsulate(recipient.kem_key);
  if (!encapsulation) return std::unexpected(encapsulation.error());
  auto key = box_key(kArchiveSealLabel, recipient, ephemeral_key, *shared, *encapsulation);
  if (!key) return std::unexpected(key.error());
  // The nonce is drawn only once the key is in place.
  auto n = random_nonce24();
  if (!n) return std::unexpected(CryptoError::Rng);
  return seal_under(kArchiveSealLabel, *key, ephemeral_key, encapsulation->ciphertext, *n,
                    associated_data, plaintext);
}

}  // namespace vantrel::crypto
