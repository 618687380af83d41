// Fetching an item's content from an own device, over the in-memory seam with real engines,
// stores and keys (the loopback world on manual time): A2 asks A1, whose own-device exchange is
// an answerer written here. It opens the sealed request for real and then either serves the
// message (the serving job and the chunk job of A1's store, so the content and chunks are the
// real ones) or writes the frames a case scripts, so every answer the asker must refuse can be
// produced.

#include "vantrel/runtime/asio.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/mail_fixture.hpp"
#include "support/peer_accounts.hpp"
#include "support/sealed_attachment.hpp"
#include "vantrel/mail/delivery/connections.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/delivery/fetch.hpp"
#include "vantrel/mail/delivery/fetch_entry.hpp"
#include "vantrel/mail/delivery/fetch_pass.hpp"
#include "vantrel/mail/delivery/frame_io.hpp"
#include "vantrel/mail/delivery/inbound.hpp"
#include "vantrel/mail/delivery/mail_store_jobs.hpp"
#include "vantrel/mail/delivery/send_entry.hpp"
#include "vantrel/mail/delivery/send_pass.hpp"
#include "vantrel/mail/delivery/session_jobs.hpp"
#include "vantrel/mail/store/chunks.hpp"
#include "vantrel/mail/store/content_records.hpp"
#include "vantrel/mail/store/mail_transaction.hpp"
#include "vantrel/mail/store/mailbox_commit.hpp"
#include "vantrel/mail/store/tables.hpp"
#include "vantrel/net/frame_stream.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/sync/sync_msg.hpp"
#include "vantrel/testing/delivery_world.hpp"
#include "vantrel/testing/eventually.hpp"

