// The peer transport on loopback: handshakes (hybrid key exchange, raw Ed25519 keys both ways)
// and one 64 MiB stream, both through real UDP sockets between two endpoints in this process;
// beside them ngtcp2's example tools (GnuTLS, X25519): a gtlsclient handshake with gtlsserver
// (timed from the client's own log), and 64 MiB downloads over HTTP/3 with the X.509 profile:
// our client and gtlsclient fetching from gtlsserver, gtlsserver and our server serving
// gtlsclient. Initial RTT 10 ms everywhere, as for loopback peers. The outside comparisons are
// skipped when the tools are not installed.

#include "vantrel/runtime/asio.hpp"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <regex>
#include <sstream>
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

// gtlsserver on a free port with an Ed25519 certificate, serving a 64 MiB file "/blob" and a
// one-byte "/index.html"; stopped with the object.
struct OutsideServer {
  std::filesystem::path dir = vantrel::bench::temp_dir();
  vantrel::testing::ChildProcess server;
  std::uint16_t port = 0;
  bool ok = false;
  static constexpr std::size_t kBlob = 64u << 20;
  static constexpr std::size_t kPage = 1;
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
    // gtlsserver answers an empty file with 404 (it maps the file), so the page holds a byte.
    std::ofstream(dir / "htdocs" / "index.html") << "q";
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

// The two comparable pairs of a 64 MiB download, each fetch on a fresh connection and timed
// from the client's start (handshake included) to the whole body read:
// - client side: our client fetching from gtlsserver beside gtlsclient fetching the same;
// - server side: our server serving gtlsclient beside gtlsserver serving it.
// gtlsclient fetching from gtlsserver is the reference of both. Our client counts the body as
// it arrives and keeps none of it, as gtlsclient does without --download; our server answers
// from one buffer in memory, as gtlsserver answers from its mapped file.
// gtlsclient is timed from its spawn to its exit, so its time also holds its start-up (tens of
// milliseconds) where ours holds none. Each fetch of the body is therefore paired with the same
// client fetching a one-byte page from the same server, and the ratios compare the bulk part:
// the body's time less the page's. Five rounds, the order alternating between rounds;
// every figure is a median.

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// User and system CPU seconds of process `pid` so far (all its threads), in clock ticks.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');  // the command name may hold spaces
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i)
    if (i == 14 || i == 15) ticks += std::stod(f);  // utime, stime
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// gtlsclient fetching `url` from 127.0.0.1:`port`; its wall time, none when it did not end
// within a minute. With `download` it writes the body there (used for the checks only).
std::optional<double> run_gtlsclient(std::uint16_t port, const std::string& url,
                                     const std::filesystem::path* download = nullptr) {
  vantrel::testing::ChildProcess client;
  std::vector<std::string> argv = {"/usr/bin/gtlsclient", "-q", "--initial-rtt=10ms",
                                   "--exit-on-all-streams-close"};
  if (download) {
    argv.push_back("--download");
    argv.push_back(download->string());
  }
  argv.insert(argv.end(), {"127.0.0.1", std::to_string(port), url});
  const auto t0 = Clock::now();
  if (!client.start(argv)) return std::nullopt;
  const auto limit = t0 + 60s;
  while (client.read_line(60000ms)) {
  }
  while (client.running()) {
    if (Clock::now() > limit) return std::nullopt;
    std::this_thread::sleep_for(100us);
  }
  return seconds_since(t0);
}

// Our server with the X.509 profile gtlsclient speaks (Ed25519 certificate, X25519, "h3"),
// answering every request with a body of `size` bytes.
struct OurServer {
  Loop& loop;
  std::size_t size;
  std::optional<Endpoint> ep;
  std::future<void> accepting;
  OurServer(Loop& l, std::size_t body_size) : loop(l), size(body_size) {
    TransportConfig cfg = config(4);
    cfg.alpns = {"h3"};
    const auto cert = vantrel::testing::make_test_certificate(vantrel::testing::CertKey::Ed25519);
    cfg.tls = vantrel::testing::x509_profile({tls::kGroupX25519}, {"h3"},
                                             vantrel::testing::x509_credential(cert), false);
    auto bound = bind_endpoint(loop.io.get_executor(), std::move(cfg));
    if (!bound) return;
    ep = *bound;
    accepting = asio::co_spawn(loop.io, serve_all(*ep, size), asio::use_future);
  }
  ~OurServer() {
    if (!ep) return;
    loop.run(ep->close());
    accepting.wait();
  }
  std::uint16_t port() const { return ep->local_addresses().front().port(); }
  static asio::awaitable<void> serve_one(Incoming in, std::shared_ptr<const Bytes> body) {
    auto c = co_await in.accept(Clock::now() + 10s);
    if (c) co_await vantrel::testing::h3::serve(*c, body);
  }
  static asio::awaitable<void> serve_all(Endpoint ep, std::size_t size) {
    const auto body = std::make_shared<const Bytes>(size, 'q');
    for (;;) {
      auto in = co_await ep.accept();
      if (!in) co_return;
      asio::co_spawn(co_await asio::this_coro::executor, serve_one(std::move(*in), body),
                     asio::detached);
    }
  }
};

