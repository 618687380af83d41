// Queueing an outgoing message on real stores: one transaction over the seal, the archive copy,
// the key packets (each advancing a ratchet session), the outbox rows and the sent entry; a
// failure at any of them leaves store, maps and sessions as they were and the send then succeeds.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/contact_builders.hpp"
#include "support/peer_accounts.hpp"
#include "vantrel/crypto/billing/sponsor_statement.hpp"
#include "vantrel/crypto/identity/org_binding.hpp"
#include "vantrel/crypto/identity/user_digest.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/mail/delivery/send_entry.hpp"
#include "vantrel/mail/store/content_records.hpp"
#include "vantrel/mail/store/mail_state.hpp"
#include "vantrel/mail/store/tables.hpp"
#include "vantrel/proto/mail/drafts.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/testing/store_faults.hpp"

namespace vantrel::mail {
namespace {

using namespace testing;
using vantrel::testing::kT0;

// Runs the queueing job directly on a real store, with no engine or network around it. Two views
// of the same send exist side by side: `state_` in memory and the rows behind `alice_->st()`. The
// helpers below check both, because the job has to change them together.
class QueueMessageTest : public PeerStores {
 protected:
  // Two calls with Bob's address give two devices of one account, each with its own keys, store
  // and session. The pointers are kept while later devices are added, so the fixture relies on
  // them staying valid.
  void SetUp() override {
    alice_ = &device("alice@example.org");
    bob1_ = &device("bob@example.org");
    bob2_ = &device("bob@example.org");
    carol_ = &device("carol@example.org");
    state_ = open_mail_state(alice_->st(), std::nullopt, {}).value();
  }

