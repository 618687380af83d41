// Contacts' status: the status table's rules over one table of cases, and on an engine with a real
// store and contacts with real keys: the status task's events, the audience handed to presence,
// the peer status update, presence reports and the status workers they start.

#include "vantrel/runtime/asio.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/contact_builders.hpp"
#include "support/mail_fixture.hpp"
#include "support/manual_engine.hpp"
#include "vantrel/mail/delivery/change_watch.hpp"
#include "vantrel/mail/delivery/connections.hpp"
#include "vantrel/mail/delivery/contact_view.hpp"
#include "vantrel/mail/delivery/engine.hpp"
#include "vantrel/mail/delivery/engine_peers.hpp"
#include "vantrel/mail/delivery/peer_admission.hpp"
#include "vantrel/mail/delivery/peer_tables.hpp"
#include "vantrel/mail/delivery/status.hpp"
#include "vantrel/mail/delivery/status_task.hpp"
#include "vantrel/mail/store/outbox_queue.hpp"
#include "vantrel/mail/store/sessions.hpp"
#include "vantrel/net/connection.hpp"
#include "vantrel/net/endpoint.hpp"
#include "vantrel/net/presence.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/runtime/select.hpp"
#include "vantrel/runtime/time.hpp"
#include "vantrel/testing/delivery_world.hpp"
#include "vantrel/testing/engine_keys.hpp"
#include "vantrel/testing/eventually.hpp"
#include "vantrel/testing/key_accounts.hpp"
#include "vantrel/testing/memory_transport.hpp"

