/*
 * Drives a SessionAutosyncHost over a live session of the shared world and checks what it stores,
 * which events it causes and what it logs. The fixture starts the session, takes its engine event
 * receiver and installs a capturing log layer, so that a test can read the own-reach row, count
 * Changed events and look up log entries by name. Refetching goes through the session's directory,
 * which is null until a test puts one in. The host is built with a 300 ms limit, which the stalled
 * look-up is measured against.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "shared_world.hpp"
#include "vantrel/api/records/app_state_rows.hpp"
#include "vantrel/api/session/autosync_host.hpp"
#include "vantrel/api/session/session_tasks.hpp"
#include "vantrel/net/account_directory.hpp"
#include "vantrel/net/directory.hpp"
#include "vantrel/runtime/log.hpp"

namespace vantrel::api {
namespace autosync_host_test {

testing::SessionWorld& world() { return shared_session_world(); }

// Two calls with the same arguments give equal reaches, which the unchanged case relies on. The
// relay stays empty unless one is passed.
mail::PeerReach reach_of(std::uint16_t port, std::optional<std::string> relay = std::nullopt) {
  mail::PeerReach r;
  auto a = proto::SocketAddress::v4({127, 0, 0, 1}, port);
  r.direct.push_back(a);
  r.relay = std::move(relay);
  return r;
}

// One byte fills the whole id, so ids sort by that byte: device(2) comes before device(5) in a
// map.
proto::DeviceId device(std::uint8_t b) {
  proto::DeviceId id{};
  id.fill(b);
  return id;
}

// A directory that takes connections and never answers: a socket listening on 127.0.0.1 whose
// connections wait in its backlog.
class StalledDirectory {
 public:
  StalledDirectory() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    // The port was left at zero, so the system chose a free one; it can only be read back after
    // the bind, and it arrives in network byte order.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  // The socket has to stay open during the whole look-up. With the listener gone, connecting would
  // fail at once and the look-up would end before its limit.
  ~StalledDirectory() { ::close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

class AutosyncHost : public ::testing::Test {
 protected:
  void SetUp() override {
    account_.emplace(world().unlock("hosta"));
    auto s = world().start(*account_);
    ASSERT_TRUE(s) << proto::error_code(s.error());
    session_ = *s;
    host_ = std::make_shared<SessionAutosyncHost>(session_, std::chrono::milliseconds(300));
    // From here on the test is the reader of the session's engine events, and they wait in the
    // receiver until changed_events() takes them.
    events_.emplace(take_engine_receiver(*session_));
    capture_ = std::make_shared<rt::log::CaptureLayer>();
    // Installed after the session has started, so entries logged during the start are not captured
    // and the counts by name begin at zero.
    rt::log::replace(rt::log::Filter::level(rt::log::Level::Info), {capture_});
  }
  void TearDown() override {
    rt::log::uninstall();
    events_.reset();
    // session_ is null when the start failed or when a test has already stopped and dropped the
    // session, and then there is nothing to stop.
    if (session_) world().stop(session_);
    session_.reset();
  }
  // Reads the row from the store itself, under its lock, so it shows what was written and not what
  // the session holds in memory. No row gives nullopt.
  std::optional<proto::OwnReach> stored() {
    const auto& e = session_engine(*session_);
    auto guard = e->store->lock_blocking();
    return records::read_own_reach_row(*guard).value();
  }
  // Empties the receiver and drops events of other kinds, so each call counts the Changed events
  // since the call before it.
  int changed_events() {
    int n = 0;
    while (auto e = events_->try_recv()) {
      if (std::holds_alternative<mail::engine_event::Changed>(e->value)) ++n;
    }
    return n;
  }

  std::optional<Account> account_;
  SessionHandle session_;
  std::shared_ptr<SessionAutosyncHost> host_;
  std::optional<mail::EngineEventReceiver> events_;
  std::shared_ptr<rt::log::CaptureLayer> capture_;
};

TEST_F(AutosyncHost, OnlyAChangedReachIsStoredAsTheWholeMap) {
  {
    std::lock_guard lock(session_->device_state_mutex);
    // Put into memory only. The store still has no row, so an empty stored() after the next call
    // proves that nothing was written.
    session_->device_state.own_reach[device(5)] = reach_of(4000);
  }
  // Equal to the entry held: nothing written, no event.
  world().run(host_->device_reach_changed(device(5), reach_of(4000)));
  EXPECT_EQ(stored(), std::nullopt);
  EXPECT_EQ(changed_events(), 0);
  // Forgetting a device without an entry: nothing either.
  world().run(host_->device_reach_changed(device(6), std::nullopt));
  EXPECT_EQ(stored(), std::nullopt);
  EXPECT_EQ(changed_events(), 0);

  // A new device (lower id) and a changed relay: the whole map in ascending order.
  world().run(host_->device_reach_changed(device(2), reach_of(4001, "https://relay.example/")));
  // The change named device 2 alone, yet the row also holds device 5, which until now was only in
  // memory.
  auto row = stored();
  ASSERT_TRUE(row.has_value());
  ASSERT_EQ(row->devices.size(), 2u);
  EXPECT_EQ(row->devices.begin()->first, device(2));
  EXPECT_EQ(std::string(row->devices.at(device(2)).relay_url->view()), "https://relay.example/");
  EXPECT_EQ(row->devices.at(device(5)).direct_addresses.size(), 1u);
  EXPECT_GE(changed_events(), 1);

  // A nullopt reach removes the entry, and the row is written again with device 2 alone.
  world().run(host_->device_reach_changed(device(5), std::nullopt));
  row = stored();
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->devices.size(), 1u);
  EXPECT_FALSE(row->devices.contains(device(5)));
  EXPECT_TRUE(capture_->named("own_reach_save_failed").empty());
}

TEST_F(AutosyncHost, WithoutTheDirectoryRefetchAnswersNothingAndLogsNothing) {
  ASSERT_EQ(session_->directory, nullptr);  // the world starts sessions with the directory off
  EXPECT_EQ(world().run(host_->refetch_device_records(device(5))), std::nullopt);
  EXPECT_TRUE(capture_->named("own_prekeys_refetch_failed").empty());
  EXPECT_TRUE(capture_->named("own_prekeys_refetched").empty());
}

TEST_F(AutosyncHost, ALookupPastTheLimitFailsAndLeavesTheRecords) {
  StalledDirectory stalled;
  auto directory = std::make_shared<net::AccountDirectory>();
  directory->client =
      std::make_shared<net::DirectoryClientSlot>(net::directory_client_new(stalled.url()).value());
  session_->directory = directory;
  proto::DeviceList before;
  {
    // The copy is made in its own scope so that the mutex is free again while the host runs.
    std::lock_guard lock(session_->device_list_mutex);
    before = session_->device_list;
  }
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(world().run(host_->refetch_device_records(device(5))), std::nullopt);
  const auto took = std::chrono::steady_clock::now() - started;
  // The lower bound shows that the look-up waited out the 300 ms limit instead of failing early;
  // the upper one leaves room for a slow machine.
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_EQ(capture_->named("own_prekeys_refetch_failed").size(), 1u);
  EXPECT_TRUE(capture_->named("own_prekeys_refetched").empty());
  std::lock_guard lock(session_->device_list_mutex);
  EXPECT_EQ(session_->device_list, before);
}

TEST_F(AutosyncHost, HubRoleIsLoggedAndTheProfileWordIsRead) {
  world().run(host_->report_hub_role(1));
  world().run(host_->report_hub_role(0));
  const auto logged = capture_->named("sync_hub_role");
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].target, "vantrel::api::session");
  EXPECT_EQ(logged[0].fields.at(0), (std::pair<std::string, std::string>{"acting", "true"}));
  EXPECT_EQ(logged[1].fields.at(0).second, "false");
  // Without a hub state the session has no profile.
  EXPECT_EQ(world().run(host_->hub_profile()), std::nullopt);
  // The word packs one value per field: bit 0 is 1 (true), bits 8 and up 0 (false), then 2 at bit
  // 16, 4 at bit 24 and 37 at bit 32. The last shift needs a 64-bit operand.
  const auto p = hub_profile_of_word(1 | (0ull << 8) | (2ull << 16) | (4ull << 24) | (37ull << 32));
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(*p, (mail::HubProfile{true, false, 2, 4, 37}));
}

TEST_F(AutosyncHost, TheListInstalledBecomesTheSessionsAndTheAnchorFollowsIt) {
  auto anchor = host_->device_list_anchor();
  EXPECT_EQ(anchor.own_address, proto::fmt_user_address(session_->own_address));
  proto::DeviceList list;
  {
    std::lock_guard lock(session_->device_list_mutex);
    list = session_->device_list;
  }
  // A version one higher than the held one makes the change visible in the anchor.
  list.version += 1;
  world().run(host_->device_list_installed(list));
  EXPECT_EQ(host_->device_list_anchor().held_version, std::optional(list.version));
  EXPECT_EQ(capture_->named("own_prekeys_refetched").size(), 1u);
}

TEST_F(AutosyncHost, AfterTheSessionIsReleasedEveryOperationReturnsAtOnce) {
  // Stops the session and gives up the fixture's receiver and handle while host_ lives on.
  // TearDown then finds session_ null and does not stop it twice.
  world().stop(session_);
  events_.reset();
  session_.reset();
  const auto started = std::chrono::steady_clock::now();
  world().run(host_->device_reach_changed(device(1), reach_of(1)));
  EXPECT_EQ(world().run(host_->refetch_device_records(device(1))), std::nullopt);
  world().run(host_->device_list_installed(proto::DeviceList{}));
  world().run(host_->after_round());
  EXPECT_EQ(world().run(host_->hub_profile()), std::nullopt);
  // One second covers all five calls together, so none of them may wait for long on the stopped
  // session.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  EXPECT_TRUE(capture_->named("own_prekeys_refetched").empty());
}

}  // namespace autosync_host_test
}  // namespace vantrel::api
