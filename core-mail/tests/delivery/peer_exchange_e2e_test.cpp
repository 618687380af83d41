// A sender's pass over real QUIC on 127.0.0.1: a test pass dials the contact with `join_step`,
// sends one frame and reads the answer of a scripted peer; every status code leaves its error,
// back-off or hold, and a silent peer runs into the exchange deadline.

#include "vantrel/runtime/asio.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/mail_fixture.hpp"
#include "vantrel/crypto/device/device_keys.hpp"
#include "vantrel/mail/delivery/connections.hpp"
#include "vantrel/mail/delivery/peer_admission.hpp"
#include "vantrel/mail/delivery/senders.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/testing/delivery_world.hpp"
#include "vantrel/testing/engine_keys.hpp"
#include "vantrel/testing/eventually.hpp"

namespace vantrel::mail {
namespace {

using namespace std::chrono_literals;
using vantrel::testing::ScriptedPeer;
using vantrel::testing::StreamScript;

// Reach, hold, back-off and sender are all keyed by this text, so each call below has to pass the
// same string.
const std::string kBobAddress = "bob@example.org";

// One frame to the contact's device and its answer: a Status is the peer's refusal (a pause
// asked for holds the peer), anything else a success.
rt::awaitable<std::expected<void, DeliveryError>> one_frame_pass(EngineHandle engine,
                                                                 std::string peer, NodeKey key) {
  std::vector<NodeKey> keys{key};
  auto c = co_await join_step(engine, peer, std::move(keys));
  if (!c) co_return std::unexpected(c.error());
  auto s = co_await net::open_stream(*c);
  if (!s) co_return std::unexpected(delivery_error_from(s.error()));
  // The deadline goes on the stream before the first frame, so a peer that never answers ends the
  // read below with an error instead of blocking the pass.
  DeliveryStream ds = frame_with_timeout(std::move(*s), engine->config.exchange_timeout);
  const proto::DeliveryFrame end = proto::delivery_end();
  auto w = co_await write_delivery_frame(ds, end);
  if (!w) co_return std::unexpected(w.error());
  auto answer = co_await read_delivery_frame(ds);
  if (!answer) co_return std::unexpected(answer.error());
  if (const auto* st = std::get_if<proto::DeliveryFrame::Status>(&answer->kind)) {
    const proto::StatusCode status = st->code;
    // The hold is set before the error is returned, so it already stands when the caller books the
    // refusal as a back-off.
    if (status.code == proto::StatusCode::kRetryAfter) {
      hold_peer_announced(*engine, peer, status.retry_after);
    }
    co_return std::unexpected(refused(status));
  }
  co_return std::expected<void, DeliveryError>{};
}

class PeerExchangeE2e : public testing::MailStoreTest {
 protected:
  void SetUp() override {
    MailStoreTest::SetUp();
    auto policy = std::make_shared<vantrel::testing::AdmitEveryone>();
    auto a = run(vantrel::testing::bind_loopback(1, policy, nullptr, hold_clock_));
    auto b = run(vantrel::testing::bind_loopback(2, policy, nullptr, hold_clock_));
    // A failed bind returns from here with `peer_` still null; gtest runs TearDown even then,
    // hence its null checks.
    ASSERT_TRUE(a && b) << "binding QUIC on 127.0.0.1";
    a_ = *a;
    peer_ = std::make_unique<ScriptedPeer>(*b);
    peer_->start(runtime_.handle());
    EngineInputs in = testing::engine_inputs(store_, clock_);
    in.endpoint = std::make_shared<const net::Endpoint>(a_);
    in.config.exchange_timeout = Duration{0, 400'000'000};
    engine_ = *make_delivery_engine(std::move(in));
    // Tells the engine the loopback address the scripted peer was bound to, for `join_step` to
    // dial.
    note_announced_reach(*engine_, kBobAddress, reach_record_of(peer_->addr()));
    // Installs the pass that a sender task runs. The key is captured by value and the arguments
    // are moved into the coroutine's own parameters, so nothing in it refers back to the fixture
    // or this lambda.
    set_send_pass(*engine_, [key = peer_->key()](EngineHandle e, std::string p) {
      return one_frame_pass(std::move(e), std::move(p), key);
    });
  }
  void TearDown() override {
    if (a_) run(net::close_endpoint(a_));
    if (peer_) run(net::close_endpoint(peer_->endpoint()));
    MailStoreTest::TearDown();
  }
  template <class T>
  T run(rt::awaitable<T> a) {
    return rt::block_on(runtime_.handle(), std::move(a));
  }
  // Runs the exchange directly, without a sender task: a failure is returned but not booked as a
  // back-off here.
  std::expected<void, DeliveryError> pass() {
    return run(one_frame_pass(engine_, kBobAddress, peer_->key()));
  }

