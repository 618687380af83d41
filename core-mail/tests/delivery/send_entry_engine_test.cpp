// The send entry on a real store and engine: the recipient set from the peer tables, the order
// of its refusals, the message queued with a copy per confirmed device, its status events, and
// a sender woken only for a peer that can be reached.

#include <gtest/gtest.h>

#include <atomic>

#include "support/mail_fixture.hpp"
#include "vantrel/mail/delivery/connections.hpp"
#include "vantrel/mail/delivery/contact_view.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/delivery/engine_peers.hpp"
#include "vantrel/mail/delivery/send_entry.hpp"
#include "vantrel/mail/delivery/senders.hpp"
#include "vantrel/mail/store/contact_book.hpp"
#include "vantrel/mail/store/mail_state.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/runtime/time.hpp"
#include "vantrel/testing/engine_keys.hpp"
#include "vantrel/testing/eventually.hpp"
#include "vantrel/testing/key_accounts.hpp"

namespace vantrel::mail {
namespace {

using testing::KeyAccount;
using testing::MailStoreTest;

class SendEntryTest : public MailStoreTest {
 protected:
  static void SetUpTestSuite() { bob_ = new KeyAccount(KeyAccount::make("bob", 2)); }
  static void TearDownTestSuite() { delete bob_; }
  static const KeyAccount& bob() { return *bob_; }

  void SetUp() override {
    MailStoreTest::SetUp();
    engine_ = testing::engine_with_contact(store_, clock_, bob());
    testing::set_own_account(*engine_, "alice", own_);
    ASSERT_TRUE(run(refresh_contact_directory(engine_)));
  }

  template <class T>
  T run(rt::awaitable<T> a) {
    return rt::block_on(runtime_.handle(), std::move(a));
  }
  static proto::MailParty party(const std::string& a) {
    proto::MailParty p;
    p.user_id = proto::BoundedString<47>::copy(a).value();
    return p;
  }
  // Blind recipients are kept beside the content and not in it, while the visible ones are part of
  // the content itself.
  crypto::OutgoingMessage message(std::vector<std::string> to, std::vector<std::string> bcc = {}) {
    crypto::OutgoingMessage m;
    m.content.from = party(own_);
    std::vector<proto::MailParty> parties;
    for (const auto& t : to) parties.push_back(party(t));
    m.content.to = proto::MailPartyList::from(std::move(parties)).value();
    for (const auto& b : bcc) m.bcc.push_back(party(b));
    m.content.text_body = proto::MailBody::copy("hello").value();
    return m;
  }
  // `items` holds the ids that belong to the attachments, one for each; a different number is
  // refused.
  std::expected<Id16, DeliveryError> send(crypto::OutgoingMessage m, std::vector<Id16> items = {}) {
    return run(
        enqueue_outgoing_message(engine_, std::move(m), std::move(items), std::nullopt, own_));
  }
  // Counts messages, not recipients or device copies.
  std::size_t queued() {
    auto state = engine_->mail_state->lock_blocking();
    return state->outbox.size();
  }

