// The QUIC transport in one process on loopback: two endpoints, real UDP sockets, our TLS.

#include "vantrel/runtime/asio.hpp"

#include <gtest/gtest.h>

// GCC 12 reports Asio 1.74's coroutine frame delete as mismatched once a coroutine is inlined
// into its caller; the frame is allocated and freed by the same class operators.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>

#include "quic_test_runtime.hpp"
#include "transport/tls/handshake.hpp"
#include "vantrel/net/quic_transport.hpp"
#include "vantrel/net/tls_profile.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/runtime/select.hpp"
#include "vantrel/runtime/time.hpp"

namespace vantrel::net::quic {
namespace {

using namespace std::chrono_literals;
using test::later;
using test::Later;
using test::Runtime;
using udp = asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;

std::array<std::uint8_t, 32> seed(std::uint8_t b) {
  std::array<std::uint8_t, 32> s{};
  s.fill(b);
  return s;
}

Deadline in(std::chrono::milliseconds d) { return Clock::now() + d; }

TransportConfig config(std::uint8_t key) {
  TransportConfig c;
  c.secret_key = seed(key);
  c.binding = TransportConfig::Binding::Address;
  c.bind_address = udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  return c;
}

EndpointAddr addr_of(const Endpoint& e) {
  EndpointAddr a;
  a.key = e.public_key();
  a.direct = e.local_addresses();
  return a;
}

struct Pair {
  Runtime rt;
  Endpoint server, client;
  Pair(TransportConfig s = config(2), TransportConfig c = config(1)) {
    auto se = bind_endpoint(rt.ex(), std::move(s));
    auto ce = bind_endpoint(rt.ex(), std::move(c));
    EXPECT_TRUE(se && ce);
    server = *se;
    client = *ce;
  }
  ~Pair() {
    rt.run(server.close());
    rt.run(client.close());
  }
  // Connects and accepts at once; both connections, or the dialler's error.
  Result<std::pair<Connection, Connection>> connect(std::string alpn = std::string(kPeerAlpn)) {
    auto accepted = asio::co_spawn(rt.ex(), accept_one(server), asio::use_future);
    auto c = rt.run(client.connect(addr_of(server), alpn, in_time()));
    if (!c) return std::unexpected(c.error());
    if (accepted.wait_for(20s) != std::future_status::ready)
      return std::unexpected(TransportError{});
    auto s = accepted.get();
    if (!s) return std::unexpected(s.error());
    return std::pair{*c, *s};
  }
  static asio::awaitable<Result<Connection>> accept_one(Endpoint srv) {
    auto in = co_await srv.accept();
    if (!in) co_return std::unexpected(TransportError{TransportErrc::Closed, 0, {}});
    co_return co_await in->accept(in_time());
  }
  static Deadline in_time() { return in(10000ms); }
};

TEST(QuicLoopback, EachSideSeesTheOthersKey) {
  Pair p;
  auto r = p.connect();
  ASSERT_TRUE(r) << r.error().text;
  auto& [c, s] = *r;
  // Neither side knew the other's key beforehand: the accepting side reports whatever key
  // authenticated, and the dialler the key it reached.
  EXPECT_EQ(c.peer_key(), public_key_of(seed(2)));
  EXPECT_EQ(s.peer_key(), public_key_of(seed(1)));
  EXPECT_EQ(c.alpn(), "vantrel/1");
  EXPECT_EQ(c.selected_path().kind, PathKind::Direct);
  EXPECT_EQ(c.selected_path().remote, p.server.local_addresses().front());
}

Bytes pattern(std::size_t n, std::uint8_t salt) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 31 + salt) ^ (i >> 10));
  return b;
}

asio::awaitable<Result<void>> send_and_finish(SendStream send, Bytes data) {
  auto w = co_await send.write_all(data);
  if (!w) co_return w;
  co_return send.finish();
}

