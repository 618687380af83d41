/*
 * Tests password-based key derivation: which salts and cost parameters are refused, and whether
 * the two back ends agree. The internal function takes a flag that selects the back end, and its
 * results are compared with each other and with the public function. The last test repeats the
 * comparison with the parameters used for unlock slots.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "vantrel/crypto/primitives.hpp"
#include "vantrel/testing/hex.hpp"

namespace vantrel::crypto {
namespace {

using testing::text_view;

TEST(PasswordKey, SaltLengthAndParameterRefusals) {
  // The two salts differ only in length, so the pair of calls below pins 16 bytes as the shortest
  // accepted salt.
  const std::vector<std::uint8_t> salt15(15, 7), salt16(16, 7);
  const PasswordHashParams small{64, 1, 1};
  EXPECT_EQ(derive_password_key(text_view("pw"), salt15, small).error(),
            CryptoError::PasswordHashParams);
  EXPECT_TRUE(derive_password_key(text_view("pw"), salt16, small));
  struct Case {
    PasswordHashParams p;
    const char* why;
  };
  // The fields are memory in KiB, passes and lanes. Each lane needs 8 KiB, so 16 lanes need 128
  // KiB and the last case, with 64, is refused.
  const Case refused[] = {
      {{64, 0, 1}, "no pass"},
      {{4, 1, 1}, "under 8 KiB"},
      {{64, 1, 0}, "no lane"},
      {{64, 1, 16}, "under 8 KiB per lane"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(derive_password_key(text_view("pw"), salt16, c.p).error(),
              CryptoError::PasswordHashParams);
    // A second salt length shows that the parameter checks do not depend on the 16-byte case.
    std::vector<std::uint8_t> salt20(20, 1);
    EXPECT_EQ(derive_password_key(text_view("pw"), salt20, c.p).error(),
              CryptoError::PasswordHashParams);
  }
}

TEST(PasswordKey, BothBackEndsGiveTheSameBytes) {
  const std::vector<std::uint8_t> salt(16, 0x5C);
  for (const PasswordHashParams p : {PasswordHashParams{8, 1, 1}, PasswordHashParams{256, 3, 1},
                                     PasswordHashParams{1000, 2, 1}}) {
    SCOPED_TRACE(p.memory_kib);
    auto a = detail::derive_password_key_with(true, text_view("correct horse"), salt, p);
    auto b = detail::derive_password_key_with(false, text_view("correct horse"), salt, p);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(*derive_password_key(text_view("correct horse"), salt, p), *a);
  }
  // Other salt lengths and lane counts take libargon2 and still differ by input.
  const std::vector<std::uint8_t> salt32(32, 0x5C);
  // The passwords differ in their last letter alone.
  auto c = derive_password_key(text_view("correct horse"), salt32, {64, 1, 2});
  auto d = derive_password_key(text_view("correct horsf"), salt32, {64, 1, 2});
  ASSERT_TRUE(c && d);
  EXPECT_FALSE(*c == *d);
}

TEST(PasswordKeySlow, UnlockSlotParameters) {
  const std::vector<std::uint8_t> salt(16, 1);
  auto a = derive_password_key(text_view("unlock"), salt, kUnlockSlotParams);
  auto b = detail::derive_password_key_with(false, text_view("unlock"), salt, kUnlockSlotParams);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
}

}  // namespace
}  // namespace vantrel::crypto
