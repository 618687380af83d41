// Pre-keys rotated by their ages, kept in the identity row and the engine, and published to the
// directory double only once both hold them.

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "vantrel/api/account/account_rows.hpp"
#include "vantrel/api/account/views.hpp"
#include "vantrel/api/keys/prekeys.hpp"
#include "vantrel/api/records/record_jobs.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/net/account_directory.hpp"
#include "vantrel/net/directory_operations.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/runtime/time.hpp"
#include "vantrel/testing/directory_double.hpp"
#include "vantrel/testing/eventually.hpp"
#include "vantrel/testing/session_world.hpp"
#include "vantrel/testing/store_faults.hpp"

namespace vantrel::api {
namespace {

// A static local is built on the first call and shared by the tests of this process, so sessions
// and accounts opened in it carry over from one test to the next.
testing::SessionWorld& prekey_world() {
  static testing::SessionWorld w;
  return w;
}

// Both members stay empty until start() fills them; the pass reaches the session and the account
// through the two overrides.
class HeldAccount final : public PrekeyHolder {
 public:
  std::shared_ptr<AccountHolder> account() override { return accounts; }
  SessionHandle session() override { return core; }
  std::shared_ptr<AccountHolder> accounts;
  SessionHandle core;
};

class PrekeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int n = 0;
    // The static counter outlives each fixture object, so tests sharing the world unlock different
    // names: "prekeys-1", then "prekeys-2".
    account_.emplace(prekey_world().unlock("prekeys-" + std::to_string(++n)));
    net::DirectoryClientOptions o;
    o.deployment = nullptr;
    // The client runs on the directory double's own clock, the same one that dates the bundle in
    // register_account().
    auto client = net::directory_client_with(dir_.base_url(), dir_.shared_clock(), o).value();
    auto layer = std::make_shared<net::AccountDirectory>();
    layer->client = std::make_shared<net::DirectoryClientSlot>(client);
    account_->directory_layer = layer;
    rt::log::replace(rt::log::Filter::level(rt::log::Level::Info), {capture_});
  }
  void TearDown() override {
    // A failed ASSERT leaves a test before its own reset, and the hook may refer to locals of that
    // test's body, so it is cleared here as well.
    set_prekey_step_hook({});
    // A test that never called start() has no session to stop.
    if (holder_->core) prekey_world().stop(holder_->core);
    rt::log::uninstall();
  }
  // Registered at the directory with its current bundle.
  void register_account() { register_account(*account_); }
  // After start() the account has been moved out of account_, so callers pass held() instead. The
  // ASSERT inside returns from this helper alone: a refused registration fails the test but does
  // not end it, and leaves `registered` unset.
  void register_account(Account& a) {
    proto::RegisterRequest request;
    request.handle = *proto::HandleText::from(a.user_address.handle);
    request.identity_key = a.identity_key->public_key();
    request.device_list = a.own_device.device_list;
    request.prekeys = build_prekey_bundle(a, dir_.clock().now_unix_secs()).value();
    const auto client = a.directory_layer->client->get();
    ASSERT_TRUE(prekey_world().run(net::send_registration(
        client, request,
        net::SigningIdentity{a.device_keys.identity, crypto::device_id(a.device_keys)})))
        << dir_.last_refusal();
    a.registered = true;
  }
  // The session started, then the account handed to the holder.
  void start() {
    // The session starts from account_ in place, so this must come before the move below empties
    // it.
    auto session = prekey_world().start(*account_);
    ASSERT_TRUE(session) << proto::error_code(session.error());
    holder_->core = *session;
    holder_->accounts = std::make_shared<AccountHolder>(std::move(account_));
  }
  // Needs an account in the holder, so it must not be called before start() or after the holder's
  // account was reset. The lock ends with this expression; the returned reference does not hold
  // it.
  Account& held() { return **holder_->accounts->lock_blocking(); }
  // state_ belongs to the fixture, so successive passes in one test continue from the same task
  // state.
  KindResult<void> pass() { return prekey_world().run(prekey_pass(*holder_, state_)); }
  // Counts from the double's request log, so clear_log() also sets this count back to zero.
  std::size_t uploads() {
    std::size_t n = 0;
    for (const auto& r : dir_.server().requests())
      n += r.method == "PUT" && r.target == "/v1/prekeys";
    return n;
  }
  // Reads the record of published ids through an engine job, not from the directory; a failed load
  // gives nullopt.
  std::optional<PrekeyIds> published() {
    auto job = prekey_world().run(records::key_maintenance_load_job(
        mail::engine_job_context(session_engine(*holder_->core))));
    if (!job.outcome) return std::nullopt;
    return job.outcome->published_prekeys;
  }
  std::uint32_t engine_signed_id() {
    return session_engine(*holder_->core)->key_set.get_blocking()->signed_prekey.id;
  }
  std::uint32_t directory_signed_id() {
    const auto text = proto::fmt_user_address(held().user_address);
    return dir_.account(text)->prekeys.back().signed_prekey_id;
  }
  // Moves the creation times back instead of the clock forward. Both keys are aged alike, and `by`
  // must not exceed their creation time.
  void age_current_keys(std::uint64_t by) {
    Account& a = held();
    a.device_keys.signed_prekey.created_at -= by;
    a.device_keys.kem_prekey.created_at -= by;
  }

