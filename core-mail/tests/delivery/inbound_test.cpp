// The receiving half of the delivery exchange over the in-memory seam with real stores: the
// attachment chunk pull in both modes against a scripted other end that answers in lockstep with
// what the pull must do (so a request written too late stalls the script and one written too
// early shows in the recorded requests).

#include "vantrel/runtime/asio.hpp"

#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/mail_fixture.hpp"
#include "support/peer_accounts.hpp"
#include "support/sealed_attachment.hpp"
#include "support/stream_deadline.hpp"
#include "vantrel/crypto/delivery/pqxdh.hpp"
#include "vantrel/crypto/delivery/receipt.hpp"
#include "vantrel/crypto/device/device_keys.hpp"
#include "vantrel/crypto/identity/contact_card.hpp"
#include "vantrel/crypto/org/archive.hpp"
#include "vantrel/crypto/sealing/attachment_lists_digest.hpp"
#include "vantrel/mail/delivery/archive_gate.hpp"
#include "vantrel/mail/delivery/chunk_pull.hpp"
#include "vantrel/mail/delivery/contact_cards.hpp"
#include "vantrel/mail/delivery/engine.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/delivery/engine_peers.hpp"
#include "vantrel/mail/delivery/frame_io.hpp"
#include "vantrel/mail/delivery/inbound.hpp"
#include "vantrel/mail/delivery/mail_store_jobs.hpp"
#include "vantrel/mail/delivery/notices.hpp"
#include "vantrel/mail/delivery/peer_tables.hpp"
#include "vantrel/mail/delivery/rate_limits.hpp"
#include "vantrel/mail/delivery/receive.hpp"
#include "vantrel/mail/delivery/send_pass.hpp"
#include "vantrel/mail/store/archive_notices.hpp"
#include "vantrel/mail/store/content_records.hpp"
#include "vantrel/mail/store/key_packets.hpp"
#include "vantrel/mail/store/mail_transaction.hpp"
#include "vantrel/mail/store/outbox_edits.hpp"
#include "vantrel/mail/store/outbox_progress.hpp"
#include "vantrel/mail/store/outbox_queue.hpp"
#include "vantrel/proto/encoding/framing.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/runtime/time.hpp"
#include "vantrel/testing/engine_keys.hpp"
#include "vantrel/testing/key_accounts.hpp"
#include "vantrel/testing/memory_transport.hpp"
#include "vantrel/testing/seam_pair.hpp"
#include "vantrel/testing/store_faults.hpp"

namespace vantrel::mail {
namespace {

using namespace std::chrono_literals;
using proto::Digest32;
using testing::seal_attachment;
using testing::SealedAttachment;

using testing::own_keys;

using testing::soon;

// ---- the scripted other end of a chunk pull ----------------------------------------------------

enum class Reply : std::uint8_t { Good, Short, Missing, Foreign };

// One object serves as both the plan and the record of a pull. The test fills the upper fields,
// answer_pull writes the lower ones on a runtime thread, and the test reads them after the script
// has been joined.
struct PullScript {
  std::map<Digest32, proto::Bytes> chunks;  // the good copy of each digest
  // Must equal the batch the engine really uses after clamping, because the script works out from
  // it when the next request is due. With another value it would wait for a frame that does not
  // come or miss one that does.
  std::size_t batch = 16;
  std::size_t to_request = 0;  // digests the pull will ask for (grows with each refused copy)
  PullMode mode = PullMode::Inbound;
  // How the n-th request (from 0) of a digest is answered; Good when empty.
  std::function<Reply(const Digest32&, unsigned)> reply;

  // What was seen.
  std::vector<std::vector<Digest32>> wants;
  // Counts the requests read while nothing has been answered yet, which shows whether the pull
  // fills its window at once or waits for the first chunk.
  std::size_t wants_before_first_answer = 0;
  std::size_t max_outstanding = 0;
  std::size_t answers = 0;
  bool ended = false;
  // Stays empty when the pull wrote what the script expected at each point. Tests check it even
  // after a good result, since a pull may succeed and still have written its frames in the wrong
  // order.
  std::string fault;
};

// Returns false both when the frame cannot be encoded and when the send fails or runs past the
// deadline, so a caller learns that the peer did not get it but not why.
rt::awaitable<bool> send_frame_raw(net::FrameStream* s, const proto::DeliveryFrame& f) {
  auto bytes = proto::encode_delivery_frame(f);
  if (!bytes) co_return false;
  auto sent = co_await net::send_frame(s->send, *bytes, soon());
  co_return sent.has_value();
}

// Answers in request order; reads a frame whenever the pull has to write one (nothing is
// outstanding, or fewer than 2B are and something is left to ask for).
rt::awaitable<void> answer_pull(net::FrameStream* s, PullScript* p) {
  // Digests asked for and not yet answered, oldest first. Its size is the number outstanding, so
  // the window can be checked without looking into the pull.
  std::deque<Digest32> queue;
  std::map<Digest32, unsigned> asked;
  std::size_t requested = 0;
  bool stopped = false;
  for (;;) {
    // With a batch of 16 the window is 32. At 32 outstanding the script answers one; at 31 it
    // expects a new request, and 16 more make 47, the largest number seen. Once everything has
    // been asked for, the rest is answered without reading.
    const bool due = !stopped && queue.size() < 2 * p->batch && requested < p->to_request;
    // A fetch ends without an End frame, so waiting for one here would run into the deadline. In
    // inbound mode the loop goes on to read, and the End is expected next.
    if (queue.empty() && !due && p->mode == PullMode::Fetch) co_return;
    if (queue.empty() || due) {
      auto got = co_await net::recv_frame(s->recv, soon());
      if (!got || !*got) {
        p->fault = "no frame";
        co_return;
      }
      auto frame = proto::decode_delivery_frame(**got);
      if (!frame) {
        p->fault = "undecodable";
        co_return;
      }
      if (std::holds_alternative<proto::DeliveryFrame::End>(frame->kind)) {
        p->ended = true;
        // An End is right just when nothing is outstanding and nothing is left to ask for.
        // Otherwise the pull gave up on chunks it still needed.
        if (!queue.empty() || due) p->fault = "End too early";
        co_return;
      }
      auto* fetch = std::get_if<proto::DeliveryFrame::Fetch>(&frame->kind);
      auto* want = fetch ? std::get_if<proto::FetchWant>(&fetch->item.item) : nullptr;
      if (!want) {
        p->fault = "not a Want";
        co_return;
      }
      if (p->answers == 0) ++p->wants_before_first_answer;
      p->wants.push_back(want->ids.items());
      queue.insert(queue.end(), want->ids.items().begin(), want->ids.items().end());
      // Repeats count too. A refused copy raises to_request by one further down, and the digest
      // asked again raises this by one, so the two meet again when the pull is done.
      requested += want->ids.size();
      p->max_outstanding = std::max(p->max_outstanding, queue.size());
      continue;
    }
    const Digest32 d = queue.front();
    queue.pop_front();
    // Counted per digest and from 0, so a reply function can refuse the first copies of one chunk
    // and accept a later one.
    const unsigned nth = asked[d]++;
    const Reply r = p->reply ? p->reply(d, nth) : Reply::Good;
    proto::DeliveryFrame answer;
    const proto::Bytes& good = p->chunks.at(d);
    switch (r) {
      case Reply::Good:
        answer = *proto::blob_frame(d, good);
        break;
      case Reply::Short:
        // The digest is the one asked for but the content lacks its last byte, so the receiver can
        // notice the damage just by checking the content against the digest.
        answer = *proto::blob_frame(d, proto::ByteView(good.data(), good.size() - 1));
        break;
      case Reply::Missing:
        answer = {proto::DeliveryFrame::Fetch{{proto::FetchMissing{d}}}};
        break;
      case Reply::Foreign: {
        // One bit of the digest differs while the content is good: this is an answer to a question
        // nobody asked, not a damaged copy.
        Digest32 other = d;
        other[31] ^= 1;
        answer = *proto::blob_frame(other, good);
        break;
      }
    }
    ++p->answers;
    const bool sent = co_await send_frame_raw(s, answer);
    if (!sent) {
      p->fault = "send failed";
      co_return;
    }
    // Answers after which the pull ends without another frame.
    if (r == Reply::Foreign || (r == Reply::Missing && p->mode == PullMode::Inbound) ||
        (r == Reply::Short && nth == 3)) {
      co_return;
    }
    // In fetch mode a missing chunk stops further requests but not the reading. What was already
    // asked for is still answered from the queue, and `due` stays false from here on.
    if (r == Reply::Missing) stopped = true;
    // The pull has to ask for the refused digest again, so one more request is expected. After a
    // missing chunk it asks for nothing more, and the total must stay as it is or the script would
    // wait in vain.
    if (r == Reply::Short && !stopped) ++p->to_request;
  }
}

// ---- the fixture -------------------------------------------------------------------------------

// A runtime with manual time, an engine over a store, and one seam connection with a stream.
template <class Base>
class WithEngine : public Base {
 protected:
  void TearDown() override {
    // The endpoints exist just if start_engine got as far as binding them. A test that failed
    // earlier must not close what was not opened.
    if (opened_) {
      run(seam_.a.close());
      run(seam_.b.close());
    }
    // The engine holds the store, so it is let go before the base fixture takes down what lies
    // under it.
    engine_.reset();
    Base::TearDown();
  }
  template <class T>
  T run(rt::awaitable<T> a) {
    // Blocks the test thread until the coroutine is done, while the work runs on the runtime's own
    // workers. That is why tests may pass pointers to their local variables into these coroutines.
    return rt::block_on(rt_.handle(), std::move(a));
  }

