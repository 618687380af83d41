#pragma once
// Two seam endpoints on 127.0.0.1 (the QUIC transport or the in-memory twin), one connection
// between them and frame streams on it, for tests and benchmarks of the layers above the peer
// layer. Everything runs in tasks of the runtime the endpoints were bound on.

#include "vantrel/runtime/asio.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "vantrel/net/frame_stream.hpp"
#include "vantrel/net/quic_transport.hpp"
#include "vantrel/runtime/runtime.hpp"

namespace vantrel::testing {

inline net::quic::TransportConfig loopback_config(std::uint8_t key) {
  net::quic::TransportConfig c;
  c.secret_key.fill(key);
  c.binding = net::quic::TransportConfig::Binding::Address;
  c.bind_address = boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
  return c;
}

inline net::Deadline seam_deadline() {
  return std::chrono::steady_clock::now() + std::chrono::seconds(60);
}

inline rt::awaitable<net::quic::Result<net::quic::Connection>> accept_connection(
    net::quic::Endpoint e) {
  auto incoming = co_await e.accept();
  if (!incoming) {
    co_return std::unexpected(net::quic::TransportError{net::quic::TransportErrc::Closed, 0, {}});
  }
  co_return co_await incoming->accept(seam_deadline());
}

// `a` dials `b`: `ab` is the dialler's side, `ba` the acceptor's.
struct SeamPair {
  net::quic::Endpoint a, b;
  net::quic::Connection ab, ba;
};

inline rt::awaitable<bool> connect_pair(SeamPair* p) {
  auto accepting = rt::spawn("accept", accept_connection(p->b));
  net::quic::EndpointAddr target{p->b.public_key(), std::nullopt, p->b.local_addresses()};
  auto dialled =
      co_await p->a.connect(std::move(target), std::string(net::quic::kPeerAlpn), seam_deadline());
  auto accepted = co_await accepting.join();
  if (!dialled || !accepted || !*accepted) co_return false;
  p->ab = *dialled;
  p->ba = **accepted;
  co_return true;
}

// One stream: `ours` opened by the dialler, `theirs` accepted by the peer, which sees it once the
// first frame (one byte, read here) went out.
struct FrameStreamPair {
  net::FrameStream ours, theirs;
};

inline rt::awaitable<bool> open_stream_pair(SeamPair* p, FrameStreamPair* s) {
  auto bi = co_await p->ab.open_bi(seam_deadline());
  if (!bi) co_return false;
  s->ours = net::frame_stream_new(std::move(bi->send), std::move(bi->recv));
  const proto::Bytes hello{0x68};
  auto sent = co_await net::send_frame(s->ours.send, hello, seam_deadline());
  if (!sent) co_return false;
  auto peer = co_await p->ba.accept_bi(seam_deadline());
  if (!peer) co_return false;
  s->theirs = net::frame_stream_new(std::move(peer->send), std::move(peer->recv));
  auto got = co_await net::recv_frame(s->theirs.recv, seam_deadline());
  co_return got&&* got&&** got == hello;
}

}  // namespace vantrel::testing
