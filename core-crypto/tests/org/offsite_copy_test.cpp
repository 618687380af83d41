/*
 * Seals items for a recipient's hybrid key pair, decodes the stored record and opens it again with
 * the matching secrets. Recipient holds both halves of the key pair, read() decodes a sealed copy,
 * and open() rebuilds the associated data and the box from its fields, so the round trip works on
 * the record as stored. Further tests cover the name, key and size limits, and the key and
 * credential text of a family seat.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "vantrel/crypto/keys/hybrid_keys.hpp"
#include "vantrel/crypto/org/offsite_copy.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/crypto/primitives/x25519.hpp"
#include "vantrel/crypto/sealing/sealed_box.hpp"
#include "vantrel/proto/billing/billing.hpp"

namespace vantrel::crypto {
namespace {

// Both secrets come from fixed bytes, so each instance has the same key pair and a copy sealed for
// one opens with another.
struct Recipient {
  std::array<std::uint8_t, 32> x_secret{};
  KemKeyPair kem = kem_keypair_from_seed(std::array<std::uint8_t, 64>{7});
  proto::X25519PublicKey x_public;
  Recipient() {
    x_secret.fill(0x21);
    // Has to follow the fill, as the public key is computed from the secret's current bytes.
    x_public.bytes = x25519_public_key(x_secret);
  }
  OffsiteRecipientKey key() const { return {x_public, kem.public_key().bytes}; }
};

proto::Digest32 source() {
  proto::Digest32 s{};
  s.fill(0x5c);
  return s;
}

proto::SealedOffsiteCopy read(const proto::Bytes& b) {
  auto c = proto::decode_versioned<proto::SealedOffsiteCopy>(b);
  EXPECT_TRUE(c);
  return *c;
}

// Source id, key id, name and time are taken from the copy itself; the box opens only if they give
// the same associated data as at sealing.
SecretBytes open(const Recipient& r, const proto::SealedOffsiteCopy& c) {
  auto ad = proto::offsite_copy_ad(c.source_id, c.key_id, c.name, c.sealed_at);
  EXPECT_TRUE(ad);
  HybridSealedBox box{c.ephemeral_key, c.kem_ciphertext, c.nonce, c.ciphertext};
  auto opened = hybrid_open(SealKind::Archive, r.x_secret, r.kem, *ad, box);
  EXPECT_TRUE(opened);
  // A failed open has already been recorded, so empty bytes are returned and the caller's
  // comparison can still run.
  return opened ? *opened : SecretBytes{};
}

TEST(OffsiteCopy, SealsAndOpens) {
  const Recipient r;
  const std::string item = "Subject: hello\r\n\r\nbody";
  auto sealed =
      seal_offsite_copy(source(), r.key(), "inbox/1.eml", 1'800'000'000,
                        ByteView(reinterpret_cast<const std::uint8_t*>(item.data()), item.size()));
  ASSERT_TRUE(sealed);
  const auto copy = read(*sealed);
  // The stored key id is the salt computed from both halves of the recipient's public key.
  EXPECT_EQ(copy.key_id, hybrid_seal_salt(r.x_public, r.kem.public_key()));
  EXPECT_EQ(copy.name.view(), "inbox/1.eml");
  // Sealing adds a 16-byte tag and no padding, so the ciphertext length shows the item's length.
  EXPECT_EQ(copy.ciphertext.size(), item.size() + 16);
  const auto plain = open(r, copy);
  EXPECT_EQ(std::string(plain.begin(), plain.end()), item);

  // The time is bound through the associated data.
  auto ad = proto::offsite_copy_ad(copy.source_id, copy.key_id, copy.name, copy.sealed_at + 1);
  // The box and keys are the right ones and only the time in the associated data is a second off,
  // which is enough to fail decryption.
  HybridSealedBox box{copy.ephemeral_key, copy.kem_ciphertext, copy.nonce, copy.ciphertext};
  EXPECT_EQ(hybrid_open(SealKind::Archive, r.x_secret, r.kem, *ad, box).error(),
            CryptoError::Decryption);
  auto ad_bytes = proto::offsite_copy_ad(copy.source_id, copy.key_id, copy.name, copy.sealed_at);
  ASSERT_TRUE(ad_bytes);
  // Source id and key id take 32 bytes each, the 11-character name has a one-byte length, and
  // 1,800,000,000 takes five bytes as a varint.
  EXPECT_EQ(ad_bytes->size(), 23 + 32 + 32 + 1 + 11 + 5);

  // An empty item gives the tag alone.
  auto empty = seal_offsite_copy(source(), r.key(), "empty", 1, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(read(*empty).ciphertext.size(), 16u);
  EXPECT_TRUE(open(r, read(*empty)).empty());
}

TEST(OffsiteCopy, RefusedInputs) {
  const Recipient r;
  const proto::Bytes item(10, 1);
  // 256 characters is the longest name accepted; the next line differs only by one more character.
  EXPECT_TRUE(seal_offsite_copy(source(), r.key(), std::string(256, 'n'), 1, item));
  EXPECT_FALSE(seal_offsite_copy(source(), r.key(), std::string(257, 'n'), 1, item));
  const auto& kem = r.kem.public_key().bytes;
  proto::Bytes short_key(kem.begin(), kem.end() - 1);
  proto::Bytes long_key(kem.begin(), kem.end());
  long_key.push_back(0);
  // The short and long keys are wrong by one byte of length. This one keeps the right length, so
  // it has to be refused for its contents.
  proto::Bytes bad_modulus(kem.begin(), kem.end());
  std::fill(bad_modulus.begin(), bad_modulus.begin() + 384, 0xff);
  for (const auto* k : {&short_key, &long_key, &bad_modulus}) {
    EXPECT_FALSE(seal_offsite_copy(source(), {r.x_public, *k}, "x", 1, item)) << k->size();
  }
}

TEST(OffsiteCopySlow, SixtyFourMebibytes) {
  const Recipient r;
  proto::Bytes item(proto::kOffsitePlaintextMax, 0xa5);
  auto sealed = seal_offsite_copy(source(), r.key(), "big", 1, item);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(read(*sealed).ciphertext.size(), item.size() + 16);
  // One byte over the bound. The limit counts the plaintext, since the accepted item already gave
  // a ciphertext 16 bytes above it.
  item.push_back(0);
  EXPECT_FALSE(seal_offsite_copy(source(), r.key(), "big", 1, item));
}

TEST(FamilySeat, KeyAndCredential) {
  std::array<std::uint8_t, 32> secret{};
  secret.fill(3);
  const Key32 seat = family_seat_key(secret);
  EXPECT_EQ(seat, blake3_derive_key(kFamilySeatLabel, secret));
  EXPECT_NE(family_seat_key(std::array<std::uint8_t, 32>{}), seat);
  const std::string text = proto::seat_credential_text(seat);
  EXPECT_EQ(text.size(), 48u);
  EXPECT_EQ(text.find('='), std::string::npos);
  proto::Digest32 key_bytes{};
  // The request encoder takes a plain digest, not a Key32, so the bytes are copied across.
  std::copy(seat.bytes().begin(), seat.bytes().end(), key_bytes.begin());
  auto body = proto::encode_seats_request(proto::Id16{}, key_bytes);
  ASSERT_TRUE(body);
  // One byte more than the 16-byte id and the 32-byte key together.
  EXPECT_EQ(body->size(), 49u);
}

}  // namespace
}  // namespace vantrel::crypto
