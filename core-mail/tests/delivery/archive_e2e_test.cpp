// An archived account's mail over QUIC on 127.0.0.1 with the archive node double: the copies of
// what A1 sends and receives reach the node, are opened there and acknowledged, and leave A1's
// store, also when the node or A1 is killed (SIGKILL) on the way and started again; while a copy
// is overdue A1 answers incoming mail with Busy, and B1's retry gets through once the gate opens.

#include "vantrel/mail/delivery/connections.hpp"
#include "vantrel/runtime/asio.hpp"

#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/peer_accounts.hpp"
#include "support/sealed_attachment.hpp"
#include "vantrel/crypto/device/device_keys.hpp"
#include "vantrel/crypto/identity/org_binding.hpp"
#include "vantrel/mail/delivery/archive_copy_task.hpp"
#include "vantrel/mail/delivery/archive_gate.hpp"
#include "vantrel/mail/delivery/archive_proof.hpp"
#include "vantrel/mail/delivery/delivery_loop.hpp"
#include "vantrel/mail/delivery/org_policy.hpp"
#include "vantrel/mail/delivery/send_entry.hpp"
#include "vantrel/mail/delivery/send_pass.hpp"
#include "vantrel/mail/delivery/senders.hpp"
#include "vantrel/mail/store/app_state.hpp"
#include "vantrel/mail/store/chunks.hpp"
#include "vantrel/proto/org/archive.hpp"
#include "vantrel/store/store.hpp"
#include "vantrel/testing/archive_node_double.hpp"
#include "vantrel/testing/beside_test.hpp"
#include "vantrel/testing/child_process.hpp"
#include "vantrel/testing/delivery_world.hpp"
#include "vantrel/testing/device_host_config.hpp"
#include "vantrel/testing/eventually.hpp"
#include "vantrel/testing/fixed_identity.hpp"
#include "vantrel/testing/hex.hpp"
#include "vantrel/testing/key_accounts.hpp"
#include "vantrel/testing/store_fixture.hpp"

namespace vantrel::mail {
namespace {

using namespace std::chrono_literals;
using mail::testing::kKeyT0;
using mail::testing::SealedAttachment;
using vantrel::testing::ArchiveNodeDouble;
using vantrel::testing::DeliveryWorld;
using vantrel::testing::Dev;

std::array<std::uint8_t, 32> e2e_org() {
  std::array<std::uint8_t, 32> o{};
  o.fill(0x2C);
  return o;
}

class ArchiveE2eTest : public ::testing::Test {
 protected:
  // In a test named "DeviceHost..." the world's A1 is not used: a device host plays it.
  ArchiveE2eTest() : w_{options(hosted_a1())} {}
  static bool hosted_a1() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return info != nullptr && std::string_view(info->name()).starts_with("DeviceHost");
  }
  static vantrel::testing::WorldOptions options(bool host_a1) {
    vantrel::testing::WorldOptions o;
    o.inbound_exchange = true;
    o.exchange_timeout = Duration::seconds(20);
    if (host_a1) o.scripted = {Dev::A1};
    return o;
  }
  void SetUp() override {
    for (Dev d : vantrel::testing::kAllDevs) {
      if (w_.engine(d)) install_send_pass(*w_.engine(d));
    }
    if (a1()) {
      // B1 knows where A1 listens and nothing of A2, so B1's mail for the account reaches A1 (the
      // archived device) and not whichever device answers first.
      for (Dev to : {Dev::A2, Dev::B1, Dev::B2}) w_.learn(Dev::A1, to);
      w_.learn(Dev::B1, Dev::A1);
      for (Dev d : {Dev::B1, Dev::B2}) {
        note_reached_reach(*a1(), w_.address(d), w_.key(d), w_.reach(d));
      }
      note_reached_reach(*w_.engine(Dev::B1), w_.address(Dev::A1), w_.key(Dev::A1),
                         w_.reach(Dev::A1));
    }
    ArchiveNodeDouble::Options o;
    o.org_id = e2e_org();
    o.hold_clock = w_.hold_clock();
    node_ = w_.run(ArchiveNodeDouble::start(std::move(o)));
  }
  void TearDown() override { w_.run(node_->stop()); }

  const EngineHandle& a1() { return w_.engine(Dev::A1); }

  // The engine's delivery loop, as a session runs it: back-offs and retries come due on their own.
  void run_delivery_loop(Dev d) {
    loops_.push_back(w_.handle().spawn("delivery_loop", delivery_loop(w_.engine(d), std::nullopt)));
  }

