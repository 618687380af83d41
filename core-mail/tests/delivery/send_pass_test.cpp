// The send path over real QUIC on 127.0.0.1. Archive notices to one peer device: a row leaves
// only when the peer ended the notice's stream cleanly; a Status, silence or a closed connection
// keep it. (The transport finishes a dropped stream, so a silent peer holds its stream.) One
// message to one device, against a receiving device written here that reads everything the
// sender writes. The per-peer pass against scripted peers that hold the contact's device keys.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/contact_builders.hpp"
#include "support/mail_fixture.hpp"
#include "support/peer_accounts.hpp"
#include "vantrel/crypto/billing/sponsor_statement.hpp"
#include "vantrel/crypto/delivery/receipt.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/crypto/sealing/attachment_lists_digest.hpp"
#include "vantrel/mail/delivery/connections.hpp"
#include "vantrel/mail/delivery/engine_peers.hpp"
#include "vantrel/mail/delivery/peer_admission.hpp"
#include "vantrel/mail/delivery/receive.hpp"
#include "vantrel/mail/delivery/send_entry.hpp"
#include "vantrel/mail/delivery/send_pass.hpp"
#include "vantrel/mail/delivery/senders.hpp"
#include "vantrel/mail/store/archive_notices.hpp"
#include "vantrel/mail/store/chunks.hpp"
#include "vantrel/mail/store/contact_book.hpp"
#include "vantrel/mail/store/content_records.hpp"
#include "vantrel/mail/store/mail_state.hpp"
#include "vantrel/mail/store/outbox_envelope.hpp"
#include "vantrel/mail/store/outbox_queue.hpp"
#include "vantrel/mail/store/sessions.hpp"
#include "vantrel/mail/store/tables.hpp"
#include "vantrel/net/frame_stream.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/testing/delivery_world.hpp"
#include "vantrel/testing/engine_keys.hpp"
#include "vantrel/testing/eventually.hpp"
#include "vantrel/testing/fixed_identity.hpp"
#include "vantrel/testing/key_accounts.hpp"
#include "vantrel/testing/seam_pair.hpp"

namespace vantrel::mail {
namespace {

using namespace testing;
using vantrel::testing::kT0;

enum class DeviceAnswer { CleanEnd, Status, Silence, Close };

struct Peers {
  vantrel::testing::SeamPair seam;
  net::Connection ours, theirs;
};

rt::awaitable<bool> connect_peers(Peers* p) {
  const bool paired = co_await vantrel::testing::connect_pair(&p->seam);
  if (!paired) co_return false;
  auto deadline = vantrel::testing::seam_deadline();
  auto init = rt::spawn("hello", net::hello_initiator(p->seam.ab, 1, deadline));
  auto resp = co_await net::hello_responder(p->seam.ba, 2, deadline);
  auto joined = co_await init.join();
  if (!resp || !joined || !*joined) co_return false;
  p->ours = net::connection_new(p->seam.ab, p->seam.b.public_key(), std::move((**joined).halves),
                                (**joined).peer_number, std::chrono::seconds(5));
  p->theirs = net::connection_new(p->seam.ba, p->seam.a.public_key(), std::move(resp->halves),
                                  resp->peer_number, std::chrono::seconds(5));
  co_return true;
}

// Two QUIC endpoints on 127.0.0.1 and the connection between them.
bool open_peers(rt::Runtime& runtime, Peers* p) {
  const auto ex = runtime.handle().io_context().get_executor();
  p->seam.a = net::quic::bind_endpoint(ex, vantrel::testing::loopback_config(1)).value();
  p->seam.b = net::quic::bind_endpoint(ex, vantrel::testing::loopback_config(2)).value();
  if (rt::block_on(runtime.handle(), connect_peers(p))) return true;
  ADD_FAILURE() << "no connection";
  return false;
}

// The receiving device: reads each notice's frame and our end, then answers as told. Counts
// the notices it read.
rt::awaitable<void> receiving_device(net::Connection c, DeviceAnswer answer, int* read,
                                     std::vector<DeliveryStream>* held) {
  for (;;) {
    auto stream = co_await net::accept_data_stream(c);
    if (!stream) co_return;
    DeliveryStream s = frame_with_timeout(std::move(*stream), Duration::seconds(5));
    auto frame = co_await read_delivery_frame(s);
    if (!frame) {
      ADD_FAILURE() << "notice: " << delivery_error_name(frame.error());
      co_return;
    }
    ++*read;
    auto end = co_await read_delivery_frame(s);
    if (end || !end.error().is<delivery_error::StreamEnded>()) {
      ADD_FAILURE() << "no end";
      co_return;
    }
    switch (answer) {
      case DeviceAnswer::CleanEnd:
        (void)net::stream_finish(s.stream);
        break;
      case DeviceAnswer::Status: {
        const proto::DeliveryFrame status{
            proto::DeliveryFrame::Status{proto::StatusCode::of(proto::StatusCode::kBusy)}};
        (void)co_await write_delivery_frame(s, status);
        (void)net::stream_finish(s.stream);
        break;
      }
      case DeviceAnswer::Silence:
        // Holds the stream open past the sender's deadline (dropping it would end it).
        held->push_back(std::move(s));
        co_return;
      case DeviceAnswer::Close:
        c.quic().close(0, "bye");
        co_return;
    }
  }
}

class ArchiveNoticeSendE2e : public PeerStores {
 protected:
  void SetUp() override {
    alice_ = &device("alice");
    proto::ArchiveNoticeOut n;
    n.peer = proto::AddressText::copy("bob").value();
    for (const proto::DeviceId& d : {device_, other_}) {
      n.peer_device = d;
      notices_.push_back(n);
    }
    ASSERT_TRUE(put_archive_notices_out(alice_->st(), notices_, ArchiveMeta{}));
    auto state = open_mail_state(alice_->st(), std::nullopt, {}).value();
    EngineInputs in;
    in.config.exchange_timeout = Duration{0, 300'000'000};
    in.clock = std::make_shared<proto::ManualClock>(kT0 * 1000);
    in.own_keys = alice_->own.key_set;
    in.mail_state = std::make_shared<MailStateLock>(std::move(state));
    in.store = std::make_shared<StoreLock>(std::move(*alice_->store));
    alice_->store.reset();
    engine_ = make_delivery_engine(std::move(in)).value();
  }
  std::vector<QueuedArchiveNotice> queued() {
    auto guard = engine_->store->lock_blocking();
    return list_archive_notices_out(*guard).value();
  }
  std::expected<void, DeliveryError> send(DeviceAnswer answer, int* read) {
    Peers p;
    if (!open_peers(runtime_, &p)) return {};
    std::vector<DeliveryStream> held;
    auto peer = runtime_.spawn("peer", receiving_device(p.theirs, answer, read, &held));
    // The other device's notice first: it is skipped.
    auto notices = queued();
    std::reverse(notices.begin(), notices.end());
    auto r = rt::block_on(runtime_.handle(),
                          archive_notice_send(engine_, p.ours, device_, std::move(notices)));
    rt::block_on(runtime_.handle(), p.seam.a.close());
    rt::block_on(runtime_.handle(), p.seam.b.close());
    peer.join_blocking();
    held.clear();
    return r;
  }

