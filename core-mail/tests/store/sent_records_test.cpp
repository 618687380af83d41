// The repair of missing sent records from the queued messages at engine start, and the look-up
// of a received message's reply token that a sponsor grant still covers, on real stores.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/peer_accounts.hpp"
#include "vantrel/mail/delivery/send_entry.hpp"
#include "vantrel/mail/store/content_records.hpp"
#include "vantrel/mail/store/mail_state.hpp"
#include "vantrel/mail/store/sent_records.hpp"
#include "vantrel/mail/store/tables.hpp"
#include "vantrel/testing/store_faults.hpp"

namespace vantrel::mail {
namespace {

using namespace testing;
using vantrel::testing::kT0;

// Alice queues messages to Bob, which fills her outbox, her mailbox and her sent records. Tests
// then delete a record and let the repair rebuild it from the first two. Bob is needed only as a
// recipient, so no mail state is opened for him.
class SentRecordsTest : public PeerStores {
 protected:
  void SetUp() override {
    alice_ = &device("alice@example.org");
    bob_ = &device("bob@example.org");
    state_ = open_mail_state(alice_->st(), std::nullopt, {}).value();
  }

  // Runs the real queueing job on Alice's store. The id is {n, 1} and the text "sent n", so queued
  // messages differ in both, and a record rebuilt from the wrong one would be noticed.
  proto::Id16 queue(std::uint8_t n) {
    QueueMessageInput in;
    in.message.content.from = mail_party(alice_->address);
    in.message.content.to = proto::MailPartyList::from({mail_party(bob_->address)}).value();
    in.message.content.text_body = proto::MailBody::copy("sent " + std::to_string(n)).value();
    in.message.content.time = kT0;
    in.message_id = proto::Id16{n, 1};
    in.recipients = {
        SendRecipient{bob_->address, proto::RecipientKind::Visible, {bob_->as_peer()}}};
    in.own = alice_->own;
    in.own_address = alice_->address;
    in.expiry_window = 86'400;
    auto job = queue_message_job(std::move(in));
    auto queued = job(state_, alice_->st(), StoreJobEnv{alice_->id(), kT0});
    if (!queued) store::testing::fail_current_test("queue_message_job");
    return queued->message_id;
  }
  // Deletes the stored row and nothing else. The outbox and mailbox entries stay in state_, which
  // is the situation the repair is for. The first check also makes sure that there was a row to
  // delete.
  void drop_sent_record(const proto::Id16& id) {
    ASSERT_TRUE(store::store_delete_row(alice_->st(), tables::kSentContent.name, id).value());
    ASSERT_FALSE(load_sent_record(alice_->st(), id).value());
  }
  store::StoreResult<std::size_t> restore(const std::string& address, std::uint64_t time = kT0) {
    return restore_sent_records(alice_->st(), state_.outbox, state_.mailbox, alice_->own, address,
                                time);
  }

  Device* alice_ = nullptr;
  Device* bob_ = nullptr;
  MailState state_;
};

TEST_F(SentRecordsTest, AMissingRecordIsRebuiltFromTheQueuedMessage) {
  const auto lost = queue(1);
  const auto kept = queue(2);
  const auto before = load_sent_record(alice_->st(), lost).value();
  ASSERT_TRUE(before);
  drop_sent_record(lost);

  // Five seconds after queueing, so a rebuilt record can be told from one that was never touched.
  auto written = restore(alice_->address, kT0 + 5);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, 1u);
  const auto rebuilt = load_sent_record(alice_->st(), lost).value();
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(rebuilt->content, before->content);
  EXPECT_EQ(rebuilt->sender, before->sender);
  EXPECT_EQ(rebuilt->sender_device, alice_->id());
  // The record's time is the time of the repair, while the content keeps the time it was queued
  // with.
  EXPECT_EQ(rebuilt->time, kT0 + 5);
  EXPECT_TRUE(rebuilt->read && rebuilt->content_complete);
  // The record is found through the mailbox as before, and the other one was left alone.
  EXPECT_TRUE(load_message_record(state_.mailbox, alice_->st(), lost).value());
  // Still kT0: the repair passes over a message that has its record and does not write it again.
  EXPECT_EQ(load_sent_record(alice_->st(), kept).value()->time, kT0);
  // A second run finds nothing to do.
  EXPECT_EQ(restore(alice_->address).value(), 0u);
}

TEST_F(SentRecordsTest, ItemsThatCannotGetARecordAreLeftWithout) {
  const auto id = queue(3);
  drop_sent_record(id);
  struct Case {
    const char* what;
    std::string address;
    bool in_outbox;
    std::size_t written;
  };
  // The accepted address comes last, because once the record is back the other cases would have
  // nothing left to repair. 48 bytes are too long and 47 fit. A message that cannot be repaired
  // counts as 0 written, not as an error.
  const std::vector<Case> cases{
      {"an own address of 48 bytes", std::string(48, 'a'), true, 0},
      {"no queued message", alice_->address, false, 0},
      {"an own address of 47 bytes", std::string(47, 'a'), true, 1},
  };
  for (const auto& c : cases) {
    // An empty outbox leaves the mailbox entry with no queued message to rebuild from.
    const OutboxMap outbox = c.in_outbox ? state_.outbox : OutboxMap{};
    auto written =
        restore_sent_records(alice_->st(), outbox, state_.mailbox, alice_->own, c.address, kT0);
    ASSERT_TRUE(written) << c.what;
    EXPECT_EQ(*written, c.written) << c.what;
    EXPECT_EQ(load_sent_record(alice_->st(), id).value().has_value(), c.written == 1) << c.what;
  }
}

TEST_F(SentRecordsTest, AFailedWriteEndsTheStepAndKeepsWhatWasWritten) {
  const auto first = queue(4);
  const auto second = queue(5);
  drop_sent_record(first);
  drop_sent_record(second);
  // The second record written fails: the step answers the store's error, the first one stays.
  vantrel::testing::fail_nth_row_insert(alice_->st().connection, tables::kSentContent.name, 2);
  auto failed = restore(alice_->address);
  ASSERT_FALSE(failed);
  // The first record outlives the failure, so the records are not written in one common
  // transaction. It also shows the order: message 4 is repaired before message 5.
  EXPECT_TRUE(load_sent_record(alice_->st(), first).value());
  EXPECT_FALSE(load_sent_record(alice_->st(), second).value());
}

// ---- sponsor-signed inbox records ----

class SponsorRecordTest : public PeerStores {
 protected:
  void SetUp() override { alice_ = &device("alice@example.org"); }

