// The answer checks of security keys, on hand-built authenticator data.
#include "vantrel/platform/webauthn.hpp"

#include <gtest/gtest.h>

#include "authenticator_fixture.hpp"
#include "vantrel/crypto/primitives/sha2.hpp"
#include "vantrel/platform/software/software_key.hpp"

namespace vantrel::platform {
namespace {

using namespace testing;
using Bytes = std::vector<std::uint8_t>;
using Kind = PlatformKeyError::Kind;

// Builds the whole expected error, kind and text together, so a comparison with it pins the
// message as well as the kind.
PlatformKeyError am(std::string_view text) {
  PlatformKeyError e = PlatformKeyError::of(Kind::AuthenticatorMalformed);
  e.text = text;
  return e;
}

TEST(ClientDataJson, IsByteExact) {
  std::array<std::uint8_t, 32> challenge{};
  // The bytes run from 0xF8 to 0xFF, then the cast wraps them to 0x00 and on to 0x17. The high
  // ones make the base64url characters `-` and `_` appear, and 32 bytes give 43 characters without
  // padding.
  for (std::size_t i = 0; i < challenge.size(); ++i)
    challenge[i] = static_cast<std::uint8_t>(0xF8 + i);
  // The whole string is compared because a security key signs over a hash of these bytes: another
  // member order or an added space would change what is signed.
  EXPECT_EQ(
      *client_data_json(false, challenge, "vantrel-unlock"),
      R"({"type":"webauthn.create","challenge":"-Pn6-_z9_v8AAQIDBAUGBwgJCgsMDQ4PEBESExQVFhc","origin":"https://vantrel-unlock","crossOrigin":false})");
  EXPECT_EQ(
      *client_data_json(true, challenge, "a.b-c9"),
      R"({"type":"webauthn.get","challenge":"-Pn6-_z9_v8AAQIDBAUGBwgJCgsMDQ4PEBESExQVFhc","origin":"https://a.b-c9","crossOrigin":false})");
}

TEST(ClientDataJson, RelyingPartyIdEdges) {
  const std::array<std::uint8_t, 32> challenge{};
  EXPECT_TRUE(client_data_json(true, challenge, std::string(253, 'a')));
  // 254 is one past the longest accepted length. A quote let through would end the JSON string
  // that holds the origin.
  for (const std::string& bad : {std::string(), std::string(254, 'a'), std::string("Vantrel"),
                                 std::string("a b"), std::string("a_b"), std::string("a\"b")}) {
    SCOPED_TRACE(bad);
    auto r = client_data_json(true, challenge, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), am("relying party ID"));
  }
}

// Each call makes a new key, so a test must keep the returned point in order to compare against it
// later.
crypto::P256Point sample_point() { return (*generate_software_key())->public_key(); }

TEST(AuthenticatorData, ParsesEveryPart) {
  const auto point = sample_point();
  const Bytes id(20, 0x42);
  // CBOR for a map of one pair (0xA1): an 11-byte text key (0x6B) and the value true (0xF5).
  const Bytes ext = {0xA1, 0x6B, 'h', 'm', 'a', 'c', '-', 's', 'e', 'c', 'r', 'e', 't', 0xF5};
  // 0x45 sets user present, user verified and attested data; 0x80 adds extensions, giving 0xC5.
  // The parts must follow in this order, the credential before the extension map.
  auto d =
      parse_authenticator_data(cat(cat(header("rp", 0x45 | 0x80), attested(id, cose(point))), ext));
  ASSERT_TRUE(d) << platform_key_error_message(d.error());
  EXPECT_EQ(d->flags, 0xC5);
  EXPECT_EQ(d->sign_count, 7u);
  ASSERT_TRUE(d->attested);
  EXPECT_EQ(d->attested->credential_id, id);
  EXPECT_EQ(d->attested->public_key, point);
  ASSERT_TRUE(d->extensions);
  EXPECT_EQ(*d->extensions->find(std::string_view("hmac-secret")), CborValue{CborBool{true}});
}

TEST(AuthenticatorData, Refusals) {
  const auto point = sample_point();
  const Bytes id(20, 0x42);
  // An empty `error` means the data must parse.
  struct Case {
    const char* what;
    Bytes data;
    std::optional<PlatformKeyError> error;
  };
  // The length is big-endian, so 0x04 0x00 is 1024, one past WebAuthn's limit of 1023. No ID bytes
  // follow, so the length has to be refused before the ID is found to be cut short.
  const Bytes long_id_header = [&] {
    Bytes b = cat(header("rp", 0x41), Bytes(16, 0));
    b.insert(b.end(), {0x04, 0x00});
    return b;
  }();
  // The sizes rest on a 37-byte header: a 32-byte hash, one flag byte and a 4-byte counter.
  // Attested data needs 16 + 2 bytes more, so 54 is one short of 55. The 4,097-byte case also has
  // trailing bytes, so its expected text requires the total size to be checked first. In the COSE
  // cases 0x26 encodes alg -7 and 0x27 alg -8.
  const std::vector<Case> cases = {
      {"37 bytes, UP only", header("rp", 0x01), std::nullopt},
      {"36 bytes", Bytes(36, 0), am("authenticator data")},
      {"4,097 bytes", cat(header("rp", 0x01), Bytes(4097 - 37, 0)),
       am("authenticator data too long")},
      {"trailing byte", cat(header("rp", 0x01), Bytes{0x00}), am("trailing authenticator data")},
      {"AT but 54 bytes", cat(header("rp", 0x41), Bytes(17, 0)), am("attested credential")},
      {"credential ID length 0", cat(cat(header("rp", 0x41), Bytes(16, 0)), Bytes{0, 0}),
       am("credential ID length")},
      {"credential ID length 1024", long_id_header, am("credential ID length")},
      {"credential ID cut short", cat(cat(header("rp", 0x41), Bytes(16, 0)), Bytes{0, 5, 1, 2}),
       am("attested credential")},
      {"sixth COSE entry", cat(header("rp", 0x41), attested(id, cose(point, true))),
       am("COSE key")},
      {"COSE alg -8", cat(header("rp", 0x41), attested(id, cose(point, false, 0x27))),
       am("COSE key")},
      {"COSE point off the curve",
       cat(header("rp", 0x41), attested(id, cose(point, false, 0x26, true))), am("COSE key point")},
      {"COSE key cut short", cat(header("rp", 0x41), attested(id, Bytes{0xA5, 0x01})),
       am("CBOR length")},
      {"extensions not a map", cat(header("rp", 0x81), Bytes{0x01}), am("extensions")},
      {"extension key not text", cat(header("rp", 0x81), Bytes{0xA1, 0x01, 0xF5}),
       am("extensions")},
      {"extensions missing", header("rp", 0x81), am("truncated CBOR")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = parse_authenticator_data(c.data);
    // A case that parses has no error to read, so it must leave the loop body here.
    if (!c.error) {
      EXPECT_TRUE(r);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), *c.error) << platform_key_error_message(r.error());
  }
}

TEST(AssertionSignature, ChecksComeBeforeTheSignatureAndEachHasItsError) {
  const std::string json = R"({"type":"webauthn.get"})";
  const Bytes client(json.begin(), json.end());
  auto key = *generate_software_key();
  Assertion a;
  a.authenticator_data = header("vantrel-unlock", 0x05);
  // Any strict signature of the right size: the checks before the verification must fire first.
  a.signature = {0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x01};
  EXPECT_EQ(verify_assertion_signature(key->public_key(), "vantrel-unlock", client, a).error().kind,
            Kind::AuthenticatorRejected);
  // Two 33-byte integers with their headers make 72 bytes the longest DER signature for P-256;
  // this is one more.
  a.signature.assign(73, 0x30);
  EXPECT_EQ(verify_assertion_signature(key->public_key(), "vantrel-unlock", client, a).error(),
            am("signature"));
  a.signature = {0x30, 0x06, 0x02, 0x01, 0x01,
                 0x02, 0x01, 0x01, 0x00};  // a byte after the sequence
  EXPECT_EQ(verify_assertion_signature(key->public_key(), "vantrel-unlock", client, a).error(),
            am("signature"));
  // DER allows a leading zero only where the next byte has its top bit set, and 0x01 does not.
  a.signature = {0x30, 0x07, 0x02, 0x02, 0x00, 0x01, 0x02, 0x01, 0x01};  // r with a needless zero
  EXPECT_EQ(verify_assertion_signature(key->public_key(), "vantrel-unlock", client, a).error(),
            am("signature"));
  // DER integers are signed, so the top bit of 0x81 makes the value negative.
  a.signature = {0x30, 0x06, 0x02, 0x01, 0x81, 0x02, 0x01, 0x01};  // negative r
  EXPECT_EQ(verify_assertion_signature(key->public_key(), "vantrel-unlock", client, a).error(),
            am("signature"));
  // Puts the well-formed signature back, so that the key and data cases below are not stopped by
  // its encoding.
  a.signature = {0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x01};
  crypto::P256Point bad = key->public_key();
  // Flips the lowest bit of y, the last byte of the 65-byte uncompressed point, so y no longer
  // fits x on the curve.
  bad[64] ^= 1;
  EXPECT_EQ(verify_assertion_signature(bad, "vantrel-unlock", client, a).error(), am("public key"));

  const auto expect_rejected = [&](const Bytes& data) {
    // Works on a copy, so each case differs from `a` in its authenticator data alone.
    Assertion b = a;
    b.authenticator_data = data;
    EXPECT_EQ(
        verify_assertion_signature(key->public_key(), "vantrel-unlock", client, b).error().kind,
        Kind::AuthenticatorRejected);
  };
  // In turn: the hash of another relying party, the user-present bit cleared (0x04), and attested
  // credential data, which belongs to a registration.
  expect_rejected(header("other", 0x05));
  expect_rejected(header("vantrel-unlock", 0x04));
  expect_rejected(
      cat(header("vantrel-unlock", 0x45), attested(Bytes(4, 1), cose(key->public_key()))));
}

}  // namespace
}  // namespace vantrel::platform
