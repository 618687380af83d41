/*
 * Tests the refresh of an account's own devices inside a running app session. The fixture builds a
 * session slot on loopback, and each session test opens an account that holds and has published a
 * version 2 list with two devices. The tests then disturb the session's copies, or the directory's
 * answer, and check what refresh_own_devices restores from the account. Session fields are read
 * and written under their own mutexes, which are released before the refresh runs.
 */
#include "vantrel/api/devices/own_devices_refresh.hpp"

#include <gtest/gtest.h>

#include "devices_fixture.hpp"
#include "vantrel/api/app/lock.hpp"
#include "vantrel/api/app/open_app_session.hpp"
#include "vantrel/api/devices/device_list.hpp"
#include "vantrel/api/session/session.hpp"
#include "vantrel/net/directory_operations.hpp"
#include "vantrel/testing/no_authenticators.hpp"

namespace vantrel::api {
namespace {

using namespace std::chrono_literals;
using proto::ErrorKind;
using testing_devices::other_device;

using NoAuthenticators = vantrel::testing::NoAuthenticators;

class OwnDevicesRefreshTest : public testing_devices::DevicesFixture {
 protected:
  void SetUp() override {
    // The base goes first: it provides the runtime and the directory double that the tests use.
    DevicesFixture::SetUp();
    slot_ = std::make_unique<SessionSlot>(
        dir(),
        [](const Account&) {
          EndpointSettings endpoint;
          endpoint.options.relays.clear();
          endpoint.options.bind = {net::BindAddress::Kind::Address,
                                   net::udp::endpoint(net::asio::ip::make_address("127.0.0.1"), 0)};
          auto config = session_config_new(std::move(endpoint), std::nullopt);
          config.directory_on = false;
          config.search_on = false;
          return config;
        },
        std::make_shared<NoAuthenticators>());
  }
  // The session is locked while the runtime still exists, since the coroutine runs on it. The slot
  // goes next, and the base then destroys the runtime.
  void TearDown() override {
    if (slot_) {
      run([](SessionSlot& slot) -> rt::awaitable<bool> {
        // Held until the coroutine ends, so no other holder of the command lock can act on the
        // slot while the session is being locked.
        auto held = co_await slot.command_lock.lock();
        co_return co_await lock_session(slot);
      }(*slot_));
    }
    slot_.reset();
    DevicesFixture::TearDown();
  }

  // A registered account with a second device, held and published, in a running app session.
  AppSessionHandle open_with_two_devices() {
    auto account = registered();
    const auto list = signed_list(account, {other_device()}, 2);
    // Failures throw because GoogleTest's fatal assertions can't be used in a function that
    // returns a value.
    if (!run(publish_account_list(account, list))) throw std::runtime_error("publish");
    if (!run(device_list_fetch(account))) throw std::runtime_error("fetch");
    auto app = run(open_app_session(std::move(account), *slot_));
    if (!app) throw std::runtime_error(std::string(proto::error_code(app.error())));
    return *app;
  }

  std::unique_ptr<SessionSlot> slot_;
};

TEST_F(OwnDevicesRefreshTest, AStalledDirectoryLeavesThisDevicesBundleAloneWithinTheLimit) {
  auto app = open_with_two_devices();
  {
    std::lock_guard lock(app->session->device_state_mutex);
    // Emptied so that the two entries found later can only come from the refresh.
    app->session->device_state.list.clear();
  }
  // The answer's first line, then nothing.
  const auto stall =
      testing::TestReply::raw_bytes("HTTP/1.1 200 OK\r\n", testing::TestReply::After::Stall);
  proto::UserAddress address;
  {
    auto guard = run(with_app_session(*app));
    ASSERT_TRUE(guard && **guard);
    // The address is copied out, so the session guard can end with this block, before the refresh
    // starts.
    address = (***guard).user_address;
  }
  // Set only now, because the publication and fetch during setup needed real answers.
  directory_->set_fault(net::lookup_path(address), stall);

  const auto began = std::chrono::steady_clock::now();
  // A directory that stalls isn't an error for the caller. The refresh waits out its limit of one
  // second and then succeeds with the list the account already holds. The upper bound of 6 seconds
  // leaves room for a slow machine.
  auto refreshed = run(refresh_own_devices(app, 1s));
  ASSERT_TRUE(refreshed) << proto::error_code(refreshed.error());
  EXPECT_GE(std::chrono::steady_clock::now() - began, 1s);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 6s);
  {
    std::lock_guard lock(app->session->device_state_mutex);
    EXPECT_EQ(app->session->device_state.list.size(), 2u);
  }
  const auto overview = app->settings->pending_slot();
  ASSERT_TRUE(overview);
  EXPECT_EQ(overview->devices.size(), 2u);
}

TEST_F(OwnDevicesRefreshTest, TheSessionsListCopyIsReplacedOnlyForTheSameAccountAndALowerVersion) {
  auto app = open_with_two_devices();
  proto::DeviceList held;
  {
    auto guard = run(with_app_session(*app));
    ASSERT_TRUE(guard && **guard);
    held = (***guard).own_device.device_list;
  }
  struct Case {
    const char* name;
    proto::DeviceList copy;
    bool replaced;
  };
  proto::DeviceList other_account = held;
  other_account.version = 1;
  // Flipping one bit is sure to give a different digest. The version is lower too, so the digest
  // alone must prevent the replacement.
  other_account.fp_digest[0] ^= 0x01;
  proto::DeviceList older = held;
  // The account holds version 2, so a copy at version 1 with the same digest is behind and gets
  // replaced.
  older.version = 1;
  const std::vector<Case> cases{
      {"another account's digest", other_account, false},
      {"same account, lower version", older, true},
      {"same version", held, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // This lock ends with its block, since the refresh updates the same field.
      std::lock_guard lock(app->session->device_list_mutex);
      app->session->device_list = c.copy;
    }
    ASSERT_TRUE(run(refresh_own_devices(app, 2s)));
    std::lock_guard lock(app->session->device_list_mutex);
    EXPECT_EQ(app->session->device_list, c.replaced ? held : c.copy);
  }
}

TEST_F(OwnDevicesRefreshTest, NoRunningSessionIsNotInitialized) {
  // A null handle is a valid argument and gives an error.
  auto r = run(refresh_own_devices(nullptr));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrorKind::NotInitialized);
}

}  // namespace
}  // namespace vantrel::api
