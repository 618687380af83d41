/*
 * Gives peer tests a `World` that owns the runtime, the endpoints bound through it and the clock
 * they share. The constructor chooses the transport once; `bind` then makes full endpoints under a
 * policy, while `bind_raw` makes bare ones that do not follow the peer layer's rules. Tests drive
 * coroutines with `World::run`, and the destructor closes what was bound while the runtime still
 * exists. Identities come from a single byte, so a test can name a key without binding it.
 */
#pragma once
// Endpoints for the peer layer's tests: a runtime, the seam (in memory, or the QUIC transport on
// 127.0.0.1), a table policy, short time-outs, and a manual clock for the failed-dial hold.

#include "vantrel/runtime/asio.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "vantrel/net/endpoint.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/testing/memory_transport.hpp"

namespace vantrel::net::test {

using namespace std::chrono_literals;

// Waits until `cond` holds; false after `limit`.
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = 5000ms) {
  // The condition is tested before the time, so it runs at least once and one that turns true
  // during the last sleep still counts. It runs on the calling thread, so what it reads must be
  // safe to share with the workers.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

inline std::array<std::uint8_t, 32> seed(std::uint8_t b) {
  std::array<std::uint8_t, 32> s{};
  s.fill(b);
  return s;
}
// Gives the public key that `bind(b, ...)` would have, because both start from `seed(b)`.
inline PublicKey key_of(std::uint8_t b) { return quic::public_key_of(seed(b)); }

// A deadline `d` from now.
inline Deadline in(std::chrono::milliseconds d) { return deadline_after(d); }

// Admission by table; keys not in it get `otherwise`.
class TablePolicy final : public PeerPolicy {
 public:
  explicit TablePolicy(PeerAdmission otherwise = PeerAdmission::Admit) : otherwise_(otherwise) {}
  PeerAdmission admission(const PublicKey& key) const override {
    // Admission can be asked for on a runtime worker while the test thread calls `set`, so both
    // take the lock.
    std::lock_guard lock(m_);
    auto it = table_.find(key);
    return it == table_.end() ? otherwise_ : it->second;
  }
  void set(const PublicKey& key, PeerAdmission a) {
    std::lock_guard lock(m_);
    table_[key] = a;
  }

 private:
  mutable std::mutex m_;
  std::map<PublicKey, PeerAdmission> table_;
  PeerAdmission otherwise_;
};

inline TransportOptions fast_options() {
  auto o = transport_options_default();
  // Port 0 lets the system pick a free port, so several endpoints can run side by side.
  o.bind = {BindAddress::Kind::Address, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  o.connect_timeout = 2000ms;
  o.handshake_timeout = 300ms;
  o.request_timeout = 300ms;
  return o;
}

inline quic::TransportConfig raw_config(std::uint8_t key) {
  quic::TransportConfig c;
  c.secret_key = seed(key);
  c.binding = quic::TransportConfig::Binding::Address;
  c.bind_address = udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  return c;
}

struct World {
  explicit World(bool memory = true) {
    // A null `hub` means the QUIC transport; `environment` and `bind_raw` both decide by it.
    if (memory) hub = std::make_unique<testing::MemoryHub>(rt.handle().io_context().get_executor());
  }
  ~World() {
    for (auto& e : endpoints) run(close_endpoint(e));
    for (auto& e : raw) run(e.close());
  }

  template <class T>
  T run(asio::awaitable<T> a) {
    // Blocks the calling thread until the coroutine ends, so call it from the test thread and not
    // from a worker.
    return rt::block_on(rt.handle(), std::move(a));
  }

  EndpointEnvironment environment() {
    EndpointEnvironment env;
    if (hub) env.binder = hub->binder();
    // All endpoints of one `World` share this clock, so moving it affects each of them.
    env.clock = clock;
    return env;
  }
  Endpoint bind(std::uint8_t key, std::shared_ptr<TablePolicy> policy,
                TransportOptions options = fast_options()) {
    auto e = run(bind_endpoint(std::move(options), seed(key), std::move(policy), environment()));
    EXPECT_TRUE(e) << (e ? "" : describe(e.error()));
    // The failure is already recorded; the test goes on with an empty endpoint, which is not kept
    // for closing.
    if (!e) return {};
    endpoints.push_back(*e);
    return *e;
  }
  // A bare seam endpoint, for a peer that breaks the rules.
  quic::Endpoint bind_raw(std::uint8_t key, quic::TransportConfig c) {
    // The `key` argument replaces whatever secret key the configuration held.
    c.secret_key = seed(key);
    auto e = hub ? hub->bind(std::move(c))
                 : quic::bind_endpoint(rt.handle().io_context().get_executor(), std::move(c));
    EXPECT_TRUE(e);
    raw.push_back(*e);
    return *e;
  }
  quic::Endpoint bind_raw(std::uint8_t key) { return bind_raw(key, raw_config(key)); }

  // Declared first so that it is destroyed last: the endpoints and the hub below go away while the
  // runtime still exists.
  rt::Runtime rt{rt::workers(4)};
  std::shared_ptr<proto::ManualClock> clock = std::make_shared<proto::ManualClock>();
  std::unique_ptr<testing::MemoryHub> hub;
  std::vector<Endpoint> endpoints;
  std::vector<quic::Endpoint> raw;
};

inline PeerAddr addr_of(const Endpoint& e) {
  auto own = endpoint_own_addr(e);
  return own;
}
inline PeerAddr addr_of(const quic::Endpoint& e) {
  PeerAddr a = peer_addr_new(e.public_key());
  a.direct = e.local_addresses();
  return a;
}

// Dials `target` bare and sends one request frame: the peer's verdict.
inline asio::awaitable<Timed<Done>> send_request(Endpoint a, PeerAddr target, Bytes payload) {
  auto c = co_await connect_peer(a, std::move(target));
  if (!c) co_return c.error();
  co_return co_await await_peer_close(*c, std::move(payload), deadline_after(5s));
}

inline Bytes pattern(std::size_t n, std::uint8_t salt) {
  Bytes b(n);
  // The first term repeats every 256 bytes, so the XOR with the 512-byte block number makes
  // neighbouring blocks differ. With salt 3, byte 0 is 3 and byte 512 is 2, so swapped or lost
  // blocks show up in a comparison.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 13 + salt) ^ (i >> 9));
  return b;
}

}  // namespace vantrel::net::test