  Device* alice_ = nullptr;
  proto::DeviceId device_{0xD1};
  proto::DeviceId other_{0xD2};
  std::vector<proto::ArchiveNoticeOut> notices_;
  EngineHandle engine_;
  rt::Runtime runtime_{rt::workers(2)};
};

TEST_F(ArchiveNoticeSendE2e, OnlyACleanEndRemovesTheRow) {
  struct Case {
    DeviceAnswer answer;
    std::uint8_t error;
  };
  const Case kept[] = {
      {DeviceAnswer::Status, 2}, {DeviceAnswer::Silence, 5}, {DeviceAnswer::Close, 15}};
  for (const Case& c : kept) {
    SCOPED_TRACE(static_cast<int>(c.answer));
    int read = 0;
    auto r = send(c.answer, &read);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().number(), c.error) << delivery_error_name(r.error());
    EXPECT_EQ(read, 1);
    EXPECT_EQ(queued().size(), 2U);
  }
  // The device's notice goes; the other device's stays.
  int read = 0;
  auto r = send(DeviceAnswer::CleanEnd, &read);
  ASSERT_TRUE(r) << delivery_error_name(r.error());
  EXPECT_EQ(read, 1);
  auto left = queued();
  ASSERT_EQ(left.size(), 1U);
  EXPECT_EQ(left[0].second.peer_device, other_);
}

// ---- one message to one device
// -------------------------------------------------------------------

constexpr std::uint64_t kPassNow = 1'700'000'000;

// What the receiving device does on one stream once it read the header and the content.
struct DeviceTurn {
  std::vector<proto::DeliveryFrame> first;  // written after the content
  std::size_t then_read = 0;                // frames read next
  std::vector<proto::DeliveryFrame> last;   // written after those
  bool silent = false;                      // holds the stream open without a word
};
DeviceTurn answering(std::vector<proto::DeliveryFrame> frames) {
  DeviceTurn t;
  t.first = std::move(frames);
  return t;
}
struct DeviceLog {
  std::vector<proto::MessageEnvelope> heads;  // one per stream
  std::vector<std::size_t> chunks;            // content chunk sizes
  std::vector<proto::DeliveryFrame> read;     // frames read after `first`
};

rt::awaitable<void> message_device(net::Connection c, std::vector<DeviceTurn> turns, DeviceLog* log,
                                   std::vector<DeliveryStream>* held) {
  for (DeviceTurn& turn : turns) {
    auto accepted = co_await net::accept_data_stream(c);
    if (!accepted) co_return;
    DeliveryStream s = frame_with_timeout(std::move(*accepted), Duration::seconds(5));
    auto head = co_await read_delivery_frame(s);
    const auto* m = head ? std::get_if<proto::DeliveryFrame::Message>(&head->kind) : nullptr;
    if (m == nullptr) {
      ADD_FAILURE() << "no header";
      co_return;
    }
    const proto::MessageEnvelope envelope = *m->envelope;
    log->heads.push_back(envelope);
    const std::uint32_t n = proto::content_chunks(envelope).value_or(0);
    for (std::uint32_t i = 0; i < n; ++i) {
      auto chunk = co_await read_delivery_frame(s);
      const auto* piece = chunk ? std::get_if<proto::DeliveryFrame::Chunk>(&chunk->kind) : nullptr;
      if (piece == nullptr) {
        ADD_FAILURE() << "no chunk";
        co_return;
      }
      log->chunks.push_back(piece->data.size());
    }
    // A stream the sender reset ends this turn only.
    bool refused = false;
    for (const auto& f : turn.first) {
      auto w = co_await write_delivery_frame(s, f);
      if (!w) {
        refused = true;
        break;
      }
    }
    if (refused) {
      held->push_back(std::move(s));
      continue;
    }
    for (std::size_t i = 0; i < turn.then_read; ++i) {
      auto f = co_await read_delivery_frame(s);
      if (!f) {
        ADD_FAILURE() << "answer " << i << ": " << delivery_error_name(f.error());
        co_return;
      }
      log->read.push_back(std::move(*f));
    }
    for (const auto& f : turn.last) {
      auto w = co_await write_delivery_frame(s, f);
      if (!w) co_return;
    }
    if (!turn.silent) (void)net::stream_finish(s.stream);
    held->push_back(std::move(s));
  }
}

// A message of `size` sealed bytes queued for `address`, without key packets.
Id16 queue_for(DeliveryEngine& engine, const std::string& address, std::uint8_t n, std::size_t size,
               std::vector<QueuedAttachment> attachments = {}) {
  PreparedEnvelope sealed;
  sealed.envelope.message_id = Id16{n, 0x11};
  sealed.envelope.sender_device = engine.own_device;
  sealed.envelope.sealed_content =
      proto::BoundedBytes<proto::kOutboxMaxSealedContent>::from(proto::Bytes(size, 0x5C)).value();
  std::array<std::uint8_t, 32> key{};
  key.fill(n);
  sealed.content_key = proto::ContentKey(key);
  QueuedRecipient r;
  r.address = address;
  const std::vector<QueuedRecipient> recipients{r};
  auto state = engine.mail_state->lock_blocking();
  auto store = engine.store->lock_blocking();
  auto id =
      queue_outbox_message(state->outbox, *store, sealed, recipients, attachments, kPassNow, 86400);
  EXPECT_TRUE(id);
  return sealed.envelope.message_id;
}

proto::Receipt signed_receipt(const testing::KeyAccount& a, std::size_t device, const Id16& message,
                              proto::ReceiptKind kind = proto::ReceiptKind::Delivered) {
  return crypto::sign_receipt(a.devices[device].identity, message, a.id(device), kind, kPassNow)
      .value();
}
proto::DeliveryFrame receipt_frame(proto::Receipt r) {
  return {proto::DeliveryFrame::Receipt{std::move(r)}};
}
proto::DeliveryFrame fetch_frame(proto::FetchItem item) {
  return {proto::DeliveryFrame::Fetch{std::move(item)}};
}

// Alice's engine on a real store, Bob (three devices, with keys) her contact.
class WithBob : public testing::MailStoreTest {
 protected:
  static void SetUpTestSuite() {
    bob_ = new testing::KeyAccount(testing::KeyAccount::make("bob", 3));
  }
  static void TearDownTestSuite() {
    delete bob_;
    bob_ = nullptr;
  }
  static const testing::KeyAccount& bob() { return *bob_; }
  template <class T>
  T run(rt::awaitable<T> a) {
    return rt::block_on(runtime_.handle(), std::move(a));
  }
  proto::OutboxRecipient recipient(const Id16& id) {
    auto state = engine_->mail_state->lock_blocking();
    return state->outbox.at(id).recipients.at(0);
  }

