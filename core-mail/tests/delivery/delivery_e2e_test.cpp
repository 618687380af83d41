// Bob's device in a process of its own (the device host) over QUIC on 127.0.0.1, with its real
// store, keys and engine; Alice's device in the test, with its own store for sessions, writing
// the delivery frames itself. Bob's device is killed with SIGKILL in the middle of a delivery
// and restarted from the same directory; the retried delivery must complete with nothing lost
// or stored twice.

#include "vantrel/mail/delivery/connections.hpp"
#include "vantrel/runtime/asio.hpp"

#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/peer_accounts.hpp"
#include "support/sealed_attachment.hpp"
#include "vantrel/crypto/delivery/message_seal.hpp"
#include "vantrel/crypto/delivery/receipt.hpp"
#include "vantrel/crypto/identity/contact_card.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/crypto/sealing/attachment_lists_digest.hpp"
#include "vantrel/mail/delivery/frame_io.hpp"
#include "vantrel/mail/delivery/peer_admission.hpp"
#include "vantrel/mail/delivery/send_entry.hpp"
#include "vantrel/mail/delivery/send_pass.hpp"
#include "vantrel/mail/delivery/senders.hpp"
#include "vantrel/mail/store/chunks.hpp"
#include "vantrel/mail/store/content_records.hpp"
#include "vantrel/mail/store/key_packets.hpp"
#include "vantrel/mail/store/receive.hpp"
#include "vantrel/mail/store/tables.hpp"
#include "vantrel/net/endpoint.hpp"
#include "vantrel/net/frame_stream.hpp"
#include "vantrel/proto/text/id_text.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/testing/beside_test.hpp"
#include "vantrel/testing/child_process.hpp"
#include "vantrel/testing/delivery_world.hpp"
#include "vantrel/testing/device_host_config.hpp"
#include "vantrel/testing/eventually.hpp"
#include "vantrel/testing/hex.hpp"
#include "vantrel/testing/key_accounts.hpp"

namespace vantrel::mail {
namespace {

using namespace std::chrono_literals;
using proto::DeliveryFrame;
using testing::KeyAccount;
using testing::SealedAttachment;

// What Alice's side of one delivery saw.
struct Sent {
  std::optional<proto::Receipt> receipt;
  std::optional<proto::StatusCode> status;
  std::vector<proto::Digest32> served;  // the chunks served, in order
  bool broke = false;                   // the stream or the connection ended first
};

// One message of Alice's, ready to go: the header with its key packet, the content frames and
// the chunks of its attachments by digest.
struct Message {
  proto::MessageEnvelope header;
  std::vector<DeliveryFrame> content;
  std::map<proto::Digest32, proto::Bytes> chunks;
};

// Writes the header and the content (calling `after_content(i)` after the i-th content frame),
// serves every Want (calling `after_blob` after each chunk written), and reads the answer.
rt::awaitable<Sent> deliver(net::Connection connection, const Message* m, Duration timeout,
                            std::function<void(std::size_t)> after_content,
                            std::function<void()> after_blob) {
  Sent out;
  auto opened = co_await net::open_stream(connection);
  if (!opened) {
    out.broke = true;
    co_return out;
  }
  DeliveryStream s = frame_with_timeout(std::move(*opened), timeout);
  const DeliveryFrame head{DeliveryFrame::Message{m->header}};
  auto wrote = co_await write_delivery_frame(s, head);
  if (!wrote) {
    out.broke = true;
    co_return out;
  }
  for (std::size_t i = 0; i < m->content.size(); ++i) {
    auto w = co_await write_delivery_frame(s, m->content[i]);
    if (!w) {
      out.broke = true;
      co_return out;
    }
    if (after_content) after_content(i);
  }
  for (;;) {
    auto frame = co_await read_delivery_frame(s);
    if (!frame) {
      out.broke = true;
      co_return out;
    }
    if (auto* f = std::get_if<DeliveryFrame::Fetch>(&frame->kind)) {
      auto* want = std::get_if<proto::FetchWant>(&f->item.item);
      if (want == nullptr) {
        out.broke = true;
        co_return out;
      }
      for (const auto& d : want->ids.items()) {
        const DeliveryFrame blob = *proto::blob_frame(d, m->chunks.at(d));
        auto w = co_await write_delivery_frame(s, blob);
        if (!w) {
          out.broke = true;
          co_return out;
        }
        out.served.push_back(d);
        if (after_blob) after_blob();
      }
      continue;
    }
    if (std::holds_alternative<DeliveryFrame::End>(frame->kind)) continue;
    if (auto* r = std::get_if<DeliveryFrame::Receipt>(&frame->kind)) {
      out.receipt = *r->receipt;
    } else if (auto* st = std::get_if<DeliveryFrame::Status>(&frame->kind)) {
      out.status = st->code;
    } else {
      out.broke = true;
    }
    co_return out;
  }
}

// The single attachment of a complete inbox record, read back through its stored chunks.
std::optional<crypto::SecretBytes> read_back(store::Store& st, const proto::DeviceId& from,
                                             const Id16& message, const SealedAttachment& a) {
  auto record = load_inbox_record(st, content_row_id(from, message));
  if (!record || !record->has_value() || !(*record)->content_complete ||
      (*record)->attachment_items.items().size() != 1) {
    return std::nullopt;
  }
  auto t = start_chunk_tracker(st, store::ItemId{(*record)->attachment_items[0]}, a.ref);
  if (!t) return std::nullopt;
  crypto::SecretBytes out;
  if (!read_attachment_content(*t, st, out)) return std::nullopt;
  return out;
}

class DeliveryE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    alice_dir_ = store::testing::make_temp_dir();
    bob_dir_ = store::testing::make_temp_dir();
    alice_store_.emplace(*store::open_store(alice_dir_, master_.view()));
    alice_own_ = make_own_device_keys(
        std::shared_ptr<const crypto::DeviceKeySet>(&alice_.devices[0], [](auto*) {}),
        alice_.digest);
    bob_peer_ = *build_peer_device(bob_.entry(0), bob_.digest,
                                   std::vector<proto::PreKeyBundle>{bob_.bundle(0)});