// Sends `data` and finishes; returns what the other direction delivered until its end.
asio::awaitable<Result<Bytes>> exchange(BiStream st, Bytes data) {
  auto sender = later(co_await asio::this_coro::executor,
                      send_and_finish(std::move(st.send), std::move(data)));
  Bytes got;
  std::vector<std::uint8_t> buf(70000);
  for (;;) {
    auto n = co_await st.recv.read(buf);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) break;
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  auto w = co_await sender.wait();
  if (!w) co_return std::unexpected(w.error());
  co_return got;
}

struct Job {
  std::size_t size;
  std::uint8_t salt;
};

// The server side of one stream: the first 8 bytes name the job (size, salt); it answers with
// the pattern of the next salt and checks what it got.
asio::awaitable<bool> serve_stream(BiStream st) {
  Bytes head(8);
  std::size_t have = 0;
  while (have < 8) {
    auto n = co_await st.recv.read(std::span(head).subspan(have));
    if (!n || *n == 0) co_return false;
    have += *n;
  }
  std::size_t size = 0;
  for (int k = 0; k < 7; ++k) size |= std::size_t{head[k]} << (8 * k);
  const auto salt = head[7];
  auto got = co_await exchange(std::move(st), pattern(size, static_cast<std::uint8_t>(salt + 1)));
  co_return got&&* got == pattern(size, salt);
}

asio::awaitable<bool> serve_all(Connection s, std::size_t count) {
  std::vector<Later<bool>> done;
  auto ex = co_await asio::this_coro::executor;
  for (std::size_t i = 0; i < count; ++i) {
    auto st = co_await s.accept_bi(in(20000ms));
    if (!st) co_return false;
    done.push_back(later(ex, serve_stream(std::move(*st))));
  }
  bool ok = true;
  for (auto& f : done) ok = (co_await f.wait()) && ok;
  co_return ok;
}

asio::awaitable<bool> run_job(BiStream st, Job j) {
  Bytes head(8);
  for (int k = 0; k < 7; ++k) head[k] = static_cast<std::uint8_t>(j.size >> (8 * k));
  head[7] = j.salt;
  if (!co_await st.send.write_all(head)) co_return false;
  auto got = co_await exchange(std::move(st), pattern(j.size, j.salt));
  co_return got&&* got == pattern(j.size, static_cast<std::uint8_t>(j.salt + 1));
}

asio::awaitable<bool> run_jobs(Connection c, std::vector<Job> jobs) {
  std::vector<Later<bool>> done;
  auto ex = co_await asio::this_coro::executor;
  for (const auto& j : jobs) {
    auto st = co_await c.open_bi(in(5000ms));
    if (!st) co_return false;
    done.push_back(later(ex, run_job(std::move(*st), j)));
  }
  bool ok = true;
  for (auto& f : done) ok = (co_await f.wait()) && ok;
  co_return ok;
}

