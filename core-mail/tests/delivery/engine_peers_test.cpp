/*
 * Checks that an outbox message closes once each device still confirmed for its recipient has it,
 * even if a dropped device never got its copy. The message is queued straight into the store, the
 * engine is built over that store, a refresh brings the contact's keys into the peer tables, and a
 * settle then closes what no longer waits for anyone. The order matters, since the confirmed
 * devices change with a refresh and not with the key list alone. Two smaller tests cover pending
 * peer keys and the lists derived from a contacts state.
 */
#include "vantrel/mail/delivery/engine_peers.hpp"

#include <gtest/gtest.h>

#include "support/mail_fixture.hpp"
#include "vantrel/mail/delivery/contact_view.hpp"
#include "vantrel/mail/store/outbox_progress.hpp"
#include "vantrel/mail/store/outbox_queue.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/runtime/time.hpp"
#include "vantrel/testing/engine_keys.hpp"
#include "vantrel/testing/key_accounts.hpp"

namespace vantrel::mail {
namespace {

using testing::id_of;
using testing::KeyAccount;
using testing::MailStoreTest;

// A real store and engine; bob, a contact with two devices, is saved in the store's contact
// book and loaded through the contact view.
class EnginePeersTest : public MailStoreTest {
 protected:
  static void SetUpTestSuite() { bob_ = new KeyAccount(KeyAccount::make("bob", 2)); }
  static void TearDownTestSuite() { delete bob_; }
  static const KeyAccount& bob() { return *bob_; }

  // Queues one message to bob with a copy for each of his devices; the first device got it.
  Id16 queue_to_bob() {
    // This map is dropped on return, so the message reaches the engine through the store alone:
    // call this before build().
    OutboxMap outbox;
    QueuedRecipient r{bob().text, {}, 0};
    for (std::size_t i = 0; i < 2; ++i) r.copies.push_back({bob().id(i), {}, 5});
    const std::vector<QueuedRecipient> rs{r};
    auto id = queue_outbox_message(outbox, st(), testing::queued_envelope_of(id_of(1), 64), rs, {},
                                   1000, 86400);
    if (!id) store::testing::fail_current_test("queue");
    if (!outbox_record_device_delivery(outbox, st(), *id, 0, bob().id(0), 1100)) {
      store::testing::fail_current_test("delivery");
    }
    return *id;
  }

  EngineHandle build() { return testing::engine_with_contact(store_, clock_, bob()); }

  template <class T>
  T run(rt::awaitable<T> a) {
    return rt::block_on(runtime_.handle(), std::move(a));
  }
  bool open(const EngineHandle& e, const Id16& id) {
    auto state = e->mail_state->lock_blocking();
    // A message is open while it holds its content key. at() throws for a missing entry, so a
    // completed message is expected to stay in the outbox.
    return state->outbox.at(id).record.content_key.has_value();
  }

  static KeyAccount* bob_;
  std::shared_ptr<rt::ManualTime> clock_ = std::make_shared<rt::ManualTime>(1'700'000'000'000);
  rt::Runtime runtime_{rt::workers(2)};
};
KeyAccount* EnginePeersTest::bob_ = nullptr;

TEST_F(EnginePeersTest, AnItemWaitingOnlyForAnUnlistedDeviceCompletes) {
  const Id16 m = queue_to_bob();
  auto e = build();
  ASSERT_TRUE(run(refresh_contact_directory(e)));
  EXPECT_EQ(confirmed_devices_of(*e->peer_tables, bob().text),
            (std::vector<proto::DeviceId>{bob().id(0), bob().id(1)}));
  // Both devices are confirmed and only the first has it: the message stays open.
  ASSERT_TRUE(run(settle_peer_deliveries(e, bob().text)));
  EXPECT_TRUE(open(e, m));

  // Bob's list drops his second device: nothing waits for it any more.
  {
    // The inner scope ends the write guard before the refresh, which would hang if it waited for
    // the same lock.
    auto keys = e->contacts->keys.write_blocking();
    ASSERT_TRUE(kt_check_contact_key(*keys, bob().address, bob().root->public_key().view(),
                                     bob().list(2, {0}), {}));
  }
  ASSERT_TRUE(run(refresh_contact_directory(e)));
  EXPECT_EQ(confirmed_devices_of(*e->peer_tables, bob().text),
            (std::vector<proto::DeviceId>{bob().id(0)}));
  ASSERT_TRUE(run(settle_peer_deliveries(e, bob().text)));
  EXPECT_FALSE(open(e, m));
}

TEST_F(EnginePeersTest, PendingPeersAreKnownToTheTables) {
  auto e = build();
  const NodeKey k{3};
  // No refresh runs in this test, so the pending entry alone turns the key from Stranger to Known.
  EXPECT_EQ(classify_peer_key(*e->peer_tables, k), PeerClass::Stranger);
  ASSERT_TRUE(engine_set_pending_peers(*e, {{k, bob().text}}));
  EXPECT_EQ(classify_peer_key(*e->peer_tables, k), PeerClass::Known);
  EXPECT_EQ(pending_peer_address(*e->peer_tables, k), bob().text);
}

}  // namespace
}  // namespace vantrel::mail

namespace vantrel::mail {
namespace {

TEST(ContactViewTest, TheListsOfAContactsState) {
  ContactsState state;
  proto::ContactRecord paired;
  // The same value as the WatchKey{9} expected below; b.x has no pair secret and is expected with
  // nullopt instead.
  paired.pair_secret = proto::WipedArray<32>(proto::Digest32{9});
  state.contacts.emplace("a.x", paired);
  state.contacts.emplace("b.x", proto::ContactRecord{});
  // Blocking b.x does not take it out of the contacts: it is expected in both lists. The 40 beside
  // c.x is not carried over.
  state.book.blocked = {"b.x"};
  state.book.deleted = {{"c.x", 40}};
  state.book.disabled = {"d.x"};
  const ContactLists want{
      {{"a.x", {"a.x", WatchKey{9}}}, {"b.x", {"b.x", std::nullopt}}}, {"b.x"}, {"c.x"}, {"d.x"}};
  EXPECT_EQ(contact_lists_of(state), want);
}

}  // namespace
}  // namespace vantrel::mail
