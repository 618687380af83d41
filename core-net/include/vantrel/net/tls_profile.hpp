#pragma once
// What a TLS 1.3 handshake of the peer transport offers and accepts: key-exchange groups,
// application protocols, this side's credential and the check of the peer's.
//
// The product profile (product_profile) is the only one the product builds: the hybrid group
// X25519MLKEM768 alone, raw Ed25519 public keys (RFC 7250) both ways, a client credential always
// asked for, ALPN "vantrel/1". Tests build X.509 profiles on the same interfaces to talk to
// outside peers.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vantrel::net::quic::tls {

using PublicKey = std::array<std::uint8_t, 32>;
using Bytes = std::vector<std::uint8_t>;

// TLS alert numbers used by the handshake.
enum class Alert : std::uint8_t {
  UnexpectedMessage = 10,
  HandshakeFailure = 40,
  BadCertificate = 42,
  UnsupportedCertificate = 43,
  CertificateUnknown = 46,
  IllegalParameter = 47,
  DecodeError = 50,
  DecryptError = 51,
  ProtocolVersion = 70,
  InternalError = 80,
  MissingExtension = 109,
  UnsupportedExtension = 110,
  CertificateRequired = 116,
  NoApplicationProtocol = 120,
};

inline constexpr std::uint16_t kGroupX25519 = 0x001d;
inline constexpr std::uint16_t kGroupX25519MlKem768 = 0x11ec;

inline constexpr std::uint16_t kSchemeEd25519 = 0x0807;
inline constexpr std::uint16_t kSchemeEcdsaP256Sha256 = 0x0403;

enum class CertificateType : std::uint8_t { X509 = 0, RawPublicKey = 2 };

// This side's credential: the certificate entries it sends and signatures under its key.
class Credential {
 public:
  virtual ~Credential() = default;
  virtual CertificateType type() const = 0;
  // The certificate_data of each entry, end-entity first (one SubjectPublicKeyInfo for a raw
  // public key).
  virtual std::vector<Bytes> chain() const = 0;
  // Whether this credential can sign with `scheme`.
  virtual bool supports(std::uint16_t scheme) const = 0;
  virtual std::expected<Bytes, Alert> sign(std::uint16_t scheme,
                                           std::span<const std::uint8_t> content) const = 0;
};

// What a peer check learns: the peer's 32-byte Ed25519 key when its credential carries one.
struct PeerIdentity {
  std::optional<PublicKey> ed25519_key;
};

// The check of the peer's credential: its entries, then its CertificateVerify signature over
// `content`. A failure is the alert to send.
class PeerCheck {
 public:
  virtual ~PeerCheck() = default;
  virtual std::vector<std::uint16_t> schemes() const = 0;
  virtual std::expected<PeerIdentity, Alert> verify(
      CertificateType type, const std::vector<Bytes>& chain, std::uint16_t scheme,
      std::span<const std::uint8_t> content, std::span<const std::uint8_t> signature) const = 0;
};

class Profile {
 public:
  std::vector<std::uint16_t> groups;  // in order of preference; a share is sent for the first
  std::vector<std::string> alpns;     // client: offered; server: accepted, in preference order
  std::shared_ptr<const Credential> credential;  // a client without one answers with none
  std::shared_ptr<const PeerCheck> peer_check;   // none: the peer's credential is not asked for
  CertificateType certificate_type = CertificateType::RawPublicKey;
  bool request_client_certificate = true;  // server: send a CertificateRequest
  std::string server_name;                 // client: SNI, empty for none
};

// The raw-public-key credential of an Ed25519 secret seed.
std::shared_ptr<const Credential> raw_ed25519_credential(std::span<const std::uint8_t, 32> seed);
// The check that accepts any raw Ed25519 key that proves possession with an Ed25519 signature.
std::shared_ptr<const PeerCheck> raw_ed25519_check();
// The product profile for `seed` with the given application protocols.
std::shared_ptr<const Profile> product_profile(std::span<const std::uint8_t, 32> seed,
                                               std::vector<std::string> alpns);

// The DER SubjectPublicKeyInfo of an Ed25519 key (44 bytes) and back (none for anything else).
Bytes ed25519_spki(const PublicKey& key);
std::optional<PublicKey> ed25519_from_spki(std::span<const std::uint8_t> spki);

}  // namespace vantrel::net::quic::tls
