/*
 * Drives the record load, save and clear jobs against a real store and checks what each one
 * yields. A test on the job path first calls start_jobs, which moves the fixture's store and a
 * newly opened mail state behind locks in one context; from then on rows are reached through jobs
 * or with_store, because store_ is empty and st() must not be used. Jobs are awaitables run to
 * their end by await, and their outcome is either a value or a delivery error. The two tests that
 * count released heap blocks skip start_jobs and call the row functions directly on st().
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "records/records_fixture.hpp"
#include "vantrel/api/account/account_rows.hpp"
#include "vantrel/api/records/record_jobs.hpp"
#include "vantrel/mail/store/content_records.hpp"
#include "vantrel/mail/store/mail_state.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/sync/merge.hpp"
#include "vantrel/testing/alloc_probe.hpp"

namespace vantrel::api::records {
namespace {

using store::testing::bytes_of;
using testing::is_malformed;
using testing::RecordStoreTest;

// Each reading is the same instant, 1'700'000'000'000 ms, which is the second 1'700'000'000 that
// set_named passes for its writes.
class JobsClock final : public proto::Clock {
 public:
  std::string debug() const override { return "fixed"; }
  std::uint64_t now_unix_millis() const override { return 1'700'000'000'000; }
  proto::ClockDuration elapsed() const override { return {}; }
};

// The sync state and the job context must be given the same device id. The sync test later looks
// for exactly this id as the one key of the clock map.
const proto::DeviceId kOwn = {0x0D, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// The store behind the store-job frame's two locks, with or without a sync state.
class RecordJobsTest : public RecordStoreTest {
 protected:
  // Call this once per test. The mail state is opened through st(), so that has to happen while
  // store_ still holds the store; only afterwards is the store moved out. Later calls to st(),
  // raw() or put_raw() would dereference an empty store_. The reference returned is to ctx_
  // itself, so tests may ignore it and use the member.
  StoreJobContext& start_jobs(bool with_sync) {
    auto state = mail::open_mail_state(st(), with_sync ? std::optional(kOwn) : std::nullopt);
    if (!state) store::testing::fail_current_test("open_mail_state");
    ctx_.mail_state = std::make_shared<mail::MailStateLock>(std::move(*state));
    ctx_.store = std::make_shared<mail::StoreLock>(std::move(*store_));
    // The move leaves an emptied Store object behind, so it is dropped here and the context alone
    // holds the live one.
    store_.reset();
    ctx_.own_device = kOwn;
    ctx_.clock = std::make_shared<JobsClock>();
    return ctx_;
  }
  template <class A>
  auto await(A awaitable) {
    // The test thread waits here until the job has ended. The awaitable is moved in, so a job can
    // be passed as a temporary.
    return rt::block_on(runtime_.handle(), std::move(awaitable));
  }
  template <class F>
  auto with_store(F&& f) {
    // The guard is held until f has returned. Inside f the store may be used freely, but a job
    // that needs the same lock must not be awaited there, since it would wait for this guard. The
    // plain auto return type hands results back by value, so nothing refers into the store after
    // the unlock.
    auto guard = ctx_.store->lock_blocking();
    return f(*guard);
  }
  // Writes one named value straight into the sync state; none as the value records a deletion. It
  // needs start_jobs(true), because guard->sync is dereferenced without a check.
  void set_named(std::string_view prefix, std::string_view name, std::optional<Bytes> value) {
    auto guard = ctx_.mail_state->lock_blocking();
    // The view borrows from the value parameter, which lives until the call below is over. Empty
    // Bytes give a present view of length zero, which is not the same as none.
    std::optional<proto::ByteView> view;
    if (value) view = proto::ByteView(*value);
    // The callback would be the place to sign the operation. Here it returns the operation with
    // its second field empty, so these writes need no key.
    auto r = sync::sync_set_named(*guard->sync, prefix, name, view, 1'700'000'000,
                                  [](const sync::UnsignedOp& op) -> sync::SyncResult<sync::SyncOp> {
                                    return sync::SyncOp{op, {}};
                                  });
    if (!r) store::testing::fail_current_test("sync_set_named");
  }

  StoreJobContext ctx_;
  // Declared after ctx_, so it is destroyed first, while the context that its jobs use still
  // exists.
  rt::Runtime runtime_{rt::workers(2)};
};

// The loads and the writers share the started jobs of one fixture.
class RecordLoadsTest : public RecordJobsTest {};
class RowWritersTest : public RecordJobsTest {};

TEST_F(RecordLoadsTest, RawLoadsAnswerNoneOrTheBytes) {
  start_jobs(false);
  // An absent row and a row of zero bytes are two different answers: none here, and after the
  // write below an optional that holds empty Bytes.
  EXPECT_EQ(await(synced_record_load_job(ctx_, kFollowUpsRow)).outcome.value(), std::nullopt);
  with_store([](Store& s) {
    return mail::put_app_state(s, mail::app_state_row(kFollowUpsRow), Bytes{}).value();
  });
  EXPECT_EQ(await(synced_record_load_job(ctx_, kFollowUpsRow)).outcome.value(),
            std::optional<Bytes>(Bytes{}));
  // A support record under the row id of the support state reads like any other.
  const RowId c1 = mail::app_state_row(kSupportStateRow);
  with_store([&](Store& s) {
    auto item = store::store_create_item_txn(s).value();
    return store::store_insert_row(s, kSupportTable, c1, item, bytes_of("state")).value();
  });
  // Both loads must reach the one row inserted above. The first is told the row id, while the
  // second takes no id and has to arrive at the same one by itself.
  EXPECT_EQ(await(load_support_record_job(ctx_, c1)).outcome.value(),
            std::optional<Bytes>(bytes_of("state")));
  EXPECT_EQ(await(load_support_state_job(ctx_)).outcome.value(),
            std::optional<Bytes>(bytes_of("state")));
}

TEST_F(RecordLoadsTest, RawLoadWipesTheDecryptedBufferWhole) {
  // At 2'097'169 bytes the payload is above the probe's limit of 1'048'576, so its buffers are
  // counted. The fill is not zero, so a buffer that was not wiped can be told from a wiped one,
  // and the odd 17 bytes would show a wipe that stops short of the end.
  const Bytes payload(2 * 1'048'576 + 17, 0xA5);
  put_raw(kInviteAnswersRow, payload);
  std::optional<Bytes> out;
  std::size_t dirty = 0;
  {
    // The probe covers the load alone. The payload was built and stored before it starts, and the
    // comparison with the payload runs after it has ended.
    vantrel::testing::AllocProbe probe(1'048'576);
    auto r = raw_row_load(st(), mail::kAppStateTable, mail::app_state_row(kInviteAnswersRow));
    ASSERT_TRUE(r.has_value());
    // Moving passes the buffer on to out instead of freeing it inside the probe's scope, where the
    // answer itself would count as a dirty release.
    out = std::move(*r);
    dirty = probe.large_released_dirty();
  }
  EXPECT_EQ(dirty, 0u);
  EXPECT_EQ(out, std::optional<Bytes>(payload));
}

// The store's own write of a payload releases its sealed copies; a writer may release no block
// beyond those (its encoded buffer is wiped whole).
TEST_F(RowWritersTest, WritersLeaveNoPlaintextInReleasedBlocks) {
  // The contents are chosen to exceed the probe's limit of 32'768 bytes: a policy of 1'048'579
  // bytes, an html text of 60'000 and a proof of 200'000. Smaller ones would make the comparison
  // below pass without testing anything.
  const Bytes policy(1'048'576 + 3, 0x3C);
  proto::MailFilters filters;
  filters.auto_reply.html = std::string(60'000, 'x');
  for (int i = 0; i < 200; ++i) filters.replied["sender" + std::to_string(i) + "@example.org"] = 1;
  proto::ArchiveProof proof;
  proof.proof = Bytes(200'000, 0x77);
  // Encoding happens before any probe starts, so the bare writes only store ready bytes and give a
  // fair measure of what the store itself releases.
  const Bytes encoded_filters = proto::encode_filters(filters).value();
  const Bytes encoded_proof = proto::encode_archive_proof(proof).value();

  // Each call has its own probe, so the count for one write never includes blocks released by
  // another.
  auto dirty_blocks = [](auto&& write) {
    vantrel::testing::AllocProbe probe(32'768);
    write();
    return probe.large_released_dirty();
  };
  // A writer is the function under test, and bare stores the same payload through plain
  // put_app_state. The difference between their two counts is what the writer adds of its own.
  struct Case {
    std::string what;
    std::function<bool()> writer;
    std::function<bool()> bare;
  };
  const std::vector<Case> cases = {
      {"policy", [&] { return save_policy_row(st(), policy).has_value(); },
       [&] { return mail::put_app_state(st(), mail::app_state_row(0x01), policy).has_value(); }},
      {"filters", [&] { return save_filters_row(st(), filters).has_value(); },
       [&] {
         return mail::put_app_state(st(), mail::app_state_row(0x02), encoded_filters).has_value();
       }},
      {"archive proof", [&] { return write_archive_proof_row(st(), proof).has_value(); },
       [&] {
         return mail::put_app_state(st(), mail::app_state_row(0x03), encoded_proof).has_value();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bool wrote = false;
    bool bare = false;
    // The results leave the lambdas as flags, because an ASSERT inside a lambda would return from
    // the lambda only and the test would go on.
    const auto writer_dirty = dirty_blocks([&] { wrote = c.writer(); });
    const auto bare_dirty = dirty_blocks([&] { bare = c.bare(); });
    ASSERT_TRUE(wrote && bare);
    EXPECT_LE(writer_dirty, bare_dirty);
  }
  EXPECT_EQ(raw(kPolicyRow.byte), std::optional<Bytes>(policy));
  EXPECT_EQ(load_filters_row(st()).value(), filters);
  EXPECT_EQ(load_archive_proof(st()).value(), std::optional<proto::ArchiveProof>(proof));
}

// The seed row: absent, stored, replaced, cleared twice; a value of another length is refused
// as malformed and still counts as held.
TEST_F(RowWritersTest, BackupSeedJobsStoreReplaceAndClearTheOneRow) {
  start_jobs(false);
  // Each seed is 32 equal bytes, so the fill byte alone tells which store a later load is seeing.
  auto seed_of = [](std::uint8_t b) {
    const Bytes raw(32, b);
    return crypto::Key32::from_bytes(raw).value();
  };
  // An error makes value() throw, so none from this helper means an absent row and never a failed
  // load.
  auto loaded = [&]() -> std::optional<Bytes> {
    auto r = await(load_backup_seed_job(ctx_)).outcome.value();
    if (!r) return std::nullopt;
    return Bytes(r->view().begin(), r->view().end());
  };
  auto held = [&] { return await(backup_seed_held_job(ctx_)).outcome.value(); };

  EXPECT_EQ(loaded(), std::nullopt);
  EXPECT_FALSE(held());
  ASSERT_TRUE(await(store_backup_seed_job(ctx_, seed_of(0x11))).outcome.has_value());
  // No clear comes between the two stores, so this one has to replace the row, and the load must
  // give 0x22 and not 0x11.
  ASSERT_TRUE(await(store_backup_seed_job(ctx_, seed_of(0x22))).outcome.has_value());
  EXPECT_EQ(loaded(), std::optional<Bytes>(Bytes(32, 0x22)));
  EXPECT_TRUE(held());
  // The second round clears a row that is already gone, which must succeed just as the first does.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(await(clear_backup_seed_job(ctx_)).outcome.has_value());
  }
  EXPECT_EQ(loaded(), std::nullopt);
  EXPECT_FALSE(held());

  // A Key32 cannot carry 31 bytes, so the short value goes in through the raw insert. The row is
  // absent at this point, as the clears above left it.
  with_store([](Store& s) { return backup_seed_insert(s, Bytes(31, 0x33)).value(); });
  auto bad = await(load_backup_seed_job(ctx_)).outcome;
  ASSERT_FALSE(bad.has_value());
  // get answers null when the error is of another case, so the pointer is checked before it is
  // used.
  const auto* storage = bad.error().get<mail::delivery_error::Storage>();
  ASSERT_NE(storage, nullptr);
  EXPECT_TRUE(is_malformed(storage->error, "backup seed"));
  EXPECT_EQ(mail::delivery_error_kind(bad.error()), proto::ErrorKind::StorageFailed);
  EXPECT_TRUE(held());
  // A malformed seed can be stored over directly; no clear is needed first.
  ASSERT_TRUE(await(store_backup_seed_job(ctx_, seed_of(0x44))).outcome.has_value());
  EXPECT_EQ(loaded(), std::optional<Bytes>(Bytes(32, 0x44)));
}

TEST_F(RowWritersTest, WriterJobsCreateThenUpdateAndBadRecordsKeepTheRow) {
  start_jobs(false);
  proto::ArchiveProof proof;
  proof.proof = bytes_of("proof");
  ASSERT_TRUE(await(save_archive_proof_job(ctx_, proof)).outcome.has_value());
  EXPECT_EQ(await(load_archive_proof_job(ctx_)).outcome.value(),
            std::optional<proto::ArchiveProof>(proof));
  // The first save found no row and this one finds the old proof, so the two saves cover both
  // creating and updating.
  proof.proof = bytes_of("proof 2");
  ASSERT_TRUE(await(save_archive_proof_job(ctx_, proof)).outcome.has_value());
  EXPECT_EQ(await(load_archive_proof_job(ctx_)).outcome.value()->proof, bytes_of("proof 2"));

  // An archive proof that does not decode.
  with_store([](Store& s) {
    return mail::put_app_state(s, row_id_of(kArchiveProofRow), Bytes{0x01}).value();
  });
  auto bad = await(load_archive_proof_job(ctx_)).outcome;
  ASSERT_FALSE(bad.has_value());
  const auto* storage = bad.error().get<mail::delivery_error::Storage>();
  ASSERT_NE(storage, nullptr);
  EXPECT_TRUE(is_malformed(storage->error, "archive proof"));

  // A filter set that fails to encode (a text that is not UTF-8) leaves the stored row.
  proto::MailFilters good;
  good.auto_reply.subject = "away";
  ASSERT_TRUE(await(save_filters_job(ctx_, good)).outcome.has_value());
  proto::MailFilters broken = good;
  // The bytes 0xFF and 0xFE never occur in UTF-8. The store must still read as good afterwards,
  // which holds only if encoding is finished before the row is touched.
  broken.auto_reply.subject = std::string("\xFF\xFE", 2);
  auto failed = await(save_filters_job(ctx_, broken)).outcome;
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(is_malformed(failed.error().get<mail::delivery_error::Storage>()->error, "filters"));
  EXPECT_EQ(with_store([](Store& s) { return load_filters_row(s).value(); }), good);

  // Absent rows are answered in two ways. Key maintenance and the sponsor state give a default
  // record, while the other four loads give none, so their callers have to handle absence.
  EXPECT_EQ(await(load_key_maintenance_job(ctx_)).outcome.value(), proto::KeyMaintenance{});
  EXPECT_EQ(await(sponsor_state_load_job(ctx_)).outcome.value(), proto::SponsorState{});
  EXPECT_EQ(await(load_business_job(ctx_)).outcome.value(), std::nullopt);
  EXPECT_EQ(await(load_import_job(ctx_, Id16{})).outcome.value(), std::nullopt);
  EXPECT_EQ(await(load_forward_job(ctx_, Id16{})).outcome.value(), std::nullopt);
  EXPECT_EQ(await(load_policy_address_job(ctx_)).outcome.value(), std::nullopt);

  // The sent copy is the sent record filed under the message's item.
  const Id16 message{0x5E, 1};
  EXPECT_EQ(await(load_app_sent_job(ctx_, message)).outcome.value(), std::nullopt);
  proto::MessageRecord sent;
  // This field must equal the id given to the load. The item created below is new and has no other
  // tie to the message in this test.
  sent.message_id = message;
  sent.time = 1'700'000'000;
  with_store([&](Store& s) {
    auto item = store::store_create_item_txn(s).value();
    return mail::write_sent_record_txn(s, item, sent).value();
  });
  EXPECT_EQ(await(load_app_sent_job(ctx_, message)).outcome.value(), std::optional(sent));
}

TEST_F(RecordJobsTest, OwnReachSponsorAndSnapshotJobs) {
  start_jobs(false);
  proto::OwnReach reach;
  // One entry makes the record differ from a default one, so a save that stored nothing would be
  // noticed. The single invite pushed below does the same for the sponsor state.
  reach.devices[kOwn] = {};
  ASSERT_TRUE(await(save_own_reach_job(ctx_, reach)).outcome.has_value());
  EXPECT_EQ(with_store([](Store& s) { return load_own_reach_row(s).value(); }), reach);

  // The plan row: written whole, read back with its secret.
  proto::PlanState plan;
  plan.status = proto::SubscriptionStatus{};
  plan.status->state = proto::SubscriptionState::Active;
  plan.status->paid_until = 1'800'000'000;
  plan.has_account = true;
  plan.billing_secret = proto::PlanSecret{};
  plan.billing_secret->bytes.fill(0x5C);
  ASSERT_TRUE(await(save_plan_job(ctx_, plan)).outcome.has_value());
  EXPECT_EQ(with_store([](Store& s) { return read_plan_row(s).value(); }), std::optional(plan));

  proto::SponsorState sponsor;
  sponsor.invites.push({}).value();
  ASSERT_TRUE(await(sponsor_state_save_job(ctx_, sponsor)).outcome.has_value());
  EXPECT_EQ(await(sponsor_state_load_job(ctx_)).outcome.value(), sponsor);

  auto snap = await(mailbox_snapshot_job(ctx_)).outcome;
  ASSERT_TRUE(snap.has_value());
  // Taken only now that the job has finished, since the job reads the same mail state. The guard
  // stays until the end of the test, so the pointers compared below cannot change meanwhile.
  auto guard = ctx_.mail_state->lock_blocking();
  for (std::size_t i = 0; i < mail::kMailboxShards; ++i) {
    EXPECT_EQ(snap->shards[i].get(), guard->mailbox.shards[i].get());  // shared, not copied
  }
  EXPECT_EQ(snap->meta.get(), guard->mailbox.meta.get());
}

TEST_F(RowWritersTest, KeyMaintenanceSaveWritesTheRecordBeforeThePin) {
  start_jobs(false);
  proto::KeyMaintenance km;
  km.kt_audit_position = 9;
  // Without a key-transparency state the pin cannot be written.
  auto r = await(key_maintenance_save_job(ctx_, km, nullptr)).outcome;
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(is_malformed(r.error().get<mail::delivery_error::Storage>()->error, "kt pin"));
  // The job answered with an error, yet position 9 is stored. The record is not rolled back when
  // the pin fails, so a failed save does not mean that nothing changed.
  EXPECT_EQ(await(key_maintenance_load_job(ctx_)).outcome.value(), km);
}

TEST_F(RowWritersTest, StoreLifecycleJobs) {
  start_jobs(false);
  ASSERT_TRUE(await(erase_store_job(ctx_)).outcome.has_value());
  // Erasing leaves the Store object in place behind its lock with only its flag to show for it
  // here. The close that follows then runs on an erased store and must still succeed.
  EXPECT_TRUE(with_store([](Store& s) { return s.erased; }));
  ASSERT_TRUE(await(close_store_job(ctx_)).outcome.has_value());
}

class SyncReadsTest : public RecordJobsTest {};

TEST_F(SyncReadsTest, WithoutASyncStateEveryReadIsNone) {
  start_jobs(false);
  EXPECT_EQ(await(item_sync_origin_job(ctx_, Id16{})).outcome.value(), std::nullopt);
  EXPECT_EQ(await(account_value_job(ctx_, "x")).outcome.value(), std::nullopt);
  EXPECT_EQ(await(account_deleted_job(ctx_)).outcome.value(), std::nullopt);
  EXPECT_EQ(await(sync_entries_job(ctx_)).outcome.value(), std::nullopt);
  EXPECT_EQ(await(sync_clock_job(ctx_)).outcome.value(), std::nullopt);
  // The next test shows "account" and "app/x" being refused as names when a sync state exists.
  // Here they give none, so the missing state is answered before the name is looked at.
  for (const char* space : {"account", "app/x", "theme/"}) {
    EXPECT_EQ(await(sync_space_entries_job(ctx_, space)).outcome.value(), std::nullopt);
  }
}

TEST_F(SyncReadsTest, ReadsOfALoadedSyncState) {
  start_jobs(true);
  // An empty clock map is an empty map, not none.
  EXPECT_EQ(await(sync_clock_job(ctx_)).outcome.value(),
            std::optional<SyncClockMap>(SyncClockMap{}));
  set_named("account/", "", bytes_of("root"));
  set_named("account/", "deleted", bytes_of("yes"));
  set_named("account/", "archive_proof", bytes_of("p"));
  set_named("theme/", "dark", bytes_of("t"));
  set_named("app/", "gone", bytes_of("g"));
  // Writing none over a value leaves a marker and not a gap: "app/" still lists one entry below,
  // whose value is none.
  set_named("app/", "gone", std::nullopt);

  EXPECT_EQ(await(account_value_job(ctx_, "")).outcome.value(),
            std::optional<Bytes>(bytes_of("root")));
  EXPECT_EQ(await(account_value_job(ctx_, "archive_proof")).outcome.value(),
            std::optional<Bytes>(bytes_of("p")));
  // The name "archive" is only the beginning of the stored "archive_proof". Lookups go by the
  // whole name, so it finds nothing.
  EXPECT_EQ(await(account_value_job(ctx_, "archive")).outcome.value(), std::nullopt);
  EXPECT_EQ(await(account_deleted_job(ctx_)).outcome.value(),
            std::optional<Bytes>(bytes_of("yes")));

  auto account = await(sync_space_entries_job(ctx_, "account/")).outcome.value();
  ASSERT_TRUE(account.has_value());
  ASSERT_EQ(account->size(), 3u);
  // Entries carry the name without its space and come in name order. They were written as "",
  // "deleted", "archive_proof" but are listed with "archive_proof" second.
  EXPECT_EQ((*account)[0].first, "");
  EXPECT_EQ((*account)[1].first, "archive_proof");
  auto app = await(sync_space_entries_job(ctx_, "app/")).outcome.value();
  ASSERT_TRUE(app.has_value());
  ASSERT_EQ(app->size(), 1u);
  EXPECT_EQ((*app)[0].second, std::nullopt);

  // A space has to be named exactly, with its closing slash. A missing slash, text after the
  // slash, a near miss and an empty name each give a codec error, not an empty list or none.
  for (const char* space : {"account", "app/x", "themes/", ""}) {
    SCOPED_TRACE(space);
    auto refused = await(sync_space_entries_job(ctx_, space)).outcome;
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().is<mail::delivery_error::SyncCodec>());
  }
  auto clock = await(sync_clock_job(ctx_)).outcome.value();
  ASSERT_TRUE(clock.has_value());
  // All six writes above came from the one device, so the clock has one entry however many
  // operations it made.
  EXPECT_EQ(clock->size(), 1u);
  EXPECT_TRUE(clock->contains(kOwn));
  EXPECT_EQ(await(sync_entries_job(ctx_)).outcome.value(),
            std::optional<SyncIdEntries>(SyncIdEntries{}));
}

}  // namespace
}  // namespace vantrel::api::records
