// The requests task on the in-memory seam under manual time: expiry before delivery, back-off,
// the wake deadline, the retry waits, the stream exchanges and their bounds, a row queued again
// during delivery, and deliveries on a bare and on a full connection.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "support/mail_fixture.hpp"
#include "vantrel/crypto/base/random.hpp"
#include "vantrel/mail/delivery/connections.hpp"
#include "vantrel/mail/delivery/engine.hpp"
#include "vantrel/mail/delivery/frame_io.hpp"
#include "vantrel/mail/delivery/peer_admission.hpp"
#include "vantrel/mail/delivery/requests_task.hpp"
#include "vantrel/net/endpoint.hpp"
#include "vantrel/net/frame_stream.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/runtime/time.hpp"
#include "vantrel/testing/delivery_world.hpp"
#include "vantrel/testing/engine_keys.hpp"
#include "vantrel/testing/eventually.hpp"
#include "vantrel/testing/memory_transport.hpp"

namespace vantrel::mail {
namespace {

using namespace std::chrono_literals;
using vantrel::testing::eventually;

// The pieces of the requests task are called one by one (a pass, a wait, a single delivery),
// mostly without the task itself running. The engine sits on endpoint A; B is a bare endpoint
// whose accepting side each test plays itself. Time stands still unless a test advances it, so
// deadlines can be compared exactly. Outcomes are read from four places: the rows in the store,
// the retry table, the engine's events and the hub's count of dials to B.
const std::string kPeer = "stranger.0123-4567-89ab";

// Admits or takes one request of every peer, as the test sets it.
class SwitchPolicy final : public net::PeerPolicy {
 public:
  net::PeerAdmission admission(const net::PublicKey&) const override { return mode.load(); }
  // Atomic because the endpoint may ask from a runtime thread while the test thread sets it. With
  // RequestOnly B's accept yields a one-frame request, with Admit a full connection, so a test
  // chooses the mode before anything dials.
  std::atomic<net::PeerAdmission> mode{net::PeerAdmission::RequestOnly};
};

// B's address is not known to the engine until a test calls reach_b(). A test that leaves this out
// gets deliveries that fail for want of a dial target.
class RequestsTaskTest : public testing::MailStoreTest {
 protected:
  void SetUp() override {
    MailStoreTest::SetUp();
    // Has to exist before the first bind(), which hands it to the endpoint.
    hub_ = std::make_unique<vantrel::testing::MemoryHub>(
        runtime_.handle().io_context().get_executor());
    a_ = bind(1, std::make_shared<vantrel::testing::AdmitEveryone>());
    b_ = bind(2, policy_);
    // The engine and the runtime share time_, so row expiry and timers move together on one
    // advance().
    EngineInputs in = testing::engine_inputs(store_, time_);
    in.endpoint = std::make_shared<const net::Endpoint>(a_);
    in.config.exchange_timeout = Duration::seconds(5);
    in.random = random_;
    engine_ = *make_delivery_engine(std::move(in));
    events_.emplace(take_first_receiver(*engine_));
  }
  void TearDown() override {
    task_.abort();
    for (auto& e : endpoints_) run(net::close_endpoint(e));
    MailStoreTest::TearDown();
  }
  net::Endpoint bind(std::uint8_t key, std::shared_ptr<const net::PeerPolicy> policy) {
    auto e = run(vantrel::testing::bind_loopback(key, std::move(policy), hub_.get(), hold_clock_));
    if (!e) store::testing::fail_current_test("bind_endpoint");
    endpoints_.push_back(*e);
    return *e;
  }
  template <class T>
  T run(rt::awaitable<T> a) {
    return rt::block_on(runtime_.handle(), std::move(a));
  }
  std::uint64_t now() const { return time_->now_unix_secs(); }
  NodeKey b_key() const { return net::quic::public_key_of(vantrel::testing::endpoint_seed(2)); }
  void reach_b() {
    note_announced_reach(*engine_, kPeer, reach_record_of(net::endpoint_own_addr(b_)));
  }

