#pragma once
// The messages of the presence service: each one versioned record in one binary websocket
// message. The client opens with `Authenticate`; the service answers `Welcome` or a `Notice`.
// Afterwards the client publishes rendezvous tokens with its addresses (`Announce`), asks for
// the tokens of others (`Subscribe`), keeps a push registration (`Register`, `Unregister`) and
// pings; the service tells it of every announcer of a subscribed token (`PeerNotice`).

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vantrel/proto/device/peer_endpoint.hpp"
#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/encoding/codec.hpp"

namespace vantrel::proto {

inline constexpr std::size_t kPresenceTokensMax = 5000;
inline constexpr std::size_t kPeerNoticeAddrsMax = 16;
inline constexpr std::size_t kPeerNoticeRelayMax = 256;
inline constexpr std::uint32_t kNoticeCodeMax = 5;

using PresenceToken = std::array<std::uint8_t, 16>;
using TokenList = BoundedList<PresenceToken, kPresenceTokensMax>;

// Client to service.
struct PresenceAuthenticate {
  Bytes token;
  VANTREL_FIELDS(token)
  friend bool operator==(const PresenceAuthenticate&, const PresenceAuthenticate&) = default;
};
struct PresenceAnnounce {
  TokenList tokens;
  std::vector<SocketAddress> addrs;
  std::optional<std::string> relay;
  std::optional<IpAddr> observed;
  VANTREL_FIELDS(tokens, addrs, relay, observed)
  friend bool operator==(const PresenceAnnounce&, const PresenceAnnounce&) = default;
};
struct PresenceSubscribe {
  TokenList tokens;
  VANTREL_FIELDS(tokens)
  friend bool operator==(const PresenceSubscribe&, const PresenceSubscribe&) = default;
};
struct PresenceRegister {
  Bytes registration;
  TokenList tokens;
  VANTREL_FIELDS(registration, tokens)
  friend bool operator==(const PresenceRegister&, const PresenceRegister&) = default;
};
struct PresencePing {
  VANTREL_FIELDS()
  friend bool operator==(const PresencePing&, const PresencePing&) = default;
};
struct PresenceUnregister {
  Bytes registration;
  VANTREL_FIELDS(registration)
  friend bool operator==(const PresenceUnregister&, const PresenceUnregister&) = default;
};

struct PresenceClientMessage {
  std::variant<PresenceAuthenticate, PresenceAnnounce, PresenceSubscribe, PresenceRegister,
               PresencePing, PresenceUnregister>
      message;
  VANTREL_FIELDS(message)
  friend bool operator==(const PresenceClientMessage&, const PresenceClientMessage&) = default;
};

// Service to client.
struct PresenceWelcome {
  std::optional<IpAddr> observed;  // the address the service saw this device at
  std::uint32_t interval = 0;      // the keepalive the service asks for, in seconds
  std::uint32_t aux = 0;
  VANTREL_FIELDS(observed, interval, aux)
  friend bool operator==(const PresenceWelcome&, const PresenceWelcome&) = default;
};
struct PresencePong {
  VANTREL_FIELDS()
  friend bool operator==(const PresencePong&, const PresencePong&) = default;
};
struct PeerNotice {
  PresenceToken token{};
  BoundedList<SocketAddress, kPeerNoticeAddrsMax> addrs;
  std::optional<BoundedString<kPeerNoticeRelayMax>> relay;
  std::optional<IpAddr> observed;
  VANTREL_FIELDS(token, addrs, relay, observed)
  friend bool operator==(const PeerNotice&, const PeerNotice&) = default;
};
// Codes 0 to 5; 3 refuses the access token, 4 asks the client to publish everything again.
struct PresenceNotice {
  std::uint32_t code = 0;
  std::uint32_t value = 0;
  VANTREL_FIELDS(code, value)
  WireResult validate_wire() const {
    if (code > kNoticeCodeMax) return wire_fail(WireErrorKind::Custom);
    return {};
  }
  friend bool operator==(const PresenceNotice&, const PresenceNotice&) = default;
};

struct PresenceServerMessage {
  std::variant<PresenceWelcome, PresencePong, PeerNotice, PresenceNotice> message;
  VANTREL_FIELDS(message)
  friend bool operator==(const PresenceServerMessage&, const PresenceServerMessage&) = default;
};

// The version byte 0 and the message. Fails only for a text that is not UTF-8.
std::expected<Bytes, ProtoError> encode_client_message(const PresenceClientMessage& m);
std::expected<Bytes, ProtoError> encode_server_message(const PresenceServerMessage& m);
// Version 0 only, every bound, nothing left over, and the canonical form.
std::expected<PresenceServerMessage, ProtoError> decode_server_message(ByteView in);
std::expected<PresenceClientMessage, ProtoError> decode_client_message(ByteView in);

}  // namespace vantrel::proto