namespace vantrel::mail {
namespace {

using proto::DeliveryFrame;
using proto::Digest32;
using testing::SealedAttachment;
using vantrel::testing::DeliveryWorld;
using vantrel::testing::Dev;
using vantrel::testing::WorldOptions;

// Sizes below are written as multiples of this so the number of pieces can be read off: 2 * kMiB +
// 5 bytes of attachment make three chunks, 9 * kMiB + 1 make ten.
constexpr std::size_t kMiB = 1048576;

// ---- the answering device ----------------------------------------------------------------------

// How one requested chunk is answered: its stored copy, a copy one byte short, or Missing.
enum class ChunkReply : std::uint8_t { Good, Short, Missing };

// What the answerer does with one exchange.
struct Answer {
  enum class Mode : std::uint8_t { Serve, Unavailable, Frames };
  // The default matters: an exchange that finds the script empty runs with a plain Answer, so it
  // serves the real message with Good chunks and the recorded author.
  Mode mode = Mode::Serve;
  std::optional<proto::Id16> unavailable_id;  // Unavailable: the id named (else the asked one)
  std::vector<DeliveryFrame> frames;          // Frames: written as they are, then finished
  // The second argument is the number of earlier asks for the same digest in this exchange,
  // starting at 0. The counter lives in serve, so it starts again with each exchange. An empty
  // function answers Good.
  std::function<ChunkReply(const Digest32&, unsigned)> reply;  // Serve: the n-th ask of a digest
  std::optional<proto::DeviceId> author;  // Serve: named in the header instead of the record's
};

Answer unavailable(std::optional<proto::Id16> id = std::nullopt) {
  Answer a;
  a.mode = Answer::Mode::Unavailable;
  a.unavailable_id = id;
  return a;
}
Answer frames(std::vector<DeliveryFrame> f) {
  Answer a;
  a.mode = Answer::Mode::Frames;
  a.frames = std::move(f);
  return a;
}

// Shared by the answering coroutine and the fixture's helpers, which lock m around each access.
// The coroutines release m before each co_await, and a new step must do the same, since a
// coroutine that suspends with the lock held can block the test thread. Nothing here is reset
// between exchanges, so counts and lists grow over a whole test.
struct AnswererLog {
  std::mutex m;
  std::deque<Answer> script;  // one per exchange; Serve when empty
  std::vector<proto::Id16> asked;
  std::vector<std::vector<Digest32>> wants;
  std::size_t ends = 0;
  std::string fault;
};

// Encodes the message, seals it in an engine job and writes it as one Sync frame. Each step that
// fails gives false and writes nothing further. The keys are taken by value because they are moved
// into the seal job, while the caller goes on using its own.
rt::awaitable<bool> write_sealed(EngineHandle engine, OwnDeviceKeys own, PeerDeviceKeys peer,
                                 DeliveryStream* stream, sync::SyncMsg message) {
  auto encoded = sync::sync_msg_encode(message);
  if (!encoded) co_return false;
  auto body = seal_for_peer_job(std::move(own), std::move(peer), std::move(*encoded));
  auto sealed = co_await engine_job(std::move(engine), std::move(body));
  if (!sealed) co_return false;
  auto envelope = proto::to_sync_envelope(*sealed);
  if (!envelope) co_return false;
  const DeliveryFrame frame{DeliveryFrame::Sync{std::move(*envelope)}};
  auto written = co_await write_delivery_frame(*stream, frame);
  co_return written.has_value();
}

// The frame is taken by value so that it lives in this coroutine's own frame until the write has
// finished.
rt::awaitable<bool> write_frame(DeliveryStream* stream, DeliveryFrame frame) {
  auto written = co_await write_delivery_frame(*stream, frame);
  co_return written.has_value();
}

// Serves the message and answers each asked chunk by the script until End.
rt::awaitable<void> serve(EngineHandle engine, OwnDeviceKeys own, PeerDeviceKeys peer,
                          DeliveryStream* stream, proto::Id16 id, Answer answer,
                          std::shared_ptr<AnswererLog> log) {
  auto body = serve_fetch_job(id, peer, own);
  auto bundle = co_await engine_job(engine, std::move(body));
  if (!bundle || !*bundle) {
    const std::lock_guard lock(log->m);
    log->fault = "nothing to serve";
    co_return;
  }
  // A reference into bundle, which stays in this coroutine's frame until serve returns. The chunk
  // job below captures it by reference as well, which holds because each job is awaited before the
  // loop goes on.
  const ServedBundle& b = **bundle;
  proto::MessageEnvelope head;
  head.message_id = id;
  // Only the name in the header changes here. The packet, nonce and content stay those of the real
  // record, so a case can test how the asker treats the named device alone.
  head.sender_device = answer.author.value_or(b.author_device);
  head.content_nonce = b.content.envelope.content_nonce;
  // The asker counts the pieces that follow against this size, so it must be the length of exactly
  // the bytes cut up by content_pieces below.
  head.content_size = static_cast<std::uint32_t>(b.content.envelope.sealed_content.size());
  head.sealed = b.packet;
  head.ids_digest = b.attachment_digest;
  DeliveryFrame head_frame{DeliveryFrame::Message{head}};
  const bool sent_head = co_await write_frame(stream, std::move(head_frame));
  if (!sent_head) co_return;
  for (proto::ByteView piece : proto::content_pieces(b.content.envelope.sealed_content.view())) {
    DeliveryFrame chunk_frame = *proto::chunk_frame(piece);
    const bool sent = co_await write_frame(stream, std::move(chunk_frame));
    if (!sent) co_return;
  }
  std::map<Digest32, unsigned> asked;
  // From here the asker leads: each Want names a batch of digests and gets one frame per digest in
  // the same order, then the next frame is read. End is the normal way out; a failed read or write
  // also ends the exchange, but adds nothing to ends.
  for (;;) {
    auto frame = co_await read_delivery_frame(*stream);
    if (!frame) co_return;
    if (std::holds_alternative<DeliveryFrame::End>(frame->kind)) {
      const std::lock_guard lock(log->m);
      ++log->ends;
      co_return;
    }
    auto* fetch = std::get_if<DeliveryFrame::Fetch>(&frame->kind);
    auto* want = fetch ? std::get_if<proto::FetchWant>(&fetch->item.item) : nullptr;
    if (want == nullptr) {
      const std::lock_guard lock(log->m);
      log->fault = "not a Want";
      co_return;
    }
    {
      const std::lock_guard lock(log->m);
      log->wants.push_back(want->ids.items());
    }
    for (const Digest32& d : want->ids.items()) {
      // A digest not yet in the map starts at 0 and the increment comes after the read, so the
      // script sees 0, 1, 2 and so on. Without a script the map is left alone.
      const ChunkReply r = answer.reply ? answer.reply(d, asked[d]++) : ChunkReply::Good;
      // Missing is the starting value and is replaced only when the chunk was found, so a digest
      // the store cannot supply is answered Missing even if the script said Good.
      DeliveryFrame out{DeliveryFrame::Fetch{{proto::FetchMissing{d}}}};
      if (r != ChunkReply::Missing) {
        auto chunk = [&b, d](MailState&, store::Store& st, const StoreJobEnv&) {
          return serve_chunk_job(st, b.chunk_index, d);
        };
        auto found = co_await engine_job(engine, std::move(chunk));
        if (found && *found) {
          // A Short copy goes out under the digest of the whole chunk, with its last byte left
          // off. The length is unsigned, so the stored chunk must hold at least one byte.
          const std::size_t len = (*found)->size() - (r == ChunkReply::Short ? 1 : 0);
          out = *proto::blob_frame(d, proto::ByteView((*found)->data(), len));
        }
      }
      const bool sent = co_await write_frame(stream, std::move(out));
      if (!sent) co_return;
    }
  }
}

// Opens the sealed request with the real keys, records the item asked for, takes the next scripted
// answer and carries it out. A request that cannot be opened returns before anything is logged, so
// the exchange does not show up in asked.
rt::awaitable<void> answer_exchange(std::shared_ptr<AnswererLog> log, EngineHandle engine,
                                    SharedPeerDevice device, DeliveryStream stream,
                                    proto::SyncEnvelope opener) {
  auto keys = co_await own_send_keys(*engine);
  auto peer = peer_device_keys_of(*device);
  if (!keys || !peer) co_return;
  auto open = open_peer_message_job(*keys, *peer, proto::ratchet_message_from_wire(opener));
  auto opened = co_await engine_job(engine, std::move(open));
  if (!opened) co_return;
  auto decoded = sync::sync_msg_decode(proto::ByteView(opened->data(), opened->size()));
  auto* request = decoded ? std::get_if<sync::msg::FetchItem>(&*decoded) : nullptr;
  Answer answer;
  {
    const std::lock_guard lock(log->m);
    if (request == nullptr) {
      log->fault = "not a FetchItem";
      co_return;
    }
    // The ask is logged and its answer taken under one lock, before any reply is written. By the
    // time the asker has read a reply, exchanges() therefore already counts this exchange.
    log->asked.push_back(request->item_id);
    if (!log->script.empty()) {
      answer = std::move(log->script.front());
      log->script.pop_front();
    }
  }
  const proto::Id16 id = request->item_id;
  switch (answer.mode) {
    case Answer::Mode::Unavailable: {
      sync::SyncMsg reply = sync::msg::ItemUnavailable{answer.unavailable_id.value_or(id)};
      (void)co_await write_sealed(engine, *keys, *peer, &stream, std::move(reply));
      break;
    }
    case Answer::Mode::Frames:
      for (DeliveryFrame& f : answer.frames) {
        const bool sent = co_await write_frame(&stream, std::move(f));
        // This break leaves only the loop over the frames; the one after it leaves the switch.
        // Either way the stream is still finished below.
        if (!sent) break;
      }
      break;
    case Answer::Mode::Serve:
      co_await serve(engine, *keys, *peer, &stream, id, std::move(answer), log);
      break;
  }
  (void)net::stream_finish(stream.stream);
  // Held open until the asker is done, so a frame it should not read would still be there.
  auto rest = co_await read_delivery_frame(stream);
  (void)rest;
}

// ---- the fixture -------------------------------------------------------------------------------

// The attachment's sealed chunks stored under a new item of the engine's store.
store::ItemId chunks_under_new_item(DeliveryEngine& engine, const SealedAttachment& a) {
  auto guard = engine.store->lock_blocking();
  return testing::store_sealed_chunks(*guard, a);
}

WorldOptions answering_memory_world() {
  WorldOptions o;
  o.transport = WorldOptions::Transport::Memory;
  o.inbound_exchange = true;
  o.exchange_timeout = Duration::seconds(60);
  return o;
}

// A1 holds the messages and answers, A2 asks. Each test puts an item into A1's store, lists it on
// A2 without content, scripts A1's answers if needed, and then compares what A2 returned and
// stored with what the answerer logged.
class OwnFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    OwnExchange exchange;
    // The lambda is not itself a coroutine: it passes a copy of the log pointer and the moved
    // arguments to answer_exchange, whose parameters keep them for the length of the exchange. If
    // the lambda awaited anything itself, its capture would have to outlive the call.
    exchange.run = [log = log_](EngineHandle e, SharedPeerDevice d, DeliveryStream s,
                                proto::SyncEnvelope opener) {
      return answer_exchange(log, std::move(e), std::move(d), std::move(s), std::move(opener));
    };
    w_.run(set_own_exchange(*a1(), std::move(exchange)));
    w_.learn(Dev::A2, Dev::A1);
  }

