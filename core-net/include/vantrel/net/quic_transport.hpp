#pragma once
// The peer transport seam: QUIC endpoints, connections and streams, authenticated by each
// side's 32-byte Ed25519 key, with relays for peers that cannot be reached directly.
//
// Everything above this header (dialling, accepting, frame streams, the Hello exchange) talks
// to the transport only through these types. Two implementations exist: the real one over
// ngtcp2 and our own TLS 1.3 (`bind_endpoint`), and an in-memory twin for the layers above.
// Both pass the same contract tests.
//
// Waiting operations are coroutines on the caller's executor. Each takes an optional deadline
// and reports `TransportErrc::TimedOut` when it passes; closing the endpoint or the connection
// ends every wait with `TransportErrc::Closed`. A read that ends without success takes no
// bytes from the stream.
//
// Under the runtime (`vantrel::rt`), a wait given to `rt::with_timeout` or `select`, or waited
// by a task that may be aborted, goes through `rt::cancellable(handle, wait)`: each handle's
// `cancel()` ends the waits pending on it at that moment as if their deadline had passed
// (`TimedOut`; `Endpoint::accept` answers none), taking nothing.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vantrel/net/detail/watch_core.hpp"
#include "vantrel/net/transport_error.hpp"
#include "vantrel/runtime/asio.hpp"

namespace vantrel::net::quic {

namespace asio = boost::asio;

using PublicKey = std::array<std::uint8_t, 32>;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

inline constexpr std::string_view kPeerAlpn = "vantrel/1";

template <class T>
using Result = std::expected<T, TransportError>;

// Why a connection ended.
struct CloseReason {
  enum class Kind : std::uint8_t {
    Application,  // CONNECTION_CLOSE of type 0x1d with an application code
    Transport,    // a transport error (0x1c), including TLS alerts (0x100 + alert)
    Idle,         // the idle time-out ran out
    Local,        // this side closed it, or its endpoint closed
    Reset,        // a stateless reset from the peer
  };
  Kind kind = Kind::Local;
  bool by_peer = false;
  std::uint64_t code = 0;
  std::string reason;
};

// A relay server to use: the relay URL ("https://host:port") and an optional access token.
struct RelayEntry {
  std::string url;
  std::optional<std::string> token;
};

enum class RelayStatus : std::uint8_t { Connecting, Connected, Failed };

struct RelayState {
  std::string url;
  RelayStatus status = RelayStatus::Connecting;
  bool operator==(const RelayState&) const = default;
};

enum class PathKind : std::uint8_t { Direct, Relay };

struct SelectedPath {
  PathKind kind = PathKind::Direct;
  asio::ip::udp::endpoint remote;  // the peer's address on a direct path
  std::string relay_url;           // the relay on a relayed path
  bool operator==(const SelectedPath&) const = default;
};

// One address at which an endpoint can be reached.
struct TransportAddr {
  enum class Kind : std::uint8_t { Ip, Relay };
  Kind kind = Kind::Ip;
  asio::ip::udp::endpoint ip;
  std::string relay_url;
  bool operator==(const TransportAddr&) const = default;
};

// A dial target: the key, and where the peer may be reached.
struct EndpointAddr {
  PublicKey key{};
  std::optional<std::string> relay_url;
  std::vector<asio::ip::udp::endpoint> direct;
};

namespace tls {
class Profile;
}

// Called on the accepting side once the peer's key is authenticated and before the handshake
// is confirmed to it; returning a code rejects the connection with that application code.
using AfterHandshakeHook = std::function<std::optional<std::uint64_t>(const PublicKey& peer)>;

struct TransportConfig {
  // The endpoint's Ed25519 secret seed (32 bytes); wiped by `bind_endpoint`.
  std::array<std::uint8_t, 32> secret_key{};
  std::vector<std::string> alpns{std::string(kPeerAlpn)};
  std::vector<RelayEntry> relays;  // empty: relays disabled
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(60);
  std::chrono::nanoseconds keep_alive = std::chrono::seconds(15);
  enum class Binding : std::uint8_t { Default, None, Address };
  Binding binding = Binding::Default;
  asio::ip::udp::endpoint bind_address;  // used with Binding::Address
  std::vector<std::string> extra;        // kept unchanged; nothing reads it
  AfterHandshakeHook after_handshake;
  // The TLS profile: none means the product profile (hybrid group only, raw Ed25519 keys both
  // ways, ALPN "vantrel/1"). Tests plug X.509 profiles in here for outside peers.
  std::shared_ptr<const tls::Profile> tls;
  // Initial RTT estimate; none picks 10 ms for loopback peers and 333 ms otherwise.
  std::optional<std::chrono::nanoseconds> initial_rtt;
  // Trust anchor (PEM file) for the relays' HTTPS, for test servers; empty: the system store.
  std::string relay_ca_file;
  // Bidirectional streams a peer may open on a connection. None: 256 open at a time, one more
  // granted each time one of them closes. A number: that many over the connection's whole life
  // and never more, as a peer that withholds stream credit does (for tests of its peers; the
  // QUIC transport only).
  std::optional<std::uint64_t> bidi_stream_grant;
};

class SendStream;
class RecvStream;
class Connection;
class Incoming;
class Endpoint;

namespace detail {
class StreamState;
class ConnectionCore;
class IncomingCore;
class EndpointCore;
}  // namespace detail

struct BiStream;

class SendStream {
 public:
  SendStream() = default;
  explicit SendStream(std::shared_ptr<detail::StreamState> s) : s_(std::move(s)) {}
  SendStream(SendStream&&) noexcept = default;
  SendStream& operator=(SendStream&&) noexcept;
  ~SendStream();  // an unfinished stream is finished: what was written still arrives

