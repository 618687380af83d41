/*
 * Starts real sessions against a directory double and checks when a start looks up its own account
 * and what it does if that lookup fails. The number of devices in the unlocked account decides:
 * with two the lookup is made, with one it is not. Each test builds the directory client by hand,
 * puts it in the account's layer before the start, and afterwards reads the double's request log
 * to see what was asked.
 */
#include <gtest/gtest.h>

#include "shared_world.hpp"
#include "vantrel/api/session/session.hpp"
#include "vantrel/crypto/device/device_keys.hpp"
#include "vantrel/mail/delivery/engine.hpp"
#include "vantrel/net/account_directory.hpp"
#include "vantrel/net/directory.hpp"
#include "vantrel/net/directory_operations.hpp"
#include "vantrel/testing/directory_double.hpp"

namespace vantrel::api {
namespace {

// The world is shared between the tests, so each one unlocks an account under its own name and
// stops its session at the end.
testing::SessionWorld& lookup_world() { return shared_session_world(); }

// Only the public identity and the id derived from the keys go into the entry. The private keys
// are gone when the function returns, so this device is listed but nothing can act for it.
proto::DeviceListEntry second_device() {
  auto keys = crypto::generate_device_key_set(1'700'000'000).value();
  proto::DeviceListEntry e;
  e.identity_key = keys.identity.public_key();
  e.device_id = crypto::device_id(keys);
  return e;
}

// The own-account lookup of a start with two devices: a directory that does not know the
// account, and one that does not answer within the bound (here 300 ms; 10 s by default). Neither
// fails the start; the sync runs with the own record alone.
TEST(OwnDeviceSyncTest, AFailedOrLateOwnLookupLeavesTheOwnRecordAlone) {
  struct Case {
    const char* name;
    bool stall;
  };
  for (const Case c : {Case{"not known", false}, Case{"no answer in time", true}}) {
    SCOPED_TRACE(c.name);
    testing::DirectoryDouble directory;
    auto account = lookup_world().unlock(c.stall ? "stalled" : "unknown");
    ASSERT_TRUE(account.own_device.device_list.devices.push(second_device()));
    if (c.stall) {
      testing::TestReply stall;
      stall.after = testing::TestReply::After::Stall;
      // The fault covers the lookup path of this account alone and has to be set before the start
      // that sends the request.
      directory.set_fault(net::lookup_path(account.user_address), stall);
    }
    auto client = net::directory_client_new(directory.base_url());
    ASSERT_TRUE(client);
    auto layer = std::make_shared<net::AccountDirectory>();
    layer->client = std::make_shared<net::DirectoryClientSlot>(std::move(*client));
    account.directory_layer = layer;
    auto cfg = lookup_world().config();
    cfg.directory_on = true;
    cfg.own_lookup_limit = std::chrono::milliseconds(300);
    const auto began = std::chrono::steady_clock::now();
    auto session = lookup_world().start(account, std::move(cfg));
    ASSERT_TRUE(session) << proto::error_code(session.error());
    // Five seconds lies between the 300 ms set here and the default of 10 s, so a start that
    // ignored the configured limit would fail this check.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
    const auto own = session_engine(**session)->own_device;
    // The account listed a second device, yet the session keeps only its own: an entry from the
    // local list is not taken over without an answer from the directory.
    EXPECT_EQ((*session)->device_state.list, std::vector<proto::DeviceId>{own});
    const auto requests = directory.server().requests();
    // Shows that a lookup was really sent; otherwise a start that skipped it would pass the checks
    // above too.
    EXPECT_TRUE(std::any_of(requests.begin(), requests.end(),
                            [](const auto& r) { return r.target.starts_with("/v1/lookup/"); }));
    lookup_world().stop(*session);
  }
}

TEST(OwnDeviceSyncTest, AnAccountOfOneDeviceStartsWithoutALookupOrASync) {
  testing::DirectoryDouble directory;
  auto account = lookup_world().unlock("single");
  auto client = net::directory_client_new(directory.base_url());
  ASSERT_TRUE(client);
  auto layer = std::make_shared<net::AccountDirectory>();
  layer->client = std::make_shared<net::DirectoryClientSlot>(std::move(*client));
  account.directory_layer = layer;
  auto cfg = lookup_world().config();
  cfg.directory_on = true;
  auto session = lookup_world().start(account, std::move(cfg));
  ASSERT_TRUE(session) << proto::error_code(session.error());
  // The list is empty here, not a list of the own device as after a failed lookup, because no sync
  // is started at all.
  EXPECT_TRUE((*session)->device_state.list.empty());
  // The session's layer speaks through the account's client and pins through the engine.
  ASSERT_TRUE((*session)->directory);
  EXPECT_EQ((*session)->directory->client, layer->client);
  EXPECT_TRUE((*session)->directory->store_job);
  // Other requests to the directory are allowed during the start; only a lookup is ruled out.
  for (const auto& r : directory.server().requests()) {
    EXPECT_FALSE(r.target.starts_with("/v1/lookup/")) << r.target;
  }
  lookup_world().stop(*session);
}

}  // namespace
}  // namespace vantrel::api