  const EngineHandle& a1() { return w_.engine(Dev::A1); }
  const EngineHandle& a2() { return w_.engine(Dev::A2); }
  void script(Answer a) {
    const std::lock_guard lock(log_->m);
    log_->script.push_back(std::move(a));
  }
  // Writes a fresh record each time, so every field other than the hub goes back to its default.
  // Passing nullopt removes the hub.
  void set_hub(std::optional<proto::DeviceId> hub) {
    AutosyncRecord record;
    record.hub.device = hub;
    (void)set_autosync_state(*a2(), record);
  }
  // Counts requests that A1 opened and decoded as a FetchItem. Attempts that failed before
  // reaching A1, such as a device that cannot be reached, are not in it.
  std::size_t exchanges() {
    const std::lock_guard lock(log_->m);
    return log_->asked.size();
  }
  // The End frames the answerer read (it may still be reading the last when the asker returns).
  bool ends_reach(std::size_t n) {
    // Waits for the exact total since the start of the test, not for n more. After five fetches
    // that each wrote End, the argument is 5.
    return vantrel::testing::eventually([&] {
      const std::lock_guard lock(log_->m);
      return log_->ends == n;
    });
  }
  std::vector<std::vector<Digest32>> wants() {
    const std::lock_guard lock(log_->m);
    return log_->wants;
  }

  // A message A1 sent to B with the given attachments, its chunks in A1's store: its id.
  proto::Id16 sent_on_a1(const std::string& text, const std::vector<SealedAttachment>& atts) {
    // items and refs are filled in the same loop so that index i names the same attachment in
    // both. The message is only enqueued and this helper runs no send pass, which is enough for A1
    // to hold the record and chunks that it serves later.
    std::vector<Id16> items;
    std::vector<proto::AttachmentRef> refs;
    for (const SealedAttachment& a : atts) {
      items.push_back(chunks_under_new_item(*a1(), a).bytes);
      refs.push_back(a.ref);
    }
    crypto::OutgoingMessage m;
    m.content.from = testing::mail_party(w_.address(Dev::A1));
    m.content.to = *proto::MailPartyList::from({testing::mail_party(w_.address(Dev::B1))});
    m.content.subject = *proto::MailSubject::copy("subject " + text);
    m.content.text_body = *proto::MailBody::copy(text);
    m.content.attachments = *proto::AttachmentRefList::from(refs);
    auto id = w_.run(enqueue_outgoing_message(a1(), std::move(m), std::move(items), std::nullopt,
                                              w_.address(Dev::A1)));
    if (!id)
      store::testing::fail_current_test("enqueue: " + std::string(delivery_error_name(id.error())));
    return *id;
  }

  // A2 learns of the item as A1's mailbox holds it, without its content.
  void known_on_a2(const proto::Id16& id) {
    // The item is copied out under A1's lock, and that lock is released before A2's are taken.
    // A1's mailbox must already list the id, because the result of the lookup is dereferenced. A
    // failed ASSERT at the end returns from this helper only, not from the calling test.
    proto::MailItem item;
    {
      auto state = a1()->mail_state->lock_blocking();
      item = *mailbox_find(state->mailbox, id);
    }
    // Mail state is locked before the store, here and in record_on_a2. Keep to one order: two
    // threads that take the same two locks in opposite orders can deadlock.
    auto state = a2()->mail_state->lock_blocking();
    auto guard = a2()->store->lock_blocking();
    ASSERT_TRUE(testing::list_item_without_content(state->mailbox, *guard, item));
  }

