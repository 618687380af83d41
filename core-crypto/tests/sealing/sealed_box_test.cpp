/*
 * Seals a short plaintext to a recipient's X25519 and KEM public keys and opens the box again with
 * the matching secrets, then checks that each altered input is refused. The recipients come from
 * fixed byte patterns, so a test can rebuild the same keys on each run. Sealing takes its random
 * bytes from the source in scope. The last two tests swap that source, first to replay known draws
 * and then to make a draw fail.
 */
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/crypto/primitives/x25519.hpp"
#include "vantrel/crypto/sealing/sealed_box.hpp"

namespace vantrel::crypto {
namespace {

// Keeps both sides of one recipient: the secrets used for opening and, in `seal`, the public keys
// a sender needs. `recipient` fills it by position, so the member order matters.
struct Recipient {
  Key32 x25519_secret;
  KemKeyPair kem;
  SealRecipient seal;
};

// The tag fills the X25519 secret and tag + 1 fills the KEM seed: recipient(7) gets 32 bytes of 7
// and 64 bytes of 8. The public keys are then derived from those secrets, so the two sides match.
Recipient recipient(std::uint8_t tag) {
  std::array<std::uint8_t, 32> xs;
  xs.fill(tag);
  std::array<std::uint8_t, 64> ks;
  ks.fill(static_cast<std::uint8_t>(tag + 1));
  Recipient r{Key32(xs), kem_keypair_from_seed(ks), {}};
  r.seal.kem_key = r.kem.public_key();
  r.seal.x25519_key.bytes = x25519_public_key(r.x25519_secret.view());
  return r;
}

const std::vector<std::uint8_t> kAd = {'o', 'r', 'g', 1, 2, 3};
const std::vector<std::uint8_t> kPlain = {'t', 'h', 'e', ' ', 'k', 'e', 'y'};

std::vector<std::uint8_t> plain(const SecretBytes& s) { return {s.begin(), s.end()}; }

TEST(SealedBox, RekeyBoxOpensWithTheRightKeysAndAssociatedDataOnly) {
  const Recipient r = recipient(7);
  auto box = org_rekey_device_seal(r.seal, kAd, kPlain);
  ASSERT_TRUE(box);
  // Sealing adds 16 bytes to the plaintext, so these 7 bytes become 23.
  EXPECT_EQ(box->ciphertext.size(), kPlain.size() + 16);
  auto opened = org_rekey_device_open(r.x25519_secret.view(), r.kem, kAd, *box);
  ASSERT_TRUE(opened);
  EXPECT_EQ(plain(*opened), kPlain);

  auto changed_ad = kAd;
  // Flips one bit of 'g' and keeps the length, so the refusal must come from the content of the
  // associated data.
  changed_ad[2] ^= 1;
  EXPECT_EQ(org_rekey_device_open(r.x25519_secret.view(), r.kem, changed_ad, *box).error(),
            CryptoError::Decryption);
  EXPECT_EQ(org_rekey_device_open(r.x25519_secret.view(), r.kem, {}, *box).error(),
            CryptoError::Decryption);
  const Recipient other = recipient(9);
  EXPECT_EQ(org_rekey_device_open(other.x25519_secret.view(), other.kem, kAd, *box).error(),
            CryptoError::Decryption);
  // Fresh randomness for every box.
  EXPECT_NE(org_rekey_device_seal(r.seal, kAd, kPlain).value(), *box);
}

TEST(SealedBox, TheTwoLabelsDoNotOpenEachOthersBoxes) {
  const Recipient r = recipient(3);
  auto archive = archive_seal(r.seal, kAd, kPlain);
  ASSERT_TRUE(archive);
  EXPECT_EQ(
      plain(hybrid_open(SealKind::Archive, r.x25519_secret.view(), r.kem, kAd, *archive).value()),
      kPlain);
  EXPECT_EQ(org_rekey_device_open(r.x25519_secret.view(), r.kem, kAd, *archive).error(),
            CryptoError::Decryption);
  // The reverse direction: a rekey box must not open under the archive label either.
  auto rekey = org_rekey_device_seal(r.seal, kAd, kPlain).value();
  EXPECT_EQ(hybrid_open(SealKind::Archive, r.x25519_secret.view(), r.kem, kAd, rekey).error(),
            CryptoError::Decryption);
}

TEST(SealedBox, EveryChangedByteFails) {
  const Recipient r = recipient(5);
  const HybridSealedBox box = org_rekey_device_seal(r.seal, kAd, kPlain).value();
  // Accepts any error, because a changed ephemeral key need not fail with the same code as a
  // changed ciphertext.
  auto fails = [&](const HybridSealedBox& b) {
    return !org_rekey_device_open(r.x25519_secret.view(), r.kem, kAd, b);
  };
  for (std::size_t i = 0; i < 32; ++i) {
    HybridSealedBox b = box;
    b.ephemeral_key.bytes[i] ^= 0x01;
    EXPECT_TRUE(fails(b)) << "ephemeral " << i;
  }
  // Samples every 17th byte (0, 17, 34 and so on) and also pins the error code.
  for (std::size_t i = 0; i < proto::kKemCiphertextLen; i += 17) {
    HybridSealedBox b = box;
    b.kem_ciphertext.bytes[i] ^= 0x80;
    EXPECT_EQ(org_rekey_device_open(r.x25519_secret.view(), r.kem, kAd, b).error(),
              CryptoError::Decryption)
        << "kem " << i;
  }
  for (std::size_t i = 0; i < 24; ++i) {
    HybridSealedBox b = box;
    b.nonce[i] ^= 0x01;
    EXPECT_TRUE(fails(b)) << "nonce " << i;
  }
  // Covers all 23 bytes, the 7 of the text and the 16 added by sealing.
  for (std::size_t i = 0; i < box.ciphertext.size(); ++i) {
    HybridSealedBox b = box;
    b.ciphertext[i] ^= 0x01;
    EXPECT_TRUE(fails(b)) << "ciphertext " << i;
  }
}

TEST(SealedBox, ArchiveKeyDigestHashesBothKeysInOrder) {
  const proto::X25519PublicKey x{};
  const proto::KemPublicKey kem{};
  // The digest is plain BLAKE3 over the 32 and 1184 key bytes joined, 1216 in all, with no length
  // or separator between them.
  EXPECT_EQ(archive_key_digest(x, kem), blake3_hash(std::vector<std::uint8_t>(32 + 1184, 0)));
  proto::X25519PublicKey x1{};
  // All-zero keys cannot show the order. With this byte set, the 1 must land at index 0 of the
  // joined input; with the KEM key first it would land at 1184.
  x1.bytes[0] = 1;
  std::vector<std::uint8_t> joined(32 + 1184, 0);
  joined[0] = 1;
  EXPECT_EQ(archive_key_digest(x1, kem), blake3_hash(joined));
}

TEST(SealedBox, EdgeCases) {
  const Recipient r = recipient(11);
  HybridSealedBox empty = org_rekey_device_seal(r.seal, {}, {}).value();
  EXPECT_EQ(empty.ciphertext.size(), 16u);
  EXPECT_TRUE(org_rekey_device_open(r.x25519_secret.view(), r.kem, {}, empty).value().empty());

  HybridSealedBox short_ct = empty;
  // One byte less than the 16 that even an empty plaintext produces, so no valid box can be this
  // short.
  short_ct.ciphertext.resize(15);
  EXPECT_EQ(org_rekey_device_open(r.x25519_secret.view(), r.kem, {}, short_ct).error(),
            CryptoError::Decryption);

  HybridSealedBox zero_key = empty;
  // With an all-zero public key the X25519 result is zero whatever the secret, and opening reports
  // this with its own error.
  zero_key.ephemeral_key.bytes.fill(0);
  EXPECT_EQ(org_rekey_device_open(r.x25519_secret.view(), r.kem, {}, zero_key).error(),
            CryptoError::NonContributory);

  SealRecipient low_order = r.seal;
  low_order.x25519_key.bytes.fill(0);
  EXPECT_EQ(org_rekey_device_seal(low_order, {}, kPlain).error(), CryptoError::NonContributory);
  EXPECT_EQ(archive_seal(low_order, {}, kPlain).error(), CryptoError::NonContributory);
}

TEST(SealedBox, FixedRandomnessIsDeterministic) {
  const Recipient r = recipient(13);
  std::array<std::uint8_t, 32> m, e;
  std::array<std::uint8_t, 24> n;
  m.fill(1);
  e.fill(2);
  n.fill(3);
  auto a = org_rekey_device_seal_with(r.seal, kAd, kPlain, m, e, n).value();
  auto b = org_rekey_device_seal_with(r.seal, kAd, kPlain, m, e, n).value();
  EXPECT_EQ(a, b);
  // Shows what each draw is used for: `e` is the ephemeral secret, whose public key travels in the
  // box, and `n` is the nonce.
  EXPECT_EQ(a.ephemeral_key.bytes, x25519_public_key(e));
  EXPECT_TRUE(std::equal(n.begin(), n.end(), a.nonce.begin()));
  // The same draws from a seeded source give the same box: m, then e, then n.
  std::array<std::uint8_t, 32> seed{};
  // Two sources with one seed give the same bytes: the seal consumes the first, and the second
  // replays the draws by hand.
  DeterministicRandomSource src1(seed), src2(seed);
  HybridSealedBox via_source;
  {
    ScopedRandomSource scope(src1);
    via_source = org_rekey_device_seal(r.seal, kAd, kPlain).value();
  }
  std::array<std::uint8_t, 32> m2, e2;
  std::array<std::uint8_t, 24> n2;
  // `&&` runs left to right, which keeps the three draws in the order in which the seal makes
  // them.
  ASSERT_TRUE(src2.fill(m2) && src2.fill(e2) && src2.fill(n2));
  EXPECT_EQ(via_source, org_rekey_device_seal_with(r.seal, kAd, kPlain, m2, e2, n2).value());
}

TEST(SealedBox, RandomFailureSealsNothing) {
  const Recipient r = recipient(17);
  // A seal makes three draws, so allowing 0, 1 or 2 of them makes the first, second or third fail
  // in turn.
  for (unsigned ok_draws = 0; ok_draws < 3; ++ok_draws) {
    FailingRandomSource failing(ok_draws);
    ScopedRandomSource scope(failing);
    EXPECT_EQ(org_rekey_device_seal(r.seal, kAd, kPlain).error(), CryptoError::Rng) << ok_draws;
    // The first source has used up its allowed draws, so the archive seal needs a fresh one to
    // fail at the same draw.
    FailingRandomSource failing2(ok_draws);
    ScopedRandomSource scope2(failing2);
    EXPECT_EQ(archive_seal(r.seal, kAd, kPlain).error(), CryptoError::Rng) << ok_draws;
  }
}

}  // namespace
}  // namespace vantrel::crypto
