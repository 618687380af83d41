// The engine's connections on the in-memory seam: the registry and its pruning, dialling a
// contact's devices in parallel from the reach memory, the own-device maps, and every class of
// incoming stream (contact, pending device, stranger) as the dialling peer sees it.

#include "vantrel/runtime/asio.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/mail_fixture.hpp"
#include "vantrel/crypto/device/device_keys.hpp"
#include "vantrel/mail/delivery/connections.hpp"
#include "vantrel/mail/delivery/engine.hpp"
#include "vantrel/mail/delivery/frame_io.hpp"
#include "vantrel/mail/delivery/peer_admission.hpp"
#include "vantrel/mail/delivery/send_pass.hpp"
#include "vantrel/mail/delivery/senders.hpp"
#include "vantrel/net/endpoint.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/runtime/time.hpp"
#include "vantrel/testing/delivery_frames.hpp"
#include "vantrel/testing/delivery_world.hpp"
#include "vantrel/testing/engine_keys.hpp"
#include "vantrel/testing/eventually.hpp"
#include "vantrel/testing/memory_transport.hpp"

namespace vantrel::mail {
namespace {

using namespace std::chrono_literals;
using testing::id_of;
using vantrel::testing::eventually;

NodeKey key_of(std::uint8_t b) {
  return net::quic::public_key_of(vantrel::testing::endpoint_seed(b));
}

// The peer tables as a map the test fills.
class TableDirectory final : public PeerDirectory {
 public:
  PeerIdentity identify(const NodeKey& key) const override {
    std::lock_guard lock(m);
    const auto it = peers.find(key);
    return it == peers.end() ? PeerIdentity{} : it->second;
  }
  std::vector<OwnDevice> own_devices() const override {
    std::lock_guard lock(m);
    return own;
  }
  mutable std::mutex m;
  std::map<NodeKey, PeerIdentity> peers;
  std::vector<OwnDevice> own;
};

PeerReach reach_of(const net::Endpoint& e) { return reach_record_of(net::endpoint_own_addr(e)); }

const std::string kBob = "bob@example.org";
const std::string kRelay = "https://relay.test/";
const std::string kLongRelay = "https://" + std::string(248, 'r') + "/";  // 257 bytes

class ConnectionsTest : public testing::MailStoreTest {
 protected:
  void SetUp() override {
    MailStoreTest::SetUp();
    hub_ = std::make_unique<vantrel::testing::MemoryHub>(
        runtime_.handle().io_context().get_executor());
    a_ = bind(1);
    b1_ = bind(2);
    b2_ = bind(3);
    EngineInputs in = testing::engine_inputs(store_, time_);
    in.endpoint = std::make_shared<const net::Endpoint>(a_);
    in.config.exchange_timeout = Duration::seconds(20);
    in.admitted_relays = {kRelay, kLongRelay, kRelay};
    engine_ = *make_delivery_engine(std::move(in));
    set_peer_directory(*engine_, directory_);
  }
  void TearDown() override {
    for (auto& e : endpoints_) run(net::close_endpoint(e));
    MailStoreTest::TearDown();
  }
  net::Endpoint bind(std::uint8_t key) {
    auto e = run(vantrel::testing::bind_loopback(
        key, std::make_shared<vantrel::testing::AdmitEveryone>(), hub_.get(), hold_clock_));
    if (!e) store::testing::fail_current_test("bind_endpoint");
    endpoints_.push_back(*e);
    return *e;
  }
  template <class T>
  T run(rt::awaitable<T> a) {
    return rt::block_on(runtime_.handle(), std::move(a));
  }
  void set_peer(const NodeKey& key, PeerIdentity id) {
    std::lock_guard lock(directory_->m);
    directory_->peers[key] = std::move(id);
  }
  // `from` dials A's engine endpoint, opens a stream and sends `frame`; answers the first
  // frame read back (or the read's error) and the connection.
  struct Exchange {
    std::expected<proto::DeliveryFrame, DeliveryError> answer;
    net::Connection connection;
  };
  Exchange dial_and_send(const net::Endpoint& from, proto::DeliveryFrame frame) {
    return run([](net::Endpoint from, net::PeerAddr to,
                  proto::DeliveryFrame frame) -> rt::awaitable<Exchange> {
      auto c = co_await net::open_connection(from, std::move(to));
      if (!c) co_return Exchange{std::unexpected(delivery_error_from(c.error())), {}};
      auto s = co_await net::open_stream(*c);
      if (!s) co_return Exchange{std::unexpected(delivery_error_from(s.error())), *c};
      DeliveryStream ds = frame_with_timeout(std::move(*s), Duration::seconds(5));
      auto w = co_await write_delivery_frame(ds, frame);
      if (!w) co_return Exchange{std::unexpected(w.error()), *c};
      auto r = co_await read_delivery_frame(ds);
      co_return Exchange{std::move(r), *c};
    }(from, net::endpoint_own_addr(a_), std::move(frame)));
  }
  // Bob's send passes counted in `passes`; each pass does nothing else.
  void count_passes(std::atomic<int>& passes) {
    set_send_pass(*engine_,
                  [&passes](EngineHandle,
                            std::string peer) -> rt::awaitable<std::expected<void, DeliveryError>> {
                    if (peer == kBob) ++passes;
                    co_return std::expected<void, DeliveryError>{};
                  });
  }
  // `f()` run as a task of the runtime.
  template <class F>
  auto on_runtime(F f) {
    return run([](F f) -> rt::awaitable<decltype(f())> { co_return f(); }(std::move(f)));
  }
  void start_accepting() { accept_ = runtime_.handle().spawn("accept", accept_loop(engine_)); }

