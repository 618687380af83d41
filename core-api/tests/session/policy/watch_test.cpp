/*
 * Tests the policy watch from the inside out: the loop of rounds with a scripted step on manual
 * time, then single sync steps against a policy double on loopback, then whole watches started for
 * an app session. A step fetches from a cursor, offers the bundle to the session's OrgPolicySlot
 * and returns an outcome, from which the loop takes its next cursor and pause. The fixture writes
 * a member state into the session first, since a step works on a held organisation. Key rotation
 * has a fixture of its own, which publishes a sealed record and one device slot.
 */
#include "vantrel/api/session/policy/watch.hpp"
#include "../../business/policy_double_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "../shared_world.hpp"
#include "vantrel/api/app/lock.hpp"
#include "vantrel/api/records/app_state_rows.hpp"
#include "vantrel/api/session/policy/slot.hpp"
#include "vantrel/api/session/policy/start.hpp"
#include "vantrel/crypto/device/device_keys.hpp"
#include "vantrel/crypto/keys/hybrid_keys.hpp"
#include "vantrel/crypto/org/org_rekey.hpp"
#include "vantrel/crypto/org/policy_access.hpp"
#include "vantrel/crypto/primitives/x25519.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/delivery/senders.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/testing/eventually.hpp"
#include "vantrel/testing/org_world.hpp"
#include "vantrel/testing/policy_double.hpp"
#include "vantrel/testing/scoped_env.hpp"

