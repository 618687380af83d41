#pragma once
// Android key attestation chains for tests and benchmarks, made with OpenSSL's X509 API; the
// KeyDescription comes from OpenSSL's ASN.1 generator, so the reader is never checked against DER
// of its own making.

#include <openssl/asn1.h>
#include <openssl/conf.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::platform::attestation_fixture {

// A fixture that cannot build what it was asked for ends the program.
[[noreturn]] inline void fixture_fault(const std::string& what) {
  std::fprintf(stderr, "attestation fixture: %s\n", what.c_str());
  std::abort();
}

using Bytes = std::vector<std::uint8_t>;

// A KeyDescription built by OpenSSL's ASN.1 generator from a textual description, so the reader
// is not tested against DER of its own making. `software` and `hardware` are the bodies of the
// two authorization-list sections; `head` overrides the four leading fields.
struct Description {
  std::string head =
      "version = INTEGER:200\nattSec = ENUMERATED:1\nksVersion = INTEGER:200\nksSec = ENUMERATED:2\n";
  std::string software = "purpose = EXPLICIT:1C,SETWRAP,INTEGER:2\n";
  std::string hardware =
      "rot = EXPLICIT:704C,SEQUENCE:rot\nosv = EXPLICIT:705C,INTEGER:130000\n"
      "patch = EXPLICIT:706C,INTEGER:202312\n";
  std::string rot =
      "key = FORMAT:HEX,OCTETSTRING:00112233\nlocked = BOOLEAN:TRUE\nstate = ENUMERATED:0\n";
  // Bytes replaced by others of the same length after generation: the generator writes no empty
  // universal BOOLEAN, so a private-class placeholder is turned into one.
  Bytes find;
  Bytes replace;
};

inline Bytes generate_der(const std::string& config) {
  BIO* bio = BIO_new_mem_buf(config.data(), static_cast<int>(config.size()));
  CONF* conf = NCONF_new(nullptr);
  long line = 0;
  if (NCONF_load_bio(conf, bio, &line) != 1) fixture_fault(config);
  ASN1_TYPE* type = ASN1_generate_nconf("SEQUENCE:kd", conf);
  if (type == nullptr) fixture_fault(config);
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

inline Bytes key_description(const Description& d) {
  Bytes der = generate_der("[kd]\n" + d.head +
                           "challenge = FORMAT:HEX,OCTETSTRING:0badc0de\nuniqueId = OCTETSTRING:\n"
                           "sw = SEQUENCE:sw\nhw = SEQUENCE:hw\n[sw]\n" +
                           d.software + "[hw]\n" + d.hardware + "[rot]\n" + d.rot);
  if (!d.find.empty()) {
    auto at = std::search(der.begin(), der.end(), d.find.begin(), d.find.end());
    if (at == der.end()) fixture_fault("placeholder not found");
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

inline std::unique_ptr<Key> p256_key() {
  return std::make_unique<Key>(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
}
// The P-256 key of a fixed private scalar (its low byte `n`, never zero): the same key on every
// run, for the fuzz seeds.
inline std::unique_ptr<Key> fixed_p256_key(std::uint8_t n) {
  // SEC1 ECPrivateKey without its public key, which OpenSSL computes when it reads it.
  Bytes der = {0x30, 0x31, 0x02, 0x01, 0x01, 0x04, 0x20};
  der.resize(der.size() + 31, 0x11);
  der.push_back(n);
  for (std::uint8_t b : {0xa0, 0x0a, 0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07})
    der.push_back(b);
  const unsigned char* in = der.data();
  EVP_PKEY* k = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &in, static_cast<long>(der.size()));
  if (k == nullptr) fixture_fault("fixed P-256 key");
  return std::make_unique<Key>(k);
}
// An Ed25519 key of a fixed seed: its signatures are the same on every run.
inline std::unique_ptr<Key> fixed_ed25519_key(std::uint8_t n) {
  const Bytes seed(32, n);
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
  if (k == nullptr) fixture_fault("fixed Ed25519 key");
  return std::make_unique<Key>(k);
}
inline std::unique_ptr<Key> rsa_key() {
  return std::make_unique<Key>(
      EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)));
}

inline Bytes p256_point(const Key& key) {
  Bytes point(65);
  size_t len = 0;
  EVP_PKEY_get_octet_string_param(key.pkey, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(),
                                  &len);
  point.resize(len);
  return point;
}

// How a certificate is signed when it is not self-signed now: by `signer` (an Ed25519 key signs
// the same bytes every time), valid from `not_before` (Unix seconds) for an hour.
struct Signing {
  const Key* signer = nullptr;
  std::optional<std::int64_t> not_before;
};

// A self-signed certificate for `key`, with the attestation extension holding `extension` when
// given, after a basic-constraints extension so that the reader must search.
inline Bytes certificate(const Key& key, const std::optional<Bytes>& extension,
                         const Signing& signing = {}) {
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Android Keystore Key"), -1, -1,
                             0);
  X509_set_issuer_name(x, name);
  if (signing.not_before) {
    ASN1_TIME_set(X509_getm_notBefore(x), static_cast<time_t>(*signing.not_before));
    ASN1_TIME_set(X509_getm_notAfter(x), static_cast<time_t>(*signing.not_before + 3600));
  } else {
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  }
  X509_set_pubkey(x, key.pkey);
  X509_EXTENSION* bc =
      X509V3_EXT_conf_nid(nullptr, nullptr, NID_basic_constraints, "critical,CA:FALSE");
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
  if (signing.signer != nullptr) {
    X509_sign(x, signing.signer->pkey, nullptr);  // Ed25519 takes no separate digest
  } else {
    X509_sign(x, key.pkey, EVP_sha256());
  }
  unsigned char* der = nullptr;
  const int n = i2d_X509(x, &der);
  Bytes out(der, der + n);
  OPENSSL_free(der);
  X509_free(x);
  return out;
}

inline Bytes blob_of(const std::vector<Bytes>& certs) {
  Bytes blob = {1};
  for (const auto& c : certs) blob.insert(blob.end(), c.begin(), c.end());
  return blob;
}

}  // namespace vantrel::platform::attestation_fixture
