// The repair of missing sent records from the queued messages at engine start, and the look-up
// of a conversation's reply token that a sponsor grant still covers, on real stores.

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

class SentRecordsTest : public PeerStores {
 protected:
  void SetUp() override {
    alice_ = &device("alice@example.org");
    bob_ = &device("bob@example.org");
    state_ = open_mail_state(alice_->st(), std::nullopt, {}).value();
  }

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

  auto written = restore(alice_->address, kT0 + 5);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, 1u);
  const auto rebuilt = load_sent_record(alice_->st(), lost).value();
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(rebuilt->content, before->content);
  EXPECT_EQ(rebuilt->sender, before->sender);
  EXPECT_EQ(rebuilt->sender_device, alice_->id());
  EXPECT_EQ(rebuilt->time, kT0 + 5);
  EXPECT_TRUE(rebuilt->read && rebuilt->content_complete);
  // The record is found through the mailbox as before, and the other one was left alone.
  EXPECT_TRUE(load_message_record(state_.mailbox, alice_->st(), lost).value());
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
  const std::vector<Case> cases{
      {"an own address of 48 bytes", std::string(48, 'a'), true, 0},
      {"no queued message", alice_->address, false, 0},
      {"an own address of 47 bytes", std::string(47, 'a'), true, 1},
  };
  for (const auto& c : cases) {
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
  EXPECT_TRUE(load_sent_record(alice_->st(), first).value());
  EXPECT_FALSE(load_sent_record(alice_->st(), second).value());
}

// ---- the reply token of a conversation ----

constexpr std::uint64_t kNow = 1'800'000'000;
constexpr std::uint64_t kDay = 86'400;
constexpr std::uint64_t kDate = kNow - kDay;
const proto::Id16 kConversation{0x30, 9};  // the id of the conversation's first message
const proto::Id16 kElsewhere{0x31, 9};

// One message of the mailbox: its id is {n, 9}; it belongs to conversation `in` (answering its
// first message unless it is that message) and its record carries a token signed with byte n.
struct Held {
  std::uint8_t n = 0;
  bool received = true;
  std::uint64_t date = kDate;
  proto::Id16 names = kConversation;  // the conversation the token names
  std::uint8_t sponsor = 7;
  std::uint64_t expires = kNow + kDay;
  proto::Id16 in = kConversation;
};

class FindReplyTokenTest : public PeerStores {
 protected:
  void SetUp() override { alice_ = &device("alice@example.org"); }

  Mailbox mailbox(const std::vector<Held>& held) {
    std::vector<proto::MailItem> items;
    std::map<Id16, MailStoreRef> refs;
    for (const Held& h : held) {
      proto::MessageRecord record;
      record.message_id = proto::Id16{h.n, 9};
      record.sender_device = proto::Id16{h.n, 8};
      proto::ReplyToken token;
      token.conversation_id = h.names;
      token.sponsor_id.fill(h.sponsor);
      token.expires_at = h.expires;
      token.signature.bytes.fill(h.n);
      record.content.options.reply_token = token;
      // Each record once, though the cases share messages.
      auto loaded = load_inbox_record(alice_->st(), inbox_row_id(record));
      store::ItemId owner{};
      if (!loaded || !loaded->has_value()) {
        auto item = store::store_transaction(
            alice_->st(), [&](store::StoreTxn& txn) { return insert_inbox_message(txn, record); });
        if (!item) store::testing::fail_current_test("insert_inbox_message");
        owner = *item;
      }
      proto::MailItem entry;
      entry.id = entry.message_id = record.message_id;
      if (h.in != entry.id) entry.in_reply_to = h.in;
      entry.date = h.date;
      entry.origin = h.received ? proto::MailOrigin::Received : proto::MailOrigin::Sent;
      if (h.received) entry.sender = "bob@example.org";
      items.push_back(entry);
      refs[entry.id] = MailStoreRef{{}, entry.sender, owner, inbox_row_id(record)};
    }
    Mailbox m = new_mailbox({}, std::move(items));
    m.refs = std::move(refs);
    return m;
  }
  static proto::SponsorGrant grant(std::uint8_t sponsor, std::uint64_t expires_at) {
    proto::SponsorGrant g;
    g.sponsor_id.fill(sponsor);
    g.expires_at = expires_at;
    return g;
  }

  Device* alice_ = nullptr;
};

TEST_F(FindReplyTokenTest, TheNewestReceivedTokenOfTheConversationUnderALiveGrant) {
  const std::vector<proto::SponsorGrant> active{grant(7, kNow + kDay)};
  struct Case {
    const char* what;
    std::vector<Held> held;
    std::vector<proto::SponsorGrant> grants;
    std::optional<std::uint8_t> found;  // the signature byte of the token found
  };
  const std::vector<Case> cases{
      {"a received answer's token", {{.n = 1}}, active, 1},
      {"the conversation's first message", {{.n = 0x30}}, active, 0x30},
      {"a message this account sent", {{.n = 2, .received = false}}, active, std::nullopt},
      {"expired at now", {{.n = 3, .expires = kNow}}, active, std::nullopt},
      {"an expired newer one, then a live older one",
       {{.n = 4, .date = kDate + 10, .expires = kNow}, {.n = 5}},
       active,
       5},
      {"no grant", {{.n = 1}}, {}, std::nullopt},
      {"a grant in its grace", {{.n = 1}}, {grant(7, kNow - 30 * kDay)}, 1},
      {"a grant ended 30 days and a second ago",
       {{.n = 1}},
       {grant(7, kNow - 30 * kDay - 1)},
       std::nullopt},
      {"a token of another sponsor", {{.n = 6, .sponsor = 8}}, active, std::nullopt},
      {"the other sponsor's grant", {{.n = 6, .sponsor = 8}}, {grant(8, kNow)}, 6},
      {"a message of another conversation",
       {{.n = 7, .names = kElsewhere, .in = kElsewhere}},
       active,
       std::nullopt},
      {"a token naming another conversation",
       {{.n = 8, .names = kElsewhere}},
       active,
       std::nullopt},
      {"the newest first", {{.n = 10, .date = kDate + 5}, {.n = 11}}, active, 10},
      {"equal dates: the larger id first", {{.n = 12}, {.n = 13}}, active, 13},
  };
  for (const auto& c : cases) {
    const Mailbox m = mailbox(c.held);
    const auto token = find_reply_token(alice_->st(), m, c.grants, kConversation, kNow);
    ASSERT_EQ(token.has_value(), c.found.has_value()) << c.what;
    if (!token) continue;
    EXPECT_EQ(token->signature.bytes[0], *c.found) << c.what;
    EXPECT_EQ(token->conversation_id, kConversation) << c.what;
  }
  // A record that cannot be read, or a message without one, is skipped: the next one answers.
  Mailbox broken = mailbox({{.n = 14, .date = kDate + 2}, {.n = 15, .date = kDate + 1}, {.n = 16}});
  broken.refs[proto::Id16{14, 9}].content_id = proto::Id16{0xEE};
  broken.refs[proto::Id16{15, 9}].content_id.reset();
  const auto token = find_reply_token(alice_->st(), broken, active, kConversation, kNow);
  ASSERT_TRUE(token);
  EXPECT_EQ(token->signature.bytes[0], 16);
}

}  // namespace
}  // namespace vantrel::mail