  // Asks A1 directly, without the candidate list that fetch_from_peer works through, so a test
  // sees the result and error of one single exchange.
  std::expected<ExchangeOutcome, DeliveryError> fetch(const proto::Id16& id, FetchScope scope) {
    return w_.run(fetch_and_sync(a2(), w_.id(Dev::A1), id, scope));
  }
  // A failed load and an absent record both come back as nullopt.
  std::optional<proto::MessageRecord> record_on_a2(const proto::Id16& id) {
    auto state = a2()->mail_state->lock_blocking();
    auto guard = a2()->store->lock_blocking();
    auto r = load_message_record(state->mailbox, *guard, id);
    return r ? *r : std::nullopt;
  }
  // Counts the rows of the whole store, not those of one item, so tests that fetch several
  // attachments must add them up.
  std::size_t chunk_rows(Dev d) {
    auto guard = w_.engine(d)->store->lock_blocking();
    return store::store_list_row_ids(*guard, tables::kAttachmentChunk.name)->size();
  }
  // Taken before and after a step, an unchanged count shows that the step left no new session
  // behind on that device.
  std::size_t session_rows(Dev d) {
    auto guard = w_.engine(d)->store->lock_blocking();
    return store::store_list_row_ids(*guard, tables::kSession.name)->size();
  }

  // Declared before w_ and so destroyed after it: the world and its engines go first, while the
  // log that their answerer writes to still exists.
  std::shared_ptr<AnswererLog> log_ = std::make_shared<AnswererLog>();
  DeliveryWorld w_{answering_memory_world()};
};

std::string error_name(const std::expected<ExchangeOutcome, DeliveryError>& r) {
  return r ? "ok" : std::string(delivery_error_name(r.error()));
}

// ---- the exchange ------------------------------------------------------------------------------

TEST_F(OwnFetch, TheItemAndItsAttachmentComeFromTheOtherDevice) {
  // Three chunks: two full ones and one for the last 5 bytes, which is why three chunk rows are
  // expected on A2 further down.
  const SealedAttachment a = testing::seal_attachment(2 * kMiB + 5, 0x21);
  const proto::Id16 id = sent_on_a1("hello from A1", {a});
  known_on_a2(id);

  auto stored = w_.run(fetch_from_peer(a2(), id));
  ASSERT_TRUE(stored.has_value()) << delivery_error_name(stored.error());
  auto* record = std::get_if<fetch_result::Stored>(&*stored);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->record.content.text_body.str(), "hello from A1");
  EXPECT_EQ(record->record.sender_device, w_.id(Dev::A1));
  // The record is stored but its three chunks are not, so the content is not complete yet. It
  // becomes complete only once the attachment fetch below has stored them.
  EXPECT_FALSE(record->record.content_complete);
  EXPECT_EQ(exchanges(), 1U);
  EXPECT_TRUE(wants().empty());  // scope Message: no chunk asked

  auto bytes = w_.run(fetch_attachment(a2(), id, 0));
  ASSERT_TRUE(bytes.has_value()) << delivery_error_name(bytes.error());
  auto* content = std::get_if<fetch_result::Content>(&*bytes);
  ASSERT_NE(content, nullptr);
  EXPECT_TRUE(
      std::equal(content->bytes.begin(), content->bytes.end(), a.plain.begin(), a.plain.end()));
  EXPECT_EQ(exchanges(), 2U);
  EXPECT_EQ(chunk_rows(Dev::A2), 3U);
  ASSERT_TRUE(record_on_a2(id));
  EXPECT_TRUE(record_on_a2(id)->content_complete);

  // Now local: neither call asks anyone.
  EXPECT_TRUE(std::holds_alternative<fetch_result::Stored>(*w_.run(fetch_from_peer(a2(), id))));
  EXPECT_TRUE(
      std::holds_alternative<fetch_result::Content>(*w_.run(fetch_attachment(a2(), id, 0))));
  EXPECT_EQ(exchanges(), 2U);
  EXPECT_TRUE(ends_reach(2));
}

