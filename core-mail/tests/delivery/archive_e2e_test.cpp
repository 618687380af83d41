// An archived account's mail over QUIC on 127.0.0.1 with the archive node double: the copies of
// what A1 sends and receives reach the node, are opened there and acknowledged, and leave A1's
// store; while a copy is overdue A1 answers incoming mail with Busy, and the gate opens once the
// node has the backlog.

#include "vantrel/runtime/asio.hpp"

#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <chrono>
#include <string>
#include <vector>

#include "support/peer_accounts.hpp"
#include "support/sealed_attachment.hpp"
#include "vantrel/crypto/identity/org_binding.hpp"
#include "vantrel/mail/delivery/archive_copy_task.hpp"
#include "vantrel/mail/delivery/archive_gate.hpp"
#include "vantrel/mail/delivery/archive_proof.hpp"
#include "vantrel/mail/delivery/org_policy.hpp"
#include "vantrel/mail/delivery/send_entry.hpp"
#include "vantrel/mail/delivery/send_pass.hpp"
#include "vantrel/mail/delivery/senders.hpp"
#include "vantrel/mail/store/app_state.hpp"
#include "vantrel/mail/store/chunks.hpp"
#include "vantrel/testing/archive_node_double.hpp"
#include "vantrel/testing/delivery_world.hpp"
#include "vantrel/testing/eventually.hpp"
#include "vantrel/testing/fixed_identity.hpp"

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
  static vantrel::testing::WorldOptions options() {
    vantrel::testing::WorldOptions o;
    o.inbound_exchange = true;
    o.exchange_timeout = Duration::seconds(20);
    return o;
  }
  void SetUp() override {
    for (Dev d : vantrel::testing::kAllDevs) install_send_pass(*w_.engine(d));
    w_.learn_all();
    for (Dev d : {Dev::B1, Dev::B2}) {
      note_reached_reach(*a1(), w_.address(d), w_.key(d), w_.reach(d));
    }
    note_reached_reach(*w_.engine(Dev::B1), w_.address(Dev::A1), w_.key(Dev::A1),
                       w_.reach(Dev::A1));
    ArchiveNodeDouble::Options o;
    o.org_id = e2e_org();
    o.hold_clock = w_.hold_clock();
    node_ = w_.run(ArchiveNodeDouble::start(std::move(o)));
  }
  void TearDown() override { w_.run(node_->stop()); }

  const EngineHandle& a1() { return w_.engine(Dev::A1); }

  // A1 archived under the node's organisation: its proof stored, the policy applied.
  void archive_a1() {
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
    {
      auto st = a1()->store->lock_blocking();
      ASSERT_TRUE(put_app_state(*st, app_state_row(proto::kArchiveProofRowByte),
                                archive_proof_to_bytes(p).value()));
    }
    OrgPolicyInputs in;
    in.policy.emplace();
    in.policy->archive.enabled = true;
    in.policy->archive.node = node_->card();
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

  DeliveryWorld w_{options()};
  std::shared_ptr<ArchiveNodeDouble> node_;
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
  const Id16 id = send(Dev::B1, Dev::A1, "held", mail::testing::seal_attachment(10'000, 0x42));
  const auto b1 = w_.engine(Dev::B1);
  auto taken = [&] {
    while (auto e = received.try_recv()) {
      if (e->get<engine_event::Received>() != nullptr) return true;
    }
    return false;
  };
  ASSERT_TRUE(vantrel::testing::eventually(
      [&] {
        const std::lock_guard lock(b1->backoff_mutex);
        auto b = b1->backoffs.find(w_.address(Dev::A1));
        return b != b1->backoffs.end() && b->second.attempts >= 1;
      },
      30s));
  EXPECT_FALSE(taken());
  {
    auto state = b1->mail_state->lock_blocking();
    auto entry = state->outbox.find(id);
    ASSERT_NE(entry, state->outbox.end());
    EXPECT_FALSE(
        std::holds_alternative<proto::RecipientDelivered>(entry->second.recipients.at(0).status));
  }
  // The node lets A1 in: the backlog goes out, confirmed once, and the gate opens.
  node_->unrefuse_key(w_.key(Dev::A1));
  w_.run([](EngineHandle e) -> rt::awaitable<void> {
    archive_state_reset(*e);
    co_return;
  }(a1()));
  ASSERT_TRUE(vantrel::testing::eventually([&] { return queued_copies() == 0; }, 30s));
  EXPECT_EQ(node_->copies_acked(), 1u);
  EXPECT_EQ(stored_copies(), 0u);
  // With the backlog at the node the gate lets mail in again.
  auto gate = w_.run(archive_state_snapshot(*a1()));
  EXPECT_TRUE(gate.has_value());
}

}  // namespace
}  // namespace vantrel::mail
