/*
 * Compares an elliptic-curve VRF with published vectors and then checks what its verifier and key
 * parser refuse. The vector test follows one proof from seed to output, comparing each
 * intermediate value, and afterwards verifies it from the public key bytes alone. The refusal test
 * starts from one valid proof and changes one input at a time.
 */
#include "vantrel/crypto/directory/vrf.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "vantrel/testing/hex.hpp"
#include "vantrel/testing/json_vectors.hpp"
#include "vantrel/testing/testdata.hpp"

namespace vantrel::crypto {
namespace {

using ::vantrel::testing::hex_field;
using ::vantrel::testing::to_hex;
using Bytes = std::vector<std::uint8_t>;

// Widens the fixed-size array to the dynamic span that to_hex is given here.
template <std::size_t N>
std::string hex(const std::array<std::uint8_t, N>& a) {
  return to_hex(std::span<const std::uint8_t>(a));
}

// Values are compared in the order they are computed, so the first mismatch in an example points
// at the step that went wrong.
TEST(Vrf, Rfc9381ExamplesEveryIntermediateValue) {
  VANTREL_TESTDATA(path, "ecvrf/rfc9381_edwards25519_sha512_tai.json");
  const auto doc = ::vantrel::testing::load_json(path);
  int checked = 0;
  for (const auto& t : doc["tests"]) {
    SCOPED_TRACE(t["example"].get<int>());
    const Bytes sk = hex_field(t, "sk");
    const Bytes alpha = hex_field(t, "alpha");
    // The fixed-size span reads 32 bytes whatever the vector holds, so the sk field must decode to
    // at least that many.
    const auto key = VrfSecretKey::from_seed(std::span<const std::uint8_t, 32>(sk.data(), 32));
    EXPECT_EQ(to_hex(key.scalar()), t["x"].get<std::string>());
    EXPECT_EQ(hex(key.public_key().bytes), t["pk"].get<std::string>());
    const auto h = vrf_encode_to_curve(key.public_key(), alpha);
    ASSERT_TRUE(h);
    // The counter tells on which attempt a hash decoded to a curve point; a match shows that the
    // same candidates were rejected before it.
    EXPECT_EQ(h->ctr, t["try_and_increment_ctr"].get<int>());
    EXPECT_EQ(hex(h->h), t["h"].get<std::string>());
    // k_string is the hash output before reduction, k the scalar after it, so a fault in the
    // hashing shows apart from one in the reduction.
    EXPECT_EQ(hex(vrf_nonce_string(key.nonce_prefix(), h->h)), t["k_string"].get<std::string>());
    EXPECT_EQ(hex(vrf_nonce(key.nonce_prefix(), h->h)), t["k"].get<std::string>());
    const auto proved = vrf_prove_detailed(key, alpha);
    ASSERT_TRUE(proved);
    EXPECT_EQ(hex(proved->u), t["u"].get<std::string>());
    EXPECT_EQ(hex(proved->v), t["v"].get<std::string>());
    EXPECT_EQ(hex(proved->pi), t["pi"].get<std::string>());
    // This takes the proof alone, without key or alpha, so it cannot vouch for the proof;
    // vrf_verify below must return the same output after checking.
    const auto beta = vrf_proof_to_hash(proved->pi);
    ASSERT_TRUE(beta);
    EXPECT_EQ(hex(*beta), t["beta"].get<std::string>());
    // The verifier, from the public key bytes alone.
    const Bytes pk_bytes = hex_field(t, "pk");
    const auto pk = vrf_public_key_from_bytes(pk_bytes);
    ASSERT_TRUE(pk);
    const auto verified = vrf_verify(*pk, proved->pi, alpha);
    ASSERT_TRUE(verified);
    EXPECT_EQ(*verified, *beta);
    ++checked;
  }
  // Without this count an empty or shortened vector list would pass the loop unnoticed.
  EXPECT_EQ(checked, 3);
}

TEST(Vrf, RefusesWrongProofsAndKeys) {
  std::array<std::uint8_t, 32> seed{};
  seed[0] = 1;
  const auto key = VrfSecretKey::from_seed(seed);
  const Bytes alpha = {'a', 'b'};
  const auto pi = vrf_prove(key, alpha);
  ASSERT_TRUE(pi);
  ASSERT_TRUE(vrf_verify(key.public_key(), *pi, alpha));
  EXPECT_FALSE(vrf_verify(key.public_key(), *pi, Bytes{'a', 'c'}));
  // One offset in each part of the 80-byte proof: the point in bytes 0 to 31, the challenge in 32
  // to 47, the scalar s from 48.
  for (std::size_t at : {0u, 33u, 50u}) {
    VrfProof bad = *pi;
    bad[at] ^= 0x01;
    EXPECT_FALSE(vrf_verify(key.public_key(), bad, alpha)) << at;
  }
  // s at or above the group order.
  VrfProof big_s = *pi;
  // Thirty-two 0xff bytes make 2^256 - 1, while the group order is a little above 2^252.
  std::fill(big_s.begin() + 48, big_s.end(), 0xff);
  EXPECT_FALSE(vrf_verify(key.public_key(), big_s, alpha));
  seed[0] = 2;
  const auto other = VrfSecretKey::from_seed(seed);
  EXPECT_FALSE(vrf_verify(other.public_key(), *pi, alpha));

  std::uint8_t scratch[32];
  // Public keys: the identity and other small-order points, a non-point, a wrong length.
  Bytes identity(32, 0);
  // Encodings hold y in little-endian order, so a leading 1 followed by zeros is y = 1, the
  // identity.
  identity[0] = 1;
  EXPECT_FALSE(vrf_public_key_from_bytes(identity));
  EXPECT_FALSE(vrf_public_key_from_bytes(Bytes(32, 0)));  // (0, 0): order 4
  Bytes not_point(32, 0);
  // The addition returns 0 as long as the bytes decode to a point, so the loop stops at the first
  // y that does not. It starts at 2 because 0 and 1 are the small-order points tested above; the
  // sum in scratch is not used.
  for (not_point[0] = 2; crypto_core_ed25519_add(scratch, not_point.data(), not_point.data()) == 0;
       ++not_point[0]) {
  }
  EXPECT_FALSE(vrf_public_key_from_bytes(not_point));  // a y with no x on the curve
  EXPECT_FALSE(vrf_public_key_from_bytes(Bytes(31, 9)));
  // A valid key must still parse, or a parser that refuses everything would pass the checks above.
  EXPECT_TRUE(vrf_public_key_from_bytes(key.public_key().bytes));
}

}  // namespace
}  // namespace vantrel::crypto
