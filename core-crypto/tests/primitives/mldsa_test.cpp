#include "vantrel/crypto/primitives/mldsa.hpp"
#include "vantrel/crypto/primitives/mldsa_verifying_key.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "vantrel/crypto/primitives/sha2.hpp"
#include "vantrel/crypto/primitives/sha3.hpp"
#include "vantrel/proto/encoding/wire.hpp"
#include "vantrel/testing/hex.hpp"
#include "vantrel/testing/json_vectors.hpp"
#include "vantrel/testing/testdata.hpp"

namespace vantrel::crypto::mldsa65 {
namespace {

using ::vantrel::testing::hex_field;
using ::vantrel::testing::load_json;
using ::vantrel::testing::to_hex;
using Bytes = std::vector<std::uint8_t>;

struct Keys {
  std::array<std::uint8_t, kPublicKeyLen> pk;
  std::array<std::uint8_t, kSecretKeyLen> sk;
};

Keys keygen(const Bytes& seed) {
  Keys k;
  keygen_internal(std::span<const std::uint8_t, 32>(seed.data(), 32), k.pk, k.sk);
  return k;
}

// Key generation from the seed, then signing: deterministic (zero randomness) unless the case
// gives its randomness; by message and context, or from mu for the internal cases. Every
// produced signature also verifies.
TEST(MlDsa65, SignFromSeedMatchesWycheproof) {
  VANTREL_TESTDATA(path, "wycheproof/mldsa_65_sign_seed_test.json");
  const auto doc = load_json(path);
  int signed_count = 0, refused = 0;
  for (const auto& group : doc["testGroups"]) {
    const Bytes seed = hex_field(group, "privateSeed");
    for (const auto& t : group["tests"]) {
      const std::string id = "tcId " + std::to_string(t["tcId"].get<int>());
      if (seed.size() != kSeedLen) {
        EXPECT_EQ(t["result"], "invalid") << id;
        ++refused;
        continue;
      }
      const Keys k = keygen(seed);
      EXPECT_EQ(to_hex(k.pk), group["publicKey"].get<std::string>()) << id;
      const Bytes ctx = hex_field(t, "ctx");
      Bytes rnd = hex_field(t, "rnd");
      if (rnd.empty()) rnd.assign(32, 0);
      std::array<std::uint8_t, kSignatureLen> sig{};
      bool ok;
      if (t.contains("msg")) {
        const Bytes msg = hex_field(t, "msg");
        ok = sign(k.sk, msg, ctx, std::span<const std::uint8_t, 32>(rnd.data(), 32), sig);
        if (ok) {
          EXPECT_TRUE(verify(k.pk, msg, ctx, sig)) << id;
        }
      } else {
        const Bytes mu = hex_field(t, "mu");
        ok = sign_mu(k.sk, std::span<const std::uint8_t, 64>(mu.data(), 64),
                     std::span<const std::uint8_t, 32>(rnd.data(), 32), sig);
        if (ok) {
          EXPECT_TRUE(verify_mu(k.pk, std::span<const std::uint8_t, 64>(mu.data(), 64), sig)) << id;
        }
      }
      if (t["result"] == "invalid") {
        EXPECT_FALSE(ok) << id;
        ++refused;
        continue;
      }
      ASSERT_TRUE(ok) << id;
      EXPECT_EQ(to_hex(sig), t["sig"].get<std::string>()) << id;
      if (t.contains("mu") && t.contains("msg")) {
        std::array<std::uint8_t, kMuLen> mu;
        ASSERT_TRUE(message_representative(k.pk, hex_field(t, "msg"), ctx, mu));
        EXPECT_EQ(to_hex(mu), t["mu"].get<std::string>()) << id;
      }
      ++signed_count;
    }
  }
  EXPECT_EQ(signed_count + refused, 105);
  EXPECT_EQ(refused, 4);
}

TEST(MlDsa65, VerifyMatchesWycheproof) {
  VANTREL_TESTDATA(path, "wycheproof/mldsa_65_verify_test.json");
  const auto doc = load_json(path);
  int checked = 0;
  for (const auto& group : doc["testGroups"]) {
    const Bytes pk = hex_field(group, "publicKey");
    for (const auto& t : group["tests"]) {
      const std::string id = "tcId " + std::to_string(t["tcId"].get<int>());
      const bool ok = pk.size() == kPublicKeyLen &&
                      verify(PublicKey(pk.data(), kPublicKeyLen), hex_field(t, "msg"),
                             hex_field(t, "ctx"), hex_field(t, "sig"));
      EXPECT_EQ(ok, t["result"] == "valid") << id << " " << t["comment"];
      // The key expanded once answers every case as the plain verification does.
      if (pk.size() == kPublicKeyLen) {
        const ExpandedVerifyingKey expanded(PublicKey(pk.data(), kPublicKeyLen));
        EXPECT_TRUE(expanded.expands(PublicKey(pk.data(), kPublicKeyLen))) << id;
        EXPECT_EQ(expanded.verify(hex_field(t, "msg"), hex_field(t, "ctx"), hex_field(t, "sig")),
                  ok)
            << id;
      }
      ++checked;
    }
  }
  EXPECT_EQ(checked, 210);
}

// The fast, branch-free Decompose agrees with the definition of FIPS 204 for every r in
// [0, q), through the signatures it produces; here it is checked through UseHint's caller by
// signing and verifying random messages with random hedging, and by one flipped bit anywhere.
TEST(MlDsa65, RandomRoundTripsAndTampering) {
  std::mt19937 rng(5);
  for (int trial = 0; trial < 10; ++trial) {
    Bytes seed(32), rnd(32), msg(rng() % 200);
    for (auto& b : seed) b = static_cast<std::uint8_t>(rng());
    for (auto& b : rnd) b = static_cast<std::uint8_t>(rng());
    for (auto& b : msg) b = static_cast<std::uint8_t>(rng());
    const Keys k = keygen(seed);
    std::array<std::uint8_t, kSignatureLen> sig;
    ASSERT_TRUE(sign(k.sk, msg, {}, std::span<const std::uint8_t, 32>(rnd.data(), 32), sig));
    EXPECT_TRUE(verify(k.pk, msg, {}, sig));
    const std::uint8_t ctx[1] = {1};
    EXPECT_FALSE(verify(k.pk, msg, ctx, sig));
    auto bad = sig;
    bad[rng() % bad.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
    EXPECT_FALSE(verify(k.pk, msg, {}, bad));
    // The same through the key expanded once, which is no other key's expansion.
    const ExpandedVerifyingKey expanded(k.pk);
    EXPECT_TRUE(expanded.verify(msg, {}, sig));
    EXPECT_FALSE(expanded.verify(msg, ctx, sig));
    EXPECT_FALSE(expanded.verify(msg, {}, bad));
    EXPECT_FALSE(expanded.verify(msg, {}, std::span<const std::uint8_t>(sig).first(100)));
    EXPECT_FALSE(expanded.expands(keygen(Bytes(32, static_cast<std::uint8_t>(trial))).pk));
  }
  Bytes long_ctx(256, 0);
  const Keys k = keygen(Bytes(32, 9));
  std::array<std::uint8_t, kSignatureLen> sig;
  const std::array<std::uint8_t, 32> rnd{};
  EXPECT_FALSE(sign(k.sk, {}, long_ctx, rnd, sig));
}

// Keys, hedged and deterministic signatures and verification results over many random seeds,
// messages and contexts, folded into one digest. The vector and scalar paths (the latter run with
// VANTREL_CRYPTO_SCALAR=1) must both give exactly these bytes; the figure was taken from our own
// scalar code, so this shows that the two paths agree, not that either is right (the test below
// and the known-answer files do that).
TEST(MlDsa65, VectorAndScalarPathsAgreeOnManyInputs) {
  std::mt19937 rng(11);
  Shake256 digest;
  for (int trial = 0; trial < 48; ++trial) {
    Bytes seed(32), rnd(32), msg(rng() % 300), ctx(rng() % 4 == 0 ? rng() % 256 : 0);
    for (auto* v : {&seed, &rnd, &msg, &ctx}) {
      for (auto& b : *v) b = static_cast<std::uint8_t>(rng());
    }
    const Keys k = keygen(seed);
    digest.absorb(k.pk);
    digest.absorb(k.sk);
    std::array<std::uint8_t, kSignatureLen> hedged, deterministic;
    const std::array<std::uint8_t, 32> zeros{};
    ASSERT_TRUE(sign(k.sk, msg, ctx, std::span<const std::uint8_t, 32>(rnd.data(), 32), hedged));
    ASSERT_TRUE(sign(k.sk, msg, ctx, zeros, deterministic));
    const ExpandedSigningKey expanded(k.sk);
    std::array<std::uint8_t, kSignatureLen> again;
    ASSERT_TRUE(expanded.sign(msg, ctx, zeros, again));
    EXPECT_EQ(again, deterministic);
    digest.absorb(hedged);
    digest.absorb(deterministic);
    EXPECT_TRUE(verify(k.pk, msg, ctx, hedged));
    EXPECT_TRUE(verify(k.pk, msg, ctx, deterministic));
    // A changed bit of z must not verify.
    auto bad = hedged;
    bad[kSignatureLen - 60 - rng() % 2000] ^= 1;
    EXPECT_FALSE(verify(k.pk, msg, ctx, bad));
  }
  std::array<std::uint8_t, 32> out;
  digest.squeeze(out);
  EXPECT_EQ(to_hex(out), "0954716bc836675ea14ca30cfb81b631a93bdcddd6a6760939f8f728a00a7edc");
}

// Keys and signatures of 48 trials, with inputs from SHA-256 of a label and a counter, folded
// into one SHA3-256 digest that @noble/post-quantum gives for the same inputs
// (tests/pq-crosscheck/mldsa_digest.mjs computes it).
TEST(MlDsa65, ManyKeysAndSignaturesMatchAnIndependentImplementation) {
  const auto derived = [](const std::string& label, int i, std::size_t n) {
    Bytes out;
    for (int block = 0; out.size() < n; ++block) {
      const std::string text = label + "/" + std::to_string(i) + "/" + std::to_string(block);
      const auto d = sha256(proto::as_bytes(text));
      out.insert(out.end(), d.begin(), d.begin() + std::min<std::size_t>(32, n - out.size()));
    }
    return out;
  };
  Sha3_256 digest;
  for (int i = 0; i < 48; ++i) {
    const Keys k = keygen(derived("dsa-xi", i, 32));
    const Bytes msg = derived("dsa-msg", i, static_cast<std::size_t>(i * 37 % 300));
    const Bytes ctx =
        i % 5 == 0 ? derived("dsa-ctx", i, static_cast<std::size_t>(i % 256)) : Bytes{};
    const Bytes rnd = derived("dsa-rnd", i, 32);
    std::array<std::uint8_t, kSignatureLen> hedged, deterministic;
    const std::array<std::uint8_t, 32> zeros{};
    ASSERT_TRUE(sign(k.sk, msg, ctx, std::span<const std::uint8_t, 32>(rnd.data(), 32), hedged));
    ASSERT_TRUE(sign(k.sk, msg, ctx, zeros, deterministic));
    digest.absorb(k.pk);
    digest.absorb(k.sk);
    digest.absorb(hedged);
    digest.absorb(deterministic);
  }
  std::array<std::uint8_t, 32> out;
  digest.squeeze(out);
  EXPECT_EQ(to_hex(out), "681ed70e9cc28f1f533fe47203a96501fbd964680eae86cbc1a5763f51cbb389");
}

}  // namespace
}  // namespace vantrel::crypto::mldsa65
