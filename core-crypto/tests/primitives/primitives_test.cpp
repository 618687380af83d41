/*
 * Tests the basic primitives one by one: error texts, authenticated encryption, X25519, HKDF, the
 * hash functions, Ed25519, comparisons and random sources. Published answers fix the exact bytes
 * where they exist; elsewhere two routes to the same result are compared. Refusals are checked for
 * the error they give and, in several cases, for what they leave in the output buffer. Tests that
 * need a controlled random source install it through a scope object, which puts the earlier source
 * back when it ends.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vantrel/crypto/primitives.hpp"
#include "vantrel/crypto/primitives/blake2b.hpp"
#include "vantrel/testing/hex.hpp"

namespace vantrel::crypto {
namespace {

using ::vantrel::testing::from_hex;

template <class R>
std::string hex(const R& r) {
  return ::vantrel::testing::to_hex(ByteView(r));
}

using testing::text_view;

TEST(CryptoError, DisplayAndDebugTexts) {
  struct Case {
    CryptoError e;
    std::string_view name, text;
  };
  // Listed in the order of the enum values, since the loop below uses the index as the expected
  // value.
  const Case cases[] = {
      {CryptoError::Rng, "Rng", "random number generator unavailable"},
      {CryptoError::InvalidLength, "InvalidLength", "invalid length"},
      {CryptoError::InvalidPublicKey, "InvalidPublicKey", "invalid public key"},
      {CryptoError::BadSignature, "BadSignature", "signature verification failed"},
      {CryptoError::SigningFailed, "SigningFailed", "signing failed"},
      {CryptoError::Decryption, "Decryption", "decryption failed"},
      {CryptoError::Encryption, "Encryption", "encryption failed"},
      {CryptoError::NonContributory, "NonContributory", "non-contributory key exchange"},
      {CryptoError::KdfOutputTooLong, "KdfOutputTooLong", "key derivation output too long"},
      {CryptoError::PasswordHashParams, "PasswordHashParams",
       "invalid password-hashing parameters"},
      {CryptoError::InvalidMnemonic, "InvalidMnemonic", "invalid recovery phrase"},
      {CryptoError::Duplicate, "Duplicate", "duplicate message"},
      {CryptoError::Expired, "Expired", "initial message expired"},
      {CryptoError::TooManySkipped, "TooManySkipped", "too many skipped messages"},
      {CryptoError::UnknownPreKey, "UnknownPreKey", "unknown pre-key"},
      {CryptoError::SessionNotReady, "SessionNotReady", "session not ready to send"},
      {CryptoError::MalformedSession, "MalformedSession", "malformed session data"},
  };
  // A new error code without a row here fails at this line; a reordered enum fails at the index
  // comparison in the loop.
  ASSERT_EQ(std::size(cases), kCryptoErrorCount);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(cases[i].e), i);
    EXPECT_EQ(crypto_error_name(cases[i].e), cases[i].name);
    EXPECT_EQ(crypto_error_message(cases[i].e), cases[i].text);
  }
}

TEST(Aead, EmptyPlaintextAndShortCiphertexts) {
  const Key32 key = *random_key32();
  const Nonce24 nonce = *random_nonce24();
  auto ct = aead_seal(key, nonce, text_view("ad"), {});
  ASSERT_TRUE(ct);
  // No plaintext leaves only the 16-byte tag.
  EXPECT_EQ(ct->size(), 16u);
  auto pt = aead_open(key, nonce, text_view("ad"), *ct);
  ASSERT_TRUE(pt);
  EXPECT_TRUE(pt->empty());
  // One byte short of a tag. The error is Decryption, the same as for a forged message, so callers
  // need no separate case for truncated input.
  const std::vector<std::uint8_t> fifteen(ct->begin(), ct->begin() + 15);
  EXPECT_EQ(aead_open(key, nonce, text_view("ad"), fifteen).error(), CryptoError::Decryption);
}

TEST(Aead, TamperingIsRefusedAndOutputWiped) {
  const Key32 key = *random_key32();
  const Nonce24 nonce = *random_nonce24();
  const std::string msg = "the message body";
  auto ct = *aead_seal(key, nonce, text_view("ad"), text_view(msg));
  ASSERT_EQ(ct.size(), msg.size() + 16);
  EXPECT_EQ(hex(*aead_open(key, nonce, text_view("ad"), ct)), hex(text_view(msg)));
  // Associated data is not stored in the ciphertext but is covered by the tag, so one changed
  // letter is enough to fail.
  EXPECT_EQ(aead_open(key, nonce, text_view("aD"), ct).error(), CryptoError::Decryption);
  auto flipped = ct;
  flipped[3] ^= 1;
  // Starts as 0x77 so that the zeros checked below show the buffer was wiped and not merely left
  // alone.
  std::vector<std::uint8_t> out(msg.size(), 0x77);
  EXPECT_EQ(aead_open_into(key, nonce, text_view("ad"), flipped, out).error(),
            CryptoError::Decryption);
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0; }));
  // The ciphertext here is the good one, so the error comes from the output size, which must equal
  // the plaintext length exactly.
  std::vector<std::uint8_t> wrong_size(msg.size() + 1);
  EXPECT_EQ(aead_open_into(key, nonce, text_view("ad"), ct, wrong_size).error(),
            CryptoError::InvalidLength);
}

// The remembered public keys: the RFC 7748 keys, then more secrets than the table holds, read
// twice over and from four threads at once, each key the one first computed and each pair
// agreeing (a wrong key would not).
TEST(X25519, RememberedPublicKeysStayTheSecretsOwn) {
  const auto key = [](std::string_view h) {
    return *Key32::from_bytes(vantrel::testing::from_hex(h));
  };
  const Key32 alice = key("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Key32 bob = key("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  const auto public_of = [](const Key32& k) { return x25519_public_key(k); };
  // The second pass asks again for keys already computed, so a remembered value is compared with
  // the published one as well.
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_EQ(hex(public_of(alice)),
              "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(hex(public_of(bob)),
              "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  }
  std::vector<X25519KeyPair> pairs;
  for (int i = 0; i < 150; ++i) pairs.push_back(*x25519_generate());
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      ASSERT_EQ(public_of(pairs[i].secret), pairs[i].public_key) << i;
      // Pairs each key with its neighbour, wrapping at the end: index 149 is paired with index 0.
      const X25519KeyPair& next = pairs[(i + 1) % pairs.size()];
      // Both sides use public keys from the lookup, not those stored in the pairs, so a key
      // remembered for the wrong secret would break the agreement.
      ASSERT_EQ(*x25519_agree(pairs[i].secret, public_of(next.secret)),
                *x25519_agree(next.secret, public_of(pairs[i].secret)));
    }
  }
  // Threads count mismatches instead of asserting; the total is checked once on the main thread.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&pairs, &wrong, &public_of, t] {
      for (int n = 0; n < 2000; ++n) {
        // Seven shares no factor with 80, so each thread visits all 80 pairs in 80 steps, 25 times
        // over in 2000. The offsets 0, 13, 26 and 39 keep the threads on different keys at equal
        // n.
        const X25519KeyPair& p = pairs[(n * 7 + t * 13) % 80];
        if (public_of(p.secret) != p.public_key) ++wrong;
      }
    });
  }
  // The threads hold references to locals of this test, so they must finish before it returns, and
  // before the count is read.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(X25519, AgreementAndAllZeroResult) {
  auto a = *x25519_generate();
  auto b = *x25519_generate();
  auto ab = x25519_agree(a.secret, b.public_key);
  auto ba = x25519_agree(b.secret, a.public_key);
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(*ab, *ba);
  // The all-zero public key is a low-order point: any secret gives an all-zero shared value, which
  // is refused instead of returned.
  const X25519Public zero{};
  EXPECT_EQ(x25519_agree(a.secret, zero).error(), CryptoError::NonContributory);
  EXPECT_EQ(x25519_keypair_from_secret(a.secret).public_key, a.public_key);
}

TEST(Hkdf, OutputLimitsAndSalt) {
  const auto ikm = text_view("input key material");
  // HKDF numbers its blocks with one byte, so output stops at 255 hash lengths. A buffer of
  // exactly the limit must work, and one byte more must fail.
  std::vector<std::uint8_t> buf(kHkdfSha256MaxOutput);
  EXPECT_TRUE(hkdf_sha256_into(std::nullopt, ikm, text_view("info"), buf));
  std::vector<std::uint8_t> over(kHkdfSha256MaxOutput + 1, 0x5A);
  EXPECT_EQ(hkdf_sha256_into(std::nullopt, ikm, text_view("info"), over).error(),
            CryptoError::KdfOutputTooLong);
  // A refused request leaves the buffer as it was, unlike a failed decryption, which zeroes it.
  EXPECT_TRUE(std::all_of(over.begin(), over.end(), [](std::uint8_t b) { return b == 0x5A; }));
  // Asking for no output is valid and succeeds.
  EXPECT_TRUE(hkdf_sha256_into(std::nullopt, ikm, text_view("info"), std::span<std::uint8_t>{}));

  const auto prk512 = hkdf_sha512_extract(std::nullopt, ikm);
  std::vector<std::uint8_t> big(kHkdfSha512MaxOutput);
  EXPECT_TRUE(hkdf_sha512_expand(prk512, text_view("i"), big));
  big.push_back(0);
  EXPECT_EQ(hkdf_sha512_expand(prk512, text_view("i"), big).error(), CryptoError::KdfOutputTooLong);

  // HMAC pads its key with zeros to a full block, so a missing salt, an empty one and a salt of 32
  // zero bytes all act as the same key.
  const ByteView empty_salt{};
  EXPECT_EQ(*hkdf_sha256_32(std::nullopt, ikm, text_view("x")),
            *hkdf_sha256_32(empty_salt, ikm, text_view("x")));
  EXPECT_EQ(hkdf_sha256_extract(std::nullopt, ikm), hkdf_sha256_extract(empty_salt, ikm));
  // Empty input key material is a valid HKDF input (RFC 5869 test case 3 has an empty salt and
  // info).
  const auto ikm3 = from_hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b");
  // Longer than one 32-byte SHA-256 block, so the result needs a second block, of which ten bytes
  // are used.
  std::array<std::uint8_t, 42> okm3{};
  ASSERT_TRUE(hkdf_sha256_into(std::nullopt, ikm3, {}, okm3));
  EXPECT_EQ(hex(okm3),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
  // The parts are joined without separators or lengths, so any split of the same bytes gives the
  // same key. Callers that need different splits to differ must put that into the parts
  // themselves.
  std::array<std::uint8_t, 32> parts_out{}, whole_out{};
  ASSERT_TRUE(
      hkdf_sha256_parts_into(std::nullopt, ikm, {text_view("ab"), text_view("c")}, parts_out));
  ASSERT_TRUE(hkdf_sha256_into(std::nullopt, ikm, text_view("abc"), whole_out));
  EXPECT_EQ(parts_out, whole_out);
  // Empty input key material (values from Python's hmac module).
  EXPECT_EQ(hex(hkdf_sha256_32(std::nullopt, {}, text_view("x"))->view()),
            "0dfd7b633e54fd3c77e68749c2c9a8899dd4a0e86dec0043242e714f6cc75913");
  // Extract and expand are called separately here, with a real salt and empty key material.
  std::array<std::uint8_t, 32> okm512{};
  ASSERT_TRUE(
      hkdf_sha512_expand(hkdf_sha512_extract(text_view("salt"), {}), text_view("y"), okm512));
  EXPECT_EQ(hex(okm512), "3b71f18d1468cec1096576566e2b1b51d566d40d86f1ccbf604e711b560e5244");
}

TEST(Blake3, PartsEqualConcatenation) {
  EXPECT_EQ(blake3_hash_parts({text_view("ab"), text_view("c")}), blake3_hash(text_view("abc")));
  EXPECT_EQ(blake3_derive_key_parts("vantrel/v1/test", {text_view("ab"), text_view("c")}),
            blake3_derive_key("vantrel/v1/test", text_view("abc")));
  // Splits the input in another place than the calls above, so the hash is shown not to depend on
  // how updates are cut.
  Blake3Hasher h;
  h.update(text_view("a")).update(text_view("bc"));
  EXPECT_EQ(h.finalize(), blake3_hash(text_view("abc")));
}

TEST(Compare, ConstantTimeEqAndLesserId) {
  // Two empty inputs are equal, and inputs of different length are unequal even when one begins
  // with the other.
  EXPECT_TRUE(constant_time_eq({}, {}));
  EXPECT_FALSE(constant_time_eq(text_view("a"), text_view("ab")));
  EXPECT_TRUE(constant_time_eq(text_view("ab"), text_view("ab")));
  EXPECT_FALSE(constant_time_eq(text_view("ab"), text_view("ac")));
  Id16 a{}, b{};
  a[0] = 0x01;
  b[0] = 0x02;
  // Makes the first byte decide. Read with the first byte as the most significant, a is smaller
  // (01 against 02); read the other way round, the FF bytes would make it the larger.
  std::fill(a.begin() + 1, a.end(), 0xFF);
  EXPECT_EQ(lesser_id16(a, b), a);
  // The result does not depend on argument order, so two sides that each put their own id first
  // still pick the same one.
  EXPECT_EQ(lesser_id16(b, a), a);
  Id16 a2 = a;
  EXPECT_EQ(lesser_id16(a, a2), a);
}

TEST(Random, FailingSourceZeroesAndReportsRng) {
  FailingRandomSource failing;
  ScopedRandomSource scope(failing);
  EXPECT_EQ(random_key32().error(), CryptoError::Rng);
  EXPECT_EQ(random_nonce24().error(), CryptoError::Rng);
  std::array<std::uint8_t, 20> buf;
  // A nonzero fill, so that the zeros below show a failed draw clears the buffer and leaves no
  // stale bytes that could pass for random ones.
  buf.fill(0x11);
  EXPECT_EQ(random_fill(buf).error(), CryptoError::Rng);
  EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](std::uint8_t b) { return b == 0; }));
  // Key generation passes the failure on instead of building a pair from the zeroed bytes.
  EXPECT_EQ(x25519_generate().error(), CryptoError::Rng);
}

TEST(Random, DeterministicSourceRepeats) {
  std::array<std::uint8_t, 32> first{}, second{};
  {
    DeterministicRandomSource d(7);
    ScopedRandomSource scope(d);
    first = random_key32()->bytes();
    // A second draw from the same source differs from the first, so the stream moves on and does
    // not repeat one block.
    EXPECT_NE(random_key32()->bytes(), first);
  }
  {
    // A new source with the same seed starts its stream from the beginning.
    DeterministicRandomSource d(7);
    ScopedRandomSource scope(d);
    second = random_key32()->bytes();
  }
  EXPECT_EQ(first, second);
  EXPECT_NE(random_key32()->bytes(), first);  // the system source is back
}

// RFC 8032, section 7.1, test 1 (empty message).
TEST(Ed25519, Rfc8032KnownAnswerAndRefusals) {
  const auto seed = from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  const auto kp = ed25519_keypair_from_seed(std::span<const std::uint8_t, 32>(seed.data(), 32));
  EXPECT_EQ(hex(kp.public_key), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const auto sig = ed25519_sign(kp.secret, {});
  EXPECT_EQ(
      hex(sig),
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  EXPECT_TRUE(ed25519_verify(kp.public_key, {}, sig));
  auto bad = sig;
  // Byte 10 lies in the first half of the signature, the encoded point R.
  bad[10] ^= 1;
  EXPECT_EQ(ed25519_verify(kp.public_key, {}, bad).error(), CryptoError::BadSignature);
  // The signature is the good one, made for the empty message, so here the message alone is at
  // fault.
  EXPECT_EQ(ed25519_verify(kp.public_key, text_view("x"), sig).error(), CryptoError::BadSignature);
}

TEST(Sha2, KnownAnswers) {
  EXPECT_EQ(hex(sha256(text_view("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(
      hex(sha512(text_view("abc"))),
      "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
}

TEST(Blake2b, Rfc7693KnownAnswers) {
  EXPECT_EQ(
      hex(blake2b_512(text_view("abc"))),
      "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
  // The empty message covers the case where there is no input to fill even part of a block.
  EXPECT_EQ(
      hex(blake2b_512({})),
      "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419d25e1031afee585313896444934eb04b903a685b1448b755d56f701afe9be2ce");
}

}  // namespace
}  // namespace vantrel::crypto
