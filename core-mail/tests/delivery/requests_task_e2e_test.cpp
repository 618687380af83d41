// The requests task over QUIC on 127.0.0.1: a pending contact frame reaches a stranger's engine
// as a one-frame request (its accept loop hands it to the requests channel), and an acceptance
// reaches an engine that waits for the sender as a pending peer on a full connection. A sender
// in a process of its own, killed with a frame queued, delivers it once after its restart.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "support/mail_fixture.hpp"
#include "vantrel/crypto/device/device_keys.hpp"
#include "vantrel/mail/delivery/connections.hpp"
#include "vantrel/mail/delivery/engine.hpp"
#include "vantrel/mail/delivery/peer_admission.hpp"
#include "vantrel/mail/delivery/requests_task.hpp"
#include "vantrel/net/endpoint.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/runtime/select.hpp"
#include "vantrel/testing/beside_test.hpp"
#include "vantrel/testing/child_process.hpp"
#include "vantrel/testing/delivery_world.hpp"
#include "vantrel/testing/engine_keys.hpp"
#include "vantrel/testing/eventually.hpp"
#include "vantrel/testing/hex.hpp"

namespace vantrel::mail {
namespace {

using namespace std::chrono_literals;

// Two engines in one process talk over real endpoints: items are written into A's store as rows,
// A's requests task is woken to send them, and the tests watch both ends. What arrived is read
// from the stranger's requests channel, the outcome from A's events and from the rows left in the
// store. The restart test queues nothing at A; its sender is a child process that knows only a
// store directory and a conf file, so whatever it delivers after the kill must come from disk.
const std::string kSender = "sender.0123-4567-89ab";
const std::string kStranger = "stranger.0123-4567-89ab";

class RequestsTaskE2e : public testing::MailStoreTest {
 protected:
  void SetUp() override {
    MailStoreTest::SetUp();
    clock_ = std::make_shared<proto::SystemClock>();
    a_endpoint_ = bind(0x31, std::make_shared<vantrel::testing::AdmitEveryone>());
    EngineInputs a = testing::engine_inputs(store_, clock_);
    a.endpoint = std::make_shared<const net::Endpoint>(a_endpoint_);
    a.config.exchange_timeout = Duration::seconds(5);
    a_ = *make_delivery_engine(std::move(a));
    // Taken before any task is spawned, so no event can go out ahead of the receiver.
    a_events_.emplace(take_first_receiver(*a_));

    // The stranger: an engine of its own over a second store, behind its tables' policy.
    dir_ = root_ / "stranger";
    std::filesystem::create_directories(dir_);
    // From here on store_ is the stranger's store. A took the first one through its inputs, so A
    // has to be built above this line.
    open();
    EngineInputs b = testing::engine_inputs(store_, clock_);
    // The endpoint needs a policy, the engine needs the endpoint, and the peer tables come from
    // the engine. The late policy breaks this circle: it is bound empty here and gets the tables
    // once the engine exists.
    b_endpoint_ = bind(0x32, policy_);
    b.endpoint = std::make_shared<const net::Endpoint>(b_endpoint_);
    b_ = *make_delivery_engine(std::move(b));
    policy_->set(b_->peer_tables);
    requests_ = take_requests_receiver(*b_);
    accept_ = runtime_.handle().spawn("accept", accept_loop(b_));
    note_announced_reach(*a_, kStranger, own_reach_record(b_endpoint_));
    // Spawned last, when the stranger already accepts and A already knows where to dial it.
    task_ = runtime_.handle().spawn("requests", requests_task(a_));
  }
  // The tasks that use the endpoints stop before the endpoints close, and both steps need the
  // runtime, which lives until the fixture is destroyed.
  void TearDown() override {
    task_.abort();
    accept_.abort();
    run(net::close_endpoint(a_endpoint_));
    run(net::close_endpoint(b_endpoint_));
    MailStoreTest::TearDown();
  }
  net::Endpoint bind(std::uint8_t seed, std::shared_ptr<const net::PeerPolicy> policy) {
    // The null argument stands where the in-memory tests pass their hub; without a hub the
    // endpoint uses the real network stack.
    auto e = run(vantrel::testing::bind_loopback(seed, std::move(policy), nullptr, clock_));
    if (!e) store::testing::fail_current_test("bind_endpoint");
    return *e;
  }
  template <class T>
  T run(rt::awaitable<T> a) {
    return rt::block_on(runtime_.handle(), std::move(a));
  }
  // Derives a key from the same seed that bind() takes, so a test can name a peer without asking
  // its endpoint: 0x31 is A, 0x32 the stranger.
  NodeKey key_of(std::uint8_t seed) const {
    return net::quic::public_key_of(vantrel::testing::endpoint_seed(seed));
  }
  // Only writes the row, under the store lock that ends with this call. The task is not told, so
  // the caller follows up with wake_requests_task().
  void queue_at_a(const SentContactRecord& record) {
    auto store = a_->store->lock_blocking();
    if (const auto* f = std::get_if<proto::PendingContactFrame>(&record)) {
      ASSERT_TRUE(queue_contact_frame_row(*store, *f));
    } else {
      ASSERT_TRUE(contact_accept_record(*store, std::get<proto::PendingAcceptance>(record)));
    }
  }
  // The next item of the stranger's requests channel, within 10 s.
  std::optional<ContactFrameEvent> next_request() {
    return run(
        [](rt::Receiver<ContactFrameEvent>* r) -> rt::awaitable<std::optional<ContactFrameEvent>> {
          // A timeout and a closed channel both end as nullopt. The receiver comes in as a
          // parameter because parameters live in the coroutine's frame, while captures would stay
          // in the lambda object.
          auto got = co_await rt::with_timeout(r->recv(), 10s);
          if (!got) co_return std::nullopt;
          co_return std::move(*got);
        }(&*requests_));
  }
  // Waits for A's next event `number` (10 s at most).
  std::optional<EngineEvent> next_event(std::uint8_t number) {
    return run(
        [](EngineEventReceiver* r, std::uint8_t n) -> rt::awaitable<std::optional<EngineEvent>> {
          for (;;) {
            // Events with other numbers are thrown away on the way, so events must be awaited in
            // the order they occur. The 10 s start again with each event received.
            auto got = co_await rt::with_timeout(r->recv(), 10s);
            if (!got || !*got) co_return std::nullopt;
            if ((*got)->number() == n) co_return std::move(**got);
          }
        }(&*a_events_, number));
  }

