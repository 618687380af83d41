/*
 * Makes self-signed certificates and fits them to the QUIC TLS interfaces, using OpenSSL for the
 * cryptography. A generated certificate travels as PEM, DER and a key hash; from it a credential
 * is built that signs handshake content. The matching peer check verifies such a signature with
 * the key in the peer's certificate. A profile ties a credential and this check together with the
 * groups and protocols the caller picks.
 */
#include "vantrel/testing/x509_credentials.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <stdexcept>

namespace vantrel::testing {
namespace {

using net::quic::tls::Alert;
using net::quic::tls::Bytes;
using net::quic::tls::CertificateType;

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Takes over the BIO and frees it, so the caller must not use it afterwards.
std::string bio_text(BIO* b) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(b, &data);
  std::string s(data, static_cast<std::size_t>(n));
  BIO_free(b);
  return s;
}

// The BIO only reads from the string's memory, so the string must outlive it, as it does here. A
// PEM that cannot be read gives a null key.
Pkey read_key(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  Pkey k(PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr));
  BIO_free(b);
  return k;
}

// Null is what OpenSSL expects for Ed25519, which has its hashing built in.
const EVP_MD* digest_for(std::uint16_t scheme) {
  return scheme == net::quic::tls::kSchemeEcdsaP256Sha256 ? EVP_sha256() : nullptr;
}

class X509Credential final : public net::quic::tls::Credential {
 public:
  // The flag must agree with the type of the key, as it alone decides which scheme supports()
  // accepts.
  X509Credential(Bytes der, Pkey key, bool ed25519)
      : der_(std::move(der)), key_(std::move(key)), ed25519_(ed25519) {}
  CertificateType type() const override { return CertificateType::X509; }
  // The certificate stands alone, with no intermediates to send.
  std::vector<Bytes> chain() const override { return {der_}; }
  bool supports(std::uint16_t s) const override {
    return ed25519_ ? s == net::quic::tls::kSchemeEd25519
                    : s == net::quic::tls::kSchemeEcdsaP256Sha256;
  }
  std::expected<Bytes, Alert> sign(std::uint16_t scheme,
                                   std::span<const std::uint8_t> content) const override {
    // Keeps digest_for from seeing a scheme that does not fit the key.
    if (!supports(scheme)) return std::unexpected(Alert::InternalError);
    MdCtx ctx(EVP_MD_CTX_new());
    std::size_t len = 0;
    // The second call, with a null buffer, only asks how much room the signature may need. Content
    // is signed in a single call because OpenSSL's Ed25519 does not work piecewise.
    if (EVP_DigestSignInit(ctx.get(), nullptr, digest_for(scheme), nullptr, key_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &len, content.data(), content.size()) != 1)
      return std::unexpected(Alert::InternalError);
    Bytes sig(len);
    if (EVP_DigestSign(ctx.get(), sig.data(), &len, content.data(), content.size()) != 1)
      return std::unexpected(Alert::InternalError);
    // An ECDSA signature in DER varies in length: for P-256 the room asked for is 72 bytes while
    // the result is often 70 or 71, and the spare bytes must not be sent.
    sig.resize(len);
    return sig;
  }

 private:
  Bytes der_;
  Pkey key_;
  bool ed25519_;
};

// Shows that the peer holds the key of the certificate it sent, whoever issued it: issuer, names
// and dates are not looked at.
class AnyCertificate final : public net::quic::tls::PeerCheck {
 public:
  std::vector<std::uint16_t> schemes() const override {
    return {net::quic::tls::kSchemeEd25519, net::quic::tls::kSchemeEcdsaP256Sha256,
            0x0804 /* rsa_pss_rsae_sha256 */};
  }
  std::expected<net::quic::tls::PeerIdentity, Alert> verify(
      CertificateType type, const std::vector<Bytes>& chain, std::uint16_t scheme,
      std::span<const std::uint8_t> content,
      std::span<const std::uint8_t> signature) const override {
    // Only the first certificate, the peer's own, is used; further ones are ignored.
    if (type != CertificateType::X509 || chain.empty())
      return std::unexpected(Alert::UnsupportedCertificate);
    // d2i_X509 moves the pointer it is given, so it gets a local one.
    const unsigned char* p = chain.front().data();
    Cert cert(d2i_X509(nullptr, &p, static_cast<long>(chain.front().size())));
    if (!cert) return std::unexpected(Alert::BadCertificate);
    Pkey key(X509_get_pubkey(cert.get()));
    if (!key) return std::unexpected(Alert::BadCertificate);
    MdCtx ctx(EVP_MD_CTX_new());
    const EVP_MD* md = scheme == net::quic::tls::kSchemeEd25519 ? nullptr : EVP_sha256();
    // Belongs to ctx and is freed with it.
    EVP_PKEY_CTX* pctx = nullptr;
    if (EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, key.get()) != 1)
      return std::unexpected(Alert::DecryptError);
    // An RSA key defaults to PKCS#1 v1.5 padding, under which a PSS signature would fail. The
    // padding can be set only after the init call.
    if (scheme == 0x0804) EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
    if (EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), content.data(),
                         content.size()) != 1)
      return std::unexpected(Alert::DecryptError);
    net::quic::tls::PeerIdentity id;
    // The identity names a key just for Ed25519; with other key types the field keeps its default.
    if (EVP_PKEY_id(key.get()) == EVP_PKEY_ED25519) {
      net::quic::tls::PublicKey k{};
      std::size_t len = k.size();
      if (EVP_PKEY_get_raw_public_key(key.get(), k.data(), &len) == 1 && len == 32)
        id.ed25519_key = k;
    }
    return id;
  }
};

}  // namespace

