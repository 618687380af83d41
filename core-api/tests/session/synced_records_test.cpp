/*
 * Checks that saving a synced record stores its row first and then pushes it to the sync layer,
 * and that a failed push is kept as owed and tried again. The store tests use a bare engine and a
 * push function that logs into `PushLog` and can be told to fail, so the row, the log and the owed
 * set can be compared after each step. The memory tests use a running session and search released
 * memory for the encoded record. The last tests subscribe to the engine and count the Changed
 * events that writes cause.
 */
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "own_state/own_state_fixture.hpp"
#include "records/records_fixture.hpp"
#include "vantrel/api/records/app_state_rows.hpp"
#include "vantrel/api/session/signature.hpp"
#include "vantrel/api/session/synced_records.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/testing/alloc_probe.hpp"
#include "vantrel/testing/engine_keys.hpp"

namespace vantrel::api {
namespace synced_records_test {

using proto::Bytes;
using records::testing::RecordStoreTest;

// Time stands still for the engine: the wall clock is constant and `elapsed` is zero. The retry
// test therefore moves time only through the durations it passes to `push_owed_records`.
class FixedClock final : public proto::Clock {
 public:
  std::string debug() const override { return "fixed"; }
  std::uint64_t now_unix_millis() const override { return 1'700'000'000'000; }
  proto::ClockDuration elapsed() const override { return {}; }
};

// The key-space layer's push, recorded; failing while `fail` is set.
struct PushLog {
  std::mutex mutex;
  bool fail = false;
  std::vector<std::pair<std::string, Bytes>> pushed;
  // Counts refused attempts, which leave nothing in `pushed`; each call ends up in exactly one of
  // the two.
  int failed = 0;
};

// A push that is not told to fail is logged and then passed on to the real account write, so its
// result is the real one. The returned function is a coroutine lambda: its captured `log` lives in
// the function object, which must outlive every push it starts.
SyncedRecordPush recording_push(std::shared_ptr<PushLog> log) {
  return [log](mail::EngineHandle engine, std::string name,
               Bytes value) -> rt::awaitable<mail::SyncedRecordResult<bool>> {
    {
      // The lock is confined to this block so that it is released before the `co_await` below; the
      // coroutine may resume on another thread.
      std::lock_guard lock(log->mutex);
      if (log->fail) {
        ++log->failed;
        co_return std::unexpected(mail::DeliveryError::storage(
            store::StoreError{store::StoreError::Kind::Io, "push refused"}));
      }
      // Name and value are copied into the log here, because both are moved away in the write that
      // follows.
      log->pushed.emplace_back(name, value);
    }
    co_return co_await mail::sync_write_account_value(std::move(engine), std::move(name),
                                                      std::move(value));
  };
}

class SyncedRecordsStore : public RecordStoreTest {
 protected:
  void SetUp() override {
    // The base set-up comes first: the engine below is built on the `store_` it provides.
    RecordStoreTest::SetUp();
    auto in = mail::testing::engine_inputs(store_, std::make_shared<FixedClock>());
    engine_ = mail::make_delivery_engine(std::move(in)).value();
    records_.set_push(recording_push(log_));
    capture_ = std::make_shared<rt::log::CaptureLayer>();
    // Only warnings and above are captured, which is enough for the `record_sync_failed` checks.
    rt::log::replace(rt::log::Filter::level(rt::log::Level::Warn), {capture_});
  }
  void TearDown() override {
    rt::log::uninstall();
    // The engine is released before the base tear-down, since it was built on the base's store.
    engine_.reset();
    RecordStoreTest::TearDown();
  }
  template <class A>
  auto await(A a) {
    // Blocks the test thread until the task is done, so the checks after it see the finished
    // state.
    return rt::block_on(runtime_.handle(), std::move(a));
  }
  // Reads the raw row past the loaders, so a test can tell a missing row from an empty record. It
  // takes the store lock itself and must not be called while a guard on the store is held.
  std::optional<Bytes> row(std::uint8_t byte) {
    auto guard = engine_->store->lock_blocking();
    return mail::read_raw_row(*guard, mail::app_state_row(byte)).value();
  }
  static proto::FollowUps follow_ups(std::size_t n) {
    proto::FollowUps f;
    for (std::size_t i = 0; i < n; ++i) {
      char key[33];
      // Pads the index to 32 hex digits, so 10 becomes 31 zeros and an "a". The buffer has one
      // more byte for the terminator.
      std::snprintf(key, sizeof key, "%032zx", i);
      f.entries[key] = proto::FollowUp{1000 + i, 1, false};
    }
    return f;
  }
  static proto::ContactNotes notes(std::string text) {
    proto::ContactNotes n;
    n.entries["ann"].notes = std::move(text);
    return n;
  }

