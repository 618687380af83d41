/*
 * Turns configuration values into forms the engine can use, refusing or clamping those out of
 * range.
 */
#include "vantrel/mail/delivery/engine_config.hpp"

#include <algorithm>
#include <limits>

namespace vantrel::mail {

std::optional<std::chrono::nanoseconds> to_chrono(Duration d) noexcept {
  using Rep = std::chrono::nanoseconds::rep;
  // The quotient is 9,223,372,036, so 9,223,372,035 seconds is the largest value accepted.
  constexpr auto kMaxSecs =
      static_cast<std::uint64_t>(std::numeric_limits<Rep>::max()) / 1'000'000'000u;
  if (d.secs >= kMaxSecs) return std::nullopt;  // keeps the sum below the limit
  const std::uint64_t ns = d.secs * 1'000'000'000u + d.nanos;
  return std::chrono::nanoseconds(static_cast<Rep>(ns));
}

EngineConfig engine_config_default() noexcept { return EngineConfig{}; }

// A configured 0 becomes 1 and 100 becomes 64.
std::uint64_t chunk_batch_of(const EngineConfig& config) noexcept {
  return std::clamp<std::uint64_t>(config.chunk_batch, 1, 64);
}

AutosyncTiming autosync_timing_default() noexcept { return AutosyncTiming{}; }

}  // namespace vantrel::mail