  static KeyAccount* bob_;
  std::string own_ = "alice";
  std::shared_ptr<rt::ManualTime> clock_ = std::make_shared<rt::ManualTime>(1'700'000'000'000);
  rt::Runtime runtime_{rt::workers(2)};
  EngineHandle engine_;
};
KeyAccount* SendEntryTest::bob_ = nullptr;

TEST_F(SendEntryTest, QueuesOnePeerForToAndBccWithCopiesForItsConfirmedDevices) {
  // Subscribed before the send, so its status event can't be missed.
  auto events = subscribe(*engine_);
  // Bob is named twice on purpose. The two mentions become one recipient, and the visible one wins
  // over the blind one.
  auto id = send(message({bob().text}, {bob().text}));
  ASSERT_TRUE(id) << delivery_error_name(id.error());
  {
    // The block gives the state lock back before the next send needs it.
    auto state = engine_->mail_state->lock_blocking();
    const OutboxEntry& entry = state->outbox.at(*id);
    ASSERT_EQ(entry.recipients.size(), 1U);
    EXPECT_EQ(entry.recipients[0].kind, proto::RecipientKind::Visible);
    EXPECT_EQ(entry.recipients[0].devices.size(), 2U);
    EXPECT_TRUE(state->mailbox.refs.contains(*id));
    EXPECT_TRUE(peer_has_outbox_work(*state, bob().text));
  }
  // The recipient's status went out; nobody can reach bob yet, so no sender runs.
  bool status_seen = false;
  while (auto e = events.try_recv()) {
    if (const auto* s = std::get_if<engine_event::Status>(&e->value)) {
      status_seen = s->peer == bob().text && s->item == *id;
    }
  }
  EXPECT_TRUE(status_seen);
  // Shared with the pass, which runs on the runtime's threads and may still hold the counter when
  // the test body ends.
  auto passes = std::make_shared<std::atomic<int>>(0);
  // Takes the place of the real sender pass: it counts the calls for bob and reports success
  // without sending, so the queued messages stay where they are.
  set_send_pass(*engine_,
                [passes](EngineHandle,
                         std::string peer) -> rt::awaitable<std::expected<void, DeliveryError>> {
                  if (peer == bob().text) ++*passes;
                  co_return std::expected<void, DeliveryError>{};
                });
  ASSERT_TRUE(send(message({bob().text})));
  EXPECT_EQ(passes->load(), 0);
  // Once a dial target is known, the next send starts bob's sender: his waiting items count.
  note_announced_reach(*engine_, bob().text,
                       PeerReach{{}, std::string("https://relay.invalid"), {}});
  ASSERT_TRUE(send(message({bob().text})));
  // The pass runs on another thread, so the test waits for it. How many passes follow is left
  // open; one is enough.
  EXPECT_TRUE(vantrel::testing::eventually([&] { return passes->load() > 0; }));
}

TEST_F(SendEntryTest, RefusalsComeInTheirOrderAndQueueNothing) {
  proto::AttachmentRef a;
  // Twice the limit of 10 bytes that the attachment case below sets.
  a.size = 20;
  a.chunks = proto::BoundedList<proto::Digest32, 2048>::from({proto::Digest32{}}).value();
  auto two_attachments = [&](std::vector<std::string> to) {
    auto m = message(std::move(to));
    m.content.attachments = proto::AttachmentRefList::from({a, a}).value();
    return m;
  };
  // An unknown recipient comes before the attachment count.
  auto unknown = send(two_attachments({bob().text, "nobody"}), {Id16{1}});
  // This message breaks two rules, an unknown recipient and one id for two attachments, and the
  // recipient is reported.
  EXPECT_TRUE(unknown.error().is<delivery_error::NotAContact>());
  auto mismatch = send(two_attachments({bob().text}), {Id16{1}});
  // The same two attachments with one id, now with known recipients only, bring out the count
  // error.
  EXPECT_TRUE(mismatch.error().is<delivery_error::UnexpectedFrame>());

  // `variant` is the number of the error type, `code` the reason inside it: 18 goes with a policy
  // refusal, 19 with a sponsor refusal.
  struct Case {
    const char* what;
    void (*set)(DeliveryEngine&);
    std::uint8_t variant;
    std::uint8_t code;
  };
  // The order matters. Each policy case replaces the whole view, so earlier settings don't add up,
  // but the last case relies on the one before it having cleared the view.
  const Case cases[] = {
      {"archive required, not ready",
       [](DeliveryEngine& e) {
         auto v = std::make_shared<PolicyView>();
         v->own_address = "alice";
         v->policy.archive.enabled = true;
         e.policy_view.set_blocking(v);
       },
       18, 3},
      {"archive ready but no binding",
       [](DeliveryEngine& e) {
         auto v = std::make_shared<PolicyView>();
         v->own_address = "alice";
         v->policy.archive.enabled = true;
         // Being ready is not enough: without a binding the refusal is the same as for an archive
         // that is not ready.
         v->archive_ready = true;
         e.policy_view.set_blocking(v);
       },
       18, 3},
      {"attachment too large",
       [](DeliveryEngine& e) {
         auto v = std::make_shared<PolicyView>();
         v->policy.content.max_attachment_bytes = 10;
         e.policy_view.set_blocking(v);
       },
       18, 5},
      {"contact rule",
       [](DeliveryEngine& e) {
         auto v = std::make_shared<PolicyView>();
         v->policy.contacts.external = proto::BlockedContacts{};
         e.policy_view.set_blocking(v);
       },
       18, 2},
      {"sponsored account without a live grant",
       [](DeliveryEngine& e) {
         e.policy_view.set_blocking(nullptr);
         // An empty set of grants differs from none being set: the account counts as sponsored but
         // has nothing that is live.
         e.own_grants.set_blocking(std::make_shared<OwnGrants>());
       },
       19, 1},
      {"sponsored recipient of no sponsor",
       [](DeliveryEngine& e) {
         auto g = std::make_shared<OwnGrants>();
         // The clock stands at 1'700'000'000 s, so this grant is still live. The sender passes,
         // and the refusal now falls on the recipient.
         g->grants.emplace_back().expires_at = 1'800'000'000;
         e.own_grants.set_blocking(g);
       },
       19, 2},
  };
  for (const Case& c : cases) {
    c.set(*engine_);
    auto m = message({bob().text});
    if (c.code == 5) m = two_attachments({bob().text});
    // The attachment case passes two ids for its two attachments, so that it gets past the count
    // check and reaches the size limit.
    auto r =
        send(std::move(m), c.code == 5 ? std::vector<Id16>{Id16{1}, Id16{2}} : std::vector<Id16>{});
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().number(), c.variant) << c.what;
    const auto* policy = r.error().get<delivery_error::Policy>();
    const auto* sponsor = r.error().get<delivery_error::Sponsor>();
    // 255 stands for an error that is neither of the two types; no case expects it, so such an
    // error fails here.
    EXPECT_EQ(policy ? policy->code : sponsor ? sponsor->code : 255, c.code) << c.what;
  }
  // Covers the two refusals at the top as well as the cases in the table.
  EXPECT_EQ(queued(), 0U);
}

}  // namespace
}  // namespace vantrel::mail