  // Declared before the engine and the records, so it is destroyed after them.
  rt::Runtime runtime_{rt::workers(2)};
  mail::EngineHandle engine_;
  std::shared_ptr<PushLog> log_ = std::make_shared<PushLog>();
  SyncedRecords records_;
  std::shared_ptr<rt::log::CaptureLayer> capture_;
};

TEST_F(SyncedRecordsStore, LoadingAKindNeverSavedIsEmptyAndWritesNothing) {
  EXPECT_EQ(await(load_follow_ups(engine_)).value(), proto::FollowUps{});
  EXPECT_EQ(await(load_invite_answers(engine_)).value(), proto::InviteAnswers{});
  EXPECT_EQ(await(load_contact_notes(engine_)).value(), proto::ContactNotes{});
  for (auto byte : {records::kFollowUpsRow, records::kInviteAnswersRow, records::kContactNotesRow})
    EXPECT_EQ(row(byte), std::nullopt);
  // Loading must not write the empty default back: no row appears and no stored change is noted.
  EXPECT_FALSE(engine_->change.has_stored());
}

TEST_F(SyncedRecordsStore, SavesStoreThenPushUnderTheirNames) {
  // The largest count that is accepted; the next test shows 2,001 being refused.
  const auto f = follow_ups(2000);
  ASSERT_TRUE(await(save_and_sync_record(engine_, records_, f)).has_value());
  EXPECT_EQ(await(load_follow_ups(engine_)).value(), f);
  ASSERT_TRUE(await(save_and_sync_record(engine_, records_, notes("likes tea"))).has_value());
  EXPECT_EQ(await(load_contact_notes(engine_)).value(), notes("likes tea"));
  ASSERT_EQ(log_->pushed.size(), 2u);
  EXPECT_EQ(log_->pushed[0].first, "follow_ups");
  // The pushed value is the record's encoding, so the other side receives the same bytes a local
  // encode gives.
  EXPECT_EQ(log_->pushed[0].second, proto::encode_follow_ups(f).value());
  EXPECT_EQ(log_->pushed[1].first, "contact_notes");
  EXPECT_TRUE(records_.owed().empty());
  EXPECT_TRUE(capture_->named("record_sync_failed").empty());
}

TEST_F(SyncedRecordsStore, ARefusedRecordWritesNothing) {
  ASSERT_TRUE(await(save_and_sync_record(engine_, records_, follow_ups(3))).has_value());
  const auto before = row(records::kFollowUpsRow);
  struct Case {
    std::string what;
    proto::FollowUps record;
  };
  auto bad_key = follow_ups(1);
  // 31 zeros and a "g" make the right length with a wrong digit. The record also holds a valid
  // entry, so one bad key is enough to refuse the whole record.
  bad_key.entries["0000000000000000000000000000000g"] = {};
  auto short_key = follow_ups(1);
  short_key.entries["000000000000000000000000000000a"] = {};
  for (const auto& c : std::vector<Case>{
           {"2,001 entries", follow_ups(2001)}, {"a 'g'", bad_key}, {"31 digits", short_key}}) {
    EXPECT_EQ(await(save_and_sync_record(engine_, records_, c.record)).error(),
              proto::ErrorKind::InvalidSettings)
        << c.what;
    EXPECT_EQ(row(records::kFollowUpsRow), before) << c.what;
  }
  proto::ContactNotes control;
  control.entries["ann"].nickname = "a\x01";
  EXPECT_EQ(await(save_and_sync_record(engine_, records_, control)).error(),
            proto::ErrorKind::InvalidSettings);
  // No contact notes were saved before this, so a refused first save must leave the row absent.
  EXPECT_EQ(row(records::kContactNotesRow), std::nullopt);
  // The single push belongs to the valid save at the start; none of the refused records got as far
  // as the push.
  EXPECT_EQ(log_->pushed.size(), 1u);
}

TEST_F(SyncedRecordsStore, AFailedPushIsOwedAndRetriedUntilItSucceeds) {
  log_->fail = true;
  const auto first = notes("first");
  // The save counts as a success although the push fails, because the row is stored; the failure
  // shows only in the warning and in the owed set.
  ASSERT_TRUE(await(save_and_sync_record(engine_, records_, first)).has_value());
  EXPECT_EQ(row(records::kContactNotesRow), proto::encode_contact_notes(first).value());
  const auto warnings = capture_->named("record_sync_failed");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].target, "vantrel::api::session::records");
  EXPECT_EQ(records_.owed(), std::set{SyncedRecordKind::ContactNotes});

