#pragma once
// The send window's one rule, shared by the engine (which admits or refuses a send) and the
// interface's view of it (which tells the user whether and when a send is possible): at most
// `limit` sends per 60 seconds, counted over every send time of the account's devices. A time
// after now counts as now (a clock that went back does not free the window), a time leaves the
// window once time + 60 <= now (saturating, so a time near the top of the range never leaves),
// and the first possible send is max(d + 60, now + 1) for the oldest time d that keeps the
// window full (now + 60 for a limit of 0).

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vantrel::proto {

inline constexpr std::uint64_t kSendWindowSecs = 60;

constexpr std::uint64_t send_window_add_sat(std::uint64_t a, std::uint64_t b) noexcept {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Whether the send at `t` has left the window at `now`.
constexpr bool send_window_expired(std::uint64_t t, std::uint64_t now) noexcept {
  return send_window_add_sat(t, kSendWindowSecs) <= now;
}

// The times the window counts at `now`, each at most now, ascending.
inline std::vector<std::uint64_t> send_window_counted(std::span<const std::uint64_t> times,
                                                      std::uint64_t now) {
  std::vector<std::uint64_t> out;
  out.reserve(times.size());
  for (const std::uint64_t t : times) {
    if (!send_window_expired(t, now)) out.push_back(std::min(t, now));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The first possible send for a full window: `counted` is what send_window_counted answered,
// at least `limit` long.
inline std::uint64_t send_window_next(std::span<const std::uint64_t> counted, std::uint32_t limit,
                                      std::uint64_t now) noexcept {
  const std::uint64_t d = limit > 0 ? counted[counted.size() - limit] : now;
  return std::max(send_window_add_sat(d, kSendWindowSecs), send_window_add_sat(now, 1));
}

struct SendWindowAnswer {
  std::uint32_t counted = 0;                  // sends in the window, saturating
  std::optional<std::uint64_t> paused_until;  // none: a send is possible now
  friend bool operator==(const SendWindowAnswer&, const SendWindowAnswer&) = default;
};

// The window at `now` for these send times.
inline SendWindowAnswer send_window_answer(std::uint32_t limit,
                                           std::span<const std::uint64_t> times,
                                           std::uint64_t now) {
  const auto counted = send_window_counted(times, now);
  SendWindowAnswer a;
  a.counted = counted.size() > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(counted.size());
  if (counted.size() >= limit) a.paused_until = send_window_next(counted, limit, now);
  return a;
}

}  // namespace vantrel::proto