    // Bob's store names Alice as a contact, her one device listed and confirmed.
    {
      auto bob_store = store::open_store(bob_dir_, master_.view());
      ASSERT_TRUE(bob_store.has_value());
      ContactKeyBook book;
      book.emplace(alice_.handle, alice_.key_entry(alice_.list(1, {0}), {0}));
      ContactsState state;
      proto::ContactRecord record;
      record.card = crypto::sign_contact_card(*alice_.root, alice_.text, "Alice", std::nullopt, {},
                                              testing::kKeyT0)
                        .value();
      record.fp_digest = alice_.digest;
      state.contacts.emplace(alice_.text, record);
      ASSERT_TRUE(save_contact_book(*bob_store, book, state).has_value());
    }
    conf_ = bob_dir_.parent_path() / (bob_dir_.filename().string() + ".conf");
    auto secrets = crypto::encode_device_secrets(bob_.devices[0]);
    ASSERT_TRUE(secrets.has_value());
    std::ofstream conf(conf_);
    conf << "master " << vantrel::testing::to_hex(master_.view()) << "\n"
         << "secrets " << vantrel::testing::to_hex(*secrets) << "\n"
         << "address " << bob_.text << "\n"
         << "digest " << vantrel::testing::to_hex(bob_.digest) << "\n";
    conf.close();

    std::array<std::uint8_t, 32> seed{};
    std::copy_n(alice_.devices[0].identity.seeds().data(), seed.size(), seed.begin());
    auto a = run(net::bind_endpoint(vantrel::testing::loopback_options(), seed,
                                    std::make_shared<vantrel::testing::AdmitEveryone>()));
    ASSERT_TRUE(a.has_value()) << "binding QUIC on 127.0.0.1";
    alice_endpoint_ = *a;
  }
  void TearDown() override {
    bob_host_.stop();
    if (alice_endpoint_) run(net::close_endpoint(*alice_endpoint_));
    alice_store_.reset();
    std::error_code ec;
    std::filesystem::remove_all(alice_dir_, ec);
    std::filesystem::remove_all(bob_dir_, ec);
    std::filesystem::remove(conf_, ec);
  }
  template <class T>
  T run(rt::awaitable<T> a) {
    return rt::block_on(runtime_.handle(), std::move(a));
  }

