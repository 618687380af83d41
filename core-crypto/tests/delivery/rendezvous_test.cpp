/*
 * Pins the values of the rendezvous functions: the mapping from a Unix time to a day number, the
 * three token kinds and the key derived from a root secret. The tests share no state and compare
 * against constants computed elsewhere, so a change of label, byte order or length shows up as a
 * mismatch.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "vantrel/crypto/delivery/rendezvous.hpp"
#include "vantrel/crypto/primitives.hpp"
#include "vantrel/testing/hex.hpp"

namespace vantrel::crypto {
namespace {

using ::vantrel::testing::to_hex;

TEST(Rendezvous, EpochSaturatesInsteadOfWrapping) {
  struct Case {
    std::uint64_t t;
    std::uint32_t epoch;
  };
  // The first second whose day number, 2^32, no longer fits 32 bits. One second earlier still
  // divides to 0xFFFFFFFF, and from here on the result must stay there.
  constexpr std::uint64_t kLast = 86400ULL * (1ULL << 32);  // 371085174374400
  const Case cases[] = {
      {0, 0},
      {86399, 0},
      {86400, 1},
      {1766102400, 20441},  // 2025-12-19 00:00 UTC
      {kLast - 1, 0xFFFFFFFFU},
      {kLast, 0xFFFFFFFFU},
      {kLast + 86400 * 5, 0xFFFFFFFFU},
      {UINT64_MAX, 0xFFFFFFFFU},
  };
  for (const auto& c : cases) EXPECT_EQ(rdv_epoch(c.t), c.epoch) << c.t;
  // kLast - 86401 is the last second of day 0xFFFFFFFE, so the top value is also reached by
  // ordinary counting.
  EXPECT_EQ(rdv_epoch(kLast - 86401), 0xFFFFFFFEU);
}

// The tokens on fixed inputs; the expected values were computed with Python's hmac module over
// label || epoch (4 bytes big-endian) || subject.
TEST(Rendezvous, TokensOnFixedInputs) {
  std::array<std::uint8_t, 32> key{}, subject{};
  std::array<std::uint8_t, 16> subject16{};
  for (std::size_t i = 0; i < 32; ++i) {
    key[i] = static_cast<std::uint8_t>(i);
    subject[i] = static_cast<std::uint8_t>(0xA0 + i);
  }
  for (std::size_t i = 0; i < 16; ++i) subject16[i] = static_cast<std::uint8_t>(0x50 + i);
  // Four different bytes, so a swapped byte order would change every token.
  const std::uint32_t epoch = 0x01020304;

  EXPECT_EQ(to_hex(rdv_token(key, epoch, subject)), "68eb2389368bd1be59bea5d7fe61a9d4");
  EXPECT_EQ(to_hex(rdv_watch_token(key, epoch, subject)), "ce163f50597590fbeeed8825ce48d1a0");
  EXPECT_EQ(to_hex(rdv_wake_token(key, epoch, subject16)), "c2324bb7e992c99d6c7d1f1cd04ded8b");

  EXPECT_NE(rdv_token(key, epoch, subject), rdv_watch_token(key, epoch, subject));
  EXPECT_NE(rdv_token(key, epoch, subject), rdv_token(key, epoch + 1, subject));
  EXPECT_EQ(rdv_token(key, epoch, subject), rdv_token(key, epoch, subject));
}

TEST(Rendezvous, OwnKeyIsHkdfOfTheRootSecret) {
  std::array<std::uint8_t, 64> root{};
  // The largest value is 3 * 63 = 189, so nothing is cut off by the cast.
  for (std::size_t i = 0; i < root.size(); ++i) root[i] = static_cast<std::uint8_t>(3 * i);
  auto k = rdv_own_key(root);
  ASSERT_TRUE(k);
  // HKDF-SHA256, empty salt, info "vantrel/v1/rdv-own", 32 bytes (computed with Python's hmac).
  EXPECT_EQ(to_hex(k->view()), "0829351e1df84d2aba93b1f912f10b1e7340c33648a9586fa773e27ae3831dab");
}

}  // namespace
}  // namespace vantrel::crypto
