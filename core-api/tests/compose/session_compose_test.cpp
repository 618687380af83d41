/*
 * Runs draft, send and group operations through one live session and checks that its cache and its
 * store agree afterwards. An operation is passed as a function to run, which hands it to
 * session_compose and gets back a value or an error kind. To see both sides, stored reads the rows
 * in an engine job, while cached copies a draft out of the loaded state under its lock. The
 * session, account and clock are shared by the tests of the suite, so drafts, time and the fault
 * hook are reset before each test. Faults are injected by step name: "commit" fails before the
 * cache changes, "persist" after it.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../session/shared_world.hpp"
#include "vantrel/api/compose/compose_ops.hpp"
#include "vantrel/api/compose/session_compose.hpp"
#include "vantrel/api/records/draft_rows.hpp"
#include "vantrel/api/session/send_jobs.hpp"
#include "vantrel/api/session/session_send.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/store/mail_state.hpp"
#include "vantrel/mail/store/mailbox.hpp"

namespace vantrel::api::compose {
namespace {

constexpr const char* kComposeFriend = "ada.0123-4567-89ab";
constexpr std::uint64_t kComposeStart = 1'800'000'000;

// One running session with a manual clock and one contact (no device: a send stops at the
// send entry); each test starts from no drafts and no injected fault.
class ComposeFrameSession : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The constructor takes milliseconds, hence the factor 1000, while set_unix_secs below takes
    // seconds. The clock must exist before the session starts, since the session's configuration
    // is built from it.
    clock_ = std::make_shared<proto::ManualClock>(kComposeStart * 1000);
    account_ = std::make_unique<Account>(world().unlock("composer"));
    auto started = world().start(*account_, quiet_session_config(clock_));
    ASSERT_TRUE(started) << proto::error_code(started.error());
    session_ = *started;
    // The contact is entered straight into the session's records, in the contact state as well as
    // in the keys, with both write guards held until the coroutine ends. Its key entry is empty,
    // which is enough for saving a draft to it.
    world().run([]() -> rt::awaitable<void> {
      auto keys = co_await session_->contact_records->keys.write();
      auto state = co_await session_->contact_records->state.write();
      state->contacts.emplace(kComposeFriend, proto::ContactRecord{});
      (*keys)[kComposeFriend] = proto::ContactKeyEntry{};
    }());
  }
  static void TearDownTestSuite() {
    // The session is stopped before its handle, the account and the clock it was started with are
    // released.
    world().stop(session_);
    session_.reset();
    account_.reset();
    clock_.reset();
  }
  void SetUp() override {
    // The hook goes first: a fault left in place could make the listing or the deletes below fail.
    set_compose_fault_hook({});
    // Tests move the clock forward, so it is set back to the common start that their due times are
    // counted from.
    clock_->set_unix_secs(kComposeStart);
    for (const auto& d : summaries()) {
      ASSERT_TRUE(run<void>([id = d.id](ComposeStore& s, std::uint64_t) {
                    return delete_draft(s, id);
                  }).has_value());
    }
  }
  // This also runs when a test ends early at a failed ASSERT while its hook is still set.
  void TearDown() override { set_compose_fault_hook({}); }

  static testing::SessionWorld& world() { return shared_session_world(); }

  // The operation receives the compose store and the current time in Unix seconds. T is the type
  // of its value, and void suits operations that only succeed or fail.
  template <class T>
  KindResult<T> run(std::function<ComposeResult<T>(ComposeStore&, std::uint64_t)> op) {
    return world().run(session_compose<T>(session_, std::move(op)));
  }
  KindResult<ipc::DraftSaved> save(ipc::DraftInput input) {
    return run<ipc::DraftSaved>(
        [input](ComposeStore& s, std::uint64_t now) { return save_draft(s, input, now); });
  }
  // This is a full session command, not a plain read: it also writes what an earlier call failed
  // to persist. It expects success, as value() has nothing to return after an error.
  std::vector<ipc::DraftSummaryView> summaries() {
    return run<std::vector<ipc::DraftSummaryView>>(
               [](ComposeStore& s,
                  std::uint64_t) -> ComposeResult<std::vector<ipc::DraftSummaryView>> {
                 return list_draft_summaries(s);
               })
        .value();
  }
  // The drafts as the store holds them.
  records::LoadedDrafts stored() {
    // Reads the rows directly in the engine, past the cache. Unlike summaries, it does not trigger
    // a pending write, so a test can see that a draft has not reached the store yet.
    auto r = world().run(mail::engine_job(
        session_engine(*session_),
        [](mail::MailState&, store::Store& store,
           const mail::StoreJobEnv&) -> JobResult<records::LoadedDrafts> {
          auto d = records::load_drafts(store);
          if (!d) return std::unexpected(mail::DeliveryError::storage(std::move(d.error())));
          return std::move(*d);
        }));
    EXPECT_TRUE(r.has_value());
    // A failed read is reported above and gives an empty map, so the caller goes on without
    // touching a missing value.
    return r ? std::move(*r) : records::LoadedDrafts{};
  }
  std::optional<LoadedDraft> cached(const std::string& id_text) {
    const auto id = read_draft_id(id_text).value();
    // The id is a parameter and not a capture, because parameters are copied into the coroutine
    // frame while captures live in the lambda object.
    return world().run([](DraftId id) -> rt::awaitable<std::optional<LoadedDraft>> {
      auto guard = co_await session_->loaded_state.lock();
      const LoadedDraft* d = find_draft(*guard, id);
      // The draft is copied while the lock is held. The pointer from find_draft must not be used
      // after the guard is gone.
      co_return d != nullptr ? std::optional<LoadedDraft>(*d) : std::nullopt;
    }(id));
  }
  // Has no id, so saving it creates a new draft. Tests set the id of a saved draft to address that
  // one again. The recipient has to be the known contact, or the save is refused.
  static ipc::DraftInput report_draft() {
    ipc::DraftInput in;
    in.to = {kComposeFriend};
    in.subject = "Report";
    in.html = "<p>See attached</p>";
    return in;
  }

  // These are static because GoogleTest builds a new fixture object for each test, while the
  // session has to outlast them all.
  static inline std::shared_ptr<proto::ManualClock> clock_;
  static inline std::unique_ptr<Account> account_;
  static inline SessionHandle session_;
};

TEST_F(ComposeFrameSession, DraftAttachmentAndDueTimeReachTheCacheAndTheStore) {
  auto saved = save(report_draft());
  ASSERT_TRUE(saved) << proto::error_code(saved.error());
  const std::string id = saved->id;
  std::vector<std::uint8_t> content(1 << 20, 0x5A);
  // The lambda is mutable so that it can move the content out of its own capture, which makes it
  // good for one call only.
  auto view = run<ipc::DraftAttachmentView>([id, content](ComposeStore& s, std::uint64_t) mutable {
    return attachment_from_bytes(s, id, "report.bin", "application/octet-stream",
                                 std::move(content), false);
  });
  ASSERT_TRUE(view) << proto::error_code(view.error());
  EXPECT_EQ(view->size, 1u << 20);

  // The input names the saved draft but says nothing of the attachment, which must still be there
  // after the send request.
  ipc::DraftInput again = report_draft();
  again.id = id;
  auto sent = run<ipc::SendScheduled>([again](ComposeStore& s, std::uint64_t now) {
    return build_outgoing_message(s, again, ipc::SendRequest{5, std::nullopt}, now);
  });
  ASSERT_TRUE(sent) << proto::error_code(sent.error());
  // The delay of 5 seconds is added to the current time: 1,800,000,000 + 5. Such a short wait is
  // not reported as scheduled.
  EXPECT_EQ(sent->due_at, kComposeStart + 5);
  EXPECT_FALSE(sent->scheduled);

  const auto rows = stored();
  const auto row = rows.find(read_draft_id(id).value());
  ASSERT_NE(row, rows.end());
  EXPECT_EQ(row->second.draft.due, kComposeStart + 5);
  ASSERT_EQ(row->second.attachments.size(), 1u);
  // The store row carries the whole content of 1,048,576 bytes. In the cache only the attachment
  // index is checked.
  EXPECT_EQ(row->second.attachments[0].content.size(), 1u << 20);
  auto in_cache = cached(id);
  ASSERT_TRUE(in_cache);
  EXPECT_EQ(in_cache->draft.due, kComposeStart + 5);
  EXPECT_FALSE(in_cache->attachment_index.empty());
}

TEST_F(ComposeFrameSession, ADueDraftIsTakenByTheDispatchAndAFailedOneComesBackWaiting) {
  auto saved = save(report_draft());
  ASSERT_TRUE(saved);
  ipc::DraftInput again = report_draft();
  again.id = saved->id;
  ASSERT_TRUE(run<ipc::SendScheduled>([again](ComposeStore& s, std::uint64_t now) {
    return build_outgoing_message(s, again, ipc::SendRequest{5, std::nullopt}, now);
  }));
  // Before its time nothing goes; at it the dispatch takes it. The contact has no device, so the
  // send entry refuses it and the draft returns without a due time, in the cache and the store.
  clock_->set_unix_secs(kComposeStart + 4);
  auto early = world().run(session_send(session_));
  ASSERT_TRUE(early);
  EXPECT_TRUE(early->empty());
  EXPECT_EQ(cached(saved->id)->draft.due, kComposeStart + 5);
  clock_->set_unix_secs(kComposeStart + 5);
  auto due = world().run(session_send(session_));
  ASSERT_TRUE(due);
  // The result is empty as it was one second earlier, because nothing was sent in either case.
  // Only the due time tells them apart: still set before, cleared once the dispatch has tried the
  // draft.
  EXPECT_TRUE(due->empty());
  EXPECT_EQ(cached(saved->id)->draft.due, std::nullopt);
  EXPECT_EQ(stored().at(read_draft_id(saved->id).value()).draft.due, std::nullopt);
}

TEST_F(ComposeFrameSession, ASaveOfAWaitingDraftClearsItsDueTime) {
  auto saved = save(report_draft());
  ASSERT_TRUE(saved);
  ipc::DraftInput again = report_draft();
  again.id = saved->id;
  ASSERT_TRUE(run<ipc::SendScheduled>([again](ComposeStore& s, std::uint64_t now) {
    return build_outgoing_message(s, again, ipc::SendRequest{5, std::nullopt}, now);
  }));
  ASSERT_TRUE(save(again));
  EXPECT_EQ(cached(saved->id)->draft.due, std::nullopt);
  EXPECT_EQ(stored().at(read_draft_id(saved->id).value()).draft.due, std::nullopt);
  // This is 55 seconds past the old due time, so a due time left behind would let the dispatch
  // take the draft.
  clock_->set_unix_secs(kComposeStart + 60);
  auto r = world().run(session_send(session_));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
}

TEST_F(ComposeFrameSession, AFailedMailboxCommitChangesNothing) {
  // One draft is saved first, so that the comparison below covers an existing draft as well as the
  // absence of a new one.
  ASSERT_TRUE(save(report_draft()));
  const auto before = summaries();
  const auto rows_before = stored().size();
  set_compose_fault_hook([](std::string_view step) -> std::optional<proto::ErrorKind> {
    // A fault at this step must leave both the cache and the store as they were. In the next test
    // the fault comes at "persist", and the draft stays in the cache.
    if (step == "commit") return proto::ErrorKind::StorageFailed;
    return std::nullopt;
  });
  auto r = save(report_draft());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), proto::ErrorKind::StorageFailed);
  set_compose_fault_hook({});
  EXPECT_EQ(summaries(), before);
  EXPECT_EQ(stored().size(), rows_before);
}

TEST_F(ComposeFrameSession, AFailedWriteIsWrittenByTheNextCall) {
  set_compose_fault_hook([](std::string_view step) -> std::optional<proto::ErrorKind> {
    if (step == "persist") return proto::ErrorKind::StorageFailed;
    return std::nullopt;
  });
  auto r = save(report_draft());
  // The caller gets an error although the change is kept in memory, so an error here does not mean
  // that nothing happened.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), proto::ErrorKind::StorageFailed);
  // The hook must be gone before summaries runs below, or the pending write would fail again.
  set_compose_fault_hook({});
  // The cache holds it; the store does not yet.
  const auto in_cache = world().run([]() -> rt::awaitable<std::vector<DraftId>> {
    auto guard = co_await session_->loaded_state.lock();
    std::vector<DraftId> ids;
    for (const auto& [id, d] : guard->drafts) ids.push_back(id);
    co_return ids;
  }());
  ASSERT_EQ(in_cache.size(), 1u);
  const DraftId id = in_cache[0];
  EXPECT_FALSE(stored().contains(id));
  // The next command, even one that changes nothing, writes it first.
  const auto listed = summaries();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(stored().contains(id));
}

TEST_F(ComposeFrameSession, AnUndoOfADraftTheDispatchSentAnswersAlreadySent) {
  auto saved = save(report_draft());
  ASSERT_TRUE(saved);
  const auto id = read_draft_id(saved->id).value();
  // What the dispatch does once it queued the draft: the draft leaves, its id is remembered.
  ASSERT_TRUE(run<void>(
      [text = saved->id](ComposeStore& s, std::uint64_t) { return delete_draft(s, text); }));
  // Records the time of sending, from which the memory of the id is counted. Without this note the
  // undo would find no draft and answer NotFound, as it does at the end of this test.
  note_sent_draft(*session_, id, kComposeStart);
  auto undo = run<ipc::DraftView>([text = saved->id](ComposeStore& s, std::uint64_t now) {
    return undo_send(s, text, now, s.sent_lately());
  });
  ASSERT_FALSE(undo);
  EXPECT_EQ(undo.error(), proto::ErrorKind::AlreadySent);
  // After 600 s the id is forgotten: not_found.
  clock_->set_unix_secs(kComposeStart + kSentDraftMemorySecs + 1);
  auto late = run<ipc::DraftView>([text = saved->id](ComposeStore& s, std::uint64_t now) {
    return undo_send(s, text, now, s.sent_lately());
  });
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), proto::ErrorKind::NotFound);
}

TEST_F(ComposeFrameSession, ARecipientWhoIsNoContactIsRefusedAndGroupsPersist) {
  ipc::DraftInput in = report_draft();
  in.to = {"stranger.0123-4567-89ab"};
  auto r = save(in);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), proto::ErrorKind::NotAContact);
  auto group = run<ipc::ContactGroupView>([](ComposeStore& s, std::uint64_t) {
    // The nullopt in the call below stands for no group id, so a new group is made.
    const std::vector<std::string> members{kComposeFriend};
    return save_group(s, std::nullopt, "Team", members);
  });
  ASSERT_TRUE(group) << proto::error_code(group.error());
  auto listed = run<std::vector<ipc::ContactGroupView>>(
      [](ComposeStore& s, std::uint64_t) -> ComposeResult<std::vector<ipc::ContactGroupView>> {
        return groups_view(s);
      });
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].name, "Team");
  // SetUp deletes drafts but not groups. The group is removed here because it would otherwise stay
  // in the shared session.
  ASSERT_TRUE(
      run<void>([id = group->id](ComposeStore& s, std::uint64_t) { return remove_group(s, id); }));
}

}  // namespace
}  // namespace vantrel::api::compose
