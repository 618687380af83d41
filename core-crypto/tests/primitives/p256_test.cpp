/*
 * Exercises P-256 key generation, point checks, scalar range checks and key agreement. Published
 * vectors fix the exact shared bytes, while hand-made points and scalars probe the edges of what
 * is accepted. The generation tests swap in a controlled random source through a scope object, so
 * that the number of draws and the resulting secret can be predicted.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "vantrel/crypto/base/random.hpp"
#include "vantrel/crypto/primitives/p256.hpp"
#include "vantrel/testing/hex.hpp"
#include "vantrel/testing/json_vectors.hpp"
#include "vantrel/testing/testdata.hpp"

namespace vantrel::crypto {
namespace {

using testing::from_hex;

// Wycheproof writes scalars as signed big integers: strip the sign byte, pad to 32.
std::array<std::uint8_t, 32> scalar_of(const std::vector<std::uint8_t>& raw) {
  // Zero-filled so that a short value ends up right-aligned. A 33-byte input with a leading 00
  // gives skip = 1 and copies 32 bytes to offset 0; a 31-byte input gives skip = 0 and lands at
  // offset 1.
  std::array<std::uint8_t, 32> out{};
  std::size_t skip = 0;
  while (raw.size() - skip > 32 && raw[skip] == 0) ++skip;
  // Must be at most 32, since the copy below starts at 32 - n. This holds as long as the bytes
  // beyond the last 32 are all zero.
  const std::size_t n = raw.size() - skip;
  std::copy(raw.begin() + static_cast<std::ptrdiff_t>(skip), raw.end(), out.begin() + (32 - n));
  return out;
}

TEST(P256, WycheproofEcpointVectorsByteExact) {
  VANTREL_TESTDATA(file, "wycheproof/ecdh_secp256r1_ecpoint_test.json");
  const auto doc = testing::load_json(file);
  int valid = 0;
  for (const auto& group : doc["testGroups"]) {
    for (const auto& t : group["tests"]) {
      const auto pub = testing::hex_field(t, "public");
      const auto d = scalar_of(testing::hex_field(t, "private"));
      const std::string result = t["result"];
      SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()));
      // Each private value in the file is in range, so a refusal further down can be put down to
      // the public point.
      ASSERT_TRUE(p256_is_valid_scalar(d));
      auto z = p256_ecdh(d, pub);
      if (result == "valid") {
        ASSERT_TRUE(z.has_value());
        EXPECT_EQ(testing::to_hex(z->view()), t["shared"].get<std::string>());
        EXPECT_TRUE(p256_check_point(pub).has_value());
        ++valid;
      } else {
        // Invalid points and the compressed form, which Wycheproof calls acceptable.
        EXPECT_EQ(z.error(), CryptoError::InvalidPublicKey);
        EXPECT_FALSE(p256_check_point(pub).has_value());
      }
    }
  }
  EXPECT_GT(valid, 300);
}

TEST(P256, PointFormsOtherThanUncompressedAreRefused) {
  auto pair = p256_generate();
  ASSERT_TRUE(pair.has_value());
  const P256Point& good = pair->public_key;
  ASSERT_TRUE(p256_check_point(good).has_value());

  // An uncompressed point is 04, then 32 bytes of X and 32 of Y, so byte 64 carries the parity of
  // Y. The compressed form keeps X behind 02 or 03; the hybrid form keeps both coordinates behind
  // 06 or 07.
  std::vector<std::uint8_t> compressed(good.begin(), good.begin() + 33);
  compressed[0] = static_cast<std::uint8_t>(0x02 | (good[64] & 1));
  std::vector<std::uint8_t> hybrid(good.begin(), good.end());
  hybrid[0] = static_cast<std::uint8_t>(0x06 | (good[64] & 1));
  std::vector<std::uint8_t> off_curve(good.begin(), good.end());
  off_curve[64] ^= 1;
  const std::vector<std::vector<std::uint8_t>> refused = {
      {},
      {0x00},
      compressed,
      hybrid,
      off_curve,
      std::vector<std::uint8_t>(good.begin(), good.end() - 1),
      std::vector<std::uint8_t>(65, 0x00)};
  // Both entry points get the same list, so key agreement cannot take a point that the separate
  // check refuses.
  for (const auto& p : refused) {
    EXPECT_EQ(p256_check_point(p).error(), CryptoError::InvalidPublicKey) << testing::to_hex(p);
    EXPECT_EQ(p256_ecdh(pair->secret.view(), p).error(), CryptoError::InvalidPublicKey);
  }
}

TEST(P256, ScalarRangeIsOpenAtZeroAndTheOrder) {
  const auto n = from_hex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
  // Only the last byte moves. The order ends in 0x51, so deltas of -1 and 1 give 0x50 and 0x52
  // with no borrow or carry.
  auto at = [&](int delta) {
    std::array<std::uint8_t, 32> s{};
    std::copy(n.begin(), n.end(), s.begin());
    s[31] = static_cast<std::uint8_t>(s[31] + delta);
    return s;
  };
  std::array<std::uint8_t, 32> zero{}, one{};
  one[31] = 1;
  EXPECT_FALSE(p256_is_valid_scalar(zero));
  EXPECT_TRUE(p256_is_valid_scalar(one));
  EXPECT_TRUE(p256_is_valid_scalar(at(-1)));
  EXPECT_FALSE(p256_is_valid_scalar(at(0)));
  EXPECT_FALSE(p256_is_valid_scalar(at(1)));
  // A scalar out of range is reported as InvalidLength even though it has 32 bytes.
  EXPECT_EQ(p256_public_key(at(0)).error(), CryptoError::InvalidLength);
  // 1·G is the base point.
  EXPECT_EQ(testing::to_hex(*p256_public_key(one)),
            "046b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
            "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5");
}

TEST(P256, AgreementIsSymmetric) {
  auto a = p256_generate();
  auto b = p256_generate();
  ASSERT_TRUE(a && b);
  auto ab = p256_ecdh(a->secret.view(), b->public_key);
  auto ba = p256_ecdh(b->secret.view(), a->public_key);
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(*ab, *ba);
  EXPECT_EQ(*p256_public_key(a->secret.view()), a->public_key);
}

// A source that yields the group order (never a scalar) a few times, then ordinary bytes.
class OrderThenCounter final : public RandomSource {
 public:
  explicit OrderThenCounter(int bad) : bad_(bad) {}
  bool fill(std::span<std::uint8_t> out) noexcept override {
    // Counted before the comparison, so the first call is number 1 and bad_ = 3 spoils calls 1, 2
    // and 3.
    ++calls;
    static const auto n =
        from_hex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
    if (calls <= bad_) {
      // Copies 32 bytes whatever the size of the request, so the caller must ask for at least that
      // many.
      std::copy(n.begin(), n.end(), out.begin());
    } else {
      // Repeats the call number in each byte, which lets a test read from the secret which draw
      // was taken.
      std::fill(out.begin(), out.end(), static_cast<std::uint8_t>(calls));
    }
    return true;
  }
  int calls = 0;

 private:
  int bad_;
};

TEST(P256, GenerationRedrawsOutOfRangeBytesAndGivesUpAsRng) {
  {
    OrderThenCounter source(3);
    // Declared after the source, so it is destroyed first and the replaced source is never left
    // pointing at a dead object.
    ScopedRandomSource scope(source);
    auto pair = p256_generate();
    ASSERT_TRUE(pair.has_value());
    // Three draws of the order are thrown away and the fourth, 32 bytes of 0x04, is below the
    // order and is kept.
    EXPECT_EQ(source.calls, 4);
    EXPECT_EQ(pair->secret[0], 4);
  }
  {
    // With far more bad draws than the limit, generation stops after 64 tries and reports Rng
    // instead of looping.
    OrderThenCounter source(1000);
    ScopedRandomSource scope(source);
    EXPECT_EQ(p256_generate().error(), CryptoError::Rng);
    EXPECT_EQ(source.calls, 64);
  }
  {
    FailingRandomSource failing;
    ScopedRandomSource scope(failing);
    EXPECT_EQ(p256_generate().error(), CryptoError::Rng);
  }
}

}  // namespace
}  // namespace vantrel::crypto