  // The exchange id is part of the row's identity together with the address, so two frames in one
  // store need different ids. The hour until expiry keeps the task from dropping the frame during
  // a test.
  proto::PendingContactFrame frame_to_b(std::uint8_t exchange) const {
    const std::uint64_t now = clock_->now_unix_secs();
    proto::PendingContactFrame frame;
    frame.user_id = *proto::AddressText::copy(kStranger);
    frame.exchange_id = proto::Id16{exchange};
    frame.peer_key = key_of(0x32);
    frame.payload = *proto::BoundedBytes<proto::kPendingPayloadMaxLen>::from(proto::Bytes{1, 2, 3});
    frame.queued_at = now;
    frame.expires_at = now + 3'600;
    return frame;
  }

  std::shared_ptr<const proto::Clock> clock_;
  std::shared_ptr<vantrel::mail::LatePeerTablesPolicy> policy_ =
      std::make_shared<vantrel::mail::LatePeerTablesPolicy>();
  // Declared before the endpoints, engines and task handles, and so destroyed after them.
  rt::Runtime runtime_{rt::workers(4)};
  net::Endpoint a_endpoint_, b_endpoint_;
  EngineHandle a_, b_;
  std::optional<EngineEventReceiver> a_events_;
  std::optional<rt::Receiver<ContactFrameEvent>> requests_;
  rt::TaskHandle<void> accept_, task_;
};

TEST_F(RequestsTaskE2e, AFrameAndAnAcceptanceReachAStrangersEngine) {
  const std::uint64_t now = clock_->now_unix_secs();
  queue_at_a(frame_to_b(1));
  wake_requests_task(*a_);
  const auto request = next_request();
  ASSERT_TRUE(request);
  // Kind 0 marks a contact frame, kind 1 further down an acceptance.
  EXPECT_EQ(request->kind, 0);
  EXPECT_EQ(request->key, key_of(0x31));
  EXPECT_EQ(request->payload, (proto::Bytes{1, 2, 3}));
  // Event 12 is A's own report that the frame was delivered; the request above only proves that it
  // arrived.
  const auto delivered = next_event(12);
  ASSERT_TRUE(delivered);
  EXPECT_EQ(delivered->get<engine_event::ContactFrameDelivered>()->exchange, proto::Id16{1});

  // The stranger now waits for the sender as a pending peer: the acceptance goes on a full
  // connection to it.
  ASSERT_TRUE(set_pending_peers(*b_->peer_tables, {{key_of(0x31), kSender}}));
  proto::PendingAcceptance acceptance;
  acceptance.user_id = *proto::AddressText::copy(kStranger);
  // Differs from the first exchange, so the second event 12 can't be mistaken for the first.
  acceptance.exchange_id = proto::Id16{2};
  acceptance.peer_key = key_of(0x32);
  acceptance.card.address = *proto::AddressText::copy(kSender);
  acceptance.queued_at = now;
  acceptance.expires_at = now + 3'600;
  queue_at_a(acceptance);
  wake_requests_task(*a_);
  const auto accepted = next_request();
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->kind, 1);
  // What arrives for an acceptance is the encoded contact card alone, so its address must be the
  // one set in the card above.
  const auto card = proto::decode_versioned<proto::ContactCard>(accepted->payload);
  ASSERT_TRUE(card);
  EXPECT_EQ(card->address.view(), kSender);
  const auto second = next_event(12);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->get<engine_event::ContactFrameDelivered>()->exchange, proto::Id16{2});
  // No waiting is needed here: the row is removed before event 12 goes out, and that event has
  // been seen.
  auto store = a_->store->lock_blocking();
  EXPECT_TRUE(list_pending_contact_items(*store)->empty());
}

