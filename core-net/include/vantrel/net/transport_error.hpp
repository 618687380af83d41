#pragma once
// The error of the peer transport, in a header of its own so that the layers that carry it (the
// delivery engine's error) need not include the transport and Asio.

#include <cstdint>
#include <string>
#include <string_view>

namespace vantrel::net::quic {

enum class TransportErrc : std::uint8_t {
  TimedOut,       // the deadline passed first
  Closed,         // the endpoint or connection is closed (see the connection's close reason)
  Refused,        // the peer refused: CONNECTION_REFUSED, a relay Unreachable, a hook's code
  Handshake,      // TLS failed: `code` holds the TLS alert (0x100 + alert as a QUIC error)
  Unreachable,    // no path to the peer (no usable address, relay says unreachable)
  Config,         // an unusable setting; `text` names it
  Bind,           // a UDP socket could not be opened
  InvalidKey,     // a peer key that is not an Ed25519 point
  StreamReset,    // the peer reset the stream; `code` is its application code
  StreamStopped,  // the peer asked us to stop sending; `code` is its application code
  Internal,       // a fault of the QUIC library
};

struct TransportError {
  TransportErrc errc = TransportErrc::Internal;
  std::uint64_t code = 0;
  std::string text;
};

std::string_view transport_errc_name(TransportErrc e) noexcept;

}  // namespace vantrel::net::quic