  // The expiry is an absolute time in Unix seconds, not a duration. Two frames with the same
  // exchange id share one row.
  proto::PendingContactFrame frame(std::uint64_t expires_at, std::uint8_t exchange = 1,
                                   std::size_t size = 16) {
    proto::PendingContactFrame f;
    f.user_id = *proto::AddressText::copy(kPeer);
    f.exchange_id = proto::Id16{exchange};
    f.peer_key = b_key();
    f.payload = *proto::BoundedBytes<proto::kPendingPayloadMaxLen>::from(proto::Bytes(size, 0x5A));
    f.queued_at = now();
    f.expires_at = expires_at;
    return f;
  }
  proto::PendingAcceptance acceptance(std::uint64_t expires_at) {
    proto::PendingAcceptance a;
    a.user_id = *proto::AddressText::copy(kPeer);
    a.exchange_id = proto::Id16{9};
    a.peer_key = b_key();
    a.card.address = *proto::AddressText::copy("me.0123-4567-89ab");
    a.queued_at = now();
    a.expires_at = expires_at;
    return a;
  }
  // Leaves the store locked through guard_, so each caller resets guard_ before the engine or
  // another helper needs the store. Calling it twice without a reset blocks, because the new lock
  // is requested before emplace() lets the old guard go.
  store::Store& st_locked() { return *guard_.emplace(engine_->store->lock_blocking()); }
  std::vector<PendingContactItem> items() {
    auto r = list_pending_contact_items(st_locked());
    // The items are already held in r, so the lock can go before they are returned.
    guard_.reset();
    return r.value();
  }
  void queue(const proto::PendingContactFrame& f) {
    ASSERT_TRUE(queue_contact_frame_row(st_locked(), f));
    guard_.reset();
  }
  void queue(const proto::PendingAcceptance& a) {
    ASSERT_TRUE(contact_accept_record(st_locked(), a));
    guard_.reset();
  }
  // Puts an entry straight into the retry table, as if the row had already failed `attempts` times
  // and were due again at `due`.
  void set_retry(const store::RowId& row, Instant due, std::uint32_t attempts = 1) {
    auto& s = requests_state(*engine_);
    std::lock_guard lock(s.retry_mutex);
    s.retries[row] = RequestRetry{kPeer, due, attempts};
  }
  // Empties the event queue without waiting and drops the events of other numbers, so a second
  // call for another number can't find what the first one passed over.
  std::vector<EngineEvent> events_of(std::uint8_t number) {
    std::vector<EngineEvent> out;
    while (auto e = events_->try_recv()) {
      if (e->number() == number) out.push_back(*e);
    }
    return out;
  }
  // B's side of one full connection: one stream, its first frame kept, then `answer` (or the
  // stream finished without a frame).
  rt::TaskHandle<void> serve_one_stream(std::optional<proto::DeliveryFrame> answer) {
    return runtime_.handle().spawn(
        "serve",
        [](net::Endpoint b, std::optional<proto::DeliveryFrame> answer,
           std::shared_ptr<std::optional<proto::DeliveryFrame>> seen) -> rt::awaitable<void> {
          auto item = co_await net::endpoint_accept(b);
          if (!item) co_return;
          auto* connection = std::get_if<net::Connection>(&*item);
          if (connection == nullptr) co_return;
          auto stream = co_await net::accept_data_stream(*connection);
          if (!stream) co_return;
          DeliveryStream ds = frame_with_timeout(std::move(*stream), Duration::seconds(5));
          auto first = co_await read_delivery_frame(ds);
          // Stored before the answer is written or the stream finished, so a test may read seen_
          // once the exchange on A's side has completed.
          if (first) *seen = std::move(*first);
          if (answer) (void)co_await write_delivery_frame(ds, *answer);
          (void)net::stream_finish(ds.stream);
          // The hour runs on the manual time, which no test using this helper advances.
          co_await rt::sleep(1h);  // keeps the connection open until aborted
        }(b_, std::move(answer), seen_));
  }

