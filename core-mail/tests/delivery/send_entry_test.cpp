// Queueing an outgoing message on real stores: one transaction over the seal, the archive copy,
// the key packets (each advancing a ratchet session), the outbox rows and the sent entry; a
// failure at any of them leaves store, maps and sessions as they were and the send then succeeds.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/peer_accounts.hpp"
#include "vantrel/mail/delivery/send_entry.hpp"
#include "vantrel/mail/store/content_records.hpp"
#include "vantrel/mail/store/mail_state.hpp"
#include "vantrel/mail/store/tables.hpp"
#include "vantrel/testing/store_faults.hpp"

namespace vantrel::mail {
namespace {

using namespace testing;
using vantrel::testing::kT0;

class QueueMessageTest : public PeerStores {
 protected:
  void SetUp() override {
    alice_ = &device("alice@example.org");
    bob1_ = &device("bob@example.org");
    bob2_ = &device("bob@example.org");
    carol_ = &device("carol@example.org");
    state_ = open_mail_state(alice_->st(), std::nullopt, {}).value();
  }

  QueueMessageInput input(std::optional<proto::Id16> id = std::nullopt) {
    QueueMessageInput in;
    in.message.content.from = mail_party(alice_->address);
    in.message.content.to = proto::MailPartyList::from({mail_party(bob1_->address)}).value();
    in.message.content.text_body = proto::MailBody::copy("queued once").value();
    in.message.content.time = kT0;
    in.message.bcc = {mail_party(carol_->address)};
    in.message_id = id;
    in.recipients = {
        SendRecipient{bob1_->address, proto::RecipientKind::Visible,
                      {bob1_->as_peer(), bob2_->as_peer()}},
        SendRecipient{carol_->address, proto::RecipientKind::Blind, {carol_->as_peer()}},
    };
    in.own = alice_->own;
    in.own_address = alice_->address;
    in.expiry_window = 86'400;
    return in;
  }
  std::expected<QueuedMessage, DeliveryError> run(QueueMessageInput in) {
    auto job = queue_message_job(std::move(in));
    return job(state_, alice_->st(), StoreJobEnv{alice_->id(), kT0});
  }
  // The copy made for `to` opens on it with the queued content.
  void expect_opens(const proto::Id16& id, std::size_t recipient, Device& to) {
    const OutboxEntry& entry = state_.outbox.at(id);
    auto envelope = load_outbox_envelope_record(state_.outbox, alice_->st(), id);
    ASSERT_TRUE(envelope);
    const proto::DeviceCopy* copy = nullptr;
    for (const auto& c : entry.recipients[recipient].devices) {
      if (c.device_id == to.id()) copy = &c;
    }
    ASSERT_TRUE(copy != nullptr && copy->packet);
    const DeliveredMessage m{*envelope, proto::ratchet_message_from_wire(*copy->packet),
                             std::nullopt};
    auto opened = open_delivered_message(to.st(), to.own, alice_->as_peer(), m, kT0);
    ASSERT_TRUE(opened && *opened);
    EXPECT_EQ((*opened)->content.text_body.str(), "queued once");
    EXPECT_EQ((*opened)->content.message_id, id);
  }
  // Nothing of a send is in memory or in the store.
  void expect_nothing_queued() {
    EXPECT_TRUE(state_.outbox.empty());
    EXPECT_TRUE(state_.mailbox.refs.empty());
    EXPECT_TRUE(list_session_peers(alice_->st()).value().empty());
    EXPECT_TRUE(list_archive_copies(alice_->st()).value().empty());
    for (const auto& t : {tables::kOutboxMsg, tables::kOutboxRcpt, tables::kMailItem,
                          tables::kSentContent, tables::kArchiveMeta}) {
      std::size_t rows = 0;
      ASSERT_TRUE(store::store_list_rows(alice_->st(), t.name,
                                         [&](const store::RowId&, const store::ItemId&,
                                             proto::ByteView) -> store::StoreResult<void> {
                                           ++rows;
                                           return {};
                                         }))
          << t.name;
      EXPECT_EQ(rows, 0U) << t.name;
    }
    auto fresh = open_mail_state(alice_->st(), std::nullopt, {}).value();
    EXPECT_TRUE(fresh.outbox.empty());
    EXPECT_EQ(fresh.mailbox.refs.size(), state_.mailbox.refs.size());
  }