  testing::DirectoryDouble dir_;
  std::optional<Account> account_;
  std::shared_ptr<HeldAccount> holder_ = std::make_shared<HeldAccount>();
  PrekeyTaskState state_;
  std::shared_ptr<rt::log::CaptureLayer> capture_ = std::make_shared<rt::log::CaptureLayer>();
};

TEST_F(PrekeysTest, KeysRotateAndRetireByTheirAges) {
  Account& a = *account_;
  // Time and id are copied now because the rotation replaces the current key.
  const std::uint64_t t = a.device_keys.signed_prekey.created_at;
  const std::uint32_t first = a.device_keys.signed_prekey.id;
  // 604,800 s is seven days. One second short keeps the key; at exactly that age it rotates, so
  // the limit is inclusive.
  auto kept = rotate_prekeys_if_due(a, t + 604'799);
  ASSERT_TRUE(kept);
  EXPECT_FALSE(*kept);
  EXPECT_EQ(a.device_keys.signed_prekey.id, first);
  auto rotated = rotate_prekeys_if_due(a, t + 604'800);
  ASSERT_TRUE(rotated) << proto::error_code(rotated.error());
  EXPECT_TRUE(*rotated);
  EXPECT_NE(a.device_keys.signed_prekey.id, first);
  ASSERT_EQ(a.device_keys.retained_signed_prekeys.size(), 1u);
  EXPECT_EQ(a.device_keys.retained_signed_prekeys[0].id, first);
  EXPECT_EQ(capture_->named("prekeys_rotated").size(), 1u);
  // The retired key: kept 1,209,599 s after its retirement, dropped at 1,209,600 s (the current
  // keys made as young as the check's time, so that only the retention is judged).
  const std::uint64_t retired = t + 604'800;
  // The order matters: both rounds work on the same retained key, so the age that keeps it must
  // come before the age that drops it.
  for (const auto& [age, left] : {std::pair{1'209'599ull, 1u}, std::pair{1'209'600ull, 0u}}) {
    a.device_keys.signed_prekey.created_at = retired + age;
    a.device_keys.kem_prekey.created_at = retired + age;
    ASSERT_TRUE(rotate_prekeys_if_due(a, retired + age));
    EXPECT_EQ(a.device_keys.retained_signed_prekeys.size(), left) << age;
  }
}

TEST_F(PrekeysTest, APassPublishesOnceAndNotForAnUnregisteredAccount) {
  start();
  // Not registered: nothing is sent and nothing logged.
  ASSERT_TRUE(pass());
  EXPECT_EQ(uploads(), 0u);
  EXPECT_TRUE(capture_->named("prekey_check_failed").empty());
  register_account(held());
  ASSERT_TRUE(pass());
  // Registration already sent a bundle, yet the first pass still uploads once; after that the
  // recorded ids match the current keys.
  EXPECT_EQ(uploads(), 1u);
  EXPECT_EQ(published(), current_prekey_ids(held()));
  EXPECT_EQ(capture_->named("prekeys_published").size(), 1u);
  // Current and published: no directory call.
  dir_.server().clear_log();
  ASSERT_TRUE(pass());
  // Counts requests of all kinds, not just pre-key uploads.
  EXPECT_EQ(dir_.server().request_count(), 0u);
}

TEST_F(PrekeysTest, WithoutAnAccountTheTaskEndsWithoutALog) {
  start();
  holder_->accounts->lock_blocking()->reset();
  // That run() returns is part of the check: a task that went on to wait for its next interval
  // would not finish here.
  prekey_world().run(prekey_upload_task(std::chrono::seconds{3'600}, holder_));
  EXPECT_TRUE(capture_->named("prekey_check_failed").empty());
}

// The task's own runtime runs on time moved by hand; the pass is made to last 20 s by moving
// that time on inside it. The next pass begins one interval after the first one ended.
TEST_F(PrekeysTest, TheNextPassBeginsOneIntervalAfterTheLastOneEnded) {
  start();
  auto time = std::make_shared<rt::ManualTime>();
  rt::Runtime runtime(rt::workers(1).with_time(time));
  // The hook runs on the task's worker while the test body reads `began`, so both take this lock.
  std::mutex m;
  std::vector<rt::Instant> began;
  set_prekey_step_hook([&](std::string_view step) {
    if (step == "begin") {
      std::lock_guard lock(m);
      began.push_back(time->now());
    } else if (step == "kept") {
      time->advance(std::chrono::seconds{20});
    }
  });
  const auto passes = [&] {
    std::lock_guard lock(m);
    return began.size();
  };
  auto task = runtime.handle().spawn("prekey_upload",
                                     prekey_upload_task(std::chrono::seconds{3'600}, holder_));
  // The pending timer shows that the task is asleep. Moving time before that would put the wake-up
  // later than the steps below expect.
  ASSERT_TRUE(testing::eventually([&] { return passes() == 1 && time->pending_timers() == 1; }));
  // The first pass begins at 0 and ends at 20, so its timer is due at 3,620. This step reaches
  // 3,619, the next one 3,620.
  time->advance(std::chrono::seconds{3'599});
  EXPECT_EQ(passes(), 1u);
  time->advance(std::chrono::seconds{1});
  ASSERT_TRUE(testing::eventually([&] { return passes() == 2 && time->pending_timers() == 1; }));
  {
    std::lock_guard lock(m);
    // 20 s of pass plus 3,600 s of interval; an interval counted from the beginning of the pass
    // would give 3,600.
    EXPECT_EQ(began[1] - began[0], std::chrono::seconds{3'620});
  }
  set_prekey_step_hook({});
  // Without the account the next pass ends the task.
  holder_->accounts->lock_blocking()->reset();
  // The second pass ended at 3,640, so the timer is due at 7,240; this step reaches 7,260.
  time->advance(std::chrono::seconds{3'620});
  EXPECT_TRUE(testing::eventually([&] { return task.is_finished(); }));
}

TEST_F(PrekeysTest, RotatedKeysAreUploadedOnlyOnceTheyAreKept) {
  register_account();
  start();
  ASSERT_TRUE(pass());
  // The baseline: one upload before any rotation, against which the later counts are read.
  ASSERT_EQ(uploads(), 1u);
  const std::uint32_t before = held().device_keys.signed_prekey.id;
  age_current_keys(604'800);
  // The identity row cannot be written: the pass fails, nothing is uploaded, the engine keeps
  // the keys it had.
  ASSERT_TRUE(with_account_store(held(), [](store::Store& s) -> KindResult<void> {
    // The fault is a trigger in the store and stays until it is dropped by name below, so the
    // second failing pass meets it too.
    testing::fail_nth_row_update(s.connection, kIdentityTable, 1);
    return {};
  }));
  auto failed = pass();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), proto::ErrorKind::StorageFailed);
  // The account in memory has already rotated although its row was not written. The keys are young
  // again, so the following passes must retry the save without a new rotation falling due.
  EXPECT_NE(held().device_keys.signed_prekey.id, before);
  EXPECT_EQ(uploads(), 1u);
  EXPECT_EQ(engine_signed_id(), before);
  EXPECT_EQ(directory_signed_id(), before);
  // Again, still failing: still nothing.
  EXPECT_FALSE(pass());
  EXPECT_EQ(uploads(), 1u);
  // The row writes again: the next pass saves, hands over and uploads the rotated keys.
  ASSERT_TRUE(with_account_store(held(), [](store::Store& s) -> KindResult<void> {
    EXPECT_TRUE(store::execute_statement(s.connection, "DROP TRIGGER fault_update"));
    return {};
  }));
  ASSERT_TRUE(pass());
  const std::uint32_t rotated = held().device_keys.signed_prekey.id;
  // The baseline upload and this one; the two failed passes added none.
  EXPECT_EQ(uploads(), 2u);
  EXPECT_EQ(engine_signed_id(), rotated);
  EXPECT_EQ(directory_signed_id(), rotated);
  EXPECT_EQ(published(), current_prekey_ids(held()));
}

TEST_F(PrekeysTest, TheEngineTakesOnlyItsOwnDevicesKeys) {
  start();
  const auto& engine = session_engine(*holder_->core);
  // A complete, freshly generated key set, so what sets it apart is that it belongs to another
  // device.
  auto other = crypto::generate_device_key_set(1'700'000'000).value();
  auto refused = prekey_world().run(mail::engine_set_device_keys(
      *engine, std::make_shared<const crypto::DeviceKeySet>(std::move(other))));
  EXPECT_FALSE(refused);
  // The engine receives a copy, and the account keeps its own set. Accepting it shows that the
  // refusal above came from the keys and not from the call.
  auto own = copy_device_key_set(held()).value();
  EXPECT_TRUE(prekey_world().run(mail::engine_set_device_keys(
      *engine, std::make_shared<const crypto::DeviceKeySet>(std::move(own)))));
}

}  // namespace
}  // namespace vantrel::api
