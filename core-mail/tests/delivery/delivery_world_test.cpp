// The loopback world of two accounts of two devices: engines with real keys, stores and peer
// tables dial each other, serve each other's streams and reach their own devices, over the
// in-memory seam and over real QUIC on 127.0.0.1.

#include "vantrel/runtime/asio.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "vantrel/crypto/delivery/receipt.hpp"
#include "vantrel/mail/delivery/connections.hpp"
#include "vantrel/mail/delivery/peer_admission.hpp"
#include "vantrel/mail/delivery/senders.hpp"
#include "vantrel/testing/delivery_frames.hpp"
#include "vantrel/testing/delivery_world.hpp"
#include "vantrel/testing/eventually.hpp"

namespace vantrel::mail {
namespace {

using namespace std::chrono_literals;
using vantrel::testing::DeliveryWorld;
using vantrel::testing::Dev;
using vantrel::testing::DialOutcome;
using vantrel::testing::ScriptedPeer;
using vantrel::testing::StreamScript;
using vantrel::testing::WorldOptions;

// `from` reaches one of `peer`'s device keys through join_step, writes `frames` on a new stream
// (finishing it when `finish`) and reads the answers to the stream's end.
rt::awaitable<DialOutcome> join_and_exchange(EngineHandle from, std::string peer,
                                             std::vector<NodeKey> keys,
                                             std::vector<proto::DeliveryFrame> frames,
                                             bool finish) {
  auto c = co_await join_step(from, peer, std::move(keys));
  if (!c) {
    DialOutcome out;
    out.end = c.error();
    co_return out;
  }
  const Duration within = from->config.exchange_timeout;
  co_return co_await ScriptedPeer::exchange(*c, std::move(frames), finish, within);
}

// The same with one frame: the first answer, or how the exchange ended without one.
rt::awaitable<std::expected<proto::DeliveryFrame, DeliveryError>> exchange_one(
    EngineHandle from, std::string peer, NodeKey key, proto::DeliveryFrame frame) {
  std::vector<proto::DeliveryFrame> frames{std::move(frame)};
  std::vector<NodeKey> keys{key};
  auto out = co_await join_and_exchange(std::move(from), std::move(peer), std::move(keys),
                                        std::move(frames), false);
  if (out.answers.empty()) {
    co_return std::unexpected(out.end ? *out.end : DeliveryError{delivery_error::StreamEnded{}});
  }
  co_return std::move(out.answers.front());
}

bool is_status(const std::expected<proto::DeliveryFrame, DeliveryError>& r, std::uint8_t code) {
  if (!r) return false;
  const auto* st = std::get_if<proto::DeliveryFrame::Status>(&r->kind);
  return st != nullptr && st->code.code == code;
}

void check_tables(DeliveryWorld& w) {
  // Each engine names the other account's two devices as a contact's and its sibling as own.
  for (Dev d : vantrel::testing::kAllDevs) {
    const auto& tables = *w.engine(d)->peer_tables;
    const Dev sibling = static_cast<Dev>(static_cast<std::size_t>(d) ^ 1u);
    EXPECT_TRUE(is_own_device(tables, w.key(sibling))) << vantrel::testing::dev_name(d);
    EXPECT_FALSE(is_own_device(tables, w.key(d)));
    for (Dev other : vantrel::testing::kAllDevs) {
      if (w.address(other) == w.address(d)) continue;
      auto rec = device_of_peer(tables, w.address(other), w.key(other));
      ASSERT_TRUE(rec) << vantrel::testing::dev_name(d) << " of "
                       << vantrel::testing::dev_name(other);
      EXPECT_EQ(rec->device_id, w.id(other));
      EXPECT_EQ(peer_admission(tables, w.key(other)), net::PeerAdmission::Admit);
    }
    EXPECT_EQ(w.engine(d)->own_device, w.id(d));
  }
}

TEST(DeliveryWorld, EnginesNameEachOtherAndServeStreamsOverTheSeam) {
  WorldOptions options;
  options.transport = WorldOptions::Transport::Memory;
  DeliveryWorld w(options);
  check_tables(w);
  w.learn_all();
  // With no inbound exchange installed, a known device's stream is answered Status 0.
  auto r = w.run(
      exchange_one(w.engine(Dev::A1), w.address(Dev::B1), w.key(Dev::B1), proto::delivery_end()));
  EXPECT_TRUE(is_status(r, 0)) << (r ? "another frame" : delivery_error_name(r.error()))
                               << (!r && r.error().is<delivery_error::Transport>()
                                       ? int(r.error().get<delivery_error::Transport>()->net_kind)
                                       : -1);
  EXPECT_EQ(registered_connections(*w.engine(Dev::A1)), 1u);
  // B1 registered A1's connection: it answers B1's join without a dial.
  ASSERT_TRUE(vantrel::testing::eventually(
      [&] { return registered_connections(*w.engine(Dev::B1)) == 1u; }));
  const auto dials = w.hub()->dial_attempts(w.key(Dev::A1));
  auto back = w.run(
      exchange_one(w.engine(Dev::B1), w.address(Dev::A1), w.key(Dev::A1), proto::delivery_end()));
  EXPECT_TRUE(is_status(back, 0));
  EXPECT_EQ(w.hub()->dial_attempts(w.key(Dev::A1)), dials);
  // A stranger is refused by the engine's tables before any stream.
  auto& stranger = w.add_peer(77);
  auto c = w.run([](net::Endpoint from, net::PeerAddr to) -> rt::awaitable<bool> {
    auto conn = co_await net::open_connection(from, std::move(to));
    if (!conn) co_return false;
    auto s = co_await net::open_stream(*conn);
    if (!s) co_return false;
    DeliveryStream ds = frame_with_timeout(std::move(*s), Duration::seconds(1));
    const proto::DeliveryFrame end = proto::delivery_end();
    auto wr = co_await write_delivery_frame(ds, end);
    if (!wr) co_return false;
    auto rd = co_await read_delivery_frame(ds);
    co_return rd.has_value();
  }(stranger.endpoint(), w.addr(Dev::A2)));
  EXPECT_FALSE(c);
}

class DeliveryWorldE2e : public ::testing::Test {
 protected:
  DeliveryWorld w_;
};

TEST_F(DeliveryWorldE2e, TablesOfTwoAccountsOfTwoDevices) { check_tables(w_); }

TEST_F(DeliveryWorldE2e, A1AndB1ConnectBothWaysAtOnce) {
  w_.learn_all();
  auto both = w_.run([](DeliveryWorld* w) -> rt::awaitable<bool> {
    auto rt = rt::Handle::current();
    auto a = rt->spawn("a_to_b", exchange_one(w->engine(Dev::A1), w->address(Dev::B1),
                                              w->key(Dev::B1), proto::delivery_end()));
    auto b = rt->spawn("b_to_a", exchange_one(w->engine(Dev::B1), w->address(Dev::A1),
                                              w->key(Dev::A1), proto::delivery_end()));
    auto ra = co_await a.join();
    auto rb = co_await b.join();
    co_return ra&& rb&& is_status(*ra, 0) && is_status(*rb, 0);
  }(&w_));
  EXPECT_TRUE(both);
  // Each side keeps at most one connection for the other's key, and it is open.
  EXPECT_TRUE(live_connection_for(*w_.engine(Dev::A1), {w_.key(Dev::B1)}));
  EXPECT_TRUE(live_connection_for(*w_.engine(Dev::B1), {w_.key(Dev::A1)}));
  EXPECT_EQ(registered_connections(*w_.engine(Dev::A1)), 1u);
  EXPECT_EQ(registered_connections(*w_.engine(Dev::B1)), 1u);
  // Afterwards each direction still serves a stream.
  auto again = w_.run(exchange_one(w_.engine(Dev::B1), w_.address(Dev::A1), w_.key(Dev::A1),
                                   proto::delivery_end()));
  EXPECT_TRUE(is_status(again, 0));
}

// A test pass: B's devices through join_step, one frame, and B's answer as the outcome (a Status
// is B's refusal).
rt::awaitable<std::expected<void, DeliveryError>> pass_to_b(EngineHandle e, std::string peer,
                                                            std::vector<NodeKey> keys) {
  std::vector<proto::DeliveryFrame> frames{proto::delivery_end()};
  auto out = co_await join_and_exchange(std::move(e), std::move(peer), std::move(keys),
                                        std::move(frames), false);
  if (out.answers.empty()) {
    co_return std::unexpected(out.end ? *out.end : DeliveryError{delivery_error::StreamEnded{}});
  }
  if (const auto* st = std::get_if<proto::DeliveryFrame::Status>(&out.answers[0].kind)) {
    co_return std::unexpected(refused(st->code));
  }
  co_return std::expected<void, DeliveryError>{};
}

// A1's sender task, started by ensure_sender, reaches one of B's devices over QUIC; B's engine,
// with no inbound exchange installed, answers Status 0, so the sender's back-off for B grows, and
// the next start reuses the registered connection.
TEST_F(DeliveryWorldE2e, A1sSenderReachesBAndBacksOffOnItsRefusal) {
  w_.learn_all();
  const auto a1 = w_.engine(Dev::A1);
  const std::string bob = w_.address(Dev::B1);
  set_send_pass(*a1, [keys = std::vector<NodeKey>{w_.key(Dev::B1), w_.key(Dev::B2)}](
                         EngineHandle e, std::string p) { return pass_to_b(e, p, keys); });
  const auto start = [&] {
    return w_.run([](EngineHandle e, std::string p) -> rt::awaitable<bool> {
      co_return ensure_sender(e, p);
    }(a1, bob));
  };
  const auto attempts = [&]() -> std::uint32_t {
    std::lock_guard lock(a1->backoff_mutex);
    const auto it = a1->backoffs.find(bob);
    return it == a1->backoffs.end() ? 0 : it->second.attempts;
  };
  ASSERT_TRUE(start());
  ASSERT_TRUE(vantrel::testing::eventually([&] { return attempts() == 1; }));
  EXPECT_EQ(registered_connections(*a1), 1u);
  EXPECT_TRUE(live_connection_for(*a1, {w_.key(Dev::B1), w_.key(Dev::B2)}));
  ASSERT_TRUE(vantrel::testing::eventually([&] {
    std::lock_guard lock(a1->sender_mutex);
    return !a1->senders.contains(bob);
  }));
  ASSERT_TRUE(start());
  ASSERT_TRUE(vantrel::testing::eventually([&] { return attempts() == 2; }));
  EXPECT_EQ(registered_connections(*a1), 1u);
}

TEST_F(DeliveryWorldE2e, AnOwnDeviceIsReachedFromItsAnnouncedReach) {
  w_.run(connection_task(w_.engine(Dev::A1), w_.reach(Dev::A2)));
  EXPECT_TRUE(live_connection_for(*w_.engine(Dev::A1), {w_.key(Dev::A2)}));
  EXPECT_TRUE(own_device_seen_within(*w_.engine(Dev::A1), w_.id(Dev::A2), 15));
  ASSERT_TRUE(vantrel::testing::eventually(
      [&] { return live_connection_for(*w_.engine(Dev::A2), {w_.key(Dev::A1)}).has_value(); }));
}

// ---- the scripted peer's scripts ---------------------------------------------------------------

WorldOptions memory_world(std::vector<Dev> scripted) {
  WorldOptions o;
  o.transport = WorldOptions::Transport::Memory;
  o.scripted = std::move(scripted);
  return o;
}

// A1's engine reaches B1 (a scripted device) and writes `frames` on a new stream.
DialOutcome a1_sends(DeliveryWorld& w, std::vector<proto::DeliveryFrame> frames,
                     bool finish = false) {
  return w.run(join_and_exchange(w.engine(Dev::A1), w.address(Dev::B1), {w.key(Dev::B1)},
                                 std::move(frames), finish));
}

proto::DeliveryFrame a_message() {
  return {proto::DeliveryFrame::Message{vantrel::testing::frames::frame_envelope()}};
}

TEST(ScriptedPeerScripts, ReceiptsOfEveryKindAreSignedAsTheScriptSays) {
  DeliveryWorld w(memory_world({Dev::B1}));
  w.learn(Dev::A1, Dev::B1);
  const auto message_id = vantrel::testing::frames::frame_envelope().message_id;
  const auto b1_key = w.keys(Dev::B1)->identity.public_key();
  struct Case {
    StreamScript::Receipt receipt;
    bool verifies;
    bool same_item;
    proto::ReceiptKind kind;
  };
  const std::vector<Case> cases{
      {StreamScript::Receipt::Right, true, true, proto::ReceiptKind::Delivered},
      {StreamScript::Receipt::OtherItem, true, false, proto::ReceiptKind::Delivered},
      {StreamScript::Receipt::ReadKind, true, true, proto::ReceiptKind::Read},
      {StreamScript::Receipt::WrongSigner, false, true, proto::ReceiptKind::Delivered},
  };
  for (const auto& c : cases) {
    StreamScript script;
    script.expect_kind = 0;
    script.receipt = c.receipt;
    w.scripted(Dev::B1).push(script);
    const auto out = a1_sends(w, {a_message()});
    ASSERT_EQ(out.answers.size(), 1u) << int(c.receipt);
    const auto* r = std::get_if<proto::DeliveryFrame::Receipt>(&out.answers[0].kind);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(crypto::verify_receipt(*r->receipt, w.id(Dev::B1), b1_key).has_value(), c.verifies)
        << int(c.receipt);
    EXPECT_EQ(r->receipt->message_id == message_id, c.same_item) << int(c.receipt);
    EXPECT_EQ(r->receipt->kind, c.kind);
    EXPECT_EQ(r->receipt->issued_at, engine_now(*w.engine(Dev::A1)));
    ASSERT_TRUE(out.end);
    EXPECT_TRUE(out.end->is<delivery_error::StreamEnded>()) << delivery_error_name(*out.end);
  }
  // Another first kind than expected is answered Status 0 and gets no receipt.
  StreamScript script;
  script.expect_kind = 0;
  script.receipt = StreamScript::Receipt::Right;
  w.scripted(Dev::B1).push(script);
  const auto other = a1_sends(w, {proto::delivery_end()});
  ASSERT_EQ(other.answers.size(), 1u);
  EXPECT_EQ(other.answers[0], proto::delivery_status(proto::StatusCode::of(0)));
}

TEST(ScriptedPeerScripts, BlocksAndContentFramesAndEnds) {
  DeliveryWorld w(memory_world({Dev::B1}));
  w.learn(Dev::A1, Dev::B1);
  proto::Digest32 id{};
  id[0] = 9;
  // Blob and Missing answers come back as written.
  StreamScript blocks;
  blocks.answers = {vantrel::testing::blob_frame(id, proto::Bytes(100, 7)),
                    vantrel::testing::missing_frame(id)};
  w.scripted(Dev::B1).push(blocks);
  const auto out = a1_sends(w, {a_message()});
  ASSERT_EQ(out.answers.size(), 2u);
  EXPECT_EQ(out.answers[0], blocks.answers[0]);
  EXPECT_EQ(out.answers[1], blocks.answers[1]);
  // A header's content frames are read before the answer: the log holds header and chunk.
  StreamScript content;
  content.read_content = true;
  content.receipt = StreamScript::Receipt::Right;
  w.scripted(Dev::B1).push(content);
  auto header = vantrel::testing::frames::frame_envelope();
  header.content_size = 10;
  const proto::DeliveryFrame chunk{proto::DeliveryFrame::Chunk{
      proto::BoundedBytes<proto::kChunkMaxLen>::from(proto::Bytes(10, 1)).value()}};
  const auto read =
      a1_sends(w, {proto::DeliveryFrame{proto::DeliveryFrame::Message{header}}, chunk});
  ASSERT_EQ(read.answers.size(), 1u);
  const auto log = w.scripted(Dev::B1).log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[1].kind, 0u);
  EXPECT_EQ(log[2].kind, 1u);
  EXPECT_EQ(log[2].stream, 2u);
  // Read to the end: every frame the sender wrote before finishing, then the answer.
  StreamScript to_end;
  to_end.read_to_end = true;
  to_end.answers = {proto::delivery_end()};
  w.scripted(Dev::B1).push(to_end);
  const auto all = a1_sends(w, {proto::delivery_end(), a_message(), chunk}, true);
  ASSERT_EQ(all.answers.size(), 1u);
  EXPECT_EQ(all.answers[0], proto::delivery_end());
  EXPECT_EQ(w.scripted(Dev::B1).log().size(), 6u);
  // Reset and close end the stream with the peer's code.
  StreamScript reset;
  reset.end = StreamScript::End::Reset;
  reset.code = 9;
  w.scripted(Dev::B1).push(reset);
  const auto r = a1_sends(w, {proto::delivery_end()});
  ASSERT_TRUE(r.end);
  EXPECT_TRUE(r.end->is<delivery_error::Transport>()) << delivery_error_name(*r.end);
}

TEST(ScriptedPeerScripts, ADialCarriesChosenFramesToAnEngine) {
  DeliveryWorld w(memory_world({Dev::B1}));
  // B1 (scripted, with B1's key) dials A1's engine: a known device's stream gets Status 0.
  const auto out = w.run(w.scripted(Dev::B1).dial(w.addr(Dev::A1), {proto::delivery_end()}));
  ASSERT_FALSE(out.failed);
  ASSERT_EQ(out.answers.size(), 1u);
  EXPECT_EQ(out.answers[0], proto::delivery_status(proto::StatusCode::of(0)));
  ASSERT_TRUE(out.end);
  EXPECT_TRUE(out.end->is<delivery_error::StreamEnded>());
  EXPECT_TRUE(vantrel::testing::eventually(
      [&] { return live_connection_for(*w.engine(Dev::A1), {w.key(Dev::B1)}).has_value(); }));
  // A stranger's dial is refused by A1's tables.
  auto& stranger = w.add_peer(33);
  const auto refused = w.run(stranger.dial(w.addr(Dev::A1), {proto::delivery_end()}));
  EXPECT_TRUE(refused.failed || refused.answers.empty());
  EXPECT_FALSE(live_connection_for(*w.engine(Dev::A1), {stranger.key()}));
}

// Two streams whose answers are released in reverse order each get their own answer.
TEST(ScriptedPeerE2e, AnswersReleasedInReverseReachTheirOwnStreams) {
  WorldOptions options;
  options.scripted = {Dev::B1};
  DeliveryWorld w(options);
  w.learn(Dev::A1, Dev::B1);
  for (std::size_t i : {1u, 2u}) {
    StreamScript script;
    script.answers = {proto::delivery_status(proto::StatusCode::of(static_cast<std::uint8_t>(i)))};
    script.gate = i;
    w.scripted(Dev::B1).push(script);
  }
  auto c = w.run(join_step(w.engine(Dev::A1), w.address(Dev::B1), {w.key(Dev::B1)}));
  ASSERT_TRUE(c) << delivery_error_name(c.error());
  const std::vector<proto::DeliveryFrame> end{proto::delivery_end()};
  auto first = w.handle().spawn("first", ScriptedPeer::exchange(*c, end, false));
  // The second stream opens once the first one's frame was read, so it takes the second script.
  ASSERT_TRUE(vantrel::testing::eventually([&] { return w.scripted(Dev::B1).log().size() == 1; }));
  auto second = w.handle().spawn("second", ScriptedPeer::exchange(*c, end, false));
  ASSERT_TRUE(vantrel::testing::eventually([&] { return w.scripted(Dev::B1).log().size() == 2; }));
  w.scripted(Dev::B1).release(2);
  auto b = second.join_blocking();
  EXPECT_FALSE(first.is_finished());
  w.scripted(Dev::B1).release(1);
  auto a = first.join_blocking();
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->answers.size(), 1u);
  ASSERT_EQ(b->answers.size(), 1u);
  EXPECT_EQ(a->answers[0], proto::delivery_status(proto::StatusCode::of(1)));
  EXPECT_EQ(b->answers[0], proto::delivery_status(proto::StatusCode::of(2)));
}

}  // namespace
}  // namespace vantrel::mail
