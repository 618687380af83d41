#pragma once
// The one error of the peer transport layer (endpoints, dialling, accepting, frame streams and
// the Hello exchange), its deadlines, and the "timed out" outcome that waits report beside a
// value and an error.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "vantrel/net/quic_transport.hpp"
#include "vantrel/proto/encoding/wire.hpp"

namespace vantrel::net {

namespace asio = boost::asio;
using PublicKey = quic::PublicKey;
using Bytes = proto::Bytes;
using ByteView = proto::ByteView;

// An instant on the monotonic clock; none means "no deadline".
using Instant = std::chrono::steady_clock::time_point;
using Deadline = std::optional<Instant>;

// `from` plus `d`; none when the sum does not fit (or `d` is negative past the start of time).
Deadline deadline_after(std::chrono::nanoseconds d, Instant from);
inline Deadline deadline_after(std::chrono::nanoseconds d) {
  return deadline_after(d, std::chrono::steady_clock::now());
}

struct NetError {
  enum class Kind : std::uint8_t {
    Wire,            // a record or frame failed to encode, decode or frame
    Bind,            // binding the endpoint failed
    Config,          // an unusable setting, named by `text`
    InvalidPeerKey,  // a peer key that is not a valid Ed25519 public key
    Refused,         // an admission check refused the peer (ours, or the peer's code 3)
    Connect,         // setting up the connection or its control stream failed
    TimedOut,        // dialling or the Hello exchange took longer than its time-out
    DialHeld,        // the peer is held back after a recent failed dial
    ControlClosed,   // the peer ended without the expected message or verdict
    Protocol,        // the peer broke the protocol, named by `text`
    Stream,          // opening, reading or writing a stream failed
  };
  Kind kind = Kind::Stream;
  proto::ProtoError wire{};          // Wire
  quic::TransportError transport{};  // Bind, Connect, Stream
  std::string text;                  // Config, Protocol

  static NetError of_wire(proto::ProtoError e) {
    NetError n;
    n.kind = Kind::Wire;
    n.wire = e;
    return n;
  }
  static NetError bind(quic::TransportError e) { return with_transport(Kind::Bind, std::move(e)); }
  static NetError connect(quic::TransportError e) {
    return with_transport(Kind::Connect, std::move(e));
  }
  static NetError stream(quic::TransportError e) {
    return with_transport(Kind::Stream, std::move(e));
  }
  static NetError config(std::string t) { return with_text(Kind::Config, std::move(t)); }
  static NetError protocol(std::string t) { return with_text(Kind::Protocol, std::move(t)); }
  static NetError of(Kind k) {
    NetError n;
    n.kind = k;
    return n;
  }

  friend bool operator==(const NetError& a, const NetError& b) {
    return a.kind == b.kind && a.wire == b.wire && a.transport.errc == b.transport.errc &&
           a.transport.code == b.transport.code && a.transport.text == b.transport.text &&
           a.text == b.text;
  }

 private:
  static NetError with_transport(Kind k, quic::TransportError e) {
    NetError n = of(k);
    n.transport = std::move(e);
    return n;
  }
  static NetError with_text(Kind k, std::string t) {
    NetError n = of(k);
    n.text = std::move(t);
    return n;
  }
};

// The texts of the settings and protocol faults.
inline constexpr std::string_view kConfigDeviceKey = "device key";
inline constexpr std::string_view kConfigIdleTimeout = "idle timeout";
inline constexpr std::string_view kConfigBindAddress = "bind address";
inline constexpr std::string_view kConfigRelayUrl = "relay URL";
inline constexpr std::string_view kConfigRelayNotPermitted = "relay not permitted";
inline constexpr std::string_view kPeerKeyDiffers = "peer key differs from the dialled key";

// A readable form for logs and test failures: the kind, then what it carries.
std::string describe(const NetError& e);
std::string_view net_error_kind_name(NetError::Kind k) noexcept;

template <class T>
using NetResult = std::expected<T, NetError>;

// The outcome of a wait whose deadline passed first.
struct TimedOut {
  friend bool operator==(TimedOut, TimedOut) = default;
};

// The value of an operation that completed without a value of its own.
using Done = std::monostate;

// A value, a NetError, or "timed out".
template <class T>
class Timed {
 public:
  Timed(T v) : v_(std::in_place_index<0>, std::move(v)) {}  // NOLINT: implicit by design
  Timed(NetError e) : v_(std::in_place_index<1>, std::move(e)) {}
  Timed(TimedOut t) : v_(std::in_place_index<2>, t) {}
  Timed(std::expected<T, NetError> r)
      : v_(r ? decltype(v_)(std::in_place_index<0>, std::move(*r))
             : decltype(v_)(std::in_place_index<1>, std::move(r.error()))) {}

  bool has_value() const noexcept { return v_.index() == 0; }
  bool failed() const noexcept { return v_.index() == 1; }
  bool timed_out() const noexcept { return v_.index() == 2; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const T& value() const& { return std::get<0>(v_); }
  T& operator*() & { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const NetError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, NetError, TimedOut> v_;
};

// A seam error as the layer above sees it: TimedOut becomes the outcome, the rest `wrap`.
template <class T, class Wrap>
Timed<T> from_transport(const quic::TransportError& e, Wrap wrap) {
  if (e.errc == quic::TransportErrc::TimedOut) return TimedOut{};
  return wrap(e);
}

}  // namespace vantrel::net
