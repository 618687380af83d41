#include "vantrel/crypto/primitives/mlkem.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "vantrel/crypto/primitives/sha3.hpp"
#include "vantrel/testing/hex.hpp"
#include "vantrel/testing/json_vectors.hpp"
#include "vantrel/testing/testdata.hpp"

namespace vantrel::crypto::mlkem768 {
namespace {

using ::vantrel::testing::from_hex;
using ::vantrel::testing::hex_field;
using ::vantrel::testing::load_json;
using ::vantrel::testing::to_hex;
using Bytes = std::vector<std::uint8_t>;

struct KeyPair {
  std::array<std::uint8_t, kEncapsulationKeyLen> ek;
  std::array<std::uint8_t, kDecapsulationKeyLen> dk;
};

KeyPair keygen(const Bytes& seed) {
  KeyPair kp;
  keygen_internal(std::span<const std::uint8_t, 32>(seed.data(), 32),
                  std::span<const std::uint8_t, 32>(seed.data() + 32, 32), kp.ek, kp.dk);
  return kp;
}

TEST(MlKem768, KeyGenFromSeedMatchesWycheproof) {
  VANTREL_TESTDATA(path, "wycheproof/mlkem_768_keygen_seed_test.json");
  int checked = 0;
  const auto doc = load_json(path);
  for (const auto& group : doc["testGroups"]) {
    for (const auto& t : group["tests"]) {
      const auto kp = keygen(hex_field(t, "seed"));
      EXPECT_EQ(to_hex(kp.ek), t["ek"].get<std::string>()) << "tcId " << t["tcId"];
      EXPECT_EQ(to_hex(kp.dk), t["dk"].get<std::string>()) << "tcId " << t["tcId"];
      EXPECT_TRUE(encapsulation_key_valid(kp.ek));
      EXPECT_TRUE(decapsulation_key_valid(kp.dk));
      ++checked;
    }
  }
  EXPECT_EQ(checked, 100);
}

// Encapsulation with fixed randomness; keys that are too short, too long or not reduced are
// refused by the length and modulus checks.
TEST(MlKem768, EncapsMatchesWycheproof) {
  VANTREL_TESTDATA(path, "wycheproof/mlkem_768_encaps_test.json");
  int valid = 0, invalid = 0;
  const auto doc = load_json(path);
  for (const auto& group : doc["testGroups"]) {
    for (const auto& t : group["tests"]) {
      const Bytes ek = hex_field(t, "ek");
      const Bytes m = hex_field(t, "m");
      const bool accepted = ek.size() == kEncapsulationKeyLen &&
                            encapsulation_key_valid(EncapsulationKey(ek.data(), ek.size()));
      if (t["result"] == "invalid") {
        EXPECT_FALSE(accepted) << "tcId " << t["tcId"];
        ++invalid;
        continue;
      }
      ASSERT_TRUE(accepted) << "tcId " << t["tcId"];
      std::array<std::uint8_t, kCiphertextLen> c;
      std::array<std::uint8_t, 32> k;
      encaps_internal(EncapsulationKey(ek.data(), ek.size()),
                      std::span<const std::uint8_t, 32>(m.data(), 32), c, k);
      EXPECT_EQ(to_hex(c), t["c"].get<std::string>()) << "tcId " << t["tcId"];
      EXPECT_EQ(to_hex(k), t["K"].get<std::string>()) << "tcId " << t["tcId"];
      ++valid;
    }
  }
  EXPECT_EQ(valid, 133);
  EXPECT_EQ(invalid, 132);
}

// Decapsulation from a seed: valid ciphertexts, the implicit-rejection cases, and seeds or
// ciphertexts of the wrong length (refused before any work).
TEST(MlKem768, DecapsMatchesWycheproof) {
  VANTREL_TESTDATA(path, "wycheproof/mlkem_768_test.json");
  int checked = 0;
  const auto doc = load_json(path);
  for (const auto& group : doc["testGroups"]) {
    for (const auto& t : group["tests"]) {
      const Bytes seed = hex_field(t, "seed");
      const Bytes c = hex_field(t, "c");
      const bool lengths_ok = seed.size() == 64 && c.size() == kCiphertextLen;
      if (t["result"] == "invalid") {
        EXPECT_FALSE(lengths_ok) << "tcId " << t["tcId"];
        continue;
      }
      ASSERT_TRUE(lengths_ok) << "tcId " << t["tcId"];
      const auto kp = keygen(seed);
      EXPECT_EQ(to_hex(kp.ek), t["ek"].get<std::string>()) << "tcId " << t["tcId"];
      std::array<std::uint8_t, 32> k;
      decaps_internal(kp.dk, Ciphertext(c.data(), c.size()), k);
      EXPECT_EQ(to_hex(k), t["K"].get<std::string>()) << "tcId " << t["tcId"];
      ++checked;
    }
  }
  EXPECT_EQ(checked, 153);
}

// Decapsulation from an expanded key, with the key's hash check.
TEST(MlKem768, SemiExpandedDecapsMatchesWycheproof) {
  VANTREL_TESTDATA(path, "wycheproof/mlkem_768_semi_expanded_decaps_test.json");
  int checked = 0;
  const auto doc = load_json(path);
  for (const auto& group : doc["testGroups"]) {
    for (const auto& t : group["tests"]) {
      const Bytes dk = hex_field(t, "dk");
      const Bytes c = hex_field(t, "c");
      const bool accepted = dk.size() == kDecapsulationKeyLen && c.size() == kCiphertextLen &&
                            decapsulation_key_valid(DecapsulationKey(dk.data(), dk.size()));
      if (t["result"] == "invalid") {
        EXPECT_FALSE(accepted) << "tcId " << t["tcId"];
        ++checked;
        continue;
      }
      ASSERT_TRUE(accepted) << "tcId " << t["tcId"];
      std::array<std::uint8_t, 32> k;
      decaps_internal(DecapsulationKey(dk.data(), dk.size()), Ciphertext(c.data(), c.size()), k);
      EXPECT_EQ(to_hex(k), t["K"].get<std::string>()) << "tcId " << t["tcId"];
      ++checked;
    }
  }
  EXPECT_EQ(checked, 9);
}

// Round trips on random seeds; a changed ciphertext gives the implicit-rejection secret
// J(z || c), different from the real one.
TEST(MlKem768, RoundTripAndImplicitRejection) {
  std::mt19937 rng(11);
  for (int trial = 0; trial < 20; ++trial) {
    Bytes seed(64), m(32);
    for (auto& b : seed) b = static_cast<std::uint8_t>(rng());
    for (auto& b : m) b = static_cast<std::uint8_t>(rng());
    const auto kp = keygen(seed);
    std::array<std::uint8_t, kCiphertextLen> c;
    std::array<std::uint8_t, 32> k, k2, k3;
    encaps_internal(kp.ek, std::span<const std::uint8_t, 32>(m.data(), 32), c, k);
    decaps_internal(kp.dk, c, k2);
    EXPECT_EQ(k, k2);
    c[rng() % c.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
    decaps_internal(kp.dk, c, k3);
    EXPECT_NE(k3, k);
  }
}

// Seeds for which two entries of one four-way matrix expansion each need a fourth SHAKE128
// block (keygen in the first case, the transposed matrix of encapsulation in the second): each
// lane must continue its own stream. Digests of the keys and ciphertext, and the shared secret,
// as @noble/post-quantum gives them.
TEST(MlKem768, MatrixLanesNeedingMoreOutputMatchAnIndependentImplementation) {
  struct Case {
    const char* seed;
    const char* m;
    const char* ek_digest;
    const char* dk_digest;
    const char* c_digest;
    const char* k;
  };
  const Case cases[] = {
      {"8de18e25df2e2fd4001b456e065ec5c3868d3255065e31db1606390aa314b7a0"
       "70393d26f53a26c5ee651f125c63fc1e0e10faf2f61220e8ec655536f15320f3",
       "eb6ba0439a0a146c06c007280170b96f3ca42250002e77f32d5e284f2fa05d16",
       "d75ccd4ffabfdb2a68bad42797945254c496496bc2db5f95a4ea034284f7debb",
       "4aed29f71c3356da9307b9ae25844a504b2a167868aa0e2af5ef53cac79f36db",
       "9a47a0318a8d2266ed85f59802c3022d626239b3de426ffb3a0cd2cfb2f4210b",
       "0920056f7e770d4288588022f4e9911e65f93455cc0ba34a997f4c07d9251395"},
      {"106f9c755d988f8219ab2f71b53fdbb8467fa11f326bc328553af36afe9ada45"
       "151cc8670ee680040bb6699b8c2b898e6fe57c2e6944811f93f9d1f8c18a8f0e",
       "589f2dc45404214a968a4e951bdbf199b8c33b25ebe615ccf8fe00b0bc5eef84",
       "bb7b963bf2e13a2f5523441b789c11aff76e9e32d9867f09b25b635eefc6f3f6",
       "ac0432fbad2bc15e75f76d2c46e44e1be2fb90b86a0158387814193bf1a53377",
       "d84e432b0836b29386c9754e59b76ab0bf031892880ba61b0099a91849a6319a",
       "e2352c5e716ee71527e5866e17f11a7fa51b0f10c63dc1d1b5aab5a8aa20766a"},
  };
  for (const auto& t : cases) {
    const auto kp = keygen(from_hex(t.seed));
    EXPECT_EQ(to_hex(sha3_256(kp.ek)), t.ek_digest);
    EXPECT_EQ(to_hex(sha3_256(kp.dk)), t.dk_digest);
    const Bytes m = from_hex(t.m);
    std::array<std::uint8_t, kCiphertextLen> c;
    std::array<std::uint8_t, 32> k, k2;
    encaps_internal(kp.ek, std::span<const std::uint8_t, 32>(m.data(), 32), c, k);
    EXPECT_EQ(to_hex(sha3_256(c)), t.c_digest);
    EXPECT_EQ(to_hex(k), t.k);
    decaps_internal(kp.dk, c, k2);
    EXPECT_EQ(k2, k);
  }
}

// Ciphertexts made of extreme or patterned bytes (every compressed value at 0, at its maximum,
// alternating) never re-encrypt to themselves: decapsulation gives J(z || c) exactly.
TEST(MlKem768, ExtremeCiphertextsGiveTheRejectionSecret) {
  const Bytes seed(64, 0x42);
  const auto kp = keygen(seed);
  const std::uint8_t fills[] = {0x00, 0xFF, 0x55, 0xAA, 0x0F, 0xF0};
  for (const std::uint8_t fill : fills) {
    std::array<std::uint8_t, kCiphertextLen> c;
    c.fill(fill);
    std::array<std::uint8_t, 32> k;
    decaps_internal(kp.dk, c, k);
    Bytes j_input(32 + kCiphertextLen);
    std::copy_n(kp.dk.data() + kDecapsulationKeyLen - 32, 32, j_input.data());
    std::copy_n(c.data(), kCiphertextLen, j_input.data() + 32);
    std::array<std::uint8_t, 32> expected;
    shake256(j_input, expected);
    EXPECT_EQ(to_hex(k), to_hex(expected)) << "fill " << int{fill};
  }
}

// Many keys, encapsulations and decapsulations (half of them of altered ciphertexts) hashed
// together: the vector paths and the scalar paths (the same test under VANTREL_CRYPTO_SCALAR)
// must both give this digest, which covers far more coefficient values than the vectors above.
TEST(MlKem768, VectorAndScalarPathsAgreeOnManyInputs) {
  std::mt19937 rng(2024);
  Sha3_256 digest;
  for (int trial = 0; trial < 200; ++trial) {
    Bytes seed(64), m(32);
    for (auto& b : seed) b = static_cast<std::uint8_t>(rng());
    for (auto& b : m) b = static_cast<std::uint8_t>(rng());
    const auto kp = keygen(seed);
    std::array<std::uint8_t, kCiphertextLen> c;
    std::array<std::uint8_t, 32> k, k2;
    encaps_internal(kp.ek, std::span<const std::uint8_t, 32>(m.data(), 32), c, k);
    if (trial % 2 == 1) c[rng() % c.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
    decaps_internal(kp.dk, c, k2);
    if (trial % 2 == 0) {
      EXPECT_EQ(k, k2);
    }
    digest.absorb(kp.ek);
    digest.absorb(kp.dk);
    digest.absorb(c);
    digest.absorb(k);
    digest.absorb(k2);
  }
  std::array<std::uint8_t, 32> out;
  digest.squeeze(out);
  EXPECT_EQ(to_hex(out), "f8d5ceb35102f352034d7f519b86dce13d026427a473a19ae62a123c085d2474");
}

}  // namespace
}  // namespace vantrel::crypto::mlkem768