  // A received message whose record carries a reply token for `sender` under `key`.
  void receive(std::uint8_t n, const proto::Id16& sender, std::uint8_t key,
               std::uint64_t expires_at) {
    // Writes a real inbox row and collects the matching entry and reference, from which mailbox()
    // later builds the state.
    proto::MessageRecord record;
    record.message_id = proto::Id16{n, 9};
    record.sender_device = proto::Id16{n, 8};
    proto::ReplyToken token;
    token.message_id = sender;
    // The key byte fills the token's digest, and grant() fills the sponsor id with the same kind
    // of byte. A grant covers a token when the two match.
    token.fp_digest.fill(key);
    token.expires_at = expires_at;
    // A marker, not a real signature: its bytes show which message a found token came from. The
    // look-up therefore works without verifying it.
    token.signature.bytes.fill(n);
    record.content.options.reply_token = token;
    auto item = store::store_transaction(
        alice_->st(), [&](store::StoreTxn& txn) { return insert_inbox_message(txn, record); });
    ASSERT_TRUE(item);
    proto::MailItem entry;
    entry.id = record.message_id;
    entry.message_id = record.message_id;
    entry.origin = proto::MailOrigin::Received;
    items_.push_back(entry);
    // The reference holds the id of the inbox row, through which the look-up reads the record.
    refs_[entry.id] = MailStoreRef{{}, std::nullopt, *item, inbox_row_id(record)};
  }
  // Builds a new mailbox from copies, so a test can damage one without changing the others. The
  // references are set afterwards because new_mailbox is given the items alone.
  Mailbox mailbox() const {
    Mailbox m = new_mailbox({}, items_);
    m.refs = refs_;
    return m;
  }
  static proto::SponsorGrant grant(std::uint8_t key, std::uint64_t expires_at) {
    proto::SponsorGrant g;
    g.sponsor_id.fill(key);
    g.expires_at = expires_at;
    return g;
  }

  Device* alice_ = nullptr;
  std::vector<proto::MailItem> items_;
  std::map<Id16, MailStoreRef> refs_;
};

TEST_F(SponsorRecordTest, TheFirstCoveredTokenOfTheSenderIsFound) {
  constexpr std::uint64_t kNow = 1'800'000'000;
  constexpr std::uint64_t kDay = 86'400;
  const proto::Id16 sender{0x51};
  const proto::Id16 other{0x52};
  // For the sender and key 7, messages 4 and 5 both qualify. Number 4 is expected although 5
  // expires later, so the first match wins and not the longest lasting one.
  receive(1, other, 7, kNow + kDay);   // another sender
  receive(2, sender, 7, kNow);         // expired at now
  receive(3, sender, 8, kNow + kDay);  // under another key
  receive(4, sender, 7, kNow + kDay);  // the match
  receive(5, sender, 7, kNow + 2 * kDay);
  const Mailbox m = mailbox();
  struct Case {
    const char* what;
    std::vector<proto::SponsorGrant> grants;
    std::optional<std::uint8_t> found;  // the signature byte of the token found
  };
  // A grant that matches nothing does not hide the one after it. The grace includes its last
  // second: ended exactly 30 days ago still covers, one second more does not. With a grant for key
  // 8 the answer is message 3.
  const std::vector<Case> cases{
      {"an active grant", {grant(9, kNow + kDay), grant(7, kNow + kDay)}, 4},
      {"a grant in its grace", {grant(7, kNow - 30 * kDay)}, 4},
      {"a grant ended 30 days and a second ago", {grant(7, kNow - 30 * kDay - 1)}, std::nullopt},
      {"no grant", {}, std::nullopt},
      {"a grant of the other key", {grant(8, kNow)}, 3},
  };
  for (const auto& c : cases) {
    const auto token = sponsor_signed_inbox_record(alice_->st(), m, c.grants, sender, kNow);
    ASSERT_EQ(token.has_value(), c.found.has_value()) << c.what;
    if (!token) continue;
    EXPECT_EQ(token->signature.bytes[0], *c.found) << c.what;
    EXPECT_EQ(token->message_id, sender);
  }
  // A record that cannot be read is skipped: the next one answers.
  Mailbox broken = m;
  // Points message 4 at a row that does not exist, so reading it fails and the look-up goes on to
  // message 5.
  broken.refs[proto::Id16{4, 9}].content_id = proto::Id16{0xEE};
  const auto token =
      sponsor_signed_inbox_record(alice_->st(), broken, {{grant(7, kNow)}}, sender, kNow);
  ASSERT_TRUE(token);
  EXPECT_EQ(token->signature.bytes[0], 5);
}

}  // namespace
}  // namespace vantrel::mail
