// One sender and eight contacts on QUIC over 127.0.0.1: the senders of different peers run side by
// side (one peer that holds its receipt holds no other, nor does one that grants no stream),
// while each peer still takes one exchange at a time, and every message reaches each of its
// recipients exactly once.

#include "vantrel/runtime/asio.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/peer_accounts.hpp"
#include "vantrel/mail/delivery/send_entry.hpp"
#include "vantrel/mail/delivery/send_pass.hpp"
#include "vantrel/mail/delivery/senders.hpp"
#include "vantrel/store/group_commit.hpp"
#include "vantrel/testing/eventually.hpp"
#include "vantrel/testing/peers_world.hpp"

namespace vantrel::mail {
namespace {

using namespace std::chrono_literals;
using vantrel::testing::PeersWorld;
using vantrel::testing::PeersWorldOptions;
using vantrel::testing::StreamScript;

constexpr std::size_t kPeers = 8;
constexpr std::size_t kHeldGate = 1;

PeersWorldOptions peers_options(std::vector<std::size_t> scripted) {
  PeersWorldOptions o;
  o.peers = kPeers;
  o.scripted = std::move(scripted);
  o.world.inbound_exchange = true;
  o.world.exchange_timeout = Duration::seconds(60);
  o.world.workers = 4;
  return o;
}

// The sender runs the send pass, knows every peer's reach, and has no send window to wait out.
void start_sending(PeersWorld& w) {
  install_send_pass(*w.sender());
  w.learn_all();
  const std::lock_guard lock(w.sender()->rate_mutex);
  w.sender()->rate.window.limit = std::numeric_limits<std::uint32_t>::max();
}

// A scripted peer that reads each message whole and holds its signed receipt until the gate opens.
void hold_receipts(vantrel::testing::ScriptedPeer& peer) {
  StreamScript s;
  s.read_content = true;
  s.receipt = StreamScript::Receipt::Right;
  s.gate = kHeldGate;
  peer.push(s);
}

Id16 queue_to(PeersWorld& w, const std::vector<std::string>& to, const std::string& body) {
  crypto::OutgoingMessage m;
  m.content.from = testing::mail_party(w.sender_address());
  std::vector<proto::MailParty> parties;
  for (const auto& a : to) parties.push_back(testing::mail_party(a));
  m.content.to = *proto::MailPartyList::from(std::move(parties));
  m.content.text_body = *proto::MailBody::copy(body);
  auto id = w.run(
      enqueue_outgoing_message(w.sender(), std::move(m), {}, std::nullopt, w.sender_address()));
  if (!id) ADD_FAILURE() << "queueing: " << delivery_error_name(id.error());
  return id.value_or(Id16{});
}

// Starts the sender's pass for `peer` (or asks its running one for another), from the runtime.
void wake_sender(PeersWorld& w, const std::string& peer) {
  const bool woken = w.run([](EngineHandle e, std::string p) -> rt::awaitable<bool> {
    co_return ensure_sender(e, p);
  }(w.sender(), peer));
  EXPECT_TRUE(woken) << peer;
}

// The (item, peer) pairs the sender recorded as delivered, drained from its events as they come.
struct DeliveredLog {
  EngineEventReceiver events;
  std::set<std::pair<Id16, std::string>> delivered;
  std::size_t repeats = 0;
  void drain() {
    while (auto e = events.try_recv()) {
      const auto* s = e->get<engine_event::Status>();
      if (s == nullptr || !std::holds_alternative<proto::RecipientDelivered>(s->status)) continue;
      if (!delivered.emplace(s->item, s->peer).second) ++repeats;
    }
  }
  bool has(const Id16& item, const std::string& peer) const {
    return delivered.contains({item, peer});
  }
};

// The messages a receiving engine stored, by sender, drained from its events.
struct StoredLog {
  EngineEventReceiver events;
  std::multiset<std::pair<std::string, Id16>> stored;
  void drain() {
    while (auto e = events.try_recv()) {
      if (const auto* r = e->get<engine_event::Received>()) stored.emplace(r->sender, r->item);
    }
  }
};

// The streams on which a scripted peer read a message header.
std::size_t message_streams(const vantrel::testing::ScriptedPeer& peer) {
  constexpr std::size_t kMessage = 0;  // the header's frame kind
  std::set<std::size_t> streams;
  for (const auto& f : peer.log()) {
    if (f.kind == kMessage) streams.insert(f.stream);
  }
  return streams.size();
}

// Every peer holds its receipt: if one peer's exchange had to end before the next peer's could
// begin, only the first would ever see a message. Each sees its first, and only its first: the
// second message to the same peer waits for the first's receipt.
TEST(ParallelPeersE2e, EightPeersHoldingTheirReceiptsEachHaveOneMessageInFlightAtOnce) {
  std::vector<std::size_t> all(kPeers);
  for (std::size_t i = 0; i < kPeers; ++i) all[i] = i;
  PeersWorld w(peers_options(all));
  for (std::size_t i = 0; i < kPeers; ++i) hold_receipts(w.scripted(i));
  start_sending(w);
  DeliveredLog log{subscribe(*w.sender()), {}, 0};

  std::map<std::string, std::vector<Id16>> queued;
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < kPeers; ++i) {
      queued[w.peer_address(i)].push_back(
          queue_to(w, {w.peer_address(i)}, "message " + std::to_string(round)));
    }
  }
  const bool all_in_flight = vantrel::testing::eventually(
      [&] {
        for (std::size_t i = 0; i < kPeers; ++i) {
          if (message_streams(w.scripted(i)) == 0) return false;
        }
        return true;
      },
      30s);
  ASSERT_TRUE(all_in_flight);
  std::this_thread::sleep_for(200ms);  // room for a second stream to a peer, which must not come
  log.drain();
  EXPECT_TRUE(log.delivered.empty());
  for (std::size_t i = 0; i < kPeers; ++i) {
    EXPECT_EQ(message_streams(w.scripted(i)), 1u) << "peer " << i;
  }