  Device* alice_ = nullptr;
  Device* bob1_ = nullptr;
  Device* bob2_ = nullptr;
  Device* carol_ = nullptr;
  MailState state_;
  ArchiveNode node_;
};

TEST_F(QueueMessageTest, QueuesOnePacketPerDeviceAndTheSentEntry) {
  const proto::Id16 id{0x44, 1};
  auto queued = run(input(id));
  ASSERT_TRUE(queued) << delivery_error_name(queued.error());
  EXPECT_EQ(queued->message_id, id);
  EXPECT_FALSE(queued->archive_copy);
  const OutboxEntry& entry = state_.outbox.at(id);
  ASSERT_EQ(entry.recipients.size(), 2U);
  EXPECT_EQ(entry.recipients[0].devices.size(), 2U);
  EXPECT_EQ(entry.recipients[1].kind, proto::RecipientKind::Blind);
  EXPECT_EQ(entry.record.bcc.size(), 1U);
  expect_opens(id, 0, *bob1_);
  expect_opens(id, 0, *bob2_);
  expect_opens(id, 1, *carol_);
  // The sent entry lives under the outbox item, with the signed content.
  ASSERT_EQ(state_.mailbox.refs.at(id).item.bytes, entry.record.item_id);
  auto record = load_message_record(state_.mailbox, alice_->st(), id).value();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->content.message_id, id);
  EXPECT_EQ(record->sender.view(), alice_->address);
  EXPECT_TRUE(record->bcc && record->bcc->size() == 1);
  // Memory says what the store says.
  auto fresh = open_mail_state(alice_->st(), std::nullopt, {}).value();
  EXPECT_EQ(fresh.outbox.at(id).recipients, entry.recipients);
  EXPECT_EQ(fresh.mailbox.refs, state_.mailbox.refs);
  EXPECT_TRUE(list_archive_copies(alice_->st()).value().empty());
  // Without an id one is drawn.
  auto drawn = run(input());
  ASSERT_TRUE(drawn);
  EXPECT_NE(drawn->message_id, id);
  EXPECT_EQ(state_.outbox.size(), 2U);
}

TEST_F(QueueMessageTest, TheArchiveCopyOpensAtTheNodeAsSent) {
  auto in = input(proto::Id16{0x45});
  in.archive = node_.settings();
  auto queued = run(std::move(in));
  ASSERT_TRUE(queued) << delivery_error_name(queued.error());
  ASSERT_TRUE(queued->archive_copy);
  EXPECT_EQ(queued->archive_copy->direction, ArchiveDirection::Sent);
  auto loaded = load_archive_copy(alice_->st(), queued->archive_copy->copy_id).value();
  ASSERT_TRUE(loaded);
  auto opened =
      node_.open(loaded->copy.header, loaded->sealed, alice_->identity().public_key());
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->folder, "sent");
  auto record = load_message_record(state_.mailbox, alice_->st(), queued->message_id).value();
  EXPECT_EQ(opened->core, record->content);
  EXPECT_EQ(opened->bcc.size(), 1U);
}

TEST_F(QueueMessageTest, RefusalsBeforeAnyWrite) {
  // Two descriptors, one item.
  auto in = input();
  proto::AttachmentRef a;
  a.size = 1;
  a.chunks = proto::BoundedList<proto::Digest32, 2048>::from({proto::Digest32{}}).value();
  in.message.content.attachments = proto::AttachmentRefList::from({a, a}).value();
  in.attachment_items = {proto::Id16{9}};
  auto refused = run(std::move(in));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<delivery_error::UnexpectedFrame>());
  // A message the sealer refuses (101 addressees).
  auto many = input();
  std::vector<proto::MailParty> bcc(101, mail_party("x@example.org"));
  many.message.bcc = bcc;
  auto fault = run(std::move(many));
  ASSERT_FALSE(fault);
  ASSERT_TRUE(fault.error().is<delivery_error::CryptoFault>());
  EXPECT_EQ(fault.error().get<delivery_error::CryptoFault>()->code,
            static_cast<std::uint8_t>(crypto::ContentError::TooManyRecipients));
  expect_nothing_queued();
}

TEST_F(QueueMessageTest, AFailureAtAnyWriteLeavesEverythingAsItWas) {
  struct Case {
    const MailTable* table;
    std::uint8_t variant;
  };
  const Case cases[] = {
      {&tables::kArchiveOut, 11},  {&tables::kArchiveMeta, 11}, {&tables::kSession, 11},
      {&tables::kOutboxMsg, 10},   {&tables::kOutboxAtt, 10},   {&tables::kOutboxRcpt, 10},
      {&tables::kOutboxReach, 10}, {&tables::kMailItem, 10},    {&tables::kSentContent, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table->name);
    vantrel::testing::fail_nth_row_insert(alice_->st().connection, c.table->name, 1);
    auto in = input(proto::Id16{0x46});
    in.archive = node_.settings();
    auto failed = run(in);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().number(), c.variant) << delivery_error_name(failed.error());
    expect_nothing_queued();
    ASSERT_TRUE(store::execute_statement(alice_->st().connection, "DROP TRIGGER fault_row"));
  }
  // The same send now succeeds, and the sessions it advanced are the ones the peers hold.
  auto in = input(proto::Id16{0x46});
  in.archive = node_.settings();
  auto queued = run(std::move(in));
  ASSERT_TRUE(queued) << delivery_error_name(queued.error());
  expect_opens(queued->message_id, 0, *bob1_);
  expect_opens(queued->message_id, 1, *carol_);
  EXPECT_EQ(list_archive_copies(alice_->st()).value().size(), 1U);
}

}  // namespace
}  // namespace vantrel::mail
