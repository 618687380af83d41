#pragma once
// The delivery engine's loopback harness, in process: endpoints on 127.0.0.1 (the QUIC transport,
// or the in-memory seam when a hub is given), a scripted peer that answers every stream it is
// offered by a script of its own and logs the frames it read, and a presence feed whose command
// receiver and event sender stay in the test's hands. Header-only over the peer layer, the
// presence client and the engine's frame I/O.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vantrel/mail/delivery/frame_io.hpp"
#include "vantrel/net/endpoint.hpp"
#include "vantrel/net/presence.hpp"
#include "vantrel/runtime/channel.hpp"
#include "vantrel/runtime/select.hpp"
#include "vantrel/runtime/time.hpp"
#include "vantrel/testing/memory_transport.hpp"

namespace vantrel::testing {

inline std::array<std::uint8_t, 32> endpoint_seed(std::uint8_t b) {
  std::array<std::uint8_t, 32> s{};
  s.fill(b);
  return s;
}

// Admits every peer.
class AdmitEveryone final : public net::PeerPolicy {
 public:
  net::PeerAdmission admission(const net::PublicKey&) const override {
    return net::PeerAdmission::Admit;
  }
};

// Loopback options with short time-outs.
inline net::TransportOptions loopback_options() {
  auto o = net::transport_options_default();
  o.relays.clear();
  o.bind = {net::BindAddress::Kind::Address,
            net::udp::endpoint(net::asio::ip::make_address("127.0.0.1"), 0)};
  o.connect_timeout = std::chrono::milliseconds(500);
  o.handshake_timeout = std::chrono::milliseconds(300);
  o.request_timeout = std::chrono::milliseconds(300);
  return o;
}

// Binds on the calling task's runtime: over `hub` when given, else QUIC on 127.0.0.1.
inline rt::awaitable<net::NetResult<net::Endpoint>> bind_loopback(
    std::uint8_t seed, std::shared_ptr<const net::PeerPolicy> policy, MemoryHub* hub,
    std::shared_ptr<const proto::Clock> hold_clock) {
  net::EndpointEnvironment env;
  if (hub != nullptr) env.binder = hub->binder();
  env.clock = std::move(hold_clock);
  co_return co_await net::bind_endpoint(loopback_options(), endpoint_seed(seed), std::move(policy),
                                        std::move(env));
}

// What a scripted peer does with one stream.
struct StreamScript {
  enum class End : std::uint8_t { Finish, Silent, Reset, Close };
  std::optional<std::size_t> expect_kind;     // the kind of the first frame; another: Status 0
  std::vector<proto::DeliveryFrame> answers;  // written after the first frame was read
  End end = End::Finish;
  std::uint64_t code = 0;  // the reset or close code
};

struct LoggedFrame {
  std::size_t kind = 0;
  std::chrono::steady_clock::time_point at{};
};

// A peer endpoint placed as whatever the test's tables say it is (a contact's, own, pending or
// stranger device). Every stream of every incoming connection takes the next queued script
// (with none queued, the last one again); frames read are logged with their time.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(net::Endpoint endpoint) : s_(std::make_shared<State>()) {
    s_->endpoint = std::move(endpoint);
  }
  const net::Endpoint& endpoint() const { return s_->endpoint; }
  net::PublicKey key() const { return s_->endpoint.quic().public_key(); }
  net::PeerAddr addr() const { return net::endpoint_own_addr(s_->endpoint); }

  void push(StreamScript script) {
    std::lock_guard lock(s_->m);
    s_->scripts.push_back(std::move(script));
  }
  std::vector<LoggedFrame> log() const {
    std::lock_guard lock(s_->m);
    return s_->log;
  }
  std::size_t streams() const { return s_->streams.load(); }

  // Starts serving incoming connections on `rt`.
  void start(const rt::Handle& rt) { auto task = rt.spawn("scripted_peer", serve(s_)); }

 private:
  struct State {
    net::Endpoint endpoint;
    mutable std::mutex m;
    std::deque<StreamScript> scripts;
    StreamScript last;  // repeated once the queue is empty
    std::vector<LoggedFrame> log;
    std::atomic<std::size_t> streams{0};
    std::vector<net::Connection> held;  // kept open while the peer lives
  };

  static StreamScript next_script(State& s) {
    std::lock_guard lock(s.m);
    if (s.scripts.empty()) return s.last;
    s.last = std::move(s.scripts.front());
    s.scripts.pop_front();
    return s.last;
  }

  static rt::awaitable<void> serve(std::shared_ptr<State> s) {
    for (;;) {
      auto item = co_await net::endpoint_accept(s->endpoint);
      if (!item) co_return;
      auto* c = std::get_if<net::Connection>(&*item);
      if (c == nullptr) continue;
      {
        std::lock_guard lock(s->m);
        s->held.push_back(*c);
      }
      if (auto rt = rt::Handle::current())
        auto task = rt->spawn("scripted_connection", connection(s, *c));
    }
  }

  static rt::awaitable<void> connection(std::shared_ptr<State> s, net::Connection c) {
    for (;;) {
      auto stream = co_await net::accept_data_stream(c);
      if (!stream) co_return;
      ++s->streams;
      if (auto rt = rt::Handle::current()) {
        auto task =
            rt->spawn("scripted_stream", one_stream(s, c, std::move(*stream), next_script(*s)));
      }
    }
  }

  static rt::awaitable<void> one_stream(std::shared_ptr<State> s, net::Connection c,
                                        net::FrameStream stream, StreamScript script) {
    mail::DeliveryStream ds =
        mail::frame_with_timeout(std::move(stream), mail::Duration::seconds(10));
    auto first = co_await mail::read_delivery_frame(ds);
    if (!first) co_return;
    {
      std::lock_guard lock(s->m);
      s->log.push_back({first->kind_number(), std::chrono::steady_clock::now()});
    }
    std::vector<proto::DeliveryFrame> answers = std::move(script.answers);
    if (script.expect_kind && *script.expect_kind != first->kind_number()) {
      answers = {proto::delivery_status(proto::StatusCode::of(0))};
    }
    for (const auto& a : answers) {
      auto w = co_await mail::write_delivery_frame(ds, a);
      if (!w) co_return;
    }
    switch (script.end) {
      case StreamScript::End::Finish:
        (void)net::stream_finish(ds.stream);
        break;
      case StreamScript::End::Silent:
        // Holds the stream open without a word until the connection goes.
        co_await net::wait_closed(c, {});
        break;
      case StreamScript::End::Reset:
        ds.stream.send.stream.reset(script.code);
        break;
      case StreamScript::End::Close:
        co_await net::close_with_notice(c, static_cast<std::uint8_t>(script.code));
        break;
    }
  }

  std::shared_ptr<State> s_;
};

