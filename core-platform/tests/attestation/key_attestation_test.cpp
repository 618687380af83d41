#include "vantrel/platform/attestation/key_attestation.hpp"

#include "attestation/attestation_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vantrel::platform {
namespace {

using namespace attestation_fixture;

PlatformKeyError malformed(std::string_view text) {
  if (text == "attestation") return PlatformKeyError::malformed("attestation");
  if (text == "attestation DER") return PlatformKeyError::malformed("attestation DER");
  return PlatformKeyError::malformed("attestation certificate");
}

TEST(KeyAttestation, ReadsTheClaimsOfAP256Leaf) {
  const auto key = p256_key();
  const auto issuer = p256_key();
  const Bytes leaf = certificate(*key, key_description({}));
  const Bytes intermediate = certificate(*issuer, std::nullopt);
  auto got = read_key_attestation(blob_of({leaf, intermediate, intermediate}));
  ASSERT_TRUE(got.has_value()) << platform_key_error_message(got.error());
  EXPECT_EQ(3, got->chain_length);
  EXPECT_EQ(200u, got->attestation_version);
  EXPECT_EQ((ClampedLevel{1, 1}), got->attestation_security_level);
  EXPECT_EQ((ClampedLevel{2, 2}), got->keystore_security_level);
  EXPECT_EQ("strongbox", security_level_name(got->keystore_security_level.value));
  ASSERT_TRUE(got->verified_boot_state.has_value());
  EXPECT_EQ("verified", boot_state_name(got->verified_boot_state->value));
  EXPECT_EQ(std::optional<bool>(true), got->device_locked);
  EXPECT_EQ(std::optional<std::uint64_t>(130000), got->os_version);
  EXPECT_EQ(std::optional<std::uint64_t>(202312), got->os_patch_level);
  EXPECT_FALSE(got->user_auth_required);
  ASSERT_TRUE(got->leaf_public_key.has_value());
  const Bytes point = p256_point(*key);
  EXPECT_EQ(point, Bytes(got->leaf_public_key->begin(), got->leaf_public_key->end()));

  // Only the leaf is read: an intermediate without the extension, first, fails the read.
  auto swapped = read_key_attestation(blob_of({intermediate, leaf}));
  ASSERT_FALSE(swapped.has_value());
  EXPECT_EQ(malformed("attestation certificate"), swapped.error());
}

TEST(KeyAttestation, ClaimsTable) {
  struct Case {
    const char* name;
    Description description;
    std::function<void(const KeyAttestation&)> check;
  };
  Description levels;
  levels.head =
      "version = INTEGER:3\nattSec = ENUMERATED:7\nksVersion = INTEGER:3\nksSec = ENUMERATED:0\n";
  levels.rot = "key = OCTETSTRING:\nlocked = BOOLEAN:FALSE\nstate = ENUMERATED:9\n";
  Description empty_lock;
  empty_lock.rot =
      "key = FORMAT:HEX,OCTETSTRING:cafe\nlocked = IMPLICIT:1P,OCTETSTRING:\nstate = ENUMERATED:2\n";
  empty_lock.find = {0x04, 0x02, 0xca, 0xfe, 0xc1, 0x00};
  empty_lock.replace = {0x04, 0x02, 0xca, 0xfe, 0x01, 0x00};
  Description no_rot;
  no_rot.hardware = "osv = EXPLICIT:705C,INTEGER:1\n";
  Description both_auth;
  both_auth.software = "noauth = EXPLICIT:503C,NULL\n";
  both_auth.hardware = "authtype = EXPLICIT:504C,INTEGER:2\n";
  Description user_auth;
  user_auth.hardware = "authtype = EXPLICIT:504C,INTEGER:2\n";
  Description hardware_wins;
  hardware_wins.software =
      "osv = EXPLICIT:705C,INTEGER:110000\npatch = EXPLICIT:706C,INTEGER:201901\n";
  hardware_wins.hardware = "osv = EXPLICIT:705C,INTEGER:140000\n";
  const std::vector<Case> cases = {
      {"levels clamp", levels,
       [](const KeyAttestation& a) {
         EXPECT_EQ((ClampedLevel{3, 7}), a.attestation_security_level);
         EXPECT_EQ("unknown", security_level_name(a.attestation_security_level.value));
         EXPECT_EQ("software", security_level_name(a.keystore_security_level.value));
         EXPECT_EQ((std::optional<ClampedLevel>(ClampedLevel{4, 9})), a.verified_boot_state);
         EXPECT_EQ("unknown", boot_state_name(a.verified_boot_state->value));
         EXPECT_EQ(std::optional<bool>(false), a.device_locked);
       }},
      {"empty device-locked boolean", empty_lock,
       [](const KeyAttestation& a) {
         EXPECT_EQ(std::optional<bool>(false), a.device_locked);
         EXPECT_EQ("unverified", boot_state_name(a.verified_boot_state->value));
       }},
      {"no root of trust", no_rot,
       [](const KeyAttestation& a) {
         EXPECT_FALSE(a.device_locked.has_value());
         EXPECT_FALSE(a.verified_boot_state.has_value());
         EXPECT_FALSE(a.os_patch_level.has_value());
       }},
      {"auth type with no-auth-required", both_auth,
       [](const KeyAttestation& a) { EXPECT_FALSE(a.user_auth_required); }},
      {"auth type alone", user_auth,
       [](const KeyAttestation& a) { EXPECT_TRUE(a.user_auth_required); }},
      {"hardware list wins", hardware_wins,
       [](const KeyAttestation& a) {
         EXPECT_EQ(std::optional<std::uint64_t>(140000), a.os_version);
         EXPECT_EQ(std::optional<std::uint64_t>(201901), a.os_patch_level);
       }},
  };
  const auto key = p256_key();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = read_key_attestation(blob_of({certificate(*key, key_description(c.description))}));
    ASSERT_TRUE(got.has_value()) << platform_key_error_message(got.error());
    c.check(*got);
  }
}

