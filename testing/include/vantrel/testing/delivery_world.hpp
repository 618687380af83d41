#pragma once
// The delivery engine's loopback harness, in process: endpoints on 127.0.0.1 (the QUIC transport,
// or the in-memory seam when a hub is given), a scripted peer that answers every stream it is
// offered by a script of its own and logs the frames it read, a presence feed whose command
// receiver and event sender stay in the test's hands, and a world of two accounts of two devices
// with real keys, stores and engines. Declarations here; the bodies are compiled once, in
// src/delivery_world.cpp (vantrel::delivery_world). For test executables (it uses the store
// fixture).

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vantrel/mail/delivery/engine.hpp"
#include "vantrel/mail/delivery/frame_io.hpp"
#include "vantrel/mail/delivery/peer_admission.hpp"
#include "vantrel/net/endpoint.hpp"
#include "vantrel/net/presence.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/runtime/channel.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/runtime/time.hpp"
#include "vantrel/testing/key_accounts.hpp"
#include "vantrel/testing/memory_transport.hpp"
#include "vantrel/testing/store_fixture.hpp"

namespace vantrel::testing {

std::array<std::uint8_t, 32> endpoint_seed(std::uint8_t b);

// Admits every peer.
class AdmitEveryone final : public net::PeerPolicy {
 public:
  net::PeerAdmission admission(const net::PublicKey&) const override;
};

// Loopback options with short time-outs.
net::TransportOptions loopback_options();

// Binds on the calling task's runtime with the Ed25519 seed `seed`: over `hub` when given, else
// QUIC on 127.0.0.1; with `options` (the loopback options unless given).
rt::awaitable<net::NetResult<net::Endpoint>> bind_loopback(
    std::array<std::uint8_t, 32> seed, std::shared_ptr<const net::PeerPolicy> policy,
    MemoryHub* hub, std::shared_ptr<const proto::Clock> hold_clock,
    net::TransportOptions options = loopback_options());
// The same with a seed of 32 times the byte `seed`.
rt::awaitable<net::NetResult<net::Endpoint>> bind_loopback(
    std::uint8_t seed, std::shared_ptr<const net::PeerPolicy> policy, MemoryHub* hub,
    std::shared_ptr<const proto::Clock> hold_clock,
    net::TransportOptions options = loopback_options());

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
  explicit ScriptedPeer(net::Endpoint endpoint);
  const net::Endpoint& endpoint() const;
  net::PublicKey key() const;
  net::PeerAddr addr() const;

  void push(StreamScript script);
  std::vector<LoggedFrame> log() const;
  std::size_t streams() const;
  // The keys and device id receipts are signed as, and the clock of their time.
  void sign_as(std::shared_ptr<const crypto::DeviceKeySet> keys, proto::DeviceId device,
               std::shared_ptr<const proto::Clock> clock);
  // Lets the answers of the streams waiting on `gate` (or the next one to wait on it) go.
  void release(std::size_t gate);

  // Starts serving incoming connections on `rt`.
  void start(const rt::Handle& rt);

  // Dials `to`, opens a stream, writes `frames`, finishes the sending half when `finish`, and
  // reads answers until the stream ends or fails (each read waits at most `within`).
  rt::awaitable<DialOutcome> dial(net::PeerAddr to, std::vector<proto::DeliveryFrame> frames,
                                  bool finish = true,
                                  mail::Duration within = mail::Duration::seconds(10)) const;
  // The same on a connection already open.
  static rt::awaitable<DialOutcome> exchange(net::Connection c,
                                             std::vector<proto::DeliveryFrame> frames,
                                             bool finish = true,
                                             mail::Duration within = mail::Duration::seconds(10));

  // The peer's endpoint, scripts, log and gates, shared with its serving tasks.
  struct State;

 private:
  std::shared_ptr<State> s_;
};

// Answers of attachment blocks a receiver should never send, for the tests of a sender.
proto::DeliveryFrame blob_frame(const proto::Digest32& id, const proto::Bytes& data);
proto::DeliveryFrame missing_frame(const proto::Digest32& id);

// A presence handle whose command receiver and event sender the test holds.
class PresenceFeed {
 public:
  PresenceFeed();
  const std::shared_ptr<net::PresenceHandle>& handle() const { return handle_; }
  // Queues an event for the presence handle's reader; false when the queue is full.
  bool push(net::PresenceEvent event);
  // The next command the engine sent, or none once `within` has passed (the runtime's time).
  rt::awaitable<std::optional<net::PresenceCommand>> next_command(rt::Duration within);

 private:
  std::shared_ptr<net::PresenceHandle> handle_;
  std::optional<rt::Receiver<net::PresenceCommand>> commands_;
  std::optional<rt::Sender<net::PresenceEvent>> events_;
};

// ---- the world: two accounts of two devices ----------------------------------------------------