  static testing::KeyAccount* bob_;
  std::shared_ptr<proto::ManualClock> clock_ =
      std::make_shared<proto::ManualClock>(kPassNow * 1000);
  rt::Runtime runtime_{rt::workers(4)};
  EngineHandle engine_;
};
testing::KeyAccount* WithBob::bob_ = nullptr;

// Bob's devices 0 and 1 are listed.
class SendMessageE2e : public WithBob {
 protected:
  void SetUp() override {
    MailStoreTest::SetUp();
    EngineConfig config = engine_config_default();
    // Long enough for an exchange of a chunk and its re-asks on a loaded machine; only the
    // silent device's turn waits it out.
    config.exchange_timeout = Duration::seconds(2);
    engine_ = testing::engine_with_contact(store_, clock_, bob(), config);
    ASSERT_TRUE(run(refresh_contact_directory(engine_)));
    testing::set_own_account(*engine_, "alice", "alice");
    auto contact = label_keyed_lookup(*engine_->peer_tables, bob().text);
    ASSERT_TRUE(contact && contact->devices.size() == 2U);
    device_ = contact->devices[0];
    for (const auto& d : contact->devices) current_.push_back(d->device_id);
    events_.emplace(subscribe(*engine_));
  }
  OutboxWork work(const Id16& id) {
    auto state = engine_->mail_state->lock_blocking();
    const auto& r = state->outbox.at(id).recipients.at(0);
    return OutboxWork{id, r.index, r.kind, r.devices.items()};
  }
  // One call of `send_one_message` per turn, each with the entry as the store now holds it.
  std::vector<SendOutcome> send(const Id16& id, std::vector<DeviceTurn> turns, DeviceLog* log) {
    Peers p;
    if (!open_peers(runtime_, &p)) return {};
    const std::size_t calls = turns.size();
    std::vector<DeliveryStream> held;
    auto device = runtime_.spawn("device", message_device(p.theirs, std::move(turns), log, &held));
    std::vector<SendOutcome> out;
    for (std::size_t i = 0; i < calls; ++i) {
      out.push_back(
          run(send_one_message(engine_, p.ours, bob().text, device_, work(id), current_)));
    }
    run(p.seam.a.close());
    run(p.seam.b.close());
    device.join_blocking();
    held.clear();
    return out;
  }
  SendOutcome send_once(const Id16& id, DeviceTurn turn, DeviceLog* log = nullptr) {
    DeviceLog ignored;
    auto r = send(id, {std::move(turn)}, log ? log : &ignored);
    return r.empty() ? SendOutcome(std::unexpected(DeliveryError::task_failed())) : r[0];
  }
  // The progress percents and other statuses broadcast for `id` since the last call.
  std::vector<proto::RecipientStatus> statuses(const Id16& id) {
    std::vector<proto::RecipientStatus> out;
    while (auto e = events_->try_recv()) {
      if (const auto* st = e->get<engine_event::Status>(); st && st->item == id) {
        EXPECT_EQ(st->peer, bob().text);
        out.push_back(st->status);
      }
    }
    return out;
  }

  SharedPeerDevice device_;
  std::vector<proto::DeviceId> current_;
  std::optional<EngineEventReceiver> events_;
};

std::vector<int> percents_of(const std::vector<proto::RecipientStatus>& statuses) {
  std::vector<int> out;
  for (const auto& s : statuses) {
    if (const auto* d = std::get_if<proto::RecipientDelivering>(&s)) out.push_back(d->progress);
  }
  return out;
}

TEST_F(SendMessageE2e, ContentGoesInMegabyteChunksAndProgressStopsShortOfAHundred) {
  struct Case {
    std::size_t size;
    std::vector<std::size_t> chunks;
    std::vector<int> percents;
  };
  const Case cases[] = {
      {0, {}, {}},
      {1'048'576, {1'048'576}, {99}},
      {1'048'577, {1'048'576, 1}, {50, 99}},
      {2'097'153, {1'048'576, 1'048'576, 1}, {33, 66, 99}},
  };
  std::uint8_t n = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const Id16 id = queue_for(*engine_, bob().text, n++, c.size);
    DeviceLog log;
    auto r = send_once(id, answering({receipt_frame(signed_receipt(bob(), 0, id))}), &log);
    ASSERT_TRUE(r) << delivery_error_name(r.error());
    EXPECT_EQ(log.chunks, c.chunks);
    ASSERT_EQ(log.heads.size(), 1U);
    EXPECT_EQ(log.heads[0].message_id, id);
    EXPECT_EQ(log.heads[0].content_size, c.size);
    EXPECT_TRUE(log.heads[0].sealed.initial_message.has_value());
    const auto seen = statuses(id);
    EXPECT_EQ(percents_of(seen), c.percents);
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(std::holds_alternative<proto::RecipientDelivered>(seen.back()));
    EXPECT_TRUE(std::holds_alternative<proto::RecipientDelivered>(recipient(id).status));
  }
}

TEST_F(SendMessageE2e, WantedChunksAreServedOrMissing) {
  const proto::Bytes good(300, 0x61);
  const proto::Digest32 good_digest = crypto::blake3_hash(good);
  const proto::Digest32 changed_digest = crypto::blake3_hash(proto::Bytes(300, 0x62));
  const proto::Digest32 unknown{0x77};
  store::ItemId item{};
  {
    auto store = engine_->store->lock_blocking();
    item = store::store_create_item_txn(*store).value();
    ASSERT_TRUE(store_attachment_chunk(*store, item, 0, good_digest, good));
    // Bytes that no longer hash to their record's digest.
    ASSERT_TRUE(store_attachment_chunk(*store, item, 1, changed_digest, good));
  }
  std::vector<QueuedAttachment> attachments{{item.bytes, {good_digest, changed_digest}}};
  const Id16 id = queue_for(*engine_, bob().text, 9, 10, attachments);
  const auto want = proto::want_frame({good_digest, changed_digest, unknown}).value();
  DeviceLog log;
  DeviceTurn turn = answering({want});
  turn.then_read = 3;
  turn.last = {proto::delivery_end(), receipt_frame(signed_receipt(bob(), 0, id))};
  auto r = send_once(id, turn, &log);
  ASSERT_TRUE(r) << delivery_error_name(r.error());
  ASSERT_EQ(log.read.size(), 3U);
  EXPECT_EQ(log.read[0], proto::blob_frame(good_digest, good).value());
  EXPECT_EQ(log.read[1], fetch_frame({proto::FetchMissing{changed_digest}}));
  EXPECT_EQ(log.read[2], fetch_frame({proto::FetchMissing{unknown}}));
  ASSERT_EQ(log.heads.size(), 1U);
  std::vector<proto::OutboxAttachment> lists(1);
  lists[0].attachment_id = item.bytes;
  lists[0].chunk_digests =
      decltype(lists[0].chunk_digests)::from({good_digest, changed_digest}).value();
  EXPECT_EQ(log.heads[0].ids_digest, crypto::attachment_lists_digest(lists));
  // One content chunk and two attachment chunks: the third answer publishes nothing new.
  EXPECT_EQ(percents_of(statuses(id)), (std::vector<int>{33, 66, 99}));
}

