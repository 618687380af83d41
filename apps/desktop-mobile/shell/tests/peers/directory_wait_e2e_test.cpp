// A contact request by id while the directory takes the lookup and never answers, in the whole
// program (vantrel-command-host against the local services): the program goes on answering the
// window's other commands while the request waits, and the request then ends with the lookup's
// time-out error, with nothing sent or recorded.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "programs_suite.hpp"
#include "vantrel/testing/eventually.hpp"
#include "vantrel/testing/http_test_server.hpp"
#include "vantrel/testing/local_services.hpp"

namespace {

using namespace std::chrono_literals;

using vantrel::testing::CommandHostClient;

class DirectoryWaitE2e : public vantrel::testing::ProgramsSuite<DirectoryWaitE2e> {
 public:
  static constexpr const char* kScratchPrefix = "vantrel-directory-wait";
};

TEST_F(DirectoryWaitE2e, OtherCommandsAreAnsweredWhileARequestWaitsForTheDirectory) {
  CommandHostClient ada = program("ada");
  const std::string ada_id = vantrel::testing::onboarded(ada, "ada", "correct horse battery");
  ASSERT_FALSE(ada_id.empty());
  // An address nobody registered: the directory takes its lookup and answers nothing.
  const std::string stranger = "nobody" + ada_id.substr(ada_id.find('.'));
  const std::string path = "/v1/lookup/" + stranger;
  auto& directory = services_->directory();
  directory.set_fault(
      path, vantrel::testing::TestReply::raw_bytes("", vantrel::testing::TestReply::After::Stall));
  const auto asked = [&] {
    std::size_t n = 0;
    for (const auto& r : directory.server().requests()) n += r.target == path ? 1 : 0;
    return n;
  };

  const std::string pending =
      ada.send("discovery_send_id_request", R"({"userId":")" + stranger + R"(","note":"hi"})");
  ASSERT_TRUE(vantrel::testing::eventually([&] { return asked() == 1; }, 60s));
  // The window's commands of every route are answered meanwhile: glue on the main thread,
  // inline and asynchronous ones.
  const std::string overview = ada.call("contacts_overview", "{}", 20s);
  EXPECT_NE(overview.find(R"("outgoing":[])"), std::string::npos) << overview;
  EXPECT_TRUE(ada.call("app_info", "{}", 20s).starts_with("ok:"));
  EXPECT_TRUE(ada.call("discovery_own_invites", "{}", 20s).starts_with("ok:"));
  EXPECT_TRUE(ada.call("settings_discovery", "{}", 20s).starts_with("ok:"));
  // ... and all of them before the request had its answer.
  EXPECT_EQ(ada.reply(pending, 0s), "timeout");

  // The directory's client gives up after its time-out: the request answers that error and
  // leaves nothing behind.
  const std::string failed = ada.reply(pending, 120s);
  EXPECT_TRUE(vantrel::testing::is_error_reply(failed, "server_unreachable")) << failed;
  const std::string after = ada.call("contacts_overview");
  EXPECT_NE(after.find(R"("outgoing":[])"), std::string::npos) << after;
  EXPECT_EQ(asked(), 1u);
  directory.clear_faults();
  ada.quit();
}

}  // namespace
