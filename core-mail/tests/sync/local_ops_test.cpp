/*
 * Exercises local writes of synced records on two levels: direct calls on the mail state and
 * store, and the same operations as store jobs on an engine. The direct tests compare the log in
 * memory with one freshly loaded from the store, so a write that reached only one of them shows
 * up. The job tests build an engine that has no sync state until the device list is installed, and
 * then watch results and Changed events. Reading the events empties their queue, so the order of
 * jobs and checks matters.
 */
#include "vantrel/mail/sync/local_ops.hpp"

#include <gtest/gtest.h>

#include <variant>

#include "support/job_fixture.hpp"
#include "support/sync_fixture.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/sync/synced_records.hpp"
#include "vantrel/proto/text/id_text.hpp"

namespace vantrel::mail {
namespace {

using testing::id_of;
using testing::kSyncNow;
using testing::mail_item;
namespace change = sync::change;

proto::Bytes text_bytes(std::string_view s) { return proto::Bytes(s.begin(), s.end()); }

class SyncLocalOpsTest : public testing::SyncedMailTest {
 protected:
  // Counts in the log held in memory, with no lower stamp to start from; stored_own_ops makes the
  // same count on what was persisted.
  std::size_t own_ops() { return testing::own_ops_after(log(), own, std::nullopt).size(); }
  // The own ops a fresh load of the store holds.
  std::size_t stored_own_ops() {
    auto loaded = sync::sync_state_load(st(), own);
    EXPECT_TRUE(loaded.has_value());
    return testing::own_ops_after(*loaded, own, std::nullopt).size();
  }
};

TEST_F(SyncLocalOpsTest, AccountValuesAndTheirBounds) {
  const proto::Bytes v = text_bytes("identity record");
  // The name is stored behind "account/", which takes 8 bytes, and a path key may have 128. So 120
  // bytes is the longest name that fits (8 + 120 = 128), and 121 is refused before any op is made.
  auto over = set_account_value(mail, st(), std::string(121, 'n'), v, kSyncNow);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind, sync::SyncError::Kind::Oversize);
  EXPECT_EQ(own_ops(), 0u);
  const std::string name(120, 'n');
  EXPECT_EQ(set_account_value(mail, st(), name, v, kSyncNow), true);
  // Writing the value already held returns false and adds no op, which is why the store has one
  // own op after two successful calls.
  EXPECT_EQ(set_account_value(mail, st(), name, v, kSyncNow), false);
  EXPECT_EQ(account_value(mail, name), v);
  EXPECT_EQ(stored_own_ops(), 1u);

  // Every deletion marker is recorded, even an unchanged one.
  EXPECT_EQ(set_account_deleted(mail, st(), text_bytes("gone"), kSyncNow), true);
  EXPECT_EQ(set_account_deleted(mail, st(), text_bytes("gone"), kSyncNow), true);
  EXPECT_EQ(read_account_deleted(mail), text_bytes("gone"));
  EXPECT_EQ(stored_own_ops(), 2u);  // the second replaced the first in its key

  // Unlike the deletion marker, an unchanged hub record is not written again. Its key ends in the
  // device's own id in hex, so devices do not overwrite each other's record.
  EXPECT_EQ(publish_hub_record(mail, st(), text_bytes("hub"), kSyncNow), true);
  EXPECT_EQ(publish_hub_record(mail, st(), text_bytes("hub"), kSyncNow), false);
  ASSERT_TRUE(path_value(log(), "sync/hub/" + proto::id16_to_hex(own)).has_value());
}

TEST_F(SyncLocalOpsTest, Batches) {
  const auto stamp = testing::own_stamp(log(), own);
  // The first key is too long (4 + 200 bytes) and the second is valid. The batch fails as a whole:
  // neither the stamp nor the store moves, so the good entry is not written on its own.
  const std::vector<PrefixEntry> too_large{{std::string(200, 'x'), text_bytes("a")},
                                           {"ok", text_bytes("b")}};
  auto r = write_prefix_batch(mail, st(), "app/", too_large, kSyncNow);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, sync::SyncError::Kind::Oversize);
  EXPECT_EQ(testing::own_stamp(log(), own), stamp);
  EXPECT_EQ(stored_own_ops(), 0u);

