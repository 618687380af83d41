#pragma once
// The delivery engine's timing and the autosync loop's, fixed when each is built and only read
// afterwards. A small header of its own: store code reads `long_horizon` (the expiry window of a
// queued message) without pulling in the engine.

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>

namespace vantrel::mail {

// A span of time: whole seconds and nanoseconds below 1,000,000,000.
struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;

  static constexpr Duration seconds(std::uint64_t s) noexcept { return Duration{s, 0}; }
  // The largest duration: 2^64 - 1 seconds and 999,999,999 nanoseconds.
  static constexpr Duration max() noexcept { return Duration{UINT64_MAX, 999'999'999}; }
  friend constexpr auto operator<=>(const Duration&, const Duration&) = default;
};

// As a std::chrono duration of the runtime's timers; none when it does not fit.
std::optional<std::chrono::nanoseconds> to_chrono(Duration d) noexcept;

struct EngineConfig {
  Duration long_horizon = Duration::seconds(2'592'000);  // a queued message's expiry window
  Duration retry_base = Duration::seconds(2);            // base of the retry back-off
  Duration retry_cap = Duration::seconds(600);           // cap of the retry back-off
  Duration exchange_timeout = Duration::seconds(60);     // one frame read or write, one dial
  std::uint64_t chunk_batch = 16;                        // chunk digests per request
  bool dial_on_presence = true;  // dial a contact's devices when it comes online
  friend bool operator==(const EngineConfig&, const EngineConfig&) = default;
};

EngineConfig engine_config_default() noexcept;

// The chunk batch as read: 0 counts as 1, more than 64 as 64.
std::uint64_t chunk_batch_of(const EngineConfig& config) noexcept;

struct AutosyncTiming {
  Duration change_delay = Duration::seconds(2);        // a store change to an early pass
  Duration device_window = Duration::seconds(600);     // the early pass's device window
  Duration pass_interval = Duration::seconds(900);     // between regular passes
  Duration refresh_age = Duration::seconds(600);       // an entry's age before it is redone
  Duration handover_interval = Duration::seconds(60);  // between handover steps
  std::uint32_t failure_limit = 2;                     // failed syncs before acting on a device
  bool handover_enabled = true;
  friend bool operator==(const AutosyncTiming&, const AutosyncTiming&) = default;
};

AutosyncTiming autosync_timing_default() noexcept;

}  // namespace vantrel::mail
