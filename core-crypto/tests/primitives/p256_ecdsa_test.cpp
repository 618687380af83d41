/*
 * Runs P-256 ECDSA verification over SHA-256 together with the strict DER check on signatures. The
 * first test sends published vectors through the verifier, and the valid ones through the DER
 * check too. The second sends hand-made encodings to both functions and pins the error each kind
 * of refusal gives. Nothing here signs, so the vectors are the one source of accepted signatures.
 */
#include <gtest/gtest.h>

#include "vantrel/crypto/primitives/p256.hpp"
#include "vantrel/testing/hex.hpp"
#include "vantrel/testing/json_vectors.hpp"
#include "vantrel/testing/testdata.hpp"

namespace vantrel::crypto {
namespace {

// Every Wycheproof ECDSA P-256/SHA-256 case: the valid ones verify; every invalid one is refused,
// among them the BER and malleated encodings that a lax DER reader would take.
TEST(P256Ecdsa, WycheproofVectors) {
  VANTREL_TESTDATA(file, "wycheproof/ecdsa_secp256r1_sha256_test.json");
  const auto doc = testing::load_json(file);
  int valid = 0;
  int invalid = 0;
  for (const auto& group : doc["testGroups"]) {
    const auto key = testing::hex_field(group["publicKey"], "uncompressed");
    for (const auto& t : group["tests"]) {
      SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()));
      const auto msg = testing::hex_field(t, "msg");
      const auto sig = testing::hex_field(t, "sig");
      const auto r = p256_ecdsa_verify_sha256(key, msg, sig);
      if (t["result"] == "valid") {
        EXPECT_TRUE(r.has_value());
        EXPECT_TRUE(p256_is_strict_der_signature(sig));
        ++valid;
      } else {
        EXPECT_FALSE(r.has_value());
        ++invalid;
      }
    }
  }
  // The lower bounds keep the test from passing when the file parses but yields few or no cases.
  EXPECT_GT(valid, 50);
  EXPECT_GT(invalid, 300);
}

TEST(P256Ecdsa, StrictDerAndItsErrors) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> der;
    bool strict;
  };
  // The smallest case is a sequence of 6 bytes holding two one-byte integers, r = 1 and s = 1. A
  // leading 00 is needed before 80, whose top bit would make the integer negative, but not before
  // 7F.
  const std::vector<Case> cases = {
      {"smallest", {0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x01}, true},
      {"zero r", {0x30, 0x06, 0x02, 0x01, 0x00, 0x02, 0x01, 0x01}, false},
      {"negative s", {0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0xFF}, false},
      {"needless zero", {0x30, 0x07, 0x02, 0x02, 0x00, 0x7F, 0x02, 0x01, 0x01}, false},
      {"needed zero", {0x30, 0x07, 0x02, 0x02, 0x00, 0x80, 0x02, 0x01, 0x01}, true},
      {"byte after", {0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x01, 0x00}, false},
      {"long-form length", {0x30, 0x81, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x01}, false},
      {"third integer", {0x30, 0x09, 0x02, 0x01, 0x01, 0x02, 0x01, 0x01, 0x02, 0x01, 0x01}, false},
      {"not a sequence", {0x31, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x01}, false},
      {"empty", {}, false},
  };
  const auto pair = *p256_generate();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(p256_is_strict_der_signature(c.der), c.strict);
    const auto r = p256_ecdsa_verify_sha256(pair.public_key, std::vector<std::uint8_t>{1}, c.der);
    ASSERT_FALSE(r);
    // The key is fresh and unrelated to these values, so even a well-formed signature must fail.
    // The error tells the stages apart: BadSignature means the encoding was accepted and the
    // arithmetic refused it, InvalidLength means the encoding itself was refused.
    EXPECT_EQ(r.error(), c.strict ? CryptoError::BadSignature : CryptoError::InvalidLength);
  }
  // Changing the lowest bit of Y takes the point off the curve. The signature passed along is the
  // strict one, so the error has to come from the key.
  P256Point off = pair.public_key;
  off[64] ^= 1;
  EXPECT_EQ(p256_ecdsa_verify_sha256(off, std::vector<std::uint8_t>{1}, cases[0].der).error(),
            CryptoError::InvalidPublicKey);
}

}  // namespace
}  // namespace vantrel::crypto