  // Deleting a key that never had a value is no change, so it counts 0 and records no deletion.
  const std::vector<PrefixEntry> never_written{{"gone", std::nullopt}};
  EXPECT_EQ(write_prefix_batch(mail, st(), "theme/", never_written, kSyncNow), 0u);
  // A prefix has to be one of the app namespaces with its slash. "app" lacks the slash, "apps/"
  // merely begins alike, "mail/" is no app namespace, and the empty prefix would cover every key.
  for (std::string_view prefix : {"app", "apps/", "mail/", ""}) {
    auto refused = write_prefix_batch(mail, st(), prefix, {{"a", text_bytes("1")}}, kSyncNow);
    ASSERT_FALSE(refused.has_value()) << prefix;
    EXPECT_EQ(refused.error().kind, sync::SyncError::Kind::Corrupt);
  }
  const std::vector<PrefixEntry> two{{"a", text_bytes("1")}, {"b", text_bytes("2")}};
  EXPECT_EQ(write_prefix_batch(mail, st(), "app/", two, kSyncNow), 2u);
  EXPECT_EQ(stored_own_ops(), 2u);

  const Id16 draft = id_of(0xDF, 1);
  EXPECT_EQ(record_draft_batch(mail, st(), {{draft, text_bytes("draft")}}, kSyncNow), 1u);
  // Drafts follow the same rule as other values: an equal body, or the deletion of a draft the log
  // does not know, counts 0.
  EXPECT_EQ(record_draft_batch(mail, st(), {{draft, text_bytes("draft")}}, kSyncNow), 0u);
  EXPECT_EQ(record_draft_batch(mail, st(), {{id_of(0xDF, 2), std::nullopt}}, kSyncNow), 0u);
}

TEST_F(SyncLocalOpsTest, RecipientStatusesOfAMessage) {
  const Id16 message = id_of(0x51, 1);
  auto status = [&](std::string_view to, std::uint64_t at) {
    return sync::sync_apply_local(
        log(),
        change::RecipientStatus{message, sync::SyncText::copy(to).value(), id_of(0xAA, 1), at},
        kSyncNow, ctx().signer);
  };
  // Carol is applied before Bob, yet Bob comes first in the result, so the list does not follow
  // the order of arrival.
  ASSERT_TRUE(status("carol@example.org", 2));
  ASSERT_TRUE(status("bob@example.org", 1));
  const auto got = recipient_statuses(mail, message);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (RecipientStatusEntry{"bob@example.org", id_of(0xAA, 1), 1}));
  EXPECT_EQ(got[1].recipient, "carol@example.org");
}

// ---- the store jobs, in an engine's frame -----------------------------------------------------

class SyncedRecordJobsTest : public testing::MailStoreTest {
 protected:
  // Builds the engine over the fixture's store with a clock fixed at kSyncNow. It subscribes
  // before any job runs, so that changed() can see the events of every later job.
  EngineHandle build() {
    auto e = make_delivery_engine(
        testing::engine_inputs(store_, std::make_shared<testing::FixedSecondsClock>(kSyncNow)));
    if (!e) store::testing::fail_current_test("make_delivery_engine");
    events_.emplace(subscribe(**e));
    return *e;
  }
  template <class T>
  T run(rt::awaitable<T> a) {
    return rt::block_on(runtime_.handle(), std::move(a));
  }
  // True means the job opened the sync state; false means it was open already and only the device
  // map was replaced.
  bool install(const EngineHandle& e) {
    auto r = run(run_store_job(engine_job_context(e),
                               install_device_list_job(testing::own_keys(), {}, nullptr,
                                                       std::make_shared<SharedAbuseState>())));
    EXPECT_TRUE(r.outcome.has_value());
    return r.outcome.value_or(false);
  }
  // Whether a Changed event came since the last call.
  bool changed() {
    // Empties the queue, dropping events of other kinds as well. A call therefore also resets the
    // signal for the next check.
    bool seen = false;
    while (auto ev = events_->try_recv())
      seen = seen || ev->get<engine_event::Changed>() != nullptr;
    return seen;
  }
  // Runs f under the mail state's lock, which is released on return. The result is returned by
  // value, so f should not hand out pointers into the state.
  template <class F>
  auto with_state(const EngineHandle& e, F&& f) {
    auto guard = e->mail_state->lock_blocking();
    return f(*guard);
  }

  rt::Runtime runtime_{rt::workers(2)};
  std::optional<EngineEventReceiver> events_;
};

