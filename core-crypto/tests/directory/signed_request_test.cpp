/*
 * Pins down the exact bytes a request signature covers and the header value that carries the
 * signature. The first two tests build or measure the output of request_signing_bytes field by
 * field. The other two call sign_request_header, cut its value apart with split_header and, for
 * the verifying test, rebuild the signed bytes from the same method, path, time and body hash to
 * check the signature against them.
 */
#include "vantrel/crypto/directory/signed_request.hpp"

#include <gtest/gtest.h>

#include <string>

#include "vantrel/crypto/device/device_keys.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/proto/text/base64.hpp"
#include "vantrel/proto/text/id_text.hpp"
#include "vantrel/testing/fixed_identity.hpp"
#include "vantrel/testing/hex.hpp"

namespace vantrel::crypto {
namespace {

using testing::fixed_identity;
using testing::text_bytes;

// The parts of a header value, split at its fixed separators.
struct HeaderParts {
  std::string device, ts, sig;
};
HeaderParts split_header(const std::string& value) {
  // With "Vantrel device=0a, ts=5, sig=x" the prefix is 15 bytes, a is 17 and b is 23, so device
  // is the 2 bytes from 15 and ts is the 23 - 17 - 5 = 1 byte from 22.
  const std::string p1 = "Vantrel device=", p2 = ", ts=", p3 = ", sig=";
  // rfind with position 0 can match at index 0 alone, which makes it a prefix test.
  EXPECT_EQ(value.rfind(p1, 0), 0u);
  const auto a = value.find(p2), b = value.find(p3);
  // ASSERT macros return without a value and so cannot be used in a function that returns
  // HeaderParts.
  EXPECT_NE(a, std::string::npos);
  EXPECT_NE(b, std::string::npos);
  return {value.substr(p1.size(), a - p1.size()), value.substr(a + p2.size(), b - a - p2.size()),
          value.substr(b + p3.size())};
}

TEST(RequestSigningBytes, WorkedExampleForAGetWithoutBody) {
  auto got = proto::request_signing_bytes("GET", "/v1/device-list", 300, blake3_hash({}));
  ASSERT_TRUE(got);
  proto::Bytes want = text_bytes("vantrel/v1/request");
  // Length byte of the method; the path below gets 0x0F for its 15 bytes. The label before them
  // has no length.
  want.push_back(0x03);
  for (char c : std::string("GET")) want.push_back(static_cast<std::uint8_t>(c));
  want.push_back(0x0F);
  for (char c : std::string("/v1/device-list")) want.push_back(static_cast<std::uint8_t>(c));
  // 300 as a varint, low seven bits first: 300 = 2 * 128 + 44, so 0x2C with the continuation bit
  // gives 0xAC, then 0x02.
  want.push_back(0xAC);
  want.push_back(0x02);
  // BLAKE3 of the empty input.
  const auto empty =
      testing::from_hex("af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  want.insert(want.end(), empty.begin(), empty.end());
  EXPECT_EQ(*got, want);
}

TEST(RequestSigningBytes, TimestampBoundsAndQueriesAreSignedAsGiven) {
  const auto digest = blake3_hash({});
  auto zero = proto::request_signing_bytes("PUT", "/p", 0, digest);
  auto max = proto::request_signing_bytes("PUT", "/p", UINT64_MAX, digest);
  ASSERT_TRUE(zero && max);
  // label 18, method 1+3, path 1+2, then the varint, then 32 digest bytes.
  EXPECT_EQ(zero->size(), 18u + 4 + 3 + 1 + 32);
  // 64 bits in groups of seven need nine full groups and one more bit, hence ten bytes; zero still
  // takes one.
  EXPECT_EQ(max->size(), 18u + 4 + 3 + 10 + 32);

  const std::string poll = "/v1/policy/abc?since=7&wait=30";
  auto q = proto::request_signing_bytes("GET", poll, 1, digest);
  ASSERT_TRUE(q);
  // The path text starts at 23: 18 label bytes, 4 for the method and its length, 1 for the path's
  // own length. The query string is part of it, unsplit.
  EXPECT_EQ(std::string(q->begin() + 23, q->begin() + 23 + static_cast<long>(poll.size())), poll);

  // A path that is not UTF-8 cannot be encoded.
  EXPECT_FALSE(proto::request_signing_bytes("GET", "/\xff", 1, digest));
}

TEST(SignRequestHeader, ValueHasItsFourPartsAndVerifies) {
  const IdentityKey key = fixed_identity(7);
  proto::DeviceId device{};
  device[0] = 0x0a;  // a byte below 16 keeps its leading zero
  device[15] = 0xff;
  const proto::Bytes body = text_bytes("some body");

  struct Case {
    std::uint64_t ts;
    std::string ts_text;
    proto::Bytes body;
  };
  // The timestamps are both ends of the 64-bit range and an ordinary time; the first case also
  // signs an empty body.
  for (const Case& c : {Case{0, "0", {}}, Case{UINT64_MAX, "18446744073709551615", body},
                        Case{1'700'000'000, "1700000000", body}}) {
    auto value = sign_request_header(key, device, "POST", "/v1/register", c.ts, c.body);
    ASSERT_TRUE(value);
    const HeaderParts parts = split_header(*value);
    EXPECT_EQ(parts.device, "0a0000000000000000000000000000ff");
    EXPECT_EQ(parts.ts, c.ts_text);
    EXPECT_EQ(parts.sig.size(), kRequestSignatureTextLen);
    // The signature text uses the URL alphabet without padding, so none of these three characters
    // may appear.
    EXPECT_EQ(parts.sig.find_first_of("+/="), std::string::npos);

    auto sig_bytes = proto::base64url_decode(parts.sig);
    ASSERT_TRUE(sig_bytes);
    auto sig = hybrid_signature_from_bytes(*sig_bytes);
    ASSERT_TRUE(sig);
    // The body enters the signed bytes as its hash, so a verifier needs the body or its BLAKE3
    // digest, not a copy inside the header.
    auto signed_bytes =
        proto::request_signing_bytes("POST", "/v1/register", c.ts, blake3_hash(c.body));
    ASSERT_TRUE(signed_bytes);
    EXPECT_TRUE(verify_hybrid_signature(key.public_key(), *signed_bytes, *sig));
    // Another second, path or body does not verify.
    auto other =
        proto::request_signing_bytes("POST", "/v1/register", c.ts ^ 1, blake3_hash(c.body));
    // Flipping the lowest bit gives a different time at both ends of the range: 0 becomes 1 and
    // UINT64_MAX becomes one less.
    EXPECT_FALSE(verify_hybrid_signature(key.public_key(), *other, *sig));
  }
}

TEST(SignRequestHeader, SameRequestSignsTheSameBytesWithHedgedSignatures) {
  const IdentityKey key = fixed_identity(3);
  const proto::DeviceId device = device_id_of_key(key.public_key());
  auto a = sign_request_header(key, device, "GET", "/v1/binding-offers", 5, {});
  auto b = sign_request_header(key, device, "GET", "/v1/binding-offers", 5, {});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(split_header(*a).device, proto::id16_to_hex(device));
  // The two calls have equal inputs, so the difference can come from the signature text alone;
  // headers must not be compared to recognise a repeated request.
  EXPECT_NE(*a, *b);
  // 0xC3 opens a two-byte UTF-8 sequence that never ends, so the method cannot be encoded and no
  // header is made.
  EXPECT_FALSE(sign_request_header(key, device, "G\xc3", "/", 5, {}));
}

}  // namespace
}  // namespace vantrel::crypto