namespace vantrel::mail {
namespace {

using namespace std::chrono_literals;
using testing::id_of;
using testing::KeyAccount;
using vantrel::testing::eventually;

// ---- the table ----------------------------------------------------------------------------------

constexpr ContactStatus kUnknown{};
constexpr ContactStatus online() { return {PresenceState::Online, std::nullopt}; }
ContactStatus offline(std::optional<std::uint64_t> seen) { return {PresenceState::Offline, seen}; }

// One step of a case: evidence, then a tick at `at` and the status seen then.
struct Step {
  enum Kind { Tick, Announce, Seen, Connect, Online, Offline, Shorten, Track, Untrack } kind;
  std::uint64_t at = 0;
  ContactStatus expect{};
  std::optional<StatusWake> wake{};  // checked when given
  bool connected = false;            // the input's live connection during the tick
  bool extra = false;                // Shorten's extra time
};

struct TableCase {
  const char* name;
  StatusInput input;
  std::vector<Step> steps;
};

TEST(StatusTable, EvidenceAndTimeGiveTheState) {
  const StatusInput watched{"bob", false, false, true};
  const StatusWake none{};
  const std::vector<TableCase> cases = {
      {"tracking off: unknown and no wake",
       watched,
       {{Step::Online, 0},
        {Step::Announce, 1000},
        {Step::Tick, 1000, kUnknown, none},
        {Step::Seen, 1001},
        {Step::Tick, 2000, kUnknown, none}}},
      {"on hold: unknown whatever the evidence",
       {"bob", false, true, true},
       {{Step::Track}, {Step::Online, 0}, {Step::Announce, 1000}, {Step::Tick, 1000, kUnknown}}},
      {"not watched: unknown",
       {"bob", false, false, false},
       {{Step::Track}, {Step::Online, 0}, {Step::Announce, 1000}, {Step::Tick, 1000, kUnknown}}},
      {"announced at 1,000: online through 1,599, then offline with the last tick seen",
       watched,
       {{Step::Track},
        {Step::Online, 0},
        {Step::Announce, 1000},
        {Step::Tick, 1000, online(), StatusWake{true, 1600}},
        {Step::Tick, 1300, online(), StatusWake{true, 1600}},
        {Step::Tick, 1599, online(), StatusWake{true, 1600}},
        {Step::Tick, 1600, offline(1599), none},
        {Step::Tick, 5000, offline(1599), none}}},
      {"announced and never ticked: last seen is the announcement",
       watched,
       {{Step::Track},
        {Step::Online, 0},
        {Step::Announce, 1000},
        {Step::Tick, 1700, offline(1000)}}},
      {"connected stays online, lapses on the first tick without it",
       watched,
       {{Step::Track},
        {Step::Online, 0},
        {Step::Announce, 1000},
        {Step::Connect, 1010},
        {Step::Tick, 1500, online(), none, true},
        {Step::Tick, 2500, online(), none, true},
        {Step::Tick, 2600, offline(2500), none}}},
      {"activity at 1,000, online since 900: wake at 1,015, then unknown",
       watched,
       {{Step::Track},
        {Step::Online, 900},
        {Step::Seen, 1000},
        {Step::Tick, 1000, offline(std::nullopt), StatusWake{true, 1015}},
        {Step::Tick, 1015, kUnknown, none},
        {Step::Tick, 1200, kUnknown, none},
        {Step::Announce, 1300},
        {Step::Tick, 1300, online(), StatusWake{true, 1900}}}},
      {"within 5 s of coming online: unknown, not offline",
       watched,
       {{Step::Track},
        {Step::Online, 1000},
        {Step::Tick, 1003, kUnknown, StatusWake{true, 1005}},
        {Step::Tick, 1005, offline(std::nullopt), none},
        {Step::Offline},
        {Step::Tick, 1100, kUnknown, none}}},
      {"the worker's deadline shortens the grace; an earlier one stays",
       watched,
       {{Step::Track},
        {Step::Online, 0},
        {Step::Announce, 1000},
        {Step::Shorten, 1010, {}, {}, false, true},  // 1,030
        {Step::Shorten, 1020, {}, {}, false, true},  // 1,040: the earlier stays
        {Step::Tick, 1029, online(), StatusWake{true, 1030}},
        {Step::Tick, 1030, offline(1029), none}}},
      {"a connected announcement is not shortened",
       watched,
       {{Step::Track},
        {Step::Online, 0},
        {Step::Announce, 1000},
        {Step::Connect, 1001},
        {Step::Shorten, 1002},
        {Step::Tick, 1003, online(), none, true}}},
      {"tracking turned off forgets the evidence",
       watched,
       {{Step::Track},
        {Step::Online, 0},
        {Step::Announce, 1000},
        {Step::Untrack},
        {Step::Track},
        {Step::Tick, 1001, offline(std::nullopt)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StatusTable t;
    for (const Step& s : c.steps) {
      switch (s.kind) {
        case Step::Track:
          set_status_tracking(t, true);
          break;
        case Step::Untrack:
          set_status_tracking(t, false);
          break;
        case Step::Online:
          status_mark_online(t, s.at);
          break;
        case Step::Offline:
          status_mark_offline(t);
          break;
        case Step::Announce:
          status_mark_announced(t, c.input.address, s.at);
          break;
        case Step::Seen:
          status_mark_seen(t, c.input.address, s.at);
          break;
        case Step::Connect:
          status_mark_connected(t, c.input.address, s.at);
          break;
        case Step::Shorten:
          status_shorten_grace(t, c.input.address, s.at, s.extra);
          break;
        case Step::Tick: {
          StatusInput in = c.input;
          in.connected = s.connected;
          const StatusInput one[] = {in};
          const StatusWake w = status_tick(t, one, s.at);
          if (s.wake) {
            EXPECT_EQ(w, *s.wake) << "at " << s.at;
          }
          EXPECT_EQ(status_of(t, in, s.at), s.expect) << "at " << s.at;
          break;
        }
      }
    }
  }
}

TEST(StatusTable, ChangesAreReportedOnceAndRemovedContactsForgottenSilently) {
  StatusTable t;
  set_status_tracking(t, true);
  status_mark_online(t, 0);
  const std::vector<StatusInput> both = {{"a", false, false, true}, {"b", false, false, true}};
  status_mark_announced(t, "a", 100);
  auto first = status_changes(t, both, 100);
  EXPECT_EQ(first.changes,
            (std::vector<StatusChange>{{std::nullopt, "a", 0}, {std::nullopt, "b", 1}}));
  EXPECT_EQ(first.wake, (StatusWake{true, 700}));
  EXPECT_TRUE(status_changes(t, both, 101).changes.empty());  // nothing new
  // "a" leaves the contacts: no change record, and it is forgotten.
  const std::vector<StatusInput> only_b = {both[1]};
  EXPECT_TRUE(status_changes(t, only_b, 102).changes.empty());
  EXPECT_FALSE(t.reported.contains("a"));
  EXPECT_FALSE(t.entries.contains("a"));
  // Hiding keeps what was reported: the next change is computed against it.
  set_status_tracking(t, false);
  EXPECT_EQ(status_changes(t, only_b, 103).changes,
            (std::vector<StatusChange>{{std::nullopt, "b", 2}}));
  EXPECT_EQ(status_compute(t, only_b, 104),
            (std::vector<std::pair<ContactStatus, std::string>>{{kUnknown, "b"}}));
}

// ---- on an engine ------------------------------------------------------------------------------

// A real store and engine on manual time. Contacts: bob (watched, two devices), carol (watched,
// blocked) and erin, whose contact record the rebuild skips (its text is not the book's).
class StatusEngineTest : public testing::ManualEngineTest {
 protected:
  static void SetUpTestSuite() {
    bob_ = new KeyAccount(KeyAccount::make("bob", 2));
    carol_ = new KeyAccount(KeyAccount::make("carol", 1));
  }
  static void TearDownTestSuite() {
    delete bob_;
    delete carol_;
  }
  static const KeyAccount& bob() { return *bob_; }
  static const KeyAccount& carol() { return *carol_; }

  void SetUp() override {
    ManualEngineTest::SetUp();
    erin_ = testing::address_of("erin", 7);
  }

  // Builds the engine; sessions and queued items written before go with the store.
  void build(bool with_presence, bool dial_on_presence = true) {
    ContactKeyBook book;
    book.emplace(bob().handle, bob().key_entry(bob().list(1, {0, 1}), {0, 1}));
    book.emplace(carol().handle, carol().key_entry(carol().list(1, {0}), {0}));
    book.emplace("erin", testing::key_entry(testing::address_of("erin", 8), 0xE0, 1));
    ContactsState state;
    proto::ContactRecord watched;
    watched.pair_secret = proto::WipedArray<32>(proto::Digest32{0x77});
    state.contacts.emplace(bob().text, watched);
    state.contacts.emplace(carol().text, watched);
    state.contacts.emplace(erin_, watched);  // not the book entry's text: skipped
    state.book.blocked.insert(carol().text);
    build_engine(book, state, [&](EngineInputs& in) {
      if (with_presence) in.presence = feed_.handle();
      in.config.dial_on_presence = dial_on_presence;
    });
  }

  StatusTable& table() { return connection_state(*engine_).status; }
  // Read under the status lock: workers write the table from the runtime's threads.
  std::optional<std::uint64_t> until_of(const std::string& address) {
    std::lock_guard lock(connection_state(*engine_).status_mutex);
    const auto it = table().entries.find(address);
    return it == table().entries.end() ? std::nullopt : it->second.until;
  }
  bool no_entries() {
    std::lock_guard lock(connection_state(*engine_).status_mutex);
    return table().entries.empty();
  }
  void track(bool on) {
    std::lock_guard lock(connection_state(*engine_).status_mutex);
    set_status_tracking(table(), on);
  }
  std::optional<net::PresenceCommand> next_command() { return run(feed_.next_command(0s)); }
  std::vector<StatusChange> presence_events() {
    std::vector<StatusChange> out;
    while (auto e = events_->try_recv()) {
      if (const auto* p = e->get<engine_event::PresenceChanged>()) out.push_back(p->change);
    }
    return out;
  }

  static KeyAccount* bob_;
  static KeyAccount* carol_;
  std::string erin_;
};
KeyAccount* StatusEngineTest::bob_ = nullptr;
KeyAccount* StatusEngineTest::carol_ = nullptr;

TEST_F(StatusEngineTest, PeerStatusUpdateKeepsWhatTheBookListsAndTellsPresence) {
  const Id16 removed_device = id_of(0xD0);
  const proto::DeviceId erin_device =
      testing::key_entry(erin_, 0xE0, 1).device_list.devices[0].device_id;
  for (const auto& d : {bob().id(0), erin_device, removed_device}) {
    write_rows({{tables::kSession.name, d, proto::Bytes{1}}});
  }
  // Mail queued for erin, one copy for her device.
  OutboxMap outbox;
  QueuedRecipient r{erin_, {}, 0};
  r.copies.push_back({erin_device, {}, 5});
  PreparedEnvelope sealed;
  sealed.envelope.message_id = id_of(0x51);
  sealed.envelope.sealed_content =
      *proto::BoundedBytes<proto::kOutboxMaxSealedContent>::from(proto::Bytes(64, 0x5C));
  sealed.content_key = proto::ContentKey(std::array<std::uint8_t, 32>{4});
  const std::vector<QueuedRecipient> rs{r};
  ASSERT_TRUE(queue_outbox_message(outbox, st(), sealed, rs, {}, 1000, 86400));
  build(true);
  track(true);

  run(peer_status_update(engine_));
  // The watch list first: bob (erin was skipped, carol is blocked), then the audience: bob only.
  auto watch = next_command();
  ASSERT_TRUE(watch);
  const auto* list = std::get_if<net::PresenceCommand::SetWatchList>(&watch->command);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->peers.size(), 1u);
  EXPECT_EQ(list->peers[0]->id, bob().digest);
  auto audience = next_command();
  ASSERT_TRUE(audience);
  const auto* peers = std::get_if<net::PresenceCommand::SetWatchTokenPeers>(&audience->command);
  ASSERT_TRUE(peers);
  EXPECT_EQ(peers->peers, (net::PresenceIdSet{bob().digest}));
  EXPECT_FALSE(next_command());
  EXPECT_TRUE(engine_->status.has_stored());
  EXPECT_TRUE(engine_->change.has_stored());

  // Erin's session and queued copy stay; the device no book entry lists loses its session.
  {
    auto store = engine_->store->lock_blocking();
    auto sessions = list_session_peers(*store);
    ASSERT_TRUE(sessions);
    std::vector<proto::DeviceId> expected{bob().id(0), erin_device};
    std::sort(expected.begin(), expected.end());
    std::vector<proto::DeviceId> got = *sessions;
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expected);
  }
  {
    auto state = engine_->mail_state->lock_blocking();
    EXPECT_EQ(state->outbox.at(id_of(0x51)).recipients.at(0).devices.size(), 1u);
  }

  // Hidden, the audience is absent.
  track(false);
  run(status_presence_update(engine_));
  auto hidden = next_command();
  ASSERT_TRUE(hidden);
  const auto* none = std::get_if<net::PresenceCommand::SetWatchTokenPeers>(&hidden->command);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->peers);
}

TEST_F(StatusEngineTest, WithoutPresenceNothingIsSentAndTheRestRuns) {
  const Id16 removed_device = id_of(0xD0);
  write_rows({{tables::kSession.name, removed_device, proto::Bytes{1}}});
  build(false);
  run(peer_status_update(engine_));
  EXPECT_FALSE(next_command());
  EXPECT_TRUE(engine_->status.has_stored());
  auto store = engine_->store->lock_blocking();
  EXPECT_TRUE(list_session_peers(*store)->empty());
  EXPECT_EQ(label_keyed_lookup(*engine_->peer_tables, bob().text)->devices.size(), 2u);
}

TEST_F(StatusEngineTest, TheStatusTaskReportsChangesAndWakesWhenTheGraceEnds) {
  build(false, false);
  run(peer_status_update(engine_));
  track(true);
  const std::uint64_t t0 = engine_now(*engine_);
  {
    std::lock_guard lock(connection_state(*engine_).status_mutex);
    status_mark_online(table(), t0 - 100);
  }
  on_runtime([&] { publish_status_snapshot(engine_, bob().text, 4); });
  // The wake-up stored by the calls above is taken first, so the task's first step is its only
  // one before the deadline.
  run(rt::with_timeout(engine_->status.notified(), 0s));
  auto task = runtime_.spawn("status_task", status_task(engine_));
  // Bob online (carol, blocked, is not watched: unknown, as before); then the task sleeps until
  // bob's announcement lapses.
  ASSERT_TRUE(eventually([&] { return time_->pending_timers() == 1; }));
  EXPECT_EQ(presence_events(), (std::vector<StatusChange>{{std::nullopt, bob().text, 0}}));
  time_->advance(599s);
  ASSERT_TRUE(eventually([&] { return time_->pending_timers() == 1; }));
  EXPECT_TRUE(presence_events().empty());
  time_->advance(1s);
  // The announcement lapses; bob was last seen at the last tick inside the grace period.
  std::vector<StatusChange> lapsed;
  ASSERT_TRUE(eventually([&] {
    for (auto& c : presence_events()) lapsed.push_back(std::move(c));
    return !lapsed.empty();
  }));
  EXPECT_EQ(lapsed, (std::vector<StatusChange>{{t0, bob().text, 1}}));
  task.abort();
}

TEST_F(StatusEngineTest, StatusWaitSleepsAtLeastASecondAndOnlyForTheNotifierWithoutDeadline) {
  build(false);
  auto no_deadline = runtime_.spawn("wait", status_wait(engine_.get(), std::nullopt));
  auto past = runtime_.spawn("wait", status_wait(engine_.get(), time_->now() + 1s));
  ASSERT_TRUE(eventually([&] { return time_->pending_timers() == 1; }));
  time_->advance(1s);
  EXPECT_EQ(rt::block_on(runtime_.handle(), past.join()).value(), StatusWaitEnd::Deadline);
  time_->advance(3600s);
  notify_status_changed(*engine_);
  EXPECT_EQ(rt::block_on(runtime_.handle(), no_deadline.join()).value(), StatusWaitEnd::Notified);
}

TEST_F(StatusEngineTest, PresenceReportsStartOneWorkerAndOnlyWhileShown) {
  build(false);
  run(peer_status_update(engine_));
  // Hidden: an announcement is recorded nowhere and dials nobody.
  on_runtime([&] { publish_status_snapshot(engine_, bob().text, 3); });
  EXPECT_EQ(status_workers_running(*engine_), 0u);
  EXPECT_TRUE(no_entries());

  track(true);
  // Our identity value is higher than bob's: the worker waits 5 s before it dials. Two reports in
  // quick succession start one worker; a report that only saw a contact (kind 1) starts none.
  UserDigest higher;
  higher.fill(0xFF);
  set_own_user_digest(*engine_, higher);
  on_runtime([&] {
    publish_status_snapshot(engine_, bob().text, 3);
    publish_status_snapshot(engine_, bob().text, 4);
    publish_status_snapshot(engine_, carol().text, 1);
  });
  ASSERT_TRUE(eventually([&] { return time_->pending_timers() == 1; }));
  EXPECT_EQ(status_workers_running(*engine_), 1u);
  const std::uint64_t now = engine_now(*engine_);
  time_->advance(4s);
  EXPECT_EQ(status_workers_running(*engine_), 1u);
  time_->advance(1s);
  ASSERT_TRUE(eventually([&] { return status_workers_running(*engine_) == 0; }));
  // Nothing to dial: the announcement lapses now, without extra time for the later side.
  EXPECT_EQ(until_of(bob().text), now + 5);

  // The lower identity dials at once (no timer) and keeps 20 s of grace.
  UserDigest lower{};
  set_own_user_digest(*engine_, lower);
  on_runtime([&] { publish_status_snapshot(engine_, bob().text, 3); });
  ASSERT_TRUE(eventually([&] { return status_workers_running(*engine_) == 0; }));
  EXPECT_EQ(time_->pending_timers(), 0u);
  EXPECT_EQ(until_of(bob().text), now + 5 + 20);
}

// ---- hiding the own status ------------------------------------------------------------------

// Engine A on the in-memory seam with its accept loop; bob and dave are contacts, and each of
// them and one own device dials A from an endpoint bound with the device's own key.
class StatusHidingTest : public StatusEngineTest {
 protected:
  static void SetUpTestSuite() {
    StatusEngineTest::SetUpTestSuite();
    dave_ = new KeyAccount(KeyAccount::make("dave", 1));
    own_ = new crypto::DeviceKeySet(crypto::generate_device_key_set(testing::kKeyT0).value());
  }
  static void TearDownTestSuite() {
    delete dave_;
    delete own_;
    StatusEngineTest::TearDownTestSuite();
  }

