// Removals of the account's own records across two of its devices, each a whole program: an
// account onboarded in one vantrel-command-host and joined by a second, against the local service
// stack on 127.0.0.1. A contact group removed on one device leaves the other, and stays removed
// once the other device's next change of its groups has come back, also when that change is made
// at the same time as the removal; a contact's note cleared on one device likewise.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <utility>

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
  // Whether both devices come to list exactly `groups` within the sync limit (a failure names
  // what each lists).
  static bool both_list(CommandHostClient& a, CommandHostClient& n, const std::string& groups) {
    const bool same = vantrel::testing::eventually(
        [&] { return a.call("compose_groups") == groups && n.call("compose_groups") == groups; },
        kSyncLimit);
    if (!same) ADD_FAILURE() << a.call("compose_groups") << "\n" << n.call("compose_groups");
    return same;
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
  EXPECT_TRUE(both_list(a, n,
                        R"(ok:[{"id":2,"name":"Band","members":[]},)"
                        R"({"id":1,"name":"Choir","members":[]}])"));

  // A removal on one device and a new group on the other at the same time: both devices end
  // with the new group and without the removed one, whichever change reached the log last.
  auto removing = std::async(std::launch::async,
                             [&a] { return a.call("compose_delete_group", R"({"id":1})"); });
  const std::string duo = n.call("compose_save_group", R"({"name":"Duo","members":[]})");
  ASSERT_EQ(removing.get(), "ok:null");
  ASSERT_EQ(duo, R"(ok:{"id":3,"name":"Duo","members":[]})");
  EXPECT_TRUE(both_list(a, n,
                        R"(ok:[{"id":2,"name":"Band","members":[]},)"
                        R"({"id":3,"name":"Duo","members":[]}])"));
  a.quit();
  n.quit();
}

// A contact's note set on one device of the account is seen on the other; cleared there (the
// note emptied) it is gone on the first, and stays gone after the first device's next note, on
// another contact, has come back.
TEST_F(OwnRemovalsE2e, AContactNoteClearedOnOneDeviceStaysClearedAfterTheOthersNextChange) {
  CommandHostClient a = program("notes-a");
  CommandHostClient n = program("notes-n");
  CommandHostClient bob = program("notes-bob");
  CommandHostClient cara = program("notes-cara");
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(n.start());
  std::string mira_id;
  ASSERT_TRUE(vantrel::testing::join_two_devices(a, n, "mira", kSecret, kJoinArgs, &mira_id));
  const std::string bob_id = vantrel::testing::onboarded(bob, "bob", kSecret);
  const std::string cara_id = vantrel::testing::onboarded(cara, "cara", kSecret);
  ASSERT_FALSE(bob_id.empty());
  ASSERT_FALSE(cara_id.empty());
  ASSERT_TRUE(
      vantrel::testing::eventually([] { return services_->relay().connected() == 4; }, kSyncLimit));
  // Mira (from the first device) asks each, and each accepts.
  for (auto [host, id] : {std::pair{&bob, bob_id}, std::pair{&cara, cara_id}}) {
    const std::string sent =
        a.call("discovery_send_id_request", R"({"userId":")" + id + R"(","note":""})");
    ASSERT_EQ(sent, R"(ok:"request_sent")");
    ASSERT_TRUE(host->saw_event("contacts_changed", R"("kind":"request_received")", kSyncLimit));
    ASSERT_EQ(host->call("contacts_accept_request", R"({"userId":")" + mira_id + R"("})"),
              "ok:null");
  }
  const auto extras_hold = [&](CommandHostClient& host, const std::string& part,
                               bool present = true) {
    return vantrel::testing::eventually(
        [&] { return (host.call("contacts_extras").find(part) != std::string::npos) == present; },
        kSyncLimit);
  };
  const auto set_note = [](CommandHostClient& host, const std::string& id, const char* nickname) {
    return host.call("contacts_set_note",
                     R"({"userId":")" + id + R"(","nickname":")" + nickname + R"(","notes":""})");
  };
  for (auto* host : {&a, &n}) {
    ASSERT_TRUE(extras_hold(*host, bob_id)) << host->call("contacts_extras");
    ASSERT_TRUE(extras_hold(*host, cara_id)) << host->call("contacts_extras");
  }

  ASSERT_EQ(set_note(a, bob_id, "Bobby"), "ok:null");
  EXPECT_TRUE(extras_hold(n, R"("nickname":"Bobby")")) << n.call("contacts_extras");
  // Cleared on the second device: gone on the first.
  ASSERT_EQ(set_note(n, bob_id, ""), "ok:null");
  EXPECT_TRUE(extras_hold(a, R"("nickname":"Bobby")", false)) << a.call("contacts_extras");
  // The first device's next note comes to the second, and the cleared one stays cleared on both.
  ASSERT_EQ(set_note(a, cara_id, "Cee"), "ok:null");
  EXPECT_TRUE(extras_hold(n, R"("nickname":"Cee")")) << n.call("contacts_extras");
  EXPECT_TRUE(extras_hold(a, R"("nickname":"Cee")")) << a.call("contacts_extras");
  EXPECT_EQ(a.call("contacts_extras").find("Bobby"), std::string::npos)
      << a.call("contacts_extras");
  EXPECT_EQ(n.call("contacts_extras").find("Bobby"), std::string::npos)
      << n.call("contacts_extras");
  a.quit();
  n.quit();
  bob.quit();
  cara.quit();
}

}  // namespace own_removals_e2e
