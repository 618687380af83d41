// Taking over messages another own device sent, on real stores with real keys and a real sync
// state: Alice's second device adopts what her first device sent to Bob (two devices), Carol and
// Dave, with the deliveries her first device recorded in the sync log.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/peer_accounts.hpp"
#include "vantrel/mail/store/adopt.hpp"
#include "vantrel/mail/store/content_records.hpp"
#include "vantrel/mail/store/mail_state.hpp"
#include "vantrel/mail/store/mail_transaction.hpp"
#include "vantrel/mail/store/mailbox_commit.hpp"
#include "vantrel/mail/store/outbox_map.hpp"
#include "vantrel/mail/store/tables.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/sync/merge.hpp"
#include "vantrel/sync/sync_op.hpp"

namespace vantrel::mail {
namespace {

using namespace testing;
using vantrel::testing::kT0;

// Sets up Alice's two devices and her recipients' devices, builds the message that the second
// device takes over, and checks what adopting leaves in memory and in the store. Deliveries are
// fed straight into the sync state that adopting reads, so a test must apply them before it
// adopts. Two forms are covered: a synced message, which also gets a sent copy written here, and a
// handed-over one, which needs that copy to be present already. Later tests check the sent
// record's bounds, the job wrapper and the reading of deliveries.
const proto::Id16 kAdopted{0x44, 1};
constexpr std::uint64_t kAdoptWindow = 86'400;

// The device pointers borrow what device() returns by reference. The mail state belongs to here_,
// the device that adopts; first_ only lends its identity to sync ops and seals the message for
// queue_here.
class AdoptTest : public PeerStores {
 protected:
  // Two calls with one address give two devices of the same account. The mail state comes last, as
  // it is opened from here_'s store and id.
  void SetUp() override {
    first_ = &device("alice");  // sent the message
    here_ = &device("alice");   // takes it over
    bob1_ = &device("bob");
    bob2_ = &device("bob");
    carol_ = &device("carol");
    dave_ = &device("dave");
    state_ = open_mail_state(here_->st(), here_->id()).value();
  }

  // The recipients and devices lists run in parallel: entry i of devices holds the keys of
  // recipient i, so Bob's entry has two. An address that matches no device gets an empty list,
  // which keeps the positions aligned.
  AdoptedMessage message(const std::vector<std::string>& to = {"bob", "carol", "dave"}) {
    AdoptedMessage m;
    m.message_id = kAdopted;
    m.content.content.from = mail_party("alice");
    std::vector<proto::MailParty> parties;
    for (const auto& t : to) parties.push_back(mail_party(t));
    m.content.content.to = proto::MailPartyList::from(std::move(parties)).value();
    m.content.content.subject = proto::MailSubject::copy("handed on").value();
    m.content.content.text_body = proto::MailBody::copy("taken over").value();
    m.content.content.time = kT0;
    m.own_address = "alice";
    for (const auto& t : to) {
      m.recipients.push_back(QueuedRecipient{t, {}, 0});
      std::vector<PeerDeviceKeys> list;
      for (const Device* d : {bob1_, bob2_, carol_, dave_}) {
        if (d->address == t) list.push_back(d->as_peer());
      }
      m.devices.push_back(std::move(list));
    }
    m.queued_at = kT0;
    m.expiry_window = kAdoptWindow;
    // The content is sealed anew with the keys of the adopting device, not those of the device
    // that first sent it.
    m.own = here_->own;
    return m;
  }

  // A delivery the first device recorded in the sync log.
  void synced_delivery(const std::string& address, const proto::DeviceId& device,
                       std::uint64_t at) {
    // The same time serves as the delivery time and as the time of the op that carries it.
    sync::change::RecipientStatus change{kAdopted, sync::SyncText::copy(address).value(), device,
                                         at};
    // The op carries first_'s id, and the counter moves on with each one, so two ops made for the
    // same time still differ. It is applied to the sync state in memory; nothing is written to the
    // store.
    auto op = std::make_shared<const sync::SyncOp>(
        sync::SyncOp{sync::sync_op_new(first_->id(), at, counter_++, change), {}});
    sync::sync_apply_op(*state_.sync, op);
  }