TEST_F(RequestsTaskE2e, AKilledSenderDeliversItsQueuedFrameOnceAfterItsRestart) {
  policy_->set(nullptr);  // the stranger turns every peer away for now
  const auto dir = store::testing::make_temp_dir();
  // Lies beside the store directory, not in it, so it needs a removal of its own at the end.
  const auto conf = dir.parent_path() / (dir.filename().string() + ".conf");
  const crypto::Key32 master = store::testing::key_of(0x47);
  {
    // This store object goes out of scope with the block, before the child process is started on
    // the same directory.
    auto st = store::open_store(dir, master.view());
    ASSERT_TRUE(st.has_value());
    ASSERT_TRUE(queue_contact_frame_row(*st, frame_to_b(7)));
    auto secrets = crypto::encode_device_secrets(*testing::own_keys());
    ASSERT_TRUE(secrets.has_value());
    const net::PeerAddr b = net::endpoint_own_addr(b_endpoint_);
    std::ofstream out(conf);
    out << "master " << vantrel::testing::to_hex(master.view()) << "\n"
        << "secrets " << vantrel::testing::to_hex(*secrets) << "\n"
        << "address " << kSender << "\n"
        << "digest " << vantrel::testing::to_hex(proto::Digest32{5}) << "\n"
        << "reach_address " << kStranger << "\n"
        << "reach_key " << vantrel::testing::to_hex(b.peer_key) << "\n"
        << "reach_port " << b.direct.back().port() << "\n";
  }
  vantrel::testing::ChildProcess host;
  // Both starts use the same directory and conf, so the second process is the same device with the
  // same store. It counts as started once it prints a line beginning with "ready ".
  const auto start_host = [&] {
    if (!host.start(
            {vantrel::testing::beside_test(VANTREL_DEVICE_HOST), dir.string(), conf.string()},
            true))
      return false;
    auto ready = host.read_line(20s);
    return ready && ready->rfind("ready ", 0) == 0;
  };
  ASSERT_TRUE(start_host());
  const auto& counters = *b_endpoint_.shared()->counters;
  // Waits until the stranger has refused the sender at least once, counted at either of two
  // places. Killing earlier could hit a process that had not yet tried, and the test would then
  // show nothing about an interrupted delivery.
  ASSERT_TRUE(vantrel::testing::eventually(
      [&] { return counters.accept_refusals.load() + counters.hook_refusals.load() > 0; }));
  host.kill();

  // Opened only after the kill, so the first process can't have delivered the frame.
  policy_->set(b_->peer_tables);
  ASSERT_TRUE(start_host());
  const auto request = next_request();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->payload, (proto::Bytes{1, 2, 3}));
  bool delivered = false;
  // Skips the host's other output; the loop also ends when no line comes within 10 s, which leaves
  // delivered false.
  while (auto line = host.read_line(10s)) {
    if (*line == "event 12") {
      delivered = true;
      break;
    }
  }
  EXPECT_TRUE(delivered);
  // The child has to be gone before the test opens the same store again.
  host.stop();
  auto st = store::open_store(dir, master.view());
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(list_pending_contact_items(*st)->empty());
  // A second delivery would be waiting in this channel, since next_request() took only one item.
  EXPECT_FALSE(requests_->try_recv().has_value());  // once
  (void)store::close_store(*st);
  std::filesystem::remove_all(dir);
  std::filesystem::remove(conf);
}

}  // namespace
}  // namespace vantrel::mail
