#pragma once
// A sans-I/O TLS 1.3 handshake as QUIC carries it (RFC 9001): handshake messages in, handshake
// messages and traffic secrets out, no records. Full handshakes only: no pre-shared keys, no
// 0-RTT, no tickets (a NewSessionTicket from an outside server is read and ignored), and no
// HelloRetryRequest: both sides always send their share at once, so a ClientHello without a
// share for an accepted group fails with handshake_failure.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "transport/tls/key_schedule.hpp"
#include "vantrel/net/tls_profile.hpp"

namespace vantrel::net::quic::tls {

enum class Level : std::uint8_t { Initial = 0, Handshake = 1, Application = 2 };

inline constexpr std::uint16_t kSuiteAes128GcmSha256 = 0x1301;
inline constexpr std::uint16_t kSuiteChaCha20Poly1305Sha256 = 0x1303;

struct Event {
  enum class Kind : std::uint8_t {
    Send,            // `data` goes out at `level`
    RxSecret,        // keys for reading at `level`
    TxSecret,        // keys for writing at `level`
    PeerParameters,  // `data` holds the peer's QUIC transport parameters
    Complete,        // the handshake is complete on this side
  };
  Kind kind = Kind::Send;
  Level level = Level::Initial;
  Bytes data;
  Secret secret;
  crypto::PacketCipher cipher = crypto::PacketCipher::Aes128Gcm;
};

struct Failure {
  Alert alert = Alert::InternalError;
  std::string text;  // what went wrong, for logs; never holds secrets
};

class Handshake {
 public:
  static std::unique_ptr<Handshake> client(std::shared_ptr<const Profile> profile,
                                           Bytes transport_parameters);
  static std::unique_ptr<Handshake> server(std::shared_ptr<const Profile> profile,
                                           Bytes transport_parameters);
  virtual ~Handshake() = default;

  // The client sends its ClientHello; nothing for the server.
  virtual std::expected<void, Failure> start() = 0;
  // Handshake bytes received at `level`; they may split or join messages anywhere.
  virtual std::expected<void, Failure> receive(Level level, std::span<const std::uint8_t> data) = 0;
  // The events produced since the last call, in order.
  std::vector<Event> take_events() { return std::exchange(events_, {}); }

  // Server only: called with the client's QUIC transport parameters as soon as they are read;
  // returns this side's, which go into EncryptedExtensions (the QUIC stack settles its own only
  // once it has seen the client's). Without it the parameters given at creation are sent.
  std::function<std::expected<Bytes, Alert>(std::span<const std::uint8_t>)> exchange_parameters;

  bool complete() const { return complete_; }
  const std::string& alpn() const { return alpn_; }
  const PeerIdentity& peer() const { return peer_; }
  std::uint16_t group() const { return group_; }
  std::uint16_t suite() const { return suite_; }

 protected:
  std::vector<Event> events_;
  bool complete_ = false;
  std::string alpn_;
  PeerIdentity peer_;
  std::uint16_t group_ = 0;
  std::uint16_t suite_ = 0;
};

// Largest handshake message accepted (certificate chains of the outside peers included).
inline constexpr std::size_t kMaxHandshakeMessage = 65536;

}  // namespace vantrel::net::quic::tls