TEST_F(SyncedRecordJobsTest, WithoutASyncStateNothingIsReadWrittenOrListed) {
  auto e = build();
  // A missing sync state is not an error: the read gives no value, the write false and the batch
  // 0. For the list, the outer result succeeds and the inner optional is empty, which keeps "no
  // state" apart from an empty list.
  EXPECT_EQ(run(sync_read_account_value(e, "identity")).value(), std::optional<proto::Bytes>{});
  EXPECT_EQ(run(sync_write_account_value(e, "identity", text_bytes("x"))).value(), false);
  EXPECT_EQ(run(sync_write_prefix_batch(e, "app/", {{"a", text_bytes("1")}})).value(), 0u);
  auto listed = run(sync_list_prefix(e, "app/"));
  ASSERT_TRUE(listed.has_value());
  EXPECT_FALSE(listed->has_value());
  EXPECT_FALSE(changed());
}

TEST_F(SyncedRecordJobsTest, InstallingTheDeviceListOpensTheStateAndRescans) {
  // The item is in the store before the engine exists, so no journal entry names it. Only the full
  // rescan at install can find it, and the cleared full_resync flag below shows that the rescan
  // ran within the same job.
  write_mail_item(mail_item(id_of(0x70, 1)));
  auto e = build();
  EXPECT_TRUE(install(e));
  EXPECT_TRUE(changed());
  with_state(e, [&](MailState& m) {
    ASSERT_TRUE(m.sync.has_value());
    EXPECT_TRUE(m.mailbox.journal.on);
    EXPECT_FALSE(m.sync_context->full_resync);
    EXPECT_TRUE(sync::sync_state_get(*m.sync, sync::key::ItemMeta{id_of(0x70, 1)}));
    EXPECT_EQ(m.sync_context->device_map.size(), 1u);
  });
  // A second install replaces the map and opens nothing.
  EXPECT_FALSE(install(e));
  EXPECT_FALSE(changed());
}

TEST_F(SyncedRecordJobsTest, WritesReadsListsAndTheChangeSignal) {
  auto e = build();
  // The install signals Changed itself, so that event is drained before the first write is judged.
  ASSERT_TRUE(install(e));
  (void)changed();
  EXPECT_EQ(run(write_filters_record(e, text_bytes("rules"))).value(), true);
  EXPECT_TRUE(changed());
  // The filters record is an ordinary account value named "filters": the generic read sees it, and
  // the generic write of the same bytes below finds nothing to change.
  EXPECT_EQ(run(sync_read_account_value(e, "filters")).value(), std::optional(text_bytes("rules")));
  EXPECT_EQ(run(sync_write_account_value(e, "filters", text_bytes("rules"))).value(), false);
  EXPECT_FALSE(changed());

  // A mailbox change waiting for the recorder is recorded by the same job, which signals.
  with_state(e, [&](MailState& m) {
    proto::MailItem item = mail_item(id_of(0x71, 1));
    m.mailbox.journal.changed.insert(item.id);
    mailbox_index_insert(m.mailbox, item);
  });
  // The result speaks only for the account value, which is unchanged. The signal comes from the
  // waiting item, so false together with a Changed event is a valid outcome.
  EXPECT_EQ(run(sync_write_account_value(e, "filters", text_bytes("rules"))).value(), false);
  EXPECT_TRUE(changed());

  EXPECT_EQ(
      run(sync_write_prefix_batch(e, "app/", {{"b", text_bytes("2")}, {"a", text_bytes("1")}}))
          .value(),
      2u);
  // A deletion of a key that has a value counts as a write. The key then stays in the listing
  // without a value, so callers have to check the second member of each entry.
  EXPECT_EQ(run(sync_write_prefix_batch(e, "app/", {{"a", std::nullopt}})).value(), 1u);
  auto listed = run(sync_list_prefix(e, "app/"));
  ASSERT_TRUE(listed.has_value() && listed->has_value());
  ASSERT_EQ((*listed)->size(), 2u);
  // The batch was given as b, a, and the listing comes back in key order.
  EXPECT_EQ((**listed)[0].first, "a");
  EXPECT_FALSE((**listed)[0].second.has_value());
  EXPECT_EQ((**listed)[1].first, "b");
  // Listing checks the prefix as writing does; the sync error arrives wrapped in a delivery error.
  auto refused = run(sync_list_prefix(e, "app"));
  ASSERT_FALSE(refused.has_value());
  const auto* codec = refused.error().get<delivery_error::SyncCodec>();
  ASSERT_NE(codec, nullptr);
  EXPECT_EQ(codec->error.kind, sync::SyncError::Kind::Corrupt);
}

}  // namespace
}  // namespace vantrel::mail