TEST_F(OwnFetch, TheScopeDecidesWhichAttachmentsAreAskedFor) {
  std::vector<SealedAttachment> atts;
  // Each attachment is far below 1 MiB and so has a single chunk, and the sizes and second
  // arguments differ. One digest thus stands for one attachment in the lists compared below.
  for (std::uint8_t i = 0; i < 3; ++i) atts.push_back(testing::seal_attachment(100 + i, 0x30 + i));
  const proto::Id16 id = sent_on_a1("three", atts);
  known_on_a2(id);
  struct Case {
    const char* name;
    FetchScope scope;
    ExchangeOutcome outcome;
    std::vector<Digest32> asked;  // the chunks asked for, in order
  };
  const auto first = [&](std::size_t i) { return atts[i].ref.chunks[0]; };
  // The rows run in order on one item and build on each other. The second flag is true only in the
  // first row, where A2 does not have the record yet. The last number counts attachments that are
  // complete afterwards, not those pulled now: in the fourth row only the first and third are
  // asked for, as the second came with row two, yet the number is 3. The last row asks for nothing
  // and still gives 3.
  const std::vector<Case> cases = {
      {"message only", FetchScope::message(), {true, true, false, 0}, {}},
      {"the second", FetchScope::attachment(1), {true, false, false, 1}, {first(1)}},
      {"an index past the count", FetchScope::attachment(3), {true, false, false, 0}, {}},
      {"all, the second already complete",
       FetchScope::with_attachments(),
       {true, false, false, 3},
       {first(0), first(2)}},
      {"all, all complete", FetchScope::with_attachments(), {true, false, false, 3}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log keeps the batches of earlier rows, so the row's own asks are those from this
    // position on, joined into one list whatever the batching was.
    const std::size_t before = wants().size();
    auto r = fetch(id, c.scope);
    ASSERT_TRUE(r.has_value()) << error_name(r);
    EXPECT_EQ(*r, c.outcome);
    std::vector<Digest32> asked;
    const auto all = wants();
    for (std::size_t i = before; i < all.size(); ++i) {
      asked.insert(asked.end(), all[i].begin(), all[i].end());
    }
    EXPECT_EQ(asked, c.asked);
  }
  // That includes the rows where no chunk was asked for: End closes those exchanges too.
  EXPECT_TRUE(ends_reach(cases.size()));  // End written every time
  EXPECT_TRUE(record_on_a2(id)->content_complete);
}

TEST_F(OwnFetch, AMissingChunkLeavesItsAttachmentIncompleteAndTheNextFollows) {
  // Ten chunks asked in one batch (the window is 16): the first answered Missing, the other nine
  // still read and stored; then the second attachment is pulled whole.
  const SealedAttachment big = testing::seal_attachment(9 * kMiB + 1, 0x41);
  const SealedAttachment small = testing::seal_attachment(50, 0x42);
  const proto::Id16 id = sent_on_a1("big", {big, small});
  known_on_a2(id);
  Answer a;
  // The first chunk is the one refused, so stopping at the first Missing would show at once in the
  // row count below.
  const Digest32 lacking = big.ref.chunks[0];
  a.reply = [lacking](const Digest32& d, unsigned) {
    return d == lacking ? ChunkReply::Missing : ChunkReply::Good;
  };
  script(std::move(a));
  auto r = fetch(id, FetchScope::with_attachments());
  ASSERT_TRUE(r.has_value()) << error_name(r);
  // Both the missing part and the finished one are reported: the big attachment sets the missing
  // flag, and only the small one counts as stored.
  EXPECT_EQ(*r, (ExchangeOutcome{true, true, true, 1}));
  ASSERT_EQ(wants().size(), 2U);
  EXPECT_EQ(wants()[0].size(), 10U);
  EXPECT_EQ(wants()[1], std::vector<Digest32>{small.ref.chunks[0]});
  // Nine of the big attachment's ten chunks and the single chunk of the small one. The nine are
  // kept although their attachment is incomplete.
  EXPECT_EQ(chunk_rows(Dev::A2), 10U);
  EXPECT_FALSE(record_on_a2(id)->content_complete);
}

TEST_F(OwnFetch, RefusedCopiesAreAskedAgainUntilTheFourth) {
  struct Case {
    const char* name;
    unsigned short_copies;
    bool ok;
  };
  // Each case seals under a different value, so the second attachment is not one that A2 already
  // holds from the first.
  std::uint8_t key = 0x51;
  for (const Case c :
       {Case{"three refused, then taken", 3, true}, Case{"refused a fourth time", 4, false}}) {
    SCOPED_TRACE(c.name);
    const SealedAttachment a = testing::seal_attachment(300, key++);
    const proto::Id16 id = sent_on_a1(c.name, {a});
    known_on_a2(id);
    Answer answer;
    // nth starts at 0. With n = 3 the asks 0, 1 and 2 get a short copy and ask 3 a good one. With
    // n = 4 ask 3 is short as well, and the asker gives up without a fifth ask. Both cases
    // therefore make four asks.
    answer.reply = [n = c.short_copies](const Digest32&, unsigned nth) {
      return nth < n ? ChunkReply::Short : ChunkReply::Good;
    };
    script(std::move(answer));
    const std::size_t wants_before = wants().size();
    auto r = fetch(id, FetchScope::attachment(0));
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << error_name(r);
      EXPECT_EQ(r->parts_stored, 1U);
      EXPECT_FALSE(r->part_missing);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().is<delivery_error::AttachmentStore>()) << error_name(r);
    }
    EXPECT_EQ(wants().size() - wants_before, 4U);  // the first ask and three asks again
  }
  // Only the first case left a chunk behind; the short copies of either case were not stored.
  EXPECT_EQ(chunk_rows(Dev::A2), 1U);
}

TEST_F(OwnFetch, AnswersTheAskerRefuses) {
  const proto::Id16 id = sent_on_a1("refusals", {});
  known_on_a2(id);
  // One flipped bit is enough to make it another id, so the comparison must cover the whole value.
  proto::Id16 other = id;
  other[0] ^= 1;
  // A header for the item whose content is not real: once the chunks add up, the store step
  // refuses it (CryptoFault), which shows the content was taken as it came.
  const auto head = [&](std::uint32_t size, const proto::Id16& for_id) {
    proto::MessageEnvelope h;
    h.message_id = for_id;
    h.sender_device = w_.id(Dev::A1);
    h.content_size = size;
    return DeliveryFrame{DeliveryFrame::Message{h}};
  };
  const auto chunk = [](std::size_t n) { return *proto::chunk_frame(proto::Bytes(n, 7)); };
  struct Case {
    const char* name;
    Answer answer;
    // Compared with the number() of the error returned. A negative value marks the one kind of
    // answer that is not an error: the exchange succeeds but reports that the item was not
    // delivered.
    int error;  // -1: completed false
  };
  // The three-chunk rows sit on both sides of the exact size, 2,097,153 bytes: two full chunks and
  // 1 byte add up and get as far as the store step (8), while a last chunk of 2 bytes or of 0 is
  // refused before it (4). The row over 32 MiB sends no chunk at all, so its error comes from the
  // size in the header, and it differs from the 6 of a stream that simply ends.
  const std::vector<Case> cases = {
      {"ItemUnavailable for the id", unavailable(), -1},
      {"ItemUnavailable for another id", unavailable(other), 4},
      {"Status first", frames({proto::delivery_status(proto::StatusCode::of(5))}), 4},
      {"a chunk first", frames({chunk(3)}), 4},
      {"a header for another item", frames({head(0, other)}), 4},
      {"size 0: no chunk read", frames({head(0, id)}), 8},
      {"2,097,153 bytes in three chunks",
       frames({head(2 * kMiB + 1, id), chunk(kMiB), chunk(kMiB), chunk(1)}), 8},
      {"a chunk past the size",
       frames({head(2 * kMiB + 1, id), chunk(kMiB), chunk(kMiB), chunk(2)}), 4},
      {"chunks short of the size",
       frames({head(2 * kMiB + 1, id), chunk(kMiB), chunk(kMiB), chunk(0)}), 4},
      {"a header among the chunks", frames({head(2 * kMiB + 1, id), chunk(kMiB), head(1, id)}), 4},
      {"over 32 MiB", frames({head(32 * kMiB + 1, id)}), 12},
      {"the stream ends", frames({}), 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script(c.answer);
    auto r = fetch(id, FetchScope::message());
    if (c.error < 0) {
      ASSERT_TRUE(r.has_value()) << error_name(r);
      EXPECT_FALSE(r->completed);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().number(), c.error) << error_name(r);
    }
  }
  // Each case reached the answerer and used up its own script entry, so no row was judged by the
  // answer meant for another.
  EXPECT_EQ(exchanges(), cases.size());
  EXPECT_FALSE(record_on_a2(id));
}

