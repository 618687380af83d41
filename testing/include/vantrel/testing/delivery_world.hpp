#pragma once
// The delivery engine's loopback harness, in process: endpoints on 127.0.0.1 (the QUIC transport,
// or the in-memory seam when a hub is given), a scripted peer that answers every stream it is
// offered by a script of its own and logs the frames it read, a presence feed whose command
// receiver and event sender stay in the test's hands, and a world of two accounts of two devices
// with real keys, stores and engines. Header-only over the peer layer, the presence client and
// the engine; for test executables (it uses the store fixture).

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "vantrel/crypto/delivery/receipt.hpp"
#include "vantrel/mail/delivery/connections.hpp"
#include "vantrel/mail/delivery/engine_peers.hpp"
#include "vantrel/mail/delivery/frame_io.hpp"
#include "vantrel/mail/delivery/inbound.hpp"
#include "vantrel/mail/delivery/peer_admission.hpp"
#include "vantrel/mail/delivery/receive.hpp"
#include "vantrel/mail/store/sessions.hpp"
#include "vantrel/net/endpoint.hpp"
#include "vantrel/net/presence.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/runtime/channel.hpp"
#include "vantrel/runtime/notify.hpp"
#include "vantrel/runtime/select.hpp"
#include "vantrel/runtime/time.hpp"
#include "vantrel/testing/key_accounts.hpp"
#include "vantrel/testing/memory_transport.hpp"
#include "vantrel/testing/store_fixture.hpp"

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

// Binds on the calling task's runtime with the Ed25519 seed `seed`: over `hub` when given, else
// QUIC on 127.0.0.1; with `options` (the loopback options unless given).
inline rt::awaitable<net::NetResult<net::Endpoint>> bind_loopback(
    std::array<std::uint8_t, 32> seed, std::shared_ptr<const net::PeerPolicy> policy,
    MemoryHub* hub, std::shared_ptr<const proto::Clock> hold_clock,
    net::TransportOptions options = loopback_options()) {
  net::EndpointEnvironment env;
  if (hub != nullptr) env.binder = hub->binder();
  env.clock = std::move(hold_clock);
  co_return co_await net::bind_endpoint(std::move(options), seed, std::move(policy),
                                        std::move(env));
}
// The same with a seed of 32 times the byte `seed`.
inline rt::awaitable<net::NetResult<net::Endpoint>> bind_loopback(
    std::uint8_t seed, std::shared_ptr<const net::PeerPolicy> policy, MemoryHub* hub,
    std::shared_ptr<const proto::Clock> hold_clock,
    net::TransportOptions options = loopback_options()) {
  co_return co_await bind_loopback(endpoint_seed(seed), std::move(policy), hub,
                                   std::move(hold_clock), std::move(options));
}

// What a scripted peer does with one stream.
struct StreamScript {
  enum class End : std::uint8_t { Finish, Silent, Reset, Close };
  // A receipt for the message of the first frame, written after `answers`: the right one, one
  // for another item, a read receipt, or one signed by a key that is not the device's.
  enum class Receipt : std::uint8_t { None, Right, OtherItem, ReadKind, WrongSigner };
  std::optional<std::size_t> expect_kind;     // the kind of the first frame; another: Status 0
  std::vector<proto::DeliveryFrame> answers;  // written after the first frame was read
  End end = End::Finish;
  std::uint64_t code = 0;  // the reset or close code
  Receipt receipt = Receipt::None;
  // A message header's content frames are read (and logged) before anything is answered.
  bool read_content = false;
  // Every frame is read (and logged) until the other side finishes, then the answers go.
  bool read_to_end = false;
  // Answers wait until the test releases this gate (`ScriptedPeer::release`).
  std::optional<std::size_t> gate{};
};

struct LoggedFrame {
  std::size_t kind = 0;
  std::chrono::steady_clock::time_point at{};
  std::size_t stream = 0;  // the peer's count of incoming streams when it was opened, from 1
};

// What the scripted peer's own dial made of its frames.
struct DialOutcome {
  std::optional<net::NetError> failed;  // the dial or opening the stream failed
  net::Connection connection;
  std::vector<proto::DeliveryFrame> answers;
  std::optional<mail::DeliveryError> end;  // how reading ended (StreamEnded: a clean end)
};

