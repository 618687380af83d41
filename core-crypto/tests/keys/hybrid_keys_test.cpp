#include "vantrel/crypto/keys/hybrid_keys.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <thread>
#include <vector>

#include "vantrel/crypto/base/random.hpp"
#include "vantrel/testing/fixed_identity.hpp"
#include "vantrel/testing/hex.hpp"
#include "vantrel/testing/json_vectors.hpp"
#include "vantrel/testing/testdata.hpp"

namespace vantrel::crypto {
namespace {

using ::vantrel::testing::fixed_identity;

using ::vantrel::testing::from_hex;
using Bytes = std::vector<std::uint8_t>;

const Bytes kMessage = {'s', 't', 'a', 't', 'e', 'm', 'e', 'n', 't'};

std::array<std::uint8_t, 32> double_point(std::span<const std::uint8_t, 32> p) {
  std::array<std::uint8_t, 32> out{};
  EXPECT_EQ(crypto_core_ed25519_add(out.data(), p.data(), p.data()), 0);
  return out;
}

// Adds L to the little-endian scalar in place (S + L still fits in 32 bytes).
void add_group_order(std::span<std::uint8_t, 32> s) {
  static const std::uint8_t l[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58,
                                     0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                                     0,    0,    0,    0,    0,    0,    0,    0,
                                     0,    0,    0,    0,    0,    0,    0,    0x10};
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    const unsigned v = s[i] + l[i] + carry;
    s[i] = static_cast<std::uint8_t>(v);
    carry = v >> 8;
  }
}

TEST(HybridKeys, Ed25519StrictRuleMatchesWycheproof) {
  VANTREL_TESTDATA(path, "wycheproof/ed25519_test.json");
  const auto doc = ::vantrel::testing::load_json(path);
  int checked = 0;
  for (const auto& group : doc["testGroups"]) {
    const Bytes pk = from_hex(group["publicKey"]["pk"].get<std::string>());
    for (const auto& t : group["tests"]) {
      const Bytes msg = from_hex(t["msg"].get<std::string>());
      const Bytes sig = from_hex(t["sig"].get<std::string>());
      const bool ok = pk.size() == 32 && sig.size() == 64 &&
                      ed25519_verify_strict(std::span<const std::uint8_t, 32>(pk.data(), 32), msg,
                                            std::span<const std::uint8_t, 64>(sig.data(), 64))
                          .has_value();
      EXPECT_EQ(ok, t["result"] == "valid") << "tcId " << t["tcId"] << " " << t["comment"];
      ++checked;
    }
  }
  EXPECT_EQ(checked, 151);
}

// The key check refuses exactly the points of order dividing 8: the listed encodings are curve
// points that three doublings take to the identity. A point with a small-order component is
// accepted, although libsodium's own point check refuses it.
TEST(HybridKeys, Ed25519KeyCheckRefusesSmallOrderOnly) {
  const std::vector<std::string> small = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
      "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
  };
  Bytes identity(32, 0);
  identity[0] = 1;
  for (const auto& hex : small) {
    for (const std::uint8_t sign : {0x00, 0x80}) {
      Bytes p = from_hex(hex);
      p[31] |= sign;
      const std::span<const std::uint8_t, 32> point(p.data(), 32);
      if (hex != small[0] && hex != small[1] && hex != small[4]) {
        const auto p8 = double_point(double_point(double_point(point)));
        EXPECT_EQ(Bytes(p8.begin(), p8.end()), identity) << hex;
      }
      EXPECT_FALSE(ed25519_public_key_acceptable(point)) << hex;
    }
  }

  const auto key = fixed_identity(3).public_key().bytes;
  const std::span<const std::uint8_t, 32> ed(key.data(), 32);
  EXPECT_TRUE(ed25519_public_key_acceptable(ed));
  Bytes order8 = from_hex(small[2]);
  std::array<std::uint8_t, 32> mixed;
  ASSERT_EQ(crypto_core_ed25519_add(mixed.data(), ed.data(), order8.data()), 0);
  EXPECT_TRUE(ed25519_public_key_acceptable(mixed));
  EXPECT_EQ(crypto_core_ed25519_is_valid_point(mixed.data()), 0);

