// Interoperability with outside QUIC code: ngtcp2's example server and client (GnuTLS, classical
// X25519) over the X.509 test profile, and their refusal by the product profile.

#include "vantrel/runtime/asio.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "quic_test_runtime.hpp"
#include "vantrel/net/quic_transport.hpp"
#include "vantrel/testing/http3_minimal.hpp"
#include "vantrel/testing/x509_credentials.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// POSIX leaves this declaration to the program. The constructor of Process passes it on, so
// children inherit the test's environment.
extern char** environ;

namespace vantrel::net::quic {
namespace {

using namespace std::chrono_literals;
using test::in_ci;
using test::Runtime;
using udp = asio::ip::udp;
namespace fs = std::filesystem;
using testing::CertKey;

// This has to be a macro: FAIL and GTEST_SKIP return from the function they expand in, so the test
// body itself ends here. A missing program fails the test in CI and skips it elsewhere.
#define REQUIRE_PROGRAM(path)                                                             \
  do {                                                                                    \
    if (!fs::exists(path)) {                                                              \
      if (in_ci()) FAIL() << path << " is missing (install ngtcp2-client ngtcp2-server)"; \
      GTEST_SKIP() << path << " is missing (install ngtcp2-client ngtcp2-server)";        \
    }                                                                                     \
  } while (0)

// An outside program, stopped by its PID.
class Process {
 public:
  // The strings are taken by value because posix_spawn wants mutable char pointers. Those pointers
  // lead into argv, which lives until the constructor ends. The first string must be a path, as
  // posix_spawn does not search PATH.
  explicit Process(std::vector<std::string> argv, const fs::path& log) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    // The argument array has to end with a null pointer.
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // O_TRUNC makes each new process start its log afresh, so a log that is still needed must be
    // read before the next start.
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // File actions run in the order they were added: descriptor 1 already points at the log here,
    // so stderr joins stdout in it.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    // On failure the PID is reset to -1, the value by which started(), wait() and stop() recognise
    // that there is no child.
    if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Process() { stop(); }
  // Waits for the program to end by itself; its exit status, or -1 at the deadline.
  int wait(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
      int status = 0;
      // With WNOHANG the call returns 0 while the child still runs, so the loop polls every 10 ms
      // instead of blocking past the limit.
      const pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        // Once reaped, the PID may be given to another process. Forgetting it keeps a later stop()
        // from signalling that one.
        pid_ = -1;
        // Death by a signal is reported as shells do: SIGTERM, 15, gives 143, which cannot be
        // confused with the -1 of a deadline.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      // The deadline is checked after waitpid, so even a limit of 0 ms polls the child once.
      if (std::chrono::steady_clock::now() >= until) return -1;
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }
  // Blocks until the child is gone and reaped, so its log no longer grows once this returns. It
  // does nothing after an earlier stop() or a wait() that saw the end, which lets the destructor
  // call it every time.
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// Binding to port 0 lets the kernel choose. The socket closes on return, so the number is not
// reserved for the caller.
std::uint16_t free_udp_port() {
  asio::io_context io;
  udp::socket s(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return s.local_endpoint().port();
}

// In the tests this is declared before any Process, so it is destroyed after them and the
// directory goes only when the programs using it have stopped.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp writes the chosen name over the X's, so the template must be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/vantrel-quic-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

void write_file(const fs::path& p, const std::string& text) {
  // The temporary stream is flushed and closed at the end of this statement, so a program started
  // afterwards finds the whole file.
  std::ofstream(p, std::ios::binary) << text;
}

// A file that cannot be opened reads as an empty string, so a missing download shows up as a
// failed comparison with the expected body.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The alphabet repeated over n bytes: index 25 is 'z', index 26 is 'a' again. It is printable and
// the same on every call.
Bytes page(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>('a' + i % 26);
  return b;
}

TransportConfig outside_config(std::shared_ptr<tls::Profile> profile) {
  TransportConfig c;
  c.secret_key.fill(9);
  c.binding = TransportConfig::Binding::Address;
  // Port 0 again: a test that needs the real port reads it from local_addresses() after binding.
  c.bind_address = udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  c.alpns = {"h3"};
  c.tls = std::move(profile);
  return c;
}

asio::awaitable<Result<testing::h3::Response>> fetch(Endpoint ep, std::uint16_t port,
                                                     std::string path) {
  EndpointAddr target;
  target.direct = {udp::endpoint(asio::ip::make_address("127.0.0.1"), port)};
  // The server may still be starting: dial again until it answers or the time is up.
  Result<Connection> c = std::unexpected(TransportError{});
  const auto until = Clock::now() + 10s;
  while (Clock::now() < until) {
    c = co_await ep.connect(target, "h3", Clock::now() + 1s);
    // A handshake error means the server did answer, so dialling again would not help; other
    // errors are retried until the 10 s are up. As one dial may take 1 s, the loop can overrun
    // slightly.
    if (c || c.error().errc == TransportErrc::Handshake) break;
  }
  if (!c) co_return std::unexpected(c.error());
  auto r =
      co_await testing::h3::get(*c, "127.0.0.1:" + std::to_string(port), path, Clock::now() + 20s);
  // The response is already held in r, so the connection is closed whether or not the fetch
  // succeeded.
  c->close(0);
  co_return r;
}

TEST(QuicInteropE2e, OurClientFetchesFromNgtcp2Server) {
  REQUIRE_PROGRAM("/usr/sbin/gtlsserver");
  TempDir dir;
  const auto cert = testing::make_test_certificate(CertKey::Ed25519);
  write_file(dir.path / "cert.pem", cert.cert_pem);
  write_file(dir.path / "key.pem", cert.key_pem);
  fs::create_directory(dir.path / "htdocs");
  // 300 KiB, which is 307,200 bytes and so far more than one packet holds.
  const Bytes body = page(300 * 1024);
  write_file(dir.path / "htdocs" / "page.html", std::string(body.begin(), body.end()));
  const auto client_cert = testing::make_test_certificate(CertKey::Ed25519);

  struct Case {
    const char* name;
    std::vector<std::string> flags;
    bool client_credential;
  };
  const Case cases[] = {
      {"plain", {}, false},
      {"with Retry", {"-V"}, false},
      {"client certificate asked", {"--verify-client"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The port is free when it is picked, but another program can take it before the server
    // binds it; the server then ends at once, and the case runs again on another port.
    Result<testing::h3::Response> r = std::unexpected(TransportError{});
    std::string server_log;
    for (int attempt = 0; attempt < 3; ++attempt) {
      const auto port = free_udp_port();
      std::vector<std::string> argv = {"/usr/sbin/gtlsserver", "-q", "-d",
                                       (dir.path / "htdocs").string()};
      argv.insert(argv.end(), c.flags.begin(), c.flags.end());
      argv.insert(argv.end(), {"127.0.0.1", std::to_string(port), (dir.path / "key.pem").string(),
                               (dir.path / "cert.pem").string()});
      // Scoped to one attempt: leaving the loop by break also stops the server, before the next
      // case starts its own.
      Process server(argv, dir.path / "server.log");
      ASSERT_TRUE(server.started());
      Runtime rt;
      auto ep = bind_endpoint(
          rt.ex(),
          outside_config(testing::x509_profile(
              {tls::kGroupX25519}, {"h3"},
              c.client_credential ? testing::x509_credential(client_cert) : nullptr, false)));
      ASSERT_TRUE(ep);
      r = rt.run(fetch(*ep, port, "/page.html"));
      rt.run(ep->close());
      if (r) break;
      // This must come before stop(), which clears the PID and would make wait() answer -1. A
      // status of 0 or more means the server ended by itself.
      const bool server_ended = server.wait(0ms) >= 0;
      server.stop();
      // Read after stop(), when the log is complete, and before another attempt truncates it.
      server_log = read_text(dir.path / "server.log");
      // A server that was still running had not lost its port, so the failure is a real one and is
      // not retried.
      if (!server_ended) break;
    }
    ASSERT_TRUE(r) << transport_errc_name(r.error().errc) << " " << r.error().code << " "
                   << r.error().text << "\nthe server's log:\n"
                   << server_log.substr(0, 4000);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, body);
  }
}

// Accepts until the endpoint closes. Handshakes are awaited one at a time, while each established
// connection is served in its own coroutine. The outcome of the first handshake, success or
// failure, goes to the promise, and the refusal test relies on receiving the failure.
asio::awaitable<void> serve_h3(Endpoint ep, Bytes body,
                               std::shared_ptr<std::promise<Result<Connection>>> first) {
  bool told = false;
  for (;;) {
    auto in = co_await ep.accept();
    if (!in) co_return;
    auto c = co_await in->accept(Clock::now() + 10s);
    // A promise can be set only once; a second set_value would throw, so later connections are
    // served without being reported.
    if (!told) {
      first->set_value(c);
      told = true;
    }
    if (c)
      asio::co_spawn(co_await asio::this_coro::executor, testing::h3::serve(*c, body),
                     asio::detached);
  }
}

// Both passes run the same client command against a fresh runtime and endpoint, so only the
// server's profile differs between the download and the refusal.
TEST(QuicInteropE2e, Ngtcp2ClientFetchesFromOurServerAndTheProductProfileRefusesIt) {
  REQUIRE_PROGRAM("/usr/bin/gtlsclient");
  TempDir dir;
  const auto server_cert = testing::make_test_certificate(CertKey::Ed25519);
  const auto client_cert = testing::make_test_certificate(CertKey::Ed25519);
  write_file(dir.path / "ckey.pem", client_cert.key_pem);
  write_file(dir.path / "ccert.pem", client_cert.cert_pem);
  const Bytes body = page(200 * 1024);

  for (bool product : {false, true}) {
    SCOPED_TRACE(product ? "product profile" : "X.509 profile");
    Runtime rt;
    TransportConfig cfg = outside_config(testing::x509_profile(
        {tls::kGroupX25519}, {"h3"}, testing::x509_credential(server_cert), true));
    if (product) {
      cfg.tls = nullptr;   // the product profile: hybrid group only, raw keys, "vantrel/1"
      cfg.alpns = {"h3"};  // even with the protocol it asks for, the key exchange fails
    }
    auto ep = bind_endpoint(rt.ex(), std::move(cfg));
    ASSERT_TRUE(ep);
    const auto port = ep->local_addresses().front().port();
    auto first = std::make_shared<std::promise<Result<Connection>>>();
    auto first_conn = first->get_future();
    asio::co_spawn(rt.ex(), serve_h3(*ep, body, first), asio::detached);
    fs::create_directories(dir.path / "dl");
    Process client({"/usr/bin/gtlsclient", "-q", "--exit-on-all-streams-close", "--download",
                    (dir.path / "dl").string(), "--key", (dir.path / "ckey.pem").string(), "--cert",
                    (dir.path / "ccert.pem").string(), "127.0.0.1", std::to_string(port),
                    "https://127.0.0.1:" + std::to_string(port) + "/index.html"},
                   dir.path / "client.log");
    ASSERT_TRUE(client.started());
    // 20 s outlasts the 10 s that serve_h3 allows a handshake, so a stalled one arrives as an
    // error in the future.
    ASSERT_EQ(first_conn.wait_for(20s), std::future_status::ready);
    auto c = first_conn.get();
    if (product) {
      ASSERT_FALSE(c);
      EXPECT_EQ(c.error().errc, TransportErrc::Handshake);
      // For a handshake error the code holds the TLS alert. The client offers no group the product
      // profile accepts, hence HandshakeFailure.
      EXPECT_EQ(c.error().code, static_cast<std::uint64_t>(tls::Alert::HandshakeFailure));
      client.stop();
    } else {
      ASSERT_TRUE(c) << c.error().text;
      // Waiting for the exit comes before reading the file, so the download is finished. The
      // client ends by itself because of --exit-on-all-streams-close.
      EXPECT_EQ(client.wait(20s), 0);
      const std::string text = read_text(dir.path / "dl" / "index.html");
      EXPECT_EQ(Bytes(text.begin(), text.end()), body);
    }
    // Closing the endpoint makes the pending accept() return empty, which ends serve_h3 while the
    // runtime still exists.
    rt.run(ep->close());
  }
}

}  // namespace
}  // namespace vantrel::net::quic

namespace vantrel::net::quic {
namespace {

// Headless chromium fetches a page over QUIC from our server with the browser profile: an
// ECDSA certificate, ALPN "h3", no client credential, and the hybrid group alone. Our server
// accepts only a 1,216-byte X25519MLKEM768 share, so a page that arrives proves chromium sent
// one.
TEST(QuicBrowserE2e, ChromiumFetchesOverHybridQuic) {
  REQUIRE_PROGRAM("/usr/bin/chromium");
  TempDir dir;
  const auto cert = testing::make_test_certificate(CertKey::EcdsaP256);
  const std::string marker = "vantrel-hybrid-page-arrived";
  const std::string html = "<html><body><p id=\"m\">" + marker + "</p></body></html>";
  Runtime rt;
  auto profile = testing::x509_profile({tls::kGroupX25519MlKem768}, {"h3"},
                                       testing::x509_credential(cert), false);
  auto ep = bind_endpoint(rt.ex(), outside_config(profile));
  ASSERT_TRUE(ep);
  const auto port = ep->local_addresses().front().port();
  auto first = std::make_shared<std::promise<Result<Connection>>>();
  auto first_conn = first->get_future();
  asio::co_spawn(rt.ex(), serve_h3(*ep, Bytes(html.begin(), html.end()), first), asio::detached);
  const std::string origin = "127.0.0.1:" + std::to_string(port);
  // Forcing QUIC on this origin matters because the test has no TCP listener to fall back on. The
  // certificate is accepted through the hash of its public key, a switch chromium honours only
  // together with --user-data-dir. --dump-dom prints the loaded page to stdout, and so into the
  // log.
  Process browser({"/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu",
                   "--user-data-dir=" + (dir.path / "profile").string(), "--enable-quic",
                   "--origin-to-force-quic-on=" + origin,
                   "--ignore-certificate-errors-spki-list=" + cert.spki_sha256_base64, "--dump-dom",
                   "https://" + origin + "/"},
                  dir.path / "chromium.log");
  ASSERT_TRUE(browser.started());
  // chromium exits 0 even when the load fails: the page's marker is the proof.
  EXPECT_EQ(browser.wait(90s), 0);
  // The browser has finished by now, so the first handshake should be settled already and a short
  // wait is enough.
  ASSERT_EQ(first_conn.wait_for(5s), std::future_status::ready);
  auto c = first_conn.get();
  ASSERT_TRUE(c) << transport_errc_name(c.error().errc) << " " << c.error().code;
  EXPECT_EQ(c->alpn(), "h3");
  // The log mixes the dumped page with chromium's own messages, so the marker is searched for
  // instead of comparing the whole text.
  const std::string out = read_text(dir.path / "chromium.log");
  EXPECT_NE(out.find(marker), std::string::npos) << out.substr(0, 2000);
  rt.run(ep->close());
}

}  // namespace
}  // namespace vantrel::net::quic

#undef REQUIRE_PROGRAM