  // Starts Bob's device from its directory and connects Alice's device to it.
  void start_bob() {
    ASSERT_TRUE(bob_host_.start(
        {vantrel::testing::beside_test(VANTREL_DEVICE_HOST), bob_dir_.string(), conf_.string()},
        true));
    auto ready = bob_host_.read_line(20s);
    ASSERT_TRUE(ready.has_value()) << "the device host did not start";
    ASSERT_EQ(ready->rfind("ready ", 0), 0U) << *ready;
    const auto space = ready->find(' ', 6);
    const auto port = static_cast<std::uint16_t>(std::stoul(ready->substr(6, space - 6)));
    net::PeerAddr target = net::peer_addr_new(node_key_of(bob_.devices[0].identity.public_key()));
    target.direct.push_back(net::udp::endpoint(net::asio::ip::make_address("127.0.0.1"), port));
    auto c = run(net::open_connection(*alice_endpoint_, target));
    ASSERT_TRUE(c.has_value()) << "connecting to the device host";
    connection_ = *c;
  }
  // The event lines Bob's device wrote up to `want` (or 20 s).
  std::vector<std::string> bob_events_until(const std::string& want) {
    std::vector<std::string> lines;
    while (auto line = bob_host_.read_line(20s)) {
      lines.push_back(*line);
      if (line->rfind(want, 0) == 0) break;
    }
    return lines;
  }

  // With `padding` bytes of text after the first line.
  Message message(std::uint8_t n, std::vector<SealedAttachment> attachments,
                  std::size_t padding = 0) {
    Message m;
    std::vector<proto::AttachmentRef> refs;
    for (const auto& a : attachments) {
      refs.push_back(a.ref);
      for (std::size_t i = 0; i < a.chunks.size(); ++i) m.chunks[a.ref.chunks[i]] = a.chunks[i];
    }
    crypto::OutgoingMessage out;
    out.content.from = testing::mail_party(alice_.text);
    out.content.to = *proto::MailPartyList::from({testing::mail_party(bob_.text)});
    out.content.text_body =
        *proto::MailBody::copy("message " + std::to_string(n) + "\n" + std::string(padding, 'x'));
    out.content.time = testing::kKeyT0;
    out.content.attachments = *proto::AttachmentRefList::from(refs);
    proto::Id16 id{};
    id[0] = 0x45;
    id[15] = n;
    auto sealed =
        crypto::seal_message_content(std::move(out), alice_.devices[0].identity, alice_.id(0), id);
    if (!sealed) store::testing::fail_current_test("seal");
    const std::uint64_t now =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
    auto packet =
        make_key_packet(*alice_store_, alice_own_, bob_peer_, false, std::nullopt, *sealed, now);
    if (!packet) store::testing::fail_current_test("make_key_packet");
    m.header.message_id = sealed->envelope.message_id;
    m.header.sender_device = sealed->envelope.sender_device;
    m.header.content_nonce = sealed->envelope.content_nonce;
    m.header.content_size = static_cast<std::uint32_t>(sealed->envelope.sealed_content.size());
    m.header.sealed = *packet;
    m.header.ids_digest = crypto::attachment_lists_digest(refs);
    for (proto::ByteView piece : proto::content_pieces(sealed->envelope.sealed_content.view()))
      m.content.push_back(*proto::chunk_frame(piece));
    return m;
  }

  Sent send(const Message& m) {
    return run(deliver(connection_, &m, Duration::seconds(20), {}, {}));
  }
  // A delivery during which Bob's device is killed: Alice finds out by the deadline, 2 s here.
  Sent send_cut(const Message& m, std::function<void(std::size_t)> after_content,
                std::function<void()> after_blob) {
    return run(deliver(connection_, &m, Duration::seconds(2), std::move(after_content),
                       std::move(after_blob)));
  }
  bool verifies(const proto::Receipt& r, const Message& m) {
    return r.message_id == m.header.message_id && r.kind == proto::ReceiptKind::Delivered &&
           crypto::verify_receipt(r, bob_.id(0), bob_.devices[0].identity.public_key()).has_value();
  }