// A device that holds the answer phase: it cannot keep the sender past the caps, and the next
// exchange on the same sender goes through; a device's own three re-asks of a chunk still work.
TEST_F(SendMessageE2e, AnswerLoopCapResetsAPeerThatHoldsTheSender) {
  const proto::Bytes bytes(300, 0x61);
  const proto::Digest32 digest = crypto::blake3_hash(bytes);
  store::ItemId item{};
  {
    auto store = engine_->store->lock_blocking();
    item = store::store_create_item_txn(*store).value();
    ASSERT_TRUE(store_attachment_chunk(*store, item, 0, digest, bytes));
  }
  const auto want = proto::want_frame({digest}).value();
  struct Case {
    const char* name;
    std::vector<proto::DeliveryFrame> frames;  // written after the content
    std::size_t answers;                       // chunk answers the device reads
    bool delivered;
  };
  std::vector<Case> cases;
  cases.push_back({"End a thousand times",
                   std::vector<proto::DeliveryFrame>(1000, proto::delivery_end()), 0, false});
  cases.push_back(
      {"the same chunk ten times", std::vector<proto::DeliveryFrame>(10, want), 0, false});
  cases.push_back(
      {"a chunk and three re-asks", std::vector<proto::DeliveryFrame>(4, want), 4, true});
  std::uint8_t n = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<QueuedAttachment> attachments{{item.bytes, {digest}}};
    const Id16 id = queue_for(*engine_, bob().text, n++, 10, attachments);
    DeviceTurn held = answering(c.frames);
    held.then_read = c.answers;
    held.last = {proto::delivery_end(), receipt_frame(signed_receipt(bob(), 0, id))};
    // The next exchange on the same sender: a plain receipt.
    DeviceTurn next = answering({receipt_frame(signed_receipt(bob(), 0, id))});
    DeviceLog log;
    const auto start = std::chrono::steady_clock::now();
    auto r = send(id, {held, next}, &log);
    ASSERT_EQ(r.size(), 2U);
    if (c.delivered) {
      ASSERT_TRUE(r[0]) << delivery_error_name(r[0].error());
      EXPECT_EQ(log.read.size(), 4U);
      continue;
    }
    ASSERT_FALSE(r[0]);
    // Ended by the cap, not by the exchange deadline.
    EXPECT_TRUE(r[0].error().is<delivery_error::UnexpectedFrame>())
        << delivery_error_name(r[0].error());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    // The capped exchange recorded nothing; the next one on the same sender delivers.
    ASSERT_TRUE(r[1]) << delivery_error_name(r[1].error());
    EXPECT_TRUE(std::holds_alternative<proto::RecipientDelivered>(recipient(id).status));
  }
}

TEST_F(SendMessageE2e, AnswersThatAreNotItsReceiptRecordNothing) {
  struct Case {
    const char* what;
    proto::DeliveryFrame (*answer)(const Id16&);
    std::uint8_t error;
  };
  const Case cases[] = {
      {"read receipt",
       [](const Id16& id) {
         return receipt_frame(signed_receipt(bob(), 0, id, proto::ReceiptKind::Read));
       },
       3},
      {"another message",
       [](const Id16&) { return receipt_frame(signed_receipt(bob(), 0, Id16{0x99})); }, 3},
      {"another device", [](const Id16& id) { return receipt_frame(signed_receipt(bob(), 1, id)); },
       3},
      {"bad signature",
       [](const Id16& id) {
         auto r = signed_receipt(bob(), 0, id);
         ++r.issued_at;
         return receipt_frame(r);
       },
       3},
      {"chunk from the receiver",
       [](const Id16&) {
         return proto::blob_frame(proto::Digest32{1}, proto::Bytes(4, 1)).value();
       },
       4},
      {"missing from the receiver",
       [](const Id16&) { return fetch_frame({proto::FetchMissing{proto::Digest32{1}}}); }, 4},
  };
  std::uint8_t n = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Id16 id = queue_for(*engine_, bob().text, n++, 10);
    auto r = send_once(id, answering({c.answer(id)}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().number(), c.error) << delivery_error_name(r.error());
    EXPECT_FALSE(recipient_finished(recipient(id).status));
    {
      auto state = engine_->mail_state->lock_blocking();
      EXPECT_TRUE(state->outbox.at(id).reaches.at(0).devices.empty());
    }
  }
}

TEST_F(SendMessageE2e, StatusAnswersAreActedOnBeforeTheyAreReported) {
  // 2: the device's session and copy go; the next attempt starts a new session.
  const Id16 id = queue_for(*engine_, bob().text, 40, 10);
  DeviceLog log;
  auto r = send_once(id, answering({proto::delivery_status(proto::StatusCode::of(2))}), &log);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().get<delivery_error::Refused>()->code, 2U);
  EXPECT_TRUE(recipient(id).devices.empty());
  {
    auto store = engine_->store->lock_blocking();
    EXPECT_TRUE(list_session_peers(*store).value().empty());
  }
  r = send_once(id, answering({receipt_frame(signed_receipt(bob(), 0, id))}), &log);
  ASSERT_TRUE(r) << delivery_error_name(r.error());
  ASSERT_EQ(log.heads.size(), 2U);
  EXPECT_TRUE(log.heads[1].sealed.initial_message.has_value());
  EXPECT_FALSE(log.heads[0].sealed == log.heads[1].sealed);

  // 7: the peer is held for the asked time, at least 1 s and at most an hour.
  const Id16 held = queue_for(*engine_, bob().text, 41, 10);
  for (const auto& [value, secs] : {std::pair<std::uint32_t, std::uint64_t>{0, 1},
                                    std::pair<std::uint32_t, std::uint64_t>{100'000, 3'600}}) {
    auto h = send_once(
        held, answering({proto::delivery_status(proto::StatusCode::retry_after_secs(value))}));
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().get<delivery_error::Refused>()->code, 7U);
    EXPECT_EQ(peer_hold_at(*engine_, bob().text), kPassNow + secs);
  }

  // 6: the recipient is cancelled and its status broadcast.
  const Id16 declined = queue_for(*engine_, bob().text, 42, 10);
  (void)statuses(declined);
  auto d = send_once(declined, answering({proto::delivery_status(proto::StatusCode::of(6))}));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().get<delivery_error::Refused>()->code, 6U);
  EXPECT_TRUE(std::holds_alternative<proto::RecipientCancelled>(recipient(declined).status));
  const auto seen = statuses(declined);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().index(), 5U);
}

