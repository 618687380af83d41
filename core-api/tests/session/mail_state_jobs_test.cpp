// The mail-state bodies through the engine's store-job frame over a real store: filing, a
// filter's actions, the snooze wake, the settling of a sent message and the retention record.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "records/records_fixture.hpp"
#include "session/engine_store_fixture.hpp"
#include "vantrel/api/compose/compose_store.hpp"
#include "vantrel/api/session/mail_state_jobs.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/mailbox/item_actions.hpp"
#include "vantrel/mail/store/mailbox_commit.hpp"
#include "vantrel/proto/text/id_text.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/testing/engine_keys.hpp"

namespace vantrel::api {
namespace {

using proto::FolderRef;
using proto::Id16;
using proto::MailItem;

constexpr std::uint64_t kStateNow = testing_engine::kEngineNow;

MailItem state_item(std::uint8_t n, proto::MailOrigin origin, FolderRef folder) {
  MailItem m;
  m.id[0] = n;
  m.message_id = m.id;
  m.origin = origin;
  m.folder = folder;
  m.date = kStateNow - 100 + n;
  return m;
}
const Id16 kArrived = state_item(1, proto::MailOrigin::Received, {}).id;
const Id16 kSnoozedDue = state_item(2, proto::MailOrigin::Received, {}).id;
const Id16 kSnoozedLater = state_item(3, proto::MailOrigin::Received, {}).id;
const Id16 kQueued = state_item(4, proto::MailOrigin::Sent, {}).id;
constexpr std::uint32_t kWorkLabel = 7;

class MailStateJobsTest : public testing_engine::EngineStoreTest {
 protected:
  void SetUp() override {
    RecordStoreTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(start_engine(false));
    auto put = job([](mail::MailState& s, store::Store& st,
                      const mail::StoreJobEnv& env) -> std::expected<void, mail::DeliveryError> {
      proto::MailboxMeta meta;
      meta.labels[kWorkLabel] = proto::LabelEntry{"Work", std::nullopt, std::nullopt};
      mail::meta_for_write(s.mailbox) = meta;
      mail::put_item(s.mailbox, state_item(1, proto::MailOrigin::Received, FolderRef::of(0)));
      for (auto [n, until] : {std::pair{2, kStateNow - 1}, std::pair{3, kStateNow + 3'600}}) {
        MailItem m = state_item(static_cast<std::uint8_t>(n), proto::MailOrigin::Received,
                                FolderRef::of(FolderRef::kInbox));
        m.read = true;
        m.snoozed_until = until;
        mail::put_item(s.mailbox, m);
      }
      mail::put_item(s.mailbox,
                     state_item(4, proto::MailOrigin::Sent, FolderRef::of(FolderRef::kOutbox)));
      auto c = mail::mailbox_commit(s.mailbox, st, env.now);
      if (!c) return std::unexpected(mail::DeliveryError::mail(c.error()));
      return {};
    });
    ASSERT_TRUE(put.has_value());
  }
  // The item as a fresh load of the store reads it.
  std::optional<MailItem> stored(const Id16& id) {
    auto guard = engine_->store->lock_blocking();
    auto opened = mail::open_mail_state(*guard, std::nullopt, mail::SyncRecorder{});
    if (!opened) return std::nullopt;
    const MailItem* found = mail::mailbox_find(opened->mailbox, id);
    if (found == nullptr) return std::nullopt;
    return *found;
  }
};

TEST_F(MailStateJobsTest, ArrivalsFiledAsSpamAndAsSupportLandThereAndAreStored) {
  struct Case {
    FileArrival body;
    std::uint32_t folder;
  };
  for (Case c : {Case{file_arrival_as_spam(kArrived), FolderRef::kSpam},
                 Case{file_arrival_as_support(kArrived), FolderRef::kSupport}}) {
    SCOPED_TRACE(c.folder);
    auto r = job(c.body);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->value, mail::ItemResult<std::uint64_t>(1));
    auto s = stored(kArrived);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->folder.number, c.folder);
  }
  // An id the mailbox does not hold changes nothing.
  auto none = job(file_arrival_as_spam(Id16{}));
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->value, mail::ItemResult<std::uint64_t>(0));
}

TEST_F(MailStateJobsTest, SpamStoreJobsMoveReportedItemsToSpamAndBackToTheInbox) {
  const Id16 other = kSnoozedLater;
  auto to_spam = job(spam_move_job({kArrived, other}, true));
  ASSERT_TRUE(to_spam.has_value());
  EXPECT_EQ(to_spam->value, mail::ItemResult<std::uint64_t>(2));
  EXPECT_EQ(stored(kArrived)->folder.number, FolderRef::kSpam);
  EXPECT_EQ(stored(other)->folder.number, FolderRef::kSpam);

  // Reported spam again: the move changes nothing.
  auto again = job(spam_move_job({kArrived}, true));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->value, mail::ItemResult<std::uint64_t>(0));

  auto back = job(spam_move_job({kArrived}, false));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->value, mail::ItemResult<std::uint64_t>(1));
  EXPECT_EQ(stored(kArrived)->folder.number, FolderRef::kInbox);

  // An id the mailbox does not hold: not_found, and the known one beside it stays where it is.
  auto unknown = job(spam_move_job({other, Id16{}}, false));
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(unknown->value,
            mail::ItemResult<std::uint64_t>(std::unexpected(proto::ErrorKind::NotFound)));
  EXPECT_EQ(stored(other)->folder.number, FolderRef::kSpam);
}