TEST_F(OwnFetch, OnlyOwnDevicesAreAsked) {
  const proto::Id16 id = sent_on_a1("for A only", {});
  known_on_a2(id);
  // Taken before the refused call, since sealing a request for B1 could leave a session row
  // behind.
  const std::size_t sessions = session_rows(Dev::A2);
  // A contact's device: refused before anything is dialled or sealed.
  w_.learn(Dev::A2, Dev::B1);
  auto r = w_.run(fetch_and_sync(a2(), w_.id(Dev::B1), id, FetchScope::message()));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<delivery_error::NotAContact>());
  EXPECT_EQ(registered_connections(*a2()), 0U);
  EXPECT_EQ(session_rows(Dev::A2), sessions);
  // An own device with neither a connection nor a remembered reach.
  set_own_device_reach(*a2(), w_.id(Dev::A1), std::nullopt);
  // A1 is an own device, so the refusal is a different one from that for B1: it is allowed to be
  // asked, but there is no way to reach it.
  r = fetch(id, FetchScope::message());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<delivery_error::NoDevice>()) << error_name(r);
  EXPECT_EQ(exchanges(), 0U);
}

TEST_F(OwnFetch, AMessageFromAContactIsCheckedUnderItsAuthorsKey) {
  // B1 delivers a message with an attachment to A1 only; A2 then fetches it from A1. The author
  // is B1, a contact's device: it is only looked up to check the signature, never asked.
  const EngineHandle b1 = w_.engine(Dev::B1);
  install_send_pass(*b1);
  note_reached_reach(*b1, w_.address(Dev::A1), w_.key(Dev::A1), w_.reach(Dev::A1));
  // Two chunks, one full and one for the last 3 bytes, so the fetch from A1 covers more than one.
  const SealedAttachment a = testing::seal_attachment(kMiB + 3, 0xB1);
  const store::ItemId item = chunks_under_new_item(*b1, a);
  crypto::OutgoingMessage m;
  m.content.from = testing::mail_party(w_.address(Dev::B1));
  m.content.to = *proto::MailPartyList::from({testing::mail_party(w_.address(Dev::A1))});
  m.content.text_body = *proto::MailBody::copy("from bob");
  m.content.attachments = *proto::AttachmentRefList::from({a.ref});
  auto id = w_.run(
      enqueue_outgoing_message(b1, std::move(m), {item.bytes}, std::nullopt, w_.address(Dev::B1)));
  ASSERT_TRUE(id.has_value()) << delivery_error_name(id.error());
  (void)w_.run(send_queued(b1, w_.address(Dev::A1)));
  {
    auto state = a1()->mail_state->lock_blocking();
    ASSERT_NE(mailbox_find(state->mailbox, *id), nullptr);
  }
  known_on_a2(*id);
  // Taken after the delivery, which itself may open sessions on B1. Only the fetch by A2 lies
  // between this count and the comparison.
  const std::size_t b1_sessions = session_rows(Dev::B1);

  auto r = fetch(*id, FetchScope::with_attachments());
  ASSERT_TRUE(r.has_value()) << error_name(r);
  EXPECT_EQ(*r, (ExchangeOutcome{true, true, false, 1}));
  auto record = record_on_a2(*id);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->sender.str(), w_.address(Dev::B1));
  EXPECT_EQ(record->sender_device, w_.id(Dev::B1));
  EXPECT_TRUE(record->content_complete);
  auto bytes = w_.run(fetch_attachment(a2(), *id, 0));
  ASSERT_TRUE(bytes.has_value());
  auto* content = std::get_if<fetch_result::Content>(&*bytes);
  ASSERT_NE(content, nullptr);
  EXPECT_TRUE(
      std::equal(content->bytes.begin(), content->bytes.end(), a.plain.begin(), a.plain.end()));
  EXPECT_EQ(session_rows(Dev::B1), b1_sessions);  // B1 took no part

  // A header naming a device the author's account does not list: NotAContact, whichever
  // device it is.
  for (Dev named : {Dev::A1, Dev::A2}) {
    // A1 and A2 both belong to the account that received the message, while its sender is B1's
    // address. Neither is therefore among the author's devices, although A1 is the very device
    // answering.
    Answer wrong;
    wrong.author = w_.id(named);
    script(std::move(wrong));
    auto refused = fetch(*id, FetchScope::message());
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().is<delivery_error::NotAContact>()) << error_name(refused);
  }
}

// ---- candidates --------------------------------------------------------------------------------

