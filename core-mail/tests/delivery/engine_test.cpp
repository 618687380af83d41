// The delivery engine's core: its options, the back-off, the error mappings, the engine record
// with its events and notifiers, the engine's store jobs on a real store and sync state, and the
// edge cases of the record codecs the engine and the mail store read.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/mail_fixture.hpp"
#include "support/recording_index.hpp"
#include "vantrel/crypto/device/device_keys.hpp"
#include "vantrel/mail/delivery/backoff.hpp"
#include "vantrel/mail/delivery/change_watch.hpp"
#include "vantrel/mail/delivery/engine.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/net/presence.hpp"
#include "vantrel/proto/delivery/delivery_frame.hpp"
#include "vantrel/proto/mail/mailbox_meta.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/runtime/time.hpp"
#include "vantrel/testing/alloc_probe.hpp"
#include "vantrel/testing/engine_keys.hpp"
#include "vantrel/testing/eventually.hpp"

namespace vantrel::mail {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using proto::ErrorKind;

// ---- options and back-off ----------------------------------------------------------------------

TEST(EngineOptions, DefaultsAndTheChunkBatchAsRead) {
  const EngineConfig c = engine_config_default();
  EXPECT_EQ(c.long_horizon, Duration::seconds(2'592'000));
  EXPECT_EQ(c.retry_base, Duration::seconds(2));
  EXPECT_EQ(c.retry_cap, Duration::seconds(600));
  EXPECT_EQ(c.exchange_timeout, Duration::seconds(60));
  EXPECT_EQ(c.chunk_batch, 16u);
  EXPECT_TRUE(c.dial_on_presence);

  // The batch size is clamped to 1..64 when it is read, not when it is set: 0 reads as 1, 65 as
  // 64. Code that takes the field directly would see the raw number.
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> batches = {
      {0, 1}, {1, 1}, {16, 16}, {64, 64}, {65, 64}, {UINT64_MAX, 64}};
  for (const auto& [given, read] : batches) {
    EngineConfig b;
    b.chunk_batch = given;
    EXPECT_EQ(chunk_batch_of(b), read) << given;
  }

  const AutosyncTiming a = autosync_timing_default();
  EXPECT_EQ(a.change_delay, Duration::seconds(2));
  EXPECT_EQ(a.device_window, Duration::seconds(600));
  EXPECT_EQ(a.pass_interval, Duration::seconds(900));
  EXPECT_EQ(a.refresh_age, Duration::seconds(600));
  EXPECT_EQ(a.handover_interval, Duration::seconds(60));
  EXPECT_EQ(a.failure_limit, 2u);
  EXPECT_TRUE(a.handover_enabled);

  EXPECT_EQ(to_chrono(Duration{1, 5}), std::chrono::nanoseconds(1'000'000'005));
  // Duration::max() has no counterpart in chrono nanoseconds, so the conversion gives nullopt
  // instead of a wrapped value. Callers have to handle that case before they arm a timer with it.
  EXPECT_EQ(to_chrono(Duration::max()), std::nullopt);
}

constexpr std::uint64_t kNs = 1'000'000'000;

// The product is not checked for overflow; it is used here only for 15,360 s, far below the 64-bit
// limit of about 18.4 billion seconds.
std::uint64_t nanos(Duration d) { return d.secs * kNs + d.nanos; }

TEST(JitteredBackoff, BoundsAndDraws) {
  const Duration s60 = Duration::seconds(60);
  const Duration cap = Duration::seconds(21'600);
  // The expected bound is base times 2 to the power of the attempt, with the attempt held at 31,
  // the product saturating and the cap applied last. With a base of 60 s, attempt 3 gives 60 * 8 =
  // 480 s, attempt 8 gives 60 * 256 = 15,360 s, and attempt 9 would give 30,720 s, which the cap
  // cuts to 21,600 s.
  struct Case {
    const char* name;
    std::uint32_t attempt;
    Duration base, cap, bound;
  };
  const std::vector<Case> cases = {
      {"attempt 0 is the base", 0, Duration::seconds(2), Duration::seconds(600),
       Duration::seconds(2)},
      {"doubles", 3, s60, cap, Duration::seconds(480)},
      {"attempt 8", 8, s60, cap, Duration::seconds(15'360)},
      {"attempt 9 reaches the cap", 9, s60, cap, cap},
      {"attempt 31 stays at the cap", 31, s60, cap, cap},
      {"nanoseconds carry", 1, Duration{1, 500'000'000}, Duration::max(), Duration::seconds(3)},
      {"attempt 31", 31, Duration::seconds(1), Duration::max(), Duration::seconds(1ull << 31)},
      {"attempt 4e9 counts as 31", 4'000'000'000u, Duration::seconds(1), Duration::max(),
       Duration::seconds(1ull << 31)},
      {"a huge base saturates", 31, Duration::max(), Duration::max(), Duration::max()},
      {"then the cap cuts", 31, Duration::max(), cap, cap},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(backoff_bound(c.attempt, c.base, c.cap), c.bound);
    // The jitter spans the whole range from zero up to the bound, so a random value of 0 means no
    // wait at all, whatever the attempt.
    EXPECT_EQ(jittered_backoff(c.attempt, c.base, c.cap, 0), Duration{});
  }
  // random n - 1 draws exactly the bound; n wraps to zero.
  const std::uint64_t n = nanos(Duration::seconds(15'360)) + 1;
  EXPECT_EQ(jittered_backoff(8, s60, cap, n - 1), Duration::seconds(15'360));
  EXPECT_EQ(jittered_backoff(8, s60, cap, n), Duration{});
  // The bound is 2 s, so the modulus is 2,000,000,001. The random value is smaller and passes
  // through unchanged, split into 1 s and 234,567,890 ns.
  EXPECT_EQ(jittered_backoff(0, Duration::seconds(2), cap, 1'234'567'890),
            (Duration{1, 234'567'890}));
  // A bound past 2^64 - 1 ns draws modulo 2^64 - 1.
  EXPECT_EQ(jittered_backoff(0, Duration::max(), Duration::max(), UINT64_MAX), Duration{});
  // The largest value this modulus can yield is 2^64 - 2 ns; dividing by kNs gives its seconds and
  // the remainder its nanoseconds.
  EXPECT_EQ(jittered_backoff(0, Duration::max(), Duration::max(), UINT64_MAX - 1),
            (Duration{(UINT64_MAX - 1) / kNs, static_cast<std::uint32_t>((UINT64_MAX - 1) % kNs)}));
}

// ---- errors ------------------------------------------------------------------------------------

template <std::size_t... I>
std::vector<DeliveryError> every_variant(std::index_sequence<I...>) {
  // Builds one value-initialized error for each alternative, in the variant's order, so position i
  // holds the alternative with index i. An alternative added to the variant is picked up here
  // without an edit, provided it can be built from no arguments.
  return {DeliveryError{DeliveryError::Value(std::in_place_index<I>)}...};
}

TEST(DeliveryErrorKinds, EveryVariantAndThePolicyCodes) {
  const auto all =
      every_variant(std::make_index_sequence<std::variant_size_v<DeliveryError::Value>>());
  // Has to stop the test on a mismatch: the loop below indexes the fixed array of 21 kinds by
  // position and would read past its end if the variant had grown. A new alternative needs its
  // kind added at the matching place.
  ASSERT_EQ(all.size(), 21u);
  const ErrorKind kinds[21] = {
      ErrorKind::NotAContact,       ErrorKind::ServerUnreachable, ErrorKind::Internal,
      ErrorKind::Internal,          ErrorKind::Internal,          ErrorKind::ServerUnreachable,
      ErrorKind::ServerUnreachable, ErrorKind::Internal,          ErrorKind::Internal,
      ErrorKind::Internal,          ErrorKind::StorageFailed,     ErrorKind::StorageFailed,
      ErrorKind::Internal,          ErrorKind::Internal,          ErrorKind::Internal,
      ErrorKind::ServerUnreachable, ErrorKind::StorageFailed,     ErrorKind::Internal,
      ErrorKind::PolicyRestricted,  ErrorKind::SponsorRestricted, ErrorKind::Internal};
  for (std::size_t i = 0; i < all.size(); ++i) {
    // Ties number() to the variant's index, so reordering the alternatives shifts the numbers and
    // the kinds expected at each position.
    EXPECT_EQ(all[i].number(), i);
    EXPECT_EQ(delivery_error_kind(all[i]), kinds[i]) << delivery_error_name(all[i]);
  }
  // For a policy error the kind depends on the code it carries and not on the alternative alone: 3
  // and 4 map to ArchivePaused, 2 and 5 to PolicyRestricted.
  const std::vector<std::pair<std::uint8_t, ErrorKind>> policy = {{2, ErrorKind::PolicyRestricted},
                                                                  {3, ErrorKind::ArchivePaused},
                                                                  {4, ErrorKind::ArchivePaused},
                                                                  {5, ErrorKind::PolicyRestricted}};
  for (const auto& [code, kind] : policy) {
    EXPECT_EQ(delivery_error_kind({delivery_error::Policy{code}}), kind) << int(code);
  }
}

TEST(SenderBackoff, RuleOfEachOutcome) {
  // The refusal keeps the wait of 0 as it was given. Raising it to 1 s is left to
  // sender_backoff_rule, as the "retry after 0 counts as 1" case shows.
  const auto retry0 = refused(proto::StatusCode::retry_after_secs(0));
  ASSERT_TRUE(retry0.is<delivery_error::Refused>());
  EXPECT_EQ(retry0.get<delivery_error::Refused>()->code, 7u);
  EXPECT_EQ(retry0.get<delivery_error::Refused>()->value, 0u);
  EXPECT_EQ(
      refused(proto::StatusCode::of(proto::StatusCode::kBusy)).get<delivery_error::Refused>()->code,
      5u);

  using E = std::expected<void, DeliveryError>;
  struct Case {
    const char* name;
    E outcome;
    SenderBackoff rule;
  };
  // Clear covers success and also the two errors NotAContact and NoDevice. After carries a
  // relative wait in seconds, held to 1..3600, so 9000 becomes 3600, while Until passes on the
  // absolute time of NotBefore unchanged. A refusal without a wait and a timeout both make the
  // back-off grow.
  const std::vector<Case> cases = {
      {"success", E{}, backoff_rule::Clear{}},
      {"not a contact", std::unexpected(DeliveryError{delivery_error::NotAContact{}}),
       backoff_rule::Clear{}},
      {"no device", std::unexpected(DeliveryError{delivery_error::NoDevice{}}),
       backoff_rule::Clear{}},
      {"retry after 0 counts as 1", std::unexpected(retry0), backoff_rule::After{1}},
      {"retry after 30", std::unexpected(refused(proto::StatusCode::retry_after_secs(30))),
       backoff_rule::After{30}},
      {"retry after is clamped",
       std::unexpected(refused(proto::StatusCode::retry_after_secs(9000))),
       backoff_rule::After{3600}},
      {"another status grows", std::unexpected(refused(proto::StatusCode::of(5))),
       backoff_rule::Grow{}},
      {"not before", std::unexpected(DeliveryError{delivery_error::NotBefore{1'700'000'100}}),
       backoff_rule::Until{1'700'000'100}},
      {"timeout grows", std::unexpected(DeliveryError{delivery_error::Timeout{}}),
       backoff_rule::Grow{}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sender_backoff_rule(c.outcome), c.rule) << c.name;
  }
}

// ---- events ------------------------------------------------------------------------------------

TEST(EngineEvents, NumbersAndConnectivityPinned) {
  // The numbers follow the order of the variant's alternatives, so a new event goes at the end;
  // inserting one in the middle would renumber those after it.
  const std::vector<std::pair<EngineEvent, int>> events = {
      {{engine_event::Status{}}, 0},
      {{engine_event::Expired{}}, 1},
      {{engine_event::Received{}}, 2},
      {{engine_event::ArchiveCopied{}}, 3},
      {{engine_event::ArchiveNotice{}}, 4},
      {{engine_event::Deleted{}}, 5},
      {{engine_event::OwnDeviceReached{}}, 6},
      {{engine_event::AccountDeleted{}}, 7},
      {{engine_event::Changed{}}, 8},
      {{engine_event::AppDataChanged{}}, 9},
      {{engine_event::HubChanged{}}, 10},
      {{engine_event::ReachForUnknownMessage{}}, 11},
      {{engine_event::ContactFrameDelivered{}}, 12},
      {{engine_event::ContactFramesDropped{}}, 13},
      {{engine_event::PresenceChanged{}}, 14},
      {{engine_event::ContactUpdated{}}, 15},
      {{engine_event::SendRateLimited{}}, 16}};
  // Fails when an event is added to the variant but not to the table, which would otherwise leave
  // its number unchecked.
  ASSERT_EQ(events.size(), std::variant_size_v<EngineEvent::Value>);
  for (const auto& [e, n] : events) EXPECT_EQ(e.number(), n);

  using P = net::PresenceEvent;
  EXPECT_EQ(connectivity_event_of(P{P::Connected{}}), ConnectivityEvent{connectivity::Online{}});
  // The 4 carried by the rejection does not survive: the result equals a plain Offline.
  EXPECT_EQ(connectivity_event_of(P{P::Rejected{4}}), ConnectivityEvent{connectivity::Offline{}});
  EXPECT_EQ(connectivity_event_of(P{P::Disconnected{}}),
            ConnectivityEvent{connectivity::Disconnected{}});
  UserDigest id{};
  id.fill(0x5A);
  const auto addr = proto::SocketAddress::v4({127, 0, 0, 1}, 4433);
  // Each field gets a distinct value, so one left out or put in the wrong place of the reach would
  // show. The token kind arrives as a plain number, Own as 2.
  const auto seen = connectivity_event_of(P{P::Peer{{addr},
                                                    std::string("https://relay.test/"),
                                                    proto::IpAddr::v4({10, 1, 2, 3}),
                                                    id,
                                                    net::TokenKind::Own}});
  EXPECT_EQ(seen.number(), 2);
  const auto& p = std::get<connectivity::PeerSeen>(seen.value);
  EXPECT_EQ(p.reach.direct, std::vector<proto::SocketAddress>{addr});
  EXPECT_EQ(p.reach.relay, std::optional<std::string>("https://relay.test/"));
  EXPECT_EQ(p.reach.address_hint, proto::IpAddr::v4({10, 1, 2, 3}));
  EXPECT_EQ(p.id, id);
  EXPECT_EQ(p.kind, 2);
  EXPECT_EQ(ConnectivityEvent{connectivity::Disconnected{}}.number(), 3);
}

// ---- the engine record
// ---------------------------------------------------------------------------

using testing::own_keys;

const std::string kPeerHandle = "alice.abcd-efgh-jkmn";
const std::string kOtherPeer = "bob.abcd-efgh-jkmn";

using testing::RecordingIndex;

class EngineTest : public MailStoreTest {
 protected:
  EngineHandle build(bool with_sync, std::shared_ptr<MessageIndex> index = {}) {
    const proto::DeviceId own = crypto::device_id(*own_keys());
    // Has to run before store_ is moved from below, since st() gives access to that store. With
    // sync the state gets the own device id and a recorder; without it both are empty.
    auto state = open_mail_state(st(), with_sync ? std::optional(own) : std::nullopt,
                                 with_sync ? SyncRecorder(record_one) : SyncRecorder{});
    if (!state) store::testing::fail_current_test("open_mail_state: " + describe(state.error()));
    EngineInputs in;
    in.clock = clock_;
    in.own_keys = own_keys();
    in.mail_state = std::make_shared<MailStateLock>(std::move(*state));
    // The store moves into a lock the engine shares, and the reset leaves the fixture without one.
    // A test can therefore build only one engine, and reaches the store through e->store
    // afterwards.
    in.store = std::make_shared<StoreLock>(std::move(*store_));
    store_.reset();
    in.index = std::move(index);
    in.admitted_relays = {"https://relay.test/"};
    auto e = make_delivery_engine(std::move(in));
    if (!e) store::testing::fail_current_test("make_delivery_engine");
    return *e;
  }
  template <class T>
  T run(rt::awaitable<T> a) {
    return rt::block_on(runtime_.handle(), std::move(a));
  }
  // Every event waiting on the receiver, by number.
  static std::vector<EngineEvent> drain(EngineEventReceiver& r) {
    std::vector<EngineEvent> out;
    for (;;) {
      // Does not wait: the first receive without an event ends the drain. Drained events are gone
      // from this receiver, so a later drain shows only what was sent in between.
      auto e = r.try_recv();
      if (!e) return out;
      out.push_back(std::move(*e));
    }
  }
  // Consumes the change notifier's stored wake-up: whether there was one.
  bool take_change(DeliveryEngine& e) {
    // The check comes first because waiting on a notifier with nothing stored would block the test
    // thread with no one left to signal it.
    if (!e.change.has_stored()) return false;
    e.change.notified_blocking();
    return true;
  }

  // The 999 ms are there to show that engine_now drops the fraction: it returns 1,700,000,000 and
  // does not round up.
  std::shared_ptr<rt::ManualTime> clock_ = std::make_shared<rt::ManualTime>(1'700'000'000'999);
  rt::Runtime runtime_{rt::workers(2)};
};

TEST_F(EngineTest, ConstructionReadsItsInputsOnce) {
  auto e = build(false);
  EXPECT_EQ(e->own_device, crypto::device_id(*own_keys()));
  EXPECT_EQ(engine_now(*e), 1'700'000'000u);
  EXPECT_EQ(e->config, engine_config_default());
  EXPECT_EQ(e->admitted_relays, std::vector<std::string>{"https://relay.test/"});
  EXPECT_EQ(e->key_set.get_blocking(), own_keys());
  {
    // The inner scope gives the read lock back before the test goes on with the engine.
    auto guard = run(engine_read_lock(*e));
    EXPECT_EQ(*guard, own_keys());
  }
  EXPECT_EQ(e->member_directory.get_blocking(), nullptr);
  // The blocking and the awaitable accessors work on the same slot: what one sets, the other
  // reads. A null pointer is a legal value and empties the slot again.
  e->member_text.set_blocking(std::make_shared<const proto::Bytes>(proto::Bytes{1, 2}));
  EXPECT_EQ(*run(e->member_text.get()), (proto::Bytes{1, 2}));
  run(e->member_text.set(nullptr));
  EXPECT_EQ(e->member_text.get_blocking(), nullptr);
  EXPECT_EQ(e->events.capacity(), 4096u);

  struct Missing {
    EngineInputError error;
    void (*drop)(EngineInputs&);
  };
  // Each case starts from a full set of required inputs and takes one away, so the error has to
  // name that one. The index and the relays are left out in each case and do not count as missing;
  // build() also makes engines with a null index.
  const std::vector<Missing> missing = {
      {EngineInputError::Clock, [](EngineInputs& i) { i.clock.reset(); }},
      {EngineInputError::OwnKeys, [](EngineInputs& i) { i.own_keys.reset(); }},
      {EngineInputError::MailState, [](EngineInputs& i) { i.mail_state.reset(); }},
      {EngineInputError::Store, [](EngineInputs& i) { i.store.reset(); }},
  };
  for (const auto& m : missing) {
    EngineInputs in;
    in.clock = clock_;
    in.own_keys = own_keys();
    // These are shared handles, so the reset in drop() lets go of the local one only and the
    // engine built above keeps its state and store.
    in.mail_state = e->mail_state;
    in.store = e->store;
    m.drop(in);
    auto r = make_delivery_engine(std::move(in));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), m.error);
  }
}

TEST_F(EngineTest, FirstReceiverLagsOnceThenReadsTheOldest) {
  auto e = build(false);
  // One event more than the channel's capacity of 4,096. Position 0 is pushed out, so the receiver
  // reports one skipped event and then continues at position 1.
  for (std::uint32_t i = 0; i < 4097; ++i) {
    send_event(*e, {engine_event::ArchiveCopied{{}, i}});
  }
  // Taken after the events were sent and still sees them: the engine holds this receiver from its
  // construction, so nothing sent during start-up is lost to the first taker unless the channel
  // overflows.
  auto first = take_first_receiver(*e);
  auto lag = run(first.recv());
  ASSERT_FALSE(lag);
  EXPECT_EQ(lag.error().kind, rt::BroadcastRecvError::Lagged);
  EXPECT_EQ(lag.error().skipped, 1u);
  auto oldest = run(first.recv());
  ASSERT_TRUE(oldest);
  EXPECT_EQ(oldest->get<engine_event::ArchiveCopied>()->position, 1u);

  // Every later taker subscribes afresh and sees nothing sent before.
  auto second = take_first_receiver(*e);
  auto later = subscribe(*e);
  EXPECT_FALSE(second.try_recv());
  EXPECT_FALSE(later.try_recv());
  // The channel is a broadcast: each receiver reads the event for itself, and one reading it does
  // not take it from the other.
  send_event(*e, {engine_event::AccountDeleted{proto::Bytes{7}}});
  EXPECT_EQ(second.try_recv()->get<engine_event::AccountDeleted>()->value, proto::Bytes{7});
  EXPECT_EQ(later.try_recv()->get<engine_event::AccountDeleted>()->value, proto::Bytes{7});
}

// The waits parked on a notifier now.
std::size_t waiting_on(rt::Notify& n) {
  // The waiter list changes as tasks park and wake on the runtime's threads, so it is walked under
  // the notifier's own mutex. The count is a snapshot that may be stale once the lock is released.
  std::lock_guard lock(n.mutex);
  std::size_t count = 0;
  for (auto* op = n.waiters.front(); op; op = op->next) ++count;
  return count;
}

TEST_F(EngineTest, NotifiersKeepOneWakeUpAndTheStopWakesEveryWaiter) {
  auto e = build(false);
  signal_change(*e);
  // The second signal merges with the first: however often a change is signalled while no one
  // waits, one wake-up is kept. A woken reader must therefore look at all changes and not count
  // signals.
  signal_change(*e);
  EXPECT_TRUE(take_change(*e));
  EXPECT_FALSE(take_change(*e));
  // The status, loop and change notifiers are separate, so these two calls leave the change
  // notifier, emptied just above, without a wake-up.
  notify_status_changed(*e);
  wake_delivery_loop(*e);
  EXPECT_TRUE(e->status.has_stored());
  EXPECT_TRUE(e->loop_wake.has_stored());
  EXPECT_FALSE(e->change.has_stored());

  std::atomic<int> woken{0};
  std::vector<rt::TaskHandle<void>> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.push_back(runtime_.spawn(
        "stop waiter", [](EngineHandle e, std::atomic<int>* n) -> rt::awaitable<void> {
          co_await e->loop_stop.notified();
          ++*n;
        }(e, &woken)));
  }
  // The stop must come after all three are parked. It wakes those waiting and stores a single
  // wake-up, so if two tasks arrived late, one would take the stored one and the other would wait
  // forever.
  ASSERT_TRUE(vantrel::testing::eventually([&] { return waiting_on(e->loop_stop) == 3; }));
  EXPECT_FALSE(e->stopping.load());
  stop_delivery_loop(*e);
  for (auto& w : waiters) EXPECT_TRUE(w.join_blocking().has_value());
  EXPECT_EQ(woken.load(), 3);
  EXPECT_TRUE(e->stopping.load());
  // One wake-up stays stored for a loop that read the flag before the stop and arms its wait
  // after it: that waiter returns at once.
  EXPECT_TRUE(e->loop_stop.has_stored());
  // Uses up the stored wake-up. Without one this task would never finish, and the join below would
  // hang.
  auto late = runtime_.spawn("late stop waiter", [](EngineHandle e) -> rt::awaitable<void> {
    co_await e->loop_stop.notified();
  }(e));
  EXPECT_TRUE(late.join_blocking().has_value());
}

// ---- the engine's store jobs
// ---------------------------------------------------------------------

OutboxEntry queued(const ItemId& id, std::vector<std::pair<std::string, proto::RecipientStatus>> rs,
                   bool active = true) {
  OutboxEntry entry;
  entry.record.message_id = id;
  // The content key marks a message as active; an inactive entry models one that is finished but
  // still in the outbox.
  if (active) entry.record.content_key = proto::ContentKey{};
  std::uint32_t index = 0;
  for (auto& [address, status] : rs) {
    proto::OutboxRecipient r;
    r.index = index++;
    // The result is dereferenced unchecked, so addresses passed to this helper must fit the
    // bounded string.
    r.address = *proto::BoundedString<proto::kOutboxAddressMaxLen>::copy(address);
    r.status = status;
    entry.recipients.push_back(std::move(r));
  }
  // reaches runs parallel to recipients: reaches[i] holds the fan-out state of recipients[i].
  // Tests index it directly, so both need the same length.
  entry.reaches.resize(entry.recipients.size());
  return entry;
}

std::vector<int> numbers(const std::vector<EngineEvent>& events) {
  std::vector<int> out;
  for (const auto& e : events) out.push_back(e.number());
  return out;
}

TEST_F(EngineTest, ApplyForgetsBroadcastsInOrderAndSignals) {
  auto e = build(true);
  // Deliberately unsorted: the Deleted events are expected in the order of the request, 3, 1, 2,
  // which a walk in id order would not give.
  const std::vector<ItemId> ids = {id_of(3), id_of(1), id_of(2)};
  {
    auto state = e->mail_state->lock_blocking();
    for (const auto& id : ids) state->outbox.emplace(id, queued(id, {{kPeerHandle, {}}}));
    // Not part of the removal, so it must be the one entry left at the end. The guard's scope
    // closes here because engine_apply needs the mail state itself.
    state->outbox.emplace(id_of(9), queued(id_of(9), {{kPeerHandle, {}}}));
  }
  auto events = take_first_receiver(*e);

  // An empty removal succeeds without a trace: no Changed event and no wake-up for the change
  // watcher.
  EXPECT_TRUE(run(engine_apply(e, {}, kRemovedByChange)).has_value());
  EXPECT_TRUE(drain(events).empty());
  EXPECT_FALSE(take_change(*e));

  ASSERT_TRUE(run(engine_apply(e, ids, kRemovedBySweep)).has_value());
  const auto got = drain(events);
  // One Changed (8) for the whole batch comes first, followed by one Deleted (5) for each id. This
  // is why the loop below reads got[i + 1].
  EXPECT_EQ(numbers(got), (std::vector<int>{8, 5, 5, 5}));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(*got[i + 1].get<engine_event::Deleted>(),
              (engine_event::Deleted{kRemovedBySweep, ids[i]}));
  }
  EXPECT_TRUE(take_change(*e));
  EXPECT_FALSE(take_change(*e));
  auto state = e->mail_state->lock_blocking();
  EXPECT_EQ(state->outbox.size(), 1u);
  EXPECT_TRUE(state->outbox.contains(id_of(9)));
}

TEST_F(EngineTest, JobOutcomesReachTheCallerAfterTheirEvents) {
  auto e = build(true);
  auto events = take_first_receiver(*e);

  // A job that recorded an op and then failed: Changed, then its error.
  auto failed = run(
      engine_job(e,
                 [](MailState&, store::Store&,
                    const StoreJobEnv& env) -> std::expected<std::uint64_t, DeliveryError> {
                   // The job's time is the engine clock in whole seconds, again without the 999
                   // ms.
                   EXPECT_EQ(env.now, 1'700'000'000u);
                   return std::unexpected(DeliveryError::storage(store::StoreError::not_found()));
                 }));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().number(), 11);
  EXPECT_EQ(numbers(drain(events)), std::vector<int>{8});
  // The watcher is woken although the job failed, so a failing job still makes it look at the
  // state.
  EXPECT_TRUE(take_change(*e));

  auto thrown = run(engine_job(
      e, [](MailState&, store::Store&, const StoreJobEnv&) -> std::expected<int, DeliveryError> {
        // An exception does not escape through the awaiting caller; it comes back as a TaskFailed
        // error, so callers have one error path to handle.
        throw std::runtime_error("stopped");
      }));
  ASSERT_FALSE(thrown);
  EXPECT_TRUE(thrown.error().is<delivery_error::TaskFailed>());

  // The own device id of every job is the engine's.
  auto own =
      run(engine_job(e,
                     [](MailState&, store::Store&,
                        const StoreJobEnv& env) -> std::expected<proto::DeviceId, DeliveryError> {
                       return env.own_device;
                     }));
  ASSERT_TRUE(own);
  EXPECT_EQ(*own, e->own_device);
}

TEST_F(EngineTest, AFailingIndexStillAnnouncesTheCommittedRemoval) {
  auto index = std::make_shared<RecordingIndex>();
  auto e = build(true, index);
  auto events = take_first_receiver(*e);
  // None of these ids is in the outbox. They still get their index deletes and Deleted events, so
  // both follow the list passed in and not what was found in memory.
  const std::vector<ItemId> ids = {id_of(1), id_of(2), id_of(3)};

  ASSERT_TRUE(run(engine_apply(e, ids, kRemovedByChange)).has_value());
  // The deletes go to the index one by one in list order, and a single write then closes the
  // batch.
  EXPECT_EQ(index->calls, (std::vector<std::string>{"delete 1", "delete 2", "delete 3", "write"}));
  EXPECT_EQ(numbers(drain(events)), (std::vector<int>{8, 5, 5, 5}));
  EXPECT_TRUE(take_change(*e));

  index->calls.clear();
  index->fail_delete_of = id_of(2);
  auto r = run(engine_apply(e, ids, kRemovedByChange));
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().is<delivery_error::SearchIndexError>());
  EXPECT_EQ(r.error().get<delivery_error::SearchIndexError>()->text, "index is read-only");
  // The index work stops at the first failure: id 3 is not tried and nothing is written. The
  // caller gets the index's error, yet the events are the same as in the run that succeeded,
  // because the removal itself stands.
  EXPECT_EQ(index->calls, (std::vector<std::string>{"delete 1", "delete 2"}));
  EXPECT_EQ(numbers(drain(events)), (std::vector<int>{8, 5, 5, 5}));
  EXPECT_TRUE(take_change(*e));
}

// Outbound work of a peer: a waiting or delivering recipient, or a delivered one whose fan-out
// to its other devices is still open. The reach retries are kept in memory only, so after a
// restart only these checks (the start-up's and the change watcher's) wake the sender for a
// message that reached one device of two.
TEST_F(EngineTest, FanoutAfterRestartCountsAsPeerOutboxWork) {
  auto e = build(false);
  struct Case {
    const char* name;
    proto::RecipientStatus status;
    bool active;
    bool reach_done;
    bool work;
  };
  // An active entry is work while its recipient is waiting or delivering, whatever its reach says,
  // or while a delivered or read one has its reach open. Expired and cancelled end the work even
  // with the reach open, and an entry without its content key is never work.
  const std::vector<Case> cases = {
      {"waiting", proto::RecipientWaiting{}, true, false, true},
      {"delivering", proto::RecipientDelivering{40}, true, false, true},
      {"delivered, reach done", proto::RecipientDelivered{5}, true, true, false},
      {"read, reach done", proto::RecipientRead{6}, true, true, false},
      {"delivered, reach not done", proto::RecipientDelivered{5}, true, false, true},
      {"read, reach not done", proto::RecipientRead{6}, true, false, true},
      {"expired", proto::RecipientExpired{}, true, false, false},
      {"cancelled", proto::RecipientCancelled{}, true, false, false},
      {"waiting, inactive entry", proto::RecipientWaiting{}, false, false, false},
      {"delivered, reach not done, inactive entry", proto::RecipientDelivered{5}, false, false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = e->mail_state->lock_blocking();
    // Each case reuses id 1, and emplace does not replace an existing entry, so without the clear
    // the later cases would test the first one again.
    state->outbox.clear();
    // The peer under test comes second, so that its status is looked up with its own reach,
    // reaches[1], and not with that of the first recipient. The other peer keeps a default status,
    // which counts as waiting.
    auto entry = queued(id_of(1), {{kOtherPeer, {}}, {kPeerHandle, c.status}}, c.active);
    entry.reaches[1].done = c.reach_done;
    state->outbox.emplace(id_of(1), std::move(entry));
    EXPECT_EQ(peer_has_outbox_work(*state, kPeerHandle), c.work);
    EXPECT_TRUE(peer_has_outbox_work(*state, kOtherPeer) == c.active);
    // The handle without its last letter must not match: addresses are compared whole and not by
    // prefix.
    EXPECT_FALSE(peer_has_outbox_work(*state, "alice.abcd-efgh-jkm"));
    // The change watcher's list of peers with pending outbound work agrees.
    auto store = e->store->lock_blocking();
    auto peers = pending_outbound_peers(*state, *store);
    ASSERT_TRUE(peers.has_value());
    const bool listed = std::find(peers->begin(), peers->end(), kPeerHandle) != peers->end();
    EXPECT_EQ(listed, c.work);
  }
}

// The peers with outbound work come from the outbox's index by address: each address once, in
// address order, whichever way the entries came in (the indexed `insert_or_assign`, or `emplace`,
// after which the index is rebuilt). Entries without their content key, and entries whose key was
// wiped in place after they were indexed, are no one's work; the walk stops when asked to.
TEST_F(EngineTest, OutboxWorkAddressesComeOnceEachFromTheIndex) {
  auto e = build(false);
  const std::string bob = "bob.1111-1111-1111";
  const std::string carol = "carol.2222-2222-2222";
  const std::string dave = "dave.3333-3333-3333";
  const std::string frank = "frank.4444-4444-4444";
  // Runs the same entries through both ways in, so the walk has to give one answer whether the
  // index was kept up on insertion or rebuilt.
  for (const bool indexed : {true, false}) {
    SCOPED_TRACE(indexed ? "insert_or_assign" : "emplace");
    auto state = e->mail_state->lock_blocking();
    state->outbox.clear();
    auto put = [&](const ItemId& id, OutboxEntry entry) {
      if (indexed) {
        state->outbox.insert_or_assign(id, std::move(entry));
      } else {
        state->outbox.emplace(id, std::move(entry));
      }
    };
    // Delivered, but with its reach still open, so frank counts as work through the fan-out rule
    // alone.
    auto open_fanout = queued(id_of(2), {{frank, proto::RecipientDelivered{5}}});
    // Carol stands before bob in this message and bob returns in message 3, so neither recipient
    // order nor repeats may show in the result.
    put(id_of(1), queued(id_of(1), {{carol, proto::RecipientDelivered{5}}, {bob, {}}}));
    put(id_of(2), std::move(open_fanout));
    put(id_of(3), queued(id_of(3), {{bob, proto::RecipientDelivering{40}}}));
    put(id_of(4), queued(id_of(4), {{carol, {}}}, false));
    put(id_of(5), queued(id_of(5), {{dave, {}}}));
    // Finished messages stay in the outbox without their key.
    for (std::uint8_t n = 10; n < 200; ++n) {
      put(id_of(n), queued(id_of(n), {{carol, proto::RecipientDelivered{5}}}, false));
    }
    // These two changes are made in place, after the entries went in. Carol's last open fan-out
    // closes and dave's only message loses its key, so the walk has to check the current entry and
    // not rely on what was true when it was indexed.
    state->outbox.at(id_of(1)).reaches[0].done = true;
    state->outbox.at(id_of(5)).record.content_key.reset();

    std::vector<std::string> seen;
    // Returning false asks for the next address, and a walk that no callback stops returns false
    // itself. Bob is left through messages 1 and 3 and frank through message 2; carol and dave
    // drop out.
    EXPECT_FALSE(find_outbox_work_address(*state, [&seen](std::string_view a) {
      seen.emplace_back(a);
      return false;
    }));
    EXPECT_EQ(seen, (std::vector<std::string>{bob, frank}));
    EXPECT_TRUE(peer_has_outbox_work(*state, bob));
    EXPECT_TRUE(peer_has_outbox_work(*state, frank));
    EXPECT_FALSE(peer_has_outbox_work(*state, carol));
    EXPECT_FALSE(peer_has_outbox_work(*state, dave));

    std::size_t calls = 0;
    // Returning true ends the walk at once: one call is made although two addresses have work, and
    // the result is true.
    EXPECT_TRUE(find_outbox_work_address(*state, [&calls](std::string_view) {
      ++calls;
      return true;
    }));
    EXPECT_EQ(calls, 1u);
  }
}

// ---- record codecs
// -------------------------------------------------------------------------------

Bytes hex_bytes(std::initializer_list<std::uint8_t> b) { return Bytes(b); }

proto::WireErrorKind wire_of(const proto::ProtoError& e) { return e.wire; }

TEST(EngineRecordCodecs, EdgesOfTheStoreRecords) {
  using proto::WireErrorKind;
  // FolderRef: index 9 is out of range, a user folder needs its id, a u32's fifth byte is 15 at
  // most.
  struct Bad {
    const char* name;
    Bytes bytes;
    WireErrorKind code;
  };
  const std::vector<Bad> folder_refs = {
      {"index 9", hex_bytes({9}), WireErrorKind::Custom},
      {"user folder without its id", hex_bytes({6}), WireErrorKind::UnexpectedEnd},
      {"fifth byte 16", hex_bytes({6, 0xFF, 0xFF, 0xFF, 0xFF, 0x10}), WireErrorKind::BadVarint},
  };
  for (const auto& b : folder_refs) {
    auto r = proto::decode_canonical<proto::FolderRef>(b.bytes);
    ASSERT_FALSE(r) << b.name;
    EXPECT_EQ(wire_of(r.error()), b.code) << b.name;
  }
  // The first four bytes after the index carry 7 bits each, 28 in total, and 0x0F fills the
  // remaining 4, which gives the largest u32. With 0x10 a 33rd bit would be set.
  EXPECT_EQ(
      *proto::decode_canonical<proto::FolderRef>(hex_bytes({6, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F})),
      proto::FolderRef::user(UINT32_MAX));

  // The mailbox meta: more than 1,000 folders or labels, or 200 entries in either list, is
  // refused although it decodes; so is one extra byte.
  const auto meta_with = [](auto change) {
    proto::MailboxMeta m;
    change(m);
    Bytes b{proto::kMailboxMetaFormat};
    auto body = proto::encode(m);
    if (!body) std::abort();
    b.insert(b.end(), body->begin(), body->end());
    return b;
  };
  // Each case goes over one limit by one and leaves the other lists empty, so a refusal can only
  // come from that limit.
  const std::vector<std::pair<const char*, Bytes>> metas = {
      {"1,001 folders", meta_with([](proto::MailboxMeta& m) {
         for (std::uint32_t i = 0; i < 1001; ++i) m.folders[i] = {"f", {}, {}};
       })},
      {"1,001 labels", meta_with([](proto::MailboxMeta& m) {
         for (std::uint32_t i = 0; i < 1001; ++i) m.labels[i] = {"l", {}, {}};
       })},
      {"201 templates", meta_with([](proto::MailboxMeta& m) { m.templates.resize(201); })},
      {"201 signatures", meta_with([](proto::MailboxMeta& m) { m.signatures.resize(201); })},
  };
  for (const auto& [name, bytes] : metas) EXPECT_FALSE(proto::decode_mailbox_meta(bytes)) << name;
  // Exactly at the limits for folders and templates together, which must be accepted: the bounds
  // are inclusive.
  const Bytes full = meta_with([](proto::MailboxMeta& m) {
    for (std::uint32_t i = 0; i < 1000; ++i) m.folders[i] = {"f", {}, {}};
    m.templates.resize(200);
  });
  EXPECT_TRUE(proto::decode_mailbox_meta(full));
  Bytes extra = full;
  extra.push_back(0);
  EXPECT_FALSE(proto::decode_mailbox_meta(extra));

  // The retention state: 101 rules are refused, a rule scope of 6 is out of range.
  proto::RetentionRecord retention;
  for (std::uint32_t i = 0; i < 101; ++i) retention.rules[i] = {};
  // Built by hand like the mailbox meta above, from the format byte and the plain encoding, to
  // test the limit on the decoding side.
  Bytes rules{proto::kRetentionFormat};
  auto body = proto::encode(retention);
  ASSERT_TRUE(body);
  rules.insert(rules.end(), body->begin(), body->end());
  EXPECT_FALSE(proto::decode_retention_record(rules));
  // The keys run from 0 to 100, so removing key 100 leaves 100 rules, the largest number that is
  // accepted.
  retention.rules.erase(100);
  ASSERT_TRUE(proto::encode_retention_record(retention));
  EXPECT_TRUE(proto::decode_retention_record(*proto::encode_retention_record(retention)));

  proto::RetentionRule rule;
  rule.scope = proto::ScopeTrash{};
  auto rule_bytes = proto::encode(rule);
  ASSERT_TRUE(rule_bytes);
  // The scope's index leads the rule's encoding, and trash is 5, the highest valid one. This check
  // makes sure that the byte raised to 6 below is that index and not some other field.
  ASSERT_EQ((*rule_bytes)[0], 5);
  (*rule_bytes)[0] = 6;
  auto bad_scope = proto::decode_canonical<proto::RetentionRule>(*rule_bytes);
  ASSERT_FALSE(bad_scope);
  EXPECT_EQ(wire_of(bad_scope.error()), WireErrorKind::Custom);
}

TEST(EngineRecordCodecs, ListCountsReserveOnlyWhatTheInputCanHold) {
  using proto::WireErrorKind;
  using Ids = proto::BoundedList<proto::Id16, 100>;
  // A count of 1,000,000 over a few bytes: the input ends, and nothing is reserved for it.
  const Bytes huge = hex_bytes({0xC0, 0x84, 0x3D, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  {
    // Made after the input, so that the input's own allocation is not measured. Reserving for the
    // claimed count would ask for some 16 MB; the largest single allocation has to stay under 1
    // KB.
    vantrel::testing::AllocProbe probe;
    auto r = proto::decode_canonical<Ids>(huge);
    ASSERT_FALSE(r);
    // The count is also over the bound of 100, but the missing input is what gets reported here.
    // The bound shows as Custom once the bytes are all there, as in the next case.
    EXPECT_EQ(wire_of(r.error()), WireErrorKind::UnexpectedEnd);
    EXPECT_LT(probe.largest(), 1024u);
  }
  // A count of 101 with the bytes for it: over the bound.
  Bytes over{101};
  over.resize(1 + 101 * 16, 0xAB);
  auto r = proto::decode_canonical<Ids>(over);
  ASSERT_FALSE(r);
  EXPECT_EQ(wire_of(r.error()), WireErrorKind::Custom);
  // The bound is inclusive: 100 ids with exactly 1,600 bytes behind the count decode.
  Bytes hundred{100};
  hundred.resize(1 + 100 * 16, 0xAB);
  EXPECT_TRUE(proto::decode_canonical<Ids>(hundred));
}

}  // namespace
}  // namespace vantrel::mail