  // The default message goes to Bob openly and to Carol as bcc. Its `recipients` list has the same
  // order: index 0 is Bob with two devices, index 1 is Carol with one, and tests pass these
  // indexes to `expect_opens`. No archive is set, so a test that wants an archive copy has to fill
  // `in.archive` itself.
  QueueMessageInput input(std::optional<proto::Id16> id = std::nullopt) {
    QueueMessageInput in;
    in.message.content.from = mail_party(alice_->address);
    in.message.content.to = proto::MailPartyList::from({mail_party(bob1_->address)}).value();
    in.message.content.text_body = proto::MailBody::copy("queued once").value();
    in.message.content.time = kT0;
    in.message.bcc = {mail_party(carol_->address)};
    in.message_id = id;
    in.recipients = {
        SendRecipient{
            bob1_->address, proto::RecipientKind::Visible, {bob1_->as_peer(), bob2_->as_peer()}},
        SendRecipient{carol_->address, proto::RecipientKind::Blind, {carol_->as_peer()}},
    };
    in.own = alice_->own;
    in.own_address = alice_->address;
    in.expiry_window = 86'400;
    return in;
  }
  // The input is taken by value, so a test can pass the same `in` again after a failed send. The
  // job gets `state_` and the store by reference and leaves its results in both.
  std::expected<QueuedMessage, DeliveryError> run(QueueMessageInput in) {
    auto job = queue_message_job(std::move(in));
    return job(state_, alice_->st(), StoreJobEnv{alice_->id(), kT0});
  }
  // The copy made for `to` opens on it with the queued content.
  void expect_opens(const proto::Id16& id, std::size_t recipient, Device& to) {
    // The envelope is read back through the store while the key packet is taken from the entry in
    // memory, so a successful open needs both halves of the queued message to agree.
    const OutboxEntry& entry = state_.outbox.at(id);
    auto envelope = load_outbox_envelope_record(state_.outbox, alice_->st(), id);
    ASSERT_TRUE(envelope);
    const proto::DeviceCopy* copy = nullptr;
    // The loop variable has to stay a reference: `copy` keeps its address after the loop, and a
    // by-value `c` would leave it dangling.
    for (const auto& c : entry.recipients[recipient].devices) {
      if (c.device_id == to.id()) copy = &c;
    }
    // The null check comes first because no entry may match the device. A failed ASSERT returns
    // from this helper alone, so the calling test runs on.
    ASSERT_TRUE(copy != nullptr && copy->packet);
    const DeliveredMessage m{*envelope, proto::ratchet_message_from_wire(*copy->packet),
                             std::nullopt};
    // The result has two layers: the outer one says whether opening failed, the inner one whether
    // there is a message. Both are checked before the double dereference below.
    auto opened = open_delivered_message(to.st(), to.own, alice_->as_peer(), m, kT0);
    ASSERT_TRUE(opened && *opened);
    EXPECT_EQ((*opened)->content.text_body.str(), "queued once");
    EXPECT_EQ((*opened)->content.message_id, id);
  }
  // Nothing of a send is in memory or in the store.
  void expect_nothing_queued() {
    EXPECT_TRUE(state_.outbox.empty());
    EXPECT_TRUE(state_.mailbox.refs.empty());
    // A session appears with the first packet made for a device, so this helper fits only a
    // fixture on which no send has succeeded yet.
    EXPECT_TRUE(list_session_peers(alice_->st()).value().empty());
    EXPECT_TRUE(list_archive_copies(alice_->st()).value().empty());
    // Rows are counted in the tables themselves, so the result does not depend on what the loaders
    // make of them. Sessions and archive copies are covered by the two listings above.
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
    // Reopening reads the store from scratch. A row left behind by a failed send would show up
    // here even though `state_` knows nothing of it.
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
  // `value()` unwraps the store's result, and what remains is an optional: a missing record is not
  // a store error, so it needs the separate check on the next line.
  auto record = load_message_record(state_.mailbox, alice_->st(), id).value();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->content.message_id, id);
  EXPECT_EQ(record->sender.view(), alice_->address);
  EXPECT_TRUE(record->bcc && record->bcc->size() == 1);
  // Memory says what the store says.
  auto fresh = open_mail_state(alice_->st(), std::nullopt, {}).value();
  // These comparisons belong before the second send below: `fresh` was read with one message
  // queued, and `state_` would then hold two.
  EXPECT_EQ(fresh.outbox.at(id).recipients, entry.recipients);
  EXPECT_EQ(fresh.mailbox.refs, state_.mailbox.refs);
  EXPECT_TRUE(list_archive_copies(alice_->st()).value().empty());
  // Without an id one is drawn.
  auto drawn = run(input());
  ASSERT_TRUE(drawn);
  EXPECT_NE(drawn->message_id, id);
  EXPECT_EQ(state_.outbox.size(), 2U);
}

// The copy is loaded from Alice's store by its id and opened with the node's keys and Alice's
// public identity key. Its core has to equal the content of the stored sent entry, and the bcc
// list has to travel with it.
TEST_F(QueueMessageTest, TheArchiveCopyOpensAtTheNodeAsSent) {
  auto in = input(proto::Id16{0x45});
  in.archive = node_.settings();
  auto queued = run(std::move(in));
  ASSERT_TRUE(queued) << delivery_error_name(queued.error());
  ASSERT_TRUE(queued->archive_copy);
  EXPECT_EQ(queued->archive_copy->direction, ArchiveDirection::Sent);
  auto loaded = load_archive_copy(alice_->st(), queued->archive_copy->copy_id).value();
  ASSERT_TRUE(loaded);
  auto opened = node_.open(loaded->copy.header, loaded->sealed, alice_->identity().public_key());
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
  // The message lists two attachments but `attachment_items` holds one id, so they cannot be
  // paired one to one.
  in.message.content.attachments = proto::AttachmentRefList::from({a, a}).value();
  in.attachment_items = {proto::Id16{9}};
  auto refused = run(std::move(in));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<delivery_error::UnexpectedFrame>());
  // A message the sealer refuses (101 addressees).
  auto many = input();
  std::vector<proto::MailParty> bcc(101, mail_party("x@example.org"));
  // Only the message's own bcc list grows; `recipients` still has its two entries. The refusal
  // therefore comes from sealing the message, and the error carries the sealer's own code as a
  // byte, hence the cast in the comparison.
  many.message.bcc = bcc;
  auto fault = run(std::move(many));
  ASSERT_FALSE(fault);
  ASSERT_TRUE(fault.error().is<delivery_error::CryptoFault>());
  EXPECT_EQ(fault.error().get<delivery_error::CryptoFault>()->code,
            static_cast<std::uint8_t>(crypto::ContentError::TooManyRecipients));
  // One check at the end covers both refusals, since neither may have written anything.
  expect_nothing_queued();
}

TEST_F(QueueMessageTest, AFailureAtAnyWriteLeavesEverythingAsItWas) {
  // `variant` is the `number()` of the expected delivery error: 11 when the failing insert is in
  // one of the archive tables or the session table, 10 for the outbox, mail item and sent content
  // tables. A table added to the transaction needs a case here.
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
    // Makes the first insert into this table fail. The fault is a trigger that outlives the failed
    // send, so it is dropped at the end of the round; otherwise the next round would meet the old
    // fault as well as its own.
    vantrel::testing::fail_nth_row_insert(alice_->st().connection, c.table->name, 1);
    auto in = input(proto::Id16{0x46});
    // Without archive settings the send would write no archive rows, and the two archive cases
    // would not fail.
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
  // Nine attempts failed before this one, each with an archive copy of its own under way; a single
  // copy shows that none of them left theirs behind.
  EXPECT_EQ(list_archive_copies(alice_->st()).value().size(), 1U);
}

TEST_F(QueueMessageTest, TheDraftGoesInTheQueueingTransactionOrNotAtAll) {
  // The draft is one id in two tables plus a blob on the same item. Its bytes are arbitrary and
  // are written after SetUp opened `state_`, so they are not parsed there. `expect_nothing_queued`
  // does not fit this test, as it would count the draft's own mail item row.
  const proto::Id16 draft{0xDF, 1};
  auto item = store::store_create_item_txn(alice_->st()).value();
  ASSERT_TRUE(store::store_insert_row(alice_->st(), tables::kMailItem.name, draft, item,
                                      proto::Bytes{1, 2, 3}));
  ASSERT_TRUE(store::store_insert_row(alice_->st(), proto::kAppDraftTable, draft, item,
                                      proto::Bytes{4, 5}));
  const store::BlobId blob = store::store_put_blob(alice_->st(), item, proto::Bytes{6}).value();
  // Gives 2 for a whole draft and 0 for a removed one; 1 would mean that the removal was split.
  auto draft_rows = [&] {
    std::size_t n = 0;
    for (const auto table : {tables::kMailItem.name, proto::kAppDraftTable}) {
      if (store::store_get_row(alice_->st(), table, draft).value()) ++n;
    }
    return n;
  };
  // A write of the transaction that fails keeps the draft whole.
  vantrel::testing::fail_nth_row_insert(alice_->st().connection, tables::kSentContent.name, 1);
  auto in = input(proto::Id16{0x47});
  in.draft_id = draft;
  // Passed by copy because the same input, draft id included, is sent again once the trigger is
  // gone.
  ASSERT_FALSE(run(in));
  ASSERT_TRUE(store::execute_statement(alice_->st().connection, "DROP TRIGGER fault_row"));
  EXPECT_EQ(draft_rows(), 2U);
  EXPECT_TRUE(store::store_get_blob(alice_->st(), blob).value());
  // Queued: the draft's rows and blobs are gone with the same commit.
  auto queued = run(std::move(in));
  ASSERT_TRUE(queued) << delivery_error_name(queued.error());
  EXPECT_EQ(draft_rows(), 0U);
  EXPECT_FALSE(store::store_get_blob(alice_->st(), blob).value());
  EXPECT_TRUE(state_.outbox.contains(proto::Id16{0x47}));
}

// --- the checks before queueing ---

const crypto::IdentityKey& org_key() {
  // Built on first use and kept for the whole run, so the returned reference stays valid. The
  // fixed number gives the same key each time, and a different one stands for another
  // organisation.
  static const crypto::IdentityKey k = vantrel::testing::fixed_identity(3);
  return k;
}
const crypto::IdentityKey& other_org_key() {
  static const crypto::IdentityKey k = vantrel::testing::fixed_identity(5);
  return k;
}
TEST(SendChecks, PolicyRefusalsInTheirOrder) {
  const crypto::IdentityKey member = vantrel::testing::fixed_identity(7);
  // Each view below is a copy of an earlier one with one setting changed, so a differing result
  // can be traced to that setting. The order counts: `ready` copies `archiving` after archiving
  // was switched on.
  PolicyView blocked;
  blocked.own_address = "alice";
  blocked.org_id = org_id_of(org_key());
  blocked.policy.contacts.external = proto::BlockedContacts{};
  PolicyView archiving = blocked;
  archiving.policy.archive.enabled = true;
  PolicyView small = blocked;
  small.policy.content.max_attachment_bytes = 10;
  PolicyView domains = blocked;
  domains.policy.contacts.external = proto::DomainContacts{
      proto::BoundedList<proto::BoundedString<proto::kDomainMaxLen>, proto::kPolicyDomainsMax>::
          from({proto::BoundedString<proto::kDomainMaxLen>::copy("partner.example").value()})
              .value()};
  PolicyView anyone = blocked;
  anyone.policy.contacts.external = proto::AnyContacts{};
  PolicyView ready = archiving;
  ready.archive_ready = true;
  proto::AttachmentRef big;
  big.size = 11;

  // The same member key is used on all four cards; they differ in the organisation that signed the
  // binding and in its domain. `other` and `partner` share an organisation, so the domain alone
  // separates them.
  const proto::ContactCard own_org = card_of(member, &org_key());
  const proto::ContactCard other = card_of(member, &other_org_key());
  const proto::ContactCard partner = card_of(member, &other_org_key(), {"p", "partner.example"});
  const proto::ContactCard unbound = card_of(member, nullptr);
  struct Case {
    const char* what;
    const PolicyView* view;
    std::vector<proto::ContactCard> cards;
    std::vector<proto::AttachmentRef> attachments;
    int code;  // -1: passes
  };
  // Several cases break two rules at once to pin the order. In the first, `other` alone would give
  // 2, but the archive is checked earlier and gives 3. In the third, 11 bytes against a limit of
  // 10 gives 5 before the same recipient is looked at. With cards `{own_org, other}`, one refused
  // recipient refuses the whole message.
  const std::vector<Case> cases = {
      {"archive not ready comes first", &archiving, {other}, {big}, 3},
      {"archive ready", &ready, {own_org}, {}, -1},
      {"attachment too large before recipients", &small, {other}, {big}, 5},
      {"own organisation always passes", &blocked, {own_org}, {}, -1},
      {"another organisation is blocked", &blocked, {own_org, other}, {}, 2},
      {"no verified binding, not anyone", &blocked, {unbound}, {}, 2},
      {"no verified binding, anyone", &anyone, {unbound}, {}, -1},
      {"listed domain", &domains, {partner}, {}, -1},
      {"unlisted domain", &domains, {other}, {}, 2},
  };
  for (const Case& c : cases) {
    auto r = policy_check_outgoing(*c.view, c.cards, c.attachments, kT0);
    if (c.code < 0) {
      EXPECT_TRUE(r) << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), c.code) << c.what;
    }
  }
  // A binding past its window does not verify: the recipient counts as unbound.
  EXPECT_TRUE(verified_binding_orgs(own_org, kT0 + 86'401).empty());
  // The same card one day and a second earlier gives its organisation, so the empty result above
  // comes from the time alone.
  EXPECT_EQ(verified_binding_orgs(own_org, kT0).size(), 1U);
}

TEST(SendChecks, SponsoredSendRules) {
  const proto::Digest32 sponsor{0x51};
  const proto::Digest32 elsewhere{0x52};
  const proto::Id16 conversation{0x61};
  // Grants and tokens are filled in by hand with no signing step, so the cases turn on sponsor,
  // scope, times and conversation.
  auto grant = [&](proto::SponsorScope scope, std::uint64_t expires) {
    proto::SponsorGrant g;
    g.sponsor_id = sponsor;
    g.scope = scope;
    g.expires_at = expires;
    return g;
  };
  proto::ReplyToken token;
  token.conversation_id = conversation;
  token.sponsor_id = sponsor;
  token.expires_at = kT0 + 100;
  proto::ReplyToken stale = token;
  // The end is exclusive: a token whose `expires_at` equals the current second already counts as
  // expired.
  stale.expires_at = kT0;
  proto::ReplyToken other_conversation = token;
  other_conversation.conversation_id = proto::Id16{0x62};
  // Thirty days in seconds. A grant that ended exactly this long ago still works, and one second
  // more gives 1.
  const std::uint64_t grace = 2'592'000;
  const auto reply_only = grant(proto::SponsorScope::ReplyOnly, kT0 + 10);
  const auto two_way = grant(proto::SponsorScope::TwoWay, kT0 + 10);
  struct Case {
    const char* what;
    std::vector<proto::SponsorGrant> grants;
    std::optional<proto::ReplyToken> token;
    std::vector<std::vector<proto::Digest32>> orgs;
    int code;
  };
  // In `orgs` the outer list is the recipients and the inner one their organisations. `{}` has no
  // recipient and passes, even for a reply-only grant without a token; `{{}}` is one recipient
  // without organisations and gives 2; `{{elsewhere, sponsor}}` passes because one of the two
  // matches. Code 1 means no usable grant, and it comes first: the second case has no recipients
  // and still fails. Code 0 means a reply-only grant without a matching live token.
  const std::vector<Case> cases = {
      {"no grant", {}, token, {{sponsor}}, 1},
      {"ended past the grace", {grant(proto::SponsorScope::TwoWay, kT0 - grace - 1)}, {}, {}, 1},
      {"in the grace", {grant(proto::SponsorScope::TwoWay, kT0 - grace)}, {}, {{sponsor}}, -1},
      {"no recipients", {reply_only}, {}, {}, -1},
      {"recipient of no sponsor", {two_way}, {}, {{elsewhere}}, 2},
      {"recipient without bindings", {two_way}, {}, {{}}, 2},
      {"two-way", {two_way}, {}, {{elsewhere, sponsor}}, -1},
      {"reply-only without a token", {reply_only}, {}, {{sponsor}}, 0},
      {"reply-only with the token", {reply_only}, token, {{sponsor}}, -1},
      {"an expired token", {reply_only}, stale, {{sponsor}}, 0},
      {"a token of another conversation", {reply_only}, other_conversation, {{sponsor}}, 0},
      {"the second recipient refused", {reply_only}, token, {{sponsor}, {elsewhere}}, 2},
  };
  for (const Case& c : cases) {
    auto r = check_sponsored_send(c.grants, c.token, conversation, c.orgs, kT0);
    if (c.code < 0) {
      EXPECT_TRUE(r) << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), c.code) << c.what;
    }
  }
}

