// The delivery harness's bodies (vantrel/testing/delivery_world.hpp), compiled once for every
// test and benchmark that uses them.

#include "vantrel/testing/delivery_world.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>

#include "vantrel/crypto/delivery/receipt.hpp"
#include "vantrel/mail/delivery/connections.hpp"
#include "vantrel/mail/delivery/engine_peers.hpp"
#include "vantrel/mail/delivery/engine_wiring.hpp"
#include "vantrel/mail/delivery/inbound.hpp"
#include "vantrel/mail/delivery/own_exchange.hpp"
#include "vantrel/mail/delivery/receive.hpp"
#include "vantrel/mail/delivery/send_pass.hpp"
#include "vantrel/mail/store/sessions.hpp"
#include "vantrel/mail/sync/after_apply.hpp"
#include "vantrel/mail/sync/sync_context.hpp"
#include "vantrel/runtime/notify.hpp"
#include "vantrel/runtime/select.hpp"

namespace vantrel::testing {

std::array<std::uint8_t, 32> endpoint_seed(std::uint8_t b) {
  std::array<std::uint8_t, 32> s{};
  s.fill(b);
  return s;
}

net::PeerAdmission AdmitEveryone::admission(const net::PublicKey&) const {
  return net::PeerAdmission::Admit;
}

net::TransportOptions loopback_options() {
  auto o = net::transport_options_default();
  o.relays.clear();
  o.bind = {net::BindAddress::Kind::Address,
            net::udp::endpoint(net::asio::ip::make_address("127.0.0.1"), 0)};
  o.connect_timeout = std::chrono::milliseconds(500);
  o.handshake_timeout = std::chrono::milliseconds(300);
  o.request_timeout = std::chrono::milliseconds(300);
  return o;
}

rt::awaitable<net::NetResult<net::Endpoint>> bind_loopback(
    std::array<std::uint8_t, 32> seed, std::shared_ptr<const net::PeerPolicy> policy,
    MemoryHub* hub, std::shared_ptr<const proto::Clock> hold_clock, net::TransportOptions options) {
  net::EndpointEnvironment env;
  if (hub != nullptr) env.binder = hub->binder();
  env.clock = std::move(hold_clock);
  co_return co_await net::bind_endpoint(std::move(options), seed, std::move(policy),
                                        std::move(env));
}

rt::awaitable<net::NetResult<net::Endpoint>> bind_loopback(
    std::uint8_t seed, std::shared_ptr<const net::PeerPolicy> policy, MemoryHub* hub,
    std::shared_ptr<const proto::Clock> hold_clock, net::TransportOptions options) {
  co_return co_await bind_loopback(endpoint_seed(seed), std::move(policy), hub,
                                   std::move(hold_clock), std::move(options));
}

// ---- the scripted peer ----

namespace {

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

}  // namespace

struct ScriptedPeer::State {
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

namespace {

using PeerState = ScriptedPeer::State;

std::shared_ptr<Gate> gate_of(PeerState& s, std::size_t gate) {
  std::lock_guard lock(s.m);
  auto& g = s.gates[gate];
  if (!g) g = std::make_shared<Gate>();
  return g;
}

StreamScript next_script(PeerState& s) {
  std::lock_guard lock(s.m);
  if (s.scripts.empty()) return s.last;
  s.last = std::move(s.scripts.front());
  s.scripts.pop_front();
  return s.last;
}

rt::awaitable<DialOutcome> dial_from(std::shared_ptr<PeerState> s, net::PeerAddr to,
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
  co_return co_await ScriptedPeer::exchange(*c, std::move(frames), finish, within);
}

void log_frame(PeerState& s, const proto::DeliveryFrame& f, std::size_t stream) {
  std::lock_guard lock(s.m);
  s.log.push_back({f.kind_number(), std::chrono::steady_clock::now(), stream});
}

// The receipt the script asks for, for the message of `first` (a zero id for another kind).
std::optional<proto::DeliveryFrame> receipt_for(PeerState& s, StreamScript::Receipt kind,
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

rt::awaitable<void> one_stream(std::shared_ptr<PeerState> s, net::Connection c,
                               net::FrameStream stream, StreamScript script, std::size_t n) {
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

rt::awaitable<void> connection(std::shared_ptr<PeerState> s, net::Connection c) {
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

rt::awaitable<void> serve(std::shared_ptr<PeerState> s) {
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

}  // namespace

ScriptedPeer::ScriptedPeer(net::Endpoint endpoint) : s_(std::make_shared<State>()) {
  s_->endpoint = std::move(endpoint);
}
const net::Endpoint& ScriptedPeer::endpoint() const { return s_->endpoint; }
net::PublicKey ScriptedPeer::key() const { return s_->endpoint.quic().public_key(); }
net::PeerAddr ScriptedPeer::addr() const { return net::endpoint_own_addr(s_->endpoint); }

void ScriptedPeer::push(StreamScript script) {
  std::lock_guard lock(s_->m);
  s_->scripts.push_back(std::move(script));
}
std::vector<LoggedFrame> ScriptedPeer::log() const {
  std::lock_guard lock(s_->m);
  return s_->log;
}
std::size_t ScriptedPeer::streams() const { return s_->streams.load(); }
void ScriptedPeer::sign_as(std::shared_ptr<const crypto::DeviceKeySet> keys, proto::DeviceId device,
                           std::shared_ptr<const proto::Clock> clock) {
  std::lock_guard lock(s_->m);
  s_->keys = std::move(keys);
  s_->device = device;
  s_->clock = std::move(clock);
}
void ScriptedPeer::release(std::size_t gate) { gate_of(*s_, gate)->notify_all_and_keep(); }

void ScriptedPeer::start(const rt::Handle& rt) { auto task = rt.spawn("scripted_peer", serve(s_)); }

rt::awaitable<DialOutcome> ScriptedPeer::dial(net::PeerAddr to,
                                              std::vector<proto::DeliveryFrame> frames, bool finish,
                                              mail::Duration within) const {
  return dial_from(s_, std::move(to), std::move(frames), finish, within);
}

rt::awaitable<DialOutcome> ScriptedPeer::exchange(net::Connection c,
                                                  std::vector<proto::DeliveryFrame> frames,
                                                  bool finish, mail::Duration within) {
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

proto::DeliveryFrame blob_frame(const proto::Digest32& id, const proto::Bytes& data) {
  return {proto::DeliveryFrame::Fetch{proto::FetchItem{
      proto::FetchBlob{id, proto::BoundedBytes<proto::kBlobMaxLen>::from(data).value()}}}};
}
proto::DeliveryFrame missing_frame(const proto::Digest32& id) {
  return {proto::DeliveryFrame::Fetch{proto::FetchItem{proto::FetchMissing{id}}}};
}

// ---- the presence feed ----

PresenceFeed::PresenceFeed() {
  auto [ctx, crx] = rt::channel<net::PresenceCommand>(64);
  auto [etx, erx] = rt::channel<net::PresenceEvent>(64);
  handle_ = std::make_shared<net::PresenceHandle>(std::move(ctx), std::move(erx));
  commands_.emplace(std::move(crx));
  events_.emplace(std::move(etx));
}
bool PresenceFeed::push(net::PresenceEvent event) {
  return events_->try_send(std::move(event)).has_value();
}
rt::awaitable<std::optional<net::PresenceCommand>> PresenceFeed::next_command(rt::Duration within) {
  auto r = co_await rt::with_timeout(commands_->recv(), within);
  if (!r || !*r) co_return std::nullopt;
  co_return std::move(**r);
}

// ---- the world ----

const char* dev_name(Dev d) {
  static constexpr std::array<const char*, 4> names{"A1", "A2", "B1", "B2"};
  return names[static_cast<std::size_t>(d)];
}

std::array<std::uint8_t, 32> device_seed(const crypto::DeviceKeySet& keys) {
  std::array<std::uint8_t, 32> seed{};
  std::copy_n(keys.identity.seeds().data(), seed.size(), seed.begin());
  return seed;
}

// A scripted peer listening with the device's transport key and signing receipts as the device.
void build_scripted_device(WorldDevice& w, std::shared_ptr<const crypto::DeviceKeySet> keys,
                           const WorldSetting& s, net::TransportOptions options) {
  auto e =
      rt::block_on(s.runtime, bind_loopback(device_seed(*keys), std::make_shared<AdmitEveryone>(),
                                            s.hub, s.hold_clock, std::move(options)));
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
void build_engine_device(WorldDevice& w, const mail::testing::KeyAccount& account,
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
  if (s.options.index) in.index = s.options.index(w.dev, in.mail_state, in.store);
  auto engine = mail::make_delivery_engine(std::move(in));
  if (!engine) throw std::runtime_error("make_delivery_engine " + account.handle);
  w.engine = std::move(*engine);
  mail::wire_engine(*w.engine,
                    {w.policy, keys, account.digest, account.text, s.options.inbound_exchange});
  if (!mail::set_own_devices(*w.engine->peer_tables, std::move(own_devices))) {
    throw std::runtime_error("set_own_devices");
  }
  if (!rt::block_on(s.runtime, mail::refresh_contact_directory(w.engine))) {
    throw std::runtime_error("refresh_contact_directory");
  }
}

// A world's teardown, first half: accept loops and delivery loops stopped, every endpoint (the
// extra peers' too) closed, then everything that holds the runtime's strands released. Answers
// the devices' store directories: the runtime goes next, then they (`remove_world_dirs`).
std::vector<std::filesystem::path> stop_world_devices(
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
void remove_world_dirs(const std::vector<std::filesystem::path>& dirs) {
  std::error_code ec;
  for (const auto& dir : dirs) {
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
}

DeliveryWorld::DeliveryWorld(WorldOptions options) : options_(std::move(options)) {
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

DeliveryWorld::~DeliveryWorld() {
  const auto dirs = stop_world_devices(devices_, extra_, runtime_->handle());
  hub_.reset();
  runtime_.reset();
  devices_ = {};
  remove_world_dirs(dirs);
}

void DeliveryWorld::advance(std::chrono::milliseconds d) {
  if (time_) {
    time_->advance(d);
  } else {
    wall_->advance_millis(static_cast<std::uint64_t>(d.count()));
  }
}

const net::Endpoint& DeliveryWorld::endpoint(Dev d) {
  auto& w = device(d);
  return w.scripted ? w.scripted->endpoint() : w.endpoint;
}
net::PeerAddr DeliveryWorld::addr(Dev d) { return net::endpoint_own_addr(endpoint(d)); }
mail::PeerReach DeliveryWorld::reach(Dev d) { return mail::reach_record_of(addr(d)); }
std::shared_ptr<const crypto::DeviceKeySet> DeliveryWorld::keys(Dev d) {
  auto& w = device(d);
  return {accounts_[w.account], &accounts_[w.account]->devices[w.index]};
}

bool DeliveryWorld::start_own_sync(Dev d) {
  const mail::EngineHandle& e = engine(d);
  {
    auto state = e->mail_state->lock_blocking();
    auto st = e->store->lock_blocking();
    auto opened = mail::open_sync_state(*st, keys(d), {}, std::make_shared<mail::SharedContacts>());
    if (!opened) return false;
    mail::attach_sync(*state, std::move(*opened));
  }
  mail::install_own_exchange(*e);
  mail::install_sync_apply_blocking(e);
  return true;
}

mail::SharedPeerDevice DeliveryWorld::peer_device(Dev d) {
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

void DeliveryWorld::learn(Dev at, Dev to) {
  auto& e = *engine(at);
  if (device(at).account == device(to).account) {
    mail::set_own_device_reach(e, id(to), reach(to));
  } else {
    mail::note_announced_reach(e, address(to), reach(to));
  }
}

void DeliveryWorld::learn_all() {
  for (Dev at : kAllDevs) {
    if (!engine(at)) continue;
    for (Dev to : {Dev::A2, Dev::A1, Dev::B2, Dev::B1}) {
      if (to != at) learn(at, to);
    }
  }
}

void DeliveryWorld::reach_both_of_b() {
  for (Dev d : kAllDevs) {
    if (engine(d)) mail::install_send_pass(*engine(d));
  }
  learn_all();
  for (Dev d : {Dev::B1, Dev::B2}) {
    mail::note_reached_reach(*engine(Dev::A1), address(d), key(d), reach(d));
  }
}

void DeliveryWorld::lift_a1_send_window() {
  auto& e = *engine(Dev::A1);
  const std::lock_guard lock(e.rate_mutex);
  e.rate.window.limit = std::numeric_limits<std::uint32_t>::max();
}

void DeliveryWorld::start_accepting(Dev d) {
  auto& w = device(d);
  if (!w.engine || w.accept.valid()) return;
  w.accept = runtime_->handle().spawn("world_accept", mail::accept_loop(w.engine));
}

ScriptedPeer& DeliveryWorld::add_peer(std::uint8_t seed) {
  auto e = run(bind_loopback(seed, std::make_shared<AdmitEveryone>(), hub_.get(), hold_clock_));
  if (!e) throw std::runtime_error("binding a scripted peer");
  extra_.push_back(std::make_unique<ScriptedPeer>(std::move(*e)));
  extra_.back()->start(runtime_->handle());
  return *extra_.back();
}

void DeliveryWorld::make_pending(Dev at, const ScriptedPeer& peer, const std::string& value) {
  if (!mail::engine_set_pending_peers(*engine(at), {{peer.key(), value}})) {
    throw std::runtime_error("engine_set_pending_peers");
  }
}

void DeliveryWorld::identify(Dev d) {
  auto& w = device(d);
  w.dev = d;
  w.account = static_cast<std::size_t>(d) / 2;
  w.index = static_cast<std::size_t>(d) % 2;
  const auto& a = *accounts_[w.account];
  w.id = a.id(w.index);
  w.key = mail::node_key_of(a.devices[w.index].identity.public_key());
}

void DeliveryWorld::build(Dev d) {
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

}  // namespace vantrel::testing