TEST_F(OwnFetch, CandidatesAreTheHubTheOriginAndTheOwnDevicesOnce) {
  const proto::Id16 id = sent_on_a1("where from", {});
  known_on_a2(id);
  proto::DeviceId c{};
  c.fill(0xC0);
  proto::DeviceId d{};
  d.fill(0x10);
  // A copy of A1's entry under another id and node key. The candidate list needs only the entries,
  // so these devices have no engine behind them.
  auto extra = [&](const proto::DeviceId& device) {
    auto p = std::make_shared<PeerDevice>(*w_.peer_device(Dev::A1));
    p->device_id = device;
    p->node_key.fill(device[0]);
    return SharedPeerDevice(p);
  };
  ASSERT_TRUE(set_own_devices(*a2()->peer_tables, {w_.peer_device(Dev::A1), extra(c), extra(d)}));
  // Sets the replica on the item's ItemMeta entry in A2's sync state, which is where the origin
  // comes from. Passing nullopt drops the whole sync state, not only this entry.
  const auto origin = [&](std::optional<proto::DeviceId> device) {
    auto state = a2()->mail_state->lock_blocking();
    if (!device) {
      state->sync.reset();
      return;
    }
    if (!state->sync) state->sync.emplace();
    sync::SyncEntry e;
    e.replica = *device;
    state->sync->entries[sync::SyncKey{sync::key::ItemMeta{id}}] = e;
  };
  std::vector<proto::DeviceId> own_ascending = {w_.id(Dev::A1), c, d};
  std::sort(own_ascending.begin(), own_ascending.end());
  struct Case {
    const char* name;
    std::optional<proto::DeviceId> hub;
    std::optional<proto::DeviceId> origin;
    std::vector<proto::DeviceId> first;  // before the ascending rest
  };
  // Each row sets both hub and origin, so the rows do not depend on each other. With hub c and
  // origin d the list is c, d, A1. With c as both, c comes first and once, followed by A1 and d in
  // ascending order. A2 itself is left out whether it is named as hub or as origin.
  const std::vector<Case> cases = {
      {"neither", std::nullopt, std::nullopt, {}},
      {"hub then origin", c, d, {c, d}},
      {"hub equal to origin", c, c, {c}},
      {"origin is this device", std::nullopt, w_.id(Dev::A2), {}},
      {"hub is this device", w_.id(Dev::A2), d, {d}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    set_hub(k.hub);
    origin(k.origin);
    std::vector<proto::DeviceId> expected = k.first;
    for (const auto& o : own_ascending) {
      if (std::find(expected.begin(), expected.end(), o) == expected.end()) expected.push_back(o);
    }
    auto got = w_.run(fetch_candidates(a2(), id));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, expected);
  }
}

TEST_F(OwnFetch, EachCandidateIsAskedOnceAndFailuresAreListed) {
  const proto::Id16 id = sent_on_a1("asked once", {});
  known_on_a2(id);
  // The hub is A1, which is also an own device: it is asked once and does not have the item;
  // the unknown item's other candidate cannot be reached.
  proto::DeviceId c{};
  c.fill(0xC0);
  auto p = std::make_shared<PeerDevice>(*w_.peer_device(Dev::A1));
  p->device_id = c;
  p->node_key.fill(0xC0);
  ASSERT_TRUE(set_own_devices(*a2()->peer_tables, {w_.peer_device(Dev::A1), p}));
  set_hub(w_.id(Dev::A1));
  script(unavailable());
  auto r = w_.run(fetch_from_peer(a2(), id));
  ASSERT_TRUE(r.has_value()) << delivery_error_name(r.error());
  auto* u = std::get_if<fetch_result::Unavailable>(&*r);
  ASSERT_NE(u, nullptr);
  // Only the device that could not be reached is listed. A1 did answer, and its answer that it
  // lacks the item is not a failure.
  EXPECT_EQ(u->failed, std::vector<proto::DeviceId>{c});
  EXPECT_EQ(exchanges(), 1U);
  // Asked again, A1 now serves it.
  r = w_.run(fetch_from_peer(a2(), id));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(std::holds_alternative<fetch_result::Stored>(*r));
  // One more exchange, not two: A1 comes first as the hub, and the script is empty now, so it
  // serves.
  EXPECT_EQ(exchanges(), 2U);
}

TEST_F(OwnFetch, LocalAnswersAskNobody) {
  const SealedAttachment a = testing::seal_attachment(10, 0x61);
  // A1's own sent message: its record and chunks are here.
  const proto::Id16 sent = sent_on_a1("local", {a});
  auto record = w_.run(fetch_from_peer(a1(), sent));
  ASSERT_TRUE(record.has_value());
  EXPECT_TRUE(std::holds_alternative<fetch_result::Stored>(*record));
  auto bytes = w_.run(fetch_attachment(a1(), sent, 0));
  ASSERT_TRUE(bytes.has_value());
  EXPECT_TRUE(std::holds_alternative<fetch_result::Content>(*bytes));
  // An item without attachments, and an index past them.
  const proto::Id16 plain = sent_on_a1("no attachments", {});
  EXPECT_TRUE(std::holds_alternative<fetch_result::NoAttachments>(
      *w_.run(fetch_attachment(a1(), plain, 0))));
  // An index past the end is an error when the message has attachments, whereas the message
  // without any gives the NoAttachments result.
  auto past = w_.run(fetch_attachment(a1(), sent, 1));
  ASSERT_FALSE(past.has_value());
  EXPECT_TRUE(past.error().is<delivery_error::MailError>());
  // An unknown item.
  proto::Id16 unknown{};
  unknown.fill(0xEE);
  auto none = w_.run(fetch_from_peer(a1(), unknown));
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().is<delivery_error::MailError>());

  // A message A2 is still sending and has not sealed: nobody is asked for its attachment, while
  // the record is still asked for.
  proto::Id16 queued{};
  queued.fill(0x71);
  {
    auto state = a2()->mail_state->lock_blocking();
    proto::MailItem item;
    item.id = item.message_id = queued;
    item.origin = proto::MailOrigin::Sent;
    item.has_attachments = true;
    mailbox_index_message(state->mailbox, item, MailStoreRef{});
    // The outbox entry is what marks the message as still being sent. It is left at its defaults,
    // and the item is indexed with an empty store reference, so no sealed record exists for it.
    state->outbox[queued] = OutboxEntry{};
  }
  auto unsealed = w_.run(fetch_attachment(a2(), queued, 0));
  ASSERT_TRUE(unsealed.has_value()) << delivery_error_name(unsealed.error());
  EXPECT_TRUE(std::holds_alternative<fetch_result::NotYetSealed>(*unsealed));
  // Covers every call so far in this test: the local hits, the errors and the unsealed message all
  // ended without an exchange.
  EXPECT_EQ(exchanges(), 0U);
  script(unavailable());
  auto asked = w_.run(fetch_from_peer(a2(), queued));
  ASSERT_TRUE(asked.has_value());
  EXPECT_TRUE(std::holds_alternative<fetch_result::Unavailable>(*asked));
  EXPECT_EQ(exchanges(), 1U);
}

