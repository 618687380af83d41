/*
 * Runs two background account jobs against a directory double: the check for an account's
 * tombstone, and the loop that renews a handle reservation. The first fixture supplies an
 * installed account and a signed directory layer on real time; the two later ones put the runtime
 * on a hand-moved clock, so waits of minutes or hours take no real time. Tests change the account,
 * the double's faults or the time, then read the result from verdicts, request counts, log events
 * and stored state. Before time moves, the task must already be asleep on a timer, because a sleep
 * that starts after the move would count from the later time.
 */
#include "vantrel/api/app/account_tasks.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <thread>

#include "vantrel/api/account/install.hpp"
#include "vantrel/api/account/registration.hpp"
#include "vantrel/api/app/app_session.hpp"
#include "vantrel/api/session/session.hpp"
#include "vantrel/crypto/identity/account_delete.hpp"
#include "vantrel/net/directory_operations.hpp"
#include "vantrel/proto/base/clock.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/runtime/time.hpp"
#include "vantrel/testing/account_fixture.hpp"
#include "vantrel/testing/directory_double.hpp"
#include "vantrel/testing/eventually.hpp"

namespace vantrel::api {
namespace {

using proto::ErrorKind;

using testing::wall_secs;

// An account of its own directory double (signed requests on the double's clock, set to now).
class TombstoneTaskTest : public testing::AccountFixture {
 protected:
  void SetUp() override {
    AccountFixture::SetUp();
    testing::DirectoryDouble::Options options;
    options.start_unix_secs = wall_secs();
    directory_.emplace(options);
    runtime_.emplace(rt::workers(2));
  }
  // The runtime goes before the double, so work still on its threads does not outlive the server
  // it talks to. Resetting an empty optional does nothing, so a test may already have stopped the
  // double itself.
  void TearDown() override {
    runtime_.reset();
    directory_.reset();
    AccountFixture::TearDown();
  }
  // Blocks the test thread until the operation has finished on the runtime; runtime_ must hold a
  // value.
  template <class T>
  T run(rt::awaitable<T> op) {
    return rt::block_on(runtime_->handle(), std::move(op));
  }
  // Takes an account through creation, word confirmation, passphrase and install, but not
  // registration. It needs directory_ already running for its base URL. Failures throw because
  // gtest's ASSERT macros cannot be used in a function that returns a value.
  Account installed() {
    auto pending = create_account(dir("acct"), "alice", directory_->base_url());
    if (!pending) throw std::runtime_error("create_account failed");
    std::vector<std::string> words;
    const auto all = split_words(text_field_view(*pending));
    // Positions count from 1: position 1 picks all[0].
    for (auto p : confirmation_positions(*pending)) words.push_back(all[p - 1]);
    if (!confirm_recovery_words(*pending, words)) throw std::runtime_error("confirm failed");
    set_pending_passphrase(*pending, std::string_view("tombstone-pass"));
    auto account = install_new_account(*pending);
    if (!account) {
      throw std::runtime_error("install failed: " +
                               std::string(proto::error_code(account.error())));
    }
    return std::move(*account);
  }
  // Builds the directory client for this account and attaches its signing key and device id, so
  // requests through the layer can be signed as this device.
  std::shared_ptr<net::AccountDirectory> layer(Account& account) {
    auto client = net::directory_client_new(directory_->base_url());
    if (!client) throw std::runtime_error("client");
    AccountRegistrant registrant(account);
    auto out = registrant.account_directory(*client);
    out->signer.emplace(net::SigningIdentity{registrant.signing_key(), registrant.device_id()});
    return out;
  }
  // Runs one check outside the periodic task. The query is built from the account here, and the
  // coroutine receives just that query. The result's statement is dropped, so a test that needs it
  // has to make the two calls itself.
  TombstonePass pass(Account& account, std::shared_ptr<net::AccountDirectory> dir_layer) {
    auto query = tombstone_query(account, std::move(dir_layer));
    if (!query) throw std::runtime_error("query");
    return run(tombstone_check_pass(std::move(*query))).pass;
  }

