/*
 * Fixes the digests and texts by which people compare identities: user fingerprints, device ids,
 * safety numbers and safety codes. Known answers over one patterned key guard the contexts and
 * layouts against silent change. The remaining checks alter a handle, key, digest or payload and
 * expect a mismatch, or an error where the payload is malformed.
 */
#include <gtest/gtest.h>

#include <vector>

#include "vantrel/crypto/device/device_keys.hpp"
#include "vantrel/crypto/identity/user_digest.hpp"
#include "vantrel/proto/text/id_text.hpp"

namespace vantrel::crypto {
namespace {

// The 1984 bytes (7i + 3) mod 256: the key of the known answers below, which b3sum gives
// (b3sum --derive-key "vantrel/v1/user-fp" over the key then "alice").
proto::HybridPublicKey pattern_key() {
  proto::HybridPublicKey k;
  // Gives 3, 10, 17 and so on; index 36 gives 255 and index 37 wraps from 262 to 6.
  for (std::size_t i = 0; i < k.bytes.size(); ++i)
    k.bytes[i] = static_cast<std::uint8_t>((i * 7 + 3) % 256);
  return k;
}

Digest32 from_hex32(std::string_view hex) {
  Digest32 out{};
  // Two digits make one byte: for "01c5..." index 1 takes "c5", which is 197. The text must hold
  // 64 hex digits.
  for (std::size_t i = 0; i < 32; ++i)
    out[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  return out;
}

TEST(UserDigest, KnownAnswerAndFingerprint) {
  const auto key = pattern_key();
  EXPECT_EQ(proto::key32_to_hex(user_fp_digest(key, "alice")),
            "01c5b2087c0e3fe981dbd08ab6b847de0aedeee55964260590fd1c35ec5b6b8a");
  const auto address = user_fingerprint(key.view(), "alice");
  // The twelve symbols are the first 60 bits of the digest above, five bits each: 01c5b is 00000
  // 00111 00010 11011, or 0, 7, 2 and 27, written 072v.
  EXPECT_EQ(proto::fmt_user_address(address), "alice.072v-423w-1rzy");
  EXPECT_TRUE(verify_user_fingerprint(address, key.view()));

  auto other_handle = address;
  other_handle.handle = "alicf";
  EXPECT_FALSE(verify_user_fingerprint(other_handle, key.view()));
  auto other_key = key;
  // The last byte of the key, to show that the digest covers it to the end.
  other_key.bytes[1983] ^= 1;
  EXPECT_FALSE(verify_user_fingerprint(address, other_key.view()));
  EXPECT_NE(user_fp_digest(key, "alice"), user_fp_digest(key, "alic"));
}

TEST(DeviceId, KnownAnswer) {
  // b3sum --derive-key "vantrel/v1/device-id" over the pattern key, first 16 bytes.
  EXPECT_EQ(proto::id16_to_hex(device_id_of_key(pattern_key())),
            "7b33806e9875ebdc1e1870f3bd584577");
}

TEST(SafetyNumber, SymmetricWithKnownAnswer) {
  const Digest32 a = from_hex32("01c5b2087c0e3fe981dbd08ab6b847de0aedeee55964260590fd1c35ec5b6b8a");
  Digest32 b{};
  b.fill(0xee);
  // This makes b smaller than a, which starts with 01, so the known answer is taken with the
  // larger digest first and the next call has the smaller first.
  b[0] = 0x00;
  const auto n = safety_number(a, b);
  EXPECT_EQ(proto::fmt_safety_number(n),
            "90401 13091 77835 24097 21909 97927 78507 55853 90662 85259 57841 05334");
  EXPECT_EQ(safety_number(b, a), n);
  // Twelve groups of five digits and eleven spaces: 60 + 11.
  EXPECT_EQ(proto::fmt_safety_number(n).size(), 71u);

  // Symmetric for many pairs, and defined for equal digests.
  for (std::uint8_t i = 0; i < 32; ++i) {
    Digest32 x = a, y = b;
    x[i] ^= 0xff;
    // At 0 this leaves y as it is, with x the larger; at 31 it makes y[0] 0x1f against 0x01 in x,
    // so both orders are tried.
    y[31 - i] ^= static_cast<std::uint8_t>(i);
    EXPECT_EQ(safety_number(x, y), safety_number(y, x));
    // Below 100,000 a group fits five digits, with leading zeros as in 05334.
    for (auto g : safety_number(x, y).groups) EXPECT_LT(g, 100000u);
  }
  EXPECT_EQ(safety_number(a, a), safety_number(a, a));
}

TEST(SafetyCode, Check) {
  Digest32 by{}, to{};
  by.fill(1);
  to.fill(2);
  const auto p = proto::safety_code_payload(by, to);
  EXPECT_EQ(check_safety_code(p, by, to), true);
  // Exchanged roles are a well-formed code that does not match, so the answer is false and not an
  // error.
  EXPECT_EQ(check_safety_code(p, to, by), false);
  auto flipped = p;
  // Index 64 is the last of 65 bytes: one format byte and two digests of 32.
  flipped[64] ^= 1;
  EXPECT_EQ(check_safety_code(flipped, by, to), false);

  auto bad_format = p;
  bad_format[0] = 2;
  std::vector<std::uint8_t> short_(p.begin(), p.end() - 1);
  std::vector<std::uint8_t> long_(p.begin(), p.end());
  long_.push_back(0);
  // A wrong format byte, one byte too few, one too many and none at all: each must give the error,
  // which callers can tell apart from a mismatch.
  for (ByteView bad : {ByteView(bad_format), ByteView(short_), ByteView(long_), ByteView()}) {
    EXPECT_EQ(check_safety_code(bad, by, to), std::unexpected(MalformedSafetyCode{}));
  }
}

}  // namespace
}  // namespace vantrel::crypto
