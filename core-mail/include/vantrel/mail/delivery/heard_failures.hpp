#pragma once
// Failures of the engine's background storage work that no caller waits for: the daily sweep,
// the retention pass, and the search-index update after a peer's delete. Each is logged at WARN
// with its error code once per kind per engine day (not once per pass: the loop runs them often),
// and counted while it repeats, so the interface can show "storage problem" for as long as one
// kind keeps failing. A success of the kind clears its count.

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "vantrel/mail/delivery/delivery_error.hpp"

namespace vantrel::mail {

enum class HeardKind : std::uint8_t { DailySweep = 0, RetentionPass = 1, SearchIndex = 2 };
inline constexpr std::size_t kHeardKinds = 3;

std::string_view heard_kind_name(HeardKind kind) noexcept;

// The consecutive failures of each kind, in HeardKind order.
struct StorageHealth {
  std::array<std::uint32_t, kHeardKinds> consecutive{};
  std::uint32_t of(HeardKind k) const noexcept { return consecutive[static_cast<std::size_t>(k)]; }
  // Some kind failed at its last run: what the interface shows as "storage problem".
  bool problem() const noexcept {
    for (const auto n : consecutive) {
      if (n > 0) return true;
    }
    return false;
  }
  friend bool operator==(const StorageHealth&, const StorageHealth&) = default;
};

class HeardFailures {
 public:
  // A failure of `kind` at engine time `now` (seconds): counted, and logged when this kind has
  // not been logged yet on this day. Answers whether it logged.
  bool failed(HeardKind kind, const DeliveryError& error, std::uint64_t now);
  // A success of `kind`: its count goes back to 0. Answers whether the count changed.
  bool succeeded(HeardKind kind);
  StorageHealth health() const;

 private:
  mutable std::mutex m_;
  StorageHealth health_;
  std::array<std::optional<std::uint64_t>, kHeardKinds> logged_day_{};
};

}  // namespace vantrel::mail