  // Moves the store into an engine with these keys and chunk batch and opens the stream pair.
  void start_engine(store::Store store, std::shared_ptr<const crypto::DeviceKeySet> keys,
                    std::uint64_t batch, std::shared_ptr<SharedContacts> contacts = {}) {
    // The mail state is read from the store while it is still a plain object here; further down
    // both are moved into locks that the engine shares with the tests.
    auto state = open_mail_state(store, std::nullopt);
    if (!state) store::testing::fail_current_test("open_mail_state");
    EngineInputs in;
    in.contacts = std::move(contacts);
    in.config.chunk_batch = batch;
    // The same manual clock drives the runtime's timers and the engine's idea of now, so one
    // advance() moves both together.
    in.clock = time_;
    in.own_keys = std::move(keys);
    in.mail_state = std::make_shared<MailStateLock>(std::move(*state));
    in.store = std::make_shared<StoreLock>(std::move(store));
    engine_ = *make_delivery_engine(std::move(in));
    seam_.a = *hub_.bind(vantrel::testing::loopback_config(1));
    seam_.b = *hub_.bind(vantrel::testing::loopback_config(2));
    // Set directly after both endpoints are bound and before the connection is tried, so TearDown
    // closes them even when one of the assertions below leaves this function early.
    opened_ = true;
    ASSERT_TRUE(run(vantrel::testing::connect_pair(&seam_)));
    ASSERT_TRUE(run(vantrel::testing::open_stream_pair(&seam_, &streams_)));
    stream_ = frame_with_timeout(std::move(streams_.ours), Duration::seconds(60));
  }

  // A fresh stream on the connection: `stream_` ours, `streams_.theirs` the peer's.
  void next_stream() {
    // Both old ends are dropped first while the connection stays. A notice, a delivery or an
    // exchange uses up its stream, so a test needs a new one for each of them; chunk pulls in a
    // row can share one.
    streams_ = {};
    ASSERT_TRUE(run(vantrel::testing::open_stream_pair(&seam_, &streams_)));
    stream_ = frame_with_timeout(std::move(streams_.ours), Duration::seconds(60));
  }
  // How the peer sees the stream end: "finished", "reset" or "open".
  std::string peer_sees_end() {
    auto got = run(net::recv_frame(streams_.theirs.recv, soon()));
    // Any receive error is reported as a reset, a missed deadline included. "open" means that a
    // frame arrived, and that frame is consumed by the check.
    if (!got) return "reset";
    return got->has_value() ? "open" : "finished";
  }
  // Takes what is queued now and does not wait, so it belongs after the work has been run to its
  // end. It also empties the queue: a second call shows just what was announced since the first.
  std::vector<EngineEvent> drain(EngineEventReceiver& r) {
    std::vector<EngineEvent> out;
    while (auto e = r.try_recv()) out.push_back(std::move(*e));
    return out;
  }

  // The stream is moved out when the coroutine runs, so the caller's object must live until then
  // and holds nothing usable afterwards.
  static rt::awaitable<void> exchange_with(EngineHandle e, PeerIdentity peer, NodeKey key,
                                           DeliveryStream* stream) {
    co_await inbound_exchange(std::move(e), std::move(peer), key, std::move(*stream));
  }
  // Gives nothing when the send fails, when the stream ends or is reset without a frame, and when
  // the frame does not decode. The callers treat all of these as "no answer".
  static rt::awaitable<std::optional<proto::DeliveryFrame>> first_then_answer(
      net::FrameStream* s, const proto::DeliveryFrame* first) {
    const bool sent = co_await send_frame_raw(s, *first);
    if (!sent) co_return std::nullopt;
    auto got = co_await net::recv_frame(s->recv, soon());
    if (!got || !*got) co_return std::nullopt;
    auto f = proto::decode_delivery_frame(**got);
    if (!f) co_return std::nullopt;
    co_return std::move(*f);
  }
  static rt::awaitable<std::optional<proto::DeliveryFrame>> run_exchange(
      EngineHandle e, PeerIdentity peer, NodeKey key, DeliveryStream* stream,
      net::FrameStream* theirs, const proto::DeliveryFrame* first) {
    // The exchange is started before the peer writes, so a reader is there for the first frame. It
    // is joined before the answer is returned, which lets a test look at the stores and the events
    // without racing it.
    auto ex = rt::spawn("exchange", exchange_with(std::move(e), std::move(peer), key, stream));
    auto answer = co_await first_then_answer(theirs, first);
    co_await ex.join();
    co_return answer;
  }
  // The answer `peer` (connected with `key`) gets to its first frame: its status code; -1 for
  // none, -2 for another frame.
  int answer_from(const PeerIdentity& peer, const NodeKey& key, const proto::DeliveryFrame& first) {
    next_stream();
    auto a = run(run_exchange(engine_, peer, key, &stream_, &streams_.theirs, &first));
    if (!a) return -1;
    if (auto* st = std::get_if<proto::DeliveryFrame::Status>(&a->kind)) return st->code.code;
    return -2;
  }

  // Another engine with that chunk batch over the same state and store.
  void rebuild(std::uint64_t batch) {
    // Keys, mail state and store are shared with the old engine, so what was stored before is
    // still there. The contacts are not carried over; this suits the chunk pulls, which start
    // without any.
    EngineInputs in;
    in.config.chunk_batch = batch;
    in.clock = time_;
    in.own_keys = engine_->own_keys;
    in.mail_state = engine_->mail_state;
    in.store = engine_->store;
    engine_ = *make_delivery_engine(std::move(in));
  }

  static rt::awaitable<std::expected<PullOutcome, DeliveryError>> pull_with_script(
      EngineHandle engine, DeliveryStream* stream, net::FrameStream* theirs, PullScript* script,
      std::vector<PullAttachment> attachments) {
    // The script has to run beside the pull, since each waits for the other's frames. Joining it
    // before returning makes its recorded fields complete and free to read, also when the pull
    // failed.
    auto peer = rt::spawn("script", answer_pull(theirs, script));
    auto r = co_await pull_attachment_chunks(std::move(engine), *stream, script->mode,
                                             std::move(attachments));
    co_await peer.join();
    co_return r;
  }
  std::expected<PullOutcome, DeliveryError> pull(PullScript& script,
                                                 std::vector<PullAttachment> attachments) {
    return run(
        pull_with_script(engine_, &stream_, &streams_.theirs, &script, std::move(attachments)));
  }

  // Whether every chunk of the attachment is in the store now.
  bool complete(const PullAttachment& a) {
    auto guard = engine_->store->lock_blocking();
    // A tracker started afresh learns from the store which chunks are there, so this proves what
    // was written and not what the pull believed. The pair holds the reference first and the item
    // second, the other way round from the call.
    auto t = start_chunk_tracker(*guard, a.second, a.first);
    return t && all_chunks_done(*t);
  }
  std::size_t chunk_rows() {
    auto guard = engine_->store->lock_blocking();
    auto ids = store::store_list_row_ids(*guard, tables::kAttachmentChunk.name);
    return ids ? ids->size() : 0;
  }