TEST(KeyAttestation, FaultsTable) {
  const auto key = p256_key();
  const auto rsa = rsa_key();
  const Bytes leaf = certificate(*key, key_description({}));
  Description negative;
  negative.head =
      "version = INTEGER:-1\nattSec = ENUMERATED:1\nksVersion = INTEGER:200\nksSec = ENUMERATED:1\n";
  Description missing_field;
  missing_field.head = "version = INTEGER:200\nattSec = ENUMERATED:1\nksSec = ENUMERATED:1\n";
  Bytes truncated = blob_of({leaf});
  truncated.pop_back();
  Bytes long_blob = blob_of({leaf});
  long_blob.resize(kMaxAttestationLength + 1, 0);
  std::vector<Bytes> eight(8, leaf);
  std::vector<Bytes> nine(9, leaf);
  // A certificate too large for the blob limit cannot take part; a short one is used for 9 and 8.
  ASSERT_LE(blob_of(nine).size(), kMaxAttestationLength);

  struct Case {
    const char* name;
    Bytes blob;
    std::optional<std::string_view> error;  // none: the read succeeds
  };
  const std::vector<Case> cases = {
      {"empty", {}, "attestation"},
      {"format byte only", {1}, "attestation"},
      {"format byte 2",
       [&] {
         Bytes b = blob_of({leaf});
         b[0] = 2;
         return b;
       }(),
       "attestation"},
      {"4097 bytes", long_blob, "attestation"},
      {"nine certificates", blob_of(nine), "attestation"},
      {"eight certificates", blob_of(eight), std::nullopt},
      {"not a sequence", {1, 0x02, 0x01, 0x00}, "attestation"},
      {"declared length past the end", truncated, "attestation DER"},
      {"no attestation extension", blob_of({certificate(*key, std::nullopt)}),
       "attestation certificate"},
      {"negative version", blob_of({certificate(*key, key_description(negative))}),
       "attestation DER"},
      {"missing field", blob_of({certificate(*key, key_description(missing_field))}),
       "attestation DER"},
      {"RSA leaf", blob_of({certificate(*rsa, key_description({}))}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = read_key_attestation(c.blob);
    if (c.error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(malformed(*c.error), got.error());
    } else {
      ASSERT_TRUE(got.has_value()) << platform_key_error_message(got.error());
    }
  }
  auto chain = read_key_attestation(blob_of(eight));
  EXPECT_EQ(8, chain->chain_length);
  auto rsa_read = read_key_attestation(blob_of({certificate(*rsa, key_description({}))}));
  EXPECT_FALSE(rsa_read->leaf_public_key.has_value());
  EXPECT_EQ(200u, rsa_read->attestation_version);
}

TEST(KeyAttestation, DerHeaders) {
  struct Case {
    const char* name;
    Bytes in;
    bool ok;
    der::Header want;
  };
  const std::vector<Case> cases = {
      {"short form", {0x30, 0x05}, true, {0, true, 16, 5}},
      {"long form 0x81", {0x04, 0x81, 0x05}, true, {0, false, 4, 5}},
      {"long form, longer than needed", {0x04, 0x82, 0x00, 0x05}, true, {0, false, 4, 5}},
      {"four length bytes", {0x04, 0x84, 0x01, 0x00, 0x00, 0x00}, true, {0, false, 4, 0x1000000}},
      {"indefinite", {0x30, 0x80}, false, {}},
      {"five length bytes", {0x04, 0x85, 0, 0, 0, 0, 5}, false, {}},
      {"length bytes missing", {0x04, 0x82, 0x01}, false, {}},
      {"no length", {0x30}, false, {}},
      {"empty", {}, false, {}},
      {"high tag 704", {0xBF, 0x85, 0x40, 0x03}, true, {2, true, 704, 3}},
      {"high tag, four bytes", {0x9F, 0x81, 0x80, 0x80, 0x00, 0x00}, true, {2, false, 1u << 21, 0}},
      {"high tag, fifth byte", {0x9F, 0x81, 0x80, 0x80, 0x80, 0x00, 0x00}, false, {}},
      {"high tag cut off", {0x9F, 0x81}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::span<const std::uint8_t> in(c.in);
    auto h = der::der_read_header(in);
    ASSERT_EQ(c.ok, h.has_value());
    if (!c.ok) {
      EXPECT_EQ(malformed("attestation DER"), h.error());
      continue;
    }
    EXPECT_EQ(c.want.cls, h->cls);
    EXPECT_EQ(c.want.constructed, h->constructed);
    EXPECT_EQ(c.want.tag, h->tag);
    EXPECT_EQ(c.want.length, h->length);
  }
  // The element's content must fit what follows the header.
  const Bytes short_content = {0x04, 0x81, 0x05, 1, 2, 3, 4};
  std::span<const std::uint8_t> in(short_content);
  EXPECT_FALSE(der::der_read_element(in).has_value());
}

TEST(KeyAttestation, DerUnsigned) {
  struct Case {
    Bytes in;
    std::optional<std::uint64_t> want;
  };
  const std::vector<Case> cases = {
      {{0x02, 0x01, 0x00}, 0},
      {{0x02, 0x01, 0x7f}, 0x7f},
      {{0x02, 0x02, 0x00, 0x80}, 0x80},
      {{0x02, 0x09, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, 0xffffffffffffffffull},
      {{0x02, 0x09, 0x01, 0, 0, 0, 0, 0, 0, 0, 0}, std::nullopt},  // above 64 bits
      {{0x02, 0x01, 0x80}, std::nullopt},                          // negative
      {{0x02, 0x00}, std::nullopt},                                // empty
      {{0x0a, 0x01, 0x01}, std::nullopt},  // ENUMERATED where INTEGER is asked
      {{0x22, 0x01, 0x01}, std::nullopt},  // constructed
  };
  for (const auto& c : cases) {
    std::span<const std::uint8_t> in(c.in);
    auto v = der::der_read_unsigned(in, 2);
    EXPECT_EQ(c.want, v.has_value() ? std::optional<std::uint64_t>(*v) : std::nullopt);
  }
  const Bytes boolean = {0x01, 0x01, 0xff};
  EXPECT_TRUE(der::der_next_is_boolean(boolean));
  EXPECT_FALSE(der::der_next_is_boolean(Bytes{0x04, 0x00}));
  EXPECT_FALSE(der::der_next_is_boolean(Bytes{}));
}

}  // namespace
}  // namespace vantrel::platform
