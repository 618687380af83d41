// The peer transport on loopback: handshakes (hybrid key exchange, raw Ed25519 keys both ways)
// and one 64 MiB stream, both through real UDP sockets between two endpoints in this process.
// Initial RTT 10 ms everywhere, as for loopback peers.

#include "vantrel/runtime/asio.hpp"

#include <benchmark/benchmark.h>

#include <future>
#include <thread>

#include "vantrel/net/quic_transport.hpp"

namespace {

using namespace vantrel::net::quic;
using namespace std::chrono_literals;
namespace asio = boost::asio;

struct Loop {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{asio::make_work_guard(io)};
  std::vector<std::thread> threads;
  Loop() {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Loop() {
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
  template <class T>
  T run(asio::awaitable<T> a) {
    return asio::co_spawn(io, std::move(a), asio::use_future).get();
  }
};

TransportConfig config(std::uint8_t key) {
  TransportConfig c;
  c.secret_key.fill(key);
  c.binding = TransportConfig::Binding::Address;
  c.bind_address = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  c.initial_rtt = 10ms;
  return c;
}

asio::awaitable<void> take(Incoming in) { (void)co_await in.accept(Clock::now() + 10s); }

// Every incoming connection is taken on by a task of its own, so that one slow handshake
// holds up no other.
asio::awaitable<bool> accept_loop(Endpoint server, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    auto in = co_await server.accept();
    if (!in) co_return false;
    asio::co_spawn(co_await asio::this_coro::executor, take(std::move(*in)), asio::detached);
  }
  co_return true;
}

void BM_HandshakeHybrid(benchmark::State& state) {
  Loop loop;
  auto server = *bind_endpoint(loop.io.get_executor(), config(2));
  auto client = *bind_endpoint(loop.io.get_executor(), config(1));
  EndpointAddr target{server.public_key(), std::nullopt, server.local_addresses()};
  auto acc = asio::co_spawn(loop.io, accept_loop(server, 1u << 30), asio::use_future);
  for (auto _ : state) {
    auto c = loop.run(client.connect(target, std::string(kPeerAlpn), Clock::now() + 10s));
    if (!c) {
      state.SkipWithError(("connect failed: " + c.error().text).c_str());
      break;
    }
    c->close(0);
  }
  loop.run(server.close());
  loop.run(client.close());
  acc.wait();
}
BENCHMARK(BM_HandshakeHybrid)->Unit(benchmark::kMillisecond)->UseRealTime();

asio::awaitable<std::size_t> drain(Endpoint server) {
  auto in = co_await server.accept();
  if (!in) co_return 0;
  auto c = co_await in->accept(Clock::now() + 10s);
  if (!c) co_return 0;
  std::size_t total = 0;
  for (;;) {
    auto st = co_await c->accept_bi();
    if (!st) co_return total;
    std::vector<std::uint8_t> buf(256 * 1024);
    for (;;) {
      auto n = co_await st->recv.read(buf);
      if (!n || *n == 0) break;
      total += *n;
    }
    std::uint8_t ack = 1;
    (void)co_await st->send.write_all(std::span(&ack, 1));
    (void)st->send.finish();
  }
}

asio::awaitable<bool> send_64(Connection c, std::size_t size) {
  auto st = co_await c.open_bi();
  if (!st) co_return false;
  std::vector<std::uint8_t> chunk(256 * 1024, 0x5a);
  for (std::size_t sent = 0; sent < size; sent += chunk.size())
    if (!co_await st->send.write_all(chunk)) co_return false;
  if (!st->send.finish()) co_return false;
  std::uint8_t ack = 0;
  auto n = co_await st->recv.read(std::span(&ack, 1));
  co_return n&&* n == 1;
}

void BM_Stream64MiB(benchmark::State& state) {
  Loop loop;
  auto server = *bind_endpoint(loop.io.get_executor(), config(2));
  auto client = *bind_endpoint(loop.io.get_executor(), config(1));
  EndpointAddr target{server.public_key(), std::nullopt, server.local_addresses()};
  auto drained = asio::co_spawn(loop.io, drain(server), asio::use_future);
  auto c = loop.run(client.connect(target, std::string(kPeerAlpn), Clock::now() + 10s));
  if (!c) {
    state.SkipWithError("connect failed");
    return;
  }
  const std::size_t size = 64u << 20;
  for (auto _ : state)
    if (!loop.run(send_64(*c, size))) state.SkipWithError("transfer failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  c->close(0);
  loop.run(server.close());
  loop.run(client.close());
  drained.wait();
}
BENCHMARK(BM_Stream64MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