TEST(SendChecks, TheSponsorBookKeepsTheLatestIssuedGrant) {
  const crypto::IdentityKey sponsor_key = vantrel::testing::fixed_identity(8);
  const crypto::IdentityKey service_key = vantrel::testing::fixed_identity(9);
  const crypto::IdentityKey member = vantrel::testing::fixed_identity(10);
  const proto::UserAddress user = crypto::user_fingerprint(member.public_key().view(), "sam");
  const std::string text = proto::fmt_user_address(user);
  // The book is tied to the hash of the sponsor's public key. That is why `foreign`, made with a
  // different id, refuses a properly signed grant.
  const proto::Digest32 sponsor_id = crypto::blake3_hash(sponsor_key.public_key().view());
  // The sponsor signs first; the service then co-signs and sets the issue and end times, so these
  // are what the cases vary.
  auto grant = [&](proto::SponsorScope scope, std::uint64_t issued, std::uint64_t expires) {
    auto g = crypto::issue_sponsor_grant(sponsor_key, user, scope).value();
    return crypto::cosign_sponsor_grant(service_key, std::move(g), issued, expires).value();
  };
  SponsorBook book = sponsor_book_new(sponsor_id);
  EXPECT_FALSE(is_reply_only_sponsored(book, text));
  SponsorBook foreign = sponsor_book_new(proto::Digest32{1});
  EXPECT_EQ(accept_sponsor_grant(foreign, grant(proto::SponsorScope::TwoWay, kT0, kT0 + 50),
                                 sponsor_key.public_key(), nullptr, kT0)
                .error(),
            proto::SponsorError::BadSignature);
  // Kept in a variable because the calls below take the co-signer's key by pointer.
  const auto service = service_key.public_key();
  ASSERT_TRUE(accept_sponsor_grant(book, grant(proto::SponsorScope::TwoWay, kT0, kT0 + 1000),
                                   sponsor_key.public_key(), &service, kT0));
  EXPECT_FALSE(is_reply_only_sponsored(book, text));
  // Issued later with a nearer end: the sponsor narrowed the grant, and that holds.
  ASSERT_TRUE(accept_sponsor_grant(book, grant(proto::SponsorScope::ReplyOnly, kT0 + 5, kT0 + 10),
                                   sponsor_key.public_key(), &service, kT0 + 5));
  EXPECT_TRUE(is_reply_only_sponsored(book, text));
  // The end moved from `kT0 + 1000` back to `kT0 + 10`, so the issue time decides which grant is
  // kept, not the later end.
  EXPECT_EQ(book.grants.at(text).expires_at, kT0 + 10);
  // An older grant arriving late changes nothing.
  ASSERT_TRUE(accept_sponsor_grant(book, grant(proto::SponsorScope::TwoWay, kT0 + 1, kT0 + 9000),
                                   sponsor_key.public_key(), &service, kT0 + 5));
  EXPECT_EQ(book.grants.at(text).expires_at, kT0 + 10);
  // A grant issued too far ahead fails the full check; a bad signature without a co-signer too.
  EXPECT_EQ(accept_sponsor_grant(book, grant(proto::SponsorScope::TwoWay, kT0 + 400, kT0 + 900),
                                 sponsor_key.public_key(), &service, kT0)
                .error(),
            proto::SponsorError::BadTime);
  // Issued at `kT0 + 6`, later than the held grant's `kT0 + 5`, so it cannot be passed over as an
  // older one; the single flipped bit has to be what refuses it.
  auto forged = grant(proto::SponsorScope::TwoWay, kT0 + 6, kT0 + 900);
  forged.grant_signature.bytes[3] ^= 1;
  EXPECT_EQ(accept_sponsor_grant(book, forged, sponsor_key.public_key(), nullptr, kT0 + 6).error(),
            proto::SponsorError::BadSignature);
  // Grants are held per user address: the accepted ones replaced each other and the refused ones
  // added nothing.
  EXPECT_EQ(book.grants.size(), 1U);
}

