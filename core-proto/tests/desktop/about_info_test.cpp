#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "vantrel/proto/desktop/about_info.hpp"
#include "vantrel/proto/desktop/build_date.hpp"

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

TEST(AboutInfo, BuildWithoutDateHasNullBuildDate) {
  const BuildFacts build{"1.2.3", "stable", std::nullopt, "0123abcd"};
  const auto j = nlohmann::ordered_json::parse(about_json(about_info(build, std::nullopt, {})));
  EXPECT_TRUE(j["build"]["buildDate"].is_null());
}

TEST(BuildDate, DayOfTheSecond) {
  struct Case {
    std::uint64_t seconds;
    std::optional<std::string> day;
  };
  const Case cases[] = {
      {0, "1970-01-01"},
      {86399, "1970-01-01"},
      {86400, "1970-01-02"},
      {951782400, "2000-02-29"},
      {1700000000, "2023-11-14"},
      {253402300799, "9999-12-31"},
      {253402300800, std::nullopt},
      {UINT64_MAX, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(build_date_text(c.seconds), c.day) << c.seconds;
  const auto own = this_build_date();
  if (own) {
    EXPECT_EQ(own->size(), 10u);
    EXPECT_GE(*own, "2026-01-01");
  }
}

// 1,000 random seconds against GNU date, read from one file of "@N" lines in one run.
TEST(BuildDate, AgreesWithDate) {
  const auto path =
      std::filesystem::temp_directory_path() / ("vantrel-build-date-" + std::to_string(::getpid()));
  std::mt19937_64 rng(20261219);
  std::uniform_int_distribution<std::uint64_t> any(0, 253402300799ULL);
  std::vector<std::uint64_t> values;
  {
    std::ofstream out(path);
    for (int i = 0; i < 1000; ++i) {
      values.push_back(any(rng));
      out << '@' << values.back() << '\n';
    }
  }
  const std::string command = "date -u -f '" + path.string() + "' +%F";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[64];
  std::size_t i = 0;
  while (std::fgets(line, sizeof line, pipe) != nullptr && i < values.size()) {
    std::string day(line);
    if (!day.empty() && day.back() == '\n') day.pop_back();
    EXPECT_EQ(build_date_text(values[i]), day) << values[i];
    ++i;
  }
  EXPECT_EQ(::pclose(pipe), 0);
  std::filesystem::remove(path);
  EXPECT_EQ(i, values.size());
}

}  // namespace
}  // namespace vantrel::config