  // Declared first and so destroyed last, after the engine, peer and endpoint that ran on it.
  rt::Runtime runtime_{rt::workers(4)};
  std::shared_ptr<proto::ManualClock> clock_ =
      std::make_shared<proto::ManualClock>(1'700'000'000'000);
  std::shared_ptr<proto::ManualClock> hold_clock_ = std::make_shared<proto::ManualClock>();
  net::Endpoint a_;
  std::unique_ptr<ScriptedPeer> peer_;
  EngineHandle engine_;
};

TEST_F(PeerExchangeE2e, EveryStatusCodeLeavesItsOutcome) {
  // The back-off carries over between rounds, so the order counts: code 0 leaves 1 attempt, code 6
  // leaves 7, and code 7 must come last because it resets the count to 0.
  for (std::uint8_t code = 0; code <= 7; ++code) {
    const auto status =
        code == 7 ? proto::StatusCode::retry_after_secs(30) : proto::StatusCode::of(code);
    peer_->push(StreamScript{std::nullopt, {proto::delivery_status(status)}});
    const auto outcome = pass();
    ASSERT_FALSE(outcome) << int(code);
    ASSERT_TRUE(outcome.error().is<delivery_error::Refused>())
        << delivery_error_name(outcome.error());
    EXPECT_EQ(outcome.error().get<delivery_error::Refused>()->code, code);
    // Books the outcome by hand, since pass() does not. The lambda captures nothing; its arguments
    // are copied into the coroutine frame.
    run([](EngineHandle e, std::expected<void, DeliveryError> o) -> rt::awaitable<void> {
      peer_backoff_update(*e, kBobAddress, o);
      co_return;
    }(engine_, outcome));
    std::lock_guard lock(engine_->backoff_mutex);
    // `at` throws on a missing entry, so a retry-after must leave one with 0 attempts, whereas a
    // success removes it (see the next test).
    const auto& b = engine_->backoffs.at(kBobAddress);
    if (code == 7) {
      EXPECT_EQ(b.attempts, 0u);
      EXPECT_EQ(peer_hold_at(*engine_, kBobAddress), engine_now(*engine_) + 30);
    } else {
      EXPECT_EQ(b.attempts, code + 1u);  // grows with every other refusal
    }
  }
  // The connection was dialled once and reused by every pass.
  EXPECT_EQ(registered_connections(*engine_), 1u);
  EXPECT_EQ(peer_->log().size(), 8u);
}

TEST_F(PeerExchangeE2e, ASilentPeerTimesOutAndAnAnswerSucceeds) {
  peer_->push(StreamScript{std::nullopt, {}, StreamScript::End::Silent});
  // Used by the sender task's pass, as the direct pass takes the silent script first. Its answer
  // is not a Status, so it counts as success.
  peer_->push(StreamScript{3u, {proto::delivery_end()}});
  const auto silent = pass();
  ASSERT_FALSE(silent);
  EXPECT_TRUE(silent.error().is<delivery_error::Timeout>()) << delivery_error_name(silent.error());
  // The sender task runs the same pass: success clears the back-off.
  {
    // Without a seeded entry the wait below would succeed at once, before the sender had run. The
    // inner scope frees the mutex before the sender starts.
    std::lock_guard lock(engine_->backoff_mutex);
    engine_->backoffs[kBobAddress] = PeerBackoff{std::chrono::steady_clock::now(), 3};
  }
  run([](EngineHandle e) -> rt::awaitable<void> {
    ensure_sender(e, kBobAddress);
    co_return;
  }(engine_));
  // `ensure_sender` does not hand back the pass's result, so the map is polled, with the lock
  // taken afresh for each look so that the sender can get it in between.
  ASSERT_TRUE(vantrel::testing::eventually([&] {
    std::lock_guard lock(engine_->backoff_mutex);
    return !engine_->backoffs.contains(kBobAddress);
  }));
}

}  // namespace
}  // namespace vantrel::mail