// Makes a new key on each call, so no two certificates share a key hash. Failed key generation or
// signing throws.
TestCertificate make_test_certificate(CertKey kind) {
  Pkey key(kind == CertKey::Ed25519 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")
                                    : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) throw std::runtime_error("key generation failed");
  Cert cert(X509_new());
  // 2 stands for X.509 v3, which the extension below needs.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  // Seven days, 604800 s, from now; the start lies an hour back to allow for clocks that differ.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24 * 7);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer and subject are the same name, as the certificate is signed with its own key. The name
  // is copied, so the CN has to be added first.
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
  // Added before signing, since the signature covers it. Clients match the host against these
  // names.
  if (X509_EXTENSION* ext =
          X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1")) {
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (X509_sign(cert.get(), key.get(), kind == CertKey::Ed25519 ? nullptr : EVP_sha256()) == 0)
    throw std::runtime_error("certificate signing failed");

  TestCertificate out;
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, cert.get());
  out.cert_pem = bio_text(b);
  b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  out.key_pem = bio_text(b);
  unsigned char* der = nullptr;
  // A null pointer makes OpenSSL allocate the buffer, which is why it is released with
  // OPENSSL_free.
  const int n = i2d_X509(cert.get(), &der);
  out.cert_der.assign(der, der + n);
  OPENSSL_free(der);
  unsigned char* spki = nullptr;
  // Hashes the encoded public key and not the certificate, so the value depends on the key alone.
  const int sn = i2d_PUBKEY(key.get(), &spki);
  unsigned char hash[SHA256_DIGEST_LENGTH];
  SHA256(spki, static_cast<std::size_t>(sn), hash);
  OPENSSL_free(spki);
  unsigned char b64[64];
  // 32 bytes become 44 base64 characters and a closing NUL, which fits in 64; the returned 44
  // leaves out the NUL.
  const int bn = EVP_EncodeBlock(b64, hash, SHA256_DIGEST_LENGTH);
  out.spki_sha256_base64.assign(reinterpret_cast<char*>(b64), static_cast<std::size_t>(bn));
  return out;
}

// The signing scheme follows from the key itself, so callers need not say which kind they made.
std::shared_ptr<const net::quic::tls::Credential> x509_credential(const TestCertificate& cert) {
  Pkey key = read_key(cert.key_pem);
  const bool ed = EVP_PKEY_id(key.get()) == EVP_PKEY_ED25519;
  return std::make_shared<X509Credential>(cert.cert_der, std::move(key), ed);
}

std::shared_ptr<const net::quic::tls::PeerCheck> x509_any_check() {
  return std::make_shared<AnyCertificate>();
}

// The peer check is set whether or not client certificates are requested. The server name is the
// one make_test_certificate writes into its certificates.
std::shared_ptr<net::quic::tls::Profile> x509_profile(
    std::vector<std::uint16_t> groups, std::vector<std::string> alpns,
    std::shared_ptr<const net::quic::tls::Credential> credential, bool request_client_certificate) {
  auto p = std::make_shared<net::quic::tls::Profile>();
  p->groups = std::move(groups);
  p->alpns = std::move(alpns);
  p->credential = std::move(credential);
  p->peer_check = x509_any_check();
  p->certificate_type = CertificateType::X509;
  p->request_client_certificate = request_client_certificate;
  p->server_name = "localhost";
  return p;
}

}  // namespace vantrel::testing