// A peer endpoint placed as whatever the test's tables say it is (a contact's, own, pending or
// stranger device). Every stream of every incoming connection takes the next queued script
// (with none queued, the last one again); frames read are logged with their time. Receipts are
// signed with the keys given by `sign_as`.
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
  // The keys and device id receipts are signed as, and the clock of their time.
  void sign_as(std::shared_ptr<const crypto::DeviceKeySet> keys, proto::DeviceId device,
               std::shared_ptr<const proto::Clock> clock) {
    std::lock_guard lock(s_->m);
    s_->keys = std::move(keys);
    s_->device = device;
    s_->clock = std::move(clock);
  }
  // Lets the answers of the streams waiting on `gate` (or the next one to wait on it) go.
  void release(std::size_t gate) { gate_of(*s_, gate)->notify_all_and_keep(); }

  // Starts serving incoming connections on `rt`.
  void start(const rt::Handle& rt) { auto task = rt.spawn("scripted_peer", serve(s_)); }

  // Dials `to`, opens a stream, writes `frames`, finishes the sending half when `finish`, and
  // reads answers until the stream ends or fails (each read waits at most `within`).
  rt::awaitable<DialOutcome> dial(net::PeerAddr to, std::vector<proto::DeliveryFrame> frames,
                                  bool finish = true,
                                  mail::Duration within = mail::Duration::seconds(10)) const {
    return dial_from(s_, std::move(to), std::move(frames), finish, within);
  }
  // The same on a connection already open.
  static rt::awaitable<DialOutcome> exchange(net::Connection c,
                                             std::vector<proto::DeliveryFrame> frames,
                                             bool finish = true,
                                             mail::Duration within = mail::Duration::seconds(10)) {
    DialOutcome out;
    out.connection = c;
    auto stream = co_await net::open_stream(c);
    if (!stream) {
      out.failed = stream.error();
      co_return out;
    }
    mail::DeliveryStream ds = mail::frame_with_timeout(std::move(*stream), within);
    for (const auto& f : frames) {
      auto w = co_await mail::write_delivery_frame(ds, f);
      if (!w) {
        out.end = w.error();
        co_return out;
      }
    }
    if (finish) (void)net::stream_finish(ds.stream);
    for (;;) {
      auto r = co_await mail::read_delivery_frame(ds);
      if (!r) {
        out.end = r.error();
        co_return out;
      }
      out.answers.push_back(std::move(*r));
    }
  }

 private:
  // A one-shot gate: once opened it stays open.
  struct Gate {
    std::mutex m;
    bool open = false;
    rt::Notify notify;
    void notify_all_and_keep() {
      {
        std::lock_guard lock(m);
        open = true;
      }
      notify.notify_all();
      notify.notify_one();  // kept for a waiter that arms after the call
    }
    rt::awaitable<void> wait() {
      for (;;) {
        {
          std::lock_guard lock(m);
          if (open) co_return;
        }
        co_await notify.notified();
        notify.notify_one();  // passes the wake-up on to the next waiter
      }
    }
  };

  struct State {
    net::Endpoint endpoint;
    mutable std::mutex m;
    std::deque<StreamScript> scripts;
    StreamScript last;  // repeated once the queue is empty
    std::vector<LoggedFrame> log;
    std::atomic<std::size_t> streams{0};
    std::vector<net::Connection> held;  // kept open while the peer lives
    std::map<std::size_t, std::shared_ptr<Gate>> gates;
    std::shared_ptr<const crypto::DeviceKeySet> keys;
    proto::DeviceId device{};
    std::shared_ptr<const proto::Clock> clock;
  };

  static std::shared_ptr<Gate> gate_of(State& s, std::size_t gate) {
    std::lock_guard lock(s.m);
    auto& g = s.gates[gate];
    if (!g) g = std::make_shared<Gate>();
    return g;
  }

  static StreamScript next_script(State& s) {
    std::lock_guard lock(s.m);
    if (s.scripts.empty()) return s.last;
    s.last = std::move(s.scripts.front());
    s.scripts.pop_front();
    return s.last;
  }

  static rt::awaitable<DialOutcome> dial_from(std::shared_ptr<State> s, net::PeerAddr to,
                                              std::vector<proto::DeliveryFrame> frames, bool finish,
                                              mail::Duration within) {
    auto c = co_await net::open_connection(s->endpoint, std::move(to));
    if (!c) {
      DialOutcome out;
      out.failed = c.error();
      co_return out;
    }
    {
      std::lock_guard lock(s->m);
      s->held.push_back(*c);
    }
    co_return co_await exchange(*c, std::move(frames), finish, within);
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
      const std::size_t n = ++s->streams;
      if (auto rt = rt::Handle::current()) {
        auto task =
            rt->spawn("scripted_stream", one_stream(s, c, std::move(*stream), next_script(*s), n));
      }
    }
  }

  static void log_frame(State& s, const proto::DeliveryFrame& f, std::size_t stream) {
    std::lock_guard lock(s.m);
    s.log.push_back({f.kind_number(), std::chrono::steady_clock::now(), stream});
  }

  // The receipt the script asks for, for the message of `first` (a zero id for another kind).
  static std::optional<proto::DeliveryFrame> receipt_for(State& s, StreamScript::Receipt kind,
                                                         const proto::DeliveryFrame& first) {
    std::shared_ptr<const crypto::DeviceKeySet> keys;
    proto::DeviceId device{};
    std::uint64_t now = 0;
    {
      std::lock_guard lock(s.m);
      keys = s.keys;
      device = s.device;
      if (s.clock) now = s.clock->now_unix_millis() / 1000;
    }
    if (!keys) return std::nullopt;
    proto::Id16 item{};
    if (const auto* m = std::get_if<proto::DeliveryFrame::Message>(&first.kind)) {
      item = m->envelope->message_id;
    }
    if (kind == StreamScript::Receipt::OtherItem) item[0] ^= 0xFF;
    const auto read = kind == StreamScript::Receipt::ReadKind ? proto::ReceiptKind::Read
                                                              : proto::ReceiptKind::Delivered;
    std::optional<crypto::IdentityKey> other;
    if (kind == StreamScript::Receipt::WrongSigner)
      other.emplace(crypto::generate_identity_key().value());
    auto r = crypto::sign_receipt(other ? *other : keys->identity, item, device, read, now);
    if (!r) return std::nullopt;
    return proto::DeliveryFrame{proto::DeliveryFrame::Receipt{std::move(*r)}};
  }

  static rt::awaitable<void> one_stream(std::shared_ptr<State> s, net::Connection c,
                                        net::FrameStream stream, StreamScript script,
                                        std::size_t n) {
    mail::DeliveryStream ds =
        mail::frame_with_timeout(std::move(stream), mail::Duration::seconds(10));
    auto first = co_await mail::read_delivery_frame(ds);
    if (!first) co_return;
    log_frame(*s, *first, n);
    if (const auto* m = std::get_if<proto::DeliveryFrame::Message>(&first->kind);
        m != nullptr && script.read_content) {
      const auto chunks = proto::content_chunks(*m->envelope);
      for (std::uint32_t i = 0; chunks && i < *chunks; ++i) {
        auto more = co_await mail::read_delivery_frame(ds);
        if (!more) co_return;
        log_frame(*s, *more, n);
      }
    }
    for (bool reading = script.read_to_end; reading;) {
      auto more = co_await mail::read_delivery_frame(ds);
      if (!more && !more.error().is<mail::delivery_error::StreamEnded>()) co_return;
      reading = more.has_value();
      if (reading) log_frame(*s, *more, n);
    }
    std::vector<proto::DeliveryFrame> answers = std::move(script.answers);
    if (script.expect_kind && *script.expect_kind != first->kind_number()) {
      answers = {proto::delivery_status(proto::StatusCode::of(0))};
    } else if (script.receipt != StreamScript::Receipt::None) {
      if (auto r = receipt_for(*s, script.receipt, *first)) answers.push_back(std::move(*r));
    }
    if (script.gate) {
      auto gate = gate_of(*s, *script.gate);
      co_await gate->wait();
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

// Answers of attachment blocks a receiver should never send, for the tests of a sender.
inline proto::DeliveryFrame blob_frame(const proto::Digest32& id, const proto::Bytes& data) {
  return {proto::DeliveryFrame::Fetch{proto::FetchItem{
      proto::FetchBlob{id, proto::BoundedBytes<proto::kBlobMaxLen>::from(data).value()}}}};
}
inline proto::DeliveryFrame missing_frame(const proto::Digest32& id) {
  return {proto::DeliveryFrame::Fetch{proto::FetchItem{proto::FetchMissing{id}}}};
}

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

// ---- the world: two accounts of two devices ----------------------------------------------------

// The world's devices: accounts A ("alice") and B ("bob"), two devices each.
enum class Dev : std::uint8_t { A1 = 0, A2 = 1, B1 = 2, B2 = 3 };
inline constexpr std::array<Dev, 4> kAllDevs{Dev::A1, Dev::A2, Dev::B1, Dev::B2};
inline const char* dev_name(Dev d) {
  static constexpr std::array<const char*, 4> names{"A1", "A2", "B1", "B2"};
  return names[static_cast<std::size_t>(d)];
}

struct WorldOptions {
  enum class Transport : std::uint8_t { Quic, Memory };
  // Quic: real QUIC on 127.0.0.1, the runtime on steady time, the engines' wall clock a
  // `proto::ManualClock`. Memory: the in-memory seam (`hub()` has its knobs), the runtime and the
  // engines' wall clock one `rt::ManualTime`.
  Transport transport = Transport::Quic;
  mail::Duration exchange_timeout = mail::Duration::seconds(2);
  std::vector<Dev> scripted;      // devices played by a ScriptedPeer (with the device's key)
  bool accept = true;             // each engine's accept loop runs from the start
  bool inbound_exchange = false;  // engines serve known devices' streams with the inbound exchange
  std::size_t workers = 4;
};

// One device of the world. A scripted device has a peer and no store, endpoint or engine.
struct WorldDevice {
  Dev dev = Dev::A1;
  std::size_t account = 0;  // 0: A, 1: B
  std::size_t index = 0;    // the device's key set in its account
  proto::DeviceId id{};
  mail::NodeKey key{};  // the Ed25519 half of the device identity: its transport key
  std::filesystem::path dir;
  net::Endpoint endpoint;
  mail::EngineHandle engine;
  std::unique_ptr<ScriptedPeer> scripted;
  std::shared_ptr<mail::LatePeerTablesPolicy> policy;
  rt::TaskHandle<void> accept;
};

// What every device of a world shares: its options, runtime, in-memory seam (or none: QUIC on
// 127.0.0.1), the engines' wall clock and the clock of the endpoints' failed-dial holds.
struct WorldSetting {
  const WorldOptions& options;
  rt::Handle runtime;
  MemoryHub* hub = nullptr;
  std::shared_ptr<const proto::Clock> clock;
  std::shared_ptr<proto::ManualClock> hold_clock;
};

// The Ed25519 seed of a device's transport key (the seed of its identity's classical half).
inline std::array<std::uint8_t, 32> device_seed(const crypto::DeviceKeySet& keys) {
  std::array<std::uint8_t, 32> seed{};
  std::copy_n(keys.identity.seeds().data(), seed.size(), seed.begin());
  return seed;
}

// A scripted peer listening with the device's transport key and signing receipts as the device.
inline void build_scripted_device(WorldDevice& w, std::shared_ptr<const crypto::DeviceKeySet> keys,
                                  const WorldSetting& s) {
  auto e = rt::block_on(
      s.runtime,
      bind_loopback(device_seed(*keys), std::make_shared<AdmitEveryone>(), s.hub, s.hold_clock));
  if (!e) throw std::runtime_error("binding a scripted device");
  w.scripted = std::make_unique<ScriptedPeer>(std::move(*e));
  w.scripted->sign_as(std::move(keys), w.id, s.clock);
  w.scripted->start(s.runtime);
}

// An engine device of `account` with the key set `keys`: its own store (`open_mail_state` over a
// store in a temporary directory under `master`), a contact book naming every device of each of
// `contacts`, `own_devices` in the own device table, the account's side of a receive, an endpoint
// admitting by the engine's peer tables, and the engine (serving streams with the inbound
// exchange when the options say so). Its accept loop is the caller's to start.
inline void build_engine_device(WorldDevice& w, const mail::testing::KeyAccount& account,
                                std::shared_ptr<const crypto::DeviceKeySet> keys,
                                const std::vector<const mail::testing::KeyAccount*>& contacts,
                                std::vector<mail::SharedPeerDevice> own_devices,
                                const crypto::Key32& master, const WorldSetting& s) {
  w.dir = store::testing::make_temp_dir();
  auto opened = store::open_store(w.dir, master.view());
  if (!opened) throw std::runtime_error("open_store " + account.handle);
  std::optional<store::Store> st(std::move(*opened));
  auto book = mail::testing::contacts_naming_all(*st, contacts);
  w.policy = std::make_shared<mail::LatePeerTablesPolicy>();
  auto e =
      rt::block_on(s.runtime, bind_loopback(device_seed(*keys), w.policy, s.hub, s.hold_clock));
  if (!e) throw std::runtime_error("binding " + account.handle);
  w.endpoint = *e;
  mail::EngineInputs in = mail::testing::engine_inputs(st, s.clock, keys);
  in.endpoint = std::make_shared<const net::Endpoint>(w.endpoint);
  in.contacts = std::move(book);
  in.config.exchange_timeout = s.options.exchange_timeout;
  auto engine = mail::make_delivery_engine(std::move(in));
  if (!engine) throw std::runtime_error("make_delivery_engine " + account.handle);
  w.engine = std::move(*engine);
  w.policy->set(w.engine->peer_tables);
  if (!mail::set_own_devices(*w.engine->peer_tables, std::move(own_devices))) {
    throw std::runtime_error("set_own_devices");
  }
  if (!rt::block_on(s.runtime, mail::refresh_contact_directory(w.engine))) {
    throw std::runtime_error("refresh_contact_directory");
  }
  auto receive = std::make_shared<mail::ReceiveAccount>();
  receive->own = mail::make_own_device_keys(keys, account.digest);
  receive->own_address = account.text;
  w.engine->receive_account.set_blocking(std::move(receive));
  if (s.options.inbound_exchange) mail::install_inbound_exchange(*w.engine);
}

// A world's teardown, first half: accept loops and delivery loops stopped, every endpoint (the
// extra peers' too) closed, then everything that holds the runtime's strands released. Answers
// the devices' store directories: the runtime goes next, then they (`remove_world_dirs`).
inline std::vector<std::filesystem::path> stop_world_devices(
    std::span<WorldDevice> devices, std::vector<std::unique_ptr<ScriptedPeer>>& extra,
    const rt::Handle& runtime) {
  for (auto& d : devices) {
    if (d.accept.valid()) d.accept.abort();
    if (d.engine) mail::stop_delivery_loop(*d.engine);
  }
  for (auto& p : extra) rt::block_on(runtime, net::close_endpoint(p->endpoint()));
  for (auto& d : devices) {
    if (d.scripted) rt::block_on(runtime, net::close_endpoint(d.scripted->endpoint()));
    if (d.engine) rt::block_on(runtime, net::close_endpoint(d.endpoint));
  }
  // What the runtime's tasks still hold goes with them; the stores are closed by then, so their
  // directories can go.
  extra.clear();
  std::vector<std::filesystem::path> dirs;
  for (auto& d : devices) {
    dirs.push_back(d.dir);
    d.accept = {};
    d.scripted.reset();
    d.engine.reset();
    d.endpoint = {};
  }
  return dirs;
}
// Second half: the directories removed.
inline void remove_world_dirs(const std::vector<std::filesystem::path>& dirs) {
  std::error_code ec;
  for (const auto& dir : dirs) {
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
}

// Two accounts with real keys, signed device lists and pre-key bundles; each engine device with
// its own store (`open_mail_state` over a store in a temporary directory), a contact book naming
// the other account (both of its devices listed and confirmed), its other own device in the own
// device table, the account's side of a receive, an endpoint admitting by the engine's peer
// tables, and an engine. Nothing is dialled and no reach is known until the test says so
// (`learn`). Built on the calling thread; a failure throws. Not for use from a runtime worker.
class DeliveryWorld {
 public:
  explicit DeliveryWorld(WorldOptions options = {}) : options_(std::move(options)) {
    if (options_.transport == WorldOptions::Transport::Memory) {
      time_ = std::make_shared<rt::ManualTime>(mail::testing::kKeyT0 * 1000);
      clock_ = time_;
      runtime_ = std::make_unique<rt::Runtime>(rt::workers(options_.workers).with_time(time_));
      hub_ = std::make_unique<MemoryHub>(runtime_->handle().io_context().get_executor());
    } else {
      wall_ = std::make_shared<proto::ManualClock>(mail::testing::kKeyT0 * 1000);
      clock_ = wall_;
      runtime_ = std::make_unique<rt::Runtime>(rt::workers(options_.workers));
    }
    accounts_[0] =
        std::make_shared<mail::testing::KeyAccount>(mail::testing::KeyAccount::make("alice", 2));
    accounts_[1] =
        std::make_shared<mail::testing::KeyAccount>(mail::testing::KeyAccount::make("bob", 2));
    for (Dev d : kAllDevs) identify(d);
    for (Dev d : kAllDevs) build(d);
  }
  DeliveryWorld(const DeliveryWorld&) = delete;
  DeliveryWorld& operator=(const DeliveryWorld&) = delete;

  ~DeliveryWorld() {
    const auto dirs = stop_world_devices(devices_, extra_, runtime_->handle());
    hub_.reset();
    runtime_.reset();
    devices_ = {};
    remove_world_dirs(dirs);
  }

  // ---- the runtime and time ----
  rt::Handle handle() const { return runtime_->handle(); }
  template <class T>
  T run(rt::awaitable<T> a) {
    return rt::block_on(runtime_->handle(), std::move(a));
  }
  // The in-memory seam (Memory only).
  MemoryHub* hub() { return hub_.get(); }
  // The runtime's manual time (Memory only).
  const std::shared_ptr<rt::ManualTime>& manual_time() const { return time_; }
  // The engines' wall clock.
  const std::shared_ptr<const proto::Clock>& clock() const { return clock_; }
  // The clock of every endpoint's failed-dial holds.
  const std::shared_ptr<proto::ManualClock>& hold_clock() const { return hold_clock_; }
  // Moves the engines' wall clock (and under Memory the runtime's time) forward.
  void advance(std::chrono::milliseconds d) {
    if (time_) {
      time_->advance(d);
    } else {
      wall_->advance_millis(static_cast<std::uint64_t>(d.count()));
    }
  }

  // ---- accounts and devices ----
  mail::testing::KeyAccount& account(Dev d) { return *accounts_[device(d).account]; }
  // The account of the other letter: B for A1 and A2, A for B1 and B2.
  mail::testing::KeyAccount& other_account(Dev d) { return *accounts_[1 - device(d).account]; }
  const std::string& address(Dev d) { return account(d).text; }
  WorldDevice& device(Dev d) { return devices_[static_cast<std::size_t>(d)]; }
  const mail::EngineHandle& engine(Dev d) { return device(d).engine; }
  const mail::NodeKey& key(Dev d) { return device(d).key; }
  const proto::DeviceId& id(Dev d) { return device(d).id; }
  ScriptedPeer& scripted(Dev d) { return *device(d).scripted; }
  // The endpoint the device listens on (its engine's or its scripted peer's).
  const net::Endpoint& endpoint(Dev d) {
    auto& w = device(d);
    return w.scripted ? w.scripted->endpoint() : w.endpoint;
  }
  net::PeerAddr addr(Dev d) { return net::endpoint_own_addr(endpoint(d)); }
  mail::PeerReach reach(Dev d) { return mail::reach_record_of(addr(d)); }
  std::shared_ptr<const crypto::DeviceKeySet> keys(Dev d) {
    auto& w = device(d);
    return {accounts_[w.account], &accounts_[w.account]->devices[w.index]};
  }
  // The record another device's tables hold of this one.
  mail::SharedPeerDevice peer_device(Dev d) {
    const auto& w = device(d);
    const auto& a = *accounts_[w.account];
    auto p = std::make_shared<mail::PeerDevice>();
    p->address = a.text;
    p->identity = a.devices[w.index].identity.public_key();
    p->user_digest = a.digest;
    p->device_id = w.id;
    p->entry_value = a.entry(w.index).dh_identity;
    p->prekey = a.bundle(w.index);
    p->node_key = w.key;
    p->confirmed = true;
    return p;
  }

  // ---- reach ----
  // `at` learns where `to` listens: a contact's device as its announced reach, an own device as
  // the own device's reach.
  void learn(Dev at, Dev to) {
    auto& e = *engine(at);
    if (device(at).account == device(to).account) {
      mail::set_own_device_reach(e, id(to), reach(to));
    } else {
      mail::note_announced_reach(e, address(to), reach(to));
    }
  }
  // Every engine device learns every other device's reach. A contact's reaches are noted second
  // device first, so the newest announced reach is the first device's: `join_step` over the
  // contact's keys in list order then tries each key at its own reach first (a wrong guess gets
  // the key held by the endpoint, which ends that key's worker).
  void learn_all() {
    for (Dev at : kAllDevs) {
      if (!engine(at)) continue;
      for (Dev to : {Dev::A2, Dev::A1, Dev::B2, Dev::B1}) {
        if (to != at) learn(at, to);
      }
    }
  }
  // Starts the accept loop of an engine device (once).
  void start_accepting(Dev d) {
    auto& w = device(d);
    if (!w.engine || w.accept.valid()) return;
    w.accept = runtime_->handle().spawn("world_accept", mail::accept_loop(w.engine));
  }

  // ---- other peers ----
  // A scripted peer with a fresh key (32 times `seed`) that no table names: a stranger, or a
  // pending device once `make_pending` named it.
  ScriptedPeer& add_peer(std::uint8_t seed) {
    auto e = run(bind_loopback(seed, std::make_shared<AdmitEveryone>(), hub_.get(), hold_clock_));
    if (!e) throw std::runtime_error("binding a scripted peer");
    extra_.push_back(std::make_unique<ScriptedPeer>(std::move(*e)));
    extra_.back()->start(runtime_->handle());
    return *extra_.back();
  }
  // The engine of `at` has a contact request in progress with `peer`, kept under `value`.
  void make_pending(Dev at, const ScriptedPeer& peer, const std::string& value) {
    if (!mail::engine_set_pending_peers(*engine(at), {{peer.key(), value}})) {
      throw std::runtime_error("engine_set_pending_peers");
    }
  }

 private:
  void identify(Dev d) {
    auto& w = device(d);
    w.dev = d;
    w.account = static_cast<std::size_t>(d) / 2;
    w.index = static_cast<std::size_t>(d) % 2;
    const auto& a = *accounts_[w.account];
    w.id = a.id(w.index);
    w.key = mail::node_key_of(a.devices[w.index].identity.public_key());
  }

  void build(Dev d) {
    auto& w = device(d);
    const bool is_scripted =
        std::find(options_.scripted.begin(), options_.scripted.end(), d) != options_.scripted.end();
    WorldSetting setting{options_, runtime_->handle(), hub_.get(), clock_, hold_clock_};
    if (is_scripted) {
      build_scripted_device(w, keys(d), setting);
      return;
    }
    const Dev sibling = static_cast<Dev>(static_cast<std::size_t>(d) ^ 1u);
    build_engine_device(w, *accounts_[w.account], keys(d), {accounts_[1 - w.account].get()},
                        {peer_device(sibling)}, master_, setting);
    if (options_.accept) start_accepting(d);
  }

  WorldOptions options_;
  std::shared_ptr<rt::ManualTime> time_;
  std::shared_ptr<proto::ManualClock> wall_;
  std::shared_ptr<const proto::Clock> clock_;
  std::shared_ptr<proto::ManualClock> hold_clock_ = std::make_shared<proto::ManualClock>();
  std::unique_ptr<rt::Runtime> runtime_;
  std::unique_ptr<MemoryHub> hub_;
  std::array<std::shared_ptr<mail::testing::KeyAccount>, 2> accounts_;
  crypto::Key32 master_ = store::testing::key_of(0x42);
  std::array<WorldDevice, 4> devices_;
  std::vector<std::unique_ptr<ScriptedPeer>> extra_;
};

}  // namespace vantrel::testing
