/*
 * Makes a throwaway certificate authority in memory and issues server certificates from it. The
 * constructor creates a root key and a self-signed root; each issue call then makes a new key and
 * a leaf signed by that root. Both go through the same steps, and their order matters: fill in the
 * certificate, add its extensions, sign it, and only then write it out as PEM. A step that is
 * checked throws on failure.
 */
#include "vantrel/testing/test_ca.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace vantrel::testing {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

Pkey new_key() {
  Pkey key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

// The subject's public key must already be set, as the "hash" key identifier is computed from it.
// The issuer is the certificate itself for the root.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  // Position -1 appends. The certificate takes a copy, so the extension is still freed here.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Returns a certificate without extensions or signature; the caller adds both. A null issuer makes
// it name itself as issuer.
Cert new_cert(EVP_PKEY* subject_key, const char* common_name, X509* issuer) {
  Cert cert(X509_new());
  check(cert != nullptr, "certificate");
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  check(RAND_bytes(serial, sizeof serial) == 1, "serial");
  // With the top bit clear, DER needs no leading zero byte, so the serial takes at most 16 bytes:
  // a first byte of 0xFF becomes 0x7F.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Valid from an hour ago, so a peer whose clock runs slightly behind accepts it, until two days
  // (172800 s) from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 86400);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // The name is copied, so for a root the CN must be in place before this.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(cert.get(), subject_key);
  return cert;
}

std::string cert_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  // The data belongs to the BIO and must be copied before BIO_free.
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string key_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

}  // namespace

struct TestCa::Keys {
  Pkey root_key;
  Cert root;
};

TestCa::TestCa() : keys_(std::make_unique<Keys>()) {
  keys_->root_key = new_key();
  keys_->root = new_cert(keys_->root_key.get(), "Vantrel Test Root", nullptr);
  X509* root = keys_->root.get();
  add_ext(root, root, NID_basic_constraints, "critical,CA:TRUE");
  add_ext(root, root, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_ext(root, root, NID_subject_key_identifier, "hash");
  // The signature covers the extensions, so it comes after the last of them.
  check(X509_sign(root, keys_->root_key.get(), EVP_sha256()) > 0, "root signature");
  root_pem_ = cert_pem(root);
}

// Defined here because destroying keys_ needs the full Keys type.
TestCa::~TestCa() = default;

TestLeaf TestCa::issue(const std::vector<std::string>& dns_names,
                       const std::vector<std::string>& ip_addresses) const {
  Pkey key = new_key();
  // The common name is the first DNS name, else the first address, else "leaf".
  const std::string cn =
      dns_names.empty() ? (ip_addresses.empty() ? "leaf" : ip_addresses[0]) : dns_names[0];
  Cert leaf = new_cert(key.get(), cn.c_str(), keys_->root.get());
  std::string san;
  const auto add_name = [&san](std::string_view kind, const std::string& name) {
    if (!san.empty()) san += ',';
    san += kind;
    san += name;
  };
  for (const auto& d : dns_names) add_name("DNS:", d);
  for (const auto& ip : ip_addresses) add_name("IP:", ip);
  add_ext(leaf.get(), keys_->root.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_ext(leaf.get(), keys_->root.get(), NID_key_usage, "critical,digitalSignature");
  add_ext(leaf.get(), keys_->root.get(), NID_ext_key_usage, "serverAuth");
  if (!san.empty()) add_ext(leaf.get(), keys_->root.get(), NID_subject_alt_name, san);
  check(X509_sign(leaf.get(), keys_->root_key.get(), EVP_sha256()) > 0, "leaf signature");
  // The leaf comes first, then the root, the order in which a TLS server presents its chain.
  return TestLeaf{cert_pem(leaf.get()) + root_pem_, key_pem(key.get())};
}

}  // namespace vantrel::testing