  for (std::size_t i = 0; i < kPeers; ++i) w.scripted(i).release(kHeldGate);
  const bool done = vantrel::testing::eventually(
      [&] {
        log.drain();
        return log.delivered.size() == 2 * kPeers;
      },
      60s);
  ASSERT_TRUE(done) << log.delivered.size() << " of " << 2 * kPeers << " delivered";
  EXPECT_EQ(log.repeats, 0u);
  for (const auto& [peer, ids] : queued) {
    for (const auto& id : ids) EXPECT_TRUE(log.has(id, peer)) << peer;
  }
  for (std::size_t i = 0; i < kPeers; ++i) {
    EXPECT_EQ(message_streams(w.scripted(i)), 2u) << "peer " << i;
  }
}

// Peer 0 is scripted and holds its receipt; peers 1 to 7 are engines. Each engine stores its own
// three messages and the one sent to all eight, exactly once each, while peer 0's first exchange
// is still open; once it answers, its two messages are delivered too.
TEST(ParallelPeersE2e, SevenEnginesTakeTheirMailWhileTheEighthHoldsItsReceipt) {
  PeersWorld w(peers_options({0}));
  hold_receipts(w.scripted(0));
  std::vector<StoredLog> stored;
  for (std::size_t i = 1; i < kPeers; ++i) stored.push_back({subscribe(*w.peer_engine(i)), {}});
  start_sending(w);
  DeliveredLog log{subscribe(*w.sender()), {}, 0};

  std::vector<std::string> everyone;
  for (std::size_t i = 0; i < kPeers; ++i) everyone.push_back(w.peer_address(i));
  const Id16 to_all = queue_to(w, everyone, "to everyone");
  std::map<std::size_t, std::vector<Id16>> own;
  own[0].push_back(queue_to(w, {w.peer_address(0)}, "to the held peer"));
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 1; i < kPeers; ++i) {
      own[i].push_back(queue_to(w, {w.peer_address(i)}, "round " + std::to_string(round)));
    }
  }

  const bool engines_done = vantrel::testing::eventually(
      [&] {
        log.drain();
        for (std::size_t i = 1; i < kPeers; ++i) {
          if (!log.has(to_all, w.peer_address(i))) return false;
          for (const auto& id : own[i]) {
            if (!log.has(id, w.peer_address(i))) return false;
          }
        }
        return true;
      },
      60s);
  ASSERT_TRUE(engines_done) << log.delivered.size() << " delivered";
  // Peer 0 has its first message and has answered nothing.
  EXPECT_EQ(message_streams(w.scripted(0)), 1u);
  EXPECT_FALSE(log.has(to_all, w.peer_address(0)));
  EXPECT_FALSE(log.has(own[0][0], w.peer_address(0)));
  for (std::size_t i = 1; i < kPeers; ++i) {
    SCOPED_TRACE("peer " + std::to_string(i));
    auto& s = stored[i - 1];
    // The engine announces a message once its receipt has gone back, so the sender may record
    // the delivery before the announcement is out: wait for the announcements.
    std::multiset<std::pair<std::string, Id16>> expected;
    expected.emplace(w.sender_address(), to_all);
    for (const auto& id : own[i]) expected.emplace(w.sender_address(), id);
    vantrel::testing::eventually(
        [&] {
          s.drain();
          return s.stored.size() >= expected.size();
        },
        10s);
    EXPECT_EQ(s.stored, expected);
  }

  w.scripted(0).release(kHeldGate);
  const bool held_done = vantrel::testing::eventually(
      [&] {
        log.drain();
        return log.has(to_all, w.peer_address(0)) && log.has(own[0][0], w.peer_address(0));
      },
      60s);
  EXPECT_TRUE(held_done);
  EXPECT_EQ(log.repeats, 0u);
  EXPECT_EQ(log.delivered.size(), kPeers + 1 + 3 * (kPeers - 1));
  // Nothing is left in flight: every recipient of every message is delivered.
  auto state = w.sender()->mail_state->lock_blocking();
  for (const auto& [id, entry] : state->outbox) {
    for (const auto& r : entry.recipients) {
      EXPECT_TRUE(std::holds_alternative<proto::RecipientDelivered>(r.status));
    }
  }
}