TEST_F(SendMessageE2e, ARetryAfterATimeoutSendsTheSameKeyPacket) {
  const Id16 id = queue_for(*engine_, bob().text, 50, 10);
  DeviceLog log;
  DeviceTurn silent;
  silent.silent = true;
  auto r = send(id, {silent, answering({receipt_frame(signed_receipt(bob(), 0, id))})}, &log);
  ASSERT_EQ(r.size(), 2U);
  ASSERT_FALSE(r[0]);
  EXPECT_TRUE(r[0].error().is<delivery_error::Timeout>()) << delivery_error_name(r[0].error());
  ASSERT_TRUE(r[1]) << delivery_error_name(r[1].error());
  ASSERT_EQ(log.heads.size(), 2U);
  EXPECT_TRUE(log.heads[0].sealed == log.heads[1].sealed);
}

// ---- the pass
// ------------------------------------------------------------------------------------

using vantrel::testing::ScriptedPeer;
using vantrel::testing::StreamScript;

// A message's content is read before the answers, as a receiver does: a peer that answered the
// header alone and stopped reading would fail the sender's content writes whenever they were
// still in flight.
StreamScript script(StreamScript::End end, std::vector<proto::DeliveryFrame> answers = {},
                    std::uint64_t code = 0) {
  StreamScript s;
  s.read_content = true;
  s.answers = std::move(answers);
  s.end = end;
  s.code = code;
  return s;
}
const StreamScript kClean = script(StreamScript::End::Finish);

// All three of Bob's devices are listed: 0 and 1 answer as scripted peers holding their device
// keys, 2 is never reachable.
class SendPassE2e : public WithBob {
 protected:
  void SetUp() override {
    MailStoreTest::SetUp();
    auto policy = std::make_shared<vantrel::testing::AdmitEveryone>();
    auto a = run(vantrel::testing::bind_loopback(1, policy, nullptr, hold_clock_));
    ASSERT_TRUE(a) << "binding QUIC on 127.0.0.1";
    a_ = *a;
    for (std::size_t i = 0; i < 2; ++i) {
      std::array<std::uint8_t, 32> seed{};
      std::copy_n(bob().devices[i].identity.seeds().data(), 32, seed.begin());
      net::EndpointEnvironment env;
      env.clock = hold_clock_;
      auto b = run(net::bind_endpoint(vantrel::testing::loopback_options(), seed, policy, env));
      ASSERT_TRUE(b) << "binding QUIC on 127.0.0.1";
      peers_.push_back(std::make_unique<ScriptedPeer>(*b));
      peers_.back()->start(runtime_.handle());
    }
    EngineConfig config = engine_config_default();
    config.exchange_timeout = Duration::seconds(1);
    config.retry_base = Duration{0, 1'000'000};
    config.retry_cap = Duration{0, 20'000'000};
    engine_ = testing::engine_with_contact(store_, clock_, bob(), config,
                                           std::make_shared<const net::Endpoint>(a_), {0, 1, 2});
    ASSERT_TRUE(run(refresh_contact_directory(engine_)));
    testing::set_own_account(*engine_, "alice", "alice");
    auto contact = label_keyed_lookup(*engine_->peer_tables, bob().text);
    ASSERT_TRUE(contact && contact->devices.size() == 3U);
    for (std::size_t i = 0; i < 3; ++i) id_[i] = contact->devices[i]->device_id;
    for (std::size_t i = 0; i < 2; ++i) {
      ASSERT_EQ(peers_[i]->key(), contact->devices[i]->node_key);
      // Each device's own reach: an announced one would be tried for every key of the address.
      note_reached_reach(*engine_, bob().text, peers_[i]->key(),
                         reach_record_of(peers_[i]->addr()));
    }
  }
  void TearDown() override {
    if (a_) run(net::close_endpoint(a_));
    for (auto& p : peers_) run(net::close_endpoint(p->endpoint()));
    MailStoreTest::TearDown();
  }
  SendOutcome pass(const std::string& peer) { return run(send_queued(engine_, peer)); }
  void both(const StreamScript& s) {
    for (auto& p : peers_) p->push(s);
  }
  std::size_t streams() const { return peers_[0]->streams() + peers_[1]->streams(); }

  // A delete request of message `n` queued for `to`'s device.
  void queue_delete(const std::string& to, const proto::DeviceId& device, std::uint8_t n) {
    proto::PendingDelete d;
    d.recipient = testing::address_text(to);
    d.target_device = device;
    d.request.message_id = Id16{n};
    d.request.device_id = engine_->own_device;
    auto store = engine_->store->lock_blocking();
    ASSERT_TRUE(queue_delete_notices(*store, {&d, 1}));
  }
  std::size_t deletes_left() {
    auto store = engine_->store->lock_blocking();
    return load_pending_deletes(*store).value().size();
  }
  // Rebuilds the tables with bob's entry disabled, with a key change waiting or with a device no
  // longer confirmed.
  void rebuild(bool disabled, bool key_change, std::optional<proto::DeviceId> inactive = {}) {
    auto keys = engine_->contacts->keys.read_blocking();
    auto state = engine_->contacts->state.read_blocking();
    ContactKeyBook book = *keys;
    ContactLists lists = contact_lists_of(*state);
    if (disabled) lists.disabled.insert(bob().text);
    if (key_change) book.at("bob").pending_change = proto::PendingKeyChange{};
    if (inactive) book.at("bob").confirmed_devices.erase(*inactive);
    ASSERT_TRUE(rebuild_peer_tables(*engine_->peer_tables, book, lists));
  }

  std::optional<CardForTarget> card_row() {
    auto store = engine_->store->lock_blocking();
    return load_card_for_target(*store, bob().text).value();
  }
  void set_card_devices(std::vector<Id16> devices) {
    auto row = card_row();
    ASSERT_TRUE(row);
    row->target.devices = decltype(row->target.devices)::from(std::move(devices)).value();
    auto store = engine_->store->lock_blocking();
    ASSERT_TRUE(finish_card_target(*store, row->row_id, false, row->target));
  }
  std::shared_ptr<proto::ManualClock> hold_clock_ = std::make_shared<proto::ManualClock>();
  net::Endpoint a_;
  std::vector<std::unique_ptr<ScriptedPeer>> peers_;
  proto::DeviceId id_[3]{};
};

