// Moving an organisation's administration between two devices of one account, each a whole
// program: an account onboarded in one vantrel-command-host founds an organisation, a second joins
// the account through a pairing code, asks for the administration, and the first lists the ask and
// grants it. The request and the grant travel as the account's synced values over the devices'
// own sync; the asking device's next organisation screen completes the handover.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "programs_suite.hpp"
#include "vantrel/ipc/json/value.hpp"
#include "vantrel/testing/command_host_client.hpp"
#include "vantrel/testing/eventually.hpp"
#include "vantrel/testing/scoped_env.hpp"
#include "vantrel/testing/swtpm.hpp"

// A named namespace: the suite's files are compiled together.
namespace org_handover_e2e {

using vantrel::testing::CommandHostClient;
using vantrel::testing::is_error_reply;
using vantrel::testing::ok_reply_json;

constexpr const char* kSecret = "correct horse battery";
constexpr const char* kJoinArgs =
    R"({"method":"password","secret":"twelve chars","autoLockMinutes":15})";
constexpr auto kSyncLimit = std::chrono::seconds(60);

class OrgHandoverE2e : public vantrel::testing::ProgramsSuite<OrgHandoverE2e> {
 public:
  static constexpr const char* kScratchPrefix = "vantrel-org-handover-e2e";

 protected:
  // `a` onboarded as `handle` and `n` joined to the same account through a pairing code.
  static bool two_devices(CommandHostClient& a, CommandHostClient& n, const std::string& handle) {
    return vantrel::testing::join_two_devices(a, n, handle, kSecret, kJoinArgs);
  }
  // The device id the host's account settings name as its own, or "".
  static std::string device_id(CommandHostClient& host) {
    auto v = ok_reply_json(host.call("settings_account"));
    return v ? std::string(v->root().find("account").find("device_id").as_string()) : std::string();
  }
  // `host` started with its account's chip on `tpm`; with `log`, its log (the organisation
  // commands' and the handover's events from info on) goes to that file in place of this process's
  // standard error, which the host inherits when it starts.
  static bool start_on(CommandHostClient& host, const vantrel::testing::Swtpm& tpm,
                       const std::filesystem::path* log = nullptr) {
    vantrel::testing::ScopedEnv chip("VANTREL_HOST_TPM", tpm.tcti().c_str());
    if (log == nullptr) return host.start();
    vantrel::testing::ScopedEnv levels(
        "VANTREL_LOG",
        "warn,vantrel::shell::business=info,vantrel::api::session::org_handover=info");
    const int file = ::open(log->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (file < 0) return false;
    std::fflush(stderr);
    const int kept = ::dup(STDERR_FILENO);
    ::dup2(file, STDERR_FILENO);
    ::close(file);
    const bool started = host.start();
    std::fflush(stderr);
    ::dup2(kept, STDERR_FILENO);
    ::close(kept);
    return started;
  }
  // Whether the host's organisation screen comes to satisfy `holds` within the sync limit.
  template <class Holds>
  static bool screen_comes_to(CommandHostClient& host, Holds holds) {
    return vantrel::testing::eventually(
        [&] {
          auto v = ok_reply_json(host.call("business_screen"));
          return v && holds(v->root());
        },
        kSyncLimit);
  }
};

TEST_F(OrgHandoverE2e, TheSecondDeviceAsksTheFirstGrantsAndTheSecondBecomesTheAdministrator) {
  // Each device's organisation and handover keys live in its own chip.
  VANTREL_SWTPM(chip_a);
  VANTREL_SWTPM(chip_n);
  CommandHostClient a = program("handover-a");
  CommandHostClient n = program("handover-n");
  ASSERT_TRUE(start_on(a, chip_a));
  const std::filesystem::path log = *root_ / "handover-n.log";
  ASSERT_TRUE(start_on(n, chip_n, &log));
  ASSERT_TRUE(two_devices(a, n, "ida"));
  const std::string first = device_id(a);
  const std::string second = device_id(n);
  ASSERT_EQ(first.size(), 32u) << a.call("settings_account");
  ASSERT_EQ(second.size(), 32u) << n.call("settings_account");
  ASSERT_NE(first, second);

  const std::string founded = a.call("business_create", R"({"name":"Acme","domain":"acme.test"})");
  ASSERT_TRUE(founded.starts_with("ok:")) << founded;
  // Nothing asked yet: the administrator's device has nobody to grant, not even itself.
  for (const std::string& id : {first, second}) {
    const std::string refused = a.call("business_handover_grant", R"({"deviceId":")" + id + "\"}");
    EXPECT_TRUE(is_error_reply(refused, "not_found")) << id << " " << refused;
  }

  // The second device, which holds no organisation, asks; its screen shows the request waiting.
  const std::string asked = n.call("business_handover_request");
  ASSERT_TRUE(asked.starts_with("ok:")) << asked;
  auto waiting = ok_reply_json(asked);
  ASSERT_TRUE(waiting);
  EXPECT_TRUE(waiting->root().find("handover_pending").as_bool()) << asked;
  EXPECT_FALSE(waiting->root().find("is_admin").as_bool()) << asked;

  // The ask reaches the administrator's device over the sync and is listed with the device's id.
  EXPECT_TRUE(screen_comes_to(a, [&](const vantrel::ipc::JsonRef& s) {
    const auto asks = s.find("handover_asks");
    return asks.size() == 1 && asks.element(0).find("device_id").as_string() == second;
  })) << a.call("business_screen");
  // Granting to the own device is still refused; granting to the asking one answers the screen
  // without the ask.
  EXPECT_TRUE(is_error_reply(a.call("business_handover_grant", R"({"deviceId":")" + first + "\"}"),
                             "not_found"));
  const std::string granted =
      a.call("business_handover_grant", R"({"deviceId":")" + second + "\"}");
  ASSERT_TRUE(granted.starts_with("ok:")) << granted;
  auto after = ok_reply_json(granted);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->root().find("handover_asks").size(), 0u) << granted;

  // Once the grant has reached it, the second device's next screen completes the handover: it
  // administers Acme and waits for nothing.
  EXPECT_TRUE(screen_comes_to(n, [](const vantrel::ipc::JsonRef& s) {
    return s.find("is_admin").as_bool() && !s.find("handover_pending").as_bool();
  })) << n.call("business_screen");
  const std::string done = n.call("business_screen");
  EXPECT_NE(done.find("\"Acme\""), std::string::npos) << done;
  // The organisation key opens in the second device's own chip: its own address, signed with
  // that key, is countersigned and published at the directory and recorded.
  const std::string published =
      n.call("business_publish_address", R"({"address":" ida@acme.test "})");
  auto recorded = ok_reply_json(published);
  ASSERT_TRUE(recorded) << published;
  EXPECT_EQ(recorded->root().find("business").find("address").as_string(), "ida@acme.test")
      << published;
  EXPECT_TRUE(recorded->root().find("business").find("bound").as_bool()) << published;
  // Completed, the handover is not asked again: the device holds the organisation now.
  EXPECT_TRUE(is_error_reply(n.call("business_handover_request"), "already_initialized"));
  a.quit();
  n.quit();
  // The completion was logged once, by the device that completed it.
  std::ifstream in(log);
  const std::string lines{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::size_t finished = 0;
  for (auto at = lines.find("event=org_handover_finished"); at != std::string::npos;
       at = lines.find("event=org_handover_finished", at + 1))
    ++finished;
  EXPECT_EQ(finished, 1u) << lines;
}

}  // namespace org_handover_e2e