  // Bob's store, opened after his device stopped.
  std::size_t rows(const MailTable& table) {
    auto s = store::open_store(bob_dir_, master_.view());
    if (!s) return 0;
    auto ids = store::store_list_row_ids(*s, table.name);
    return ids ? ids->size() : 0;
  }
  // The attachment as Bob's store holds it, read back through its chunks.
  std::optional<crypto::SecretBytes> stored_attachment(const Message& m,
                                                       const SealedAttachment& a) {
    auto s = store::open_store(bob_dir_, master_.view());
    if (!s) return std::nullopt;
    return read_back(*s, m.header.sender_device, m.header.message_id, a);
  }

  crypto::Key32 master_ = store::testing::key_of(0x45);
  KeyAccount alice_ = KeyAccount::make("alice", 1);
  KeyAccount bob_ = KeyAccount::make("bob", 1);
  std::filesystem::path alice_dir_;
  std::filesystem::path bob_dir_;
  std::filesystem::path conf_;
  std::optional<store::Store> alice_store_;
  OwnDeviceKeys alice_own_;
  PeerDeviceKeys bob_peer_;
  rt::Runtime runtime_{rt::workers(2)};
  std::optional<net::Endpoint> alice_endpoint_;
  net::Connection connection_;
  vantrel::testing::ChildProcess bob_host_;
};

TEST_F(DeliveryE2e, AKilledReceiverFinishesTheDeliveryAfterItsRestart) {
  const SealedAttachment attachment = testing::seal_attachment(3 * 1024 * 1024, 0x31);
  const Message first = message(1, {attachment});
  start_bob();

  // Killed once Alice served the first attachment chunk: no receipt.
  const Sent cut = send_cut(first, {}, [this] { bob_host_.kill(); });
  EXPECT_FALSE(cut.receipt.has_value());
  EXPECT_FALSE(cut.status.has_value());
  EXPECT_GE(cut.served.size(), 1U);  // the writes after the kill were only buffered

  // Restarted from the same directory, the same delivery (its key packet byte for byte) is
  // finished: the message is stored once, only the chunks not yet stored are asked for, and the
  // receipt verifies.
  start_bob();
  const Sent retried = send(first);
  ASSERT_TRUE(retried.receipt.has_value())
      << "status " << (retried.status ? retried.status->code : -1);
  EXPECT_TRUE(verifies(*retried.receipt, first));
  EXPECT_LE(retried.served.size(), attachment.chunks.size());
  const auto events = bob_events_until("received");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(),
            "received " + alice_.text + " " + proto::id16_to_hex(first.header.message_id));

  // The same delivery again gets the same receipt time and is not announced again.
  const Sent repeat = send(first);
  ASSERT_TRUE(repeat.receipt.has_value());
  EXPECT_EQ(repeat.receipt->issued_at, retried.receipt->issued_at);

  // A second message opens with the session the first one started.
  const Message second = message(2, {});
  const Sent next = send(second);
  ASSERT_TRUE(next.receipt.has_value());
  EXPECT_TRUE(verifies(*next.receipt, second));
  const auto later = bob_events_until("received");
  for (const auto& line : later) {
    EXPECT_NE(line, "received " + alice_.text + " " + proto::id16_to_hex(first.header.message_id));
  }

  bob_host_.stop();
  EXPECT_EQ(rows(tables::kInbox), 2U);
  EXPECT_EQ(rows(tables::kAttachmentChunk), attachment.chunks.size());
  auto read = stored_attachment(first, attachment);
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(
      std::equal(read->begin(), read->end(), attachment.plain.begin(), attachment.plain.end()));
}