TEST_F(SendPassE2e, WhatThePassSendsAndWhatItLeaves) {
  // Nothing queued: two reads, no dial.
  EXPECT_TRUE(pass(bob().text));
  EXPECT_EQ(registered_connections(*engine_), 0U);

  // Rows of a peer that is not a contact.
  const std::string carol = testing::address_of("carol", 3);
  queue_delete(carol, id_[0], 1);
  auto stranger = pass(carol);
  ASSERT_FALSE(stranger);
  EXPECT_TRUE(stranger.error().is<delivery_error::NotAContact>());

  // Disabled: nothing is sent, the rows stay.
  queue_delete(bob().text, id_[0], 2);
  rebuild(true, false);
  EXPECT_TRUE(pass(bob().text));
  EXPECT_EQ(streams(), 0U);
  EXPECT_EQ(deletes_left(), 2U);

  // Held: the delete still goes to its device, the message waits.
  rebuild(false, true);
  const Id16 message = queue_for(*engine_, bob().text, 3, 10);
  peers_[0]->push(kClean);
  auto held = pass(bob().text);
  EXPECT_TRUE(held) << delivery_error_name(held.error());
  EXPECT_EQ(streams(), 1U);
  EXPECT_EQ(deletes_left(), 1U);  // carol's
  EXPECT_TRUE(std::holds_alternative<proto::RecipientWaiting>(recipient(message).status));

  // Two deletes for the unreachable device and one for device 0: both stay, the third goes,
  // and the pass ends with the first failure. The message goes to device 0 or 1; device 2 gets
  // a retry.
  rebuild(false, false);
  queue_delete(bob().text, id_[2], 4);
  queue_delete(bob().text, id_[2], 5);
  queue_delete(bob().text, id_[0], 6);
  peers_[0]->push(kClean);
  peers_[0]->push(
      script(StreamScript::End::Finish, {receipt_frame(signed_receipt(bob(), 0, message))}));
  peers_[1]->push(
      script(StreamScript::End::Finish, {receipt_frame(signed_receipt(bob(), 1, message))}));
  auto unreachable = pass(bob().text);
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(deletes_left(), 3U);  // carol's and the two for device 2
  EXPECT_TRUE(std::holds_alternative<proto::RecipientDelivered>(recipient(message).status));
  EXPECT_TRUE(retry_entry(*engine_, bob().text, id_[2]).has_value());
}

TEST_F(SendPassE2e, AFullSendWindowStopsTheMessagesMidList) {
  const Id16 first = queue_for(*engine_, bob().text, 1, 10);
  const Id16 second = queue_for(*engine_, bob().text, 2, 10);
  set_send_limit(*engine_, 1);
  peers_[0]->push(
      script(StreamScript::End::Finish, {receipt_frame(signed_receipt(bob(), 0, first))}));
  peers_[1]->push(
      script(StreamScript::End::Finish, {receipt_frame(signed_receipt(bob(), 1, first))}));
  auto r = pass(bob().text);
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().is<delivery_error::NotBefore>()) << delivery_error_name(r.error());
  EXPECT_EQ(r.error().get<delivery_error::NotBefore>()->at, kPassNow + 60);
  EXPECT_TRUE(std::holds_alternative<proto::RecipientDelivered>(recipient(first).status));
  EXPECT_TRUE(std::holds_alternative<proto::RecipientWaiting>(recipient(second).status));
}

// Each receipt starts the read of the pass's next message beside its own check and leaves its
// filing running while that message goes out: an envelope kept in its row and one in a file
// (above the row's 64 KiB) are both read there, every message goes out once, in queue order,
// and each is recorded delivered by the time the pass answers.
TEST_F(SendPassE2e, TheNextMessageIsReadWithTheReceiptOfTheOneBefore) {
  const std::vector<Id16> messages{queue_for(*engine_, bob().text, 1, 10),
                                   queue_for(*engine_, bob().text, 2, kRowEnvelopeMax + 1000),
                                   queue_for(*engine_, bob().text, 3, 10),
                                   queue_for(*engine_, bob().text, 4, 10)};
  for (std::size_t d = 0; d < 2; ++d) {
    for (const Id16& m : messages) {
      peers_[d]->push(
          script(StreamScript::End::Finish, {receipt_frame(signed_receipt(bob(), d, m))}));
    }
  }
  auto r = pass(bob().text);
  ASSERT_TRUE(r) << delivery_error_name(r.error());
  // One stream a message on the pass's connection, one to the contact's other device after it.
  EXPECT_EQ(streams(), 2 * messages.size());
  for (const Id16& m : messages) {
    EXPECT_TRUE(std::holds_alternative<proto::RecipientDelivered>(recipient(m).status));
  }
}

// A message queued while the pass's messages are out goes in the same pass, after them, instead
// of waiting for the next pass's gathering.
TEST_F(SendPassE2e, AMessageQueuedDuringThePassGoesOutInIt) {
  const Id16 first = queue_for(*engine_, bob().text, 1, 10);
  const Id16 second{2, 0x11};  // the id `queue_for` gives message 2, queued below
  for (std::size_t d = 0; d < 2; ++d) {
    StreamScript held =
        script(StreamScript::End::Finish, {receipt_frame(signed_receipt(bob(), d, first))});
    held.gate = 1;  // the first message's receipt waits until the second is queued
    peers_[d]->push(held);
    peers_[d]->push(
        script(StreamScript::End::Finish, {receipt_frame(signed_receipt(bob(), d, second))}));
  }
  auto task = runtime_.handle().spawn("pass", send_queued(engine_, bob().text));
  for (int i = 0; i < 5000 && streams() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(streams(), 1U);
  ASSERT_EQ(queue_for(*engine_, bob().text, 2, 10), second);
  for (auto& p : peers_) p->release(1);
  auto joined = run(task.join());
  ASSERT_TRUE(joined);
  ASSERT_TRUE(*joined) << delivery_error_name(joined->error());
  for (const Id16& m : {first, second}) {
    EXPECT_TRUE(std::holds_alternative<proto::RecipientDelivered>(recipient(m).status));
  }
  EXPECT_EQ(streams(), 4U);  // both messages to the pass's device, then to the other one
}

TEST_F(SendPassE2e, ARowLeavesOnlyOnThePeersCleanEnd) {
  struct Case {
    StreamScript answer;
    std::size_t left;
  };
  const Case cases[] = {
      {script(StreamScript::End::Reset, {}, 7), 1},
      {script(StreamScript::End::Close, {}, 0), 1},
      {kClean, 0},
  };
  queue_delete(bob().text, id_[0], 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.answer.end));
    peers_[0]->push(c.answer);
    auto r = pass(bob().text);
    EXPECT_EQ(r.has_value(), c.left == 0) << (r ? "" : delivery_error_name(r.error()));
    EXPECT_EQ(deletes_left(), c.left);
  }
}