  // The order of these members matters. The clock is needed to build the runtime and the runtime's
  // executor to build the hub; in destruction, which goes backwards, the engine and the streams
  // are gone before the runtime they run on.
  std::shared_ptr<rt::ManualTime> time_ = std::make_shared<rt::ManualTime>(1'700'000'000'000);
  rt::Runtime rt_{rt::workers(2).with_time(time_)};
  vantrel::testing::MemoryHub hub_{rt_.handle().io_context().get_executor()};
  vantrel::testing::SeamPair seam_;
  vantrel::testing::FrameStreamPair streams_;
  DeliveryStream stream_;
  EngineHandle engine_;
  bool opened_ = false;
};

class InboundTest : public WithEngine<testing::MailStoreTest> {
 protected:
  void start(std::uint64_t batch) {
    // After this the fixture's own store is gone. Everything a test prepares through st(), such as
    // items, chunks or messages, must be made before start().
    store::Store s = std::move(*store_);
    store_.reset();
    start_engine(std::move(s), own_keys(), batch);
  }
  // Gives the id of a new item made in its own transaction. A pull files the chunks of one
  // attachment under such an item.
  store::ItemId new_item() {
    auto r = mail_store_transaction(st(), [](store::StoreTxn& txn) -> MailResult<store::ItemId> {
      auto item = store::txn_create_item(txn);
      if (!item) return std::unexpected(MailStoreError(item.error()));
      return *item;
    });
    if (!r) store::testing::fail_current_test("new item");
    return *r;
  }
};

// Attachments of one small chunk each, every one under its own key.
struct Attachments {
  std::vector<SealedAttachment> sealed;
  std::vector<PullAttachment> pull;
};

PullScript script_for(const Attachments& a, std::size_t batch) {
  PullScript s;
  s.batch = batch;
  // A digest shared by several attachments is asked for once, so the expected number of requests
  // counts distinct digests. Two attachments with the same three chunks give 3, not 6.
  std::set<Digest32> distinct;
  for (const auto& one : a.sealed) {
    for (std::size_t i = 0; i < one.chunks.size(); ++i) {
      s.chunks[one.ref.chunks[i]] = one.chunks[i];
      distinct.insert(one.ref.chunks[i]);
    }
  }
  s.to_request = distinct.size();
  return s;
}

class ChunkPull : public InboundTest {
 protected:
  Attachments small(std::size_t n, std::uint64_t size = 40) {
    Attachments a;
    for (std::size_t i = 0; i < n; ++i) {
      // Both the length and the key byte change with i (40 bytes under key 1, 41 under key 2 and
      // so on), so no two attachments of one call are the same.
      a.sealed.push_back(seal_attachment(size + i, static_cast<std::uint8_t>(i + 1)));
      a.pull.emplace_back(a.sealed.back().ref, new_item());
    }
    return a;
  }
};

TEST_F(ChunkPull, NothingMissingWritesOneEnd) {
  Attachments stored = small(2);
  for (std::size_t i = 0; i < stored.pull.size(); ++i) {
    // These are one-chunk attachments, so storing chunk 0 completes them before the engine starts.
    ASSERT_TRUE(store_attachment_chunk(st(), stored.pull[i].second, 0,
                                       stored.sealed[i].ref.chunks[0], stored.sealed[i].chunks[0])
                    .has_value());
  }
  start(16);
  // No attachments, and attachments whose chunks are all stored.
  for (bool none : {true, false}) {
    PullScript s = script_for(stored, 16);
    // With nothing to ask for, the script expects the End as the very first frame. A request would
    // be recorded in `wants` and so break the check below.
    s.to_request = 0;
    auto r = pull(s, none ? std::vector<PullAttachment>{} : stored.pull);
    ASSERT_TRUE(r.has_value()) << delivery_error_name(r.error());
    EXPECT_TRUE(r->complete);
    EXPECT_TRUE(s.ended);
    EXPECT_TRUE(s.wants.empty());
    EXPECT_EQ(s.fault, "");
  }
  // In fetch mode nothing at all is written.
  PullScript f = script_for(stored, 16);
  f.to_request = 0;
  // The script returns at once here instead of waiting for an End that a fetch does not write.
  f.mode = PullMode::Fetch;
  auto r = pull(f, stored.pull);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->complete);
  EXPECT_FALSE(f.ended);
}

TEST_F(ChunkPull, PipelinedRequestsWithinTheWindow) {
  Attachments a = small(100);
  start(16);
  PullScript s = script_for(a, 16);
  auto r = pull(s, a.pull);
  ASSERT_TRUE(r.has_value()) << delivery_error_name(r.error());
  EXPECT_EQ(s.fault, "");
  EXPECT_TRUE(s.ended);
  // Two batches of 16 fill the window of 32 before any chunk has come back.
  EXPECT_EQ(s.wants_before_first_answer, 2U);
  // The largest number comes just after a refill: 31 are still outstanding when the next 16 are
  // asked for. A pull that waited for its window to run empty would stay at 32.
  EXPECT_EQ(s.max_outstanding, 47U);
  std::vector<Digest32> asked;
  for (const auto& w : s.wants) {
    EXPECT_LE(w.size(), 16U);
    asked.insert(asked.end(), w.begin(), w.end());
  }
  ASSERT_EQ(asked.size(), 100U);
  // The requests follow the order of the attachments, and no digest is left out or asked for
  // twice, since the total is 100 as well.
  for (std::size_t i = 0; i < 100; ++i) EXPECT_EQ(asked[i], a.sealed[i].ref.chunks[0]) << i;
  for (const auto& p : a.pull) EXPECT_TRUE(complete(p));
  EXPECT_EQ(chunk_rows(), 100U);
}

TEST_F(ChunkPull, BatchSettingIsClamped) {
  Attachments a = small(100);
  Attachments b = small(3);
  start(100);
  // The engine is set to 100 but the script works with 64, the batch actually used. After the
  // first 64 there is still room in a window of 128, so the remaining 36 follow as one smaller
  // request.
  PullScript s = script_for(a, 64);
  ASSERT_TRUE(pull(s, a.pull).has_value());
  EXPECT_EQ(s.fault, "");
  ASSERT_GE(s.wants.size(), 2U);
  EXPECT_EQ(s.wants[0].size(), 64U);
  EXPECT_EQ(s.wants[1].size(), 36U);

  // Batch 0 is read as 1: one digest per request, two outstanding before the first answer.
  rebuild(0);
  PullScript one = script_for(b, 1);
  ASSERT_TRUE(pull(one, b.pull).has_value());
  EXPECT_EQ(one.fault, "");
  EXPECT_EQ(one.wants.size(), 3U);
  EXPECT_EQ(one.wants_before_first_answer, 2U);
  // With a batch of 1 the window is 2: after one answer a single digest is outstanding, and the
  // third is asked for.
  EXPECT_EQ(one.max_outstanding, 2U);
}

TEST_F(ChunkPull, SharedChunkAskedOnceAndBadCopiesAskedAgain) {
  // Two attachments with the same content and key: the same chunks.
  SealedAttachment twin = seal_attachment(2 * testing::kSealedChunkLen + 9, 7);
  Attachments a;
  a.sealed = {twin, twin};
  a.pull = {{twin.ref, new_item()}, {twin.ref, new_item()}};
  Attachments bad = small(3, 100);
  start(16);
  PullScript s = script_for(a, 16);
  ASSERT_TRUE(pull(s, a.pull).has_value());
  ASSERT_EQ(s.wants.size(), 1U);
  // One request carries the three digests once, in chunk order, though two attachments need each
  // of them.
  EXPECT_EQ(s.wants[0], std::vector<Digest32>(twin.ref.chunks.items()));
  EXPECT_TRUE(complete(a.pull[0]) && complete(a.pull[1]));
  // Each chunk that arrives is stored for both items: three digests give six rows.
  EXPECT_EQ(chunk_rows(), 6U);

  // A short copy of the first chunk, twice: asked again at the back each time, then taken.
  PullScript again = script_for(bad, 16);
  const Digest32 first = bad.sealed[0].ref.chunks[0];
  again.reply = [&](const Digest32& d, unsigned nth) {
    return d == first && nth < 2 ? Reply::Short : Reply::Good;
  };
  ASSERT_TRUE(pull(again, bad.pull).has_value());
  EXPECT_EQ(again.fault, "");
  // The refused digest is asked for again at once, in a request of its own, while the other two
  // are still outstanding. Its new place is behind them, and after the second refusal the same
  // happens again. The third copy is good and still within the four that are allowed.
  const std::vector<std::vector<Digest32>> wants = {
      {first, bad.sealed[1].ref.chunks[0], bad.sealed[2].ref.chunks[0]}, {first}, {first}};
  EXPECT_EQ(again.wants, wants);
  for (const auto& p : bad.pull) EXPECT_TRUE(complete(p));
}

TEST_F(ChunkPull, FailuresEndThePull) {
  struct Case {
    const char* name;
    PullMode mode;
    std::function<Reply(const Digest32&, unsigned)> reply;
    std::uint8_t error;  // variant number
    // Compared just when the error is an AttachmentStore one. The rows about another digest leave
    // it at its default, and there it says nothing.
    MailStoreError::Kind kind = MailStoreError::Kind::Store;
  };
  const std::vector<Case> cases = {
      {"fourth refused copy", PullMode::Inbound, [](auto&, unsigned) { return Reply::Short; }, 14,
       MailStoreError::Kind::ChunkMismatch},
      {"fourth refused copy, fetch", PullMode::Fetch, [](auto&, unsigned) { return Reply::Short; },
       14, MailStoreError::Kind::ChunkMismatch},
      {"another digest", PullMode::Inbound, [](auto&, unsigned) { return Reply::Foreign; }, 4},
      {"another digest, fetch", PullMode::Fetch, [](auto&, unsigned) { return Reply::Foreign; }, 4},
      {"missing", PullMode::Inbound, [](auto&, unsigned) { return Reply::Missing; }, 14,
       MailStoreError::Kind::NotAvailable},
  };
  std::vector<Attachments> each;
  // Making items needs the fixture's store, so the attachments of all rows exist before start()
  // moves it away. The sizes differ by row, from 10 bytes up.
  for (std::size_t i = 0; i < cases.size(); ++i) each.push_back(small(1, 10 + i));
  start(16);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // All rows use the same stream one after the other. A frame that a failed pull still wrote
    // would therefore be read by the next row's script and show up there as a fault or a wrong
    // record.
    PullScript s = script_for(each[i], 16);
    s.mode = cases[i].mode;
    s.reply = cases[i].reply;
    auto r = pull(s, each[i].pull);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().number(), cases[i].error) << delivery_error_name(r.error());
    if (auto* a = r.error().get<delivery_error::AttachmentStore>()) {
      EXPECT_EQ(a->error.kind, cases[i].kind);
    }
    // A failed pull must not write an End, for that would tell the other side that all chunks had
    // arrived.
    EXPECT_FALSE(s.ended);
    EXPECT_EQ(s.fault, "");
    EXPECT_FALSE(complete(each[i].pull[0]));
  }
}

TEST_F(ChunkPull, MissingInFetchModeDrainsToIncomplete) {
  // One attachment of 10 chunks asked in one batch: the first answer is Missing, the other nine
  // are still read and stored, nothing more is asked and no End is written.
  SealedAttachment big = seal_attachment(9 * testing::kSealedChunkLen + 1, 3);
  Attachments a;
  a.sealed = {big};
  a.pull = {{big.ref, new_item()}};
  start(10);
  PullScript s = script_for(a, 10);
  s.mode = PullMode::Fetch;
  const Digest32 first = big.ref.chunks[0];
  s.reply = [&](const Digest32& d, unsigned) { return d == first ? Reply::Missing : Reply::Good; };
  auto r = pull(s, a.pull);
  ASSERT_TRUE(r.has_value()) << delivery_error_name(r.error());
  EXPECT_FALSE(r->complete);
  EXPECT_EQ(s.fault, "");
  EXPECT_FALSE(s.ended);
  EXPECT_EQ(s.wants.size(), 1U);
  // Nine of the ten chunks stay stored although the pull is incomplete.
  EXPECT_EQ(chunk_rows(), 9U);
}

// ---- notices -----------------------------------------------------------------------------------