// Our client's fetch of `path` from gtlsserver on a fresh connection: its wall time, or none
// when it failed or the body was not `size` bytes.
std::optional<double> fetch_ours(Loop& loop, Endpoint& ep, std::uint16_t port,
                                 const std::string& path, std::uint64_t size) {
  const EndpointAddr target{
      {}, std::nullopt, {asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), port)}};
  const auto t0 = Clock::now();
  auto c = loop.run(ep.connect(target, "h3", Clock::now() + 10s));
  if (!c) return std::nullopt;
  auto r = loop.run(vantrel::testing::h3::fetch(*c, "127.0.0.1:" + std::to_string(port), path,
                                                Clock::now() + 60s));
  const double s = seconds_since(t0);
  c->close(0);
  if (!r || r->status != 200 || r->body_bytes != size) return std::nullopt;
  return s;
}

void BM_Bulk64MiBBesideNgtcp2Tools(benchmark::State& state) {
  OutsideServer srv;
  if (!srv.ok || !have_gtlsclient()) {
    state.SkipWithError("gtlsserver or gtlsclient not installed");
    return;
  }
  Loop loop;
  TransportConfig cfg = config(3);
  cfg.alpns = {"h3"};
  cfg.tls = vantrel::testing::x509_profile({tls::kGroupX25519}, {"h3"}, nullptr, false);
  auto client = *bind_endpoint(loop.io.get_executor(), std::move(cfg));
  // The one-byte page of our side is served by a second endpoint of the same transport.
  OurServer ours(loop, OutsideServer::kBlob), ours_page(loop, OutsideServer::kPage);
  if (!ours.ep || !ours_page.ep) {
    state.SkipWithError("our server did not bind");
    return;
  }
  // Both servers deliver the whole body to gtlsclient before anything is timed.
  for (const auto port : {srv.port, ours.port()}) {
    const auto dl = vantrel::bench::temp_dir();
    const bool ran =
        run_gtlsclient(port, "https://127.0.0.1:" + std::to_string(port) + "/blob", &dl)
            .has_value();
    std::error_code ec;
    const bool whole = ran && std::filesystem::file_size(dl / "blob", ec) == OutsideServer::kBlob;
    std::filesystem::remove_all(dl, ec);
    if (!whole) {
      state.SkipWithError("gtlsclient did not fetch the whole body");
      return;
    }
  }
  const auto url = [](std::uint16_t port, const char* path) {
    return "https://127.0.0.1:" + std::to_string(port) + path;
  };
  // The three fetches, each of the body and of the one-byte page: gtlsclient from gtlsserver, ours
  // from gtlsserver, gtlsclient from ours.
  const std::array<std::function<std::optional<double>(bool)>, 3> fetches = {
      [&](bool body) {
        return run_gtlsclient(srv.port, url(srv.port, body ? "/blob" : "/index.html"));
      },
      [&](bool body) {
        return body ? fetch_ours(loop, client, srv.port, "/blob", OutsideServer::kBlob)
                    : fetch_ours(loop, client, srv.port, "/index.html", OutsideServer::kPage);
      },
      [&](bool body) {
        const auto port = body ? ours.port() : ours_page.port();
        return run_gtlsclient(port, url(port, body ? "/blob" : "/index.html"));
      },
  };
  constexpr int kRounds = 5;
  std::array<std::vector<double>, 3> whole, bulk, pages, cpu;
  // Whose CPU time each body fetch is charged with: gtlsserver's, ours as client, ours as
  // server (our process, all its threads).
  const std::array<pid_t, 3> charged = {srv.server.pid(), ::getpid(), ::getpid()};
  bool failed = false;
  for (auto _ : state) {
    for (int round = 0; round < kRounds && !failed; ++round) {
      // Forward in even rounds, backward in odd ones.
      for (int k = 0; k < 3 && !failed; ++k) {
        const int which = round % 2 == 0 ? k : 2 - k;
        const double cpu0 = cpu_seconds(charged[which]);
        const auto body = fetches[which](true);
        cpu[which].push_back(cpu_seconds(charged[which]) - cpu0);
        const auto page = fetches[which](false);
        failed = !body || !page;
        if (failed) {
          state.SkipWithError(("fetch " + std::to_string(which) + " failed").c_str());
          break;
        }
        whole[which].push_back(*body);
        bulk[which].push_back(*body - *page);
        pages[which].push_back(*page);
      }
    }
  }
  loop.run(client.close());
  if (failed) return;
  const double mib = static_cast<double>(OutsideServer::kBlob) / (1 << 20);
  const double ref = median(bulk[0]);
  state.counters["gtlsclient_from_gtlsserver_MiBps"] = mib / ref;
  state.counters["ours_from_gtlsserver_MiBps"] = mib / median(bulk[1]);
  state.counters["gtlsclient_from_ours_MiBps"] = mib / median(bulk[2]);
  state.counters["client_ratio"] = ref / median(bulk[1]);
  state.counters["server_ratio"] = ref / median(bulk[2]);
  state.counters["client_ratio_whole"] = median(whole[0]) / median(whole[1]);
  state.counters["server_ratio_whole"] = median(whole[0]) / median(whole[2]);
  state.counters["gtlsserver_cpu_ms"] = median(cpu[0]) * 1000;
  state.counters["ours_client_cpu_ms"] = median(cpu[1]) * 1000;
  state.counters["ours_server_cpu_ms"] = median(cpu[2]) * 1000;
  state.counters["gtlsclient_page_ms"] = median(pages[0]) * 1000;
  state.counters["ours_page_ms"] = median(pages[1]) * 1000;
}
BENCHMARK(BM_Bulk64MiBBesideNgtcp2Tools)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