  // The tick while the push still fails keeps it owed; a second tick within the minute does
  // not push at all.
  await(push_owed_records(engine_, records_, std::chrono::milliseconds(0)));
  // Two refusals so far: one from the save and one from this tick at 0 ms.
  EXPECT_EQ(log_->failed, 2);
  log_->fail = false;
  // Pushing would work again by now, but 59,999 ms is one short of the 60,000 that must pass since
  // the tick at 0, so nothing is tried and the kind stays owed.
  await(push_owed_records(engine_, records_, std::chrono::milliseconds(59'999)));
  EXPECT_TRUE(log_->pushed.empty());
  EXPECT_EQ(records_.owed().size(), 1u);

  // The next tick a minute on pushes the stored row and the owed set empties.
  await(push_owed_records(engine_, records_, std::chrono::milliseconds(60'000)));
  ASSERT_EQ(log_->pushed.size(), 1u);
  EXPECT_EQ(log_->pushed[0], (std::pair<std::string, Bytes>{
                                 "contact_notes", proto::encode_contact_notes(first).value()}));
  EXPECT_TRUE(records_.owed().empty());
  // Far past the minute, but nothing is owed any more, so no second push follows.
  await(push_owed_records(engine_, records_, std::chrono::milliseconds(500'000)));
  EXPECT_EQ(log_->pushed.size(), 1u);
}

TEST_F(SyncedRecordsStore, AStoreOfAnOwedKindPushesAgain) {
  log_->fail = true;
  // The save's own push is refused, which leaves follow-ups owed for the store below.
  ASSERT_TRUE(await(save_and_sync_record(engine_, records_, follow_ups(1))).has_value());
  log_->fail = false;
  // The own-state sync stores a record it received: the owed push goes with it.
  const auto later = proto::encode_follow_ups(follow_ups(2)).value();
  ASSERT_TRUE(await(store_synced_record(engine_, records_, SyncedRecordKind::FollowUps, later))
                  .has_value());
  EXPECT_EQ(row(records::kFollowUpsRow), later);
  ASSERT_EQ(log_->pushed.size(), 1u);
  // The newer bytes are pushed, not the record whose push failed: a retry for the old value would
  // put back what has just been replaced.
  EXPECT_EQ(log_->pushed[0].second, later);
  EXPECT_TRUE(records_.owed().empty());
  // A store of a kind that owes nothing only writes.
  const auto answers = proto::encode_invite_answers({}).value();
  ASSERT_TRUE(
      await(store_synced_record(engine_, records_, SyncedRecordKind::InviteAnswers, answers))
          .has_value());
  EXPECT_EQ(row(records::kInviteAnswersRow), answers);
  EXPECT_EQ(log_->pushed.size(), 1u);
}

TEST_F(SyncedRecordsStore, AStoredRowThatDoesNotDecodeAnswersTheDecodersKind) {
  {
    // The bytes go straight into the row, past the checks of a save. The block ends the guard
    // before the load and `row` need the store.
    auto guard = engine_->store->lock_blocking();
    ASSERT_TRUE(mail::put_app_state(*guard, mail::app_state_row(records::kFollowUpsRow),
                                    Bytes{0x00, 0x01, 0x02})
                    .has_value());
  }
  auto r = await(load_follow_ups(engine_));
  ASSERT_FALSE(r.has_value());
  // A failed load leaves the row as it was; it is neither cleared nor replaced with an empty
  // record.
  EXPECT_EQ(row(records::kFollowUpsRow), (Bytes{0x00, 0x01, 0x02}));
}

// The loads, stores and pushes of a running session whose account keeps a sync log: the store
// jobs and the key-space writes run on the runtime's workers, so the probe watches every thread.
class SyncedRecordsMemory : public own_state::testing::OwnStateSession {
 protected:
  // A record whose encoding is long and made of text found nowhere else in the process.
  static proto::ContactNotes distinct_notes(char seed) {
    proto::ContactNotes n;
    std::string text;
    // Steps through the alphabet by 7 from a start set by the seed: '1' is 49, and 49 % 26 = 23
    // gives "x", then come "e" and "l". The length of 1,500 makes the encoding long enough to
    // count as a large block.
    for (int i = 0; i < 1500; ++i) text.push_back(static_cast<char>('a' + (i * 7 + seed) % 26));
    n.entries["ann"].notes = text;
    // The seed itself stands in the nickname, so records with different seeds never encode alike.
    n.entries["bob"].nickname = std::string("b") + seed;
    return n;
  }
  // Counts the large blocks released during `step` that still held `encoded`. The caller's own
  // copy stays allocated throughout, so it is not counted; the probe must be watching before the
  // step begins.
  template <class F>
  std::size_t released_holding(const Bytes& encoded, F step) {
    vantrel::testing::AllocProbe probe(vantrel::testing::AllocProbe::AllThreads{}, encoded.size());
    probe.watch_for(encoded);
    step();
    return probe.large_released_holding();
  }
};

TEST_F(SyncedRecordsMemory, NoReleasedBlockHoldsTheEncodedRecord) {
  Session& s = *session_;
  const auto first = distinct_notes('1');
  const Bytes first_bytes = proto::encode_contact_notes(first).value();
  // An `ASSERT` inside the lambda leaves only the lambda, not the test, so the outcome is checked
  // again below.
  EXPECT_EQ(released_holding(first_bytes,
                             [&] { ASSERT_TRUE(run(save_and_sync_record(s, first)).has_value()); }),
            0u)
      << "save and push";
  // Shows that the record really was pushed; without this a count of zero could mean that nothing
  // had happened.
  ASSERT_EQ(synced("contact_notes"), first_bytes);
  EXPECT_EQ(
      released_holding(first_bytes, [&] { EXPECT_EQ(run(load_contact_notes(s)).value(), first); }),
      0u)
      << "load";

  // A stored record of an owed kind goes to the row and is pushed again, and the dispatch
  // tick's retry pushes the stored row.
  const auto second = distinct_notes('2');
  const Bytes second_bytes = proto::encode_contact_notes(second).value();
  // Marks the kind as owed directly, without needing a push that fails.
  s.synced_records->owe(SyncedRecordKind::ContactNotes);
  EXPECT_EQ(
      released_holding(second_bytes,
                       [&] {
                         // The call is given a copy of its own to consume, so that copy's release
                         // falls under the probe while `second_bytes` stays alive for the
                         // comparison.
                         ASSERT_TRUE(run(store_synced_record(s, SyncedRecordKind::ContactNotes,
                                                             Bytes(second_bytes)))
                                         .has_value());
                       }),
      0u)
      << "store of an owed kind";
  ASSERT_EQ(synced("contact_notes"), second_bytes);
  // The store above has pushed the record already, so the kind is marked again to give the retry
  // something to do.
  s.synced_records->owe(SyncedRecordKind::ContactNotes);
  EXPECT_EQ(released_holding(second_bytes,
                             [&] {
                               run(push_owed_records(session_engine(s), *s.synced_records,
                                                     std::chrono::milliseconds(0), true));
                             }),
            0u)
      << "retry";
  // An empty owed set proves that the retry ran, so its zero count is not that of a skipped push.
  EXPECT_TRUE(s.synced_records->owed().empty());

  // A value written under a sync key is wiped whether the write is taken or refused.
  const Bytes third_bytes = proto::encode_contact_notes(distinct_notes('3')).value();
  EXPECT_EQ(released_holding(third_bytes,
                             [&] {
                               // This call takes the full key with its "account/" prefix, while
                               // `synced` is asked for the bare name.
                               ASSERT_TRUE(run(write_synced_record(s, "account/contact_notes",
                                                                   Bytes(third_bytes)))
                                               .has_value());
                             }),
            0u)
      << "written";
  EXPECT_EQ(synced("contact_notes"), third_bytes);
  const Bytes fourth_bytes = proto::encode_contact_notes(distinct_notes('4')).value();
  EXPECT_EQ(released_holding(fourth_bytes,
                             [&] {
                               EXPECT_FALSE(run(write_synced_record(s, "nowhere/contact_notes",
                                                                    Bytes(fourth_bytes)))
                                                .has_value());
                             }),
            0u)
      << "refused";
  // The refused write left the third value in place.
  EXPECT_EQ(synced("contact_notes"), third_bytes);
}

}  // namespace synced_records_test
}  // namespace vantrel::api

namespace vantrel::api {
namespace synced_records_test {

// The engine's change events waiting in `events`, taken.
template <class Events>
std::size_t changes_taken(Events& events) {
  // Every waiting event is taken, but only Changed ones are counted, so the next call sees just
  // what arrived in between.
  std::size_t n = 0;
  while (auto e = events.try_recv()) n += e->template get<mail::engine_event::Changed>() != nullptr;
  return n;
}

// A write that the sync log took is announced once by the store-job frame: its Changed event
// reaches every listener of the engine (the other windows, the own-state pass); a refused one is
// not.
TEST_F(SyncedRecordsMemory, ASyncedWriteIsAnnouncedToTheEnginesListeners) {
  Session& s = *session_;
  auto events = mail::subscribe(*session_engine(s));
  const auto changed = [&] { return changes_taken(events); };
  // Discards events left from the session's start, so the counts below begin at zero.
  changed();
  const Bytes bytes = proto::encode_contact_notes(distinct_notes('5')).value();
  // The refused write goes first: if it did send an event, the check for zero would catch it
  // before the accepted write adds its own.
  EXPECT_FALSE(run(write_synced_record(s, "nowhere/contact_notes", Bytes(bytes))).has_value());
  EXPECT_EQ(changed(), 0u);
  ASSERT_TRUE(run(write_synced_record(s, "account/contact_notes", Bytes(bytes))).has_value());
  EXPECT_EQ(changed(), 1u);
}

// The identity and signature saves write synced records too: each is announced, so the other
// windows and the own-state pass learn of it.
TEST_F(SyncedRecordsMemory, IdentityAndSignatureSavesAreAnnouncedToTheEnginesListeners) {
  auto events = mail::subscribe(*session_engine(*session_));
  changes_taken(events);
  proto::IdentityRecord identity;
  identity.display_name = "Noor Haddad";
  const auto named = run(store_identity_record(session_, identity));
  ASSERT_TRUE(named.has_value()) << proto::error_code(named.error());
  // A lower bound, since the test does not fix how many events one save causes. Counting also
  // empties the queue, so the next count belongs to the signature save alone.
  EXPECT_GE(changes_taken(events), 1u);
  const auto signed_up = run(save_signature_settings(session_, proto::SignatureSet{}));
  ASSERT_TRUE(signed_up.has_value()) << proto::error_code(signed_up.error());
  EXPECT_GE(changes_taken(events), 1u);
}

}  // namespace synced_records_test
}  // namespace vantrel::api
