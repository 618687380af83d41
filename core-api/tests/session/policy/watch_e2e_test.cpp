// Two member devices of one organisation, each a session in a process of its own
// (vantrel-session-host), enrolled with the organisation's link against the policy double on
// 127.0.0.1: a bundle published while both hold their long poll reaches both engines, and both
// receipts reach the service.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <set>
#include <string>

#include "../shared_world.hpp"
#include "vantrel/testing/beside_test.hpp"
#include "vantrel/testing/child_process.hpp"
#include "vantrel/testing/eventually.hpp"
#include "vantrel/testing/org_world.hpp"
#include "vantrel/testing/policy_double.hpp"

namespace vantrel::api {
namespace {
namespace watch_e2e_tests {

using namespace std::chrono_literals;

std::uint64_t wall_secs() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

proto::PolicyDocument send_limit_doc(std::uint16_t per_minute) {
  proto::PolicyDocument d;
  d.sending.max_sends_per_minute = per_minute;
  return d;
}

struct Device {
  testing::ChildProcess host;
  std::string ask(const std::string& line) {
    EXPECT_TRUE(host.write_line(line));
    auto reply = host.read_line(60s);
    return reply ? *reply : "(no answer)";
  }
};

TEST(PolicyWatchE2e, APublishedBundleReachesBothDevicesAndBothReceiptsAreListed) {
  static const testing::OrgWorld org;
  auto& world = shared_session_world();
  // The hosts' clocks start at the wall time: the double's clock does too, so the signed
  // requests and the bundles' issue times fall within each other's windows.
  testing::PolicyDouble::Options options;
  options.start_unix_secs = wall_secs();
  testing::PolicyDouble service(options);
  service.add_org(org.org_id(), org.access());
  const auto now = [&] { return service.shared_clock()->now_unix_secs(); };
  service.publish_anchor(org.org_id(), org.anchor_bytes(1, now()));
  service.publish_bundle(org.org_id(), 1, org.bundle_bytes(1, now(), send_limit_doc(40)));
  const std::string link = org.enroll_link(service.base_url(), now() + 3600);

  std::array<Device, 2> devices;
  const std::array<std::pair<const char*, const char*>, 2> accounts = {
      {{"policy-e2e-one", "memberone"}, {"policy-e2e-two", "membertwo"}}};
  for (std::size_t i = 0; i < devices.size(); ++i) {
    world.install_own(accounts[i].first, accounts[i].second);
    ASSERT_TRUE(devices[i].host.start({testing::beside_test(VANTREL_SESSION_HOST)}));
    const auto opened = devices[i].ask("open " + world.dir(accounts[i].first).string() + " " +
                                       std::string(testing::SessionWorld::kSecret));
    ASSERT_TRUE(opened.starts_with("ok ")) << opened;
    ASSERT_EQ(devices[i].ask("enrol " + link), "ok") << service.last_refusal();
    EXPECT_EQ(devices[i].ask("send-limit"), "ok 40");
  }
  // Both watches hold their poll; the publication answers both.
  ASSERT_TRUE(testing::eventually([&] { return service.held_fetches() == 2; }, 30s));
  service.publish_bundle(org.org_id(), 2, org.bundle_bytes(2, now(), send_limit_doc(7)));
  for (auto& d : devices) {
    EXPECT_TRUE(testing::eventually([&] { return d.ask("send-limit") == "ok 7"; }, 30s));
  }
  ASSERT_TRUE(testing::eventually(
      [&] {
        std::set<proto::DeviceId> confirmed;
        for (const auto& r : service.receipts(org.org_id())) {
          if (r.version == 2) confirmed.insert(r.device_id);
        }
        return confirmed.size() == 2;
      },
      30s));
  for (auto& d : devices) {
    EXPECT_EQ(d.ask("stop"), "ok");
    EXPECT_TRUE(d.host.write_line("quit"));
    d.host.stop();
  }
}

}  // namespace watch_e2e_tests
}  // namespace
}  // namespace vantrel::api
