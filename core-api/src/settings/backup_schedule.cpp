/*
 * Answers from the backup settings alone whether a run is due now and when the next one falls;
 * settings that are disabled or have no folder give false and no time.
 */
#include "vantrel/api/settings/backup_schedule.hpp"

#include <limits>

namespace vantrel::api {

namespace {

std::uint64_t interval_secs(const proto::BackupConfig& config) noexcept {
  return static_cast<std::uint64_t>(config.interval_days) * kSecondsPerDay;
}

bool scheduled(const proto::BackupConfig& config) noexcept {
  return config.enabled && config.location.has_value();
}

}  // namespace

bool backup_due(const proto::BackupConfig& config, std::uint64_t now) noexcept {
  if (!scheduled(config)) return false;
  if (!config.last_run_at) return true;
  const std::uint64_t last = *config.last_run_at;
  // A clock set back behind the last run counts as due, before the unsigned subtraction below
  // could wrap.
  if (now < last) return true;
  return now - last >= interval_secs(config);
}

std::optional<std::uint64_t> backup_next_due(const proto::BackupConfig& config) noexcept {
  if (!scheduled(config)) return std::nullopt;
  if (!config.last_run_at) return std::uint64_t{0};
  const std::uint64_t last = *config.last_run_at;
  const std::uint64_t step = interval_secs(config);
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Saturates at the largest value instead of wrapping to an early time.
  return last > kMax - step ? kMax : last + step;
}

}  // namespace vantrel::api
