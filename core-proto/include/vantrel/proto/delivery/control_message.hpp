#pragma once
// The records of a peer connection's control stream: one versioned `ControlMessage` per frame.
// `Hello` opens the stream in both directions; `Close` announces a polite shutdown. `Announce`,
// `Ping` and `Pong` are part of the format and are read and re-encoded like the others.

#include <cstdint>
#include <expected>
#include <variant>

#include "vantrel/proto/encoding/codec.hpp"

namespace vantrel::proto {

// The reasons a `Close` can carry; enrolment and session bring-up send `Normal`.
enum class CloseReason : std::uint32_t { Normal = 0, Reason1 = 1, Reason2 = 2 };
VANTREL_WIRE_ENUM(CloseReason, Reason2)

struct ControlHello {
  std::uint64_t value = 0;  // the sender's announced number
  VANTREL_FIELDS(value)
  friend bool operator==(const ControlHello&, const ControlHello&) = default;
};
struct ControlAnnounce {
  std::uint64_t number = 0;
  VANTREL_FIELDS(number)
  friend bool operator==(const ControlAnnounce&, const ControlAnnounce&) = default;
};
struct ControlPing {
  std::uint64_t nonce = 0;
  VANTREL_FIELDS(nonce)
  friend bool operator==(const ControlPing&, const ControlPing&) = default;
};
struct ControlPong {
  std::uint64_t nonce = 0;
  VANTREL_FIELDS(nonce)
  friend bool operator==(const ControlPong&, const ControlPong&) = default;
};
struct ControlClose {
  CloseReason reason = CloseReason::Normal;
  VANTREL_FIELDS(reason)
  friend bool operator==(const ControlClose&, const ControlClose&) = default;
};

struct ControlMessage {
  using Hello = ControlHello;
  using Announce = ControlAnnounce;
  using Ping = ControlPing;
  using Pong = ControlPong;
  using Close = ControlClose;

  std::variant<Hello, Announce, Ping, Pong, Close> message;
  VANTREL_FIELDS(message)
  friend bool operator==(const ControlMessage&, const ControlMessage&) = default;

  bool is_hello() const noexcept { return std::holds_alternative<Hello>(message); }
};

inline ControlMessage control_hello(std::uint64_t value) { return {ControlMessage::Hello{value}}; }
inline ControlMessage control_close(CloseReason reason) { return {ControlMessage::Close{reason}}; }

// The message a handshake fails with when the first control message is any other kind.
inline constexpr std::string_view kFirstControlNotHello = "first control message is not Hello";

// One frame body: 0x00, the variant index, the field.
std::expected<Bytes, ProtoError> encode_control_message(const ControlMessage& m);
std::expected<ControlMessage, ProtoError> decode_control_message(ByteView in);

}  // namespace vantrel::proto
