#include "vantrel/platform/attestation/key_attestation.hpp"

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/conf.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vantrel::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A KeyDescription built by OpenSSL's ASN.1 generator from a textual description, so the reader
// is not tested against DER of its own making. `software` and `hardware` are the bodies of the
// two authorization-list sections; `head` overrides the four leading fields.
struct Description {
  std::string head =
      "version = INTEGER:200\nattSec = ENUMERATED:1\nksVersion = INTEGER:200\nksSec = ENUMERATED:2\n";
  std::string software = "purpose = EXPLICIT:1C,SETWRAP,INTEGER:2\n";
  std::string hardware = "rot = EXPLICIT:704C,SEQUENCE:rot\nosv = EXPLICIT:705C,INTEGER:130000\n"
                         "patch = EXPLICIT:706C,INTEGER:202312\n";
  std::string rot = "key = FORMAT:HEX,OCTETSTRING:00112233\nlocked = BOOLEAN:TRUE\nstate = ENUMERATED:0\n";
  // Bytes replaced by others of the same length after generation: the generator writes no empty
  // universal BOOLEAN, so a private-class placeholder is turned into one.
  Bytes find;
  Bytes replace;
};

Bytes generate_der(const std::string& config) {
  BIO* bio = BIO_new_mem_buf(config.data(), static_cast<int>(config.size()));
  CONF* conf = NCONF_new(nullptr);
  long line = 0;
  EXPECT_EQ(1, NCONF_load_bio(conf, bio, &line)) << config;
  ASN1_TYPE* type = ASN1_generate_nconf("SEQUENCE:kd", conf);
  EXPECT_NE(nullptr, type) << config;
  Bytes out;
  if (type != nullptr) {
    unsigned char* der = nullptr;
    const int n = i2d_ASN1_TYPE(type, &der);
    out.assign(der, der + n);
    OPENSSL_free(der);
    ASN1_TYPE_free(type);
  }
  NCONF_free(conf);
  BIO_free(bio);
  return out;
}

Bytes key_description(const Description& d) {
  Bytes der = generate_der("[kd]\n" + d.head +
                      "challenge = FORMAT:HEX,OCTETSTRING:0badc0de\nuniqueId = OCTETSTRING:\n"
                      "sw = SEQUENCE:sw\nhw = SEQUENCE:hw\n[sw]\n" +
                      d.software + "[hw]\n" + d.hardware + "[rot]\n" + d.rot);
  if (!d.find.empty()) {
    auto at = std::search(der.begin(), der.end(), d.find.begin(), d.find.end());
    EXPECT_NE(der.end(), at);
    if (at != der.end()) std::copy(d.replace.begin(), d.replace.end(), at);
  }
  return der;
}

struct Key {
  explicit Key(EVP_PKEY* k) : pkey(k) {}
  ~Key() { EVP_PKEY_free(pkey); }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  EVP_PKEY* pkey;
};

std::unique_ptr<Key> p256_key() { return std::make_unique<Key>(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")); }
std::unique_ptr<Key> rsa_key() {
  return std::make_unique<Key>(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)));
}

Bytes p256_point(const Key& key) {
  Bytes point(65);
  size_t len = 0;
  EXPECT_EQ(1, EVP_PKEY_get_octet_string_param(key.pkey, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &len));
  point.resize(len);
  return point;
}

// A self-signed certificate for `key`, with the attestation extension holding `extension` when
// given, after a basic-constraints extension so that the reader must search.
Bytes certificate(const Key& key, const std::optional<Bytes>& extension) {
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Android Keystore Key"),
                             -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key.pkey);
  X509_EXTENSION* bc = X509V3_EXT_conf_nid(nullptr, nullptr, NID_basic_constraints, "critical,CA:FALSE");
  X509_add_ext(x, bc, -1);
  X509_EXTENSION_free(bc);
  if (extension) {
    ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.4.1.11129.2.1.17", 1);
    ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(value, extension->data(), static_cast<int>(extension->size()));
    X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, oid, 0, value);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
    ASN1_OCTET_STRING_free(value);
    ASN1_OBJECT_free(oid);
  }
  X509_sign(x, key.pkey, EVP_sha256());
  unsigned char* der = nullptr;
  const int n = i2d_X509(x, &der);
  Bytes out(der, der + n);
  OPENSSL_free(der);
  X509_free(x);
  return out;
}

Bytes blob_of(const std::vector<Bytes>& certs) {
  Bytes blob = {1};
  for (const auto& c : certs) blob.insert(blob.end(), c.begin(), c.end());
  return blob;
}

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
  levels.head = "version = INTEGER:3\nattSec = ENUMERATED:7\nksVersion = INTEGER:3\nksSec = ENUMERATED:0\n";
  levels.rot = "key = OCTETSTRING:\nlocked = BOOLEAN:FALSE\nstate = ENUMERATED:9\n";
  Description empty_lock;
  empty_lock.rot = "key = FORMAT:HEX,OCTETSTRING:cafe\nlocked = IMPLICIT:1P,OCTETSTRING:\nstate = ENUMERATED:2\n";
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
  hardware_wins.software = "osv = EXPLICIT:705C,INTEGER:110000\npatch = EXPLICIT:706C,INTEGER:201901\n";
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
      {"auth type alone", user_auth, [](const KeyAttestation& a) { EXPECT_TRUE(a.user_auth_required); }},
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
  negative.head = "version = INTEGER:-1\nattSec = ENUMERATED:1\nksVersion = INTEGER:200\nksSec = ENUMERATED:1\n";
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
      {"format byte 2", [&] { Bytes b = blob_of({leaf}); b[0] = 2; return b; }(), "attestation"},
      {"4097 bytes", long_blob, "attestation"},
      {"nine certificates", blob_of(nine), "attestation"},
      {"eight certificates", blob_of(eight), std::nullopt},
      {"not a sequence", {1, 0x02, 0x01, 0x00}, "attestation"},
      {"declared length past the end", truncated, "attestation DER"},
      {"no attestation extension", blob_of({certificate(*key, std::nullopt)}), "attestation certificate"},
      {"negative version", blob_of({certificate(*key, key_description(negative))}), "attestation DER"},
      {"missing field", blob_of({certificate(*key, key_description(missing_field))}), "attestation DER"},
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
      {{0x0a, 0x01, 0x01}, std::nullopt},                          // ENUMERATED where INTEGER is asked
      {{0x22, 0x01, 0x01}, std::nullopt},                          // constructed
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