// Another peer's queueing holds the sender's log sync (the store's before-sync hook waits): the
// next message to peer 0, queued and durable before, still goes out, since what it sends is its
// own rows. The message whose commit is not durable goes nowhere until its sync returns; then
// each message is delivered once.
TEST(ParallelPeersE2e, AMessageGoesOutWhileAnotherPeersQueueingWaitsForItsSync) {
  PeersWorldOptions o = peers_options({0, 1});
  o.peers = 2;
  PeersWorld w(o);
  hold_receipts(w.scripted(0));
  StreamScript answers;
  answers.read_content = true;
  answers.receipt = StreamScript::Receipt::Right;
  w.scripted(1).push(answers);
  const Id16 first = queue_to(w, {w.peer_address(0)}, "first");
  const Id16 second = queue_to(w, {w.peer_address(0)}, "second");
  start_sending(w);
  DeliveredLog log{subscribe(*w.sender()), {}, 0};
  wake_sender(w, w.peer_address(0));
  ASSERT_TRUE(
      vantrel::testing::eventually([&] { return message_streams(w.scripted(0)) == 1; }, 30s));

  std::mutex m;
  std::condition_variable cv;
  bool armed = true;
  bool entered = false;
  bool released = false;
  std::shared_ptr<store::GroupCommit> group = w.sender()->store->lock_blocking()->group_commit;
  ASSERT_NE(group, nullptr);
  group->set_before_sync([&](std::uint64_t) {
    std::unique_lock lock(m);
    if (!armed) return;
    armed = false;
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
  });
  const auto release = [&] {
    const std::lock_guard lock(m);
    released = true;
    cv.notify_all();
  };
  Id16 held{};
  std::thread queueing([&] { held = queue_to(w, {w.peer_address(1)}, "held in its sync"); });
  {
    std::unique_lock lock(m);
    const bool in_sync = cv.wait_for(lock, 30s, [&] { return entered; });
    if (!in_sync) {
      lock.unlock();
      release();
      queueing.join();
      FAIL() << "the queueing made no sync";
    }
  }
  wake_sender(w, w.peer_address(1));
  w.scripted(0).release(kHeldGate);
  const bool second_out =
      vantrel::testing::eventually([&] { return message_streams(w.scripted(0)) == 2; }, 30s);
  std::this_thread::sleep_for(200ms);  // room for the held message to go out, which it must not
  const std::size_t held_out = message_streams(w.scripted(1));
  release();
  queueing.join();
  group->set_before_sync(nullptr);
  EXPECT_TRUE(second_out) << "the durable message waited for another message's sync";
  EXPECT_EQ(held_out, 0u) << "a message went out before the commit that queued it was durable";

  wake_sender(w, w.peer_address(1));
  const bool done = vantrel::testing::eventually(
      [&] {
        log.drain();
        return log.has(first, w.peer_address(0)) && log.has(second, w.peer_address(0)) &&
               log.has(held, w.peer_address(1));
      },
      60s);
  EXPECT_TRUE(done) << log.delivered.size() << " of 3 delivered";
  EXPECT_EQ(log.repeats, 0u);
  EXPECT_EQ(message_streams(w.scripted(1)), 1u);
}

