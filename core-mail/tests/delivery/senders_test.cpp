// The engine's senders and rates: the rate tables (send window, peer holds, inbound and card
// limiters), the back-off and retry tables with their time and random draws given, and the
// engine's sender tasks, retries, progress reports and rate checks on a real store.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/mail_fixture.hpp"
#include "support/manual_engine.hpp"
#include "vantrel/crypto/device/device_keys.hpp"
#include "vantrel/ipc/mail/actions.hpp"
#include "vantrel/mail/delivery/engine.hpp"
#include "vantrel/mail/delivery/rate_limits.hpp"
#include "vantrel/mail/delivery/sender_tables.hpp"
#include "vantrel/mail/delivery/senders.hpp"
#include "vantrel/mail/store/outbox_queue.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/runtime/notify.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/runtime/time.hpp"
#include "vantrel/testing/engine_keys.hpp"
#include "vantrel/testing/eventually.hpp"

namespace vantrel::mail {
namespace {

using namespace std::chrono_literals;
using testing::id_of;
using vantrel::testing::eventually;

// ---- the send window, holds and receive counts -----------------------------------------------

TEST(RateLimits, SendWindowAdmitsAndRefuses) {
  // Times are plain seconds, and a send stays in the window for 60 of them. With limit 3 and sends
  // at 100, 110 and 120, the window is full at 130 and the next try is 100 + 60 = 160. At 160
  // itself the send at 100 no longer counts, so the bound is exclusive.
  struct Case {
    const char* name;
    std::uint32_t limit;
    // Goes into recent in this order, so a case can put a time later than now at the end of the
    // list.
    std::vector<std::uint64_t> recent;
    // Filed under one other key of the others map. An empty list creates no entry there, so those
    // cases run with no others at all.
    std::vector<std::uint64_t> others;
    std::uint64_t now;
    std::optional<std::uint64_t> refused_until;  // none: admitted
  };
  // A time later than now is clamped to now before the 60 s are added. {100, 500} at 130 with
  // limit 2 therefore waits for 100 + 60 = 160, and UINT64_MAX at 10 gives 10 + 60 = 70 instead of
  // overflowing. Limit 0 has no oldest send to wait for, so it answers now + 60.
  const std::vector<Case> cases = {
      {"three in the window", 3, {100, 110, 120}, {}, 130, 160},
      {"the oldest left at 160", 3, {100, 110, 120}, {}, 160, std::nullopt},
      {"others count like recent", 3, {110}, {100, 120}, 130, 160},
      {"a future time counts as now", 2, {100, 500}, {}, 130, 160},
      {"limit 0 refuses with now + 60", 0, {}, {}, 1000, 1060},
      {"at least now + 1", 1, {0}, {}, 59, 60},
      {"room left", 3, {100, 110}, {}, 130, std::nullopt},
      {"a far-future time counts as now", 1, {UINT64_MAX}, {}, 10, 70},
  };
  for (const auto& c : cases) {
    SendWindow w;
    w.limit = c.limit;
    w.recent.assign(c.recent.begin(), c.recent.end());
    if (!c.others.empty()) w.others[{1}] = c.others;
    // Taken before the call because admission changes recent itself. The later check is an upper
    // bound, not an equality, since expired times may be dropped in the same call that appends
    // now.
    const auto before = w.recent.size();
    const SendAdmit a = send_window_admit(w, c.now);
    if (c.refused_until) {
      ASSERT_TRUE(std::holds_alternative<send_admit::Refused>(a)) << c.name;
      EXPECT_EQ(std::get<send_admit::Refused>(a).retry_at, *c.refused_until) << c.name;
    } else {
      EXPECT_TRUE(std::holds_alternative<send_admit::Admitted>(a)) << c.name;
      EXPECT_EQ(w.recent.back(), c.now) << c.name;
      EXPECT_TRUE(w.dirty) << c.name;
    }
    EXPECT_LE(w.recent.size(), before + 1) << c.name;
  }
}

// At 130 the times 10 and 50 have left the window (10 + 60 and 50 + 60 are not after 130). The 200
// from the other list is returned as 130 but stays stored as 200, so the clamp applies to the
// answer and not to the table. Both lists come back merged in ascending order.
TEST(RateLimits, WindowTimesPruneAndRelease) {
  SendWindow w;
  w.recent = {10, 100, 120, 120};
  w.others[{2}] = {50, 200};
  EXPECT_EQ(send_window_times(w, 130), (std::vector<std::uint64_t>{100, 120, 120, 130}));
  EXPECT_TRUE(w.dirty);
  EXPECT_EQ(w.others[{2}], std::vector<std::uint64_t>{200});

  // Pruning has just set the flag, so it is reset here to let the last check show that a release
  // does not mark the window dirty.
  w.dirty = false;
  send_window_release(w, 77);  // never admitted: nothing changes
  EXPECT_EQ(w.recent, (std::deque<std::uint64_t>{100, 120, 120}));
  send_window_release(w, 120);  // one of two occurrences
  EXPECT_EQ(w.recent, (std::deque<std::uint64_t>{100, 120}));
  EXPECT_FALSE(w.dirty);

  // The limit is clamped to 1..100 and stored. The call returns the value that was stored, so a
  // caller that asks for 0 learns it got 1, and one that asks for 250 gets 100.
  for (const auto& [n, stored] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
           {0, 1}, {1, 1}, {50, 50}, {100, 100}, {101, 100}, {250, 100}, {UINT32_MAX, 100}}) {
    EXPECT_EQ(limit_to_100(w, n), stored) << n;
    EXPECT_EQ(w.limit, stored);
  }
}

// A second hold can lengthen the first but not shorten it: 500 then 400 leaves 500. The hold
// covers 499 and has ended at 500.
TEST(RateLimits, PeerHoldsKeepTheLaterTimeAndExpire) {
  PeerHolds holds;
  hold_peer(holds, "b@x.org", 500);
  hold_peer(holds, "b@x.org", 400);
  EXPECT_EQ(peer_hold(holds, "b@x.org", 499), 500u);
  hold_peer(holds, "a@x.org", 900);
  hold_peer(holds, "c@x.org", 100);
  EXPECT_EQ(peer_holds(holds, 450), (std::vector<std::pair<std::string, std::uint64_t>>{
                                        {"a@x.org", 900}, {"b@x.org", 500}}));
  EXPECT_FALSE(holds.contains("c@x.org"));
  // The lookup of a single peer also erases an ended hold, so reading the table changes it.
  EXPECT_EQ(peer_hold(holds, "b@x.org", 500), std::nullopt);
  EXPECT_FALSE(holds.contains("b@x.org"));
  EXPECT_EQ(peer_hold(holds, "nobody", 0), std::nullopt);
}

// The limiter answers with seconds to wait, or none when the message is admitted. The wait runs
// until the time that blocks is an hour old: with limit 3 and messages at 1000, 1010 and 1020, a
// check at 1030 gives 1000 + 3600 - 1030 = 3570.
TEST(RateLimits, InboundLimiterCases) {
  struct Case {
    const char* name;
    // The first number is the mode, the second the hourly limit, then come overrides by sender.
    // Mode 0 admits without counting, mode 1 applies the limit, and an override with mode 2 falls
    // back to the defaults and ignores its own number.
    InboundLimits limits;
    std::vector<std::uint64_t> history;  // of "s"; empty: none
    std::uint64_t now;
    std::optional<std::uint32_t> wait;
  };
  const InboundLimits three{1, 3, {}};
  const InboundLimits zero{1, 0, {}};
  // Limit 0 can never free a place, so it waits from the newest message: 2000 + 3600 - 2500 =
  // 3100. Once the history is empty or has aged out, the wait is the full 3600. In the mode 2 case
  // the override's 50 is unused, and the default limit 0 gives 3600.
  const std::vector<Case> cases = {
      {"under the limit", three, {1000, 1010}, 1020, std::nullopt},
      {"fourth within an hour waits for the oldest", three, {1000, 1010, 1020}, 1030, 3570},
      {"an hour after the first", three, {1000, 1010, 1020}, 4600, std::nullopt},
      {"limit 0 without history", zero, {}, 5000, 3600},
      {"limit 0 waits from the newest", zero, {1000, 2000}, 2500, 3100},
      {"limit 0, history emptied", zero, {1000}, 4600, 3600},
      {"mode 0 admits", InboundLimits{0, 0, {}}, {}, 10, std::nullopt},
      {"override mode 2 follows the defaults", InboundLimits{1, 0, {{"s", {2, 50}}}}, {}, 10, 3600},
      {"override mode 0 admits", InboundLimits{1, 0, {{"s", {0, 0}}}}, {}, 10, std::nullopt},
      {"override mode 1 limits", InboundLimits{0, 0, {{"s", {1, 1}}}}, {100}, 200, 3500},
      {"the last second", three, {0, 0, 0}, 3599, 1},
  };
  for (const auto& c : cases) {
    InboundLimiter l;
    l.limits = c.limits;
    if (!c.history.empty()) l.history["s"].assign(c.history.begin(), c.history.end());
    // A fresh limiter is built for each row because a check may drop expired times from the
    // history.
    EXPECT_EQ(inbound_limit_check(l, "s", c.now), c.wait) << c.name;
  }

  // Recording trims by count and not by age. After times 0 to 10,004 the first five are gone and
  // the front is 5, although 5 is already 9,999 seconds old at the last record.
  InboundLimiter l;
  for (std::uint64_t t = 0; t < 10'005; ++t) inbound_limit_record(l, "s", t);
  EXPECT_EQ(l.history["s"].size(), kReceiveHistoryMax);
  EXPECT_EQ(l.history["s"].front(), 5u);

  ReceiveHistory h;
  // Exactly one hour old no longer counts: 6,400 is out at 10,000, while 6,401 and 10,000 are in,
  // giving 2.
  h["s"] = {10'000 - 3'600, 10'000 - 3'599, 10'000};
  EXPECT_EQ(received_last_hour(h, "s", 10'000), 2u);
  EXPECT_EQ(received_last_hour(h, "unknown", 10'000), 0u);
  // The subscript creates an entry with an empty list, a different case from the sender with no
  // entry above it.
  h["e"];
  EXPECT_EQ(received_last_hour(h, "e", 10'000), 0u);
}

// Two rules apply together: at least 60 s between changes, and at most 24 changes in a calendar
// day. The day is the time divided by 86,400, so starting on an exact multiple keeps every time of
// the loop inside day 20,000.
TEST(RateLimits, CardChangesAreSpacedAndCountedPerDay) {
  CardLimiter cards;
  const std::uint64_t day = 20'000 * 86'400ull;
  EXPECT_TRUE(card_change_allowed(cards, "c", day));
  card_change_record(cards, "c", day);
  EXPECT_FALSE(card_change_allowed(cards, "c", day + 59));
  EXPECT_TRUE(card_change_allowed(cards, "c", day + 60));
  // Adds 23 changes to the first one, 60 s apart, for a total of 24. The last is at day + 1,380,
  // so the refusal at day + 1,800 cannot come from the spacing and must come from the daily count.
  for (std::uint64_t i = 1; i < 24; ++i) card_change_record(cards, "c", day + 60 * i);
  EXPECT_EQ(cards["c"].count, 24u);
  EXPECT_FALSE(card_change_allowed(cards, "c", day + 60 * 30));  // the 25th of the day
  EXPECT_TRUE(card_change_allowed(cards, "c", day + 86'400));
  card_change_record(cards, "c", day + 86'400);
  // The entry holds the time of the last change, its day number and the count for that day. The
  // first change of day 20,001 starts the count again at 1 instead of 25.
  EXPECT_EQ(cards["c"], (CardEntry{day + 86'400, 20'001, 1}));
}

// ---- back-off and retry tables ------------------------------------------------------------------

const Instant kT0Instant = Instant(std::chrono::hours(1000));

// The rule, the time and the random draw are all passed in, so each result is exact. After and
// Until set a deadline and reset the attempt count to 0, Grow raises the count, and Clear removes
// the entry.
TEST(SenderTables, BackoffFromEachOutcome) {
  const EngineConfig config;
  using backoff_rule::After;
  using backoff_rule::Clear;
  using backoff_rule::Grow;
  using backoff_rule::Until;
  struct Case {
    const char* name;
    std::optional<PeerBackoff> before;
    SenderBackoff rule;
    // A draw in nanoseconds, reduced to the range from 0 up to and including the bound.
    std::uint64_t random;
    std::optional<PeerBackoff> after;
  };
  // Until carries a wall-clock second while deadlines are Instants, so the rule takes the
  // difference to this value and adds it to the Instant: 5,010 - 5,000 gives 10 s.
  const std::uint64_t unix_now = 5'000;
  // After and Until are kept within 1 s and one hour. Grow's bound is 2 s doubled once per earlier
  // attempt, up to 600 s: with 2 attempts it is 8 s, and a draw of 8,000,000,000 ns is still
  // allowed. With 0 attempts the bound is 2 s, so 2,000,000,001 wraps to 0 and the deadline is
  // now.
  const std::vector<Case> cases = {
      {"success clears", PeerBackoff{kT0Instant, 4}, Clear{}, 0, std::nullopt},
      {"retry-after 0 is 1 s", PeerBackoff{kT0Instant, 4}, After{0}, 0,
       PeerBackoff{kT0Instant + 1s, 0}},
      {"retry-after a day is an hour", std::nullopt, After{86'400}, 0,
       PeerBackoff{kT0Instant + 3600s, 0}},
      {"held 10 s ahead", PeerBackoff{kT0Instant, 3}, Until{unix_now + 10}, 0,
       PeerBackoff{kT0Instant + 10s, 0}},
      {"held in the past is 1 s", std::nullopt, Until{unix_now - 10}, 0,
       PeerBackoff{kT0Instant + 1s, 0}},
      {"a failing source grows with no delay", std::nullopt, Grow{}, 0, PeerBackoff{kT0Instant, 1}},
      {"grow draws up to the bound", PeerBackoff{kT0Instant, 2}, Grow{}, 8'000'000'000,
       PeerBackoff{kT0Instant + 8s, 3}},
      {"grow wraps past the bound", PeerBackoff{kT0Instant, 0}, Grow{}, 2'000'000'001,
       PeerBackoff{kT0Instant, 1}},
      {"attempts saturate", PeerBackoff{kT0Instant, UINT32_MAX}, Grow{}, 600'000'000'000,
       PeerBackoff{kT0Instant + 600s, UINT32_MAX}},
  };
  for (const auto& c : cases) {
    BackoffMap map;
    if (c.before) map["p"] = *c.before;
    apply_backoff_rule(map, "p", c.rule, kT0Instant, unix_now, c.random, config);
    if (c.after) {
      // Must stop on a missing entry, because the subscript on the next line would create a
      // default one.
      ASSERT_TRUE(map.contains("p")) << c.name;
      EXPECT_EQ(map["p"], *c.after) << c.name;
    } else {
      EXPECT_FALSE(map.contains("p")) << c.name;
    }
  }
  // The outcomes that clear: success, NotAContact and NoDevice (no reach known).
  for (const auto& outcome : std::vector<std::expected<void, DeliveryError>>{
           {},
           std::unexpected(DeliveryError{delivery_error::NotAContact{}}),
           std::unexpected(DeliveryError{delivery_error::NoDevice{}})}) {
    EXPECT_TRUE(std::holds_alternative<Clear>(sender_backoff_rule(outcome)));
  }
}

// A retry entry is keyed by peer and device, unlike a back-off, which is kept per peer. It holds
// the deadline, the attempt count and a handed flag that says its peer was already given out to be
// started.
TEST(SenderTables, RetryScheduleFloorCapHoldsAndHanding) {
  const EngineConfig config;
  const proto::DeviceId d1 = id_of(1), d2 = id_of(2);
  RetryMap map;
  // The first retry is never sooner than 2 s, whatever the draw.
  for (std::uint64_t r : {0ull, 1ull, 1'999'999'999ull}) {
    map.clear();
    // For a first retry the upper bound and the floor are both 2 s, so the deadline is exact for
    // any draw.
    EXPECT_EQ(schedule_retry_entry(map, {"p", d1}, std::nullopt, kT0Instant, r, config),
              (RetryEntry{kT0Instant + 2s, 1, false}));
  }
  // Attempts 1..8 double the bound; from 9 on it stays at 600 s; a count past 31 too.
  for (std::uint32_t a = 0; a < 40; ++a) {
    // Starts as handed to show that rescheduling clears the flag. If it stayed set, the entry
    // would be skipped when due and would not count for the next deadline.
    map[{"p", d1}] = RetryEntry{kT0Instant, a, true};
    const auto e =
        schedule_retry_entry(map, {"p", d1}, std::nullopt, kT0Instant, UINT64_MAX, config);
    // With 0 earlier attempts the bound is 2 s, with 8 it is 512 s, and with 9 the doubled value
    // 1,024 is cut to 600 s.
    const auto bound = std::chrono::seconds(std::min<std::uint64_t>(2ull << std::min(a, 31u), 600));
    EXPECT_LE(e.deadline - kT0Instant, bound) << a;
    EXPECT_GE(e.deadline - kT0Instant, 2s) << a;
    EXPECT_EQ(e.attempts, a + 1);
    EXPECT_FALSE(e.handed);
  }
  map[{"p", d1}] = RetryEntry{kT0Instant, 9, false};
  EXPECT_EQ(schedule_retry_entry(map, {"p", d1}, std::nullopt, kT0Instant, 600'000'000'000, config)
                .deadline,
            kT0Instant + 600s);
  // A held key takes the hold's end and keeps its count.
  map[{"p", d1}] = RetryEntry{kT0Instant, 5, true};
  // The hold's end replaces the drawn delay, and the count stays at 5 because a held peer is not a
  // failed attempt. The handed flag is cleared here too.
  EXPECT_EQ(schedule_retry_entry(map, {"p", d1}, kT0Instant + 65s, kT0Instant, 0, config),
            (RetryEntry{kT0Instant + 65s, 5, false}));

  // Two due entries of one peer hand the peer once; handed entries are not handed again and do
  // not count for the next deadline.
  map.clear();
  // At one second both entries of p are due, the second one exactly at its deadline, and q is not.
  // Handing marks both p entries, so the next deadline is q's at ten seconds.
  map[{"p", d1}] = RetryEntry{kT0Instant, 1, false};
  map[{"p", d2}] = RetryEntry{kT0Instant + 1s, 1, false};
  map[{"q", d1}] = RetryEntry{kT0Instant + 10s, 1, false};
  EXPECT_EQ(next_retry_deadline(map), kT0Instant);
  EXPECT_EQ(hand_due_retries(map, kT0Instant + 1s), std::vector<std::string>{"p"});
  EXPECT_EQ(hand_due_retries(map, kT0Instant + 1s), std::vector<std::string>{});
  EXPECT_EQ(next_retry_deadline(map), kT0Instant + 10s);
  EXPECT_TRUE(retry_entry_due(map, {"p", d1}, kT0Instant));
  EXPECT_FALSE(retry_entry_due(map, {"q", d1}, kT0Instant));
  // A key with no entry counts as due: nothing has asked it to wait.
  EXPECT_TRUE(retry_entry_due(map, {"r", d1}, kT0Instant));
  // Removes p's entry for d1 and keeps d2, which the next call then drops. Both return how many
  // entries they removed, and q is untouched.
  EXPECT_EQ(drop_other_devices(map, "p", d2), 1u);
  EXPECT_EQ(drop_peer_entries(map, "p"), 1u);
  EXPECT_EQ(map.size(), 1u);
  // An insert returns the entry found under the key, here q's earlier one, and none when the key
  // was free.
  EXPECT_EQ(retry_map_insert(map, {"q", d1}, RetryEntry{kT0Instant, 7, false}),
            (RetryEntry{kT0Instant + 10s, 1, false}));
  EXPECT_EQ(retry_map_insert(map, {"q", d2}, RetryEntry{kT0Instant, 7, false}), std::nullopt);

  BackoffMap backoffs;
  backoffs["a"] = PeerBackoff{kT0Instant, 1};
  backoffs["b"] = PeerBackoff{kT0Instant + 5s, 1};
  // A due back-off is not removed when taken. Its deadline moves on by the given 240 s, so the
  // same peer is not handed out again at once and still comes back if nothing else updates the
  // entry.
  EXPECT_EQ(take_due_backoffs(backoffs, kT0Instant, Duration::seconds(240)),
            std::vector<std::string>{"a"});
  EXPECT_EQ(backoffs["a"].deadline, kT0Instant + 240s);
  EXPECT_EQ(next_backoff_deadline(backoffs), kT0Instant + 5s);
  // A deadline past the end of time falls back to now.
  EXPECT_EQ(instant_after(kT0Instant, Duration::max()), kT0Instant);
}

// The result stops at 99 even when everything was sent, and a total of 0 gives 0 instead of a
// division by zero. UINT64_MAX of UINT64_MAX gives 1, which fits a product sent * 100 that
// saturates before the division; a wrapped product would give 0.
TEST(SenderTables, ProgressPercentages) {
  const std::vector<std::tuple<std::uint64_t, std::uint64_t, int>> cases = {
      {1'000, 3'000, 33}, {2'999, 3'000, 99},          {3'000, 3'000, 99}, {0, 0, 0},
      {5, 0, 0},          {UINT64_MAX, UINT64_MAX, 1}, {UINT64_MAX, 1, 99}};
  for (const auto& [sent, total, pct] : cases) {
    EXPECT_EQ(send_percentage(sent, total), pct) << sent << "/" << total;
  }
}

// ---- the engine's senders on a runtime with manual time -----------------------------------------

// A send pass whose runs the test counts and can hold at a gate.
struct PassProbe {
  std::atomic<int> runs{0};
  // Passes between entry and exit. Together with the maximum below it shows whether two passes
  // ever overlapped.
  std::atomic<int> running{0};
  std::atomic<int> most_at_once{0};
  std::atomic<bool> gated{false};
  rt::Notify gate;
  // Runs inside the pass just before it ends, while the sender's entry is still in the table.
  std::function<void(const EngineHandle&, const std::string&)> at_end;
  // Not atomic, so tests write it only while no pass is running.
  std::expected<void, DeliveryError> outcome;
};

// The parameters are taken by value so that they live in the coroutine frame and stay valid across
// the wait at the gate.
rt::awaitable<std::expected<void, DeliveryError>> probe_pass(std::shared_ptr<PassProbe> probe,
                                                             EngineHandle engine,
                                                             std::string peer) {
  const int now_running = ++probe->running;
  int seen = probe->most_at_once.load();
  // Raises the maximum without a lock. A failed exchange reloads seen, and the loop ends once
  // another pass has stored a value at least as high.
  while (now_running > seen && !probe->most_at_once.compare_exchange_weak(seen, now_running)) {
  }
  // Counted before the gate, so a test can wait for the run to begin and then act while it is
  // held.
  ++probe->runs;
  if (probe->gated) co_await probe->gate.notified();
  if (probe->at_end) probe->at_end(engine, peer);
  // Lowered after at_end, so a second task started from there and overlapping this pass would show
  // as two at once.
  --probe->running;
  co_return probe->outcome;
}

// Builds an engine on the base class's store and manual clock. Time moves only when a test
// advances it, so deadlines can be compared exactly.
class SendersTest : public testing::ManualEngineTest {
 protected:
  void SetUp() override {
    ManualEngineTest::SetUp();
    engine_ = *make_delivery_engine(testing::engine_inputs(store_, time_));
    // Taken before any test acts, so the events of the whole test can be read from it.
    events_.emplace(take_first_receiver(*engine_));
  }
  void install(const std::shared_ptr<PassProbe>& probe) {
    // The lambda holds its own shared pointer, which keeps the probe alive for as long as the
    // engine keeps the pass.
    set_send_pass(*engine_, [probe](EngineHandle e, std::string peer) {
      return probe_pass(probe, std::move(e), std::move(peer));
    });
  }
  bool no_sender(const std::string& peer) {
    // Sender tasks change the table from the runtime, so the test reads it under the engine's
    // mutex. A missing entry is how the tests see that a sender has ended.
    std::lock_guard lock(engine_->sender_mutex);
    return !engine_->senders.contains(peer);
  }
  // Drains the queue, so a second call returns just the events sent since the first.
  std::vector<int> event_numbers() {
    std::vector<int> out;
    while (auto e = events_->try_recv()) out.push_back(e->number());
    return out;
  }
};

TEST_F(SendersTest, RequestsDuringARunCauseOneMoreRun) {
  auto probe = std::make_shared<PassProbe>();
  probe->gated = true;
  install(probe);
  on_runtime([&] { EXPECT_TRUE(ensure_sender(engine_, "p@x.org")); });
  ASSERT_TRUE(eventually([&] { return probe->runs == 1; }));
  on_runtime([&] {
    // Three requests made while the pass is held are merged into one rerun of the same task, which
    // gives 2 runs in total and not 4.
    for (int i = 0; i < 3; ++i) ensure_sender(engine_, "p@x.org");
  });
  // Cleared before the notify because the rerun passes the same check and there is just one
  // notification. With the flag still set, the second run would wait forever.
  probe->gated = false;
  probe->gate.notify_one();
  ASSERT_TRUE(eventually([&] { return no_sender("p@x.org"); }));
  EXPECT_EQ(probe->runs, 2);
  EXPECT_EQ(probe->most_at_once, 1);
  // An ending sender wakes the loop, right after its entry went.
  EXPECT_TRUE(eventually([&] { return engine_->loop_wake.has_stored(); }));

  // After the entry went, a request starts a new task.
  on_runtime([&] { ensure_sender(engine_, "p@x.org"); });
  ASSERT_TRUE(eventually([&] { return probe->runs == 3 && no_sender("p@x.org"); }));
  // Without a runtime the request is refused, not lost silently.
  EXPECT_FALSE(ensure_sender(engine_, "p@x.org"));
  EXPECT_TRUE(no_sender("p@x.org"));
}

// The entry is still present when the pass makes its request, so the request must mark the running
// task for another run. If it were dropped there would be 1 run, and if it started a second task
// the two could overlap.
TEST_F(SendersTest, ARequestJustBeforeTheEndRerunsTheOldTask) {
  auto probe = std::make_shared<PassProbe>();
  std::atomic<int> asked{0};
  probe->at_end = [&](const EngineHandle& e, const std::string& peer) {
    // Asks on the first run only; asking each time would rerun the task without end.
    if (asked++ == 0) ensure_sender(e, peer);  // the pass's last act, before the task ends
  };
  install(probe);
  on_runtime([&] { ensure_sender(engine_, "p@x.org"); });
  ASSERT_TRUE(eventually([&] { return no_sender("p@x.org"); }));
  EXPECT_EQ(probe->runs, 2);
  EXPECT_EQ(probe->most_at_once, 1);
}

TEST_F(SendersTest, PassOutcomesSetTheBackoffAndDueBackoffsRestartSenders) {
  auto probe = std::make_shared<PassProbe>();
  // The second value acts as the retry-after time: 0 is raised to 1 s, as in the table test, and
  // the attempt count stays 0.
  probe->outcome = std::unexpected(DeliveryError{delivery_error::Refused{7, 0}});
  install(probe);
  on_runtime([&] { ensure_sender(engine_, "p@x.org"); });
  // The test relies on the back-off being stored before the sender's entry goes, because it reads
  // the back-off right after this wait.
  ASSERT_TRUE(eventually([&] { return probe->runs == 1 && no_sender("p@x.org"); }));
  const Instant t0 = time_->now();
  {
    // The block ends the lock before the calls below, which work on the same table.
    std::lock_guard lock(engine_->backoff_mutex);
    EXPECT_EQ(engine_->backoffs.at("p@x.org"), (PeerBackoff{t0 + 1s, 0}));
  }
  EXPECT_EQ(next_sender_deadline(*engine_), t0 + 1s);
  // The clock still stands at t0, one second before the deadline, so nothing may start.
  on_runtime([&] { EXPECT_TRUE(start_due_senders(engine_).empty()); });
  time_->advance(1s);
  // Changed while no sender runs, so the restarted pass succeeds and its outcome removes the
  // back-off.
  probe->outcome = {};
  on_runtime([&] { EXPECT_EQ(start_due_senders(engine_), std::vector<std::string>{"p@x.org"}); });
  ASSERT_TRUE(eventually([&] { return probe->runs == 2 && no_sender("p@x.org"); }));
  std::lock_guard lock(engine_->backoff_mutex);
  EXPECT_FALSE(engine_->backoffs.contains("p@x.org"));  // success cleared it
}

// Follows two devices of one peer from schedule to removal. Each gets a first retry at exactly 2
// s, so advancing by 5 s makes both due, yet the peer is named once and one pass runs.
TEST_F(SendersTest, RetriesWakeTheLoopAndAreHandedOnce) {
  auto probe = std::make_shared<PassProbe>();
  install(probe);
  const std::array<std::uint8_t, 32> key{9};
  on_runtime([&] {
    const Instant t0 = rt::now();
    const auto e1 = schedule_retry(*engine_, "p@x.org", id_of(1), key);
    EXPECT_GE(e1.deadline - t0, 2s);
    EXPECT_EQ(e1.attempts, 1u);
    schedule_retry(*engine_, "p@x.org", id_of(2), key);
    EXPECT_FALSE(retry_due(*engine_, "p@x.org", id_of(1)));
    EXPECT_TRUE(retry_due(*engine_, "p@x.org", id_of(3)));
  });
  EXPECT_TRUE(engine_->loop_wake.has_stored());
  time_->advance(5s);
  on_runtime([&] {
    EXPECT_EQ(start_due_senders(engine_), std::vector<std::string>{"p@x.org"});
    EXPECT_TRUE(start_due_senders(engine_).empty());  // handed already
  });
  ASSERT_TRUE(eventually([&] { return probe->runs == 1 && no_sender("p@x.org"); }));
  // No deadline is left because both entries are marked handed and the successful pass left no
  // back-off.
  EXPECT_EQ(next_sender_deadline(*engine_), std::nullopt);
  // The handed entries outlive the pass and have to be removed explicitly. This call keeps the
  // named device and drops the peer's others.
  clear_other_device_entries(*engine_, "p@x.org", id_of(2));
  EXPECT_EQ(retry_entry(*engine_, "p@x.org", id_of(1)), std::nullopt);
  ASSERT_TRUE(retry_entry(*engine_, "p@x.org", id_of(2)));
  drop_retry(*engine_, "p@x.org", id_of(2));
  EXPECT_EQ(retry_entry(*engine_, "p@x.org", id_of(2)), std::nullopt);
}

TEST_F(SendersTest, SendRateAndHolds) {
  EXPECT_EQ(set_send_limit(*engine_, 2), 2u);
  const std::uint64_t now = engine_now(*engine_);
  // The admitted time is returned and later serves to give the place back with release_send. Both
  // calls return the same second because the clock does not move.
  EXPECT_EQ(check_send_rate(*engine_), now);
  EXPECT_EQ(check_send_rate(*engine_), now);
  const auto refused = check_send_rate(*engine_);
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().is<delivery_error::NotBefore>());
  EXPECT_EQ(refused.error().get<delivery_error::NotBefore>()->at, now + 60);
  EXPECT_EQ(event_numbers(), std::vector<int>{16});  // one event for the full window

  auto status = send_window_status(*engine_);
  EXPECT_EQ(status, (SendWindowStatus{true, now + 60, 2, 2, {}}));
  // Removes one of the two equal times, which is enough to open the window again.
  release_send(*engine_, now);
  EXPECT_FALSE(send_window_status(*engine_).limited);

  // Hold lengths are kept within 1 s and one hour: 0 becomes now + 1, and 90,000 becomes now +
  // 3,600.
  EXPECT_EQ(hold_peer_announced(*engine_, "p@x.org", 0), now + 1);
  EXPECT_EQ(hold_peer_announced(*engine_, "q@x.org", 90'000), now + 3'600);
  EXPECT_EQ(event_numbers(), (std::vector<int>{16, 16}));
  EXPECT_EQ(peer_hold_at(*engine_, "q@x.org"), now + 3'600);
  time_->advance(2s);
  EXPECT_EQ(peer_hold_at(*engine_, "p@x.org"), std::nullopt);
  EXPECT_EQ(send_window_status(*engine_).holds,
            (std::vector<std::pair<std::string, std::uint64_t>>{{"q@x.org", now + 3'600}}));

  set_inbound_limits(*engine_, InboundLimits{1, 1, {}});
  EXPECT_EQ(check_inbound_limit(*engine_, "s@x.org"), std::nullopt);
  record_inbound(*engine_, "s@x.org");
  // Checking does not count a message, recording does. With a limit of 1 and the clock still, the
  // wait is the full hour.
  EXPECT_EQ(check_inbound_limit(*engine_, "s@x.org"), 3'600u);
  EXPECT_EQ(received_last_hour_at(*engine_, "s@x.org"), 1u);
  EXPECT_TRUE(card_change_allowed_at(*engine_, "s@x.org"));
  record_card_change(*engine_, "s@x.org");
  EXPECT_FALSE(card_change_allowed_at(*engine_, "s@x.org"));
}

TEST_F(SendersTest, ProgressIsStoredAndReportedOnlyWhenItChanges) {
  PreparedEnvelope sealed;
  sealed.envelope.message_id = id_of(0x51);
  sealed.envelope.sender_device = id_of(0xDD);
  sealed.envelope.sealed_content =
      *proto::BoundedBytes<proto::kOutboxMaxSealedContent>::from(proto::Bytes(64, 0x5C));
  std::array<std::uint8_t, 32> key{};
  key.fill(0x4B);
  sealed.content_key = proto::ContentKey(key);
  QueuedRecipient r;
  r.address = "r0@example.org";
  const std::vector<QueuedRecipient> recipients{r};
  {
    auto state = engine_->mail_state->lock_blocking();
    auto store = engine_->store->lock_blocking();
    // A real queued message is needed because progress is written to the status of its recipient.
    // The block releases both locks before the reports and the stored() reads, which lock the mail
    // state again.
    ASSERT_TRUE(queue_outbox_message(state->outbox, *store, sealed, recipients, {}, 1000, 86400));
  }
  const ItemId item = id_of(0x51);
  // The last percentage is kept by the caller and updated through the pointer. A report whose
  // percentage equals it ends there, without a job.
  std::uint8_t last = 0;
  auto report = [&](std::uint64_t sent, std::uint64_t total, std::uint8_t* l) {
    run(report_send_progress(engine_, item, "r0@example.org", sent, total, l));
  };
  auto stored = [&] {
    auto state = engine_->mail_state->lock_blocking();
    return state->outbox.at(item).recipients.at(0).status;
  };
  report(1'000, 3'000, &last);
  EXPECT_EQ(last, 33);
  EXPECT_EQ(stored(), proto::RecipientStatus{proto::RecipientDelivering{33}});
  report(1'100, 3'000, &last);  // 36
  // A falling percentage is a change as well, so 36 back to 33 is stored and sent as an event.
  report(1'000, 3'000, &last);  // back to 33
  report(1'000, 3'000, &last);  // repeat: no job
  report(2'999, 3'000, &last);
  report(3'000, 3'000, &last);  // 99 again: no job
  // Starting from 0 gets past the caller's check, so this report tests the second one, against the
  // stored value of 99.
  std::uint8_t fresh = 0;
  report(2'999, 3'000, &fresh);  // the job runs, the stored value is the same: no event
  std::vector<int> percents;
  while (auto e = events_->try_recv()) {
    if (const auto* s = e->get<engine_event::Status>()) {
      EXPECT_EQ(s->peer, "r0@example.org");
      EXPECT_EQ(s->item, item);
      percents.push_back(std::get<proto::RecipientDelivering>(s->status).progress);
    }
  }
  // Seven reports give four events: two stop at the caller's value and one at the stored value.
  EXPECT_EQ(percents, (std::vector<int>{33, 36, 33, 99}));
  EXPECT_EQ(stored(), proto::RecipientStatus{proto::RecipientDelivering{99}});
  // An unknown item: the job fails and is dropped.
  std::uint8_t other = 0;
  run(report_send_progress(engine_, id_of(0x77), "r0@example.org", 1, 2, &other));
  // The caller's percentage is updated to 50 although the job finds no such item, so the failure
  // does not reach the caller.
  EXPECT_EQ(other, 50);
}

// The engine's admission and the interface's view of the send window agree on every case: the
// view says "you may send" exactly when the engine admits, and names the engine's retry time.
TEST(SendWindowAgreement, TheEngineAndTheViewGiveOneAnswer) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    std::uint32_t limit;
    std::vector<std::uint64_t> sends;
    std::uint64_t now;
    std::optional<std::uint64_t> paused_until;  // none: a send is possible
  };
  // With limit 2 at 130, the sends count as 100, 110 and 130, and two of them must leave before
  // there is room, so the wait ends at 110 + 60 = 170. With limit 3 one is enough, which gives
  // 160. The case with both the send and now at the top of the range is admitted, since no later
  // second exists to wait for.
  const std::vector<Case> cases = {
      {"limit 3, a send after now counts as now", 3, {100, 110, 200}, 130, 160},
      {"limit 2, the same sends", 2, {100, 110, 200}, 130, 170},
      {"limit 3, later", 3, {100, 110, 200}, 150, 160},
      {"limit 3, the first has left", 3, {100, 110, 200}, 160, std::nullopt},
      {"a send at the top of the range never leaves", 1, {kMax}, 1000, 1060},
      {"the send and now at the top of the range", 1, {kMax}, kMax, std::nullopt},
      {"an empty list", 3, {}, 1000, std::nullopt},
      {"exactly 60 s apart: the first has left", 1, {1000}, 1060, std::nullopt},
      {"59 s apart: still in", 1, {1000}, 1059, 1060},
      {"sends 60 s apart, limit 2", 2, {880, 940, 1000}, 1000, std::nullopt},
      {"sends 60 s apart, limit 1", 1, {880, 940, 1000}, 1000, 1060},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SendWindow w;
    w.limit = c.limit;
    w.recent.assign(c.sends.begin(), c.sends.end());
    const SendAdmit admitted = send_window_admit(w, c.now);
    // Reads the case's own list and not the window, because the admission above may already have
    // added now to it.
    const auto view = ipc::send_limit_view(c.limit, c.sends, c.now, {});
    EXPECT_EQ(view.paused_until, c.paused_until);
    if (c.paused_until) {
      ASSERT_TRUE(std::holds_alternative<send_admit::Refused>(admitted));
      EXPECT_EQ(std::get<send_admit::Refused>(admitted).retry_at, *c.paused_until);
    } else {
      EXPECT_TRUE(std::holds_alternative<send_admit::Admitted>(admitted));
    }
  }
}

}  // namespace
}  // namespace vantrel::mail
