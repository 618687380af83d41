// The session's contact-keys check, its hook before sending and its task, on a session over the
// fixture's engine and the directory double, with the runtime's time moved by hand.

#include <gtest/gtest.h>

#include <future>

#include "keys_fixture.hpp"

namespace vantrel::api::keys_testing {
namespace {

using std::chrono::seconds;

class ContactKeysCheckTest : public KeysWorld {
 protected:
  KindResult<KtAuditOutcome> check() { return run(check_contact_keys(*session_)); }
  std::future<KindResult<KtAuditOutcome>> check_in_background() {
    return std::async(std::launch::async, [this] { return check(); });
  }
  // The answer's head arrives, its body never does.
  void stall_changes() {
    dir_.set_fault("/v1/kt/changes", vantrel::testing::TestReply::raw_bytes(
                                         "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n",
                                         vantrel::testing::TestReply::After::Stall));
  }
  bool changes_asked(std::size_t n) {
    return vantrel::testing::eventually([&] { return requests_to("/v1/kt/changes") >= n; });
  }
  std::uint64_t now() { return dir_.clock().now_unix_secs(); }
};

TEST_F(ContactKeysCheckTest, WithoutADirectoryPartOrAVerifierNothingHappens) {
  add_contact("ann");
  struct Case {
    const char* name;
    std::optional<net::DirectoryClient> client;
    std::optional<seconds> interval;
  };
  const std::vector<Case> cases{
      {"no interval", client_, std::nullopt},
      {"no directory", std::nullopt, seconds{21'600}},
      {"no verifier", make_client(false), seconds{21'600}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = make_session(c.client, c.interval);
    std::optional<rt::BroadcastReceiver<KeyChange>> changes;
    if (session->watch->directory) changes = session->watch->directory->key_changes.subscribe();
    dir_.server().clear_log();
    auto checked = check();
    ASSERT_TRUE(checked);
    EXPECT_EQ(*checked, KtAuditOutcome{});
    run(maybe_check_contact_keys(*session));
    spawn_contact_keys_check_task(session);
    EXPECT_EQ(session->tasks.size(), c.client && c.interval ? 1u : 0u);
    EXPECT_EQ(dir_.server().request_count(), 0u);
    EXPECT_FALSE(has_key_maintenance_row());
    EXPECT_EQ(events("contact_keys_checked"), 0u);
    if (changes) {
      EXPECT_FALSE(changes->try_recv());
    }
  }
}

TEST_F(ContactKeysCheckTest, OutcomesAreSavedLoggedAndPublishedWhenTheyNameAnyone) {
  auto& ann = add_contact("ann");
  make_session(client_);
  auto changes = session_->watch->directory->key_changes.subscribe();

  // The first check: Ann is checked; the position and the audit time are saved, the summary
  // logged and published.
  auto first = check();
  ASSERT_TRUE(first) << proto::error_code(first.error());
  EXPECT_EQ(first->checked, std::vector<std::string>{ann.text});
  auto record = stored_record();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->kt_audit_position, head());
  EXPECT_EQ(record->last_audit_at, now());
  EXPECT_EQ(field("contact_keys_checked", "ok"), "true");
  EXPECT_EQ(field("contact_keys_checked", "updated"), "1");
  auto published = changes.try_recv();
  ASSERT_TRUE(published);
  EXPECT_EQ(*published, (KeyChange{{ann.text}, {ann.text}, {}, {}, 0}));

  // Nothing new: all counts 0 and nothing published.
  auto idle = check();
  ASSERT_TRUE(idle);
  EXPECT_EQ(*idle, KtAuditOutcome{});
  for (const char* key : {"updated", "key_changes", "deleted", "rejected"}) {
    EXPECT_EQ(field("contact_keys_checked", key, 1), "0") << key;
  }
  EXPECT_FALSE(changes.try_recv());

  // Failures alone: counted in `rejected`, nothing published.
  save_record(proto::KeyMaintenance{});
  dir_.set_fault(net::lookup_path(ann.address), vantrel::testing::TestReply::with_body(503, {}));
  auto failed = check();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->failures, 1u);
  EXPECT_EQ(field("contact_keys_checked", "rejected", 2), "1");
  EXPECT_FALSE(changes.try_recv());
}

TEST_F(ContactKeysCheckTest, AnAuditPastTheLimitIsUnreachableAfterItsRecordWasSaved) {
  add_contact("ann");
  make_session(client_);
  ASSERT_TRUE(check());
  const auto before = stored_record();
  ASSERT_TRUE(before);
  time_->advance(seconds{1});
  stall_changes();
  auto held = check_in_background();
  ASSERT_TRUE(changes_asked(1));
  time_->advance(seconds{59});
  EXPECT_EQ(held.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  time_->advance(seconds{1});
  const auto result = held.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), proto::ErrorKind::ServerUnreachable);
  EXPECT_EQ(field("contact_keys_checked", "ok", 1), "false");
  // Saved: the position the audit had, the audit time of the last completed one.
  EXPECT_EQ(stored_record(), before);
}

TEST_F(ContactKeysCheckTest, ChecksOfOneSessionNeverOverlap) {
  add_contact("ann");
  make_session(client_);
  ASSERT_TRUE(check());
  stall_changes();
  auto first = check_in_background();
  ASSERT_TRUE(changes_asked(1));
  auto second = check_in_background();
  // The second waits for the first's lock: it asks nothing meanwhile.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_EQ(requests_to("/v1/kt/changes"), 1u);
  dir_.clear_faults();
  time_->advance(kKtAuditLimit);
  EXPECT_EQ(first.get().error(), proto::ErrorKind::ServerUnreachable);
  EXPECT_TRUE(second.get());
  EXPECT_EQ(field("contact_keys_checked", "ok", 1), "false");
  EXPECT_EQ(field("contact_keys_checked", "ok", 2), "true");
}

TEST_F(ContactKeysCheckTest, TheHookKeepsItsSpacings) {
  add_contact("ann");
  // The last completed audit's age decides.
  struct Case {
    std::uint64_t age;
    bool audits;
  };
  for (const Case c : {Case{21'599, false}, Case{21'600, true}, Case{0, false}}) {
    SCOPED_TRACE(c.age);
    make_session(client_);
    save_record(proto::KeyMaintenance{head(), now() - c.age, std::nullopt});
    const auto before = events("contact_keys_checked");
    run(maybe_check_contact_keys(*session_));
    EXPECT_EQ(events("contact_keys_checked") - before, c.audits ? 1u : 0u);
  }
  // An unreadable record counts as never audited: the check runs, and its load fails.
  make_session(client_);
  run([](mail::EngineHandle e) -> rt::awaitable<void> {
    auto store = co_await e->store->lock();
    (void)records::write_encoded_row(*store, records::kKeyMaintenanceRow, proto::Bytes{0xFF},
                                     false);
  }(engine_));
  const auto unreadable = events("contact_keys_checked");
  run(maybe_check_contact_keys(*session_));
  EXPECT_EQ(events("contact_keys_checked"), unreadable);
  EXPECT_EQ(field("contact_keys_check_failed", "code"), "storage_failed");

  // Two attempts within 59 s: the second does nothing, at 60 s it audits again.
  save_record(proto::KeyMaintenance{head(), 0, std::nullopt});
  const auto spaced = events("contact_keys_checked");
  dir_.clock().advance_millis(59'000);
  run(maybe_check_contact_keys(*session_));
  EXPECT_EQ(events("contact_keys_checked"), spaced);
  dir_.clock().advance_millis(1'000);
  run(maybe_check_contact_keys(*session_));
  EXPECT_EQ(events("contact_keys_checked"), spaced + 1);
}

TEST_F(ContactKeysCheckTest, TheTaskChecksAtOnceThenOnActivityOrAfterItsInterval) {
  add_contact("ann");
  make_session(client_, seconds{21'600});
  const std::size_t timers = time_->pending_timers();
  spawn_contact_keys_check_task(session_);
  ASSERT_EQ(session_->tasks.size(), 1u);
  // A check is counted before the task arms its wait: time moves only once it waits, else the
  // wait would start after the move.
  auto count_reaches = [&](std::size_t n) {
    return vantrel::testing::eventually([&] {
      return events("contact_keys_checked") >= n && time_->pending_timers() == timers + 1;
    });
  };
  ASSERT_TRUE(count_reaches(1));
  notify_activity(*session_->watch);
  ASSERT_TRUE(count_reaches(2));
  time_->advance(seconds{21'599});
  EXPECT_FALSE(vantrel::testing::eventually([&] { return events("contact_keys_checked") >= 3; },
                                            std::chrono::milliseconds(100)));
  time_->advance(seconds{1});
  ASSERT_TRUE(count_reaches(3));
  // The task does not keep the session: released, it is gone.
  std::weak_ptr<Session> weak = session_;
  session_.reset();
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace vantrel::api::keys_testing