// A presence handle whose command receiver and event sender the test holds.
class PresenceFeed {
 public:
  PresenceFeed() {
    auto [ctx, crx] = rt::channel<net::PresenceCommand>(64);
    auto [etx, erx] = rt::channel<net::PresenceEvent>(64);
    handle_ = std::make_shared<net::PresenceHandle>(std::move(ctx), std::move(erx));
    commands_.emplace(std::move(crx));
    events_.emplace(std::move(etx));
  }
  const std::shared_ptr<net::PresenceHandle>& handle() const { return handle_; }
  // Queues an event for the presence handle's reader; false when the queue is full.
  bool push(net::PresenceEvent event) { return events_->try_send(std::move(event)).has_value(); }
  // The next command the engine sent, or none once `within` has passed (the runtime's time).
  rt::awaitable<std::optional<net::PresenceCommand>> next_command(rt::Duration within) {
    auto r = co_await rt::with_timeout(commands_->recv(), within);
    if (!r || !*r) co_return std::nullopt;
    co_return std::move(**r);
  }

 private:
  std::shared_ptr<net::PresenceHandle> handle_;
  std::optional<rt::Receiver<net::PresenceCommand>> commands_;
  std::optional<rt::Sender<net::PresenceEvent>> events_;
};

}  // namespace vantrel::testing
