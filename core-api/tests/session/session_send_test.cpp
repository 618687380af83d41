/*
 * Runs a started session against its engine and checks scheduled sends, single-draft sends,
 * display names, snooze wakes and arrival events. The fixture starts the session with day-long
 * periods, so a test triggers a send pass or a wake itself and then looks at the outcome. Drafts
 * live in two places, the session's cache and the engine's store; the helpers write both and read
 * each back separately. Between tests the cached drafts, the log capture and the policy are reset,
 * while stored rows, mail items and contacts stay, so tests use ids of their own and undo other
 * changes they make to the session.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shared_world.hpp"
#include "vantrel/api/session/display_names.hpp"
#include "vantrel/api/session/recipient_check.hpp"
#include "vantrel/api/session/send_jobs.hpp"
#include "vantrel/api/session/session_send.hpp"
#include "vantrel/api/session/session_tasks.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/mailbox/item_actions.hpp"
#include "vantrel/mail/store/mail_state.hpp"
#include "vantrel/mail/store/mailbox.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/runtime/notify.hpp"
#include "vantrel/testing/eventually.hpp"

namespace vantrel::api {
namespace {

using proto::ErrorKind;
using testing::eventually;

// SetUpTestSuite registers these three with default records, so they start without a display name;
// the names test counts on that for kSendQuiet.
constexpr const char* kSendFriend = "friend.0123-4567-89ab";
constexpr const char* kSendQuiet = "quiet.0123-4567-89ab";
constexpr const char* kSendChanged = "changed.0123-4567-89ab";

// Builds an id from a fixed first byte and n in the last, so ids differ exactly when n does. Item
// ids elsewhere in these tests begin with other bytes (0x5E, 0xA1, 0xB0) and cannot collide with a
// draft's.
DraftId send_draft_id(std::uint8_t n) {
  DraftId id{};
  id[0] = 0xD0;
  id[15] = n;
  return id;
}

// One started session for the suites of this file; each test empties the drafts first.
class SessionSendTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    account_ = std::make_unique<Account>(world().unlock("sender"));
    // The session's own ticks stay out of the way: each test drives the send and the wake.
    auto config = world().config();
    config.dispatch_period = std::chrono::hours(24);
    config.snooze_wake_period = std::chrono::hours(24);
    auto started = world().start(*account_, std::move(config));
    ASSERT_TRUE(started) << proto::error_code(started.error());
    session_ = *started;
    // Three contacts: one plain, one disabled, one with an unreviewed key change.
    world().run([]() -> rt::awaitable<void> {
      auto keys = co_await session_->contact_records->keys.write();
      auto state = co_await session_->contact_records->state.write();
      for (const char* a : {kSendFriend, kSendQuiet, kSendChanged}) {
        // emplace leaves a record that is already there untouched, whereas the key entry is
        // overwritten, which also drops an earlier pending change.
        state->contacts.emplace(a, proto::ContactRecord{});
        (*keys)[a] = proto::ContactKeyEntry{};
      }
      state->book.disabled.insert(kSendQuiet);
      (*keys)[kSendChanged].pending_change = proto::PendingKeyChange{};
    }());
  }
  // The session was started from the account, so it is stopped and its handle released before the
  // account goes.
  static void TearDownTestSuite() {
    world().stop(session_);
    session_.reset();
    account_.reset();
  }
  // Clears the cache alone. Rows that earlier tests saved remain in the store, which is why a test
  // must not reuse another test's draft id.
  void SetUp() override {
    world().run([]() -> rt::awaitable<void> {
      auto guard = co_await session_->loaded_state.lock();
      guard->drafts.clear();
      guard->attachment_indexes.clear();
    }());
    // A new capture layer for each test makes the event counts start from zero.
    capture_ = std::make_shared<rt::log::CaptureLayer>();
    rt::log::replace(rt::log::Filter::level(rt::log::Level::Info), {capture_});
  }
  void TearDown() override {
    rt::log::replace(rt::log::Filter::level(rt::log::Level::Warn), {});
    // The policy hangs on the shared session, so a version floor left behind would lock the sends
    // of the tests that follow.
    set_policy_min_version(std::nullopt);
  }
  static testing::SessionWorld& world() { return shared_session_world(); }
  static std::uint64_t now() { return session_now_secs(*session_); }
  const mail::EngineHandle& engine() { return session_engine(*session_); }

  // A due of nullopt gives an unscheduled draft, which suits the tests that hand it straight to
  // send_one_draft; the drafts meant for a send pass carry a time.
  static LoadedDraft draft_to(std::vector<std::string> to, std::optional<std::uint64_t> due) {
    LoadedDraft d;
    d.draft.to = std::move(to);
    d.draft.subject = "hello";
    d.draft.text = "body";
    d.draft.due = due;
    return d;
  }
  // The draft in the cache and in the store: its mail item and its row.
  void add_draft(const DraftId& id, LoadedDraft d) {
    const std::uint64_t t = now();
    auto item = world().run(mail::engine_job(
        engine(),
        [id, t](mail::MailState& state, store::Store& store,
                const mail::StoreJobEnv&) -> JobResult<mail::MailboxCommitResult> {
          auto r = mail::commit_retention_change(state.mailbox, store, t, [&](mail::Mailbox& m) {
            // The draft id fills both id arguments and is also the key of the row and of the cache
            // entry below, so all of them refer to the same draft.
            mail::record_draft(m, id, id, t, std::nullopt);
          });
          if (!r) return std::unexpected(mail::DeliveryError::mail(std::move(r.error())));
          return std::move(*r);
        }));
    // A failing ASSERT in a helper returns from the helper only; the calling test runs on and then
    // fails on its own checks.
    ASSERT_TRUE(item);
    // The change takes a copy of d, because d itself is moved into the cache at the end.
    std::vector<records::DraftChange> changes{records::DraftChange{id, {}, d}};
    auto saved = world().run(mail::engine_job(engine(), drafts_save_job(std::move(changes))));
    ASSERT_TRUE(saved);
    // The id and the draft are passed as parameters because a coroutine keeps its parameters in
    // its own frame, while captures would live in the lambda object. session_ is static and needs
    // neither.
    world().run([](DraftId id, LoadedDraft d) -> rt::awaitable<void> {
      auto guard = co_await session_->loaded_state.lock();
      guard->drafts.insert_or_assign(id, std::move(d));
    }(id, std::move(d)));
  }
  std::optional<LoadedDraft> cached(const DraftId& id) {
    return world().run([](DraftId id) -> rt::awaitable<std::optional<LoadedDraft>> {
      auto guard = co_await session_->loaded_state.lock();
      const LoadedDraft* d = find_draft(*guard, id);
      // Copies the draft while the guard is held, so the caller never keeps a pointer into state
      // that another task may change.
      co_return d ? std::optional<LoadedDraft>(*d) : std::nullopt;
    }(id));
  }
  // The stored draft row, decoded; none without one.
  std::optional<proto::AppDraft> stored(const DraftId& id) {
    auto row = world().run(mail::engine_job(
        engine(),
        [id](mail::MailState&, store::Store& store,
             const mail::StoreJobEnv&) -> JobResult<std::optional<proto::AppDraft>> {
          auto r = store::store_get_row(store, proto::kAppDraftTable, id);
          if (!r) return std::unexpected(mail::DeliveryError::storage(std::move(r.error())));
          if (!*r) return std::optional<proto::AppDraft>{};
          auto d = proto::decode_app_draft((*r)->payload);
          // A payload that does not decode reads the same as a missing row, namely nullopt; a
          // failure of the store itself is an error and trips the EXPECT below.
          if (!d) return std::optional<proto::AppDraft>{};
          return std::optional<proto::AppDraft>(std::move(*d));
        }));
    EXPECT_TRUE(row);
    return row ? *row : std::nullopt;
  }
  std::size_t item_count() {
    return world()
        .run(mail::engine_job(engine(),
                              [](mail::MailState&, store::Store& store, const mail::StoreJobEnv&)
                                  -> JobResult<std::size_t> { return store.item_count(); }))
        .value();
  }
  // Puts a document holding just this minimum version in place, replacing the whole previous one;
  // nullopt removes the document altogether. Both happen under policy_mutex. The handle is null if
  // the session never started, and then there is nothing to change.
  static void set_policy_min_version(std::optional<proto::AppVersion> v) {
    if (!session_) return;
    std::lock_guard lock(session_->org_state->policy_mutex);
    if (!v) {
      session_->org_state->document.reset();
      return;
    }
    proto::PolicyDocument doc;
    doc.security.min_app_version = v;
    session_->org_state->document = doc;
  }
  // One send pass. A draft that fails does not fail the pass: the result is still a success,
  // without that draft's entry, and the reason appears in the send_failed log event. A policy
  // lock, by contrast, comes back as the error of the pass.
  KindResult<std::vector<proto::Id16>> send() { return world().run(session_send(session_)); }

  // Static because SetUpTestSuite runs before any fixture object exists; capture_ belongs to the
  // single test instead.
  static inline std::unique_ptr<Account> account_;
  static inline SessionHandle session_;
  std::shared_ptr<rt::log::CaptureLayer> capture_;
};

using SendOneDraftTest = SessionSendTest;
using SessionTasksTest = SessionSendTest;

TEST_F(SessionSendTest, NothingDueAnswersEmptyAndLogsNothing) {
  // A minute ahead leaves the clock no chance to reach the due time while the test runs.
  add_draft(send_draft_id(1), draft_to({kSendFriend}, now() + 60));
  auto sent = send();
  ASSERT_TRUE(sent) << proto::error_code(sent.error());
  EXPECT_TRUE(sent->empty());
  EXPECT_TRUE(capture_->named("send_failed").empty());
  EXPECT_TRUE(capture_->named("message_queued").empty());
  // Still scheduled, in the cache and in its row.
  ASSERT_TRUE(cached(send_draft_id(1)));
  EXPECT_TRUE(cached(send_draft_id(1))->draft.due);
  ASSERT_TRUE(stored(send_draft_id(1)));
  EXPECT_TRUE(stored(send_draft_id(1))->due);
}

TEST_F(SessionSendTest, AFailedDraftComesBackWithoutADueTimeInCacheAndRow) {
  struct Case {
    const char* name;
    std::vector<std::string> to;
    ErrorKind kind;
  };
  // In the third case the unknown address stands first and the pending key change still decides
  // the error, so the result does not simply follow recipient order. In the last one a good
  // recipient does not save the draft: one disabled contact fails it as a whole.
  const Case cases[] = {
      {"not an address", {"not an address"}, ErrorKind::NotFound},
      {"no contact", {"nobody.0123-4567-89ab"}, ErrorKind::NotFound},
      {"key change beats unknown",
       {"nobody.0123-4567-89ab", kSendChanged},
       ErrorKind::KeyChangePending},
      {"disabled", {kSendFriend, kSendQuiet}, ErrorKind::ContactDisabled},
  };
  // The cases use ids 10 to 13, clear of the ids in the other tests, whose rows may still be in
  // the store.
  std::uint8_t n = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture_->clear();
    const DraftId id = send_draft_id(n++);
    // Due at the current second, which already counts as due, so the next pass picks it up.
    add_draft(id, draft_to(c.to, now()));
    auto sent = send();
    ASSERT_TRUE(sent) << proto::error_code(sent.error());
    EXPECT_TRUE(sent->empty());
    const auto failed = capture_->named("send_failed");
    // Exactly one event per failed draft, with the error code as the value of its first field.
    ASSERT_EQ(failed.size(), 1u);
    ASSERT_FALSE(failed[0].fields.empty());
    EXPECT_EQ(failed[0].fields[0].second, proto::error_code(c.kind));
    EXPECT_EQ(failed[0].target, "vantrel::api::session");
    ASSERT_TRUE(cached(id));
    EXPECT_FALSE(cached(id)->draft.due);
    ASSERT_TRUE(stored(id));
    EXPECT_FALSE(stored(id)->due);
    // Unscheduled, it is not tried again.
    capture_->clear();
    ASSERT_TRUE(send());
    EXPECT_TRUE(capture_->named("send_failed").empty());
  }
}

TEST_F(SessionSendTest, DueAtNowIsTakenAndOneSecondLaterWaits) {
  const std::uint64_t t = now();
  add_draft(send_draft_id(20), draft_to({"nobody.0123-4567-89ab"}, t));
  // With t + 2 the clock may advance one second between now() and the pass and this draft still
  // waits. The unknown recipient makes a taken draft visible: it logs one send_failed and loses
  // its due time, so the single event counted below must belong to draft 20.
  add_draft(send_draft_id(21), draft_to({"nobody.0123-4567-89ab"}, t + 2));
  ASSERT_TRUE(send());
  EXPECT_EQ(capture_->named("send_failed").size(), 1u);
  EXPECT_FALSE(cached(send_draft_id(20))->draft.due);
  EXPECT_TRUE(cached(send_draft_id(21))->draft.due);
}

TEST_F(SessionSendTest, APolicyDemandingANewerVersionLocksEverySend) {
  add_draft(send_draft_id(30), draft_to({kSendFriend}, now()));
  set_policy_min_version(proto::AppVersion{99, 0, 0});
  // The second round shows that the refusal uses nothing up. The pass is turned away as a whole,
  // so the draft keeps its due time and no failure is logged for it.
  for (int i = 0; i < 2; ++i) {
    auto sent = send();
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), ErrorKind::PolicyLocked);
  }
  EXPECT_TRUE(cached(send_draft_id(30))->draft.due);
  EXPECT_TRUE(capture_->named("send_failed").empty());
  EXPECT_TRUE(capture_->named("dispatch_failed").empty());
}

TEST_F(SendOneDraftTest, TheBuilderBoundsComeBeforeTheEngine) {
  auto body_of = [](std::size_t n) {
    auto d = draft_to({kSendFriend}, std::nullopt);
    d.draft.text = std::string(n, 'b');
    return d;
  };
  // The lists repeat one address, so the bound counts entries and not distinct recipients: 101
  // copies are too many. The 100/100/150 case holds 350 entries and passes the builder, so the
  // limit of 100 seen for to and cc does not apply to bcc, nor to the sum.
  auto with_lists = [](std::size_t to, std::size_t cc, std::size_t bcc) {
    LoadedDraft d = draft_to({}, std::nullopt);
    d.draft.to.assign(to, kSendFriend);
    d.draft.cc.assign(cc, kSendFriend);
    d.draft.bcc.assign(bcc, kSendFriend);
    return d;
  };
  struct Case {
    const char* name;
    LoadedDraft draft;
    ErrorKind kind;
  };
  // The contact has no device in the engine's tables: a draft that passes the builder stops at
  // the send entry with not_a_contact.
  const Case cases[] = {
      {"101 in to", with_lists(101, 0, 0), ErrorKind::TooManyRecipients},
      {"101 in cc", with_lists(1, 101, 0), ErrorKind::TooManyRecipients},
      {"100 to, 100 cc, 150 bcc", with_lists(100, 100, 150), ErrorKind::NotAContact},
      {"largest body", body_of(records::kMaxBodyBytes), ErrorKind::NotAContact},
      {"body one byte over", body_of(records::kMaxBodyBytes + 1), ErrorKind::ContentTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The draft goes in directly, without a row, a cache entry or a due time, and the error comes
    // back as the result instead of through the log.
    auto r = world().run(send_one_draft(*session_, send_draft_id(40), c.draft));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.kind) << proto::error_code(r.error());
  }
}

TEST_F(SendOneDraftTest, AFailedSendLeavesNoAttachmentItem) {
  auto attach = [](std::string name, std::size_t size) {
    records::LoadedAttachment a;
    a.attachment.name = std::move(name);
    a.attachment.mime = "application/octet-stream";
    a.content = crypto::SecretBytes(size, 0x5A);
    return a;
  };
  struct Case {
    const char* name;
    std::vector<records::LoadedAttachment> attachments;
    ErrorKind kind;
  };
  // Two points of failure: the 256-byte name makes the second attachment invalid after a good
  // first one, and in the other case both attachments are fine and the missing device stops the
  // send later.
  const Case cases[] = {
      {"second cannot be stored",
       {attach("a.bin", 2000), attach(std::string(256, 'n'), 10)},
       ErrorKind::InvalidDraft},
      {"both stored, the entry refuses",
       {attach("a.bin", 2000), attach("b.bin", 10)},
       ErrorKind::NotAContact},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case, since the store already holds items from other tests. An equal
    // count afterwards means that whatever the send stored on its way was removed again.
    const std::size_t before = item_count();
    auto d = draft_to({kSendFriend}, std::nullopt);
    d.attachments = c.attachments;
    auto r = world().run(send_one_draft(*session_, send_draft_id(41), d));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.kind) << proto::error_code(r.error());
    EXPECT_EQ(item_count(), before);
  }
}

using SessionNamesTest = SessionSendTest;

// The names come from the profile and the book as they are when asked: a deleted contact and an
// empty name give none, the own name wins its address, and the session's shared list follows.
TEST_F(SessionNamesTest, TheProfileAndTheBookNameTheSenderRecipientsAndDeliveries) {
  const std::string own = proto::fmt_user_address(session_->own_address);
  // The result of from() is dereferenced unchecked, so the names passed here must fit the bound of
  // the field.
  auto named = [](const char* name) {
    proto::ContactRecord r;
    r.card.display_name = *decltype(r.card.display_name)::from(name);
    return r;
  };
  mail::ContactsState book;
  book.contacts.emplace("zed.0123-4567-89ab", named("Zed"));
  book.contacts.emplace("amy.0123-4567-89ab", named("Amy"));
  book.contacts.emplace("gone.0123-4567-89ab", named("Gone"));
  book.contacts.emplace("blank.0123-4567-89ab", named(""));
  book.contacts.emplace(own, named("Card of mine"));
  book.book.deleted.emplace("gone.0123-4567-89ab", 1);
  // A std::map iterates in address order, so the expected list is sorted, although the book was
  // filled with zed before amy.
  const std::map<std::string, std::string> by_address{
      {"amy.0123-4567-89ab", "Amy"}, {own, "Me"}, {"zed.0123-4567-89ab", "Zed"}};
  EXPECT_EQ(display_names_of(own, "Me", book),
            records::NameList(by_address.begin(), by_address.end()));
  EXPECT_EQ(display_names_of(own, "", mail::ContactsState{}), records::NameList{});

  const records::NameList before = world().run(session_names(*session_));
  EXPECT_EQ(name_of(before, own), "");
  {
    std::lock_guard lock(session_->identity_mutex);
    session_->identity_record.display_name = "Sam Sender";
  }
  world().run([]() -> rt::awaitable<void> {
    auto state = co_await session_->contact_records->state.write();
    state->contacts[kSendFriend].card.display_name =
        *proto::BoundedString<proto::kDisplayNameMaxLen>::from("Fran Friend");
  }());
  const records::NameList names = world().run(session_names(*session_));
  EXPECT_EQ(name_of(names, own), "Sam Sender");
  EXPECT_EQ(name_of(names, kSendFriend), "Fran Friend");
  EXPECT_EQ(name_of(names, kSendQuiet), "");
  EXPECT_EQ(records::read_shared_list(session_->names), names);

  // The first message covers both directions: the friend's missing name is filled in, and the
  // stale name of a contact without one is cleared to nullopt. The second message has no delivery
  // list and must not gain one.
  ipc::ConversationView view;
  view.messages.emplace_back().delivery =
      std::vector<ipc::DeliveryView>{ipc::delivery_view(kSendFriend, std::nullopt, 2, 0, 5),
                                     ipc::delivery_view(kSendQuiet, std::string("stale"), 0, 0, 0)};
  view.messages.emplace_back();
  name_deliveries(view, names);
  EXPECT_EQ((*view.messages[0].delivery)[0].display_name,
            std::optional<std::string>("Fran Friend"));
  EXPECT_EQ((*view.messages[0].delivery)[1].display_name, std::nullopt);
  EXPECT_FALSE(view.messages[1].delivery);

  {
    // SetUp does not reset names, so both are taken back here. The last session_names call is made
    // for its effect: it rebuilds the shared list without them.
    std::lock_guard lock(session_->identity_mutex);
    session_->identity_record.display_name.clear();
  }
  world().run([]() -> rt::awaitable<void> {
    auto state = co_await session_->contact_records->state.write();
    state->contacts[kSendFriend].card.display_name = {};
  }());
  (void)world().run(session_names(*session_));
}

TEST_F(SessionTasksTest, ASnoozedItemDueNowWakesAndNoneDueWritesNothing) {
  proto::Id16 id{};
  id[0] = 0x5E;
  proto::Id16 later = id;
  later[1] = 0x01;
  const std::uint64_t t = now();
  // Inserts the item into the mailbox index alone; the store is not touched.
  auto snooze_until = [&](proto::Id16 item_id, std::uint64_t until) {
    return world().run(
        mail::engine_job(engine(),
                         [id = item_id, until](mail::MailState& state, store::Store&,
                                               const mail::StoreJobEnv&) -> JobResult<void> {
                           proto::MailItem item;
                           item.id = id;
                           item.message_id = id;
                           item.snoozed_until = until;
                           mail::mailbox_index_insert(state.mailbox, item);
                           return {};
                         }));
  };
  // The check, on an item due an hour from now (the session's own wake, which may still tick
  // once after the start, leaves it alone).
  ASSERT_TRUE(snooze_until(later, t + 3'600));
  // The check is inclusive: an item snoozed until t + 3600 is due at t + 3600 and not at t + 3599.
  EXPECT_TRUE(world().run(mail::engine_job(engine(), snooze_due_check_job(t + 3'600))).value());
  EXPECT_FALSE(world().run(mail::engine_job(engine(), snooze_due_check_job(t + 3'599))).value());
  // Due now: the wake.
  ASSERT_TRUE(snooze_until(id, t));
  auto snoozed = [&] {
    return world()
        .run(mail::engine_job(engine(),
                              [id](mail::MailState& state, store::Store&,
                                   const mail::StoreJobEnv&) -> JobResult<bool> {
                                const auto* item = mail::mailbox_find(state.mailbox, id);
                                return item != nullptr && item->snoozed_until.has_value();
                              }))
        .value();
  };
  // Subscribed before the wake, as a later receiver could miss the change event.
  auto events = session_engine(*session_)->events.subscribe();
  ASSERT_TRUE(world().run(snooze_wake_cycle(*session_)));
  EXPECT_FALSE(snoozed());
  std::size_t changed = 0;
  // Reading until the queue is empty also prepares the last check, where any event found must come
  // from the second cycle. By then just the item an hour ahead is still snoozed.
  for (auto e = events.try_recv(); e; e = events.try_recv()) {
    if (std::holds_alternative<mail::engine_event::Changed>(e->value)) ++changed;
  }
  EXPECT_GE(changed, 1u);
  // Nothing due now: the check alone, no change event.
  ASSERT_TRUE(world().run(snooze_wake_cycle(*session_)));
  EXPECT_FALSE(events.try_recv());
}

TEST_F(SessionTasksTest, AnArrivalIsPublishedOnTheSessionChanges) {
  proto::Id16 item{};
  item[0] = 0xA1;
  // Feeds the event in at the engine, so the outcome seen below has gone through the session's own
  // arrival task.
  const auto arrive = [](const proto::Id16& id) {
    mail::send_event(*session_engine(*session_),
                     mail::EngineEvent{mail::engine_event::Received{kSendFriend, id, {}}});
  };
  {
    auto changes = session_->changes.subscribe();
    arrive(item);
    std::optional<ArrivalOutcome> got;
    ASSERT_TRUE(eventually([&] {
      auto r = changes.try_recv();
      if (r) got = *r;
      return got.has_value();
    }));
    EXPECT_EQ(*got, (ArrivalOutcome{0, item}));
  }
  // With no subscriber the outcome is dropped and the task goes on: a later arrival reaches a
  // new subscriber. Waiting for it also leaves no arrival of this test for the suite's next test,
  // which shares the session.
  arrive(item);
  auto later = session_->changes.subscribe();
  proto::Id16 next = item;
  next[15] = 1;
  arrive(next);
  ASSERT_TRUE(eventually([&] {
    // This subscriber may still see the outcome of the earlier item if the task had not got to it
    // yet. Each poll takes one outcome and goes on until the one for next turns up.
    auto r = later.try_recv();
    return r && *r == ArrivalOutcome{0, next};
  }));
}

// Holds the first arrival until released; records what it handled and the lags it was told.
class GatedArrivals final : public ArrivalHandler {
 public:
  rt::awaitable<std::uint8_t> handle_arrival(const SessionHandle&,
                                             const proto::Id16& item) override {
    // exchange returns false for the first call only, so that one waits at the gate and later ones
    // pass. entered_ is set before the wait, which tells the test that the event has left the
    // broadcast and the task is busy.
    if (!entered_.exchange(true)) co_await gate_.notified();
    // Locked after the wait, so the mutex is not held across a suspension and the test can poll
    // meanwhile.
    std::lock_guard lock(m_);
    handled_.push_back(item);
    co_return 1;
  }
  rt::awaitable<void> handle_lag(const SessionHandle&, std::uint64_t skipped) override {
    std::lock_guard lock(m_);
    lags_.push_back(skipped);
    co_return;
  }
  std::atomic<bool> entered_{false};
  rt::Notify gate_;
  // Guards handled_ and lags_, which the handler appends to while the test polls handled_.
  std::mutex m_;
  std::vector<proto::Id16> handled_;
  std::vector<std::uint64_t> lags_;
};

TEST_F(SessionTasksTest, AnOverflowWhileHandlingGoesOnWithTheOldestHeldEvent) {
  auto handler = std::make_shared<GatedArrivals>();
  set_arrival_handler(handler);
  const auto& e = session_engine(*session_);
  // Writes i big-endian into the last four bytes, so each event can be recognised by its number:
  // 5000 is 0x1388 and gives 0x13 and 0x88 in the last two.
  auto item_of = [](std::uint32_t i) {
    proto::Id16 id{};
    id[0] = 0xB0;
    id[12] = static_cast<std::uint8_t>(i >> 24);
    id[13] = static_cast<std::uint8_t>(i >> 16);
    id[14] = static_cast<std::uint8_t>(i >> 8);
    id[15] = static_cast<std::uint8_t>(i);
    return id;
  };
  mail::send_event(*e,
                   mail::EngineEvent{mail::engine_event::Received{kSendFriend, item_of(0), {}}});
  ASSERT_TRUE(eventually([&] { return handler->entered_.load(); }));
  // More than the broadcast holds, while the first arrival is being handled.
  constexpr std::uint32_t kFlood = 5000;
  // Counts from 1 because number 0 is the arrival held at the gate; 5001 events are sent in all.
  for (std::uint32_t i = 1; i <= kFlood; ++i) {
    mail::send_event(*e,
                     mail::EngineEvent{mail::engine_event::Received{kSendFriend, item_of(i), {}}});
  }
  // Opened after the whole flood, so the task reads nothing while events are overwritten and is
  // told of the loss once, as the single lag below requires.
  handler->gate_.notify_one();
  // The newest event is not overwritten, so its handling marks the end of the backlog.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(handler->m_);
    return !handler->handled_.empty() && handler->handled_.back() == item_of(kFlood);
  }));
  // The handler is installed without naming a session, so it has to be removed for later tests to
  // run without it.
  set_arrival_handler(nullptr);
  std::lock_guard lock(handler->m_);
  ASSERT_EQ(handler->lags_.size(), 1u);
  EXPECT_GT(handler->lags_[0], 0u);
  // The first arrival, then from the oldest event still held every later one, in order, with
  // no gap: the overwritten ones are the only ones lost.
  const auto& handled = handler->handled_;
  ASSERT_GT(handled.size(), 1u);
  // Fewer than 5001 handled proves that events were really lost; otherwise the order check below
  // would say nothing about an overflow.
  ASSERT_LT(handled.size(), kFlood + 1);
  EXPECT_EQ(handled[0], item_of(0));
  // Works out the oldest surviving number from how many were handled. With 1001 entries, 1000 came
  // after the first, so it is 5001 - 1000 = 4001, and entries 1 to 1000 must be the numbers 4001
  // to 5000.
  const std::uint32_t first_held = kFlood + 1 - static_cast<std::uint32_t>(handled.size() - 1);
  for (std::size_t i = 1; i < handled.size(); ++i) {
    ASSERT_EQ(handled[i], item_of(first_held + static_cast<std::uint32_t>(i - 1))) << i;
  }
}

TEST_F(SessionTasksTest, TasksOfAReleasedSessionEndAtTheirNextTick) {
  // An empty weak_ptr cannot be locked, just like one whose session has been released.
  std::weak_ptr<Session> gone;
  // run returns when the task ends, so coming back is the check itself; a task that kept ticking
  // would hang the test here.
  world().run(dispatch_task(gone, std::chrono::seconds(1)));
  world().run(snooze_wake_task(gone, std::chrono::seconds(1)));
  // The receiver is made before the event is sent, so one event is already waiting and the arrival
  // task has something to wake for.
  auto receiver = session_engine(*session_)->events.subscribe();
  mail::send_event(*session_engine(*session_),
                   mail::EngineEvent{mail::engine_event::Received{kSendFriend, {}, {}}});
  world().run(arrival_task(gone, std::move(receiver)));
  SUCCEED();
}

}  // namespace
}  // namespace vantrel::api