// Drives the archive gate of a full engine. Policy view, binding and queue are set on the engine
// directly, and the shared manual clock decides what time the gate sees.
class ArchiveGateTest : public PeerStores {
 protected:
  void SetUp() override {
    alice_ = &device("alice");
    // The state has to be read before the store is moved into the engine. After SetUp
    // `alice_->store` is empty, so tests must go through `engine_`.
    auto state = open_mail_state(alice_->st(), std::nullopt, {}).value();
    EngineInputs in;
    in.clock = clock_;
    in.own_keys = alice_->own.key_set;
    in.mail_state = std::make_shared<MailStateLock>(std::move(state));
    in.store = std::make_shared<StoreLock>(std::move(*alice_->store));
    alice_->store.reset();
    engine_ = make_delivery_engine(std::move(in)).value();
  }
  template <class T>
  T run(rt::awaitable<T> a) {
    return rt::block_on(runtime_.handle(), std::move(a));
  }
  // Publishes a new view instead of editing the current one. The node card comes from `node_`, so
  // it matches a binding made from the same settings. An empty `listed` leaves the archive scope
  // at its default.
  void set_policy(bool enabled, std::vector<std::string> listed = {}) {
    auto view = std::make_shared<PolicyView>();
    view->own_address = "alice";
    view->policy.archive.enabled = enabled;
    view->policy.archive.node = node_.settings().node;
    if (!listed.empty()) {
      std::vector<proto::AddressText> users;
      for (const auto& l : listed) users.push_back(proto::AddressText::copy(l).value());
      view->policy.archive.scope =
          proto::ListedAccounts{proto::BoundedList<proto::AddressText, 1024>::from(users).value()};
    }
    run(engine_->policy_view.set(std::move(view)));
  }
  void set_binding(const ArchiveSettings& settings) {
    auto b = std::make_shared<ArchiveBinding>();
    b->settings = settings;
    run(engine_->archive_binding.set(std::move(b)));
  }
  // The answer has three forms: a null value means this account is not archived and sending is
  // open, a non-null value means sending is open with archiving, and an error means the gate
  // refuses.
  ArchiveSnapshot snapshot_at(std::uint64_t now) {
    clock_->set_unix_secs(now);
    return run(archive_state_snapshot(*engine_));
  }

