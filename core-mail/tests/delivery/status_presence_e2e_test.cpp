// Two accounts that show their status see each other through the presence service (our double
// on 127.0.0.1): each engine runs the presence client, its delivery loop and status task; after
// one account hides its status the other stops seeing it online once the grace ends, and the
// hidden side starts no dial.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/mail_fixture.hpp"
#include "vantrel/mail/delivery/connections.hpp"
#include "vantrel/mail/delivery/delivery_loop.hpp"
#include "vantrel/mail/delivery/engine.hpp"
#include "vantrel/mail/delivery/engine_peers.hpp"
#include "vantrel/mail/delivery/status_task.hpp"
#include "vantrel/net/presence.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/runtime/time.hpp"
#include "vantrel/testing/engine_keys.hpp"
#include "vantrel/testing/eventually.hpp"
#include "vantrel/testing/key_accounts.hpp"
#include "vantrel/testing/presence_double.hpp"
#include "vantrel/testing/store_fixture.hpp"

namespace vantrel::mail {
namespace {

using namespace std::chrono_literals;
using testing::KeyAccount;
using vantrel::testing::eventually;

// Noon of a day, so one rendezvous epoch is in use.
constexpr std::uint64_t kNoon = 19'700 * 86'400ull + 43'200;

struct Side {
  std::shared_ptr<KeyAccount> account;
  std::filesystem::path dir;
  EngineHandle engine;
  std::optional<EngineEventReceiver> events;
  std::vector<rt::TaskHandle<void>> tasks;
  std::vector<StatusChange> seen;  // presence changes received so far
};

class StatusPresenceE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    a_.account = std::make_shared<KeyAccount>(KeyAccount::make("alice", 1));
    b_.account = std::make_shared<KeyAccount>(KeyAccount::make("bob", 1));
    start(a_, *b_.account, true);
    start(b_, *a_.account, false);
  }
  void TearDown() override {
    for (Side* s : {&a_, &b_}) {
      for (auto& t : s->tasks) t.abort();
      stop_delivery_loop(*s->engine);
    }
    for (Side* s : {&a_, &b_}) {
      s->tasks.clear();
      s->engine.reset();
    }
    runtime_.reset();
    std::error_code ec;
    for (Side* s : {&a_, &b_}) std::filesystem::remove_all(s->dir, ec);
  }

  // The side's engine over a store of its own, its contact book naming `other` with the pair's
  // shared watch key, its presence client on the double, its delivery loop and status task.
  void start(Side& side, const KeyAccount& other, bool dial_on_presence) {
    side.dir = store::testing::make_temp_dir();
    std::array<std::uint8_t, 32> key{};
    key.fill(0x42);
    const auto master = crypto::Key32::take(key);
    auto opened = store::open_store(side.dir, master.view());
    ASSERT_TRUE(opened);
    std::optional<store::Store> st(std::move(*opened));
    ContactKeyBook book;
    book.emplace(other.handle, other.key_entry(other.list(1, {0}), {0}));
    ContactsState state;
    proto::ContactRecord record;
    record.pair_secret =
        proto::WipedArray<32>(proto::Digest32{0x5A, 0x17});  // the watch key both sides agreed
    state.contacts.emplace(other.text, record);
    ASSERT_TRUE(save_contact_book(*st, book, state));
    auto contacts = load_contact_view(*st);
    ASSERT_TRUE(contacts);
    auto presence = std::make_shared<net::PresenceHandle>(net::start_presence(
        runtime_->handle(), *net::presence_config_new(side.account->digest, {1, 2, 3}),
        net::presence_ws_connector(double_.url(), nullptr, net::TlsTrust::system()), time_,
        std::make_shared<crypto::DeterministicRandomSource>(side.account->digest[0])));
    EngineInputs in = testing::engine_inputs(
        st, time_, std::make_shared<const crypto::DeviceKeySet>(side.account->devices[0]));
    in.contacts = std::move(*contacts);
    in.presence = presence;
    in.config.dial_on_presence = dial_on_presence;
    side.engine = make_delivery_engine(std::move(in)).value();
    side.events.emplace(take_first_receiver(*side.engine));
    set_own_user_digest(*side.engine, side.account->digest);
    const rt::Handle h = runtime_->handle();
    std::optional<rt::Receiver<net::PresenceEvent>> events(presence->events);
    side.tasks.push_back(h.spawn("delivery_loop", delivery_loop(side.engine, std::move(events))));
    side.tasks.push_back(h.spawn("status_task", status_task(side.engine)));
    run(publish_status(side.engine, true));
    run(peer_status_update(side.engine));
  }