  // Writes some of `data` (at least one byte unless `data` is empty), waiting for flow-control
  // credit; the count written.
  asio::awaitable<Result<std::size_t>> write(std::span<const std::uint8_t> data,
                                             Deadline deadline = {});
  asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t> data,
                                          Deadline deadline = {});
  Result<void> finish();
  void reset(std::uint64_t code);
  // Waits until every byte written has been acknowledged (or the stream ends otherwise).
  asio::awaitable<Result<void>> flushed(Deadline deadline = {});
  // Ends the pending write and flushed waits as timed out; nothing of a cancelled write is
  // taken.
  void cancel();
  std::int64_t id() const noexcept;
  explicit operator bool() const noexcept { return s_ != nullptr; }

 private:
  std::shared_ptr<detail::StreamState> s_;
};

class RecvStream {
 public:
  RecvStream() = default;
  explicit RecvStream(std::shared_ptr<detail::StreamState> s) : s_(std::move(s)) {}
  RecvStream(RecvStream&&) noexcept = default;
  RecvStream& operator=(RecvStream&&) noexcept;
  ~RecvStream();  // a receive stream dropped before its end is stopped with code 0

  // Reads up to out.size() bytes; 0 means the peer finished the stream.
  asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> out, Deadline deadline = {});
  void stop(std::uint64_t code);
  // Ends the pending read as timed out; it takes no bytes.
  void cancel();
  std::int64_t id() const noexcept;
  explicit operator bool() const noexcept { return s_ != nullptr; }

 private:
  std::shared_ptr<detail::StreamState> s_;
};

struct BiStream {
  SendStream send;
  RecvStream recv;
};

// A value that changes over time, with waits for the next change.
template <class T>
class Watch {
 public:
  Watch() = default;
  explicit Watch(std::shared_ptr<detail::WatchState<T>> core) : core_(std::move(core)) {}
  T get() const { return core_->get(); }
  // Waits until the value differs from `seen`: the new value; Closed once its source has ended
  // (with the value unchanged); TimedOut at the deadline.
  asio::awaitable<Result<T>> changed(T seen, Deadline deadline = {}) const {
    auto core = core_;
    co_return co_await detail::on_strand<Result<T>>(
        core->strand(), [](auto core, T seen, Deadline deadline) -> asio::awaitable<Result<T>> {
          auto outcome =
              co_await detail::wait_until(core->strand(), core->waiters(), deadline,
                                          [&] { return core->closed() || !(core->get() == seen); });
          if (outcome == detail::WaitOutcome::TimedOut)
            co_return std::unexpected(TransportError{TransportErrc::TimedOut, 0, {}});
          T now = core->get();
          if (now == seen) co_return std::unexpected(TransportError{TransportErrc::Closed, 0, {}});
          co_return now;
        }(core, std::move(seen), deadline));
  }