// ---- the blocking twins and the arrival --------------------------------------------------------

TEST_F(OwnFetch, TheBlockingTwinsAnswerOnAPlainThread) {
  const SealedAttachment a = testing::seal_attachment(64, 0x81);
  const proto::Id16 id = sent_on_a1("blocking", {a});
  known_on_a2(id);
  std::optional<std::expected<FetchOutcome, DeliveryError>> record;
  std::optional<std::expected<AttachmentOutcome, DeliveryError>> bytes;
  // The order of the calls matters: the first stores the record, so the second has only the
  // attachment left to fetch. The results are read after join, which makes the thread's writes
  // visible here, and the outer optional tells a call that never returned a value from one that
  // returned an error.
  std::thread caller([&] {
    record = fetch_blocking(w_.handle(), a2(), id);
    bytes = fetch_attachment_blocking(w_.handle(), a2(), id, 0);
  });
  caller.join();
  ASSERT_TRUE(record && record->has_value());
  EXPECT_TRUE(std::holds_alternative<fetch_result::Stored>(**record));
  ASSERT_TRUE(bytes && bytes->has_value());
  auto* content = std::get_if<fetch_result::Content>(&**bytes);
  ASSERT_NE(content, nullptr);
  EXPECT_TRUE(
      std::equal(content->bytes.begin(), content->bytes.end(), a.plain.begin(), a.plain.end()));
}

TEST_F(OwnFetch, TheArrivalSummaryOfAFetchedMessage) {
  const SealedAttachment a = testing::seal_attachment(64, 0x91);
  const proto::Id16 id = sent_on_a1("arrived", {a});
  known_on_a2(id);
  std::vector<std::string> looked_up;
  auto summary = w_.run(fetch_arrival(a2(), id, [&](std::string_view text) {
    looked_up.emplace_back(text);
    return true;
  }));
  ASSERT_TRUE(summary.has_value()) << delivery_error_name(summary.error());
  ASSERT_TRUE(summary->has_value());
  EXPECT_EQ((*summary)->id_text, proto::id16_to_hex(id));
  EXPECT_EQ((*summary)->sender, w_.address(Dev::A1));
  EXPECT_EQ((*summary)->subject, "subject arrived");
  EXPECT_EQ((*summary)->text_body, "arrived");
  // One attachment gives one entry even though its name is empty.
  EXPECT_EQ((*summary)->attachment_names, std::vector<std::string>{""});
  EXPECT_FALSE((*summary)->in_reply);
  EXPECT_TRUE((*summary)->settled);
  // The callback ran exactly once, with the id in the same hex form as the summary's id_text.
  EXPECT_EQ(looked_up, std::vector<std::string>{proto::id16_to_hex(id)});
  // No device has it: none.
  proto::Id16 missing = id;
  // A2 lists this id below, but A1 has no such item. The listing is needed because an id that the
  // mailbox does not know gives an error instead of an empty result.
  missing[15] ^= 1;
  {
    auto state = a2()->mail_state->lock_blocking();
    proto::MailItem item = *mailbox_find(state->mailbox, id);
    item.id = item.message_id = missing;
    mailbox_index_message(state->mailbox, item, MailStoreRef{});
  }
  script(unavailable());
  auto none = w_.run(fetch_arrival(a2(), missing, {}));
  ASSERT_TRUE(none.has_value()) << delivery_error_name(none.error());
  // No device having the message is a successful call with an empty value, so callers must check
  // both levels.
  EXPECT_FALSE(none->has_value());
}

using OwnFetchDeathTest = OwnFetch;

TEST_F(OwnFetchDeathTest, TheBlockingTwinsAbortOnARuntimeWorker) {
  // The fixture already runs threads. In this style the child process starts the test binary
  // afresh instead of going on from a fork of a threaded process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const proto::Id16 id = sent_on_a1("on a worker", {});
  EXPECT_DEATH(
      {
        w_.run([](EngineHandle e, proto::Id16 item, rt::Handle h) -> rt::awaitable<void> {
          (void)fetch_blocking(h, e, item);
          // Makes the lambda a coroutine, so its body runs on the runtime that w_.run hands it to
          // and the blocking call happens on a worker. The message is local to A1, so the abort
          // does not depend on anyone having to be asked.
          co_return;
        }(a1(), id, w_.handle()));
      },
      "runtime worker");
}

}  // namespace
}  // namespace vantrel::mail