  std::optional<testing::DirectoryDouble> directory_;
  // Declared after directory_, so plain member destruction also ends the runtime before the
  // double.
  std::optional<rt::Runtime> runtime_;
};

TEST_F(TombstoneTaskTest, UnregisteredAccountAsksNothing) {
  auto account = installed();
  EXPECT_EQ(pass(account, layer(account)), TombstonePass::Unregistered);
  // The count starts with the double, so 0 also shows that installing the account sent nothing.
  EXPECT_EQ(directory_->server().request_count(), 0u);
}

TEST_F(TombstoneTaskTest, PresentThenDeletedAndFaultsHaveNoEffect) {
  auto account = installed();
  auto dir_layer = layer(account);
  // Without registration the check would answer Unregistered and the answers below would never be
  // asked for.
  ASSERT_TRUE(run(register_account_once(account, "", dir_layer)));
  ASSERT_TRUE(account_registered_flag(account));
  EXPECT_EQ(pass(account, dir_layer), TombstonePass::Present);

  // The account deleted from another device: the directory forgets it and keeps a tombstone.
  auto statement = crypto::sign_account_delete(*account.identity_key, account.user_address,
                                               account.own_device.device_list.version, wall_secs());
  ASSERT_TRUE(statement);
  ASSERT_TRUE(run(net::account_delete_confirmed(dir_layer, *statement)));
  // With the account gone from the double, the passes below can rest on the tombstone alone.
  ASSERT_EQ(directory_->account_count(), 0u);

  const std::string path = net::tombstone_path(account.user_address);
  // The genuine answer is fetched before a fault covers its path; the broken copy differs from it
  // in the signature alone.
  auto answer = run(net::fetch_tombstones(dir_layer->client->get(), account.user_address));
  ASSERT_TRUE(answer);
  proto::TombstoneAnswer broken = *answer;
  // XOR changes the byte whatever its value; writing a fixed value might leave it as it was.
  broken.statement.signature.bytes[0] ^= 0x01;
  auto broken_body = proto::encode_versioned(broken);
  ASSERT_TRUE(broken_body);
  struct Case {
    const char* name;
    testing::TestReply reply;
  };
  // The last body is 1,024 * 1,024 + 1 bytes, one more than 1 MiB.
  const std::vector<Case> faults{
      {"broken signature", testing::TestReply::with_body(200, *broken_body)},
      {"status 500", testing::TestReply::with_body(500, testing::ByteString{})},
      {"body of 1,048,577 bytes",
       testing::TestReply::with_body(200, testing::ByteString(1'048'577, 0x00))},
  };
  // A real tombstone exists all along, yet an answer that is forged, failed or too long must not
  // count as a deletion.
  for (const auto& c : faults) {
    directory_->set_fault(path, c.reply);
    EXPECT_EQ(pass(account, dir_layer), TombstonePass::NoEffect) << c.name;
  }
  directory_->clear_faults();

  auto query = tombstone_query(account, dir_layer);
  ASSERT_TRUE(query);
  auto deleted = run(tombstone_check_pass(std::move(*query)));
  EXPECT_EQ(deleted.pass, TombstonePass::Deleted);
  ASSERT_TRUE(deleted.statement);
  EXPECT_EQ(*deleted.statement, *statement);
}

// The task itself on a manual runtime time: one check at once (the directory's tombstone marks
// the session deleted), the next 21,600 s later and not a second before.
class TombstoneTaskOnTheClock : public TombstoneTaskTest {
 protected:
  void SetUp() override {
    TombstoneTaskTest::SetUp();
    // ManualTime takes milliseconds, hence the factor 1000; it starts at the same wall time as the
    // double, which takes seconds.
    time_ = std::make_shared<rt::ManualTime>(wall_secs() * 1000);
    runtime_.reset();
    runtime_.emplace(rt::workers(2).with_time(time_));
  }
  void TearDown() override {
    // The task may be inside a store step of its pass: it ends before what that step reaches.
    if (task_ && task_->valid()) {
      // The abort is followed by a join, so the task has ended before the handles it works on are
      // dropped below and the runtime after them.
      task_->abort();
      (void)task_->join_blocking();
    }
    task_.reset();
    app_.reset();
    session_.reset();
    TombstoneTaskTest::TearDown();
  }
  // The double's request count once it has stayed the same for a while with the task asleep.
  std::size_t settled_requests() {
    // Returns after six equal readings in a row, 50 ms apart, so at least 300 ms of real time. A
    // changed count, or no pending timer, starts the row again: a pass that is merely slow does
    // not look settled. The task must still be running, since without a timer the loop does not
    // end.
    std::size_t last = directory_->server().request_count();
    for (int still = 0; still < 6;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const std::size_t now = directory_->server().request_count();
      still = (now == last && time_->pending_timers() > 0) ? still + 1 : 0;
      last = now;
    }
    return last;
  }
  // Moves the time without waiting for the task; callers go through settled_requests() first,
  // which returns with a timer pending.
  void advance(std::chrono::seconds s) {
    time_->advance(std::chrono::duration_cast<rt::Duration>(s));
  }