 private:
  std::shared_ptr<detail::WatchState<T>> core_;
};

class Connection {
 public:
  Connection() = default;
  explicit Connection(std::shared_ptr<detail::ConnectionCore> c) : c_(std::move(c)) {}

  const PublicKey& peer_key() const noexcept;
  const std::string& alpn() const noexcept;
  asio::awaitable<Result<BiStream>> open_bi(Deadline deadline = {});
  asio::awaitable<Result<BiStream>> accept_bi(Deadline deadline = {});
  // A unidirectional stream, for outside peers' protocols (HTTP/3 control streams); the peer
  // transport allows none, and what peers send on theirs is read and dropped.
  asio::awaitable<Result<SendStream>> open_uni(Deadline deadline = {});
  // Closes with an application code; does nothing when already closed.
  void close(std::uint64_t code, std::string_view reason = {});
  std::optional<CloseReason> close_reason() const;
  // Waits until the connection has ended; TimedOut when the deadline passes first.
  asio::awaitable<Result<CloseReason>> closed(Deadline deadline = {}) const;
  SelectedPath selected_path() const;
  Watch<SelectedPath> path_watch() const;
  asio::ip::udp::endpoint remote_address() const;
  // Ends the pending open_bi, accept_bi, open_uni and closed waits as timed out.
  void cancel();
  explicit operator bool() const noexcept { return c_ != nullptr; }

 private:
  std::shared_ptr<detail::ConnectionCore> c_;
};

// A connection attempt that reached the endpoint, before it is taken on.
class Incoming {
 public:
  Incoming() = default;
  explicit Incoming(std::shared_ptr<detail::IncomingCore> c) : c_(std::move(c)) {}
  // Takes the connection on and waits for its handshake to be confirmed.
  asio::awaitable<Result<Connection>> accept(Deadline deadline = {});
  // Refuses it with CONNECTION_REFUSED.
  void refuse();
  asio::ip::udp::endpoint remote_address() const;

 private:
  std::shared_ptr<detail::IncomingCore> c_;
};

class Endpoint {
 public:
  Endpoint() = default;
  explicit Endpoint(std::shared_ptr<detail::EndpointCore> c) : c_(std::move(c)) {}

  const PublicKey& public_key() const noexcept;
  // Dials `target` with one application protocol: its direct addresses first, then (after one
  // second, or once they failed) its relay when that relay is one of this endpoint's. Succeeds
  // once the handshake is confirmed; the connection's `peer_key()` is the key the peer proved,
  // which the caller compares with the one it dialled.
  asio::awaitable<Result<Connection>> connect(EndpointAddr target, std::string alpn,
                                              Deadline deadline = {});
  // The next incoming connection; none once the endpoint is closed.
  asio::awaitable<std::optional<Incoming>> accept();
  std::vector<TransportAddr> addresses() const;
  std::vector<asio::ip::udp::endpoint> local_addresses() const;
  Watch<std::vector<RelayState>> home_relays() const;
  // Closes every connection with code 0, gives them 100 ms to send their close, then aborts.
  asio::awaitable<void> close();
  // Ends the pending accept waits with none; the endpoint stays open.
  void cancel();
  explicit operator bool() const noexcept { return c_ != nullptr; }

 private:
  std::shared_ptr<detail::EndpointCore> c_;
};

// Binds an endpoint on the given executor (a multi-threaded io_context is fine: each connection
// runs on its own strand). Fails with Config (the text names the setting) or Bind.
Result<Endpoint> bind_endpoint(asio::any_io_executor executor, TransportConfig config);

// The Ed25519 public key of a 32-byte secret seed.
PublicKey public_key_of(std::span<const std::uint8_t, 32> secret_seed);

}  // namespace vantrel::net::quic