  void SetUp() override {
    StatusEngineTest::SetUp();
    hub_ = std::make_unique<vantrel::testing::MemoryHub>(
        runtime_.handle().io_context().get_executor());
    a_ = bind(vantrel::testing::endpoint_seed(1));
    ContactKeyBook book;
    book.emplace(bob().handle, bob().key_entry(bob().list(1, {0}), {0}));
    book.emplace(dave_->handle, dave_->key_entry(dave_->list(1, {0}), {0}));
    ContactsState state;
    state.contacts.emplace(bob().text, proto::ContactRecord{});
    state.contacts.emplace(dave_->text, proto::ContactRecord{});
    build_engine(book, state, [&](EngineInputs& in) {
      in.endpoint = std::make_shared<const net::Endpoint>(a_);
      in.presence = feed_.handle();
    });
    run(refresh_contact_directory(engine_));
    auto own = std::make_shared<PeerDevice>();
    own->identity = own_->identity.public_key();
    own->device_id = crypto::device_id(*own_);
    own->node_key = node_key_of(own->identity);
    ASSERT_TRUE(set_own_devices(*engine_->peer_tables, {own}));
    accept_ = runtime_.spawn("accept", accept_loop(engine_));
    bob_end_ = bind(seed_of(bob().devices[0]));
    dave_end_ = bind(seed_of(dave_->devices[0]));
    own_end_ = bind(seed_of(*own_));
  }
  void TearDown() override {
    accept_.abort();
    for (auto& e : endpoints_) run(net::close_endpoint(e));
    StatusEngineTest::TearDown();
  }
  static std::array<std::uint8_t, 32> seed_of(const crypto::DeviceKeySet& d) {
    std::array<std::uint8_t, 32> seed{};
    std::copy_n(d.identity.seeds().data(), 32, seed.begin());
    return seed;
  }
  net::Endpoint bind(std::array<std::uint8_t, 32> seed) {
    net::EndpointEnvironment env;
    env.binder = hub_->binder();
    env.clock = std::make_shared<proto::ManualClock>();
    auto e = run(net::bind_endpoint(vantrel::testing::loopback_options(), seed,
                                    std::make_shared<vantrel::testing::AdmitEveryone>(),
                                    std::move(env)));
    if (!e) store::testing::fail_current_test("bind_endpoint");
    endpoints_.push_back(*e);
    return *e;
  }
  // `from` (transport key `key`) dials A; answers its side of the connection once A registered
  // an open one for the key.
  net::Connection dial(const net::Endpoint& from, const NodeKey& key) {
    auto c = run(net::open_connection(from, net::endpoint_own_addr(a_)));
    if (!c) store::testing::fail_current_test("open_connection");
    if (!eventually([&] {
          auto live = live_connection_for(*engine_, {key});
          return live && !net::connection_close_state(*live);
        })) {
      store::testing::fail_current_test("registered");
    }
    return *c;
  }
  static NodeKey key_of(const crypto::DeviceKeySet& d) {
    return node_key_of(d.identity.public_key());
  }