  // Not a curve point: the first y without an x, and a non-canonical y (p + 2).
  Bytes y(32, 0);
  for (y[0] = 2; crypto_core_ed25519_is_valid_point(y.data()) == 1 ||
                 crypto_core_ed25519_add(mixed.data(), y.data(), y.data()) == 0;
       ++y[0]) {
  }
  EXPECT_FALSE(ed25519_public_key_acceptable(std::span<const std::uint8_t, 32>(y.data(), 32)));
  Bytes noncanonical = from_hex(small[4]);
  noncanonical[0] = 0xef;
  EXPECT_FALSE(
      ed25519_public_key_acceptable(std::span<const std::uint8_t, 32>(noncanonical.data(), 32)));
}

// Whether a canonical y of no small order is a curve point is decided without libsodium's
// decoding; both must agree on every encoding: random ones (about half decode), values near 0
// and near p, each with either sign bit.
TEST(HybridKeys, Ed25519KeyCheckAgreesWithPointDecoding) {
  const auto sodium_decodes = [](const std::array<std::uint8_t, 32>& p) {
    std::array<std::uint8_t, 32> sum{};
    return crypto_core_ed25519_add(sum.data(), p.data(), p.data()) == 0;
  };
  std::vector<std::array<std::uint8_t, 32>> cases;
  for (std::uint8_t low = 2; low < 64; ++low) {
    std::array<std::uint8_t, 32> near_zero{};
    near_zero[0] = low;
    cases.push_back(near_zero);
    std::array<std::uint8_t, 32> near_p{};
    near_p.fill(0xff);
    near_p[31] = 0x7f;
    near_p[0] = static_cast<std::uint8_t>(0xec - low);  // p - 1 - low
    cases.push_back(near_p);
    std::array<std::uint8_t, 32> high_limb{};
    high_limb[31] = low;  // a y with only its top byte set
    cases.push_back(high_limb);
  }
  for (int i = 0; i < 20'000; ++i) {
    std::array<std::uint8_t, 32> r{};
    ASSERT_TRUE(random_fill(r));
    r[31] &= 0x7f;
    if (r[31] == 0x7f) r[31] = 0x7e;  // stays below p
    cases.push_back(r);
  }
  int decoded = 0;
  for (auto p : cases) {
    for (const std::uint8_t sign : {0x00, 0x80}) {
      p[31] = static_cast<std::uint8_t>((p[31] & 0x7f) | sign);
      const bool expected = sodium_decodes(p);
      decoded += expected ? 1 : 0;
      ASSERT_EQ(ed25519_public_key_acceptable(p), expected)
          << ::vantrel::testing::to_hex(std::span<const std::uint8_t>(p));
    }
  }
  // Both answers occur, so the comparison is not one-sided.
  EXPECT_GT(decoded, 10'000);
  EXPECT_LT(decoded, 30'000);
}

TEST(HybridKeys, PublicKeyParsing) {
  const auto key = fixed_identity(1);
  const auto bytes = identity_public_key_bytes(key);
  EXPECT_EQ(bytes, hybrid_public_key_to_bytes(key.public_key()));

  for (std::size_t len : {std::size_t{0}, std::size_t{1983}, std::size_t{1985}}) {
    Bytes b(len, 0x11);
    EXPECT_EQ(hybrid_public_key_from_bytes(b).error(), CryptoError::InvalidLength) << len;
  }
  auto parsed = hybrid_public_key_from_bytes(bytes);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->bytes, bytes);

  Bytes identity_point(bytes.begin(), bytes.end());
  std::fill(identity_point.begin(), identity_point.begin() + 32, 0);
  identity_point[0] = 1;
  EXPECT_EQ(hybrid_public_key_from_bytes(identity_point).error(), CryptoError::InvalidPublicKey);

  // Any ML-DSA half is accepted by the parser; a signature of another identity then fails.
  Bytes arbitrary(bytes.begin(), bytes.end());
  std::fill(arbitrary.begin() + 32, arbitrary.end(), 0x5a);
  auto odd = hybrid_public_key_from_bytes(arbitrary);
  ASSERT_TRUE(odd);
  const auto sig = sign_hybrid(fixed_identity(2), kMessage);
  ASSERT_TRUE(sig);
  EXPECT_EQ(verify_hybrid_signature(*odd, kMessage, *sig).error(), CryptoError::BadSignature);
}

// Verification keeps the ML-DSA keys of its latest signers expanded: with more signers than it
// keeps (40), checked in turn from several threads at once, every signature still verifies under
// its own key only, whether its key was kept or had to be expanded again.
TEST(HybridKeys, VerificationOfManySignersFromSeveralThreads) {
  constexpr int kSigners = 40;
  std::vector<IdentityKey> keys;
  std::vector<HybridSignature> sigs;
  for (int i = 0; i < kSigners; ++i) {
    keys.push_back(fixed_identity(static_cast<std::uint8_t>(100 + i)));
    auto sig = sign_hybrid(keys.back(), kMessage);
    ASSERT_TRUE(sig);
    sigs.push_back(*sig);
  }
  std::vector<int> wrong(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < kSigners; ++i) {
          const int n = (i + t * 7) % kSigners;
          if (!verify_hybrid_signature(keys[n].public_key(), kMessage, sigs[n])) ++wrong[t];
          // Another signer's key refuses it, kept or not.
          if (verify_hybrid_signature(keys[(n + 1) % kSigners].public_key(), kMessage, sigs[n]))
            ++wrong[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

TEST(HybridKeys, SignAndVerify) {
  const auto key = fixed_identity(7);
  const auto sig = sign_hybrid(key, kMessage);
  ASSERT_TRUE(sig);
  EXPECT_TRUE(verify_hybrid_signature(key.public_key(), kMessage, *sig));
  Bytes other = kMessage;
  other.back() ^= 1;
  EXPECT_EQ(verify_hybrid_signature(key.public_key(), other, *sig).error(),
            CryptoError::BadSignature);

  // Hedged: the Ed25519 halves agree, the ML-DSA halves differ.
  const auto sig2 = sign_hybrid(key, kMessage);
  ASSERT_TRUE(sig2);
  EXPECT_TRUE(std::equal(sig->bytes.begin(), sig->bytes.begin() + 64, sig2->bytes.begin()));
  EXPECT_NE(sig->bytes, sig2->bytes);

  // A flipped bit in either half fails, whichever half stays valid.
  for (const std::size_t at : {std::size_t{5}, std::size_t{63}, std::size_t{64}, std::size_t{1000},
                               kHybridSignatureLen - 1}) {
    auto bad = *sig;
    bad.bytes[at] ^= 0x04;
    EXPECT_EQ(verify_hybrid_signature(key.public_key(), kMessage, bad).error(),
              CryptoError::BadSignature)
        << at;
  }

  // S + L satisfies the plain equation but is not canonical.
  auto malleable = *sig;
  add_group_order(std::span<std::uint8_t, 32>(malleable.bytes.data() + 32, 32));
  EXPECT_EQ(verify_hybrid_signature(key.public_key(), kMessage, malleable).error(),
            CryptoError::BadSignature);

  EXPECT_EQ(hybrid_signature_from_bytes(Bytes(kHybridSignatureLen - 1)).error(),
            CryptoError::InvalidLength);
  auto round = hybrid_signature_from_bytes(sig->bytes);
  ASSERT_TRUE(round);
  EXPECT_EQ(round->bytes, sig->bytes);
}

TEST(HybridKeys, DeterministicFromSeeds) {
  std::array<std::uint8_t, 64> seeds;
  for (int i = 0; i < 64; ++i) seeds[i] = static_cast<std::uint8_t>(i);
  const auto a = identity_key_from_seeds(seeds);
  const auto b = identity_key_from_parts(std::span<const std::uint8_t, 32>(seeds.data(), 32),
                                         std::span<const std::uint8_t, 32>(seeds.data() + 32, 32));
  EXPECT_EQ(a.public_key().bytes, b.public_key().bytes);
  EXPECT_EQ(Bytes(a.seeds().bytes().begin(), a.seeds().bytes().end()),
            Bytes(seeds.begin(), seeds.end()));

  const auto k1 = kem_keypair_from_seed(seeds);
  const auto k2 = kem_keypair_from_seed(seeds);
  EXPECT_EQ(k1.public_key().bytes, k2.public_key().bytes);
  EXPECT_TRUE(k1.decapsulation_key() == k2.decapsulation_key());
  EXPECT_TRUE(k1.seed() == SecretArray<64>(seeds));
}

TEST(HybridKeys, KemChecksAndRoundTrip) {
  std::array<std::uint8_t, 64> seed;
  seed.fill(0x42);
  const auto kp = kem_keypair_from_seed(seed);
  auto pk = kem_public_key_from_bytes(kp.public_key().bytes);
  ASSERT_TRUE(pk);
  const auto enc = kem_encapsulate(*pk);
  ASSERT_TRUE(enc);
  EXPECT_TRUE(kem_decapsulate(kp, enc->ciphertext) == enc->shared_secret);
  auto ct = kem_ciphertext_from_bytes(kem_ciphertext_to_bytes(enc->ciphertext));
  ASSERT_TRUE(ct);
  ct->bytes[17] ^= 1;
  EXPECT_FALSE(kem_decapsulate(kp, *ct) == enc->shared_secret);

  EXPECT_EQ(kem_public_key_from_bytes(Bytes(kKemPublicKeyLen - 1)).error(),
            CryptoError::InvalidLength);
  EXPECT_EQ(kem_ciphertext_from_bytes(Bytes(kKemCiphertextLen + 1)).error(),
            CryptoError::InvalidLength);

  // One coefficient equal to q = 3329 (0xD01): the first twelve bits of the key.
  auto unreduced = kp.public_key();
  unreduced.bytes[0] = 0x01;
  unreduced.bytes[1] = static_cast<std::uint8_t>((unreduced.bytes[1] & 0xF0) | 0x0D);
  EXPECT_EQ(kem_public_key_from_bytes(unreduced.bytes).error(), CryptoError::InvalidPublicKey);
  // The same key reaching encapsulation without the parser is refused there too.
  EXPECT_EQ(kem_encapsulate(unreduced).error(), CryptoError::InvalidPublicKey);

  const std::array<std::uint8_t, 32> m{};
  const auto d1 = kem_encapsulate_deterministic(*pk, m);
  const auto d2 = kem_encapsulate_deterministic(*pk, m);
  ASSERT_TRUE(d1 && d2);
  EXPECT_EQ(d1->ciphertext.bytes, d2->ciphertext.bytes);
  EXPECT_TRUE(kem_decapsulate(kp, d1->ciphertext) == d1->shared_secret);
}

TEST(HybridKeys, RandomSourceFailure) {
  FailingRandomSource failing;
  ScopedRandomSource scope(failing);
  EXPECT_EQ(generate_identity_key().error(), CryptoError::Rng);
  EXPECT_EQ(sign_hybrid(fixed_identity(1), kMessage).error(), CryptoError::Rng);
  std::array<std::uint8_t, 64> seed{};
  const auto kp = kem_keypair_from_seed(seed);
  EXPECT_EQ(kem_encapsulate(kp.public_key()).error(), CryptoError::Rng);
}

}  // namespace
}  // namespace vantrel::crypto