// The world's devices: accounts A ("alice") and B ("bob"), two devices each.
enum class Dev : std::uint8_t { A1 = 0, A2 = 1, B1 = 2, B2 = 3 };
inline constexpr std::array<Dev, 4> kAllDevs{Dev::A1, Dev::A2, Dev::B1, Dev::B2};
const char* dev_name(Dev d);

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
  // The search index of an engine device, made over its mail state and store; none: no index.
  std::function<std::shared_ptr<mail::MessageIndex>(Dev, std::shared_ptr<mail::MailStateLock>,
                                                    std::shared_ptr<mail::StoreLock>)>
      index;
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
std::array<std::uint8_t, 32> device_seed(const crypto::DeviceKeySet& keys);

// A scripted peer listening with the device's transport key and signing receipts as the device,
// its endpoint bound with `options`.
void build_scripted_device(WorldDevice& w, std::shared_ptr<const crypto::DeviceKeySet> keys,
                           const WorldSetting& s,
                           net::TransportOptions options = loopback_options());

// An engine device of `account` with the key set `keys`: its own store (`open_mail_state` over a
// store in a temporary directory under `master`), a contact book naming every device of each of
// `contacts`, `own_devices` in the own device table, the account's side of a receive, an endpoint
// admitting by the engine's peer tables, and the engine (serving streams with the inbound
// exchange when the options say so). Its accept loop is the caller's to start.
void build_engine_device(WorldDevice& w, const mail::testing::KeyAccount& account,
                         std::shared_ptr<const crypto::DeviceKeySet> keys,
                         const std::vector<const mail::testing::KeyAccount*>& contacts,
                         std::vector<mail::SharedPeerDevice> own_devices,
                         const crypto::Key32& master, const WorldSetting& s);

// A world's teardown, first half: accept loops and delivery loops stopped, every endpoint (the
// extra peers' too) closed, then everything that holds the runtime's strands released. Answers
// the devices' store directories: the runtime goes next, then they (`remove_world_dirs`).
std::vector<std::filesystem::path> stop_world_devices(
    std::span<WorldDevice> devices, std::vector<std::unique_ptr<ScriptedPeer>>& extra,
    const rt::Handle& runtime);
// Second half: the directories removed.
void remove_world_dirs(const std::vector<std::filesystem::path>& dirs);

// Two accounts with real keys, signed device lists and pre-key bundles; each engine device with
// its own store (`open_mail_state` over a store in a temporary directory), a contact book naming
// the other account (both of its devices listed and confirmed), its other own device in the own
// device table, the account's side of a receive, an endpoint admitting by the engine's peer
// tables, and an engine. Nothing is dialled and no reach is known until the test says so
// (`learn`). Built on the calling thread; a failure throws. Not for use from a runtime worker.
class DeliveryWorld {
 public:
  explicit DeliveryWorld(WorldOptions options = {});
  DeliveryWorld(const DeliveryWorld&) = delete;
  DeliveryWorld& operator=(const DeliveryWorld&) = delete;
  ~DeliveryWorld();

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
  void advance(std::chrono::milliseconds d);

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
  const net::Endpoint& endpoint(Dev d);
  net::PeerAddr addr(Dev d);
  mail::PeerReach reach(Dev d);
  std::shared_ptr<const crypto::DeviceKeySet> keys(Dev d);
  // The record another device's tables hold of this one.
  mail::SharedPeerDevice peer_device(Dev d);
  // Makes the device one that syncs with its account's other device: its sync state opened (with
  // no contacts) and attached, the own-device exchange and the blocking sync apply installed.
  // False when the sync state does not open.
  bool start_own_sync(Dev d);

  // ---- reach ----
  // `at` learns where `to` listens: a contact's device as its announced reach, an own device as
  // the own device's reach.
  void learn(Dev at, Dev to);
  // Every engine device learns every other device's reach. A contact's reaches are noted second
  // device first, so the newest announced reach is the first device's: `join_step` over the
  // contact's keys in list order then tries each key at its own reach first (a wrong guess gets
  // the key held by the endpoint, which ends that key's worker).
  void learn_all();
  // Every engine's send pass installed, every reach learned (`learn_all`), and A1 told where
  // each of B's devices was reached, so that each key is dialled at its own address first: a
  // message from A1 to B goes out to both of B's devices.
  void reach_both_of_b();
  // A1's send window (100 a minute, a policy) lifted, for streams of more than that.
  void lift_a1_send_window();
  // Starts the accept loop of an engine device (once).
  void start_accepting(Dev d);

  // ---- other peers ----
  // A scripted peer with a fresh key (32 times `seed`) that no table names: a stranger, or a
  // pending device once `make_pending` named it.
  ScriptedPeer& add_peer(std::uint8_t seed);
  // The engine of `at` has a contact request in progress with `peer`, kept under `value`.
  void make_pending(Dev at, const ScriptedPeer& peer, const std::string& value);

 private:
  void identify(Dev d);
  void build(Dev d);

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