TEST_F(SendPassE2e, TheCardCountsADeviceServedOnlyOnItsCleanEnd) {
  const proto::ContactCard own = testing::contact_record(testing::address_of("alice", 1), 1).card;
  {
    auto store = engine_->store->lock_blocking();
    const std::vector<std::string> targets{bob().text};
    ASSERT_TRUE(build_contact_card(*store, own, targets));
  }
  // Device 2 cannot be reached: the other two are written, the pass is not failed by it.
  both(kClean);
  auto r = pass(bob().text);
  ASSERT_TRUE(r) << delivery_error_name(r.error());
  auto row = card_row();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->target.devices.items(), (std::vector<Id16>{id_[0], id_[1]}));

  // Busy and silence serve nothing; Busy is the pass's result.
  set_card_devices({});
  peers_[0]->push(
      script(StreamScript::End::Finish,
             {proto::delivery_status(proto::StatusCode::of(proto::StatusCode::kBusy))}));
  peers_[1]->push(script(StreamScript::End::Silent));
  r = pass(bob().text);
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().is<delivery_error::Refused>()) << delivery_error_name(r.error());
  EXPECT_EQ(r.error().get<delivery_error::Refused>()->code, 5U);
  EXPECT_TRUE(card_row()->target.devices.empty());

  // Ids the contact no longer lists leave room: with device 2 held, the row is done.
  std::vector<Id16> stale;
  for (std::uint8_t i = 0; i < 15; ++i) stale.push_back(Id16{0xEE, i});
  stale.push_back(id_[2]);
  set_card_devices(stale);
  both(kClean);
  r = pass(bob().text);
  ASSERT_TRUE(r) << delivery_error_name(r.error());
  EXPECT_FALSE(card_row());
}

TEST_F(SendPassE2e, IntroductionsLeaveOneByOneUntilARefusal) {
  std::vector<store::RowId> queued;
  {
    auto store = engine_->store->lock_blocking();
    for (std::uint8_t i = 0; i < 2; ++i) {
      proto::PendingIntroduction intro;
      intro.peer = testing::address_text(bob().text);
      intro.record.card = testing::contact_record(testing::address_of("dave", i), i).card;
      intro.record.address = intro.record.card.address;
      ASSERT_TRUE(queue_introduction_row(*store, intro));
    }
    const auto rows = load_pending_introductions(*store).value();
    for (const auto& row : rows) queued.push_back(row.first);
  }
  ASSERT_EQ(queued.size(), 2U);
  both(kClean);
  both(script(StreamScript::End::Finish,
              {proto::delivery_status(proto::StatusCode::of(proto::StatusCode::kBusy))}));
  auto r = pass(bob().text);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<delivery_error::Refused>()) << delivery_error_name(r.error());
  auto store = engine_->store->lock_blocking();
  const auto left = load_pending_introductions(*store).value();
  ASSERT_EQ(left.size(), 1U);
  EXPECT_EQ(left[0].first, queued[1]);
}

// Whether the device's retry came due, read on the runtime (whose time it is).
rt::awaitable<bool> due(EngineHandle engine, std::string peer, proto::DeviceId device) {
  co_return retry_due(*engine, peer, device);
}

TEST_F(SendPassE2e, EveryActiveDeviceGetsTheMessageOrARetry) {
  const Id16 id = queue_for(*engine_, bob().text, 1, 10);
  {
    auto state = engine_->mail_state->lock_blocking();
    auto store = engine_->store->lock_blocking();
    ASSERT_TRUE(outbox_record_device_delivery(state->outbox, *store, id, 0, id_[0], kPassNow));
  }
  auto reach = [&] {
    auto state = engine_->mail_state->lock_blocking();
    return state->outbox.at(id).reaches.at(0);
  };
  // Device 1 declines: it joins the reach. Device 2 cannot be reached: its retry grows.
  peers_[1]->push(
      script(StreamScript::End::Finish, {proto::delivery_status(proto::StatusCode::of(6))}));
  auto r = pass(bob().text);
  ASSERT_TRUE(r) << delivery_error_name(r.error());
  EXPECT_EQ(reach().devices.items(), (std::vector<Id16>{id_[0], id_[1]}));
  EXPECT_FALSE(reach().done);
  EXPECT_EQ(retry_entry(*engine_, bob().text, id_[2])->attempts, 1U);
  EXPECT_FALSE(retry_entry(*engine_, bob().text, id_[1]));
  EXPECT_EQ(peers_[0]->streams(), 0U);  // it holds the message already
  ASSERT_TRUE(vantrel::testing::eventually([&] { return run(due(engine_, bob().text, id_[2])); }));
  ASSERT_TRUE(pass(bob().text));
  EXPECT_EQ(retry_entry(*engine_, bob().text, id_[2])->attempts, 2U);
  EXPECT_EQ(peers_[1]->streams(), 1U);

  // Device 2 no longer active: every active device holds it, the recipient's reach is done.
  rebuild(false, false, id_[2]);
  ASSERT_TRUE(pass(bob().text));
  EXPECT_TRUE(reach().done);
  EXPECT_FALSE(retry_entry(*engine_, bob().text, id_[0]));
  EXPECT_FALSE(retry_entry(*engine_, bob().text, id_[1]));
}

// ---- between two accounts
// ------------------------------------------------------------------------

// Two accounts of two real engines each, with the inbound exchange, over QUIC on 127.0.0.1.
class SendPassWorldE2e : public ::testing::Test {
 protected:
  static vantrel::testing::WorldOptions options() {
    vantrel::testing::WorldOptions o;
    o.inbound_exchange = true;
    return o;
  }
  static crypto::OutgoingMessage message(const std::string& from, const std::string& to,
                                         const char* text) {
    crypto::OutgoingMessage m;
    m.content.from = testing::mail_party(from);
    m.content.to = proto::MailPartyList::from({testing::mail_party(to)}).value();
    m.content.text_body = proto::MailBody::copy(text).value();
    return m;
  }
  static bool holds(const EngineHandle& e, const Id16& id) {
    auto state = e->mail_state->lock_blocking();
    return mailbox_find(state->mailbox, id) != nullptr;
  }

  vantrel::testing::DeliveryWorld w{options()};
};