  // A1's archive proof under the node's organisation, in its stored form.
  proto::Bytes proof_bytes() {
    auto& alice = w_.account(Dev::A1);
    static const crypto::IdentityKey org_key = vantrel::testing::fixed_identity(61);
    auto by_org = crypto::sign_org_binding(org_key, proto::MailAddress{"j.doe", "example.org"},
                                           alice.address, kKeyT0 - 100, kKeyT0 + 86'400 * 300)
                      .value();
    auto binding =
        crypto::countersign_org_binding(*alice.root, alice.address, std::move(by_org)).value();
    proto::ArchiveProof p;
    p.org_id = e2e_org();
    p.archive_key = alice.root->public_key();
    p.proof = proto::encode_versioned(binding).value();
    p.devices = alice.list(1, {0, 1});
    return archive_proof_to_bytes(p).value();
  }

  // A1 archived under the node's organisation (the in-process node's card unless another is
  // given): its proof stored, the policy applied.
  void archive_a1(std::optional<proto::ArchiveNodeCard> card = std::nullopt) {
    {
      auto st = a1()->store->lock_blocking();
      ASSERT_TRUE(put_app_state(*st, app_state_row(proto::kArchiveProofRowByte), proof_bytes()));
    }
    OrgPolicyInputs in;
    in.policy.emplace();
    in.policy->archive.enabled = true;
    in.policy->archive.node = card ? *card : node_->card();
    in.policy->archive.keep_days = 90;
    in.org_id = e2e_org();
    in.org_name = "Example Org";
    in.own_address = w_.address(Dev::A1);
    ASSERT_TRUE(w_.run(apply_org_policy(a1(), std::move(in))));
    ASSERT_TRUE(a1()->archive_binding.get_blocking());
  }

  // A text message with one attachment from `from` to `to`, its chunks stored first.
  Id16 send(Dev from, Dev to, const std::string& text, const SealedAttachment& attachment) {
    const auto& e = w_.engine(from);
    store::ItemId item{};
    {
      auto guard = e->store->lock_blocking();
      item = store::store_create_item_txn(*guard).value();
      for (std::size_t i = 0; i < attachment.chunks.size(); ++i) {
        EXPECT_TRUE(store_attachment_chunk(*guard, item, static_cast<std::uint32_t>(i),
                                           attachment.ref.chunks[i], attachment.chunks[i]));
      }
    }
    crypto::OutgoingMessage m;
    m.content.from = mail::testing::mail_party(w_.address(from));
    m.content.to = *proto::MailPartyList::from({mail::testing::mail_party(w_.address(to))});
    m.content.text_body = *proto::MailBody::copy(text);
    m.content.attachments = *proto::AttachmentRefList::from({attachment.ref});
    auto queued = w_.run(
        enqueue_outgoing_message(e, std::move(m), {item.bytes}, std::nullopt, w_.address(from)));
    EXPECT_TRUE(queued) << delivery_error_name(queued.error());
    return queued.value_or(Id16{});
  }

  std::size_t stored_copies() {
    auto st = a1()->store->lock_blocking();
    return list_archive_copies(*st).value().size();
  }
  std::size_t queued_copies() {
    const std::lock_guard lock(a1()->archive_queue->mutex);
    return a1()->archive_queue->entries.size();
  }

  DeliveryWorld w_;
  std::shared_ptr<ArchiveNodeDouble> node_;
  std::vector<rt::TaskHandle<void>> loops_;
};

// The node double in a process of its own, started again on the port it had.
class NodeProcess {
 public:
  // "ready <port> <card text>"; false when the host did not start.
  bool start(bool silent) {
    std::vector<std::string> argv{vantrel::testing::beside_test(VANTREL_ARCHIVE_NODE_HOST),
                                  vantrel::testing::to_hex(e2e_org()), std::to_string(port_)};
    if (silent) argv.emplace_back("silent");
    if (!host_.start(argv, true)) return false;
    auto ready = host_.read_line(std::chrono::seconds(20));
    if (!ready || ready->rfind("ready ", 0) != 0) return false;
    const auto space = ready->find(' ', 6);
    port_ = static_cast<std::uint16_t>(std::stoul(ready->substr(6, space - 6)));
    auto card = proto::read_archive_node_text(ready->substr(space + 1));
    if (!card) return false;
    card_ = std::move(*card);
    return true;
  }
  // The next "copy <seq> <signature> <opened> <answer>" line's fields, or none within 60 s.
  std::optional<std::vector<std::string>> next_copy() {
    while (auto line = host_.read_line(std::chrono::seconds(60))) {
      if (line->rfind("copy ", 0) != 0) continue;
      std::vector<std::string> fields;
      std::istringstream in(line->substr(5));
      for (std::string f; in >> f;) fields.push_back(f);
      return fields;
    }
    return std::nullopt;
  }
  void kill() { host_.kill(); }
  // Stops the node; answers how many more copies it had read.
  std::size_t stop() {
    host_.write_line("quit");
    std::size_t more = 0;
    while (auto line = host_.read_line(std::chrono::seconds(20))) {
      if (line->rfind("copy ", 0) == 0) ++more;
    }
    host_.stop();
    return more;
  }
  const proto::ArchiveNodeCard& card() const { return card_; }

