// Key packets and recipient copies on real stores: copies made and re-made per device, the bound
// of 16 with the copies of former devices dropped, packets at queueing, resets and a served fetch
// that opens on the device that asked.

#include <gtest/gtest.h>

#include <vector>

#include "support/peer_accounts.hpp"
#include "vantrel/crypto/sealing/attachment_lists_digest.hpp"
#include "vantrel/mail/delivery/receive_jobs.hpp"
#include "vantrel/mail/delivery/session_jobs.hpp"
#include "vantrel/mail/store/mail_state.hpp"
#include "vantrel/mail/store/mail_transaction.hpp"
#include "vantrel/mail/store/outbox_queue.hpp"

namespace vantrel::mail {
namespace {

using namespace testing;
using vantrel::testing::kT0;

// Shared by the tests of this suite. Each test has its own stores, so the repeated id does not
// collide.
const proto::Id16 kMessage{0x33, 1};

// Keeps Alice's store and her in-memory mail state side by side, because the jobs under test take
// both and must leave them in agreement. The helpers make copies for recipient 0 and read the
// result from memory or from the rows.
class KeyPacketsTest : public PeerStores {
 protected:
  void SetUp() override {
    alice_ = &device("alice");
    // Opened while the store is still empty. Later changes reach this state through the queueing
    // call and the jobs, not by loading it again.
    state_ = open_mail_state(alice_->st(), std::nullopt, {}).value();
  }
  // Alice queues a message to `recipients` (no copies yet).
  void queue(const std::vector<std::string>& recipients) {
    // Kept in the fixture because a test later opens this same envelope with a packet made for it.
    sealed_ = seal_text(*alice_, recipients, "queued", kMessage);
    std::vector<QueuedRecipient> rs;
    for (const auto& r : recipients) rs.push_back(QueuedRecipient{r, {}, 0});
    // A failed ASSERT in a helper returns from the helper alone. The test would carry on, and
    // copies() would then throw for the unknown message.
    ASSERT_TRUE(queue_outbox_message(state_.outbox, alice_->st(), sealed_, rs, {}, kT0, 86400));
  }
  // Builds and runs a copy job for recipient index 0 of kMessage. `current` is the list of devices
  // the recipient has now; copies for devices outside it may be dropped to make room.
  std::expected<proto::KeyPacket, DeliveryError> copy_for(const Device& d,
                                                          std::vector<proto::DeviceId> current) {
    auto job = make_recipient_copy_job(kMessage, 0, d.as_peer(), proto::RecipientKind::Visible,
                                       alice_->own, std::move(current));
    return job(state_, alice_->st(), StoreJobEnv{alice_->id(), kT0});
  }
  // Reads the in-memory outbox and keeps its order, since the position of a re-made copy is part
  // of what is tested.
  std::vector<proto::DeviceId> copies() const {
    std::vector<proto::DeviceId> out;
    for (const auto& c : state_.outbox.at(kMessage).recipients[0].devices)
      out.push_back(c.device_id);
    return out;
  }
  // nullopt means that the row is absent; a store error throws from value() instead, so it cannot
  // pass for an absent row. The payload is copied out because `r` ends with the call.
  std::optional<std::vector<std::uint8_t>> row(const MailTable& t, const proto::DeviceId& id) {
    auto r = store::store_get_row(alice_->st(), t.name, id).value();
    if (!r) return std::nullopt;
    return std::vector<std::uint8_t>(r->payload.begin(), r->payload.end());
  }