  Device* alice_ = nullptr;
  // The constructor takes milliseconds, while `set_unix_secs` takes seconds.
  std::shared_ptr<proto::ManualClock> clock_ = std::make_shared<proto::ManualClock>(kT0 * 1000);
  EngineHandle engine_;
  ArchiveNode node_;
  // Declared last, so it is destroyed first, while the engine it ran work for still exists.
  rt::Runtime runtime_{rt::workers(1)};
};

TEST_F(ArchiveGateTest, TheGateFollowsPolicyBindingAndQueue) {
  // No policy, or one that does not archive this account: open whatever else is held.
  EXPECT_TRUE(snapshot_at(kT0).value() == nullptr);
  set_binding(node_.settings());
  set_policy(false);
  EXPECT_TRUE(snapshot_at(kT0).value() == nullptr);
  set_policy(true, {"someone else"});
  EXPECT_FALSE(run(archive_state_check(*engine_)));
  EXPECT_TRUE(snapshot_at(kT0).value() == nullptr);
  // Archived: the binding must carry the policy's node card.
  set_policy(true, {"alice"});
  EXPECT_TRUE(run(archive_state_check(*engine_)));
  EXPECT_TRUE(snapshot_at(kT0).value() != nullptr);
  ArchiveSettings rotated = node_.settings();
  // One changed bit in the node's key is enough: the binding's card no longer equals the policy's,
  // which counts the same as having no binding.
  rotated.node.kem_key.bytes[0] ^= 1;
  set_binding(rotated);
  EXPECT_EQ(snapshot_at(kT0).error(), ArchiveRefusal::Unbound);
  run(engine_->archive_binding.set(nullptr));
  EXPECT_EQ(snapshot_at(kT0).error(), ArchiveRefusal::Unbound);
  // The oldest waiting item keeps the window: 86,400 s after 1,000 it is still open.
  set_binding(node_.settings());
  // The mutex is released when the lambda returns, before `snapshot_at` looks at the queue.
  // `insert_or_assign` lets a later call replace the entry at a position.
  const auto put = [&](std::uint64_t position, const ArchiveEntry& e) {
    const std::lock_guard lock(engine_->archive_queue->mutex);
    engine_->archive_queue->entries.insert_or_assign(position, e);
  };
  ArchiveEntry entry;
  entry.org_id = node_.settings().org_id;
  // Position 1 is queued later than position 2, so the test shows that the oldest `queued_at`
  // counts and not the lowest position: 1,000 + 86,400 = 87,400 is the last open second.
  entry.queued_at = 5'000;
  put(1, entry);
  entry.queued_at = 1'000;
  put(2, entry);
  EXPECT_TRUE(snapshot_at(87'400).has_value());
  EXPECT_EQ(snapshot_at(87'401).error(), ArchiveRefusal::Overdue);
  // A newer entry at the same position; an older one of another organisation does not count.
  entry.queued_at = 90'000;
  // The oldest entry of this organisation is now the one from 5,000, open until 91,400. The
  // foreign entry queued at 1 would have closed the gate after 86,401 if it counted.
  put(2, entry);
  ArchiveEntry foreign = entry;
  foreign.org_id[0] ^= 1;
  foreign.queued_at = 1;
  put(3, foreign);
  EXPECT_TRUE(snapshot_at(87'401).has_value());
  // Taking a snapshot removes nothing from the queue, not even the other organisation's entry.
  EXPECT_EQ(engine_->archive_queue->entries.size(), 3U);
  EXPECT_EQ(archive_confirm_seconds(proto::ArchiveSection{}), 86'400U);
}

}  // namespace
}  // namespace vantrel::mail
