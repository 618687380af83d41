#pragma once
// The hybrid logical clock of the sync log and the stamps it gives ops. The clock holds the
// greatest (time, counter) of every op the device applied; a local op is stamped one step past it,
// or at the wall clock when that is later. Time is whole seconds since 1970.

#include <compare>
#include <cstdint>

#include "vantrel/proto/device/device.hpp"

namespace vantrel::sync {

// A (time, counter) position, ordered by time, then counter.
struct ClockStamp {
  std::uint64_t time = 0;
  std::uint32_t counter = 0;
  friend bool operator==(const ClockStamp&, const ClockStamp&) = default;
  friend auto operator<=>(const ClockStamp&, const ClockStamp&) = default;
};

// The position of an op in the account's history: by time, then counter, then replica bytewise.
// Two ops of different devices never compare equal; equal stamps name one op.
struct OpStamp {
  std::uint64_t time = 0;
  std::uint32_t counter = 0;
  proto::DeviceId replica{};
  friend bool operator==(const OpStamp&, const OpStamp&) = default;
  friend auto operator<=>(const OpStamp&, const OpStamp&) = default;
};

// The stamp of the next local op: (now, 0) when now is past the clock's time; else one counter
// step, and when the counter is at its maximum the next second (saturating at the u64 maximum).
ClockStamp clock_tick(std::uint64_t time, std::uint32_t counter, std::uint64_t now) noexcept;

// Seconds added with saturation at the u64 maximum.
constexpr std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) noexcept {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

}  // namespace vantrel::sync
