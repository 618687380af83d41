#pragma once
// When the local backup is due and when it next falls due, from its configuration alone.

#include <cstdint>
#include <optional>

#include "vantrel/proto/account/backup_config.hpp"

namespace vantrel::api {

inline constexpr std::uint64_t kSecondsPerDay = 86'400;

// False without a location or when disabled. Otherwise true with no successful run yet, when
// `now` lies before the last success (the clock went back), or once intervalDays whole days
// have passed since it.
bool backup_due(const proto::BackupConfig& config, std::uint64_t now) noexcept;

// The status view's next due time: none without a location or when disabled; 0 (due now) with
// no successful run yet; else the last success plus intervalDays days, saturating at the
// largest unsigned 64-bit value. A failed run never moves it.
std::optional<std::uint64_t> backup_next_due(const proto::BackupConfig& config) noexcept;

}  // namespace vantrel::api