  static KeyAccount* dave_;
  static crypto::DeviceKeySet* own_;
  std::unique_ptr<vantrel::testing::MemoryHub> hub_;
  std::vector<net::Endpoint> endpoints_;
  net::Endpoint a_, bob_end_, dave_end_, own_end_;
  rt::TaskHandle<void> accept_;
};
KeyAccount* StatusHidingTest::dave_ = nullptr;
crypto::DeviceKeySet* StatusHidingTest::own_ = nullptr;

TEST_F(StatusHidingTest, HidingClosesIdleContactConnectionsNowAndOnceMore20SecondsLater) {
  run(publish_status(engine_, true));
  const net::Connection to_bob = dial(bob_end_, key_of(bob().devices[0]));
  const net::Connection dave = dial(dave_end_, key_of(dave_->devices[0]));
  const net::Connection own = dial(own_end_, key_of(*own_));
  // The accept loop started each contact's sender; once they ended, a delivery to dave is
  // under way.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(engine_->sender_mutex);
    return engine_->senders.empty();
  }));
  {
    std::lock_guard lock(engine_->sender_mutex);
    engine_->senders[dave_->text] = false;
  }
  const auto connected = [&](const std::string& address) {
    for (const auto& in : status_contact_list(*engine_)) {
      if (in.address == address) return in.connected;
    }
    return false;
  };
  EXPECT_TRUE(connected(bob().text));
  EXPECT_TRUE(connected(dave_->text));
  run(publish_status(engine_, false));
  // Bob's idle connection is closed with notice 0; dave's and the own device's stay.
  ASSERT_TRUE(eventually([&] { return net::connection_close_state(to_bob); }));
  ASSERT_TRUE(eventually([&] { return registered_connections(*engine_) == 2; }));
  EXPECT_FALSE(net::connection_close_state(dave));
  EXPECT_FALSE(net::connection_close_state(own));
  EXPECT_FALSE(connected(bob().text));
  EXPECT_TRUE(connected(dave_->text));

  // A connection bob opens within the 20 s goes at the re-check.
  const net::Connection again = dial(bob_end_, key_of(bob().devices[0]));
  // The re-check sleeps 20 s from its start; time moves on a second at a time until it ran.
  ASSERT_TRUE(eventually([&] {
    time_->advance(1s);
    return net::connection_close_state(again);
  }));
  EXPECT_FALSE(net::connection_close_state(dave));

  // Hiding again closes nothing and starts no re-check.
  ASSERT_TRUE(eventually([&] { return registered_connections(*engine_) == 2; }));
  const net::Connection third = dial(bob_end_, key_of(bob().devices[0]));
  const std::size_t timers = time_->pending_timers();
  run(publish_status(engine_, false));
  EXPECT_EQ(time_->pending_timers(), timers);
  time_->advance(20s);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(net::connection_close_state(third));
}