TEST(QuicLoopback, ConcurrentStreamsAndLargeTransfersArriveByteExact) {
  Pair p;
  auto r = p.connect();
  ASSERT_TRUE(r);
  auto [c, s] = *r;
  std::vector<Job> jobs;
  for (std::uint8_t i = 0; i < 24; ++i) jobs.push_back({512 * 1024 + i * 1000u, i});
  jobs.push_back({64u << 20, 200});  // 64 MiB each way on one stream, beside the others
  auto server_future = asio::co_spawn(p.rt.ex(), serve_all(s, jobs.size()), asio::use_future);
  EXPECT_TRUE(p.rt.run(run_jobs(c, jobs), 120s));
  ASSERT_EQ(server_future.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(server_future.get());
}

// A UDP forwarder between one client and a server on a plain socket, which reads every
// datagram on its own (no UDP_GRO): it notes their number and the largest, and passes them on.
// Towards the server it sends each run of equal datagrams it drained as one segmented send, so
// the server's socket may be handed them coalesced.
class SegmentingForwarder {
 public:
  explicit SegmentingForwarder(udp::endpoint server) : server_port_(server.port()) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    (void)::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    (void)::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    server_ = a;
    server_.sin_port = htons(server_port_);
    thread_ = std::thread([this] { run(); });
  }
  ~SegmentingForwarder() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  udp::endpoint address() const { return {asio::ip::make_address("127.0.0.1"), port_}; }
  std::atomic<std::size_t> datagrams{0}, largest{0}, segmented_sends{0};

 private:
  void run() {
    std::vector<Bytes> to_server;
    Bytes buf(65536);
    while (!stop_) {
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, 20) <= 0) continue;
      for (int i = 0; i < 64; ++i) {
        sockaddr_in from{};
        socklen_t fl = sizeof(from);
        const auto n =
            ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n < 0) break;
        ++datagrams;
        largest = std::max(largest.load(), static_cast<std::size_t>(n));
        if (ntohs(from.sin_port) == server_port_) {
          (void)::sendto(fd_, buf.data(), static_cast<std::size_t>(n), 0,
                         reinterpret_cast<sockaddr*>(&client_), sizeof(client_));
        } else {
          client_ = from;
          to_server.emplace_back(buf.begin(), buf.begin() + n);
        }
      }
      send_runs(to_server);
      to_server.clear();
    }
  }
  void send_runs(const std::vector<Bytes>& d) {
    for (std::size_t i = 0; i < d.size();) {
      std::size_t j = i + 1;
      while (j < d.size() && d[j - 1].size() == d[i].size() && d[j].size() <= d[i].size()) ++j;
      std::vector<iovec> iov;
      for (std::size_t k = i; k < j; ++k)
        iov.push_back({const_cast<std::uint8_t*>(d[k].data()), d[k].size()});
      msghdr h{};
      h.msg_name = &server_;
      h.msg_namelen = sizeof(server_);
      h.msg_iov = iov.data();
      h.msg_iovlen = iov.size();
      union {
        cmsghdr align;
        char bytes[CMSG_SPACE(sizeof(std::uint16_t))];
      } control{};
      if (j - i > 1) {
        h.msg_control = control.bytes;
        h.msg_controllen = sizeof(control.bytes);
        cmsghdr* cm = CMSG_FIRSTHDR(&h);
        cm->cmsg_level = SOL_UDP;
        cm->cmsg_type = UDP_SEGMENT;
        cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        const auto size = static_cast<std::uint16_t>(d[i].size());
        std::memcpy(CMSG_DATA(cm), &size, sizeof(size));
      }
      if (::sendmsg(fd_, &h, 0) > 0 && j - i > 1) ++segmented_sends;
      i = j;
    }
  }
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::uint16_t server_port_;
  sockaddr_in server_{};
  sockaddr_in client_{};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(QuicLoopback, BurstsLeaveAsSinglePacketsAndCoalescedDatagramsAreCutApart) {
  Pair p;
  SegmentingForwarder fwd(p.server.local_addresses().front());
  const EndpointAddr via{p.server.public_key(), std::nullopt, {fwd.address()}};
  auto accepted = asio::co_spawn(p.rt.ex(), Pair::accept_one(p.server), asio::use_future);
  auto c = p.rt.run(p.client.connect(via, std::string(kPeerAlpn), Pair::in_time()));
  ASSERT_TRUE(c) << c.error().text;
  ASSERT_EQ(accepted.wait_for(20s), std::future_status::ready);
  auto s = accepted.get();
  ASSERT_TRUE(s) << s.error().text;
  const std::vector<Job> jobs = {{8u << 20, 7}};  // 8 MiB each way
  auto served = asio::co_spawn(p.rt.ex(), serve_all(*s, jobs.size()), asio::use_future);
  EXPECT_TRUE(p.rt.run(run_jobs(*c, jobs), 60s));
  ASSERT_EQ(served.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(served.get());
  // Every datagram on the wire is one packet (the transport writes at most 1452 bytes), and
  // the server was handed runs that its socket may coalesce.
  EXPECT_GT(fwd.datagrams.load(), 2 * (8u << 20) / 1452);
  EXPECT_LE(fwd.largest.load(), 1452u);
  EXPECT_GT(fwd.segmented_sends.load(), 0u);
}

// A profile beside the product one, for the handshake failures an outside client can cause.
std::shared_ptr<tls::Profile> product_copy(std::uint8_t key) {
  return std::make_shared<tls::Profile>(*tls::product_profile(seed(key), {"vantrel/1"}));
}

class BadSigner final : public tls::Credential {
 public:
  explicit BadSigner(std::shared_ptr<const tls::Credential> real) : real_(std::move(real)) {}
  tls::CertificateType type() const override { return real_->type(); }
  std::vector<tls::Bytes> chain() const override { return real_->chain(); }
  bool supports(std::uint16_t s) const override { return real_->supports(s); }
  std::expected<tls::Bytes, tls::Alert> sign(std::uint16_t s,
                                             std::span<const std::uint8_t>) const override {
    return real_->sign(s, tls::Bytes{'x'});
  }

 private:
  std::shared_ptr<const tls::Credential> real_;
};

TEST(QuicLoopback, HandshakeFailuresReachTheDiallerAsAlerts) {
  struct Case {
    const char* name;
    std::function<void(tls::Profile&)> change_client;
    std::string alpn;
    tls::Alert alert;
  };
  const Case cases[] = {
      {"wrong ALPN", [](tls::Profile&) {}, "h3", tls::Alert::NoApplicationProtocol},
      {"classical-only client", [](tls::Profile& p) { p.groups = {tls::kGroupX25519}; },
       "vantrel/1", tls::Alert::HandshakeFailure},
      {"missing client credential", [](tls::Profile& p) { p.credential = nullptr; }, "vantrel/1",
       tls::Alert::CertificateRequired},
      {"bad CertificateVerify",
       [](tls::Profile& p) {
         p.credential = std::make_shared<BadSigner>(tls::raw_ed25519_credential(seed(1)));
       },
       "vantrel/1", tls::Alert::DecryptError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cp = product_copy(1);
    c.change_client(*cp);
    auto cc = config(1);
    cc.tls = cp;
    Pair p(config(2), std::move(cc));
    auto r = p.connect(c.alpn);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().errc, TransportErrc::Handshake) << r.error().text;
    EXPECT_EQ(r.error().code, static_cast<std::uint64_t>(c.alert));
  }
}

TEST(QuicLoopback, HookRejectionReachesTheDiallerAsApplicationClose) {
  auto sc = config(2);
  std::atomic<int> asked{0};
  sc.after_handshake = [&](const PublicKey& peer) -> std::optional<std::uint64_t> {
    ++asked;
    EXPECT_EQ(peer, public_key_of(seed(1)));
    return 3;
  };
  Pair p(std::move(sc));
  auto r = p.rt.run(p.client.connect(addr_of(p.server), std::string(kPeerAlpn), in(5000ms)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().errc, TransportErrc::Refused);
  EXPECT_EQ(r.error().code, 3u);
  EXPECT_EQ(asked.load(), 1);
}

TEST(QuicLoopback, IdleTimeoutClosesBothSidesAndKeepAliveHolds) {
  {
    auto sc = config(2), cc = config(1);
    sc.idle_timeout = cc.idle_timeout = 300ms;
    sc.keep_alive = cc.keep_alive = 0ms;
    Pair p(std::move(sc), std::move(cc));
    auto r = p.connect();
    ASSERT_TRUE(r);
    auto [c, s] = *r;
    auto rc = p.rt.run(c.closed(in(5000ms)));
    auto rs = p.rt.run(s.closed(in(5000ms)));
    ASSERT_TRUE(rc && rs);
    EXPECT_EQ(rc->kind, CloseReason::Kind::Idle);
    EXPECT_EQ(rs->kind, CloseReason::Kind::Idle);
  }
  {
    auto sc = config(2), cc = config(1);
    sc.idle_timeout = cc.idle_timeout = 300ms;
    cc.keep_alive = 100ms;
    Pair p(std::move(sc), std::move(cc));
    auto r = p.connect();
    ASSERT_TRUE(r);
    auto [c, s] = *r;
    auto held = p.rt.run(c.closed(in(1200ms)));
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().errc, TransportErrc::TimedOut);
    EXPECT_FALSE(s.close_reason().has_value());
  }
}

bool fail_at(int step) {
  ADD_FAILURE() << "step " << step;
  return false;
}

asio::awaitable<bool> stream_codes(Connection c, Connection s) {
  // A read that times out takes nothing: the bytes are there for the next read.
  auto a = co_await c.open_bi();
  if (!a) co_return fail_at(1);
  const Bytes first = {1, 2, 3}, second = {4}, last = {5, 6};
  if (!co_await a->send.write_all(first)) co_return fail_at(2);
  auto b = co_await s.accept_bi(in(5000ms));
  if (!b) co_return fail_at(3);
  Bytes buf(10);
  auto n = co_await b->recv.read(buf, in(5000ms));
  if (!n || *n != 3) co_return fail_at(4);
  auto timed = co_await b->recv.read(buf, in(50ms));
  if (timed || timed.error().errc != TransportErrc::TimedOut) co_return fail_at(5);
  if (!co_await a->send.write_all(second)) co_return fail_at(6);
  n = co_await b->recv.read(buf, in(5000ms));
  if (!n || *n != 1 || buf[0] != 4) co_return fail_at(7);

  // Reset with a code reaches the reader; stop with a code reaches the writer.
  a->send.reset(7);
  auto reset = co_await b->recv.read(buf, in(5000ms));
  if (reset || reset.error().errc != TransportErrc::StreamReset || reset.error().code != 7)
    co_return fail_at(8);
  b->recv.stop(9);

  // A peer that stops reading ends the writer's writes with StreamStopped; its code reaches the
  // writer once the stream has closed.
  {
    auto f = co_await c.open_bi();
    if (!f) co_return fail_at(20);
    if (!f->send.finish()) co_return fail_at(21);
    auto g = co_await s.accept_bi(in(5000ms));
    if (!g) co_return fail_at(22);
    auto end = co_await g->recv.read(buf, in(5000ms));
    if (!end || *end != 0) co_return fail_at(23);
    f->recv.stop(11);
    const Bytes filler(1000, 1);
    Result<std::size_t> w = std::size_t{0};
    for (int i = 0; i < 400 && w; ++i) {
      w = co_await g->send.write(filler, in(5000ms));
      asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    if (w || w.error().errc != TransportErrc::StreamStopped) co_return fail_at(24);
    auto after = co_await g->send.flushed(in(5000ms));
    if (after || after.error().errc != TransportErrc::StreamStopped || after.error().code != 11)
      co_return fail_at(25);
  }

  // A dropped unfinished send stream is finished: the written bytes and then the end arrive.
  {
    auto d = co_await c.open_bi();
    if (!d) co_return fail_at(10);
    if (!co_await d->send.write_all(last)) co_return fail_at(11);
    BiStream dropped = std::move(*d);
    dropped.send = SendStream();
  }
  auto e = co_await s.accept_bi(in(5000ms));
  if (!e) co_return fail_at(12);
  Bytes got;
  for (;;) {
    auto k = co_await e->recv.read(buf, in(5000ms));
    if (!k) co_return fail_at(13);
    if (*k == 0) break;
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*k));
  }
  co_return got == last;
}

