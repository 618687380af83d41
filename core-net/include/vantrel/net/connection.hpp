#pragma once
// Dial targets and authenticated peer connections. A `Connection` exists only after the Hello
// exchange on its control stream (the first bidirectional stream, opened by the dialler); one
// control task per connection then reads that stream for the life of the connection. Clones of
// a `Connection` share the QUIC connection, the control stream and the peer's announced number.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/net/frame_stream.hpp"
#include "vantrel/proto/delivery/control_message.hpp"
#include "vantrel/proto/text/url.hpp"
#include "vantrel/runtime/oneshot.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/runtime/sync.hpp"
#include "vantrel/runtime/watch.hpp"

namespace vantrel::net {

using udp = asio::ip::udp;

// Close codes of this system's peer connections (always with an empty reason text).
inline constexpr std::uint64_t kCloseNotice = 0;    // after a Close notice
inline constexpr std::uint64_t kCloseProtocol = 2;  // the peer broke the protocol
inline constexpr std::uint64_t kCloseRefused = 3;   // admission refused the peer
inline constexpr std::uint64_t kCloseAccepted = 4;  // a request-only peer's frame was taken
inline constexpr std::uint64_t kCloseTimedOut = 5;  // Hello or request did not arrive in time

// A transport address of a kind this system only carries along.
struct OtherAddr {
  std::uint8_t kind = 0;
  std::array<std::uint8_t, 32> data{};
  std::uint64_t value = 0;
  friend bool operator==(const OtherAddr&, const OtherAddr&) = default;
};

// A relay URL: parsed, and the text it was given as (the transport names its relays by text).
struct RelayUrl {
  proto::Url url;
  std::string text;
};

// Where a peer can be reached: its key, and what the caller knows of its addresses.
struct PeerAddr {
  PublicKey peer_key{};
  std::optional<RelayUrl> relay_url;
  std::vector<udp::endpoint> direct;
  std::vector<OtherAddr> other;
};

PeerAddr peer_addr_new(const PublicKey& key);
// Config("relay not permitted") when the installed deployment refuses the URL, Config("relay URL")
// when it does not parse.
NetResult<PeerAddr> peer_addr_with_relay(PeerAddr target, std::string_view url);
PeerAddr peer_addr_with_direct(PeerAddr target, udp::endpoint address);
inline PublicKey peer_addr_key(const PeerAddr& t) { return t.peer_key; }
std::optional<std::string> peer_addr_relay_text(const PeerAddr& t);
// InvalidPeerKey unless the key is a canonical Ed25519 point of large order.
NetResult<quic::EndpointAddr> peer_addr_to_endpoint_addr(const PeerAddr& t);
bool peer_addr_matches(const PeerAddr& t, const quic::TransportAddr& address);

// The control stream's halves, both with the control limit.
struct ControlHalves {
  SendHalf send;
  RecvHalf recv;
};

struct HelloOutcome {
  ControlHalves halves;
  std::uint64_t peer_number = 0;
};

class Connection {
 public:
  struct Shared;
  Connection() = default;
  explicit Connection(std::shared_ptr<Shared> s) : s_(std::move(s)) {}

  quic::Connection quic() const;
  const PublicKey& peer_key() const;
  std::chrono::milliseconds handshake_timeout() const;
  // The peer's announced number: its Hello, then every Announce; closed once the control task
  // has ended.
  rt::WatchReceiver<std::uint64_t> peer_value() const;
  // Waits for the Pong of `nonce`; nothing in this system sends pings, so only tests register.
  rt::OneshotReceiver<Done> expect_pong(std::uint64_t nonce) const;
  std::uint64_t ping_counter() const;
  const rt::TaskHandle<void>& control_task() const;
  explicit operator bool() const noexcept { return s_ != nullptr; }
  const std::shared_ptr<Shared>& shared() const { return s_; }

 private:
  std::shared_ptr<Shared> s_;
};

// Builds the connection after a successful Hello and starts its control task on the calling
// task's runtime.
Connection connection_new(quic::Connection quic, const PublicKey& peer_key, ControlHalves halves,
                          std::uint64_t peer_number, std::chrono::milliseconds handshake_timeout);
inline PublicKey connection_peer_key(const Connection& c) { return c.peer_key(); }
// True once the transport reports a close reason (either side closed it, or it failed).
bool connection_close_state(const Connection& c);
// The application code the peer closed the connection with, when it did.
std::optional<std::uint64_t> peer_close_code(const quic::Connection& c);

// Waits until the connection is closed by either side.
asio::awaitable<std::expected<void, TimedOut>> wait_closed(Connection connection,
                                                           Deadline deadline);

asio::awaitable<Timed<Done>> send_control_message(SendHalf& half,
                                                  const proto::ControlMessage& message,
                                                  Deadline deadline = {});
// The number of the peer's first control message, which must be a Hello.
asio::awaitable<Timed<std::uint64_t>> recv_hello(RecvHalf& half, Deadline deadline = {});
// The dialling side speaks first; the accepting side listens first.
asio::awaitable<Timed<HelloOutcome>> hello_initiator(quic::Connection quic, std::uint64_t number,
                                                     Deadline deadline);
asio::awaitable<Timed<HelloOutcome>> hello_responder(quic::Connection quic, std::uint64_t number,
                                                     Deadline deadline);
// One control message under the connection's control send lock.
asio::awaitable<Timed<Done>> send_control_timed(Connection connection,
                                                proto::ControlMessage message, Deadline deadline);
// Sends Close(reason) within the handshake time-out, then closes with code `reason` whatever
// became of the notice.
asio::awaitable<void> close_with_notice(Connection connection, std::uint8_t reason);

}  // namespace vantrel::net