  std::shared_ptr<rt::ManualTime> time_;
  SessionHandle session_;
  AppSessionHandle app_;
  std::optional<rt::TaskHandle<void>> task_;
};

TEST_F(TombstoneTaskOnTheClock, ChecksAtOnceThenEverySixHours) {
  auto account = installed();
  auto dir_layer = layer(account);
  ASSERT_TRUE(run(register_account_once(account, "", dir_layer)));
  // Deleted from another device (signed while the runtime's time is still the double's).
  auto statement = crypto::sign_account_delete(*account.identity_key, account.user_address,
                                               account.own_device.device_list.version, wall_secs());
  ASSERT_TRUE(statement);
  ASSERT_TRUE(run(net::account_delete_confirmed(dir_layer, *statement)));
  session_ = std::make_shared<Session>(runtime_->handle(), new_change_channel());
  session_->identity_key = account_public_key(account);
  session_->own_address = account.user_address;
  session_->directory = dir_layer;
  // The account moves into the app session here, so the layer, the signed statement, the public
  // key and the address all had to be taken from it earlier.
  app_ = std::make_shared<AppSession>(std::move(account), session_, nullptr, nullptr, 0);
  // Taken after registration and deletion, so their requests are not credited to the task.
  const std::size_t before = directory_->server().request_count();
  task_.emplace(runtime_->handle().spawn("tombstone", tombstone_check_task(app_)));

  // The first check at once finds the tombstone and marks the session.
  ASSERT_TRUE(testing::eventually([&] { return pending_deletion_notice(*session_).has_value(); }));
  EXPECT_EQ(session_->tombstone_seen.load(), 1);
  const std::size_t first = settled_requests();
  EXPECT_GT(first, before);
  // The next one 21,600 s later, not a second before; the task goes on.
  advance(std::chrono::seconds(21'599));
  EXPECT_EQ(settled_requests(), first);
  advance(std::chrono::seconds(1));
  ASSERT_TRUE(testing::eventually([&] { return directory_->server().request_count() > first; }));
  EXPECT_FALSE(task_->is_finished());
}

TEST(HandleReservationRenewAt, Table) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t requested, expires, due;
  };
  // The rows fit requested + life / 4 * 3 in whole numbers, dividing first: 4,000 / 4 * 3 = 3,000,
  // while a life of 3 gives 0 and is due at 10. An expiry at or before the request leaves no life,
  // so it is due at the request. The last row has a life of 8, adds 6 and ends at kMax - 2 without
  // wrapping.
  for (const auto& c : std::vector<Case>{{0, 4'000, 3'000},
                                         {1'000, 1'000, 1'000},
                                         {5'000, 4'000, 5'000},
                                         {10, 13, 10},
                                         {kMax - 8, kMax, kMax - 2}}) {
    EXPECT_EQ(reservation_renew_at(c.requested, c.expires), c.due)
        << c.requested << " " << c.expires;
  }
}

constexpr std::uint64_t kReserveStart = 1'800'000'000;

// An unregistered account held as an app session holds it, the task on a manual runtime time
// that is also its clock, and a directory double (difficulty 8) on the same seconds.
class HandleReservationTaskTest : public TombstoneTaskTest {
 protected:
  // Calls AccountFixture::SetUp directly, since the parent's would build the double on wall time
  // and a runtime on real time. The log capture comes before the task can write events, and
  // installed() comes last because it needs the double's URL.
  void SetUp() override {
    AccountFixture::SetUp();
    log_ = std::make_shared<rt::log::CaptureLayer>();
    rt::log::replace(rt::log::Filter::level(rt::log::Level::Info), {log_});
    testing::DirectoryDouble::Options options;
    options.start_unix_secs = kReserveStart;
    options.pow_difficulty = 8;
    directory_.emplace(options);
    time_ = std::make_shared<rt::ManualTime>(kReserveStart * 1000);
    runtime_.emplace(rt::workers(2).with_time(time_));
    holder_ = std::make_shared<AccountHolder>(std::optional<Account>(installed()));
  }
  void TearDown() override {
    // The task may be inside a store step of its pass: it ends before what that step reaches.
    if (task_ && task_->valid()) {
      task_->abort();
      (void)task_->join_blocking();
    }
    task_.reset();
    holder_.reset();
    // The capture layer is installed for the whole process, so it comes off once the task that
    // logs to it has ended.
    rt::log::uninstall();
    TombstoneTaskTest::TearDown();
  }
  void start() {
    // The same ManualTime drives the runtime's sleeps and is the task's clock, so one advance
    // moves both together.
    task_.emplace(runtime_->handle().spawn("reservation", handle_reservation_loop(holder_, time_)));
  }
  // Reads under the holder's lock, because the running task shares the account. The handle is
  // passed as a parameter so that the coroutine frame keeps its own copy. The holder must still
  // contain an account.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> pending() {
    return run([](std::shared_ptr<AccountHolder> h)
                   -> rt::awaitable<std::optional<std::pair<std::uint64_t, std::uint64_t>>> {
      auto guard = co_await h->lock();
      co_return (*guard)->pending_reservation;
    }(holder_));
  }
  void set_pending(std::uint64_t requested, std::uint64_t expires) {
    run([](std::shared_ptr<AccountHolder> h, std::uint64_t r,
           std::uint64_t e) -> rt::awaitable<int> {
      auto guard = co_await h->lock();
      set_pending_reservation(**guard, r, e);
      co_return 0;
    }(holder_, requested, expires));
  }
  std::size_t posts() {
    std::size_t n = 0;
    // Adds the comparison as 0 or 1, so requests to other routes do not count.
    for (const auto& r : directory_->server().requests()) n += r.target == "/v1/handle-reservation";
    return n;
  }
  // Waits until the task sleeps again, then moves the time.
  void advance(std::chrono::seconds s) {
    // A failed ASSERT leaves this helper, not the calling test, and the time then stays where it
    // was.
    ASSERT_TRUE(testing::eventually([&] { return time_->pending_timers() > 0; }));
    time_->advance(std::chrono::duration_cast<rt::Duration>(s));
  }
  std::size_t logged(std::string_view event) { return log_->named(event).size(); }

  std::shared_ptr<rt::log::CaptureLayer> log_;
  std::shared_ptr<rt::ManualTime> time_;
  std::shared_ptr<AccountHolder> holder_;
  std::optional<rt::TaskHandle<void>> task_;
};

// A life of 4,000 s is due after 3,000 s, hence 2,999 s without a request and then one more. The
// new reservation starts at the task's time, start + 3,000, but expires at start + 3,600, because
// the double's clock has not moved.
TEST_F(HandleReservationTaskTest, RenewsThreeQuartersIntoItsLife) {
  set_pending(kReserveStart, kReserveStart + 4'000);
  start();
  advance(std::chrono::seconds(2'999));
  ASSERT_TRUE(testing::eventually([&] { return time_->pending_timers() > 0; }));
  EXPECT_EQ(posts(), 0u);
  advance(std::chrono::seconds(1));
  ASSERT_TRUE(testing::eventually([&] { return logged("handle_reservation_renewed") == 1; }));
  EXPECT_EQ(posts(), 1u);
  // The double's answer: an hour after its own clock.
  EXPECT_EQ(pending(), std::make_pair(kReserveStart + 3'000, kReserveStart + 3'600));
  EXPECT_FALSE(task_->is_finished());
}

TEST_F(HandleReservationTaskTest, ExpiredOrAbsentReservationIsRenewedAtOnce) {
  // An expiry before the request leaves no life, so the renewal is due at the request time, which
  // is now; the test never moves the clock.
  set_pending(kReserveStart, kReserveStart - 1);
  start();
  ASSERT_TRUE(testing::eventually([&] { return logged("handle_reservation_renewed") == 1; }));
  EXPECT_EQ(pending(), std::make_pair(kReserveStart, kReserveStart + 3'600));
}

TEST_F(HandleReservationTaskTest, FailuresRetryEveryMinuteAndALostHandleEnds) {
  const auto unavailable = testing::TestReply::with_body(503, testing::ByteString{});
  // With the config route failing, the rounds fail without a reservation being stored.
  directory_->set_fault("/v1/config", unavailable);
  start();
  ASSERT_TRUE(testing::eventually([&] { return logged("handle_reservation_retry") == 1; }));
  advance(std::chrono::seconds(59));
  ASSERT_TRUE(testing::eventually([&] { return time_->pending_timers() > 0; }));
  EXPECT_EQ(logged("handle_reservation_retry"), 1u);
  advance(std::chrono::seconds(1));
  ASSERT_TRUE(testing::eventually([&] { return logged("handle_reservation_retry") == 2; }));
  EXPECT_FALSE(task_->is_finished());

  // The handle taken by another key: one warning, and the task ends.
  auto taken = proto::encode_versioned(proto::DirectoryErrorBody{5, std::nullopt});
  ASSERT_TRUE(taken);
  // The config fault has to go first, or the next round would fail there again and be retried
  // instead of meeting the 409.
  directory_->clear_faults();
  directory_->set_fault("/v1/handle-reservation", testing::TestReply::with_body(409, *taken));
  advance(std::chrono::seconds(60));
  ASSERT_TRUE(testing::eventually([&] { return task_->is_finished(); }));
  EXPECT_EQ(logged("handle_reservation_lost"), 1u);
  // No round in this test succeeded, so there is no reservation to find.
  EXPECT_FALSE(pending().has_value());
}

// The directory gone altogether (the double stopped, nothing listens on its port): the task
// tries again every 60 s and stays alive.
TEST_F(HandleReservationTaskTest, AStoppedDirectoryIsRetriedEveryMinute) {
  directory_.reset();
  start();
  ASSERT_TRUE(testing::eventually([&] { return logged("handle_reservation_retry") == 1; }));
  // In round 2 the count is still 1 after 59 s and becomes 2 at 60 s; round 3 repeats this from 2
  // to 3, so the wait does not grow after a second failure.
  for (std::size_t round = 2; round <= 3; ++round) {
    advance(std::chrono::seconds(59));
    ASSERT_TRUE(testing::eventually([&] { return time_->pending_timers() > 0; }));
    EXPECT_EQ(logged("handle_reservation_retry"), round - 1);
    advance(std::chrono::seconds(1));
    ASSERT_TRUE(testing::eventually([&] { return logged("handle_reservation_retry") == round; }));
  }
  EXPECT_FALSE(task_->is_finished());
  EXPECT_EQ(logged("handle_reservation_lost"), 0u);
}

TEST_F(HandleReservationTaskTest, RegisteredAccountEndsWithoutARequest) {
  run([](std::shared_ptr<AccountHolder> h) -> rt::awaitable<int> {
    // The flag is set directly under the lock instead of registering through the double, so the
    // request count of 0 below covers the whole test.
    auto guard = co_await h->lock();
    (*guard)->registered = true;
    co_return 0;
  }(holder_));
  start();
  ASSERT_TRUE(testing::eventually([&] { return task_->is_finished(); }));
  EXPECT_EQ(directory_->server().request_count(), 0u);
}

}  // namespace
}  // namespace vantrel::api
