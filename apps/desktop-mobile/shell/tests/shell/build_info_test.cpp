/*
 * Checks how raw build inputs become the version facts shown to a user, and how the shell's info
 * commands report them. The first tests feed text straight to the channel, commit and date rules,
 * then to the description that combines the three. The later ones register the commands in a fresh
 * registry, call them by name with a JSON body over a fake app, and compare the reply text. The
 * self-test report can end the process, so it runs in a child whose exit code and output are
 * examined.
 */
#include "vantrel/shell/shell/build_info.hpp"

#include <gtest/gtest.h>

#include "shell/shell_fixture.hpp"
#include "vantrel/proto/desktop/build_date.hpp"

namespace vantrel::shell {
namespace {

using testing::FakeShellApp;

TEST(BuildInfo, ChannelRule) {
  const struct {
    std::string_view in, out;
  } cases[] = {{"Beta", "dev"},
               {"stable", "stable"},
               {" beta2 \n", "beta2"},
               {"", "dev"},
               {"a-b", "dev"},
               {"abcdefghijklmnop", "abcdefghijklmnop"},
               {"abcdefghijklmnopq", "dev"}};
  for (const auto& c : cases) EXPECT_EQ(build_channel(c.in), c.out) << c.in;
}

TEST(BuildInfo, CommitRule) {
  const struct {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"0123456789ABCDEF0123456789abcdef01234567", "0123456789ab"},
      {"ABCDEF0", "abcdef0"},
      {"123456", std::nullopt},
      {"  deadbeefcafe1234 ", "deadbeefcafe"},
      {"deadbeeg", std::nullopt},
      {std::string(65, 'a'), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(build_commit(c.in), c.out) << c.in;
}

TEST(BuildInfo, BuildTimeRule) {
  const struct {
    std::string_view in;
    std::optional<std::string> out;
  } cases[] = {
      {"0", "1970-01-01"},
      {"+5", "1970-01-01"},
      {"+", std::nullopt},
      {"-5", std::nullopt},
      {" 1700000000 ", "2023-11-14"},
      {"253402300799", "9999-12-31"},
      {"253402300800", std::nullopt},
      {"18446744073709551616", std::nullopt},  // does not fit 64 bits
      {"12a", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(build_date_from(c.in), c.out) << c.in;
}

TEST(BuildInfo, DescriptionFromTheContextAndTheBuildInputs) {
  const auto d = build_description("0.1.877", {"Beta", "0", "0123456789abcdef0123"});
  EXPECT_EQ(d.version, "0.1.877");
  EXPECT_EQ(d.channel, "dev");
  EXPECT_EQ(d.build_date, "1970-01-01");
  EXPECT_EQ(d.commit, "0123456789ab");
  // Without a build time of its own, the date the core records for the build.
  EXPECT_EQ(build_description("1.0.0", {"stable", "", ""}).build_date, config::this_build_date());
  FakeShellApp app;
  app.version_text = "2.3.4";
  EXPECT_EQ(build_info(app).version, "2.3.4");
  EXPECT_EQ(build_info(app).channel, build_channel(build_inputs().channel));
  EXPECT_EQ(build_os(), "linux");
}

class ShellInfoCommands : public ::testing::Test {
 protected:
  void SetUp() override { add_shell_info_commands(registry_); }
  std::string call(std::string command, std::string body = "{}") {
    return testing::invoke(registry_, app_, std::move(command), std::move(body));
  }
  CommandRegistry registry_;
  std::shared_ptr<FakeShellApp> app_ = std::make_shared<FakeShellApp>();
};

TEST_F(ShellInfoCommands, AppInfoReadsWindowMainAndTheSelfTestVariable) {
  testing::EnvVar csp("VANTREL_CSP_SELFTEST", nullptr);
  EXPECT_EQ(call("app_info"),
            R"(ok:{"name":"Quenvale","version":"0.1.877","cspSelftest":false,"titleBar":false})");
  app_->undecorated["main"] = true;
  // An empty value still counts as set: presence alone switches the flag on.
  testing::EnvVar set("VANTREL_CSP_SELFTEST", "");
  EXPECT_EQ(call("app_info"),
            R"(ok:{"name":"Quenvale","version":"0.1.877","cspSelftest":true,"titleBar":true})");
  app_->undecorated["main"] = false;
  EXPECT_TRUE(call("app_info").ends_with(R"("titleBar":false})"));
}

TEST_F(ShellInfoCommands, SettingsAboutCarriesTheBuildFacts) {
  const std::string reply = call("settings_about");
  ASSERT_TRUE(reply.starts_with("ok:{")) << reply;
  EXPECT_NE(reply.find(R"("version":"0.1.877")"), std::string::npos) << reply;
  EXPECT_NE(reply.find(R"("name":"Quenvale")"), std::string::npos) << reply;
  EXPECT_NE(reply.find(R"("channel":")" + build_channel(build_inputs().channel) + "\""),
            std::string::npos);
}

TEST_F(ShellInfoCommands, CspSelfTestReportsAndExitsOnlyWithTheVariable) {
  const struct {
    const char* variable;
    bool blocked;
    int code;
    std::string_view out;
  } cases[] = {
      {"1", true, 0, "CSP_SELFTEST blocked=true\n"},
      {"", false, 1, "CSP_SELFTEST blocked=false\n"},
      {nullptr, false, 7, ""},  // nothing happens: the child goes on to its own exit
  };
  for (const auto& c : cases) {
    const auto end = testing::run_in_child([&] {
      testing::EnvVar var("VANTREL_CSP_SELFTEST", c.variable);
      call("csp_selftest_report", c.blocked ? R"({"blocked":true})" : R"({"blocked":false})");
      // _Exit does not flush stdio, so without this, text left in the buffer would be lost and the
      // empty-output check could pass wrongly.
      std::fflush(nullptr);
      std::_Exit(7);
    });
    EXPECT_TRUE(end.exited_with(c.code)) << c.code << " " << end.status;
    EXPECT_EQ(end.out, c.out);
  }
}

}  // namespace
}  // namespace vantrel::shell