// A1 sends to B: one pass delivers to one of B's devices and then to the other, both real
// engines with the inbound exchange; A1's recipient ends delivered and reached.
// A1 knows each B device's own reach (an announced reach of the address would be tried for
// both keys, and a wrong guess gets the key held by the endpoint).
TEST_F(SendPassWorldE2e, AMessageFromAReachesBothDevicesOfB) {
  using vantrel::testing::Dev;
  const EngineHandle a1 = w.engine(Dev::A1);
  for (Dev d : {Dev::B1, Dev::B2}) note_reached_reach(*a1, w.address(d), w.key(d), w.reach(d));
  auto id = w.run(
      enqueue_outgoing_message(a1, message(w.address(Dev::A1), w.address(Dev::B1), "hello, bob"),
                               {}, std::nullopt, w.address(Dev::A1)));
  ASSERT_TRUE(id) << delivery_error_name(id.error());
  // Only announced reaches wake a sender from the send entry; the pass runs here.
  auto sent = w.run(send_queued(a1, w.address(Dev::B1)));
  ASSERT_TRUE(sent) << delivery_error_name(sent.error());
  auto done = [&] {
    auto state = a1->mail_state->lock_blocking();
    const auto& entry = state->outbox.at(*id);
    return std::holds_alternative<proto::RecipientDelivered>(entry.recipients.at(0).status) &&
           entry.reaches.at(0).done;
  };
  EXPECT_TRUE(done());
  EXPECT_TRUE(holds(w.engine(Dev::B1), *id));
  EXPECT_TRUE(holds(w.engine(Dev::B2), *id));
}

// A reply-only sponsored account (B) answers within the conversation a member of its sponsor (A)
// started: A's message carries A's token for the conversation, B's send entry finds it in B's
// mailbox and the answer carries it, and A's arrival gate admits it (A holds its own message of
// the conversation). A message of B outside that conversation finds no token and is refused at
// B's entry; one that carries the token anyway (a B without the sponsorship checks) is refused
// by A's gate (Status 6).
TEST_F(SendPassWorldE2e, AReplyOnlySponsoredAccountAnswersWithinTheConversation) {
  using vantrel::testing::Dev;
  const EngineHandle a1 = w.engine(Dev::A1);
  const EngineHandle b1 = w.engine(Dev::B1);
  const std::string alice = w.address(Dev::A1);
  const std::string bob = w.address(Dev::B1);
  const std::uint64_t now = mail::testing::kKeyT0;
  const crypto::IdentityKey org = vantrel::testing::fixed_identity(3);
  const proto::Digest32 sponsor = org_id_of(org);

  proto::SponsorGrant grant;
  grant.sponsor_id = sponsor;
  grant.scope = proto::SponsorScope::ReplyOnly;
  grant.expires_at = now + 86'400;
  // A's side: the sponsor's book names bob; the gate admits him by token only.
  auto book = std::make_shared<SponsorBook>(sponsor_book_new(sponsor));
  book->grants.emplace(bob, grant);
  a1->sponsor_book.set_blocking(book);
  auto account = std::make_shared<ReceiveAccount>(*a1->receive_account.get_blocking());
  account->gate.emplace();
  account->gate->token_value = sponsor;
  account->gate->entries[bob] = ArrivalGateEntry{grant.expires_at, false};
  account->member_keys = {w.keys(Dev::A1)->identity.public_key()};
  a1->receive_account.set_blocking(account);
  // B's side: its own reply-only grant, and alice's card bound to the sponsor.
  auto grants = std::make_shared<OwnGrants>();
  grants->grants.push_back(grant);
  b1->own_grants.set_blocking(grants);
  {
    auto state = b1->contacts->state.write_blocking();
    state->contacts[alice].card =
        card_of(vantrel::testing::fixed_identity(4), &org, {"a", "example.org"}, now);
  }
  for (Dev d : {Dev::A1, Dev::A2}) note_reached_reach(*b1, w.address(d), w.key(d), w.reach(d));
  for (Dev d : {Dev::B1, Dev::B2}) note_reached_reach(*a1, w.address(d), w.key(d), w.reach(d));

  auto first = w.run(
      enqueue_outgoing_message(a1, message(alice, bob, "hello, bob"), {}, std::nullopt, alice));
  ASSERT_TRUE(first) << delivery_error_name(first.error());
  ASSERT_TRUE(w.run(send_queued(a1, bob)));
  ASSERT_TRUE(holds(b1, *first));

  // The answer: it lists the first message and carries the token found in B's mailbox.
  crypto::OutgoingMessage answer = message(bob, alice, "hello, alice");
  answer.content.in_reply_to = *first;
  answer.content.references = proto::MailIdList::from({*first}).value();
  auto reply = w.run(enqueue_outgoing_message(b1, std::move(answer), {}, std::nullopt, bob));
  ASSERT_TRUE(reply) << delivery_error_name(reply.error());
  {
    auto store = b1->store->lock_blocking();
    auto record = load_sent_record(*store, *reply);
    ASSERT_TRUE(record && record->has_value());
    const auto& token = (*record)->content.options.reply_token;
    ASSERT_TRUE(token);
    EXPECT_EQ(token->conversation_id, *first);
    EXPECT_EQ(token->sponsor_id, sponsor);
  }
  ASSERT_TRUE(w.run(send_queued(b1, alice)));
  EXPECT_TRUE(holds(a1, *reply));

  // Outside the conversation: no token to find, refused before anything is queued.
  auto outside =
      w.run(enqueue_outgoing_message(b1, message(bob, alice, "elsewhere"), {}, std::nullopt, bob));
  ASSERT_FALSE(outside);
  const auto* refused = outside.error().get<delivery_error::Sponsor>();
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->code, 0);
  // The same message with the conversation's token, from a B that does not check: A refuses it.
  b1->own_grants.set_blocking(nullptr);
  crypto::OutgoingMessage forged = message(bob, alice, "elsewhere, with a token");
  forged.content.options.reply_token =
      crypto::make_reply_token(w.keys(Dev::A1)->identity, *first, sponsor, now + 86'400).value();
  auto carried = w.run(enqueue_outgoing_message(b1, std::move(forged), {}, std::nullopt, bob));
  ASSERT_TRUE(carried) << delivery_error_name(carried.error());
  // A1's gate answers Status 6, which cancels the recipient.
  auto refused_by_a = w.run(send_queued(b1, alice));
  ASSERT_FALSE(refused_by_a);
  const auto* status = refused_by_a.error().get<delivery_error::Refused>();
  ASSERT_NE(status, nullptr) << delivery_error_name(refused_by_a.error());
  EXPECT_EQ(status->code, proto::StatusCode::kRestricted);
  EXPECT_FALSE(holds(a1, *carried));
}

}  // namespace
}  // namespace vantrel::mail