TEST_F(MailStateJobsTest, FilterActionsRunInOrderAndOneNamingAGoneLabelIsSkipped) {
  ipc::Target target;
  target.messages = {proto::id16_to_hex(kArrived)};
  auto r = job(apply_filter_actions(
      target, {ipc::action::AddLabel{"label:7"}, ipc::action::AddLabel{"label:99"},
               ipc::action::MarkRead{}, ipc::action::Move{"folder:404"}}));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->value, (std::vector<SkippedFilterAction>{{1, proto::ErrorKind::NotFound},
                                                        {3, proto::ErrorKind::NotFound}}));
  // Labelled and read in the one job's commit.
  auto s = stored(kArrived);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->labels, std::set<std::uint32_t>{kWorkLabel});
  EXPECT_TRUE(s->read);
  EXPECT_EQ(s->folder.number, FolderRef::kInbox);
}

TEST_F(MailStateJobsTest, WakeDueItemsWakesOnlyWhatFellDue) {
  auto early = job(wake_due_items(kStateNow - 10));
  ASSERT_TRUE(early.has_value());
  EXPECT_TRUE(early->value.empty());

  auto r = job(wake_due_items(kStateNow));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->value, std::vector<Id16>{kSnoozedDue});
  auto woken = stored(kSnoozedDue);
  ASSERT_TRUE(woken);
  EXPECT_FALSE(woken->snoozed_until);
  EXPECT_FALSE(woken->read);
  auto later = stored(kSnoozedLater);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->snoozed_until, kStateNow + 3'600);
}

TEST_F(MailStateJobsTest, ASentMessageSettlesIntoSentAndAnUnknownOneChangesNothing) {
  ASSERT_TRUE(job(settle_sent_message(kQueued)).has_value());
  auto s = stored(kQueued);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->folder.number, FolderRef::kSent);
  ASSERT_TRUE(job(settle_sent_message(Id16{})).has_value());
  // A received message is no sent one: it stays where it is.
  ASSERT_TRUE(job(settle_sent_message(kArrived)).has_value());
  EXPECT_EQ(stored(kArrived)->folder.number, FolderRef::kInbox);
}

TEST_F(MailStateJobsTest, TheRetentionRecordReadAndWrittenBackKeepsItsBytes) {
  auto read = job(read_retention_state());
  ASSERT_TRUE(read.has_value());
  const RetentionSnapshot first = read->value;
  EXPECT_EQ(proto::encode_retention_record(first.record).value(), first.encoding);

  // Written back unchanged: the same bytes, and the commit writes no retention row.
  auto same = job(write_retention_state(first.record));
  ASSERT_TRUE(same.has_value());
  auto again = job(read_retention_state());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->value.encoding, first.encoding);

  // A changed record is stored: a fresh load reads it back.
  proto::RetentionRecord changed = first.record;
  changed.org_min_age = 86'400;
  ASSERT_TRUE(job(write_retention_state(changed)).has_value());
  auto guard = engine_->store->lock_blocking();
  auto opened = mail::open_mail_state(*guard, std::nullopt, mail::SyncRecorder{});
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->mailbox.retention.record, changed);
}

// The automatic reply goes to the sender, in reply to the message, under the reply's subject
// (the message's own with "Re: " when the reply's is blank), and is scheduled as a send; the
// timing rule then keeps that sender from a second one within resendAfterDays.
TEST(FilterMatchingReply, TheAutomaticReplyIsBuiltForTheSenderAndNotDueAgainSoon) {
  const std::string sender = "ada.1111";
  compose::ComposeRecord record;
  compose::ComposeContext context;
  context.contacts.push_back({sender, "Ada"});
  MailItem arrived = state_item(9, proto::MailOrigin::Received, FolderRef::of(FolderRef::kInbox));
  arrived.sender = sender;
  mail::Mailbox mailbox = mail::new_mailbox({}, {arrived});
  compose::RecordComposeStore store(record, context, mailbox);

  proto::AutoReply reply;
  reply.enabled = true;
  reply.html = "<p>I am away until Monday.</p>";
  reply.resend_after_days = 4;
  struct Case {
    std::string subject;
    std::string expected;
  };
  for (const Case& c : {Case{"Away until Monday", "Away until Monday"}, Case{"  ", "Re: Plans"}}) {
    SCOPED_TRACE(c.expected);
    reply.subject = c.subject;
    auto built = build_filter_reply(store, reply, {sender, "Plans", arrived.id}, kStateNow);
    ASSERT_TRUE(built.has_value()) << proto::error_code(built.error());
    EXPECT_EQ(built->due_at, kStateNow + kFilterReplyUndoSecs);
    const auto draft = store.get_draft(*compose::read_draft_id(built->id));
    ASSERT_TRUE(draft);
    EXPECT_EQ(draft->to, std::vector<std::string>{sender});
    EXPECT_EQ(draft->subject, c.expected);
    EXPECT_EQ(draft->in_reply_to, arrived.id);
    EXPECT_NE(draft->html.find("away until Monday"), std::string::npos);
  }

  // Replied at kStateNow: not due again for four days, due once they have passed.
  const ipc::AutomatedMarks marks;
  EXPECT_FALSE(
      ipc::auto_reply_due(reply, sender, "bob.2222", kStateNow + 4 * 86'400 - 1, kStateNow, marks));
  EXPECT_TRUE(
      ipc::auto_reply_due(reply, sender, "bob.2222", kStateNow + 4 * 86'400, kStateNow, marks));
}

}  // namespace
}  // namespace vantrel::api