  // The message already queued here as the first device sealed it, with or without its key.
  void queue_here(bool with_content_key) {
    auto sealed = seal_text(*first_, {"bob"}, "x", kAdopted);
    ASSERT_TRUE(queue_outbox_message(state_.outbox, here_->st(), sealed, message().recipients, {},
                                     kT0, kAdoptWindow));
    // Only the entry in memory loses its key; the stored row stays as it was queued.
    if (!with_content_key) state_.outbox.at(kAdopted).record.content_key.reset();
  }

  // True means the message was queued, and false that there was nothing to take over. Neither is a
  // failure; those arrive as a DeliveryError.
  std::expected<bool, DeliveryError> adopt(const AdoptedMessage& m) {
    return adopt_synced_message(state_, here_->st(), StoreJobEnv{here_->id(), kT0 + 10}, m);
  }

  // Gives null when the message is not queued. The lookup is repeated on each call, so no pointer
  // is kept across changes to the outbox.
  const OutboxEntry* entry() const {
    auto it = state_.outbox.find(kAdopted);
    return it == state_.outbox.end() ? nullptr : &it->second;
  }
  // False covers a failed read as well as a missing row.
  bool session_row(const proto::DeviceId& device) {
    auto row = store::store_get_row(here_->st(), tables::kSession.name, device);
    return row && row->has_value();
  }
  // Requires a queued entry, as the pointer is not checked. The index follows the order of the
  // addresses given to message().
  std::string status(std::size_t i) const {
    return std::string(proto::recipient_status_name(entry()->recipients[i].status));
  }

  Device* first_ = nullptr;
  Device* here_ = nullptr;
  Device* bob1_ = nullptr;
  Device* bob2_ = nullptr;
  Device* carol_ = nullptr;
  Device* dave_ = nullptr;
  MailState state_;
  std::uint32_t counter_ = 0;
};

TEST_F(AdoptTest, SyncedMessageIsQueuedWithItsSentCopyAndOpensOnEveryDevice) {
  synced_delivery("carol", carol_->id(), kT0 + 5);
  auto adopted = adopt(message());
  ASSERT_TRUE(adopted) << delivery_error_name(adopted.error());
  EXPECT_TRUE(*adopted);

  ASSERT_NE(entry(), nullptr);
  EXPECT_TRUE(entry()->record.content_key);
  EXPECT_EQ(status(0), "waiting");
  EXPECT_EQ(status(1), "delivered");  // the synced delivery replayed
  EXPECT_EQ(status(2), "waiting");
  EXPECT_EQ(entry()->reaches[1].devices.size(), 1u);
  // One copy is made per device: two for Bob and one for Dave.
  ASSERT_EQ(entry()->recipients[0].devices.size(), 2u);
  ASSERT_EQ(entry()->recipients[2].devices.size(), 1u);

  // The sent copy: indexed, its ref naming the outbox item, its record sent by this device.
  const proto::MailItem* item = mailbox_find(state_.mailbox, kAdopted);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->origin, proto::MailOrigin::Sent);
  // The mailbox ref and the outbox record must name the same store item, so that both lead to one
  // stored copy.
  EXPECT_EQ(state_.mailbox.refs.at(kAdopted).item, store::ItemId{entry()->record.item_id});
  auto record = load_sent_record(here_->st(), kAdopted);
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->sender.view(), "alice");
  // The record names here_ as the sending device although first_ sent the message originally,
  // because the content was sealed again here.
  EXPECT_EQ((*record)->sender_device, here_->id());
  EXPECT_EQ((*record)->content.text_body.str(), "taken over");

  // Each of Bob's devices opens its packet of the content sealed here.
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& copy = entry()->recipients[0].devices[i];
    // The order of the copies is not assumed; the device id decides whose store and keys open the
    // packet.
    Device& bob = copy.device_id == bob1_->id() ? *bob1_ : *bob2_;
    ASSERT_TRUE(copy.packet);
    auto envelope = load_outbox_envelope_record(state_.outbox, here_->st(), kAdopted);
    ASSERT_TRUE(envelope);
    const DeliveredMessage m{*envelope, proto::ratchet_message_from_wire(*copy.packet),
                             std::nullopt};
    // The sender passed in is here_ and not first_, since the packet was made in a session of the
    // adopting device.
    auto opened = open_delivered_message(bob.st(), bob.own, here_->as_peer(), m, kT0);
    ASSERT_TRUE(opened && *opened);
    EXPECT_EQ((*opened)->content.text_body.str(), "taken over");
  }

  // What a restart reads back is what memory holds.
  auto outbox = load_outbox(here_->st());
  ASSERT_TRUE(outbox);
  EXPECT_EQ(outbox->at(kAdopted).recipients, entry()->recipients);
  auto mailbox = open_mailbox(here_->st());
  ASSERT_TRUE(mailbox);
  EXPECT_NE(mailbox_find(*mailbox, kAdopted), nullptr);

  // Now in the mailbox: not queued again.
  auto again = adopt(message());
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