struct PeerDeviceFixture {
  crypto::DeviceKeySet keys;
  proto::DeviceId device{};
  std::string address;
  // This is what a connection says about its other end: address, device id and identity key.
  // Notices are checked against it and not against what they claim themselves.
  NoticeSender sender() const { return {address, device, keys.identity.public_key()}; }
};
PeerDeviceFixture peer_device(std::string address) {
  auto k = crypto::generate_device_key_set(1'700'000'000);
  if (!k) std::abort();
  PeerDeviceFixture p{std::move(*k), {}, std::move(address)};
  // The device id follows from the keys, so it can be filled in just after they have been moved
  // into place.
  p.device = crypto::device_id(p.keys);
  return p;
}

const std::string kAlice = "alice.abcd-efgh-jkmn";
const std::string kBobHandle = "bob.abcd-efgh-jkmn";

class Notices : public InboundTest {
 protected:
  static rt::awaitable<NoticeEnd> receipt_in(EngineHandle e, DeliveryStream* s, NoticeSender from,
                                             proto::Receipt r) {
    co_return co_await receive_read_receipt(std::move(e), *s, from, std::move(r));
  }
  static rt::awaitable<NoticeEnd> delete_in(EngineHandle e, DeliveryStream* s, NoticeSender from,
                                            proto::DeleteRequest r) {
    co_return co_await receive_delete_request(std::move(e), *s, from, std::move(r));
  }
  static rt::awaitable<NoticeEnd> archive_in(EngineHandle e, DeliveryStream* s, NoticeSender from,
                                             proto::ArchiveNotice n) {
    co_return co_await receive_archive_notice(std::move(e), *s, from, std::move(n));
  }
  // Looks at the mailbox in memory under its lock. The tests use it to see whether a delete
  // request really took the message away.
  bool holds(const Id16& id) {
    auto guard = engine_->mail_state->lock_blocking();
    return mailbox_find(guard->mailbox, id) != nullptr;
  }

  PeerDeviceFixture alice = peer_device(kAlice);
  PeerDeviceFixture bob = peer_device(kBobHandle);
};

TEST_F(Notices, ReadReceiptsAreCheckedAgainstTheConnectionsDevice) {
  start(16);
  auto events = subscribe(*engine_);
  const Id16 m = testing::id_of(0x51);
  struct Case {
    const char* name;
    proto::ReceiptKind kind;
    const PeerDeviceFixture* signer;
    NoticeEnd end;
  };
  const std::vector<Case> cases = {
      {"delivered kind", proto::ReceiptKind::Delivered, &alice, NoticeEnd::Dropped},
      {"another device's, validly signed", proto::ReceiptKind::Read, &bob, NoticeEnd::Dropped},
      {"read, nothing waiting for it", proto::ReceiptKind::Read, &alice, NoticeEnd::Applied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    next_stream();
    // The receipt is signed by the row's device but handed in on Alice's connection. Bob's
    // signature is good for his own device, so the refusal rests on the mismatch with the
    // connection.
    auto r = crypto::sign_receipt(c.signer->keys.identity, m, c.signer->device, c.kind, 1000);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(run(receipt_in(engine_, &stream_, alice.sender(), *r)), c.end);
    // A dropped notice ends its stream just like an applied one. The peer is done with it and has
    // no reason to send it again.
    EXPECT_EQ(peer_sees_end(), "finished");
  }
  // The peer's device id with a signature of another key.
  next_stream();
  // The reverse of Bob's row above: the receipt names the connection's device, but the signature
  // comes from another key. Comparing device ids alone would let it through.
  auto forged =
      crypto::sign_receipt(bob.keys.identity, m, alice.device, proto::ReceiptKind::Read, 1);
  EXPECT_EQ(run(receipt_in(engine_, &stream_, alice.sender(), *forged)), NoticeEnd::Dropped);
  // No status change is announced, not even by the applied row, since no queued message was
  // waiting for that receipt.
  for (const auto& e : drain(events)) EXPECT_EQ(e.get<engine_event::Status>(), nullptr);
}

// A read receipt can come before this side filed the delivery receipt of the same copy: the peer
// answers the delivery, its user opens the message and the read receipt leaves at once. While the
// sender's recipient is still waiting or being sent, the receipt is not taken and its stream is
// reset, so the peer keeps it; sent again once the delivery is filed, it marks the recipient read.
TEST_F(Notices, AReadReceiptAheadOfItsDeliveryIsKeptByThePeerUntilTheDeliveryIsFiled) {
  start(16);
  auto events = subscribe(*engine_);
  PreparedEnvelope sealed;
  sealed.envelope.message_id = testing::id_of(0x52);
  sealed.envelope.sender_device = engine_->own_device;
  sealed.envelope.sealed_content =
      proto::BoundedBytes<proto::kOutboxMaxSealedContent>::from(proto::Bytes(10, 0x5C)).value();
  sealed.content_key = proto::ContentKey(std::array<std::uint8_t, 32>{7});
  const Id16 m = sealed.envelope.message_id;
  const std::vector<QueuedRecipient> to{{alice.address, {}, 0}};
  // Runs f with both the mail state and the store locked, as the outbox functions need the two
  // together. The result is returned by value, so nothing that points into the locked state gets
  // out.
  const auto locked = [&](auto&& f) {
    auto state = engine_->mail_state->lock_blocking();
    auto store = engine_->store->lock_blocking();
    return f(*state, *store);
  };
  ASSERT_TRUE(locked([&](MailState& state, store::Store& store) {
    return queue_outbox_message(state.outbox, store, sealed, to, {}, 900, 86'400).has_value();
  }));
  const auto status = [&] {
    // Looked up anew for each call, because the state of the recipient changes between the cases.
    return locked([&](MailState& state, store::Store&) {
      return find_outbox_entry(state.outbox, m)->recipients[0].status;
    });
  };
  const auto receipts = [&](bool on) {
    locked([&](MailState& state, store::Store&) { state.mailbox.privacy.read_receipts = on; });
  };
  const auto read_by = [](const PeerDeviceFixture& p, const Id16& id) {
    return crypto::sign_receipt(p.keys.identity, id, p.device, proto::ReceiptKind::Read, 1000)
        .value();
  };

  struct Case {
    const char* name;
    const PeerDeviceFixture* from;
    bool receipts_on;
    proto::RecipientStatus before;
    NoticeEnd end;
  };
  // What counts is whether the receipt could still be used later. While Alice's copy is unfiled it
  // could, so the notice fails and she keeps it. With receipts off, or from an address the message
  // was not sent to, waiting would gain nothing, so it counts as applied.
  const Case cases[] = {
      {"waiting", &alice, true, proto::RecipientWaiting{}, NoticeEnd::Failed},
      {"being sent", &alice, true, proto::RecipientDelivering{40}, NoticeEnd::Failed},
      // Nothing would be taken later either: the notice is done with.
      {"read receipts off", &alice, false, proto::RecipientDelivering{40}, NoticeEnd::Applied},
      {"another address", &bob, true, proto::RecipientDelivering{40}, NoticeEnd::Applied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    receipts(c.receipts_on);
    // Queueing already leaves the recipient waiting, and neighbouring rows can want the same
    // state. It is set just when it differs, so the assertion can insist that the call made a
    // change.
    if (status() != c.before) {
      ASSERT_TRUE(locked([&](MailState& state, store::Store& store) {
        return *outbox_set_recipient_state(state.outbox, store, m, 0, c.before);
      }));
    }
    next_stream();
    EXPECT_EQ(run(receipt_in(engine_, &stream_, c.from->sender(), read_by(*c.from, m))), c.end);
    EXPECT_EQ(peer_sees_end(), c.end == NoticeEnd::Failed ? "reset" : "finished");
    // The recipient stays as it was in every row: "applied" means the notice is done with, not
    // that it marked anything.
    EXPECT_EQ(status(), c.before);
  }
  EXPECT_TRUE(drain(events).empty());

  // The delivery to Alice's device is filed: the receipt she kept is taken, once.
  receipts(true);
  // Filing the delivery to this device is the step the receipt had to wait for. From here on the
  // same kind of receipt that failed above is taken.
  ASSERT_TRUE(locked([&](MailState& state, store::Store& store) {
    return outbox_record_device_delivery(state.outbox, store, m, 0, alice.device, 950).has_value();
  }));
  for (int sent = 0; sent < 2; ++sent) {  // the second copy changes nothing
    next_stream();
    EXPECT_EQ(run(receipt_in(engine_, &stream_, alice.sender(), read_by(alice, m))),
              NoticeEnd::Applied);
    EXPECT_EQ(peer_sees_end(), "finished");
  }
  // The time is the one Alice signed into her receipt, 1000, not the clock of the engine.
  EXPECT_EQ(status(), proto::RecipientStatus{proto::RecipientRead{1000}});
  const auto announced = drain(events);
  ASSERT_EQ(announced.size(), 1U);
  const auto* read = announced[0].get<engine_event::Status>();
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->peer, alice.address);
  EXPECT_EQ(read->status, proto::RecipientStatus{proto::RecipientRead{1000}});
}

TEST_F(Notices, DeletesAreKeyedByTheConnectionsAddress) {
  Mailbox box;
  proto::MailItem from_bob = testing::mail_item(testing::id_of(0x61));
  from_bob.origin = proto::MailOrigin::Received;
  from_bob.sender = kBobHandle;
  // Stored before start(), so the engine finds the message when it opens the mail state.
  store_message(box, from_bob);
  start(16);
  auto events = subscribe(*engine_);

  // Alice asks to delete Bob's message: it stays (a tombstone waits under Alice's address).
  next_stream();
  auto by_alice = crypto::sign_delete_request(alice.keys.identity, from_bob.id, alice.device, 5);
  // The request is properly signed and so counts as applied, but it reaches just messages that
  // came from Alice's address. Knowing the id of Bob's message is not enough to delete it.
  EXPECT_EQ(run(delete_in(engine_, &stream_, alice.sender(), *by_alice)), NoticeEnd::Applied);
  EXPECT_EQ(peer_sees_end(), "finished");
  EXPECT_TRUE(holds(from_bob.id));

  // Bob's request signed by Alice's device is dropped.
  next_stream();
  // The same signed request on Bob's connection does not fit that device, so it is dropped before
  // it can touch the message that Bob did send.
  EXPECT_EQ(run(delete_in(engine_, &stream_, bob.sender(), *by_alice)), NoticeEnd::Dropped);
  EXPECT_TRUE(holds(from_bob.id));

  // While the store cannot be written the job fails: the stream is reset, so Bob keeps his row.
  auto by_bob = crypto::sign_delete_request(bob.keys.identity, from_bob.id, bob.device, 6);
  {
    // Holds the database's write lock from outside, so the engine can still read but its
    // transaction fails. The lock is gone at the end of this block, before the retry.
    const vantrel::testing::WriteLockHolder lock(db_path());
    next_stream();
    EXPECT_EQ(run(delete_in(engine_, &stream_, bob.sender(), *by_bob)), NoticeEnd::Failed);
  }
  EXPECT_EQ(peer_sees_end(), "reset");

  // Bob's own request removes it (the failed one left it stored), announced once.
  next_stream();
  EXPECT_EQ(run(delete_in(engine_, &stream_, bob.sender(), *by_bob)), NoticeEnd::Applied);
  EXPECT_EQ(peer_sees_end(), "finished");
  // The failed attempt must not have removed the message from memory alone; if it had, this
  // success and its announcement would not be the first.
  EXPECT_FALSE(holds(from_bob.id));
  std::vector<Id16> deleted;
  for (const auto& e : drain(events)) {
    if (auto* d = e.get<engine_event::Deleted>()) deleted.push_back(d->item);
  }
  // One announcement for four accepted or refused attempts: Alice's request, the dropped one and
  // the failed one all stay silent.
  EXPECT_EQ(deleted, std::vector<Id16>{from_bob.id});
}

TEST_F(Notices, ArchiveNoticesUpTo300SecondsAhead) {
  start(16);
  auto events = subscribe(*engine_);
  // Taken once for all rows. The manual clock does not move during the test, so 300 and 301
  // seconds lie exactly on the two sides of the limit.
  const std::uint64_t now = engine_now(*engine_);
  std::array<std::uint8_t, 32> org{};
  org.fill(4);
  struct Case {
    const char* name;
    std::uint64_t issued_at;
    const PeerDeviceFixture* signer;
    NoticeEnd end;
  };
  // Bob's row is dated now, so the time cannot be what refuses it. Like the receipts, the notice
  // must be signed by the connection's own device.
  const std::vector<Case> cases = {
      {"301 s ahead", now + 301, &alice, NoticeEnd::Dropped},
      {"another device's", now, &bob, NoticeEnd::Dropped},
      {"300 s ahead", now + 300, &alice, NoticeEnd::Applied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    next_stream();
    auto n = crypto::sign_archive_notice(c.signer->keys.identity, c.signer->device, org, "Org",
                                         true, 30, c.issued_at);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(run(archive_in(engine_, &stream_, alice.sender(), *n)), c.end);
    EXPECT_EQ(peer_sees_end(), "finished");
  }
  std::vector<std::string> taken;
  for (const auto& e : drain(events)) {
    if (auto* a = e.get<engine_event::ArchiveNotice>()) taken.push_back(a->peer);
  }
  EXPECT_EQ(taken, std::vector<std::string>{kAlice});
  auto guard = engine_->store->lock_blocking();
  auto in = list_archive_notices_in(*guard);
  ASSERT_TRUE(in.has_value());
  // The store holds the accepted notice alone, so the two refused ones left no trace there either.
  ASSERT_EQ(in->size(), 1U);
  EXPECT_EQ((*in)[0].issued_at, now + 300);
  EXPECT_EQ((*in)[0].from.view(), kAlice);
}

// ---- message receive ---------------------------------------------------------------------------

// The sending side of one delivery: the header, the frames after it, the answers to a chunk pull
// when one is expected, then the one answer frame.
struct Delivery {
  proto::MessageEnvelope header;
  std::vector<proto::DeliveryFrame> frames;
  std::optional<PullScript> pull;
  // Tests that send a delivery again copy the struct and clear this first. Otherwise an old answer
  // would pass for the new one if the receiver stayed silent.
  std::optional<proto::DeliveryFrame> answer;
  bool stream_finished = false;
};

rt::awaitable<void> deliver_over(net::FrameStream* s, Delivery* d) {
  const proto::DeliveryFrame header{proto::DeliveryFrame::Message{d->header}};
  const bool head = co_await send_frame_raw(s, header);
  if (!head) co_return;
  // A receiver that refused the header stops reading: the answer is read all the same.
  for (const auto& f : d->frames) {
    const bool sent = co_await send_frame_raw(s, f);
    if (!sent) break;
  }
  // The chunk pull comes between the content and the answer. If the receiver answered before its
  // pull was done, the script would read that frame in place of a request and record a fault.
  if (d->pull) co_await answer_pull(s, &*d->pull);
  auto got = co_await net::recv_frame(s->recv, soon());
  if (!got || !*got) co_return;
  auto frame = proto::decode_delivery_frame(**got);
  if (frame) d->answer = std::move(*frame);
  auto end = co_await net::recv_frame(s->recv, soon());
  // True just when the stream ends cleanly right after the one answer. A reset, or another frame,
  // leaves it false.
  d->stream_finished = end && !end->has_value();
}

std::vector<proto::DeliveryFrame> chunks_of(proto::ByteView content) {
  std::vector<proto::DeliveryFrame> out;
  for (proto::ByteView piece : proto::content_pieces(content))
    out.push_back(*proto::chunk_frame(piece));
  return out;
}

// One sealed message of Alice to Bob with its key packet for Bob's device.
struct Outgoing {
  crypto::SealedContent sealed;
  Delivery delivery;
  std::vector<SealedAttachment> attachments;
};

class Receive : public WithEngine<testing::PeerStores> {
 protected:
  void SetUp() override {
    alice_ = &device("alice");
    bob_ = &device("bob");
    alice_peer_.address = "alice";
    alice_peer_.keys = alice_->as_peer();
    account_.own = bob_->own;
    account_.own_address = "bob";
    // Bob is the receiving side: his store moves into the engine, and later checks must go through
    // engine_->store. Alice keeps hers, because making a key packet works on her own store.
    store::Store s = std::move(*bob_->store);
    bob_->store.reset();
    // The engine runs with Bob's keys, so packets made for his device open here and the receipts
    // are signed by it.
    start_engine(std::move(s), bob_->own.key_set, 16);
  }

  Outgoing outgoing(std::uint8_t n, std::vector<SealedAttachment> attachments = {},
                    std::uint64_t sent_at = vantrel::testing::kT0) {
    Outgoing o;
    o.attachments = std::move(attachments);
    std::vector<proto::AttachmentRef> refs;
    for (const auto& a : o.attachments) refs.push_back(a.ref);
    proto::Id16 id{};
    // The ids differ in their last byte alone, so each n gives a message of its own and a repeated
    // n would look like the same message.
    id[0] = 0x33;
    id[15] = n;
    o.sealed = testing::seal_text(*alice_, {"bob"}, "message " + std::to_string(n), id, refs);
    auto packet = make_key_packet(alice_->st(), alice_->own, bob_->as_peer(), false, std::nullopt,
                                  o.sealed, sent_at);
    if (!packet) store::testing::fail_current_test("make_key_packet");
    proto::MessageEnvelope& h = o.delivery.header;
    h.message_id = o.sealed.envelope.message_id;
    h.sender_device = o.sealed.envelope.sender_device;
    h.content_nonce = o.sealed.envelope.content_nonce;
    // The size of the sealed content, which the chunk frames below must add up to exactly; a test
    // raises it by one to break that.
    h.content_size = static_cast<std::uint32_t>(o.sealed.envelope.sealed_content.size());
    h.sealed = *packet;
    h.ids_digest = crypto::attachment_lists_digest(refs);
    o.delivery.frames = chunks_of(o.sealed.envelope.sealed_content.view());
    return o;
  }

  static rt::awaitable<std::expected<ReceiveAnswer, DeliveryError>> receive_with(
      EngineHandle engine, DeliveryStream* stream, net::FrameStream* theirs, Delivery* d,
      const MessagePeer* peer, const ReceiveAccount* account) {
    auto sender = rt::spawn("sender", deliver_over(theirs, d));
    auto first = co_await read_delivery_frame(*stream);
    // Holds this error unless a Message frame was read first, so a lost header cannot be mistaken
    // for a refusal by receive_message.
    std::expected<ReceiveAnswer, DeliveryError> r =
        std::unexpected(DeliveryError{delivery_error::UnexpectedFrame{}});
    if (first) {
      auto* m = std::get_if<proto::DeliveryFrame::Message>(&first->kind);
      if (m)
        r = co_await receive_message(std::move(engine), *stream, *peer, *account, *m->envelope);
    }
    // Done before joining the sender, who may still be writing content that a refusing receiver
    // does not read, or be waiting for the stream to end.
    stream->stream = {};  // the receiving side is done with the stream
    co_await sender.join();
    co_return r;
  }
  std::expected<ReceiveAnswer, DeliveryError> receive(Delivery& d,
                                                      std::optional<MessagePeer> peer = {}) {
    // Each delivery runs on its own stream, since the receiver is finished with a stream once it
    // has answered.
    next_stream();
    const MessagePeer from = peer.value_or(alice_peer_);
    return run(receive_with(engine_, &stream_, &streams_.theirs, &d, &from, &account_));
  }

  // The status code answered, or -1 for a receipt, -2 for no answer.
  static int answer_code(const Delivery& d) {
    if (!d.answer) return -2;
    if (auto* st = std::get_if<proto::DeliveryFrame::Status>(&d.answer->kind)) return st->code.code;
    if (std::holds_alternative<proto::DeliveryFrame::Receipt>(d.answer->kind)) return -1;
    // Any other frame gets -3, so it can be confused neither with a receipt nor with silence.
    return -3;
  }
  const proto::Receipt& receipt_of(const Delivery& d) {
    // To be called after answer_code() gave -1; without an answer, or with another frame, there is
    // no receipt to refer to.
    return *std::get<proto::DeliveryFrame::Receipt>(d.answer->kind).receipt;
  }
  bool verifies(const proto::Receipt& r) {
    // A receipt counts just if it names Bob's device and is signed with that device's key.
    return crypto::verify_receipt(r, bob_->id(), bob_->identity().public_key()).has_value();
  }
  std::size_t inbox_rows() {
    auto guard = engine_->store->lock_blocking();
    return store::store_list_row_ids(*guard, tables::kInbox.name)->size();
  }
  std::vector<engine_event::Received> received(EngineEventReceiver& r) {
    std::vector<engine_event::Received> out;
    // Empties the whole event queue and keeps the arrivals, so events of other kinds are lost to
    // later calls.
    for (auto& e : drain(r)) {
      if (auto* x = e.get<engine_event::Received>()) out.push_back(*x);
    }
    return out;
  }

  testing::Device* alice_ = nullptr;
  testing::Device* bob_ = nullptr;
  MessagePeer alice_peer_;
  ReceiveAccount account_;
};

TEST_F(Receive, AMessageIsStoredAndReceiptedOnce) {
  auto events = subscribe(*engine_);
  Outgoing m = outgoing(1);
  auto r = receive(m.delivery);
  ASSERT_TRUE(r.has_value()) << delivery_error_name(r.error());
  ASSERT_EQ(answer_code(m.delivery), -1);
  EXPECT_TRUE(m.delivery.stream_finished);
  const proto::Receipt first = receipt_of(m.delivery);
  EXPECT_TRUE(verifies(first));
  EXPECT_EQ(first.message_id, m.delivery.header.message_id);
  EXPECT_EQ(first.kind, proto::ReceiptKind::Delivered);
  ASSERT_EQ(received(events).size(), 1U);
  EXPECT_EQ(inbox_rows(), 1U);

  // The same delivery again, a minute later: the same receipt time, nothing new announced.
  time_->advance(60s);
  Delivery again = m.delivery;
  again.answer.reset();
  ASSERT_TRUE(receive(again).has_value());
  ASSERT_EQ(answer_code(again), -1);
  // Signed for the stored arrival, not for the time of this second arrival.
  EXPECT_EQ(receipt_of(again).issued_at, first.issued_at);
  EXPECT_TRUE(verifies(receipt_of(again)));
  EXPECT_TRUE(received(events).empty());
  EXPECT_EQ(inbox_rows(), 1U);
}

TEST_F(Receive, AttachmentsArePulledBeforeTheReceipt) {
  auto events = subscribe(*engine_);
  Outgoing m = outgoing(
      2, {seal_attachment(2 * testing::kSealedChunkLen + 100, 9), seal_attachment(300, 10)});
  Attachments a;
  a.sealed = m.attachments;
  // Two full chunk lengths and 100 bytes give three chunks, the 300-byte attachment gives one; the
  // script expects these four digests in a single request.
  m.delivery.pull = script_for(a, 16);
  auto r = receive(m.delivery);
  ASSERT_TRUE(r.has_value()) << delivery_error_name(r.error());
  EXPECT_EQ(m.delivery.pull->fault, "");
  EXPECT_TRUE(m.delivery.pull->ended);
  ASSERT_EQ(answer_code(m.delivery), -1);
  EXPECT_TRUE(verifies(receipt_of(m.delivery)));
  EXPECT_EQ(received(events).size(), 1U);

  // The attachments read back byte for byte and the record is complete.
  auto guard = engine_->store->lock_blocking();
  auto state = engine_->mail_state->lock_blocking();
  auto record = load_inbox_record(
      *guard, content_row_id(m.delivery.header.sender_device, m.delivery.header.message_id));
  ASSERT_TRUE(record.has_value() && record->has_value());
  EXPECT_TRUE((*record)->content_complete);
  ASSERT_EQ((*record)->attachment_items.size(), 2U);
  // The items in the record stand in the order of the references in the message, which is what
  // allows comparing them by index.
  for (std::size_t i = 0; i < 2; ++i) {
    auto t = start_chunk_tracker(*guard, store::ItemId{(*record)->attachment_items[i]},
                                 m.attachments[i].ref);
    ASSERT_TRUE(t.has_value());
    crypto::SecretBytes out;
    // Reading the content back opens the stored chunks, so this proves more than their number:
    // key, order and length must fit as well.
    ASSERT_TRUE(read_attachment_content(*t, *guard, out).has_value());
    EXPECT_TRUE(std::equal(out.begin(), out.end(), m.attachments[i].plain.begin(),
                           m.attachments[i].plain.end()));
  }
}

TEST_F(Receive, RefusalsInTheirOrder) {
  struct Case {
    const char* name;
    std::function<void(Outgoing&, MessagePeer&, ReceiveAccount&)> adjust;
    int code;  // -1 receipt
    // The rows share one inbox, so this is the total so far and not the row's own share. Just the
    // last row stores anything; a row added after it would have to count that message too.
    std::size_t inbox_after;
  };
  // Alice over her hourly limit: the limiter allows her one message and has seen one.
  const auto limited = [this](Outgoing&, MessagePeer&, ReceiveAccount&) {
    engine_->rate.inbound.limits.default_mode = 1;
    engine_->rate.inbound.limits.default_limit = 1;
    // The one message allowed was seen 3,510 seconds ago. It leaves the hourly window in 3,600 -
    // 3,510 = 90 seconds, which is the retry time checked below.
    inbound_limit_record(engine_->rate.inbound, "alice", engine_now(*engine_) - 3'510);
  };
  const std::vector<Case> cases = {
      {"another author",
       [](Outgoing& o, MessagePeer&, ReceiveAccount&) { o.delivery.header.sender_device[0] ^= 1; },
       0, 0},
      {"disabled", [](Outgoing&, MessagePeer& p, ReceiveAccount&) { p.disabled = true; }, 5, 0},
      {"over the hourly limit, before the size",
       [&](Outgoing& o, MessagePeer& p, ReceiveAccount& a) {
         // Two reasons to refuse at once: the answer 7, not 4, shows that the limit is looked at
         // before the size.
         limited(o, p, a);
         o.delivery.header.content_size = proto::kContentSizeMax + 1;
       },
       7, 0},
      {"archived without a binding",
       [this](Outgoing&, MessagePeer&, ReceiveAccount& a) {
         auto view = std::make_shared<PolicyView>();
         view->own_address = a.own_address;
         view->policy.archive.enabled = true;
         // Archiving is switched on in the policy, but nothing in the account goes with it. The
         // message is put off with 5 and not stored without its archive copy.
         engine_->policy_view.set_blocking(std::move(view));
       },
       5, 0},
      {"over 32 MiB",
       [](Outgoing& o, MessagePeer&, ReceiveAccount&) {
         o.delivery.header.content_size = proto::kContentSizeMax + 1;
         // No content is sent at all, so the refusal must come from the size stated in the header.
         o.delivery.frames.clear();
       },
       4, 0},
      {"chunks not adding up",
       [](Outgoing& o, MessagePeer&, ReceiveAccount&) { o.delivery.header.content_size += 1; }, 0,
       0},
      {"a receipt for a chunk",
       [](Outgoing& o, MessagePeer&, ReceiveAccount&) {
         o.delivery.frames = {{proto::DeliveryFrame::Receipt{proto::Receipt{}}}};
       },
       0, 0},
      {"another sender address: cannot open",
       [](Outgoing&, MessagePeer& p, ReceiveAccount&) { p.address = "carol"; }, 1, 0},
      {"blocked: receipted, nothing stored",
       [&](Outgoing& o, MessagePeer& p, ReceiveAccount& a) {
         // The limit would refuse this sender with 7. Being blocked comes first and is answered
         // with a normal receipt, so the sender cannot tell it from a delivery.
         limited(o, p, a);
         p.blocked = true;
       },
       -1, 0},
      {"own device: never limited",
       [&](Outgoing& o, MessagePeer& p, ReceiveAccount& a) {
         // The limiter is as full as in the earlier row, so getting through shows that an own
         // device is not held to it.
         limited(o, p, a);
         p.own_device = true;
       },
       -1, 1},
  };
  std::uint8_t n = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outgoing m = outgoing(n++);
    MessagePeer peer = alice_peer_;
    ReceiveAccount saved = account_;
    c.adjust(m, peer, account_);
    auto r = receive(m.delivery, peer);
    // What a row changed in the account, the limiter and the policy is put back straight after its
    // delivery, before any check, so a row cannot be refused for the reason of the one before it.
    account_ = saved;
    engine_->rate.inbound = {};
    engine_->policy_view.set_blocking(nullptr);
    EXPECT_EQ(answer_code(m.delivery), c.code);
    if (c.code == 7) {
      EXPECT_EQ(std::get<proto::DeliveryFrame::Status>(m.delivery.answer->kind).code.retry_after,
                90U);
    }
    EXPECT_TRUE(m.delivery.stream_finished);
    EXPECT_EQ(inbox_rows(), c.inbox_after);
    // Whatever the reason for the answer, the space reserved for the content must be given back; a
    // leak would in time refuse every sender.
    EXPECT_EQ(engine_->inbound_budget.in_use(), 0U);
  }
}

TEST_F(Receive, DeclinedOpeningsAnswerTheirCodes) {
  struct Case {
    const char* name;
    int code;
    // Each row delivers by itself and returns the code, because the replay needs two deliveries
    // and the gate has to be set and removed around one.
    std::function<int()> deliver;  // the code answered
  };
  const std::vector<Case> cases = {
      {"an initial message seen before, under another message id", 2,
       [this] {
         Outgoing o = outgoing(40);
         EXPECT_TRUE(receive(o.delivery).has_value());
         EXPECT_EQ(answer_code(o.delivery), -1);
         Delivery again = o.delivery;
         again.answer.reset();
         // With its own id this would be the known message again and get its receipt. Under a new
         // id the unchanged key packet is what gives it away.
         again.header.message_id[0] ^= 0x80;
         EXPECT_TRUE(receive(again).has_value());
         return answer_code(again);
       }},
      {"an initial message older than 30 days", 3,
       [this] {
         // One second past the permitted age, measured from the time the packet says it was sent.
         Outgoing o = outgoing(41, {}, vantrel::testing::kT0 - crypto::kInitialMessageMaxAge - 1);
         EXPECT_TRUE(receive(o.delivery).has_value());
         return answer_code(o.delivery);
       }},
      {"the arrival gate refuses the sender", 6,
       [this] {
         Outgoing o = outgoing(42);
         ArrivalGate gate;
         // Setting the gate on the account is enough, as receive() passes the account along. It is
         // removed again before the next row.
         gate.entries["alice"].grant_expires_at = 1;  // ended long ago
         account_.gate = gate;
         EXPECT_TRUE(receive(o.delivery).has_value());
         account_.gate.reset();
         return answer_code(o.delivery);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case from a new device of Alice's, so no session of an earlier case is in the way.
    alice_ = &device("alice");
    alice_peer_.keys = alice_->as_peer();
    EXPECT_EQ(c.deliver(), c.code);
    EXPECT_EQ(engine_->inbound_budget.in_use(), 0U);
  }
  EXPECT_EQ(inbox_rows(), 1U);  // only the first delivery of the replay case
}

TEST_F(Receive, StoreFailureIsBusyAndKeepsNothing) {
  Outgoing m = outgoing(3);
  {
    // Writing fails while reading still works, so the message can be opened but not kept. Code 5
    // tells the sender to come back later.
    const vantrel::testing::WriteLockHolder lock(bob_->dir / "store.db");
    auto r = receive(m.delivery);
    ASSERT_TRUE(r.has_value());
  }
  EXPECT_EQ(answer_code(m.delivery), 5);
  EXPECT_EQ(inbox_rows(), 0U);
  // The sender retries the same delivery: it opens now (nothing of the first try was kept).
  Delivery again = m.delivery;
  again.answer.reset();
  ASSERT_TRUE(receive(again).has_value());
  EXPECT_EQ(answer_code(again), -1);
  EXPECT_EQ(inbox_rows(), 1U);
}

TEST_F(Receive, TheBudgetRefusesBeforeAnyContentAndIsWholeAfterwards) {
  // 32 MiB is taken by size; the content is not a message, so it does not open.
  Outgoing big = outgoing(4);
  // Exactly the largest permitted size, so the refusal that follows must not be the one for size;
  // the test asks for any code but 4.
  big.delivery.header.content_size = static_cast<std::uint32_t>(proto::kContentSizeMax);
  const proto::Bytes zeros(proto::kContentSizeMax, 0);
  big.delivery.frames = chunks_of(zeros);
  ASSERT_TRUE(receive(big.delivery).has_value());
  EXPECT_NE(answer_code(big.delivery), 4);
  EXPECT_EQ(engine_->inbound_budget.in_use(), 0U);

  // With the sender's 64 MiB held by two messages being collected, a third header gets 5 and
  // none of its content is read.
  auto held = engine_->inbound_budget.reserve("alice", 2 * proto::kContentSizeMax);
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE(engine_->inbound_budget.reserve("alice", 1).has_value());
  Outgoing m = outgoing(5);
  ASSERT_TRUE(receive(m.delivery).has_value());
  EXPECT_EQ(answer_code(m.delivery), 5);
  // Another sender still fits within the engine's budget.
  EXPECT_TRUE(engine_->inbound_budget.reserve("carol", proto::kContentSizeMax).has_value());
  held.reset();
  EXPECT_EQ(engine_->inbound_budget.in_use(), 0U);
  Delivery again = m.delivery;
  again.answer.reset();
  // The same message passes as soon as the space is free: the refusal was about the moment and
  // left nothing behind.
  ASSERT_TRUE(receive(again).has_value());
  EXPECT_EQ(answer_code(again), -1);
}

TEST(InboundBudget, EngineAndPeerLimits) {
  // 100 for the engine and 60 for each peer. "a" reaches its own limit at 60, "c" fills the engine
  // with 40, and then "d" is refused its first byte although it holds nothing.
  InboundBudget b(100, 60);
  auto a1 = b.reserve("a", 60);
  ASSERT_TRUE(a1.has_value());
  EXPECT_FALSE(b.reserve("a", 1).has_value());
  auto c1 = b.reserve("c", 40);
  ASSERT_TRUE(c1.has_value());
  EXPECT_FALSE(b.reserve("d", 1).has_value());
  EXPECT_EQ(b.in_use(), 100U);
  a1->release();
  EXPECT_EQ(b.in_use("a"), 0U);
  auto moved = std::move(*c1);
  // The reservation belongs to the object it was moved to, so destroying the emptied one must not
  // give the 40 back a second time or too early.
  c1.reset();
  EXPECT_EQ(b.in_use(), 40U);
  moved.release();
  EXPECT_EQ(b.in_use(), 0U);
}

// ---- the inbound exchange ----------------------------------------------------------------------

// Bob's second device is an own device of the receiving one.
class Exchange : public Receive {
 protected:
  void SetUp() override {
    Receive::SetUp();
    bob2_ = &device("bob");
    auto d = std::make_shared<PeerDevice>();
    d->address = "bob";
    d->identity = bob2_->identity().public_key();
    d->user_digest = bob2_->party->digest;
    d->device_id = bob2_->id();
    d->entry_value = bob2_->party->dh_identity;
    // The key a connection shows is derived from the device's identity. The table entry and the
    // test's connection use the same one, which is how the exchange recognises the device.
    d->node_key = node_key_of(d->identity);
    d->confirmed = true;
    key_ = d->node_key;
    ASSERT_TRUE(set_own_devices(*engine_->peer_tables, {d}));
    peer_ = PeerIdentity{PeerIdentity::Kind::Own, "bob", bob2_->id(), {}};
  }
  // The answer's status code; -1 for none, -2 for another frame.
  int answer_to(const proto::DeliveryFrame& first) { return this->answer_from(peer_, key_, first); }

  testing::Device* bob2_ = nullptr;
  NodeKey key_{};
  PeerIdentity peer_;
};

TEST_F(Exchange, FirstFramesFromAnOwnDevice) {
  using F = proto::DeliveryFrame;
  const auto card = proto::ContactCard{};
  struct Case {
    const char* name;
    proto::DeliveryFrame first;
    int code;
  };
  const std::vector<Case> cases = {
      {"Chunk", *proto::chunk_frame(proto::Bytes{1}), 0},
      {"Fetch", *proto::want_frame({Digest32{}}), 0},
      {"End", proto::delivery_end(), 0},
      {"Status", proto::delivery_status(proto::StatusCode::of(0)), 0},
      {"ArchiveNotice", {F::ArchiveNotice{proto::ArchiveNotice{}}}, 0},
      {"IntroducedCard", {F::IntroducedCard{proto::IntroducedCardBody{}}}, 0},
      {"ContactCard", {F::ContactCard{card}}, 0},
      {"RequestCard", {F::RequestCard{card}}, 0},
      {"RequestPayload", *proto::request_payload_frame(proto::Bytes{1, 2}), 0},
      {"Sync without an own-device exchange", {F::Sync{proto::SyncEnvelope{}}}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(answer_to(c.first), c.code);
  }
}

TEST_F(Exchange, AnOwnDevicesSyncGoesToTheOwnDeviceExchange) {
  struct Seen {
    // The exchange runs on a runtime thread and the checks on the test's thread, so both take this
    // mutex. The shared pointer keeps the record alive for as long as the engine holds the
    // function.
    std::mutex m;
    std::vector<proto::DeviceId> devices;
    std::vector<proto::SyncEnvelope> openers;
  };
  auto seen = std::make_shared<Seen>();
  OwnExchange exchange;
  exchange.run = [seen](EngineHandle, SharedPeerDevice device, DeliveryStream stream,
                        proto::SyncEnvelope opener) -> rt::awaitable<void> {
    {
      // The lock ends with this block. It must not be held across the co_await below, after which
      // the coroutine may go on in another thread.
      const std::lock_guard lock(seen->m);
      seen->devices.push_back(device->device_id);
      seen->openers.push_back(std::move(opener));
    }
    const proto::DeliveryFrame end = proto::delivery_end();
    (void)co_await write_delivery_frame(stream, end);
    (void)net::stream_finish(stream.stream);
  };
  run(set_own_exchange(*engine_, std::move(exchange)));
  proto::SyncEnvelope opener;
  opener.ciphertext = *decltype(opener.ciphertext)::from(proto::Bytes{4, 5, 6});
  // -2 means a frame that is not a status. Here it is the End written by the exchange set above,
  // so the answer did not come from the general handling.
  EXPECT_EQ(answer_to({proto::DeliveryFrame::Sync{opener}}), -2);  // the exchange's own answer
  const std::lock_guard lock(seen->m);
  EXPECT_EQ(seen->devices, std::vector<proto::DeviceId>{bob2_->id()});
  ASSERT_EQ(seen->openers.size(), 1U);
  EXPECT_EQ(seen->openers[0], opener);
}

TEST_F(Exchange, AMessageFromAnOwnDeviceIsReceived) {
  // Without the account's side, a message is not taken now.
  testing::Device& from = *bob2_;
  auto sealed = testing::seal_text(from, {"bob"}, "note to self", testing::id_of(0x71));
  auto packet = make_key_packet(from.st(), from.own, bob_->as_peer(), false, std::nullopt, sealed,
                                vantrel::testing::kT0);
  ASSERT_TRUE(packet.has_value());
  proto::MessageEnvelope h;
  h.message_id = sealed.envelope.message_id;
  h.sender_device = sealed.envelope.sender_device;
  h.content_nonce = sealed.envelope.content_nonce;
  // No content frames follow, so the receiver has all it will get once the header is read, and the
  // code depends just on who handles it.
  h.content_size = 0;  // refused by content before anything is stored
  h.sealed = *packet;
  const proto::DeliveryFrame header{proto::DeliveryFrame::Message{h}};
  EXPECT_EQ(answer_to(header), 5);
  // The same header gets another answer after this line, which shows that the account was what was
  // missing before.
  run(engine_->receive_account.set(std::make_shared<const ReceiveAccount>(account_)));
  // With it, the header goes to the receive: an empty content does not open (code 1).
  EXPECT_EQ(answer_to(header), 1);
}

TEST_F(Exchange, ASilentOpenerIsCutAtTheDeadline) {
  next_stream();
  auto ex = rt_.handle().spawn("exchange", exchange_with(engine_, peer_, key_, &stream_));
  const auto armed = std::chrono::steady_clock::now() + 10s;
  // Waits in real time until the exchange has set its timer. If the manual clock moved before
  // that, the 60 seconds would be counted from the later time and the second advance would not
  // reach the deadline.
  while (time_->pending_timers() == 0 && std::chrono::steady_clock::now() < armed) {
    std::this_thread::sleep_for(1ms);
  }
  // 59 seconds are not enough and the 60th is, so the deadline is pinned to the second.
  time_->advance(59s);
  EXPECT_FALSE(ex.is_finished());
  time_->advance(1s);
  run(ex.join());
  auto end = run(net::recv_frame(streams_.theirs.recv, soon()));
  // A clean finish and a reset are both fine here; just a frame would be wrong.
  EXPECT_TRUE(!end || !end->has_value());  // nothing was written
}

// ---- a contact's first frames: cards, contact items, listed senders
// ------------------------------

// Alice is a contact with one listed, confirmed device, her stored card dated 1,000 with one
// binding; the test connects as that device.
class ContactFrames : public InboundTest {
 protected:
  void SetUp() override {
    InboundTest::SetUp();
    ContactKeyBook book;
    book.emplace(alice_.handle, alice_.key_entry(alice_.list(1, {0}), {0}));
    ContactsState state;
    proto::ContactRecord record;
    record.card = card(1000, {binding_});
    record.fp_digest = alice_.digest;
    record.verified = true;
    state.contacts.emplace(alice_.text, record);
    // The contact is saved and loaded again through the fixture's store, so the engine gets its
    // view the way it would after a start. This has to happen before the store is moved away.
    ASSERT_TRUE(save_contact_book(st(), book, state).has_value());
    auto contacts = load_contact_view(st());
    ASSERT_TRUE(contacts.has_value());
    store::Store s = std::move(*store_);
    store_.reset();
    start_engine(std::move(s), own_keys(), 16, std::move(*contacts));
    // Brings the engine's directory in line with the contacts, so that Alice's listed device is
    // known by the time it connects.
    ASSERT_TRUE(run(refresh_contact_directory(engine_)).has_value());
    key_ = node_key_of(alice_.devices[0].identity.public_key());
    peer_ = PeerIdentity{PeerIdentity::Kind::Contact, alice_.text, alice_.id(0), {}};
  }

  proto::ContactCard card(std::uint64_t created_at, std::vector<proto::Bytes> bindings,
                          const char* name = "Alice", const testing::KeyAccount* by = nullptr) {
    // With `by` the card is signed by another account and carries that account's address: valid in
    // itself, but not Alice's.
    const testing::KeyAccount& a = by ? *by : alice_;
    return crypto::sign_contact_card(*a.root, a.text, name, std::nullopt, std::move(bindings),
                                     created_at)
        .value();
  }
  static proto::DeliveryFrame card_frame(proto::ContactCard c) {
    return {proto::DeliveryFrame::ContactCard{std::move(c)}};
  }
  int answer(const proto::DeliveryFrame& first) { return answer_from(peer_, key_, first); }
  // The record in memory. saved() reads the same one from the store, and a test compares the two
  // to see that a change reached both.
  proto::ContactRecord stored() {
    auto state = engine_->contacts->state.read_blocking();
    return state->contacts.at(alice_.text);
  }
  proto::ContactRecord saved() {
    auto guard = engine_->store->lock_blocking();
    auto book = load_contact_book(*guard);
    if (!book) store::testing::fail_current_test("load_contact_book");
    return book->state.contacts.at(alice_.text);
  }
  void list(bool blocked, bool disabled) {
    // Changes the live lists in memory and sets both anew each time, so nothing is left over from
    // the row before.
    auto state = engine_->contacts->state.write_blocking();
    state->book.blocked.clear();
    state->book.disabled.clear();
    if (blocked) state->book.blocked.insert(alice_.text);
    if (disabled) state->book.disabled.insert(alice_.text);
  }

  testing::KeyAccount alice_ = testing::KeyAccount::make("alice", 1);
  proto::Bytes binding_{1, 2, 3};
  NodeKey key_{};
  PeerIdentity peer_;
};

TEST_F(ContactFrames, ANewerCardOfTheContactReplacesTheStoredOne) {
  auto events = subscribe(*engine_);
  const std::uint64_t now = engine_now(*engine_);
  const testing::KeyAccount carol = testing::KeyAccount::make("carol", 0);
  struct Case {
    const char* name;
    proto::ContactCard pushed;
    std::uint64_t stored_at;  // the stored card's date afterwards
  };
  // The stored date alone tells whether a card was taken. All rows but the last are refused or
  // change nothing, so they meet the same stored card dated 1,000. Being newer is not enough: a
  // pushed card may drop a binding but not add one.
  const std::vector<Case> cases = {
      {"the same version: nothing changes", card(1000, {binding_}, "Same date"), 1000},
      {"an older one", card(999, {binding_}, "Older"), 1000},
      {"one adding a binding", card(2000, {binding_, {9}}, "More"), 1000},
      {"another account's card", card(2000, {}, "Carol", &carol), 1000},
      {"dated 301 s ahead", card(now + 301, {binding_}, "Ahead"), 1000},
      {"dated 300 s ahead, dropping the binding", card(now + 300, {}, "Alice A."), now + 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(answer(card_frame(c.pushed)), -1);  // never an answer but 5
    EXPECT_EQ(stored().card.created_at, c.stored_at);
  }
  // The change kept the contact's digest and verified flag, reached the store and was announced
  // once; the refusals and the equal version did not count against the limiter.
  const proto::ContactRecord after = stored();
  EXPECT_EQ(after.card.display_name.view(), "Alice A.");
  EXPECT_TRUE(after.card.bindings.items().empty());
  EXPECT_EQ(after.fp_digest, alice_.digest);
  EXPECT_TRUE(after.verified);
  // A change that stayed in memory would be lost at the next start, so the stored record must be
  // equal in every field.
  EXPECT_EQ(saved(), after);
  std::vector<std::string> updated;
  for (const auto& e : drain(events)) {
    if (auto* u = e.get<engine_event::ContactUpdated>()) updated.push_back(u->peer);
  }
  EXPECT_EQ(updated, std::vector<std::string>{alice_.text});

  // A second change within 60 s is refused by the limiter (5); a minute after the first it is
  // taken.
  time_->advance(30s);
  // Dated 330 seconds after the start and sent after 30, so it is exactly 300 ahead and the date
  // is no reason to refuse it. The answer 5 comes from the limiter.
  const proto::ContactCard later = card(now + 330, {}, "Later");
  EXPECT_EQ(answer(card_frame(later)), 5);
  EXPECT_EQ(stored().card.created_at, now + 300);
  time_->advance(30s);
  EXPECT_EQ(answer(card_frame(later)), -1);
  EXPECT_EQ(stored().card.display_name.view(), "Later");

  // From an address that is not a contact nothing is taken.
  ContactsState none;
  // Called directly, with an empty contact list. The card itself is good and its date fits, so the
  // missing contact is the one reason left.
  auto taken = take_card_update(none, alice_.text, card(now + 330, {}), now + 60);
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error(), ContactError::NotFound);
}

rt::awaitable<bool> write_raw_bytes(net::FrameStream* s, proto::Bytes bytes) {
  // Writes past the frame layer, which would not let a wrong length or a cut-off frame through.
  auto w = co_await s->send.stream.write_all(bytes, soon());
  co_return w.has_value();
}

// A first frame the receiver cannot read is never answered as taken: the sender's check of an
// acknowledged removal fails for each (so its queued row stays), and a receipt after them is
// taken.
TEST_F(ContactFrames, UnreadStreamResetForEveryFirstFrameNotRead) {
  using F = proto::DeliveryFrame;
  auto receipt = crypto::sign_receipt(alice_.devices[0].identity, testing::id_of(0x53),
                                      alice_.id(0), proto::ReceiptKind::Read, 1000);
  ASSERT_TRUE(receipt.has_value());
  const auto read = proto::encode_delivery_frame(F{F::Receipt{*receipt}});
  ASSERT_TRUE(read.has_value());
  // The fixed seed gives the same bytes in each run, so a failure can be repeated.
  std::mt19937 gen(96);
  proto::Bytes junk(200);
  for (auto& b : junk) b = static_cast<std::uint8_t>(gen());
  const auto limit = proto::kLargeFrameLimit;
  // The length in front of each frame, highest byte first. With it the rows can claim a length
  // that the bytes after it do not keep.
  const auto be32 = [](std::uint64_t n) {
    return proto::Bytes{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                        static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  };
  // Claims 100 bytes and brings 10. The receiver cannot know that the rest is missing until the
  // peer finishes its side, which happens in finish_and_await_end.
  proto::Bytes truncated = be32(100);
  truncated.insert(truncated.end(), 10, 0x00);
  proto::Bytes over = be32(limit + 1);
  over.insert(over.end(), 16, 0x00);
  struct Case {
    const char* name;
    proto::Bytes raw;  // what the peer writes before it finishes and awaits the end
    bool taken;
  };
  const std::vector<Case> cases = {
      {"random bytes", proto::encode_frame(junk, limit).value(), false},
      {"a truncated frame", truncated, false},
      {"a frame over the limit", over, false},
      {"a read receipt", proto::encode_frame(*read, limit).value(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    next_stream();
    auto ex = rt_.spawn("exchange", exchange_with(engine_, peer_, key_, &stream_));
    ASSERT_TRUE(run(write_raw_bytes(&streams_.theirs, c.raw)));
    // The peer's end is wrapped like a sender's stream, so the test goes through the very function
    // a sender uses to learn whether its frame was taken.
    DeliveryStream theirs = frame_with_timeout(std::move(streams_.theirs), Duration::seconds(60));
    auto checked = run(finish_and_await_end(theirs));
    EXPECT_EQ(checked.has_value(), c.taken)
        << (checked ? std::string("taken") : std::string(delivery_error_name(checked.error())));
    (void)ex.join_blocking();
  }
}

TEST_F(ContactFrames, ListedSendersAndAFullRequestsQueue) {
  using F = proto::DeliveryFrame;
  const F intro{F::IntroducedCard{proto::IntroducedCardBody{}}};
  const F stranger{F::RequestCard{card(1000, {})}};
  const F payload = *proto::request_payload_frame(proto::Bytes{1, 2});
  auto receipt = crypto::sign_receipt(alice_.devices[0].identity, testing::id_of(0x52),
                                      alice_.id(0), proto::ReceiptKind::Read, 1000);
  ASSERT_TRUE(receipt.has_value());
  const F read{F::Receipt{*receipt}};
  // The test takes the consumer's place at the requests queue, so what stays in it is decided here
  // and nothing else empties it.
  auto requests = take_requests_receiver(*engine_);
  ASSERT_TRUE(requests.has_value());

  struct Case {
    const char* name;
    bool blocked;
    bool disabled;
    const F* first;
    int code;  // -1: no answer
    std::size_t queued;
  };
  const F sync{F::Sync{proto::SyncEnvelope{}}};
  const F newer = card_frame(card(1500, {binding_}));
  // -1 with nothing queued means dropped without a word: a blocked or disabled sender is not told.
  // A stranger's card is passed on even on a blocked sender's connection, while the same sender's
  // introduction is not.
  const std::vector<Case> cases = {
      {"a contact's Sync", false, false, &sync, 0, 0},
      {"a blocked sender's introduction", true, false, &intro, -1, 0},
      {"a blocked sender's card", true, false, &newer, -1, 0},
      {"a blocked sender's stranger card still goes on", true, false, &stranger, -1, 1},
      {"a disabled sender's receipt", false, true, &read, -1, 0},
      {"a disabled sender's card", false, true, &newer, -1, 0},
      {"an introduction", false, false, &intro, -1, 1},
      {"a contact frame", false, false, &payload, -1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    list(c.blocked, c.disabled);
    EXPECT_EQ(answer(*c.first), c.code);
    std::size_t queued = 0;
    while (requests->try_recv()) ++queued;
    EXPECT_EQ(queued, c.queued);
  }
  list(false, false);
  // The card dated 1,500 was newer and would have been taken from an unlisted sender; that the old
  // date is still there shows that both lists kept it out.
  EXPECT_EQ(stored().card.created_at, 1000U);

  // With the queue full, every contact item is answered 5 and nothing more is queued.
  for (std::size_t i = 0; i < kRequestsCapacity; ++i) {
    // The result holds a value when an item is refused, so no value means it was queued. The count
    // at the end, equal to the capacity, confirms it.
    ASSERT_FALSE(forward_inbound_notice(*engine_, key_, proto::Bytes{7}).has_value());
  }
  // These items were queued or dropped without an answer above. With no room left the peer is told
  // 5, so it knows that the item was not taken.
  for (const F* first : {&intro, &stranger, &payload}) EXPECT_EQ(answer(*first), 5);
  std::size_t queued = 0;
  while (requests->try_recv()) ++queued;
  EXPECT_EQ(queued, kRequestsCapacity);
}

}  // namespace
}  // namespace vantrel::mail