namespace vantrel::api {
namespace {
namespace watch_tests {

using namespace std::chrono_literals;
using Kind = SyncOutcome::Kind;

// The double's access, the session's member state and the published bundles all have to come from
// one organisation, so it is built once for the whole process.
const testing::OrgWorld& org() {
  static const testing::OrgWorld w;
  return w;
}

// The wait is cut down to whole seconds and capped at 30, so 1500 ms becomes 1 and 40 s becomes
// 30.
TEST(PolicyWatchRoundsTest, QueryWaitIsCappedAndWholeSeconds) {
  EXPECT_EQ(policy_query_wait(25s), 25u);
  EXPECT_EQ(policy_query_wait(40s), 30u);
  EXPECT_EQ(policy_query_wait(0s), 0u);
  EXPECT_EQ(policy_query_wait(1500ms), 1u);
  // A 25 s wait is paired with 45 s, which leaves 20 s beyond the time the service may hold the
  // request. With a wait of zero the query names only the version.
  EXPECT_EQ(net::policy_bundle_query(7, policy_query_wait(25s)).second, 45'000ms);
  EXPECT_EQ(net::policy_bundle_query(7, policy_query_wait(0s)).first, "since=7");
}

// The rounds on a manual time source: each step's answer comes from a script, and the test
// records when (in manual time) and with which cursor and first flag every step ran.
TEST(PolicyWatchRoundsTest, BacksOffDoublingAndResetsAfterAnOutcome) {
  // This time moves only through advance(), so the pauses take no real time and can be checked to
  // the millisecond.
  auto time = std::make_shared<rt::ManualTime>(1'700'000'000'000);
  rt::Runtime runtime(rt::workers(1).with_time(time));
  struct Call {
    rt::Duration at;
    std::uint64_t cursor;
    bool first;
  };
  // The step runs on the runtime's worker while the test thread reads the list, so both take this
  // lock.
  std::mutex m;
  std::vector<Call> calls;
  // A rejected bundle pauses like a failure but also moves the cursor to its version, so the next
  // round asks past it. It does not reset the delay: the failure after it waits 4 s, not 2.
  const std::vector<KindResult<SyncOutcome>> script = {
      std::unexpected(proto::ErrorKind::ServerRejected),     // pause 2 s
      std::unexpected(proto::ErrorKind::ServerUnreachable),  // pause 4 s
      SyncOutcome{Kind::Unchanged, 0},                       // at once, delay back to 2 s
      SyncOutcome{Kind::Rejected, 9},                        // pause 2 s, cursor 9
      std::unexpected(proto::ErrorKind::ServerRejected),     // pause 4 s
      SyncOutcome{Kind::Stopped, 0},
  };
  const auto start = time->now();
  // Captures the test's locals by reference, so the task has to be joined before they go out of
  // scope.
  PolicyStep step = [&](std::uint64_t cursor,
                        bool first) -> rt::awaitable<KindResult<SyncOutcome>> {
    std::size_t n;
    {
      std::lock_guard lock(m);
      n = calls.size();
      calls.push_back(Call{time->now() - start, cursor, first});
    }
    // at() throws on a seventh call, so a loop that ran on after Stopped would not go unnoticed.
    co_return script.at(n);
  };
  PolicyWatchSettings settings;
  auto task = runtime.handle().spawn("rounds", policy_watch_rounds(step, settings));
  const auto count = [&] {
    std::lock_guard lock(m);
    return calls.size();
  };
  // Each pause is a timer on the manual time: the next step runs only once it has passed.
  const auto pause_then = [&](rt::Duration by, std::size_t calls_after) {
    // Time may be advanced only once the loop has set its timer. Advancing earlier would start the
    // pause from the later time, and the call times would no longer add up.
    ASSERT_TRUE(testing::eventually([&] { return time->pending_timers() == 1; }));
    const auto before = count();
    // One millisecond short of the pause nothing may run; the last millisecond releases the step.
    // This pins the length from both sides.
    time->advance(by - 1ms);
    EXPECT_EQ(time->pending_timers(), 1u);
    EXPECT_EQ(count(), before);
    time->advance(1ms);
    ASSERT_TRUE(testing::eventually([&] { return count() == calls_after; }));
  };
  // The first step runs at once, so the first pause leads to the second call. The second argument
  // is the total number of calls, not the number added.
  pause_then(2s, 2);
  pause_then(4s, 4);  // the unchanged round is followed at once by the fourth
  pause_then(2s, 5);
  pause_then(4s, 6);
  (void)rt::block_on(runtime.handle(), task.join());
  std::lock_guard lock(m);
  // The times are the pauses summed: 0, 2, 2 + 4 = 6, again 6 after the unchanged round, 6 + 2 = 8
  // and 8 + 4 = 12. The cursor is 9 from the fifth call on, after the rejected bundle.
  const std::vector<std::pair<rt::Duration, std::uint64_t>> expected = {{0s, 0}, {2s, 0}, {6s, 0},
                                                                        {6s, 0}, {8s, 9}, {12s, 9}};
  ASSERT_EQ(calls.size(), expected.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(calls[i].at, expected[i].first);
    EXPECT_EQ(calls[i].cursor, expected[i].second);
    EXPECT_EQ(calls[i].first, i < 3);  // first until an outcome
  }
}

// The pause doubles from 2 s to 256 s; the next doubling would give 512 s and is held at 300 s,
// where it stays.
TEST(PolicyWatchRoundsTest, PausesStopGrowingAtTheLongest) {
  auto time = std::make_shared<rt::ManualTime>(0);
  rt::Runtime runtime(rt::workers(1).with_time(time));
  std::atomic<int> steps{0};
  PolicyStep step = [&](std::uint64_t, bool) -> rt::awaitable<KindResult<SyncOutcome>> {
    // Eleven failures match the eleven pauses listed below. The twelfth call ends the loop, so the
    // join returns.
    if (++steps > 11) co_return SyncOutcome{Kind::Stopped, 0};
    co_return std::unexpected(proto::ErrorKind::ServerUnreachable);
  };
  auto task = runtime.handle().spawn("rounds", policy_watch_rounds(step, PolicyWatchSettings{}));
  for (const int secs : {2, 4, 8, 16, 32, 64, 128, 256, 300, 300, 300}) {
    SCOPED_TRACE(secs);
    ASSERT_TRUE(testing::eventually([&] { return time->pending_timers() == 1; }));
    const int before = steps.load();
    time->advance(std::chrono::seconds(secs) - 1ms);
    EXPECT_EQ(steps.load(), before);
    time->advance(1ms);
    ASSERT_TRUE(testing::eventually([&] { return steps.load() == before + 1; }));
  }
  (void)rt::block_on(runtime.handle(), task.join());
}

// ---- one round against the policy double on 127.0.0.1

class PolicyWatchE2eTest : public ::testing::Test {
 protected:
  static testing::SessionWorld& world() { return shared_session_world(); }

  // The order matters: the session is started on the double's clock, the member state needs the
  // device id from the started session, and the organisation must be registered with the double
  // before a step fetches from it.
  void SetUp() override {
    service_ = std::make_unique<testing::PolicyDouble>();
    // An account of each test's own: one of them is wiped.
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    account_ = std::make_unique<Account>(world().unlock("policy-" + name));
    // One clock for session and double keeps request times and bundle issue times within each
    // other's limits.
    auto started = world().start(*account_, quiet_session_config(service_->shared_clock()));
    ASSERT_TRUE(started) << proto::error_code(started.error());
    session_ = *started;
    device_ = crypto::device_id(session_->identity->device_secrets);
    // Stands in for enrolment: the session is a member from here on, without going through a link.
    OrgPolicySlot(*session_).set_org_state(org().member_state(device_, now()));
    service_->add_org(org().org_id(), org().access());
    auto client = policy_client_of(*service_);
    ASSERT_TRUE(client);
    client_.emplace(std::move(*client));
  }
  // session_ is empty when a round has already stopped the session, as a wipe does. Otherwise the
  // session is stopped before the double whose clock it uses is released.
  void TearDown() override {
    if (session_) world().stop(session_);
    session_.reset();
    account_.reset();
    service_.reset();
  }

  std::uint64_t now() const { return service_->shared_clock()->now_unix_millis() / 1000; }
  // The account an app session holds, taken out as its lock does.
  static Account take_account(AppSession& app) {
    // The move and the reset happen under the account's lock, so no other holder of the lock sees
    // a moved-from account. The app session has to hold an account at this point.
    return world().run([](AppSession& a) -> rt::awaitable<Account> {
      auto guard = co_await a.account->lock();
      Account out = std::move(**guard);
      guard->reset();
      co_return out;
    }(app));
  }
  // With the default wait of zero the service answers at once even when it has nothing newer, so a
  // step can be run without a publication to release it.
  KindResult<SyncOutcome> step(std::uint64_t cursor, bool first, rt::Duration wait = 0s) {
    return world().run(policy_sync_step(session_, *client_, wait, cursor, first));
  }
  // Dated by the clock the session uses. A null signer leaves the organisation's own key in use;
  // passing another key makes a forgery.
  void publish(std::uint64_t version, const proto::PolicyDocument& doc,
               const crypto::IdentityKey* signer = nullptr) {
    service_->publish_bundle(org().org_id(), version,
                             org().bundle_bytes(version, now(), doc, signer));
  }
  // Tests give each bundle its own limit, so the snapshot shows which one is in force.
  static proto::PolicyDocument limit_doc(std::uint64_t bytes) {
    proto::PolicyDocument d;
    d.content.max_attachment_bytes = bytes;
    return d;
  }

  std::unique_ptr<testing::PolicyDouble> service_;
  std::unique_ptr<Account> account_;
  SessionHandle session_;
  proto::DeviceId device_{};
  std::optional<net::PolicyClient> client_;
};

TEST_F(PolicyWatchE2eTest, AppliesAPublishedBundleAndItsReceiptIsListed) {
  publish(3, limit_doc(5000));
  const auto r = step(0, false);
  ASSERT_TRUE(r) << proto::error_code(r.error()) << " " << service_->last_refusal();
  EXPECT_EQ(*r, (SyncOutcome{Kind::Applied, 3}));
  OrgPolicySlot slot(*session_);
  EXPECT_EQ(slot.applied_policy_version(), 3u);
  EXPECT_EQ(session_policy_snapshot(*session_), limit_doc(5000));
  const auto receipts = service_->receipts(org().org_id());
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts[0].version, 3u);
  EXPECT_EQ(receipts[0].device_id, device_);
  // Nothing newer: the held policy is confirmed, no second receipt on a later round.
  const auto again = step(0, false);
  ASSERT_TRUE(again) << proto::error_code(again.error());
  // The cursor was 0 again, yet version 3 is not applied twice: the version already held counts as
  // well as the cursor.
  EXPECT_EQ(*again, (SyncOutcome{Kind::Unchanged, 3}));
  EXPECT_EQ(service_->receipts(org().org_id()).size(), 1u);
}

TEST_F(PolicyWatchE2eTest, ABundlePublishedWhileTheFetchIsHeldIsAppliedWithinThePoll) {
  // Read before the step starts, so that a rise shows its request has arrived.
  const auto before = service_->server().request_count();
  std::optional<KindResult<SyncOutcome>> result;
  auto task = world().handle().spawn(
      "step",
      [](SessionHandle s, net::PolicyClient c,
         std::optional<KindResult<SyncOutcome>>* out) -> rt::awaitable<void> {
        *out = co_await policy_sync_step(s, c, 20s, 0, false);
      }(session_, *client_, &result));
  // Publishing before the request arrives would let the service answer it straight away, and the
  // held poll would not be tested.
  ASSERT_TRUE(testing::eventually([&] { return service_->server().request_count() > before; }));
  const auto published_at = std::chrono::steady_clock::now();
  publish(1, limit_doc(4242));
  (void)world().run(task.join());
  EXPECT_LT(std::chrono::steady_clock::now() - published_at, 10s);  // not the whole wait
  ASSERT_TRUE(result && *result) << proto::error_code(result->error());
  EXPECT_EQ(**result, (SyncOutcome{Kind::Applied, 1}));
  EXPECT_EQ(session_policy_snapshot(*session_), limit_doc(4242));
}

// The forged bundle is well formed and newer than the held version 2, so the signature is what
// refuses it. The round still succeeds and returns version 9 for the loop's next cursor, while
// state, snapshot and receipts stay those of version 2.
TEST_F(PolicyWatchE2eTest, RefusedBundlesLeaveTheHeldPolicy) {
  publish(2, limit_doc(100));
  ASSERT_TRUE(step(0, false));
  const auto held = OrgPolicySlot(*session_).state_copy();
  const crypto::IdentityKey forger = crypto::generate_identity_key().value();
  publish(9, limit_doc(1), &forger);
  const auto r = step(7, false);
  ASSERT_TRUE(r) << proto::error_code(r.error());
  EXPECT_EQ(*r, (SyncOutcome{Kind::Rejected, 9}));
  EXPECT_EQ(OrgPolicySlot(*session_).state_copy(), held);
  EXPECT_EQ(session_policy_snapshot(*session_), limit_doc(100));
  EXPECT_EQ(service_->receipts(org().org_id()).size(), 1u);
}

// A fault comes back as an error and not as an outcome, so the loop backs off and keeps its
// cursor. A 503 and an unreadable 200 both count as ServerRejected; a 429 keeps a kind of its own.
TEST_F(PolicyWatchE2eTest, ServiceFaultsFailTheRoundAndLeaveTheState) {
  const auto held = OrgPolicySlot(*session_).state_copy();
  const std::string path = proto::policy_path(org().org_id());
  struct Case {
    const char* name;
    testing::TestReply reply;
    proto::ErrorKind kind;
  };
  const std::vector<Case> cases = {
      {"503", testing::TestReply::with_body(503, {}), proto::ErrorKind::ServerRejected},
      {"not a reply", testing::TestReply::with_body(200, proto::Bytes{9, 9, 9}),
       proto::ErrorKind::ServerRejected},
      {"rate limited", testing::policy_error_reply(429, 5), proto::ErrorKind::RateLimited},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_->set_fault(path, c.reply);
    const auto r = step(0, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.kind);
    EXPECT_EQ(OrgPolicySlot(*session_).state_copy(), held);
  }
  // Past the client's ten redirects the service was not reached.
  service_->clear_faults();
  // One redirect more than the client follows. The faults are cleared first, or the last canned
  // reply would still answer on this path.
  service_->set_redirects(path, 11);
  const auto r = step(0, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), proto::ErrorKind::ServerUnreachable);
  EXPECT_EQ(OrgPolicySlot(*session_).state_copy(), held);
}

// An organisation without any bundle is an error and not an unchanged round, so the time of the
// last confirmation stays as it was.
TEST_F(PolicyWatchE2eTest, NothingPublishedIsNotFoundAndSendsNoReceipt) {
  const auto held = OrgPolicySlot(*session_).state_copy();
  const auto r = step(0, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), proto::ErrorKind::NotFound);
  EXPECT_TRUE(service_->receipts(org().org_id()).empty());
  EXPECT_EQ(OrgPolicySlot(*session_).state_copy(), held);
}

TEST_F(PolicyWatchE2eTest, AWipeOrderErasesTheStoreAndStopsTheRound) {
  proto::PolicyDocument doc;
  ASSERT_TRUE(doc.devices.wipe.push(device_));
  publish(1, doc);
  const auto dir = world().dir(std::string("policy-") +
                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  // Set before the step, because the wipe leaves its marker in the account's directory. The path
  // is the one SetUp used, built from the same test name.
  session_set_account_dir(*session_, nullptr, dir, 0);
  const auto r = step(0, false);
  ASSERT_TRUE(r) << proto::error_code(r.error());
  EXPECT_EQ(r->kind, Kind::Stopped);
  // The marker went first: the next unlock erases the account's directory.
  EXPECT_TRUE(std::filesystem::exists(dir / kWipePendingFile));
  // Here the error reports that the erasure was carried out: DataWiped is the expected answer when
  // the marker is found.
  EXPECT_EQ(erase_if_wipe_pending(dir).error(), proto::ErrorKind::DataWiped);
  session_.reset();  // stopped by the round
}

// ---- the start: one watch per app session

TEST_F(PolicyWatchE2eTest, StartsExactlyOneWatchWhichAppliesAndIsEndedByTheLock) {
  auto app = std::make_shared<AppSession>(std::move(*account_), session_, nullptr, nullptr, 0);
  // The kept task is guarded by a mutex of its own, since a start or a lock on another thread may
  // change it.
  const auto kept = [](AppSession& a) {
    std::lock_guard lock(a.extra_task_mutex);
    return a.extra_task.has_value();
  };
  {
    // No address: no watch.
    testing::ScopedEnv env("VANTREL_POLICY_URL", "");
    world().run(start_policy_watch(app));
    EXPECT_FALSE(kept(*app));
  }
  // Lives to the end of the test, because the later starts read the variable again.
  testing::ScopedEnv env("VANTREL_POLICY_URL", service_->base_url().c_str());
  // Two starts at once keep one watch.
  auto first = world().handle().spawn("start", start_policy_watch(app));
  auto second = world().handle().spawn("start", start_policy_watch(app));
  (void)world().run(first.join());
  (void)world().run(second.join());
  EXPECT_TRUE(kept(*app));
  // The running watch takes a published bundle from its held poll.
  publish(1, limit_doc(321));
  ASSERT_TRUE(
      testing::eventually([&] { return OrgPolicySlot(*session_).applied_policy_version() == 1; }));
  // Waited for separately: the receipt is sent after the policy is applied, so version 1 may show
  // before the service has the receipt. Locking in between could cut it off.
  ASSERT_TRUE(testing::eventually([&] { return service_->receipts(org().org_id()).size() == 1; }));
  // Wait until the watch holds its next poll, then lock: the lock path ends the watch and waits
  // for it, so the bundle that answers that held poll reaches nothing of this session.
  ASSERT_TRUE(testing::eventually([&] { return service_->held_fetches() == 1; }));
  world().run(end_app_session_task(*app));
  EXPECT_FALSE(kept(*app));
  const auto held = OrgPolicySlot(*session_).state_copy();
  publish(2, limit_doc(654));
  // A check that nothing happens: it watches for the full half second and passes only if the
  // version stays 1 throughout.
  EXPECT_FALSE(
      testing::eventually([&] { return OrgPolicySlot(*session_).applied_policy_version() != 1; },
                          std::chrono::milliseconds(500)));
  EXPECT_EQ(OrgPolicySlot(*session_).state_copy(), held);
  EXPECT_EQ(service_->receipts(org().org_id()).size(), 1u);
  // A start that finishes after the lock (it was under way when the lock came) keeps nothing.
  world().run(start_policy_watch(app));
  EXPECT_FALSE(kept(*app));
  // The next unlock's app session keeps a new watch, which takes the newer bundle.
  auto next = std::make_shared<AppSession>(take_account(*app), session_, nullptr, nullptr, 0);
  world().run(start_policy_watch(next));
  EXPECT_TRUE(kept(*next));
  // Version 2 was published while no watch was running, so the new watch finds it already waiting.
  ASSERT_TRUE(
      testing::eventually([&] { return OrgPolicySlot(*session_).applied_policy_version() == 2; }));
  // Ends the watch before TearDown stops the session and releases the double it polls.
  world().run(end_app_session_task(*next));
}

TEST_F(PolicyWatchE2eTest, TheStoredAddressWinsOverTheResolvedOne) {
  const std::string url = service_->base_url();
  // The row is written through an engine job, which is handed the session's own store. The job
  // keeps its own copy of the address, and the byte view below points into that copy.
  auto saved = world().run(mail::engine_job(
      session_engine(*session_),
      [url](mail::MailState&, store::Store& store,
            const mail::StoreJobEnv&) -> std::expected<bool, mail::DeliveryError> {
        const proto::ByteView bytes(reinterpret_cast<const std::uint8_t*>(url.data()), url.size());
        auto put = records::save_policy_address_row(store, bytes);
        if (!put) return std::unexpected(mail::DeliveryError::storage(std::move(put.error())));
        return true;
      }));
  ASSERT_TRUE(saved);
  // The resolved address leads nowhere: only the stored one reaches the double.
  testing::ScopedEnv env("VANTREL_POLICY_URL", "http://127.0.0.1:1");
  auto app = std::make_shared<AppSession>(std::move(*account_), session_, nullptr, nullptr, 0);
  publish(1, limit_doc(111));
  world().run(start_policy_watch(app));
  // Reaching version 1 shows which address was used, since the other one leads to no service.
  ASSERT_TRUE(
      testing::eventually([&] { return OrgPolicySlot(*session_).applied_policy_version() == 1; }));
  world().run(end_app_session_task(*app));
}

// ---- the application pass: what an applied bundle sets in the engine

class OrgPolicyPassTest : public PolicyWatchE2eTest {};

TEST_F(OrgPolicyPassTest, TheSendLimitOfEachAppliedBundleReachesTheEngine) {
  // A limit outside 1 to 100 fails the document's check: the bundle is refused and the engine
  // keeps the limit in force.
  struct Case {
    const char* name;
    // Empty means that the document sets no limit, which is valid, unlike 0.
    std::optional<std::uint16_t> per_minute;
    bool applied;
    // The limit expected in the engine after the row, so a refused row repeats the one before it:
    // 250 leaves 60, and 0 leaves 1.
    std::uint32_t limit;
  };
  const std::vector<Case> cases = {
      {"60", 60, true, 60},    {"250 refused", 250, false, 60},
      {"1", 1, true, 1},       {"0 refused", 0, false, 1},
      {"100", 100, true, 100}, {"none set", std::nullopt, true, 100},
  };
  // Rises for refused rows too, so the next bundle is newer than both the applied and the refused
  // one.
  std::uint64_t version = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    proto::PolicyDocument doc;
    doc.sending.max_sends_per_minute = c.per_minute;
    publish(++version, doc);
    const auto r = step(version - 1, false);
    ASSERT_TRUE(r) << proto::error_code(r.error());
    EXPECT_EQ(r->kind, c.applied ? Kind::Applied : Kind::Rejected);
    // Read from the engine itself, which shows that the policy reached the sender and not only the
    // stored state.
    EXPECT_EQ(mail::send_window_status(*session_engine(*session_)).limit, c.limit);
  }
}

// ---- rotation pick-up

class OrgRotationPickupTest : public PolicyWatchE2eTest {
 protected:
  static crypto::Key32 key_of(std::uint8_t b) {
    crypto::Key32 k;
    std::fill(k.writable().begin(), k.writable().end(), b);
    return k;
  }
  // Publishes a rotation to epoch 1 (new signing key, the same administrators, the shared key
  // `next`), approved by `approvers` (the two administrators unless given) and signed by the
  // organisation's identity key, with a slot for this session's device.
  void publish_rotation(const crypto::Key32& next,
                        std::array<const crypto::IdentityKey*, 2> approvers = {nullptr, nullptr}) {
    // Only the first entry is tested, so callers pass both approvers or neither.
    if (approvers[0] == nullptr) approvers = {&org().admin_a, &org().admin_b};
    proto::RekeyProposal p;
    p.org_id = org().org_id();
    p.epoch = 1;
    p.signing_key = next_signing().public_key();
    p.admin_keys = proto::BoundedList<proto::HybridPublicKey, proto::kRekeyAdminKeysMax>::from(
                       {org().admin_a.public_key(), org().admin_b.public_key()})
                       .value();
    // Both commitments cover the organisation and epoch 1, so org_id has to be set before this
    // line, and the 1 has to match p.epoch.
    p.shared_key_commit = crypto::shared_key_commit(p.org_id, 1, next.view());
    // Of this key only the commitment is published; the device's slot carries the shared key.
    p.second_key_commit = crypto::second_key_commit(p.org_id, 1, key_of(0x33).view());
    proto::RekeyRecord record;
    record.proposal = p;
    record.issued_at = now();
    record.org_name = proto::BoundedString<proto::kRekeyOrgNameMax>::from("Example Two").value();
    record.anchor_version = 2;
    // The approvals sign the proposal as it stands, so p must be complete here and may not change
    // afterwards.
    record.approvals = proto::BoundedList<proto::RekeyApproval, proto::kRekeyApprovalsMax>::from(
                           {crypto::sign_rekey_approval(*approvers[0], p).value(),
                            crypto::sign_rekey_approval(*approvers[1], p).value()})
                           .value();
    // The key still in force, not the new one. It seals the record and derives the slot id, so a
    // device that has not rotated yet can find and open both.
    const auto shared = org().identity().policy_key;
    auto signed_rekey = crypto::sign_rekey(org().owner, record).value();
    auto sealed = crypto::seal_rekey(shared.view(), signed_rekey).value();
    // The recipient's public keys come from this session's own secrets, so the session can open
    // the slot sealed for it.
    const auto& own = session_->identity->device_secrets;
    crypto::RekeyRecipient to;
    to.device_id = crypto::device_id(own);
    to.x25519_key =
        proto::X25519PublicKey::from(crypto::x25519_public_key(own.identity_dh_secret.view()));
    to.kem_key_id = own.kem_prekey.id;
    to.kem_key = own.kem_prekey.key_pair.public_key();
    auto slot = crypto::seal_rekey_slot(p, to, next.view()).value();
    proto::DeviceSlot device_slot;
    // Filed under the derived id and not the plain device id; the device computes the same id when
    // it looks for its slot.
    device_slot.device_id = crypto::rekey_slot_id(shared.view(), p.org_id, device_);
    device_slot.slot =
        proto::BoundedBytes<proto::kDeviceSlotMax>::copy(proto::encode_rekey_slot(slot).value())
            .value();
    auto publication = crypto::rotation_access(org().admin_a, shared.view(), sealed,
                                               {std::move(device_slot)}, now())
                           .value();
    const auto put = world().run(net::publish_rekey(*client_, std::move(publication)));
    ASSERT_TRUE(put) << service_->last_refusal();
  }
  // Kept for the whole process, so the key put into the proposal is the one the test later
  // compares with the owner key.
  static const crypto::IdentityKey& next_signing() {
    static const crypto::IdentityKey k = crypto::generate_identity_key().value();
    return k;
  }
};

TEST_F(OrgRotationPickupTest, TheDevicesSlotIsOpenedAndTheNewKeysHeld) {
  const auto next = key_of(0x77);
  publish_rotation(next);
  const auto next_access = crypto::policy_access_key(next.view(), org().org_id());
  testing::PolicyAccess value{};
  std::copy(next_access.view().begin(), next_access.view().end(), value.begin());
  // After the rotation the device derives its access from the new key, so the double must know
  // that value before the second pick-up below asks again.
  service_->add_rotated_access(org().org_id(), value);
  const auto rotated = world().run(apply_rotation(session_, *client_));
  ASSERT_TRUE(rotated) << proto::error_code(rotated.error()) << " " << service_->last_refusal();
  // The result counts the rotations taken up. One moves the state from epoch 0 to 1 and replaces
  // the name, the owner key and the shared key together.
  EXPECT_EQ(*rotated, 1u);
  const auto state = OrgPolicySlot(*session_).state_copy();
  EXPECT_EQ(state->key_epoch, 1u);
  EXPECT_EQ(state->identity.name, "Example Two");
  EXPECT_EQ(state->identity.owner_key, next_signing().public_key());
  EXPECT_TRUE(std::equal(state->identity.policy_key.bytes.begin(),
                         state->identity.policy_key.bytes.end(), next.view().begin()));
  // The next slot id comes from the new key: nothing waits there.
  const auto again = world().run(apply_rotation(session_, *client_));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
}

TEST_F(OrgRotationPickupTest, AForgedRotationIsRejectedAndTheStateUntouched) {
  const auto held = OrgPolicySlot(*session_).state_copy();
  // Approved by two keys the organisation does not hold.
  const crypto::IdentityKey one = crypto::generate_identity_key().value();
  const crypto::IdentityKey two = crypto::generate_identity_key().value();
  // The two signatures are valid for their own keys, and the owner's signature, the seals and the
  // slot are genuine, so only the approvers' standing can refuse this rotation.
  publish_rotation(key_of(0x78), {&one, &two});
  const auto rotated = world().run(apply_rotation(session_, *client_));
  ASSERT_TRUE(rotated) << proto::error_code(rotated.error());
  // A refused rotation is a success with a count of zero, not an error, so the result alone looks
  // the same as when nothing is waiting.
  EXPECT_EQ(*rotated, 0u);
  EXPECT_EQ(OrgPolicySlot(*session_).state_copy(), held);
}

}  // namespace watch_tests
}  // namespace
}  // namespace vantrel::api