TEST(QuicLoopback, StreamCodesDropsAndCancelledReads) {
  Pair p;
  auto r = p.connect();
  ASSERT_TRUE(r);
  Connection conn_c = r->first, conn_s = r->second;
  auto ok = p.rt.run(stream_codes(conn_c, conn_s));
  EXPECT_TRUE(ok);
}

// Twenty streams more than a connection grants its peer at once (256).
constexpr std::size_t kPastTheGrant = 256 + 20;

// The accepting side of streams that bring no data: each is read until a short deadline or its
// end, then dropped; the count of streams taken.
asio::awaitable<std::size_t> drop_after_waiting(Connection s, std::size_t count) {
  std::size_t taken = 0;
  Bytes buf(16);
  while (taken < count) {
    auto st = co_await s.accept_bi(in(30000ms));
    if (!st) break;
    ++taken;
    for (;;) {
      auto n = co_await st->recv.read(buf, in(50ms));
      if (!n || *n == 0) break;
    }
  }
  co_return taken;
}

// A peer opens more streams than its grant, none of which brings what the reader waits for:
// finished at once with no data, or one byte written and then nothing (the reader gives up on
// it). The peer keeps every handle; each stream's credit comes back as it closes, so every open
// succeeds.
asio::awaitable<std::string> open_past_the_grant(Connection c, bool finish_at_once) {
  std::vector<BiStream> held;
  const Bytes one{1};
  for (std::size_t i = 0; i < kPastTheGrant; ++i) {
    auto st = co_await c.open_bi(in(20000ms));
    if (!st) co_return "stream " + std::to_string(i) + ": " + st.error().text;
    bool sent = false;
    if (finish_at_once) {
      sent = bool(st->send.finish());
    } else {
      auto wrote = co_await st->send.write_all(one);
      sent = bool(wrote);
    }
    if (!sent) co_return "write " + std::to_string(i);
    held.push_back(std::move(*st));
  }
  co_return "";
}

