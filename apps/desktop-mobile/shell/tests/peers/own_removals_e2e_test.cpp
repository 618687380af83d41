// Removals of the account's own records across two of its devices, each a whole program: an
// account onboarded in one vantrel-command-host and joined by a second, against the local service
// stack on 127.0.0.1. A contact group removed on one device leaves the other, and stays removed
// once the other device's next change of its groups has come back, also when that change is made
// at the same time as the removal.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "programs_suite.hpp"
#include "vantrel/testing/command_host_client.hpp"
#include "vantrel/testing/eventually.hpp"

// A named namespace: the suite's files are compiled together.
namespace own_removals_e2e {

using vantrel::testing::CommandHostClient;

constexpr const char* kSecret = "correct horse battery";
constexpr const char* kJoinArgs =
    R"({"method":"password","secret":"twelve chars","autoLockMinutes":15})";
constexpr auto kSyncLimit = std::chrono::seconds(60);

class OwnRemovalsE2e : public vantrel::testing::ProgramsSuite<OwnRemovalsE2e> {
 public:
  static constexpr const char* kScratchPrefix = "vantrel-own-removals-e2e";

 protected:
  static bool lists(CommandHostClient& host, const std::string& part) {
    return host.call("compose_groups").find(part) != std::string::npos;
  }
  // Whether `host`'s groups come to hold `part` (or, with `present` false, to lack it) within
  // the sync limit.
  static bool comes_to(CommandHostClient& host, const std::string& part, bool present = true) {
    return vantrel::testing::eventually([&] { return lists(host, part) == present; }, kSyncLimit);
  }
};

TEST_F(OwnRemovalsE2e, AGroupRemovedOnOneDeviceStaysRemovedAfterTheOthersNextChange) {
  CommandHostClient a = program("groups-a");
  CommandHostClient n = program("groups-n");
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(n.start());
  ASSERT_TRUE(vantrel::testing::join_two_devices(a, n, "lena", kSecret, kJoinArgs));

  const std::string climbing = a.call("compose_save_group", R"({"name":"Climbing","members":[]})");
  ASSERT_EQ(climbing, R"(ok:{"id":0,"name":"Climbing","members":[]})");
  const std::string choir = a.call("compose_save_group", R"({"name":"Choir","members":[]})");
  ASSERT_EQ(choir, R"(ok:{"id":1,"name":"Choir","members":[]})");
  ASSERT_TRUE(comes_to(n, R"("name":"Climbing")")) << n.call("compose_groups");
  ASSERT_TRUE(comes_to(n, R"("name":"Choir")")) << n.call("compose_groups");

  // Removed on the first device: the second comes to lack it.
  ASSERT_EQ(a.call("compose_delete_group", R"({"id":0})"), "ok:null");
  EXPECT_TRUE(comes_to(n, R"("name":"Climbing")", false)) << n.call("compose_groups");

  // The second device's next change (a group of its own) reaches the first, and brings nothing
  // back on either.
  const std::string band = n.call("compose_save_group", R"({"name":"Band","members":[]})");
  ASSERT_EQ(band, R"(ok:{"id":2,"name":"Band","members":[]})");
  EXPECT_TRUE(comes_to(a, R"("name":"Band")")) << a.call("compose_groups");
  const std::string both = R"(ok:[{"id":2,"name":"Band","members":[]},)"
                           R"({"id":1,"name":"Choir","members":[]}])";
  EXPECT_TRUE(vantrel::testing::eventually(
      [&] { return a.call("compose_groups") == both && n.call("compose_groups") == both; },
      kSyncLimit))
      << a.call("compose_groups") << "\n"
      << n.call("compose_groups");

  // A removal on one device and a new group on the other at the same time: both devices end
  // with the new group and without the removed one, whichever change reached the log last.
  auto removing = std::async(std::launch::async,
                             [&a] { return a.call("compose_delete_group", R"({"id":1})"); });
  const std::string duo = n.call("compose_save_group", R"({"name":"Duo","members":[]})");
  ASSERT_EQ(removing.get(), "ok:null");
  ASSERT_EQ(duo, R"(ok:{"id":3,"name":"Duo","members":[]})");
  const std::string after = R"(ok:[{"id":2,"name":"Band","members":[]},)"
                            R"({"id":3,"name":"Duo","members":[]}])";
  EXPECT_TRUE(vantrel::testing::eventually(
      [&] { return a.call("compose_groups") == after && n.call("compose_groups") == after; },
      kSyncLimit))
      << a.call("compose_groups") << "\n"
      << n.call("compose_groups");
  a.quit();
  n.quit();
}

}  // namespace own_removals_e2e