  template <class T>
  T run(rt::awaitable<T> a) {
    return rt::block_on(runtime_->handle(), std::move(a));
  }
  // Whether `side` saw `address` reach `state` (collecting its events as they come).
  bool saw(Side& side, const std::string& address, std::uint8_t state) {
    while (auto e = side.events->try_recv()) {
      if (const auto* p = e->get<engine_event::PresenceChanged>()) side.seen.push_back(p->change);
    }
    for (const auto& c : side.seen) {
      if (c.address == address && c.state == state) return true;
    }
    return false;
  }
  // The ordered pairs of open connections of which the first announces a token the second
  // subscribes to: the announcements the service still passes on.
  std::size_t routes() const {
    const auto connections = double_.connections();
    const auto shares = [](const auto& announced, const auto& subscribed) {
      for (const auto& t : announced)
        if (std::find(subscribed.begin(), subscribed.end(), t) != subscribed.end()) return true;
      return false;
    };
    std::size_t n = 0;
    for (std::size_t i = 0; i < connections.size(); ++i) {
      for (std::size_t j = 0; j < connections.size(); ++j) {
        if (i != j && connections[i].open && connections[j].open &&
            shares(connections[i].announced, connections[j].subscribed))
          ++n;
      }
    }
    return n;
  }
  // When `side` last counted an announcement of `address` (engine seconds); none once it lapsed.
  std::optional<std::uint64_t> announced_secs(Side& side, const std::string& address) {
    auto& s = connection_state(*side.engine);
    std::lock_guard lock(s.status_mutex);
    const auto it = s.status.entries.find(address);
    if (it == s.status.entries.end()) return std::nullopt;
    return it->second.announced_at;
  }
  std::optional<std::uint8_t> last_state(Side& side, const std::string& address) {
    saw(side, address, 0xFF);
    std::optional<std::uint8_t> last;
    for (const auto& c : side.seen) {
      if (c.address == address) last = c.state;
    }
    return last;
  }

  vantrel::testing::PresenceDouble double_;
  std::shared_ptr<rt::ManualTime> time_ = std::make_shared<rt::ManualTime>(kNoon * 1000);
  std::optional<rt::Runtime> runtime_{std::in_place, rt::workers(2).with_time(time_)};
  Side a_, b_;
};

TEST_F(StatusPresenceE2e, ShownStatusesMeetAndAHiddenOneFadesWithoutADial) {
  const std::string& alice = a_.account->text;
  const std::string& bob = b_.account->text;
  // Both show their status: each sees the other online.
  ASSERT_TRUE(eventually([&] { return saw(a_, bob, 0) && saw(b_, alice, 0); }));

  // Alice hides hers: her side records nothing more and dials nobody; bob's view of her lapses
  // when the grace period ends.
  run(publish_status(a_.engine, false));
  {
    auto& s = connection_state(*a_.engine);
    std::lock_guard lock(s.status_mutex);
    EXPECT_TRUE(s.status.entries.empty());
  }
  // The hiding reaches the service through alice's presence task: until then the service passes
  // her announcements on, and bob counts each one at the time he reads it. Only bob's to her
  // remains.
  ASSERT_TRUE(double_.wait([&](const auto&) { return routes() < 2; }, 30s));
  // A worker that started while she showed it wakes to a hidden status and does not dial.
  time_->advance(5s);
  ASSERT_TRUE(eventually([&] { return status_workers_running(*a_.engine) == 0; }));
  EXPECT_EQ(last_state(b_, alice), 0u);  // within the grace period bob still sees her online
  // Past the grace period counted from the latest announcement of hers that bob counted. One the
  // service passed on before she hid may reach bob's loop late (it takes its events one step at
  // a time) while the clock moves: counted then, it starts the grace period anew, and the clock
  // moves past that one too. The service passes on none after her hiding.
  std::optional<std::uint64_t> counted = announced_secs(b_, alice);
  bool lapsed = false;
  for (int jump = 0; jump < 5 && !lapsed; ++jump) {
    ASSERT_TRUE(counted) << "bob holds no announcement of hers";
    const std::uint64_t now = time_->now_unix_millis() / 1000;
    const std::uint64_t until = *counted + kAnnounceGraceSecs + 1;
    if (until > now) time_->advance(std::chrono::seconds(until - now));
    ASSERT_TRUE(eventually(
        [&] {
          lapsed = last_state(b_, alice) != std::optional<std::uint8_t>{0};
          return lapsed || announced_secs(b_, alice) != counted;
        },
        30s))
        << "bob counted her announcement at noon + " << (*counted - kNoon)
        << " s and still sees her online at noon + " << (time_->now_unix_millis() / 1000 - kNoon)
        << " s";
    counted = announced_secs(b_, alice);
  }
  EXPECT_TRUE(lapsed) << "bob counted announcements of hers after each step of the clock";
  EXPECT_EQ(status_workers_running(*a_.engine), 0u);
}

}  // namespace
}  // namespace vantrel::mail
