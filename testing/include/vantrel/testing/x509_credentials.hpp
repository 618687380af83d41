#pragma once
// X.509 credentials on OpenSSL for talking to outside QUIC peers in tests: a self-signed
// certificate (Ed25519, or ECDSA P-256 for browsers, which sign no Ed25519), a TLS credential
// that signs with it, and a peer check that accepts any certificate whose key signs the
// handshake. The product never uses these: its peers present raw keys.

#include <memory>
#include <string>

#include "vantrel/net/tls_profile.hpp"

namespace vantrel::testing {

enum class CertKey { Ed25519, EcdsaP256 };

struct TestCertificate {
  std::string cert_pem;
  std::string key_pem;
  net::quic::tls::Bytes cert_der;
  // Base64 of the SHA-256 of the SubjectPublicKeyInfo (what browsers pin).
  std::string spki_sha256_base64;
};

// A fresh self-signed certificate for "localhost" and 127.0.0.1.
TestCertificate make_test_certificate(CertKey kind);

std::shared_ptr<const net::quic::tls::Credential> x509_credential(const TestCertificate& cert);
std::shared_ptr<const net::quic::tls::PeerCheck> x509_any_check();

// A profile for outside peers: the given groups and protocols, X.509 both ways.
std::shared_ptr<net::quic::tls::Profile> x509_profile(
    std::vector<std::uint16_t> groups, std::vector<std::string> alpns,
    std::shared_ptr<const net::quic::tls::Credential> credential, bool request_client_certificate);

}  // namespace vantrel::testing
