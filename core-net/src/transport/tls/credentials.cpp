/*
 * Supplies the Ed25519 raw-public-key side of the handshake: one object signs with this endpoint's
 * key, the other verifies the peer's. Both rest on the same fixed 44-byte key encoding, so
 * whatever chain() sends is exactly what verify() can parse. product_profile() puts the two
 * together with an ALPN list and a single hybrid group, giving a profile that works in either
 * role. The objects are handed out as shared pointers to const and hold no state that changes
 * after construction.
 */
#include <algorithm>
#include <cstring>

#include "vantrel/crypto/primitives/ed25519.hpp"
#include "vantrel/net/tls_profile.hpp"

namespace vantrel::net::quic::tls {
namespace {

// SEQUENCE { SEQUENCE { OID 1.3.101.112 } BIT STRING (32 bytes) }
constexpr std::array<std::uint8_t, 12> kEd25519SpkiPrefix = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                                             0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};

class RawEd25519Credential final : public Credential {
 public:
  explicit RawEd25519Credential(std::span<const std::uint8_t, 32> seed)
      : pair_(crypto::ed25519_keypair_from_seed(seed)) {}
  CertificateType type() const override { return CertificateType::RawPublicKey; }
  // The chain has exactly one entry, which is what the matching verify() insists on.
  std::vector<Bytes> chain() const override { return {ed25519_spki(pair_.public_key)}; }
  bool supports(std::uint16_t scheme) const override { return scheme == kSchemeEd25519; }
  std::expected<Bytes, Alert> sign(std::uint16_t scheme,
                                   std::span<const std::uint8_t> content) const override {
    // The engine picks a scheme through supports() first, so reaching this means a caller error,
    // hence InternalError.
    if (scheme != kSchemeEd25519) return std::unexpected(Alert::InternalError);
    auto sig = crypto::ed25519_sign(pair_.secret, content);
    return Bytes(sig.begin(), sig.end());
  }

 private:
  crypto::Ed25519KeyPair pair_;
};

class RawEd25519Check final : public PeerCheck {
 public:
  std::vector<std::uint16_t> schemes() const override { return {kSchemeEd25519}; }
  std::expected<PeerIdentity, Alert> verify(
      CertificateType type, const std::vector<Bytes>& chain, std::uint16_t scheme,
      std::span<const std::uint8_t> content,
      std::span<const std::uint8_t> signature) const override {
    // A raw key has no issuer, so a chain longer than one entry has no meaning here and is
    // refused, as is an empty one.
    if (type != CertificateType::RawPublicKey || chain.size() != 1)
      return std::unexpected(Alert::UnsupportedCertificate);
    auto key = ed25519_from_spki(chain.front());
    if (!key) return std::unexpected(Alert::BadCertificate);
    // The length test must come before first<64>(), which requires at least 64 bytes.
    if (scheme != kSchemeEd25519 || signature.size() != 64)
      return std::unexpected(Alert::DecryptError);
    if (!crypto::ed25519_verify(*key, content, signature.first<64>()))
      return std::unexpected(Alert::DecryptError);
    // Success shows that the peer holds the private key for this identity. No list of accepted
    // keys is consulted here.
    return PeerIdentity{*key};
  }
};

}  // namespace

Bytes ed25519_spki(const PublicKey& key) {
  Bytes out(kEd25519SpkiPrefix.size() + key.size());
  std::memcpy(out.data(), kEd25519SpkiPrefix.data(), kEd25519SpkiPrefix.size());
  std::memcpy(out.data() + kEd25519SpkiPrefix.size(), key.data(), key.size());
  return out;
}

std::optional<PublicKey> ed25519_from_spki(std::span<const std::uint8_t> spki) {
  // The encoding is the 12-byte prefix plus a 32-byte key, 44 bytes in total. The size is tested
  // first so that the prefix comparison cannot read past a short input.
  if (spki.size() != 44 ||
      !std::equal(kEd25519SpkiPrefix.begin(), kEd25519SpkiPrefix.end(), spki.begin()))
    return std::nullopt;
  PublicKey k{};
  std::memcpy(k.data(), spki.data() + kEd25519SpkiPrefix.size(), k.size());
  return k;
}

std::shared_ptr<const Credential> raw_ed25519_credential(std::span<const std::uint8_t, 32> seed) {
  return std::make_shared<RawEd25519Credential>(seed);
}

std::shared_ptr<const PeerCheck> raw_ed25519_check() { return std::make_shared<RawEd25519Check>(); }

std::shared_ptr<const Profile> product_profile(std::span<const std::uint8_t, 32> seed,
                                               std::vector<std::string> alpns) {
  auto p = std::make_shared<Profile>();
  p->groups = {kGroupX25519MlKem768};
  p->alpns = std::move(alpns);
  p->credential = raw_ed25519_credential(seed);
  p->peer_check = raw_ed25519_check();
  p->certificate_type = CertificateType::RawPublicKey;
  // Takes effect in the server role, where it makes the client's certificate mandatory; the client
  // engine does not read it.
  p->request_client_certificate = true;
  return p;
}

}  // namespace vantrel::net::quic::tls