  // Points at a device handed out by the base fixture; this class does not free it.
  Device* alice_ = nullptr;
  MailState state_;
  crypto::SealedContent sealed_;
};

// Follows the order of the copies through three jobs: [b1], then [b1, b2], then [b2, b1]. The
// re-made copy replaces the old one and moves to the end instead of appearing twice.
TEST_F(KeyPacketsTest, RemakingACopyPutsItLastAndItOpensOnItsDevice) {
  Device& b1 = device("bob");
  Device& b2 = device("bob");
  queue({"bob"});
  // Both devices count as current in each call, so neither copy is dropped as stale.
  const std::vector<proto::DeviceId> current{b1.id(), b2.id()};
  ASSERT_TRUE(copy_for(b1, current));
  ASSERT_TRUE(copy_for(b2, current));
  auto again = copy_for(b1, current);
  ASSERT_TRUE(again);
  EXPECT_EQ(copies(), (std::vector<proto::DeviceId>{b2.id(), b1.id()}));
  // The outbox rows say the same after a reload.
  auto reloaded = load_outbox(alice_->st());
  ASSERT_TRUE(reloaded);
  // Compares the whole recipient, so the order of its copies has to match as well.
  EXPECT_EQ(reloaded->at(kMessage).recipients[0], state_.outbox.at(kMessage).recipients[0]);
  // Bob's first device opens the last packet made for it (the earlier one was superseded).
  const DeliveredMessage m{sealed_.envelope, proto::ratchet_message_from_wire(*again),
                           std::nullopt};
  auto opened = open_delivered_message(b1.st(), b1.own, alice_->as_peer(), m, kT0);
  // Two layers: the outer result fails when the store does, the inner one when the message is
  // refused. Both have to hold before the content is read.
  ASSERT_TRUE(opened && *opened);
  EXPECT_EQ((*opened)->content.text_body.str(), "queued");
}

// Fills the limit with devices 0 to 15, has the 17th refused while all 17 are current, then
// accepts it once it is the only current one. The limit thus counts copies that cannot be dropped.
TEST_F(KeyPacketsTest, SixteenCurrentDevicesAndOneMoreIsRefused) {
  std::vector<Device*> devices;
  for (int i = 0; i < 17; ++i) devices.push_back(&device("bob"));
  queue({"bob"});
  std::vector<proto::DeviceId> current;
  for (const Device* d : devices) current.push_back(d->id());
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(copy_for(*devices[i], current)) << i;
  const Device& last = *devices[16];
  // The list names all 17 devices, so none of the 16 existing copies is stale and there is no room
  // to gain.
  auto refused = copy_for(last, current);
  ASSERT_FALSE(refused);
  // The store's error arrives wrapped in a delivery error, and get yields a pointer to the Storage
  // alternative, which is dereferenced here.
  EXPECT_EQ(refused.error().get<delivery_error::Storage>()->error,
            store::StoreError::too_large("copies"));
  EXPECT_FALSE(row(tables::kSession, last.id()));  // the session it started went with the rest
  // The refusal must leave the in-memory entry alone too, or it would no longer match the stored
  // rows.
  EXPECT_EQ(copies().size(), 16u);
  // Once the recipient's devices are only the new one, the stale copies no longer block it.
  ASSERT_TRUE(copy_for(last, {last.id()}));
  // Sixteen stale copies went and one came, so the list holds just the new device.
  EXPECT_EQ(copies(), std::vector<proto::DeviceId>{last.id()});
}

// Calls make_key_packets directly inside a transaction, with one complete device for Bob, one of
// Carol's two without a KEM prekey, and no device list for Dave. A device that cannot be used is
// passed over without failing the others.
TEST_F(KeyPacketsTest, PacketsAtQueueingSkipDevicesWithoutPreKeys) {
  Device& b = device("bob");
  Device& c1 = device("carol");
  Device& c2 = device("carol");
  Device& d = device("dave");
  sealed_ = seal_text(*alice_, {"bob", "carol", "dave"}, "x", kMessage);
  // An edited copy of the keys as a sender sees them; Carol's device itself keeps its prekey.
  PeerDeviceKeys no_prekeys = c1.as_peer();
  no_prekeys.kem_prekey.reset();
  std::vector<proto::OutboxRecipient> recipients(3);
  recipients[2].kind = proto::RecipientKind::Blind;
  // Lists match recipients by position: entry 0 is Bob's and entry 1 Carol's. The third recipient
  // has no entry, which must leave it without packets and not cause an error.
  const std::vector<std::vector<PeerDeviceKeys>> lists{{b.as_peer()}, {no_prekeys, c2.as_peer()}};
  auto r = mail_store_transaction(alice_->st(), [&](store::StoreTxn& txn) -> MailResult<void> {
    // Fills `recipients` in place and writes the session rows through `txn`, so those rows exist
    // only once the transaction commits.
    auto w = make_key_packets(txn, alice_->own, sealed_, recipients, lists, kT0);
    if (!w) return std::unexpected(MailStoreError(w.error()));
    return {};
  });
  ASSERT_TRUE(r);
  ASSERT_EQ(recipients[0].devices.size(), 1u);
  ASSERT_EQ(recipients[1].devices.size(), 1u);
  EXPECT_EQ(recipients[1].devices[0].device_id, c2.id());
  EXPECT_TRUE(recipients[2].devices.empty());
  EXPECT_TRUE(row(tables::kSession, b.id()));
  // A skipped device must leave no half-made state behind, so there is no session row for it
  // either.
  EXPECT_FALSE(row(tables::kSession, c1.id()));
  EXPECT_FALSE(row(tables::kSession, d.id()));
}

// The copy starts a session, and the test adds receive and replay rows for the same device by
// hand. The reset must delete the session row and the copy but leave the other two rows in place.
TEST_F(KeyPacketsTest, AResetDeletesOnlyTheSessionRow) {
  Device& b = device("bob");
  queue({"bob"});
  ASSERT_TRUE(copy_for(b, {b.id()}));
  auto w = mail_store_transaction(alice_->st(), [&](store::StoreTxn& txn) -> MailResult<void> {
    auto item = store::txn_create_item(txn);
    if (!item) return std::unexpected(MailStoreError(item.error()));
    // The payloads are arbitrary bytes: the test asks only whether these rows still exist, not
    // what they hold.
    if (auto x = upsert_mail_row(txn, tables::kSessionRx.name, b.id(), *item, proto::Bytes{1});
        !x) {
      return x;
    }
    return upsert_mail_row(txn, tables::kSessionReplay.name, b.id(), *item, proto::Bytes{0, 0});
  });
  ASSERT_TRUE(w);
  auto job = reset_recipient_device_job(kMessage, 0, b.id());
  // The job object can be called again; the same one runs a second time below, when there is no
  // copy left to drop.
  ASSERT_TRUE(job(state_, alice_->st(), StoreJobEnv{}));
  EXPECT_FALSE(row(tables::kSession, b.id()));
  EXPECT_TRUE(row(tables::kSessionRx, b.id()));
  EXPECT_TRUE(row(tables::kSessionReplay, b.id()));
  EXPECT_TRUE(copies().empty());
  // The removal has to reach the stored rows as well as memory, or the copy would return at the
  // next load.
  EXPECT_TRUE(load_outbox(alice_->st())->at(kMessage).recipients[0].devices.empty());
  // A reset of a device without a copy still rewrites the row; an unknown recipient is refused.
  ASSERT_TRUE(job(state_, alice_->st(), StoreJobEnv{}));
  // The message has a single recipient, at index 0, so index 5 names none.
  auto unknown = reset_recipient_device_job(kMessage, 5, b.id());
  EXPECT_EQ(unknown(state_, alice_->st(), StoreJobEnv{}).error().number(), 10);
}

// Alice stores a message from Bob, then serves it to her second device. The bundle is sealed by
// Alice's device while the signature inside stays Bob's, so the opener needs two different peers'
// keys.
TEST_F(KeyPacketsTest, AServedBundleOpensOnTheRequester) {
  Device& b = device("bob");
  Device& a2 = device("alice");  // Alice's second device asks for the message
  // Alice receives a message from Bob.
  const auto sealed = seal_text(b, {"alice"}, "fetch me", kMessage);
  ArrivingMessage in;
  in.own = alice_->own;
  in.inputs.own_address = "alice";
  in.inputs.peer = b.as_peer();
  in.inputs.peer_address = "bob";
  in.inputs.delivered = deliver(b, *alice_, sealed);
  in.inputs.now = kT0;
  // The digest of an empty list, because the message carries no attachments.
  in.inputs.expected_digest =
      crypto::attachment_lists_digest(std::span<const proto::AttachmentRef>{});
  auto arrived = store_arriving_message_job(std::move(in))(state_, alice_->st(), StoreJobEnv{});
  ASSERT_TRUE(arrived);
  // Inserted confirms that the message was stored as new, which the fetch below relies on.
  ASSERT_EQ(arrived->outcome.kind, ReceiveKind::Inserted);

  auto serve = serve_fetch_job(kMessage, a2.as_peer(), alice_->own);
  auto bundle = serve(state_, alice_->st(), StoreJobEnv{alice_->id(), kT0});
  ASSERT_TRUE(bundle && *bundle);
  // The served envelope names Alice's device as its sender, not Bob's: the content was sealed anew
  // for this fetch.
  EXPECT_EQ((*bundle)->content.envelope.sender_device, alice_->id());
  EXPECT_TRUE((*bundle)->chunk_index.empty());
  DeliveredMessage m{(*bundle)->content.envelope,
                     proto::ratchet_message_from_wire((*bundle)->packet), std::nullopt};
  // Sealed by Alice's device, signed by Bob: checked under Alice's key, the signature is refused.
  auto refused = open_delivered_message(a2.st(), a2.own, alice_->as_peer(), m, kT0);
  // The call itself succeeds and the refusal sits in the inner result, so a bad signature is not
  // reported as a store failure.
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->error(), ReceiveFailure::Rejected);
  // Serving again gives a fresh packet for the second attempt, since the first has already been
  // presented to this device.
  auto again = serve(state_, alice_->st(), StoreJobEnv{alice_->id(), kT0});
  ASSERT_TRUE(again && *again);
  // The third member names whose key checks the signature. With Bob's key there, the same kind of
  // bundle that was refused above opens.
  m = DeliveredMessage{(*again)->content.envelope,
                       proto::ratchet_message_from_wire((*again)->packet),
                       b.identity().public_key()};
  // The peer passed is still Alice, because her device sealed the packet; Bob's key serves for the
  // signature alone.
  auto opened = open_delivered_message(a2.st(), a2.own, alice_->as_peer(), m, kT0);
  ASSERT_TRUE(opened && *opened);
  EXPECT_EQ((*opened)->content.text_body.str(), "fetch me");
  // The signature is still Bob's.
  EXPECT_TRUE(crypto::verify_hybrid_signature(b.identity().public_key(),
                                              crypto::message_sig_bytes((*opened)->content).value(),
                                              (*opened)->content.signature));
  // A message not held is none.
  auto none = serve_fetch_job(proto::Id16{0x44}, a2.as_peer(), alice_->own);
  // The dereference takes the job's result and leaves an empty optional: a message that is not
  // held is an answer, not an error.
  EXPECT_FALSE(*none(state_, alice_->st(), StoreJobEnv{}));
}

}  // namespace
}  // namespace vantrel::mail