  std::shared_ptr<rt::ManualTime> time_ = std::make_shared<rt::ManualTime>(1'700'000'000'000);
  rt::Runtime runtime_{rt::workers(4).with_time(time_)};
  std::shared_ptr<proto::ManualClock> hold_clock_ = std::make_shared<proto::ManualClock>();
  // A fixed seed makes the back-off jitter the same on each run.
  std::shared_ptr<crypto::RandomSource> random_ =
      std::make_shared<crypto::DeterministicRandomSource>(std::uint8_t{7});
  std::shared_ptr<SwitchPolicy> policy_ = std::make_shared<SwitchPolicy>();
  std::unique_ptr<vantrel::testing::MemoryHub> hub_;
  std::vector<net::Endpoint> endpoints_;
  net::Endpoint a_, b_;
  EngineHandle engine_;
  std::optional<EngineEventReceiver> events_;
  std::optional<rt::MutexGuard<store::Store>> guard_;
  std::shared_ptr<std::optional<proto::DeliveryFrame>> seen_ =
      std::make_shared<std::optional<proto::DeliveryFrame>>();
  rt::TaskHandle<void> task_;
};

// The limit counts as expired: a frame whose expires_at equals the current second is dropped.
TEST_F(RequestsTaskTest, AnItemAtItsExpiryIsDroppedNotSent) {
  reach_b();
  queue(frame(now()));
  // The retry due in an hour must not shelter the item. Expiry is looked at first, and dropping
  // the row clears its retry entry too.
  set_retry(items()[0].row_id, time_->now() + 1h);
  const Instant deadline = run(requests_pass(engine_));
  EXPECT_TRUE(items().empty());
  EXPECT_FALSE(request_retry(*engine_, contact_out_row_id(kPeer, proto::Id16{1})));
  const auto dropped = events_of(13);
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].get<engine_event::ContactFramesDropped>()->address, kPeer);
  // B is reachable, so the missing dial comes from the expiry and not from a missing target.
  EXPECT_EQ(hub_->dial_attempts(b_key()), 0u);
  EXPECT_EQ(deadline, time_->now() + 3'600s);  // nothing left: the idle hour
}

TEST_F(RequestsTaskTest, ABackingOffItemIsSkippedAndWakesTheTaskAtItsDue) {
  reach_b();
  queue(frame(now() + 86'400));
  const auto row = items()[0].row_id;
  const Instant due = time_->now() + 5s;
  set_retry(row, due);
  // The item's own due time replaces the idle hour as the deadline, and nothing is dialled before
  // it.
  EXPECT_EQ(run(requests_pass(engine_)), due);
  EXPECT_EQ(hub_->dial_attempts(b_key()), 0u);
  task_ = runtime_.handle().spawn("requests", requests_task(engine_));
  // Time may move only once the task sleeps on its timer; otherwise the delivery would not show
  // that the timer woke it.
  ASSERT_TRUE(eventually([&] { return time_->pending_timers() > 0; }));
  auto taken = runtime_.handle().spawn("take", net::endpoint_accept(b_));
  time_->advance(5s);
  // The row goes first, then the event.
  std::size_t delivered = 0;
  ASSERT_TRUE(eventually([&] {
    // events_of() empties the queue on each poll, so the counts are added up instead of being
    // compared with the last poll alone.
    delivered += events_of(12).size();
    return delivered > 0;
  }));
  EXPECT_TRUE(items().empty());
  EXPECT_EQ(delivered, 1u);
  EXPECT_FALSE(request_retry(*engine_, row));
  auto request = taken.join_blocking();
  ASSERT_TRUE(request.value());
  const auto* accepted = std::get_if<net::AcceptedRequest>(&*request.value());
  ASSERT_NE(accepted, nullptr);
  EXPECT_EQ(accepted->payload, proto::Bytes(16, 0x5A));
}

TEST_F(RequestsTaskTest, WakeDeadlines) {
  EXPECT_EQ(run(requests_pass(engine_)), time_->now() + 3'600s);
  // Expiring in 10 s while backing off for longer: the pass after 11 s at the latest.
  queue(frame(now() + 10));
  set_retry(items()[0].row_id, time_->now() + 100s);
  // The earlier of two limits wins: the retry is due after 100 s, the expiry lies at 10 s and is
  // handled one second later, which gives 11 s.
  EXPECT_EQ(run(requests_pass(engine_)), time_->now() + 11s);
  // Woken early by the notifier, the wait answers 0.
  wake_requests_task(*engine_);
  // The wake came before anyone was waiting and must be kept for the next wait. Time stands still,
  // so the deadline can't be what ends it.
  EXPECT_EQ(run(requests_wait(requests_state(*engine_).wake, time_->now() + 1h)), 0u);
  // The wait above used up the stored wake, so the one found below comes from clearing the
  // retries: a peer whose back-off is lifted gets a new pass.
  clear_request_retries(*engine_, kPeer);
  EXPECT_FALSE(request_retry(*engine_, items()[0].row_id));
  EXPECT_TRUE(requests_state(*engine_).wake.has_stored());
}

TEST_F(RequestsTaskTest, FailedDeliveriesWaitTheJitteredBackOff) {
  queue(frame(now() + 86'400));  // no dial target: every attempt fails at once
  const PendingContactItem item = items()[0];
  for (std::uint32_t failures = 1; failures <= 12; ++failures) {
    // Called directly, a delivery does not look at the retry's due time; holding back is the
    // pass's work. Twelve failures can therefore follow each other without moving the time.
    run(deliver_contact_item(engine_, item));
    const auto retry = request_retry(*engine_, item.row_id);
    ASSERT_TRUE(retry);
    EXPECT_EQ(retry->attempts, failures);
    const auto wait = retry->due - time_->now();
    // The bound doubles from 2 s: 2, 4, 8 and so on to 512 s at the ninth failure. The tenth would
    // give 1024 s and is held at 600 s. The jitter may pick any wait from zero to the bound, so
    // only the limits are checked.
    const auto bound = std::chrono::seconds(std::min<std::uint64_t>(2ull << (failures - 1), 600));
    EXPECT_GE(wait, 0s) << failures;
    EXPECT_LE(wait, bound) << failures;
  }
  // Failing never removes the row; it stays until it is delivered, dropped or expired.
  EXPECT_EQ(items().size(), 1u);
  EXPECT_TRUE(events_of(12).empty());
}

TEST_F(RequestsTaskTest, AStatusAnswerKeepsTheRowWithARetry) {
  policy_->mode = net::PeerAdmission::Admit;
  reach_b();
  queue(acceptance(now() + 86'400));
  // Started before the delivery, which blocks the test thread until B has answered.
  auto served = serve_one_stream(proto::delivery_status(proto::StatusCode::of(5)));
  const PendingContactItem item = items()[0];
  run(deliver_contact_item(engine_, item));
  ASSERT_TRUE(*seen_);
  EXPECT_TRUE(std::holds_alternative<proto::DeliveryFrame::RequestCard>((*seen_)->kind));
  // The exchange itself went through, yet a status frame as the answer counts as a failed attempt:
  // the row stays and the first retry is noted.
  EXPECT_EQ(items().size(), 1u);
  EXPECT_EQ(request_retry(*engine_, item.row_id)->attempts, 1u);
  served.abort();
}

TEST_F(RequestsTaskTest, AnAcceptanceGoesOnAFullConnection) {
  policy_->mode = net::PeerAdmission::Admit;
  reach_b();
  queue(acceptance(now() + 86'400));
  // B ends the stream without sending a frame, which is how a delivery is confirmed.
  auto served = serve_one_stream(std::nullopt);
  run(deliver_contact_item(engine_, items()[0]));
  EXPECT_TRUE(items().empty());
  const auto delivered = events_of(12);
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].get<engine_event::ContactFrameDelivered>()->exchange, proto::Id16{9});
  // The connection opened for the acceptance stays registered with the engine afterwards.
  EXPECT_EQ(registered_connections(*engine_), 1u);
  served.abort();
}

TEST_F(RequestsTaskTest, AContactFrameOfTheBoundIsSentOneMoreFailsFirst) {
  policy_->mode = net::PeerAdmission::Admit;
  auto served = serve_one_stream(std::nullopt);
  // Opened by hand, so the exchange is tested without a row, a retry entry or a known reach.
  auto connection = run(net::open_connection(a_, net::endpoint_own_addr(b_)));
  ASSERT_TRUE(connection);
  const proto::Bytes at_bound(kContactFrameMaxLen, 1);
  EXPECT_TRUE(run(exchange_contact_frame(engine_, *connection, at_bound)));
  ASSERT_TRUE(*seen_);
  const auto* sent = std::get_if<proto::DeliveryFrame::RequestPayload>(&(*seen_)->kind);
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ(sent->data->size(), kContactFrameMaxLen);
  // Over the bound on a closed connection: Codec, so no stream was tried.
  connection->quic().close(0);
  const proto::Bytes over(kContactFrameMaxLen + 1, 1);
  const auto refused = run(exchange_contact_frame(engine_, *connection, over));
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().is<delivery_error::Codec>());
  // The error carries the actual length first and the limit second. Had a stream been tried first,
  // the closed connection would have given another error.
  EXPECT_EQ(refused.error().get<delivery_error::Codec>()->error,
            (proto::LengthError{kContactFrameMaxLen + 1, kContactFrameMaxLen}));
  served.abort();
}

TEST_F(RequestsTaskTest, ARowQueuedAgainDuringDeliveryStays) {
  reach_b();
  queue(frame(now() + 86'400));
  // A copy of the row as it is now; the delivery below works from this copy while the store moves
  // on.
  const PendingContactItem delivered = items()[0];
  auto taken = runtime_.handle().spawn("take", net::endpoint_accept(b_));
  queue(frame(now() + 90'000));  // same peer and exchange: the row is replaced
  run(deliver_contact_item(engine_, delivered));
  ASSERT_TRUE(taken.join_blocking().value());
  const auto left = items();
  // B did take the old frame, but the row in the store is no longer the one that was sent. It is
  // left in place with its later expiry, and no delivered event goes out.
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(item_expires_at(left[0]), now() + 90'000);
  EXPECT_TRUE(events_of(12).empty());
  // Without a retry entry the new row is not held back, and the next pass may send it.
  EXPECT_FALSE(request_retry(*engine_, delivered.row_id));
}

TEST_F(RequestsTaskTest, DroppingQueuedFramesOfOneAddress) {
  queue(frame(now() + 100, 1));
  queue(frame(now() + 100, 2));
  auto ids = run(drop_queued_contact_frames(engine_, "someone.else"));
  // An address with nothing queued is a success with an empty list, not an error.
  ASSERT_TRUE(ids);
  EXPECT_TRUE(ids->empty());
  ids = run(drop_queued_contact_frames(engine_, kPeer));
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->size(), 2u);
  EXPECT_TRUE(items().empty());
}

}  // namespace
}  // namespace vantrel::mail
