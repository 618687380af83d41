#pragma once
// The records of the relay protocol (docs/relay-protocol.md): one versioned `RelayMessage` per
// binary websocket message. The relay opens with a `Challenge`; the client answers with
// `ClientAuth` (its key, an optional access token and its signature); the relay answers
// `Welcome` or `Refused`. Afterwards QUIC datagrams travel as `Send` (client to relay),
// `Recv` (relay to client) and `Unreachable` (the addressed key has no connection).

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <variant>

#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/encoding/codec.hpp"

namespace vantrel::proto {

inline constexpr std::size_t kRelayTokenMax = 1024;
inline constexpr std::size_t kRelayDatagramMax = 1452;
inline constexpr std::size_t kRelayHostMax = 253;
// The label of what a client signs: the label, the challenge, then the relay's host name.
inline constexpr std::string_view kRelayAuthLabel = "vantrel/v1/relay-auth";

using RelayKey = std::array<std::uint8_t, 32>;

struct RelayChallenge {
  std::array<std::uint8_t, 32> nonce{};
  VANTREL_FIELDS(nonce)
  friend bool operator==(const RelayChallenge&, const RelayChallenge&) = default;
};
struct RelayClientAuth {
  RelayKey key{};
  std::optional<BoundedString<kRelayTokenMax>> token;
  std::array<std::uint8_t, 64> signature{};
  VANTREL_FIELDS(key, token, signature)
  friend bool operator==(const RelayClientAuth&, const RelayClientAuth&) = default;
};
struct RelayWelcome {
  VANTREL_FIELDS()
  friend bool operator==(const RelayWelcome&, const RelayWelcome&) = default;
};
enum class RelayRefusal : std::uint32_t { BadSignature = 0, BadToken = 1, Malformed = 2 };
VANTREL_WIRE_ENUM(RelayRefusal, Malformed)
struct RelayRefused {
  RelayRefusal reason = RelayRefusal::Malformed;
  VANTREL_FIELDS(reason)
  friend bool operator==(const RelayRefused&, const RelayRefused&) = default;
};
struct RelaySend {
  RelayKey to{};
  BoundedBytes<kRelayDatagramMax> datagram;
  VANTREL_FIELDS(to, datagram)
  friend bool operator==(const RelaySend&, const RelaySend&) = default;
};
struct RelayRecv {
  RelayKey from{};
  BoundedBytes<kRelayDatagramMax> datagram;
  VANTREL_FIELDS(from, datagram)
  friend bool operator==(const RelayRecv&, const RelayRecv&) = default;
};
struct RelayUnreachable {
  RelayKey to{};
  VANTREL_FIELDS(to)
  friend bool operator==(const RelayUnreachable&, const RelayUnreachable&) = default;
};

struct RelayMessage {
  std::variant<RelayChallenge, RelayClientAuth, RelayWelcome, RelayRefused, RelaySend, RelayRecv,
               RelayUnreachable>
      message;
  VANTREL_FIELDS(message)
  friend bool operator==(const RelayMessage&, const RelayMessage&) = default;
};

std::expected<Bytes, ProtoError> encode_relay_message(const RelayMessage& m);
std::expected<RelayMessage, ProtoError> decode_relay_message(ByteView in);

// The bytes a client signs: the label, the 32-byte challenge, then the relay's host (its
// length-prefixed text), so a signature for one relay is worth nothing at another.
Bytes relay_auth_signed_bytes(const std::array<std::uint8_t, 32>& challenge,
                              std::string_view relay_host);

}  // namespace vantrel::proto
