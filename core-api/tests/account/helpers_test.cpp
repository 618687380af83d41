/*
 * Checks small helpers of the account views: lower-case hex, the clock in seconds, the choice of
 * an update source and the download percentage. The update choice runs as a table, each row under
 * its own trace name; the rest are single calls.
 */
#include "vantrel/api/account/helpers.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace vantrel::api {
namespace {

TEST(AccountViewsHelpers, HexTimeUpdatesAndPercent) {
  const proto::Bytes three = {0, 171, 255};
  EXPECT_EQ(hex_lower(three), "00abff");
  EXPECT_EQ(hex_lower({}), "");
  EXPECT_GT(now_secs_from_ms(), 1'700'000'000u);

  struct Case {
    const char* name;
    std::optional<config::Updates> updates;
    std::string_view built_in;
    std::optional<UpdateSource> want;
  };
  // A configured key wins over the built-in text; with only a URL configured, the built-in text is
  // trimmed and used instead. Mode off gives no source although "b" is built in.
  const std::vector<Case> cases = {
      {"url and key", config::Updates{"https://u.example", "KEY", config::UpdateMode::User}, " b ",
       UpdateSource{"https://u.example", "KEY"}},
      {"only url, built-in text",
       config::Updates{"https://u.example", std::nullopt, config::UpdateMode::User},
       "  https://built.example \n", UpdateSource{"https://built.example", std::nullopt}},
      {"mode off", config::Updates{std::nullopt, std::nullopt, config::UpdateMode::Off}, "b",
       std::nullopt},
      {"no deployment, blank text", std::nullopt, " \t", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(update_source(c.updates, c.built_in), c.want);
  }

  EXPECT_EQ(download_percent(150, true, 100), (DownloadPercent{true, 100}));
  EXPECT_EQ(download_percent(5, true, 0), (DownloadPercent{false, 0}));
  EXPECT_EQ(download_percent(5, false, 10), (DownloadPercent{false, 0}));
  EXPECT_EQ(download_percent(1, true, 3), (DownloadPercent{true, 33}));
  // (max - 1) * 100 does not fit in 64 bits, and the result must still round down to 99, not up to
  // 100.
  const auto max = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(download_percent(max - 1, true, max), (DownloadPercent{true, 99}));
}

}  // namespace
}  // namespace vantrel::api
