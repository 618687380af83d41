#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "vantrel/proto/desktop/about_info.hpp"

namespace vantrel::config {
namespace {

TEST(AboutInfo, JsonOfThePanel) {
  const BuildFacts build{"1.2.3", "stable", "2026-12-19", "0123abcd"};
  std::vector<Component> components = {{"Lib", "9.9", "Testing", "MIT"}};
  const auto none =
      nlohmann::ordered_json::parse(about_json(about_info(build, std::nullopt, components)));
  const std::vector<std::string> keys = {"name",       "build",     "protocolVersion",
                                         "deployment", "developer", "developerPlaceholder",
                                         "components"};
  std::vector<std::string> got;
  for (const auto& [k, v] : none.items()) got.push_back(k);
  EXPECT_EQ(got, keys);
  EXPECT_EQ(none["name"], "Quenvale");
  EXPECT_EQ(
      none["build"],
      nlohmann::ordered_json::parse(
          R"({"version":"1.2.3","channel":"stable","buildDate":"2026-12-19","commit":"0123abcd"})"));
  EXPECT_EQ(none["protocolVersion"], 1);
  EXPECT_TRUE(none["deployment"].is_null());
  EXPECT_TRUE(none["developer"].contains("supportEmail"));
  EXPECT_EQ(none["developerPlaceholder"], developer_placeholder(builtin_developer_details()));
  EXPECT_EQ(none["components"][0],
            nlohmann::ordered_json::parse(
                R"({"name":"Lib","version":"9.9","purpose":"Testing","licence":"MIT"})"));

  Deployment installed;
  installed.name = "acme-internal";
  installed.mode = Mode::Sovereign;
  EXPECT_EQ(about_deployment(installed), (AboutDeployment{"acme-internal", "sovereign"}));
  const auto sovereign =
      nlohmann::json::parse(about_json(about_info(build, about_deployment(installed), components)));
  EXPECT_EQ(sovereign["deployment"]["name"], "acme-internal");
  EXPECT_EQ(sovereign["deployment"]["mode"], "sovereign");
}

TEST(AboutInfo, PlaceholderTest) {
  DeveloperDetails d{"Maker Ltd", "https://maker.test", "help@maker.test", "(c) Maker",
                     std::nullopt};
  EXPECT_FALSE(developer_placeholder(d));
  d.address = "1 Road, TODO";
  EXPECT_TRUE(developer_placeholder(d));
  d.address = "1 Road";
  EXPECT_FALSE(developer_placeholder(d));
  d.website = "https://example.invalid";
  EXPECT_TRUE(developer_placeholder(d));
  d.website = "https://maker.test";
  d.name = "todo Ltd";  // case-sensitive
  EXPECT_FALSE(developer_placeholder(d));
  const auto with_address = nlohmann::json::parse(about_json(about_info({}, std::nullopt, {})));
  EXPECT_FALSE(with_address["developer"].contains("address"));
}

}  // namespace
}  // namespace vantrel::config