TEST_F(StatusHidingTest, TheAnnouncerAnnouncesOnlyAChangedReachAndOnlyOnceReady) {
  const PeerReach current = own_reach_record(a_);
  auto announced = [&]() -> std::optional<PeerReach> {
    while (auto c = next_command()) {
      if (const auto* a = std::get_if<net::PresenceCommand::SetAnnounce>(&c->command)) {
        return PeerReach{a->record.addrs, a->record.relay, a->record.observed};
      }
    }
    return std::nullopt;
  };
  run(announce_if_changed(engine_, current));
  EXPECT_EQ(announced(), std::nullopt);  // the same addresses, relay and hint

  std::vector<PeerReach> different;
  PeerReach reordered = current;
  reordered.direct.insert(reordered.direct.begin(), proto::SocketAddress{});
  different.push_back(reordered);
  if (current.direct.size() >= 2) {
    reordered = current;
    std::reverse(reordered.direct.begin(), reordered.direct.end());
    different.push_back(reordered);
  }
  PeerReach relay = current;
  relay.relay = "https://relay.test/";
  different.push_back(relay);
  PeerReach hinted = current;
  hinted.address_hint = proto::IpAddr::v4({192, 0, 2, 1});
  different.push_back(hinted);
  for (const PeerReach& start : different) {
    run(announce_if_changed(engine_, start));
    EXPECT_EQ(announced(), current);
  }

  // The endpoint has no home relay, so it never gets ready: nothing is announced.
  auto task = runtime_.spawn("announce", presence_announce_task(engine_, relay));
  time_->advance(3'600s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(announced(), std::nullopt);
  task.abort();
}

}  // namespace
}  // namespace vantrel::mail