// Peer 0 grants the sender its control stream and no data stream, so every stream the sender
// opens towards it waits for credit that never comes. The open is an exchange of its own: peer
// 0's pass ends at the exchange deadline with a back-off, and until then the other peers take
// the same message and their own, their senders untouched by the one that waits.
TEST(ParallelPeersE2e, APeerThatGrantsNoStreamHoldsOnlyItsOwnPassAndOnlyUntilTheDeadline) {
  constexpr auto kExchange = 10s;
  PeersWorldOptions o = peers_options({0});
  o.peers = 3;
  o.no_stream_credit = {0};
  o.world.exchange_timeout = Duration::seconds(10);
  PeersWorld w(o);
  start_sending(w);
  DeliveredLog log{subscribe(*w.sender()), {}, 0};
  const auto backing_off = [&](const std::string& peer) {
    const std::lock_guard lock(w.sender()->backoff_mutex);
    return w.sender()->backoffs.contains(peer);
  };
  const auto sending = [&](const std::string& peer) {
    const std::lock_guard lock(w.sender()->sender_mutex);
    return w.sender()->senders.contains(peer);
  };

  const auto from = std::chrono::steady_clock::now();
  const Id16 to_all = queue_to(w, {w.peer_address(0), w.peer_address(1), w.peer_address(2)}, "all");
  const Id16 to_one = queue_to(w, {w.peer_address(1)}, "one");
  const bool others_done = vantrel::testing::eventually(
      [&] {
        log.drain();
        return log.has(to_all, w.peer_address(1)) && log.has(to_all, w.peer_address(2)) &&
               log.has(to_one, w.peer_address(1));
      },
      60s);
  ASSERT_TRUE(others_done) << log.delivered.size() << " delivered";
  const auto others_took = std::chrono::steady_clock::now() - from;
  // Still inside the deadline, peer 0's sender waits for its stream.
  if (others_took < kExchange / 2) {
    EXPECT_TRUE(sending(w.peer_address(0)));
    EXPECT_FALSE(backing_off(w.peer_address(0)));
  }

  const bool gave_up =
      vantrel::testing::eventually([&] { return backing_off(w.peer_address(0)); }, 60s);
  ASSERT_TRUE(gave_up) << "the pass to the peer that grants no stream never ended";
  EXPECT_GE(std::chrono::steady_clock::now() - from, kExchange);
  log.drain();
  EXPECT_FALSE(log.has(to_all, w.peer_address(0)));
  EXPECT_EQ(message_streams(w.scripted(0)), 0u);
  EXPECT_EQ(log.repeats, 0u);
}

}  // namespace
}  // namespace vantrel::mail