TEST(QuicLoopback, StreamsThatBringNoDataGiveTheirCreditBack) {
  for (bool finish_at_once : {true, false}) {
    SCOPED_TRACE(finish_at_once ? "finished at once" : "one byte, then nothing");
    Pair p;
    auto r = p.connect();
    ASSERT_TRUE(r);
    auto [c, s] = *r;
    auto server = asio::co_spawn(p.rt.ex(), drop_after_waiting(s, kPastTheGrant), asio::use_future);
    EXPECT_EQ(p.rt.run(open_past_the_grant(c, finish_at_once)), "");
    ASSERT_EQ(server.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(server.get(), kPastTheGrant);
  }
}

// Under the runtime: a wait that a time-out or an abort cancels ends at once and takes nothing.
// with_timeout answers its time-out, or the wait's own TimedOut when the cancelled wait ended
// before the race was settled.
template <class T>
bool timed_out(const std::expected<Result<T>, rt::TimedOut>& r) {
  return !r.has_value() || (!r->has_value() && r->error().errc == TransportErrc::TimedOut);
}

asio::awaitable<Result<BiStream>> accept_cancellable(Connection s) {
  co_return co_await rt::cancellable(s, s.accept_bi());
}

asio::awaitable<std::string> waits_yield_to_the_runtime(Connection c, Connection s) {
  auto out = co_await c.open_bi();
  if (!out) co_return "open";
  const std::uint8_t a = 'a';
  if (!co_await out->send.write_all(std::span(&a, 1))) co_return "write";
  auto peer = co_await s.accept_bi(in(5000ms));
  if (!peer) co_return "accept";
  Bytes buf(64);
  if (auto n = co_await peer->recv.read(buf, in(5000ms)); !n || *n != 1) co_return "first byte";

  // A read under with_timeout, with nothing to read, yields at the time-out.
  const auto started = Clock::now();
  auto timed = co_await rt::with_timeout(rt::cancellable(peer->recv, peer->recv.read(buf)), 50ms);
  if (!timed_out(timed)) co_return "read under with_timeout did not time out";
  if (Clock::now() - started > 2s) co_return "read under with_timeout was slow to yield";
  // What arrives next is all there for the next read.
  const Bytes hello = {'h', 'e', 'l', 'l', 'o'};
  if (!co_await out->send.write_all(hello) || !out->send.finish()) co_return "write hello";
  Bytes got;
  for (;;) {
    auto n = co_await peer->recv.read(buf, in(5000ms));
    if (!n) co_return "read hello";
    if (*n == 0) break;
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  if (got != hello) co_return "bytes lost to the cancelled read";

  // A task aborted in accept_bi ends at once; the stream that comes next is the next accept's.
  auto task = rt::spawn("accept", accept_cancellable(s));
  co_await rt::sleep(50ms);
  task.abort();
  auto joined = co_await rt::with_timeout(task.join(), 2s);
  if (!joined) co_return "aborted accept_bi did not yield";
  auto again = co_await c.open_bi();
  if (!again || !co_await again->send.write_all(std::span(&a, 1))) co_return "second stream";
  auto next = co_await s.accept_bi(in(5000ms));
  if (!next) co_return "the aborted accept took the stream";
  if (auto n = co_await next->recv.read(buf, in(5000ms)); !n || *n != 1) co_return "its byte";

  // The same for the closed wait of the connection (and, below, the endpoint's accept).
  auto closed = co_await rt::with_timeout(rt::cancellable(c, c.closed()), 50ms);
  if (!timed_out(closed)) co_return "closed under with_timeout did not time out";
  co_return "";
}

TEST(QuicLoopback, WaitsYieldToRuntimeTimeoutsAndAborts) {
  // The runtime outlives the endpoints: a wait it gave up on can still complete on the
  // endpoints' thread, and that completion is handed to the runtime's strand.
  rt::Runtime runtime(rt::workers(2));
  Pair p;
  auto r = p.connect();
  ASSERT_TRUE(r);
  EXPECT_EQ(rt::block_on(runtime.handle(), waits_yield_to_the_runtime(r->first, r->second)), "");
  auto accepting = rt::block_on(runtime.handle(), [](Endpoint e) -> asio::awaitable<bool> {
    auto got = co_await rt::with_timeout(rt::cancellable(e, e.accept()), 50ms);
    co_return !got.has_value() || !got->has_value();
  }(p.server));
  EXPECT_TRUE(accepting);
}

// Anyone can send the endpoint anything: empty or stray datagrams are dropped and the endpoint
// carries on.
TEST(QuicLoopback, EmptyAndStrayDatagramsAreDropped) {
  Pair p;
  asio::io_context io;
  udp::socket stray(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto to = p.server.local_addresses().front();
  const Bytes junk(1300, 0xc3);
  const Bytes short_header(60, 0x41);
  stray.send_to(asio::buffer(junk.data(), 0), to);
  stray.send_to(asio::buffer(junk), to);
  stray.send_to(asio::buffer(short_header), to);
  stray.send_to(asio::buffer(junk.data(), 0), to);
  std::this_thread::sleep_for(50ms);
  auto r = p.connect();
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->first.peer_key(), p.server.public_key());
}

TEST(QuicLoopback, EndpointCloseEndsEveryWait) {
  Pair p;
  auto r = p.connect();
  ASSERT_TRUE(r);
  auto [c, s] = *r;
  auto pending_accept = asio::co_spawn(p.rt.ex(), p.server.accept(), asio::use_future);
  auto pending_stream = asio::co_spawn(p.rt.ex(), s.accept_bi(), asio::use_future);
  auto pending_closed = asio::co_spawn(p.rt.ex(), c.closed(), asio::use_future);
  p.rt.run(p.server.close());
  ASSERT_EQ(pending_accept.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(pending_accept.get().has_value());
  ASSERT_EQ(pending_stream.wait_for(5s), std::future_status::ready);
  auto st = pending_stream.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().errc, TransportErrc::Closed);
  // The dialler hears the close with code 0.
  ASSERT_EQ(pending_closed.wait_for(5s), std::future_status::ready);
  auto why = pending_closed.get();
  ASSERT_TRUE(why);
  EXPECT_EQ(why->kind, CloseReason::Kind::Application);
  EXPECT_TRUE(why->by_peer);
  EXPECT_EQ(why->code, 0u);
}

TEST(QuicLoopback, BindRefusesUnusableSettings) {
  Runtime rt;
  struct Case {
    const char* name;
    std::function<void(TransportConfig&)> change;
    TransportErrc errc;
    std::string text;
  };
  const Case cases[] = {
      {"an address this host lacks",
       [](TransportConfig& c) {
         c.bind_address = udp::endpoint(asio::ip::make_address("192.0.2.1"), 0);
       },
       TransportErrc::Config, "bind address"},
      {"a relay URL that is not https",
       [](TransportConfig& c) {
         c.relays = {{"ftp://relay.example", {}}};
       },
       TransportErrc::Config, "relay URL"},
      {"a relay URL without a host",
       [](TransportConfig& c) {
         c.relays = {{"https://", {}}};
       },
       TransportErrc::Config, "relay URL"},
      {"no application protocol", [](TransportConfig& c) { c.alpns.clear(); },
       TransportErrc::Config, "application protocols"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = config(1);
    c.change(cfg);
    auto e = bind_endpoint(rt.ex(), std::move(cfg));
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().errc, c.errc);
    EXPECT_EQ(e.error().text, c.text);
  }
}

}  // namespace
}  // namespace vantrel::net::quic
