// The peer transport on loopback: handshakes (hybrid key exchange, raw Ed25519 keys both ways)
// and one 64 MiB stream, both through real UDP sockets between two endpoints in this process;
// beside them ngtcp2's example tools (GnuTLS, X25519): a gtlsclient handshake with gtlsserver
// (timed from the client's own log), and 64 MiB fetched from gtlsserver by gtlsclient and by our
// client (X.509 profile, HTTP/3). Initial RTT 10 ms everywhere, as for loopback peers. The
// outside comparisons are skipped when the tools are not installed.

#include "vantrel/runtime/asio.hpp"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include "bench_dir.hpp"
#include "vantrel/net/quic_transport.hpp"
#include "vantrel/testing/child_process.hpp"
#include "vantrel/testing/http3_minimal.hpp"
#include "vantrel/testing/x509_credentials.hpp"

namespace {

using namespace vantrel::net::quic;
using namespace std::chrono_literals;
namespace asio = boost::asio;

// One thread runs our side, as the outside tools each run on one: the figures then compare
// protocol work rather than hand-offs between threads (both our endpoints share it).
struct Loop {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{asio::make_work_guard(io)};
  std::vector<std::thread> threads;
  Loop() {
    threads.emplace_back([this] { io.run(); });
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
      state.SkipWithError(("connect failed: " + std::string(transport_errc_name(c.error().errc)) +
                           " " + c.error().text)
                              .c_str());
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

// gtlsserver on a free port with an Ed25519 certificate, serving a 64 MiB file "/blob" and an
// empty "/"; stopped with the object.
struct OutsideServer {
  std::filesystem::path dir = vantrel::bench::temp_dir();
  vantrel::testing::ChildProcess server;
  std::uint16_t port = 0;
  bool ok = false;
  static constexpr std::size_t kBlob = 64u << 20;
  OutsideServer() {
    if (!std::filesystem::exists("/usr/sbin/gtlsserver")) return;
    const auto cert = vantrel::testing::make_test_certificate(vantrel::testing::CertKey::Ed25519);
    std::ofstream(dir / "cert.pem") << cert.cert_pem;
    std::ofstream(dir / "key.pem") << cert.key_pem;
    std::filesystem::create_directory(dir / "htdocs");
    {
      std::ofstream blob(dir / "htdocs" / "blob", std::ios::binary);
      const std::string mib(1 << 20, 'q');
      for (std::size_t i = 0; i < (kBlob >> 20); ++i) blob << mib;
    }
    std::ofstream(dir / "htdocs" / "index.html") << "";
    {
      asio::io_context io;
      asio::ip::udp::socket probe(io,
                                  asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      port = probe.local_endpoint().port();
    }
    ok = server.start({"/usr/sbin/gtlsserver", "-q", "--initial-rtt=10ms", "-d",
                       (dir / "htdocs").string(), "127.0.0.1", std::to_string(port),
                       (dir / "key.pem").string(), (dir / "cert.pem").string()});
    std::this_thread::sleep_for(300ms);  // its socket is bound before it reads packets
  }
  ~OutsideServer() {
    server.stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string url(const char* path) const {
    return "https://127.0.0.1:" + std::to_string(port) + path;
  }
};

bool have_gtlsclient() { return std::filesystem::exists("/usr/bin/gtlsclient"); }

// gtlsclient's handshakes with gtlsserver, each timed by the client's log: the millisecond stamp
// of its last line before "QUIC handshake has completed" (stamps count from the first packet).
void BM_HandshakeGtlsclientWithGtlsserver(benchmark::State& state) {
  OutsideServer srv;
  if (!srv.ok || !have_gtlsclient()) {
    state.SkipWithError("gtlsserver or gtlsclient not installed");
    return;
  }
  const std::regex stamp("^I([0-9]{8}) ");
  for (auto _ : state) {
    vantrel::testing::ChildProcess client;
    const std::string cmd =
        "exec /usr/bin/gtlsclient --initial-rtt=10ms --exit-on-all-streams-close "
        "127.0.0.1 " +
        std::to_string(srv.port) + " " + srv.url("/") + " 2>&1";
    if (!client.start({"/bin/sh", "-c", cmd})) {
      state.SkipWithError("gtlsclient did not start");
      break;
    }
    std::optional<double> ms;
    double last = 0;
    while (auto line = client.read_line(5000ms)) {
      std::smatch m;
      if (std::regex_search(*line, m, stamp)) last = std::stod(m[1].str());
      if (line->find("QUIC handshake has completed") != std::string::npos) {
        ms = last;
        break;
      }
    }
    client.stop();
    if (!ms) {
      state.SkipWithError("no handshake in gtlsclient's log");
      break;
    }
    state.SetIterationTime(*ms / 1000.0);
  }
}
BENCHMARK(BM_HandshakeGtlsclientWithGtlsserver)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(50);

// 64 MiB fetched from gtlsserver by our client: a fresh connection per fetch.
void BM_Fetch64MiBFromGtlsserverOurs(benchmark::State& state) {
  OutsideServer srv;
  if (!srv.ok) {
    state.SkipWithError("gtlsserver not installed");
    return;
  }
  Loop loop;
  TransportConfig cfg = config(3);
  cfg.alpns = {"h3"};
  cfg.tls = vantrel::testing::x509_profile({tls::kGroupX25519}, {"h3"}, nullptr, false);
  auto ep = *bind_endpoint(loop.io.get_executor(), std::move(cfg));
  const EndpointAddr target{
      {}, std::nullopt, {asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), srv.port)}};
  for (auto _ : state) {
    auto c = loop.run(ep.connect(target, "h3", Clock::now() + 10s));
    if (!c) {
      state.SkipWithError(("connect failed: " + std::string(transport_errc_name(c.error().errc)) +
                           " " + c.error().text)
                              .c_str());
      break;
    }
    auto r = loop.run(vantrel::testing::h3::get(*c, "127.0.0.1:" + std::to_string(srv.port),
                                                "/blob", Clock::now() + 60s));
    c->close(0);
    if (!r || r->body.size() != OutsideServer::kBlob) {
      state.SkipWithError("fetch failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * OutsideServer::kBlob));
  loop.run(ep.close());
}
BENCHMARK(BM_Fetch64MiBFromGtlsserverOurs)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// The same fetch by gtlsclient, timed from its start to its exit.
void BM_Fetch64MiBFromGtlsserverGtlsclient(benchmark::State& state) {
  OutsideServer srv;
  if (!srv.ok || !have_gtlsclient()) {
    state.SkipWithError("gtlsserver or gtlsclient not installed");
    return;
  }
  for (auto _ : state) {
    vantrel::testing::ChildProcess client;
    if (!client.start({"/usr/bin/gtlsclient", "-q", "--initial-rtt=10ms",
                       "--exit-on-all-streams-close", "127.0.0.1", std::to_string(srv.port),
                       srv.url("/blob")})) {
      state.SkipWithError("gtlsclient did not start");
      break;
    }
    while (client.read_line(60000ms)) {
    }
    while (client.running()) std::this_thread::sleep_for(1ms);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * OutsideServer::kBlob));
}
BENCHMARK(BM_Fetch64MiBFromGtlsserverGtlsclient)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