  std::shared_ptr<rt::ManualTime> time_ = std::make_shared<rt::ManualTime>(1'700'000'000'000);
  rt::Runtime runtime_{rt::workers(4).with_time(time_)};
  std::shared_ptr<proto::ManualClock> hold_clock_ = std::make_shared<proto::ManualClock>();
  std::unique_ptr<vantrel::testing::MemoryHub> hub_;
  std::vector<net::Endpoint> endpoints_;
  net::Endpoint a_, b1_, b2_;
  EngineHandle engine_;
  std::shared_ptr<TableDirectory> directory_ = std::make_shared<TableDirectory>();
  rt::TaskHandle<void> accept_;
};

TEST_F(ConnectionsTest, JoinStepFirstSuccessWinsAndLosersAreGoneFirst) {
  // No reach memory for the contact: NoDevice.
  auto none = run(join_step(engine_, kBob, {key_of(2), key_of(3)}));
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is<delivery_error::NoDevice>());

  // B1's handshake never ends; B2 answers: B2 wins and B1's worker is gone before the return.
  hub_->set_handshake_stalls(key_of(2), true);
  note_announced_reach(*engine_, kBob, reach_of(b1_));
  note_announced_reach(*engine_, kBob, reach_of(b2_));
  auto won = run(join_step(engine_, kBob, {key_of(2), key_of(3)}));
  ASSERT_TRUE(won) << delivery_error_name(won.error());
  EXPECT_EQ(net::connection_peer_key(*won), key_of(3));
  EXPECT_EQ(connection_state(*engine_).dial_workers.load(), 0u);
  EXPECT_EQ(registered_connections(*engine_), 1u);
  const auto routes = peer_routes(*engine_, kBob);
  ASSERT_TRUE(routes);
  ASSERT_EQ(routes->reached.size(), 1u);
  EXPECT_EQ(routes->reached[0].key, key_of(3));
  // Live now: the registered connection is answered without dialling.
  const auto dials = hub_->dial_attempts(key_of(3));
  auto again = run(join_step(engine_, kBob, {key_of(2), key_of(3)}));
  ASSERT_TRUE(again);
  EXPECT_EQ(hub_->dial_attempts(key_of(3)), dials);
  EXPECT_EQ(live_connection_for(*engine_, {key_of(2), key_of(3)}).has_value(), true);
}

TEST_F(ConnectionsTest, AHeldKeyIsNotDialledAndTheFailureIsRemembered) {
  note_announced_reach(*engine_, kBob, reach_of(b1_));
  hub_->set_dial_failure(key_of(2),
                         net::quic::TransportError{net::quic::TransportErrc::Internal, 0, "down"});
  auto failed = run(join_step(engine_, kBob, {key_of(2)}));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is<delivery_error::Transport>());
  const auto attempts = hub_->dial_attempts(key_of(2));
  auto routes = peer_routes(*engine_, kBob);
  ASSERT_TRUE(routes);
  ASSERT_EQ(routes->failed.size(), 1u);
  EXPECT_EQ(routes->failed[0].key, key_of(2));