 private:
  vantrel::testing::ChildProcess host_;
  std::uint16_t port_ = 0;
  proto::ArchiveNodeCard card_;
};

using ArchiveCopyE2e = ArchiveE2eTest;

TEST_F(ArchiveCopyE2e, EverySentAndReceivedMessageReachesTheNodeByteForByteAndIsConfirmed) {
  archive_a1();
  struct Sent {
    Dev from;
    std::string text;
    SealedAttachment attachment;
  };
  std::vector<Sent> sent;
  for (std::uint8_t i = 0; i < 3; ++i) {
    sent.push_back({Dev::A1, "from alice " + std::to_string(i),
                    mail::testing::seal_attachment(200'000 + i * 1'000, 0x61 + i)});
    sent.push_back({Dev::B1, "from bob " + std::to_string(i),
                    mail::testing::seal_attachment(150'000 + i * 1'000, 0x71 + i)});
  }
  for (const auto& s : sent) {
    send(s.from, s.from == Dev::A1 ? Dev::B1 : Dev::A1, s.text, s.attachment);
  }
  // Six copies (three sent, three received) acknowledged, none left in A1's store or queue.
  const bool done = vantrel::testing::eventually(
      [&] {
        return node_->copies_acked() >= sent.size() && stored_copies() == 0 && queued_copies() == 0;
      },
      90s);
  ASSERT_TRUE(done) << node_->copies_acked() << " acked, " << stored_copies() << " stored";
  EXPECT_EQ(queued_copies(), 0u);
  // The proof went first, once; each copy was opened and signed by A1's device.
  EXPECT_EQ(node_->proofs().size(), 1u);
  const auto got = node_->received();
  ASSERT_EQ(got.size(), sent.size());
  for (const auto& s : sent) {
    SCOPED_TRACE(s.text);
    const auto it = std::find_if(got.begin(), got.end(), [&](const auto& c) {
      return c.message && c.message->core.text_body.view() == s.text;
    });
    ASSERT_NE(it, got.end());
    EXPECT_TRUE(it->signature_ok);
    EXPECT_EQ(it->message->folder, s.from == Dev::A1 ? "sent" : "inbox");
    ASSERT_EQ(it->message->core.attachments.size(), 1u);
    EXPECT_EQ(it->message->core.attachments[0], s.attachment.ref);
    // A sent message's attachment travels in full; a received one's when it was pulled already.
    ASSERT_EQ(it->message->extra_parts.size(), 1u);
    if (s.from == Dev::A1) {
      ASSERT_TRUE(it->message->extra_parts[0]);
    }
    if (it->message->extra_parts[0]) {
      EXPECT_EQ(*it->message->extra_parts[0], s.attachment.plain);
    }
  }
}

// The node, a process of its own, answers nothing to the first copy and is killed while A1 waits
// for the Ack; started again on its port it knows A1 no more: A1's next pass presents the proof,
// sends the copy again, and it is confirmed.
TEST_F(ArchiveCopyE2e, ANodeKilledAfterTakingACopyGetsItAgainOnceItRestarts) {
  NodeProcess node;
  ASSERT_TRUE(node.start(true)) << "the archive node host did not start";
  archive_a1(node.card());
  run_delivery_loop(Dev::A1);
  send(Dev::A1, Dev::B1, "through a node crash", mail::testing::seal_attachment(50'000, 0x33));
  const auto first = node.next_copy();
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->size(), 4u);
  EXPECT_EQ((*first)[3], "silent");
  node.kill();
  EXPECT_EQ(queued_copies(), 1u);
  EXPECT_EQ(stored_copies(), 1u);

  ASSERT_TRUE(node.start(false));
  const auto again = node.next_copy();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, (std::vector<std::string>{(*first)[0], "1", "1", "ack"}));
  EXPECT_TRUE(vantrel::testing::eventually(
      [&] { return queued_copies() == 0 && stored_copies() == 0; }, 60s));
  EXPECT_EQ(node.stop(), 0u);
}

// A1 runs in the device host. The node refuses it while B1's two messages arrive, so both copies
// wait in A1's store and queue; A1 is killed and started again from its directory, and once the
// node lets it in, both copies come back from the store and reach the node, each once.
TEST_F(ArchiveCopyE2e, DeviceHostKilledWithTwoCopiesQueuedDeliversBothOnceAfterItsRestart) {
  const auto b1 = w_.engine(Dev::B1);
  node_->refuse_key(w_.key(Dev::A1));
  const auto dir = store::testing::make_temp_dir();
  const auto conf = dir.parent_path() / (dir.filename().string() + ".conf");
  const crypto::Key32 master = store::testing::key_of(0x47);
  {
    auto st = store::open_store(dir, master.view());
    ASSERT_TRUE(st.has_value());
    (void)mail::testing::contacts_naming(*st, w_.account(Dev::B1));
    ASSERT_TRUE(put_app_state(*st, app_state_row(proto::kArchiveProofRowByte), proof_bytes()));
    auto lines =
        vantrel::testing::device_host_config(master, *w_.keys(Dev::A1), w_.address(Dev::A1),
                                             w_.account(Dev::A1).digest, engine_now(*b1));
    ASSERT_TRUE(lines.has_value());
    std::ofstream out(conf);
    out << *lines << "archive_org " << vantrel::testing::to_hex(e2e_org()) << "\n"
        << "archive_node " << proto::encode_archive_node_text(node_->card()).value() << "\n";
  }
  vantrel::testing::ChildProcess host;
  std::uint16_t port = 0;
  // Starts the host (on its earlier port after the first start); answers the copies it restored.
  const auto start_host = [&]() -> std::optional<std::size_t> {
    if (port != 0) {
      std::ofstream out(conf, std::ios::app);
      out << "port " << port << "\n";
    }
    if (!host.start(
            {vantrel::testing::beside_test(VANTREL_DEVICE_HOST), dir.string(), conf.string()},
            true))
      return std::nullopt;
    std::optional<std::size_t> restored;
    while (auto line = host.read_line(20s)) {
      if (line->rfind("restored ", 0) == 0) restored = std::stoul(line->substr(9));
      if (line->rfind("ready ", 0) != 0) continue;
      port = static_cast<std::uint16_t>(std::stoul(line->substr(6, line->find(' ', 6) - 6)));
      return restored;
    }
    return std::nullopt;
  };
  // The host's lines up to the first one that starts with `want`: none when it never came. The
  // lines passed over are kept for a failure's message.
  std::string passed_over;
  const auto until = [&](const std::string& want) -> std::optional<std::string> {
    while (auto line = host.read_line(60s)) {
      if (line->rfind(want, 0) == 0) return line;
      passed_over += *line + "\n";
    }
    return std::nullopt;
  };
  const auto archive_state = [&] {
    host.write_line("archive");
    return until("archive ").value_or("none");
  };
  ASSERT_EQ(start_host(), std::optional<std::size_t>(0));
  net::PeerAddr target = net::peer_addr_new(w_.key(Dev::A1));
  target.direct.push_back(net::udp::endpoint(net::asio::ip::make_address("127.0.0.1"), port));
  note_announced_reach(*b1, w_.address(Dev::A1), reach_record_of(target));

  std::map<std::string, Id16> sent;
  for (const std::string text : {"first of two", "second of two"}) {
    sent[text] = send(Dev::B1, Dev::A1, text, mail::testing::seal_attachment(10'000, 0x44));
    ASSERT_TRUE(until("received ").has_value()) << text;
  }
  ASSERT_TRUE(vantrel::testing::eventually([&] { return archive_state() == "archive 2 2"; }, 30s));
  EXPECT_TRUE(node_->received().empty());
  host.kill();

  node_->unrefuse_key(w_.key(Dev::A1));
  ASSERT_EQ(start_host(), std::optional<std::size_t>(2));
  passed_over.clear();
  ASSERT_TRUE(until("archive_copied ").has_value())
      << passed_over << node_->proofs().size() << " proofs, " << node_->connections()
      << " connections at the node";
  ASSERT_TRUE(until("archive_copied ").has_value()) << passed_over;
  EXPECT_EQ(archive_state(), "archive 0 0");
  host.stop();
  // Each message once, opened and signed by A1's device.
  const auto got = node_->received();
  EXPECT_EQ(node_->copies_acked(), 2u);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[0].header.seq, got[1].header.seq);
  for (const auto& [text, id] : sent) {
    SCOPED_TRACE(text);
    const auto n = std::count_if(got.begin(), got.end(), [&](const auto& c) {
      return c.signature_ok && c.message && c.message->core.text_body.view() == text;
    });
    EXPECT_EQ(n, 1);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::remove(conf, ec);
}

using ArchiveGateReceiveE2e = ArchiveE2eTest;

TEST_F(ArchiveGateReceiveE2e, AnOverdueCopyHoldsIncomingMailUntilTheNodeHasIt) {
  // The node refuses A1 until the test lets it in; a copy queued a day and a second ago is
  // overdue, so B1's message is answered Busy and not stored.
  node_->refuse_key(w_.key(Dev::A1));
  archive_a1();
  {
    auto& keys = w_.account(Dev::A1).devices[0];
    const ArchiveSigner signer{&keys.identity, w_.id(Dev::A1), w_.address(Dev::A1)};
    proto::ArchivedMessage m;
    m.kind = 1;
    m.folder = "sent";
    m.account = w_.address(Dev::A1);
    m.core.text_body = proto::MailBody::copy("before").value();
    MailResult<QueuedArchiveCopy> q = [&] {
      auto st = a1()->store->lock_blocking();
      return queue_archive_copy(*st, node_->settings(), signer, m, ArchiveDirection::Sent,
                                kKeyT0 - 86'401);
    }();
    ASSERT_TRUE(q);
    archive_queue_put(*a1(), q->seq, *q);
  }
  auto received = subscribe(*a1());
  // B1 retries as a session's engine does: its delivery loop restarts the sender once the
  // back-off after Busy comes due.
  run_delivery_loop(Dev::B1);
  const Id16 id = send(Dev::B1, Dev::A1, "held", mail::testing::seal_attachment(10'000, 0x42));
  const auto b1 = w_.engine(Dev::B1);
  std::size_t arrivals = 0;
  auto taken = [&] {
    while (auto e = received.try_recv()) {
      const auto* r = e->get<engine_event::Received>();
      if (r != nullptr && r->item == id) ++arrivals;
    }
    return arrivals > 0;
  };
  auto delivered = [&] {
    auto state = b1->mail_state->lock_blocking();
    auto entry = state->outbox.find(id);
    return entry != state->outbox.end() &&
           std::holds_alternative<proto::RecipientDelivered>(entry->second.recipients.at(0).status);
  };
  ASSERT_TRUE(vantrel::testing::eventually(
      [&] {
        const std::lock_guard lock(b1->backoff_mutex);
        auto b = b1->backoffs.find(w_.address(Dev::A1));
        return b != b1->backoffs.end() && b->second.attempts >= 1;
      },
      30s));
  EXPECT_FALSE(taken());
  EXPECT_FALSE(delivered());
  // The node lets A1 in: the backlog goes out, confirmed once, and the gate opens.
  node_->unrefuse_key(w_.key(Dev::A1));
  w_.run([](EngineHandle e) -> rt::awaitable<void> {
    archive_state_reset(*e);
    co_return;
  }(a1()));
  ASSERT_TRUE(vantrel::testing::eventually([&] { return queued_copies() == 0; }, 30s));
  EXPECT_EQ(node_->copies_acked(), 1u);
  EXPECT_EQ(stored_copies(), 0u);
  // With the backlog at the node the gate lets mail in again, and B1's next retry is taken:
  // the message arrives once, and its own copy follows the backlog to the node.
  auto gate = w_.run(archive_state_snapshot(*a1()));
  EXPECT_TRUE(gate.has_value());
  ASSERT_TRUE(vantrel::testing::eventually([&] { return delivered(); }, 60s));
  ASSERT_TRUE(vantrel::testing::eventually(
      [&] { return node_->copies_acked() == 2 && queued_copies() == 0; }, 30s));
  // B1 can record the delivery before A1's arrival event reaches this test: wait for it.
  ASSERT_TRUE(vantrel::testing::eventually(taken, 30s));
  EXPECT_EQ(arrivals, 1u);
}

}  // namespace
}  // namespace vantrel::mail
