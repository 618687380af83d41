/*
 * Checks that the facts shown about a build are put together unchanged, that leftover placeholder
 * text in the developer details is spotted, and that seconds since 1970 turn into the right UTC
 * day. The day conversion is tested twice, first against a fixed table of edges and then against
 * the system's date program, which needs a shell and a writable temporary directory.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "vantrel/proto/desktop/about_info.hpp"
#include "vantrel/proto/desktop/build_date.hpp"

namespace vantrel::config {
namespace {

TEST(AboutInfo, FactsOfThePanel) {
  const BuildFacts build{"1.2.3", "stable", "2026-12-19", "0123abcd"};
  std::vector<Component> components = {{"Lib", "9.9", "Testing", "MIT"}};
  const BuildInfo none = about_info(build, std::nullopt, components);
  EXPECT_EQ(none.name, "Quenvale");
  EXPECT_EQ(none.build, build);
  EXPECT_EQ(none.protocol_version, 1);
  EXPECT_FALSE(none.deployment);
  EXPECT_EQ(none.developer, builtin_developer_details());
  EXPECT_EQ(none.developer_placeholder, developer_placeholder(builtin_developer_details()));
  EXPECT_EQ(none.components, components);

  // about_deployment reduces a deployment to its name and the lower-case text of its mode, and
  // about_info carries that pair through unchanged.
  Deployment installed;
  installed.name = "acme-internal";
  installed.mode = Mode::Sovereign;
  EXPECT_EQ(about_deployment(installed), (AboutDeployment{"acme-internal", "sovereign"}));
  const BuildInfo sovereign = about_info(build, about_deployment(installed), components);
  EXPECT_EQ(sovereign.deployment, (AboutDeployment{"acme-internal", "sovereign"}));
}

TEST(AboutInfo, TheCopyrightLineIsNoPlaceholder) {
  const DeveloperDetails& d = builtin_developer_details();
  EXPECT_FALSE(d.copyright.empty());
  DeveloperDetails only_copyright{"Maker Ltd", "https://maker.test", "help@maker.test", d.copyright,
                                  std::nullopt};
  EXPECT_FALSE(developer_placeholder(only_copyright)) << d.copyright;
}

TEST(AboutInfo, PlaceholderTest) {
  DeveloperDetails d{"Maker Ltd", "https://maker.test", "help@maker.test", "(c) Maker",
                     std::nullopt};
  EXPECT_FALSE(developer_placeholder(d));
  // One field at a time carries a marker and is set back before the next, so each result has a
  // single cause.
  d.address = "1 Road, TODO";
  EXPECT_TRUE(developer_placeholder(d));
  d.address = "1 Road";
  EXPECT_FALSE(developer_placeholder(d));
  d.website = "https://example.invalid";
  EXPECT_TRUE(developer_placeholder(d));
  d.website = "https://maker.test";
  d.name = "todo Ltd";  // case-sensitive
  EXPECT_FALSE(developer_placeholder(d));
}

TEST(BuildDate, DayOfTheSecond) {
  struct Case {
    std::uint64_t seconds;
    std::optional<std::string> day;
  };
  // 86399 is the last second of day 0 and 86400 the first of day 1. 951782400 is 11016 whole days,
  // which lands on a leap day. One second past the end of year 9999 there is no text.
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
    // Text order equals date order here because year, month and day have fixed widths.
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
    // The inner scope closes the stream, which flushes the lines to the file before date opens it.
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
  // date answers the lines in order, so i pairs each answer with its second. Output that stops
  // early leaves i short, which the last check catches.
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