TEST_F(DeliveryE2e, AReceiverKilledDuringTheContentStoresNothingAndTakesTheRetry) {
  const SealedAttachment attachment = testing::seal_attachment(100'000, 0x32);
  // Two content frames: the text is 1.5 MiB.
  const Message first = message(1, {attachment}, 1536 * 1024);
  ASSERT_EQ(first.content.size(), 2U);
  start_bob();
  const Sent cut = send_cut(first,
                            [this](std::size_t i) {
                              if (i == 0) bob_host_.kill();
                            },
                            {});
  EXPECT_FALSE(cut.receipt.has_value());
  start_bob();
  const Sent retried = send(first);
  ASSERT_TRUE(retried.receipt.has_value())
      << "status " << (retried.status ? retried.status->code : -1);
  EXPECT_TRUE(verifies(*retried.receipt, first));
  EXPECT_EQ(retried.served.size(), 1U);
  bob_host_.stop();
  EXPECT_EQ(rows(tables::kInbox), 1U);
  EXPECT_EQ(rows(tables::kAttachmentChunk), 1U);
}

// Bob's device dies at the first sync of its store's log after the delivery's commits were
// written: no receipt went out, so Alice still holds the message and retries; the restarted
// device answers the retry with a receipt and holds the message once.
TEST_F(DeliveryE2e, AReceiverKilledBetweenItsCommitAndTheSyncSendsNoReceiptAndTakesTheRetryOnce) {
  std::string plain_conf;
  {
    std::ifstream in(conf_);
    plain_conf.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::ofstream(conf_) << plain_conf << "kill_before_sync 1\n";
  const Message first = message(1, {});
  start_bob();
  const Sent cut = send_cut(first, {}, {});
  EXPECT_FALSE(cut.receipt.has_value());
  EXPECT_FALSE(cut.status.has_value());
  bob_host_.stop();
  // The receive transaction was written (the kernel kept its pages) and never answered.
  EXPECT_EQ(rows(tables::kInbox), 1U);

  std::ofstream(conf_) << plain_conf;
  start_bob();
  const Sent retried = send(first);
  ASSERT_TRUE(retried.receipt.has_value())
      << "status " << (retried.status ? retried.status->code : -1);
  EXPECT_TRUE(verifies(*retried.receipt, first));
  bob_host_.stop();
  EXPECT_EQ(rows(tables::kInbox), 1U);
}

// ---- two accounts' engines: the first message from A to both of B's devices ------------------

using vantrel::testing::DeliveryWorld;
using vantrel::testing::Dev;

// The received messages' ids an engine announced so far (drained from `events`).
struct ReceivedLog {
  EngineEventReceiver events;
  std::vector<std::string> senders;
  std::vector<Id16> items;
  void drain() {
    while (auto e = events.try_recv()) {
      if (const auto* r = e->get<engine_event::Received>()) {
        senders.push_back(r->sender);
        items.push_back(r->item);
      }
    }
  }
};

TEST(FirstMessageE2e, AMessageWithA3MiBAttachmentReachesBothDevicesOfTheContact) {
  vantrel::testing::WorldOptions options;
  options.inbound_exchange = true;
  options.exchange_timeout = Duration::seconds(20);
  DeliveryWorld w(options);
  // Besides the announced reaches, A1 knows where each of B's devices was reached, so each key is
  // dialled at its own address first (a wrong guess holds the key for a while).
  w.reach_both_of_b();
  ReceivedLog b1{subscribe(*w.engine(Dev::B1)), {}, {}};
  ReceivedLog b2{subscribe(*w.engine(Dev::B2)), {}, {}};

  // A1 keeps the attachment's sealed chunks under one item and queues the message to B.
  const SealedAttachment attachment = testing::seal_attachment(3 * 1024 * 1024, 0x51);
  store::ItemId item{};
  {
    auto guard = w.engine(Dev::A1)->store->lock_blocking();
    item = store::store_create_item_txn(*guard).value();
    for (std::size_t i = 0; i < attachment.chunks.size(); ++i) {
      ASSERT_TRUE(store_attachment_chunk(*guard, item, static_cast<std::uint32_t>(i),
                                         attachment.ref.chunks[i], attachment.chunks[i]));
    }
  }
  crypto::OutgoingMessage m;
  m.content.from = testing::mail_party(w.address(Dev::A1));
  m.content.to = *proto::MailPartyList::from({testing::mail_party(w.address(Dev::B1))});
  m.content.text_body = *proto::MailBody::copy("the first message");
  m.content.attachments = *proto::AttachmentRefList::from({attachment.ref});
  auto queued = w.run(enqueue_outgoing_message(w.engine(Dev::A1), std::move(m), {item.bytes},
                                               std::nullopt, w.address(Dev::A1)));
  ASSERT_TRUE(queued.has_value()) << delivery_error_name(queued.error());
  const Id16 id = *queued;

  // Both of B's devices take it (message step, then the device reach), and A's recipient goes
  // to delivered with its reach complete.
  const auto a1 = w.engine(Dev::A1);
  const bool done = vantrel::testing::eventually(
      [&] {
        b1.drain();
        b2.drain();
        if (b1.items.empty() || b2.items.empty()) return false;
        auto state = a1->mail_state->lock_blocking();
        auto entry = state->outbox.find(id);
        if (entry == state->outbox.end()) return false;
        return std::holds_alternative<proto::RecipientDelivered>(
                   entry->second.recipients.at(0).status) &&
               entry->second.reaches.at(0).done;
      },
      60s);
  ASSERT_TRUE(done) << "B1 " << b1.items.size() << ", B2 " << b2.items.size();
  // The first pass delivered: the key packets made when the message was queued opened (they
  // carry the account's user digest), so no pass was refused and the peer has no back-off.
  {
    const std::lock_guard lock(a1->backoff_mutex);
    auto b = a1->backoffs.find(w.address(Dev::B1));
    EXPECT_TRUE(b == a1->backoffs.end() || b->second.attempts == 0);
  }
  for (ReceivedLog* log : {&b1, &b2}) {
    EXPECT_EQ(log->items, std::vector<Id16>{id});
    EXPECT_EQ(log->senders, std::vector<std::string>{w.address(Dev::A1)});
  }
  for (Dev d : {Dev::B1, Dev::B2}) {
    SCOPED_TRACE(vantrel::testing::dev_name(d));
    auto guard = w.engine(d)->store->lock_blocking();
    auto read = read_back(*guard, w.id(Dev::A1), id, attachment);
    ASSERT_TRUE(read.has_value());
    EXPECT_TRUE(
        std::equal(read->begin(), read->end(), attachment.plain.begin(), attachment.plain.end()));
  }
}

// B1 is the device host, killed once A1's engine reported sending past the content (the first
// attachment chunk went out) and restarted from its directory on the same port (another one,
// announced, when that port was taken meanwhile); A1's next pass finishes the delivery.
TEST(FirstMessageE2e, AReceiverKilledDuringThePullTakesTheNextPass) {
  vantrel::testing::WorldOptions options;
  options.inbound_exchange = true;
  options.scripted = {Dev::B1};  // the world's B1 is not used: the host plays it
  options.exchange_timeout = Duration::seconds(3);
  DeliveryWorld w(options);
  const auto a1 = w.engine(Dev::A1);
  install_send_pass(*a1);

  const auto dir = store::testing::make_temp_dir();
  const auto conf = dir.parent_path() / (dir.filename().string() + ".conf");
  const crypto::Key32 master = store::testing::key_of(0x46);
  {
    auto st = store::open_store(dir, master.view());
    ASSERT_TRUE(st.has_value());
    (void)testing::contacts_naming(*st, w.account(Dev::A1));
    // The engine's wall clock is the world's.
    auto lines = vantrel::testing::device_host_config(master, *w.keys(Dev::B1), w.address(Dev::B1),
                                                      w.account(Dev::B1).digest, engine_now(*a1));
    ASSERT_TRUE(lines.has_value());
    std::ofstream out(conf);
    out << *lines;
  }
  vantrel::testing::ChildProcess host;
  std::uint16_t port = 0;
  // The host started on the port `bind` names (none: a free one), `port` then the one it bound.
  const auto start_host = [&](std::optional<std::uint16_t> bind) {
    if (bind) {
      std::ofstream out(conf, std::ios::app);
      out << "port " << *bind << "\n";
    }
    if (!host.start(
            {vantrel::testing::beside_test(VANTREL_DEVICE_HOST), dir.string(), conf.string()},
            true))
      return false;
    auto ready = host.read_line(20s);
    if (!ready || ready->rfind("ready ", 0) != 0) return false;
    port = static_cast<std::uint16_t>(std::stoul(ready->substr(6, ready->find(' ', 6) - 6)));
    return true;
  };
  ASSERT_TRUE(start_host(std::nullopt));
  // B1's reach as A1 learns it from an announcement: the host's port.
  const auto announce = [&] {
    net::PeerAddr target = net::peer_addr_new(w.key(Dev::B1));
    target.direct.push_back(net::udp::endpoint(net::asio::ip::make_address("127.0.0.1"), port));
    note_announced_reach(*a1, w.address(Dev::B1), reach_record_of(target));
  };
  announce();

  const SealedAttachment attachment = testing::seal_attachment(3 * 1024 * 1024, 0x52);
  store::ItemId item{};
  {
    auto guard = a1->store->lock_blocking();
    item = store::store_create_item_txn(*guard).value();
    for (std::size_t i = 0; i < attachment.chunks.size(); ++i) {
      ASSERT_TRUE(store_attachment_chunk(*guard, item, static_cast<std::uint32_t>(i),
                                         attachment.ref.chunks[i], attachment.chunks[i]));
    }
  }
  auto events = subscribe(*a1);
  crypto::OutgoingMessage m;
  m.content.from = testing::mail_party(w.address(Dev::A1));
  m.content.to = *proto::MailPartyList::from({testing::mail_party(w.address(Dev::B1))});
  m.content.text_body = *proto::MailBody::copy("through a crash");
  m.content.attachments = *proto::AttachmentRefList::from({attachment.ref});
  auto queued = w.run(
      enqueue_outgoing_message(a1, std::move(m), {item.bytes}, std::nullopt, w.address(Dev::A1)));
  ASSERT_TRUE(queued.has_value()) << delivery_error_name(queued.error());
  const Id16 id = *queued;

  // The kill, once the progress shows the content and a chunk out; then the failed pass ends.
  std::size_t delivered = 0;
  const auto watch = [&](std::uint8_t kill_at, std::chrono::seconds within = 30s) {
    return vantrel::testing::eventually(
        [&] {
          while (auto e = events.try_recv()) {
            const auto* st = e->get<engine_event::Status>();
            if (st == nullptr || st->item != id) continue;
            if (std::holds_alternative<proto::RecipientDelivered>(st->status)) ++delivered;
            const auto* p = std::get_if<proto::RecipientDelivering>(&st->status);
            if (kill_at != 0 && p != nullptr && p->progress >= kill_at) return true;
          }
          return kill_at == 0 && delivered > 0;
        },
        within);
  };
  ASSERT_TRUE(watch(30));
  host.kill();
  ASSERT_TRUE(vantrel::testing::eventually([&] {
    const std::lock_guard lock(a1->sender_mutex);
    return a1->senders.empty();
  }));
  EXPECT_EQ(delivered, 0U);

  // The restart binds the killed host's port. Another test's endpoint, bound to a free port
  // meanwhile, can have taken it; the host then comes back on a free port of its own, announced
  // as B1's new reach.
  if (!start_host(port)) {
    host.kill();
    ASSERT_TRUE(start_host(0));
    announce();
  }
  // The connection to the killed process is still registered (QUIC has not noticed yet): it is
  // closed here, as its idle time-out would, so the next pass dials the restarted device.
  if (auto dead = live_connection_for(*a1, {w.key(Dev::B1)})) {
    w.run(net::close_with_notice(*dead, 0));
  }
  // The next pass finishes the delivery. On a loaded machine a pass can still meet the
  // exchange's short time-out (3 s, which ends the killed pass quickly) while the restarted host
  // loads its store; the engine's retry would then run another, and so does the test, each pass
  // awaited, under a generous deadline.
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  bool arrived = false;
  while (!arrived && std::chrono::steady_clock::now() < deadline) {
    (void)w.run(send_queued(a1, w.address(Dev::B1)));
    arrived = watch(0, 5s);
  }
  ASSERT_TRUE(arrived);
  EXPECT_EQ(delivered, 1U);
  const auto lines = [&] {
    std::vector<std::string> out;
    while (auto line = host.read_line(5s)) {
      out.push_back(*line);
      if (line->rfind("received", 0) == 0) break;
    }
    return out;
  }();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "received " + w.address(Dev::A1) + " " + proto::id16_to_hex(id));
  host.stop();

  std::optional<store::Store> st;
  if (auto opened = store::open_store(dir, master.view())) st.emplace(std::move(*opened));
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(store::store_list_row_ids(*st, tables::kInbox.name)->size(), 1U);
  EXPECT_EQ(store::store_list_row_ids(*st, tables::kAttachmentChunk.name)->size(),
            attachment.chunks.size());
  auto read = read_back(*st, w.id(Dev::A1), id, attachment);
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(
      std::equal(read->begin(), read->end(), attachment.plain.begin(), attachment.plain.end()));
  st.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::remove(conf, ec);
}

}  // namespace
}  // namespace vantrel::mail
