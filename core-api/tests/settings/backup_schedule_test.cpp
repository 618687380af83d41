/*
 * Pins down the two calculations behind scheduled backups: whether one is due at a given time, and
 * when the next falls due. Both take only a configuration and plain second counts, so tables of
 * values cover them without a store or a real clock. The edges matter most: no success yet, a
 * clock set back, and sums beyond 64 bits.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/api/settings/backup_schedule.hpp"

namespace vantrel::api {
namespace {

constexpr std::uint64_t kLast = 1'700'000'000;
constexpr std::uint64_t kWeek = 7 * kSecondsPerDay;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

proto::BackupConfig configured(std::optional<std::uint64_t> last, std::uint32_t days = 7) {
  proto::BackupConfig c;
  c.enabled = true;
  c.location = "/media/drive";
  c.interval_days = days;
  c.last_run_at = last;
  return c;
}

TEST(BackupScheduleTest, DueFollowsTheLastSuccessAndTheInterval) {
  proto::BackupConfig disabled = configured(std::nullopt);
  disabled.enabled = false;
  proto::BackupConfig no_location = configured(std::nullopt);
  no_location.location.reset();
  // The failure is stamped a week after the success while last_run_at stays at kLast, so counting
  // from the failure would give "not due".
  proto::BackupConfig failed_since = configured(kLast);
  proto::BackupRun failed;
  failed.at = kLast + kWeek;
  failed.error = "backup_location_unavailable";
  failed_since.last = failed;
  struct Case {
    std::string what;
    proto::BackupConfig config;
    std::uint64_t now;
    bool due;
  };
  // In the last row, kMax - 10 plus ninety days passes the top of the range; a wrapped sum would
  // be small, lie below now and read as due.
  const std::vector<Case> cases = {
      {"disabled", disabled, kLast, false},
      {"no location", no_location, kLast, false},
      {"no success yet", configured(std::nullopt), 0, true},
      {"clock went back", configured(kLast), kLast - 1, true},
      {"just written", configured(kLast), kLast, false},
      {"interval less a second", configured(kLast), kLast + kWeek - 1, false},
      {"interval", configured(kLast), kLast + kWeek, true},
      {"a failed run counts from the success", failed_since, kLast + kWeek, true},
      {"ninety days at the top of the clock", configured(kMax - 10, 90), kMax, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(backup_due(c.config, c.now), c.due);
  }
}

TEST(BackupScheduleTest, NextDueIsNoneZeroOrTheSaturatedSum) {
  proto::BackupConfig disabled = configured(kLast);
  disabled.enabled = false;
  EXPECT_EQ(backup_next_due(disabled), std::nullopt);
  EXPECT_EQ(backup_next_due(proto::BackupConfig{}), std::nullopt);
  // Zero means due at once, while none is kept for a backup that is off or has no folder.
  EXPECT_EQ(backup_next_due(configured(std::nullopt)), std::optional<std::uint64_t>(0));
  EXPECT_EQ(backup_next_due(configured(kLast)), std::optional<std::uint64_t>(kLast + kWeek));
  EXPECT_EQ(backup_next_due(configured(kMax - 5, 1)), std::optional<std::uint64_t>(kMax));
}

}  // namespace
}  // namespace vantrel::api