  // Held for 65 s: not dialled at all, and there is nothing else to try.
  hub_->set_dial_failure(key_of(2), std::nullopt);
  auto held = run(join_step(engine_, kBob, {key_of(2)}));
  ASSERT_FALSE(held);
  EXPECT_TRUE(held.error().is<delivery_error::NoDevice>());
  EXPECT_EQ(hub_->dial_attempts(key_of(2)), attempts);
  hold_clock_->advance_millis(66'000);
  // The hold ended but the failure is under ten minutes old: still not offered.
  EXPECT_TRUE(run(join_step(engine_, kBob, {key_of(2)})).error().is<delivery_error::NoDevice>());
  time_->advance(601s);
  auto later = run(join_step(engine_, kBob, {key_of(2)}));
  EXPECT_TRUE(later) << delivery_error_name(later.error());
}

TEST_F(ConnectionsTest, OwnDeviceSeenAndReach) {
  const proto::DeviceId d1 = id_of(0xB1);
  {
    std::lock_guard lock(directory_->m);
    directory_->own = {{d1, key_of(2)}};
    directory_->peers[key_of(2)] = PeerIdentity{PeerIdentity::Kind::Own, "me@example.org", d1, {}};
  }
  EXPECT_FALSE(own_device_seen_within(*engine_, d1, 15));
  EXPECT_TRUE(own_devices_seen_within(*engine_, 15).empty());
  EXPECT_TRUE(own_peer_devices(*engine_).empty());
  set_own_device_reach(*engine_, d1, reach_of(b1_));
  EXPECT_EQ(own_peer_devices(*engine_), std::vector<proto::DeviceId>{d1});
  set_own_device_reach(*engine_, d1, std::nullopt);
  EXPECT_TRUE(own_peer_devices(*engine_).empty());
  set_own_device_reach(*engine_, d1, reach_of(b1_));

  // The connection task dials the announcing device and marks it seen.
  auto events = subscribe(*engine_);
  run(connection_task(engine_, reach_of(b1_)));
  EXPECT_EQ(registered_connections(*engine_), 1u);
  EXPECT_TRUE(own_device_seen_within(*engine_, d1, 0));
  auto e = events.try_recv();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->number(), 6);
  // The same reach again within 15 s: seen without dialling, no second event.
  const auto dials = hub_->dial_attempts(key_of(2));
  time_->advance(10s);
  run(connection_task(engine_, reach_of(b1_)));
  EXPECT_EQ(hub_->dial_attempts(key_of(2)), dials);
  EXPECT_FALSE(events.try_recv());
  // Seen 21,000 s ago, still reached without dialling; at 21,601 s it is dialled again.
  {
    auto& s = connection_state(*engine_);
    std::lock_guard lock(s.connection_mutex);
    s.connections.clear();
  }
  time_->advance(21'000s);
  EXPECT_FALSE(own_device_seen_within(*engine_, d1, 15));
  EXPECT_TRUE(own_device_seen_within(*engine_, d1, 21'010));
  run(connection_task(engine_, reach_of(b1_)));
  EXPECT_EQ(hub_->dial_attempts(key_of(2)), dials);
  EXPECT_TRUE(own_device_seen_within(*engine_, d1, 15));
  time_->advance(21'601s);
  run(connection_task(engine_, reach_of(b1_)));
  EXPECT_GT(hub_->dial_attempts(key_of(2)), dials);
}

TEST_F(ConnectionsTest, ANewerConnectionSurvivesTheOlderLoopEnd) {
  start_accepting();
  set_peer(key_of(2), PeerIdentity{PeerIdentity::Kind::Contact, kBob, id_of(2), {}});
  auto first = run(net::open_connection(b1_, net::endpoint_own_addr(a_)));
  ASSERT_TRUE(first);
  ASSERT_TRUE(eventually([&] { return registered_connections(*engine_) == 1; }));
  auto second = run(net::open_connection(b1_, net::endpoint_own_addr(a_)));
  ASSERT_TRUE(second);
  ASSERT_TRUE(eventually([&] {
    auto live = live_connection_for(*engine_, {key_of(2)});
    return live && net::connection_peer_key(*live) == key_of(2) &&
           registered_connections(*engine_) == 1;
  }));
  run(net::close_with_notice(*first, 0));
  // The older connection's loop ends; the newer one stays registered and open.
  ASSERT_TRUE(eventually([&] { return net::connection_close_state(*first); }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(registered_connections(*engine_), 1u);
  EXPECT_TRUE(live_connection_for(*engine_, {key_of(2)}).has_value());
}

TEST_F(ConnectionsTest, ADeviceThatDialsInIsNotLeftWaitingForItsDialHold) {
  start_accepting();
  std::atomic<int> passes{0};
  count_passes(passes);
  set_peer(key_of(2), PeerIdentity{PeerIdentity::Kind::Contact, kBob, id_of(2), {}});
  set_peer(key_of(3), PeerIdentity{PeerIdentity::Kind::Contact, kBob, id_of(3), {}});

  // Only the first device's reach is known: the second device's key dialled there meets the
  // first device's key, the transport holds the second key, and its retry waits for the hold.
  note_announced_reach(*engine_, kBob, reach_of(b1_));
  auto wrong = run(join_step(engine_, kBob, {key_of(3)}));
  ASSERT_FALSE(wrong);
  ASSERT_TRUE(net::dial_backoff_active(*a_.shared(), key_of(3)));
  // The retry map reads the runtime's clock, so it is asked on the runtime.
  const auto due = [&](std::uint8_t device) {
    return on_runtime([&] { return retry_due(*engine_, kBob, id_of(device)); });
  };
  on_runtime([&] { return schedule_retry(*engine_, kBob, id_of(3), key_of(3)); });
  on_runtime([&] { return schedule_retry(*engine_, kBob, id_of(4), key_of(4)); });
  ASSERT_FALSE(due(3));

  // The second device dials in: its retry is due at once and the sender runs.
  auto in = run(net::open_connection(b2_, net::endpoint_own_addr(a_)));
  ASSERT_TRUE(in);
  ASSERT_TRUE(eventually([&] { return passes.load() >= 1; }));
  EXPECT_TRUE(due(3));
  // Another device of the peer keeps its own retry.
  EXPECT_FALSE(due(4));
  // The key is still held for dialling, yet the device is reached over its own connection.
  EXPECT_TRUE(net::dial_backoff_active(*a_.shared(), key_of(3)));
  const auto dials = hub_->dial_attempts(key_of(3));
  auto reached = run(join_step(engine_, kBob, {key_of(3)}));
  ASSERT_TRUE(reached) << delivery_error_name(reached.error());
  EXPECT_EQ(net::connection_peer_key(*reached), key_of(3));
  EXPECT_EQ(hub_->dial_attempts(key_of(3)), dials);
}

TEST_F(ConnectionsTest, ADeviceThatDialsInWhileItsDialFailsIsReachedOverItsOwnConnection) {
  start_accepting();
  std::atomic<int> passes{0};
  count_passes(passes);
  set_peer(key_of(3), PeerIdentity{PeerIdentity::Kind::Contact, kBob, id_of(3), {}});
  auto device = std::make_shared<PeerDevice>();
  device->address = kBob;
  device->device_id = id_of(3);
  device->node_key = key_of(3);
  device->confirmed = true;
  ContactEntry contact;
  contact.devices.push_back(device);

  // Only the first device's reach is known and its handshake never ends: the second device's key
  // dialled there waits for the exchange window.
  hub_->set_handshake_stalls(key_of(2), true);
  note_announced_reach(*engine_, kBob, reach_of(b1_));
  auto step = runtime_.handle().spawn("reach", reach_wait_step(engine_, kBob, contact, device));
  ASSERT_TRUE(eventually([&] { return hub_->dial_attempts(key_of(3)) >= 1; }));

  // The second device dials in while that dial is still open; the accept loop drops a retry
  // that does not exist yet.
  auto in = run(net::open_connection(b2_, net::endpoint_own_addr(a_)));
  ASSERT_TRUE(in);
  ASSERT_TRUE(eventually([&] { return live_connection_for(*engine_, {key_of(3)}).has_value(); }));
  time_->advance(21s);

  // The failed dial leaves no retry behind: the device is reached over its own connection.
  auto reached = step.join_blocking();
  ASSERT_TRUE(reached);
  ASSERT_TRUE(reached->has_value());
  EXPECT_EQ(net::connection_peer_key(**reached), key_of(3));
  EXPECT_FALSE(retry_entry(*engine_, kBob, id_of(3)).has_value());

  // Without a connection of its own the device keeps the retry of the failed dial.
  auto other = std::make_shared<PeerDevice>(*device);
  other->device_id = id_of(4);
  other->node_key = key_of(4);
  contact.devices.push_back(other);
  auto left = runtime_.handle().spawn("reach", reach_wait_step(engine_, kBob, contact, other));
  ASSERT_TRUE(eventually([&] { return hub_->dial_attempts(key_of(4)) >= 1; }));
  time_->advance(21s);
  auto unreached = left.join_blocking();
  ASSERT_TRUE(unreached);
  EXPECT_FALSE(unreached->has_value());
  EXPECT_TRUE(retry_entry(*engine_, kBob, id_of(4)).has_value());
}

TEST_F(ConnectionsTest, IncomingStreamsByClass) {
  start_accepting();
  auto requests = take_requests_receiver(*engine_);
  ASSERT_TRUE(requests);
  EXPECT_FALSE(take_requests_receiver(*engine_));

  // A contact's connection is registered and its sender woken; the default handler answers 0.
  std::atomic<int> passes{0};
  count_passes(passes);
  set_peer(key_of(2), PeerIdentity{PeerIdentity::Kind::Contact, kBob, id_of(2), {}});
  auto contact = dial_and_send(b1_, proto::delivery_end());
  ASSERT_TRUE(contact.answer);
  EXPECT_EQ(contact.answer->kind_number(), 5u);
  EXPECT_TRUE(eventually([&] { return passes.load() == 1; }));
  EXPECT_TRUE(live_connection_for(*engine_, {key_of(2)}));

  // A pending device: an acceptance card is item 1, a contact frame item 0, others Status 0.
  set_peer(key_of(3), PeerIdentity{PeerIdentity::Kind::Pending, {}, {}, proto::Bytes{7, 7}});
  const auto card = vantrel::testing::frames::frame_card();
  auto acceptance =
      dial_and_send(b2_, proto::DeliveryFrame{proto::DeliveryFrame::RequestCard{card}});
  ASSERT_FALSE(acceptance.answer);
  EXPECT_TRUE(acceptance.answer.error().is<delivery_error::StreamEnded>());
  auto item = requests->try_recv();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->kind, 1);
  EXPECT_EQ(item->key, key_of(3));
  EXPECT_EQ(item->value, (proto::Bytes{7, 7}));
  EXPECT_EQ(item->payload, *proto::encode_versioned(card));
  EXPECT_EQ(item->at, engine_now(*engine_));

  auto payload = proto::request_payload_frame(proto::Bytes(100, 0x55)).value();
  auto notice = dial_and_send(b2_, payload);
  EXPECT_FALSE(notice.answer);
  item = requests->try_recv();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->kind, 0);
  EXPECT_EQ(item->payload, proto::Bytes(100, 0x55));

  auto other = dial_and_send(b2_, proto::delivery_end());
  ASSERT_TRUE(other.answer);
  EXPECT_EQ(*other.answer, proto::delivery_status(proto::StatusCode::of(0)));
  EXPECT_FALSE(requests->try_recv());

  // A full channel: Status 5.
  for (std::size_t i = 0; i < kRequestsCapacity; ++i) {
    EXPECT_EQ(forward_inbound_notice(*engine_, key_of(9), {}), std::nullopt);
  }
  auto busy = dial_and_send(b2_, payload);
  ASSERT_TRUE(busy.answer);
  EXPECT_EQ(*busy.answer, proto::delivery_status(proto::StatusCode::of(5)));
}

TEST_F(ConnectionsTest, AStrangersConnectionIsClosedWithCode3AndForgotten) {
  start_accepting();
  const auto stranger = bind(4);
  auto seen = dial_and_send(stranger, proto::delivery_end());
  EXPECT_FALSE(seen.answer);
  ASSERT_TRUE(eventually([&] { return net::connection_close_state(seen.connection); }));
  EXPECT_EQ(net::peer_close_code(seen.connection.quic()), 3u);
  ASSERT_TRUE(eventually([&] { return registered_connections(*engine_) == 0; }));
}

TEST_F(ConnectionsTest, DialTargetsForAContactAddTheEngineRelaysOnce) {
  ASSERT_EQ(kLongRelay.size(), 257u);
  PeerReach relay_only;
  relay_only.relay = kRelay;
  // No reach memory: the relays alone, the long one left out, the repeat added once.
  EXPECT_EQ(dial_targets_for_contact(*engine_, kBob, key_of(2)),
            std::vector<PeerReach>{relay_only});
  note_announced_reach(*engine_, kBob, reach_of(b1_));
  note_announced_reach(*engine_, kBob, relay_only);
  EXPECT_EQ(dial_targets_for_contact(*engine_, kBob, key_of(2)),
            (std::vector<PeerReach>{relay_only, reach_of(b1_)}));
  // A hinted reach differs from the bare relay: both are offered.
  PeerReach hinted = relay_only;
  hinted.address_hint = proto::IpAddr::v4({192, 0, 2, 1});
  note_announced_reach(*engine_, "carol@example.org", hinted);
  EXPECT_EQ(dial_targets_for_contact(*engine_, "carol@example.org", key_of(2)),
            (std::vector<PeerReach>{hinted, relay_only}));
}

TEST(ContactStatusMarks, ConnectedMarks) {
  StatusTable t;
  status_mark_connected(t, "a", 10);
  EXPECT_TRUE(t.entries.empty());  // disabled: nothing
  set_status_tracking(t, true);
  status_mark_connected(t, "a", 10);
  EXPECT_EQ(t.entries["a"].connected_at, 10u);
  EXPECT_FALSE(t.entries["a"].connected);
  t.entries["b"].announced_at = 5;
  t.entries["b"].until = 50;
  status_mark_connected(t, "b", 20);
  EXPECT_EQ(t.entries["b"], (StatusEntry{5, std::nullopt, std::nullopt, 20, true, false}));
  set_status_tracking(t, false);
  EXPECT_TRUE(t.entries.empty());
}

}  // namespace
}  // namespace vantrel::mail

namespace vantrel::mail {
namespace {

rt::awaitable<void> presence_round_trip(std::shared_ptr<vantrel::testing::PresenceFeed> feed) {
  // An event pushed by the test reaches the handle's reader.
  EXPECT_TRUE(feed->push(net::PresenceEvent{net::PresenceEvent::Disconnected{}}));
  auto event = co_await feed->handle()->events.recv();
  EXPECT_TRUE(event && std::holds_alternative<net::PresenceEvent::Disconnected>(event->event));
  // A command the engine side sends is the test's next command.
  net::PresenceCommand probe{net::PresenceCommand::Probe{}};
  EXPECT_TRUE(feed->handle()->commands.try_send(std::move(probe)));
  auto command = co_await feed->next_command(std::chrono::seconds(1));
  EXPECT_TRUE(command && std::holds_alternative<net::PresenceCommand::Probe>(command->command));
  // None within the time given: nothing.
  auto none = co_await feed->next_command(std::chrono::milliseconds(0));
  EXPECT_FALSE(none);
}

TEST(PresenceFeed, EventsInCommandsOut) {
  auto time = std::make_shared<rt::ManualTime>();
  rt::Runtime runtime{rt::workers(1).with_time(time)};
  auto feed = std::make_shared<vantrel::testing::PresenceFeed>();
  rt::block_on(runtime.handle(), presence_round_trip(feed));
}

}  // namespace
}  // namespace vantrel::mail
