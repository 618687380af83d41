#pragma once
// The delivery world of the tests of what one own device's change does on the other: the inbound
// exchange on and a 20 s exchange time-out, and for `OwnDevicesTest` the own-device sync started
// on A1 and A2 and a pass from one to the other.

#include <gtest/gtest.h>

#include "vantrel/mail/delivery/device_sync.hpp"
#include "vantrel/mail/delivery/own_exchange.hpp"
#include "vantrel/testing/delivery_world.hpp"
#include "vantrel/testing/store_fixture.hpp"

namespace vantrel::api {

inline testing::WorldOptions own_devices_world_options() {
  testing::WorldOptions o;
  o.inbound_exchange = true;
  o.exchange_timeout = mail::Duration::seconds(20);
  return o;
}

class OwnDevicesTest : public ::testing::Test {
 protected:
  OwnDevicesTest() : w(own_devices_world_options()) {
    for (testing::Dev d : {testing::Dev::A1, testing::Dev::A2}) {
      if (!w.start_own_sync(d)) store::testing::fail_current_test("open_sync_state");
    }
  }
  // One own-device sync pass from `from` to `to`, every op accepted.
  void sync(testing::Dev from, testing::Dev to) {
    auto r = w.run(mail::own_sync_pass(w.engine(from), w.id(to), w.reach(to)));
    ASSERT_TRUE(r.has_value()) << mail::delivery_error_name(r.error());
    EXPECT_TRUE(r->all_accepted);
  }
  void sync_a1_to_a2() { sync(testing::Dev::A1, testing::Dev::A2); }

  testing::DeliveryWorld w;
};

}  // namespace vantrel::api