TEST_F(AdoptTest, SyncedMessageStopsOrQueues) {
  struct Case {
    std::string name;
    // Runs inside the loop and not while the table is built, so each case acts on the state that
    // the latest SetUp opened.
    std::function<void()> setup;
    bool queued;
  };
  const std::vector<Case> cases{
      {"nothing synced", [] {}, true},
      {"every recipient has a delivery",
       [&] {
         // One delivery from either of Bob's devices counts for Bob, so three deliveries settle
         // the message although bob2_ has none.
         synced_delivery("bob", bob1_->id(), kT0 + 1);
         synced_delivery("carol", carol_->id(), kT0 + 2);
         synced_delivery("dave", dave_->id(), kT0 + 3);
       },
       false},
      {"one recipient without a delivery",
       [&] {
         // Carol is the one left out, and a single open recipient is enough for the message to be
         // queued.
         synced_delivery("bob", bob2_->id(), kT0 + 1);
         synced_delivery("dave", dave_->id(), kT0 + 3);
       },
       true},
      {"in the outbox with its content key", [&] { queue_here(true); }, false},
      {"in the outbox without a content key", [&] { queue_here(false); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    auto r = adopt(message());
    ASSERT_TRUE(r) << delivery_error_name(r.error());
    EXPECT_EQ(*r, c.queued);
    // queue_here adds an outbox entry but no mailbox item, so finding the message in the mailbox
    // shows that this call wrote the sent copy.
    EXPECT_EQ(mailbox_find(state_.mailbox, kAdopted) != nullptr, c.queued);
    // Start the next case on a fresh store state.
    TearDown();
    // The lambdas read the device pointers and the mail state through the fixture, so they pick up
    // the new ones and hold on to nothing from the previous case.
    SetUp();
  }
}

TEST_F(AdoptTest, FailuresKeepWhatCommitted) {
  // Content that does not seal: nothing written.
  AdoptedMessage crowded = message({"bob"});
  std::vector<proto::MailParty> cc;
  // The list of 100 can be built, so the refusal comes at sealing, where these and Bob make 101.
  for (int i = 0; i < 100; ++i) cc.push_back(mail_party("r" + std::to_string(i)));
  crowded.content.content.cc = proto::MailPartyList::from(std::move(cc)).value();
  auto too_many = adopt(crowded);
  ASSERT_FALSE(too_many);
  ASSERT_TRUE(too_many.error().is<delivery_error::CryptoFault>());
  EXPECT_EQ(too_many.error().get<delivery_error::CryptoFault>()->code,
            static_cast<std::uint8_t>(crypto::ContentError::TooManyRecipients));
  // Sealing fails before any key packet is made, so no session with Bob's device has been started.
  EXPECT_FALSE(session_row(bob1_->id()));

  // A recipient the outbox refuses: the sessions the key packets advanced stay saved.
  AdoptedMessage m = message({"bob"});
  // The content still seals and Bob's key packets are made; only the later outbox step turns this
  // kind down.
  m.recipients[0].kind = 3;
  auto refused = adopt(m);
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().is<delivery_error::MailError>());
  EXPECT_EQ(refused.error().get<delivery_error::MailError>()->error.kind,
            MailStoreError::Kind::InvalidMessage);
  EXPECT_EQ(entry(), nullptr);
  // Undoing the session save would let a later packet start from a ratchet state that has already
  // been used.
  EXPECT_TRUE(session_row(bob1_->id()));
}

TEST_F(AdoptTest, SentRecordBounds) {
  const auto sealed = seal_text(*here_, {"bob"}, "kept", kAdopted);
  // 100 is the largest accepted number of attachment items; the table below shows 101 refused.
  const std::vector<proto::Id16> items(100, proto::Id16{0x01});
  auto record = key_id_record(here_->own, "alice", sealed, items, kT0);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->content.text_body.str(), "kept");
  EXPECT_EQ(record->attachment_items.size(), 100u);
  EXPECT_TRUE(record->read && record->content_complete);

  auto tampered = sealed;
  auto bytes = tampered.envelope.sealed_content.bytes();
  // One flipped bit in the sealed content is enough to make opening fail; the rest of the envelope
  // stays as it was.
  bytes[0] ^= 1;
  tampered.envelope.sealed_content =
      decltype(tampered.envelope.sealed_content)::from(bytes).value();
  struct Case {
    std::string name;
    const crypto::SealedContent* sealed;
    std::string address;
    std::size_t items;
    std::uint8_t number;  // the DeliveryError variant
  };
  const std::vector<Case> cases{
      {"content that does not open", &tampered, "alice", 0, 8},
      {"a 48-byte own address", &sealed, std::string(48, 'a'), 0, 12},
      {"101 attachment items", &sealed, "alice", 101, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<proto::Id16> ids(c.items, proto::Id16{0x02});
    auto r = key_id_record(here_->own, c.address, *c.sealed, ids, kT0);
    ASSERT_FALSE(r);
    // An address that is too long and too many items share one variant, while content that will
    // not open has its own.
    EXPECT_EQ(r.error().number(), c.number);
  }
}

// Adds what the handed-over form needs: a sent copy already held by this device, and a reach list
// naming the devices that the first one got through to.
class HandoverTest : public AdoptTest {
 protected:
  // The sent copy this device already holds.
  void hold_sent_copy() {
    // Stores the item and then indexes it, with no outbox entry, which is the state in which a
    // handover is taken up.
    proto::MailItem item;
    item.id = kAdopted;
    item.origin = proto::MailOrigin::Sent;
    item.folder = proto::initial_folder(item.origin);
    auto ref =
        mail_store_transaction(here_->st(), [&](store::StoreTxn& txn) -> MailResult<MailStoreRef> {
          MailStoreRef r;
          auto own = store::txn_create_item(txn);
          if (!own) return std::unexpected(MailStoreError(own.error()));
          // The store item is created first because the mail row is written with a ref to it.
          r.item = *own;
          if (auto w = insert_mail_item_row(txn, item, r); !w) return std::unexpected(w.error());
          return r;
        });
    ASSERT_TRUE(ref);
    // Indexed only after the transaction has succeeded, so the mailbox in memory does not name a
    // row that was not stored.
    mailbox_index_message(state_.mailbox, item, *ref);
  }
  AdoptedHandover handed(std::vector<HandedOverReach> reach = {}) {
    AdoptedHandover h;
    h.message = message();
    h.reach = std::move(reach);
    return h;
  }
  // The outer result carries a failure. The inner one is empty when the message was left alone,
  // and otherwise holds the recipients' addresses.
  std::expected<std::optional<std::vector<std::string>>, DeliveryError> hand_over(
      const AdoptedHandover& h) {
    return adopt_handed_over_message(state_, here_->st(), StoreJobEnv{here_->id(), kT0 + 10}, h);
  }
};

TEST_F(HandoverTest, UnknownOrQueuedMessagesAreLeftAlone) {
  // With neither a sent copy nor an outbox entry for the id, the handover is passed over without
  // an error and queues nothing.
  auto unknown = hand_over(handed());
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
  EXPECT_EQ(entry(), nullptr);

  hold_sent_copy();
  // This is where the two forms part: a synced message is queued again over an entry that lacks
  // its content key, a handed-over one is not.
  queue_here(false);  // any entry stops it
  auto queued = hand_over(handed());
  ASSERT_TRUE(queued);
  EXPECT_FALSE(*queued);
}

TEST_F(HandoverTest, ReachDeliveriesAndCancellationsAfterTheHandover) {
  hold_sent_copy();
  synced_delivery("carol", carol_->id(), kT0 + 4);
  AdoptedHandover h = handed({{"bob", {bob1_->id()}}});
  // Three ids meet only two refs. They are paired by position, so the third id has no partner and
  // the entry ends up with two attachments.
  h.attachment_ids = {proto::Id16{0xA1}, proto::Id16{0xA2}, proto::Id16{0xA3}};
  for (std::uint8_t i = 1; i <= 2; ++i) {
    proto::AttachmentRef ref;
    (void)ref.chunks.push(proto::Digest32{i});
    h.attachment_refs.push_back(ref);
  }
  auto r = hand_over(h);
  ASSERT_TRUE(r) << delivery_error_name(r.error());
  ASSERT_TRUE(*r);
  // The list names all three recipients, including those who end up delivered or cancelled.
  EXPECT_EQ(**r, (std::vector<std::string>{"bob", "carol", "dave"}));

  ASSERT_NE(entry(), nullptr);
  ASSERT_EQ(entry()->attachments->size(), 2u);
  EXPECT_EQ((*entry()->attachments)[1].attachment_id, (proto::Id16{0xA2}));
  // Bob, listed in the reach: waiting, the listed device reached and its copy gone.
  EXPECT_EQ(status(0), "waiting");
  EXPECT_EQ(entry()->reaches[0].devices.size(), 1u);
  EXPECT_EQ(entry()->reaches[0].devices[0], bob1_->id());
  ASSERT_EQ(entry()->recipients[0].devices.size(), 1u);
  // bob2_ has not been reached, and its remaining copy is what keeps Bob waiting.
  EXPECT_EQ(entry()->recipients[0].devices[0].device_id, bob2_->id());
  // Carol, unlisted with a synced delivery: delivered, her reach done.
  EXPECT_EQ(status(1), "delivered");
  EXPECT_TRUE(entry()->reaches[1].done);
  // Dave, unlisted without one: cancelled.
  EXPECT_EQ(status(2), "cancelled");
  // The handed-over form writes no sent record.
  EXPECT_FALSE(*load_sent_record(here_->st(), kAdopted));

  auto outbox = load_outbox(here_->st());
  ASSERT_TRUE(outbox);
  EXPECT_EQ(outbox->at(kAdopted).recipients, entry()->recipients);
  // The stored reaches must match as well, or a restart would lose track of which devices already
  // have the message.
  EXPECT_EQ(outbox->at(kAdopted).reaches, entry()->reaches);
}

TEST_F(AdoptTest, TheJobRunsInTheStoreJobFrame) {
  rt::Runtime runtime{rt::workers(1)};
  StoreJobContext ctx;
  ctx.mail_state = std::make_shared<MailStateLock>(std::move(state_));
  // The job takes the state and the store through shared locks, so both are moved out of the
  // fixture.
  ctx.store = std::make_shared<StoreLock>(std::move(*here_->store));
  // The emptied holder is dropped; from here on the store can be reached only through ctx, and
  // here_->st() must not be called.
  here_->store.reset();
  ctx.own_device = here_->id();
  auto r = rt::block_on(runtime.handle(), adopt_synced_message_job(ctx, message()));
  ASSERT_TRUE(r.outcome);
  EXPECT_TRUE(*r.outcome);
  // state_ has been moved from, so the result is read through the lock that the job used.
  auto guard = ctx.mail_state->lock_blocking();
  EXPECT_NE(mailbox_find(guard->mailbox, kAdopted), nullptr);
}

TEST_F(AdoptTest, SyncedDeliveriesAreTheMessagesRecipientStatuses) {
  // Without a sync state there are no deliveries, and the call gives an empty list instead of
  // failing.
  EXPECT_TRUE(synced_deliveries(std::nullopt, kAdopted).empty());
  synced_delivery("carol", carol_->id(), kT0 + 2);
  synced_delivery("bob", bob1_->id(), kT0 + 1);
  synced_delivery("bob", bob2_->id(), kT0 + 3);  // the later one wins the key
  // Other values under the message id, and deliveries of another message, are not read.
  const std::uint8_t v = 1;
  // This change carries the right message id but is of another type, while the one after it has
  // the right type and another id. Each must be filtered out for its own reason.
  sync::change::SentCopy copy{kAdopted, sync::sync_value_bytes(proto::ByteView(&v, 1)).value()};
  sync::change::RecipientStatus other{proto::Id16{0x45}, sync::SyncText::copy("bob").value(),
                                      bob1_->id(), kT0};
  for (const sync::SyncChange& c : {sync::SyncChange(copy), sync::SyncChange(other)}) {
    sync::sync_apply_op(*state_.sync,
                        std::make_shared<const sync::SyncOp>(sync::SyncOp{
                            sync::sync_op_new(first_->id(), kT0 + 9, counter_++, c), {}}));
  }
  // The result is ordered by address and not by arrival: Carol's delivery was applied first, yet
  // Bob comes before her. Bob appears once, with the device and time of his latest delivery.
  EXPECT_EQ(synced_deliveries(state_.sync, kAdopted),
            (std::vector<SyncedDelivery>{{"bob", bob2_->id(), kT0 + 3},
                                         {"carol", carol_->id(), kT0 + 2}}));
}

}  // namespace
}  // namespace vantrel::mail
