#pragma once
// Back-off after failed network work: the jittered exponential delay, and what a peer's sender
// does with the outcome of one send pass.

#include <cstdint>
#include <expected>
#include <variant>

#include "vantrel/mail/delivery/delivery_error.hpp"
#include "vantrel/mail/delivery/engine_config.hpp"

namespace vantrel::mail {

// min(base x 2^min(attempt, 31), cap), computed exactly; a product past the largest duration is
// the largest duration.
Duration backoff_bound(std::uint32_t attempt, Duration base, Duration cap) noexcept;

// A delay drawn from 0 to the bound inclusive, with nanosecond resolution: `random` modulo the
// bound in nanoseconds plus one (2^64 - 1 when that does not fit). No floor is applied: callers
// that want one raise the delay themselves.
Duration jittered_backoff(std::uint32_t attempt, Duration base, Duration cap,
                          std::uint64_t random) noexcept;

// What a sender does with a peer's back-off after a pass.
namespace backoff_rule {
struct Clear {  // the pass succeeded, or there is nobody to send to
  friend bool operator==(Clear, Clear) = default;
};
struct After {  // the peer asked for a pause of `secs` seconds, 1 to 3,600
  std::uint32_t secs = 1;
  friend bool operator==(After, After) = default;
};
struct Until {  // sending is held until this engine time (whole seconds)
  std::uint64_t at = 0;
  friend bool operator==(Until, Until) = default;
};
struct Grow {  // any other failure: the exponential back-off grows
  friend bool operator==(Grow, Grow) = default;
};
}  // namespace backoff_rule

using SenderBackoff =
    std::variant<backoff_rule::Clear, backoff_rule::After, backoff_rule::Until, backoff_rule::Grow>;

// Success, NotAContact and NoDevice clear; Refused with code 7 pauses for its value clamped to
// 1..3,600 (0 counts as 1); NotBefore holds until its time; everything else grows.
SenderBackoff sender_backoff_rule(const std::expected<void, DeliveryError>& outcome) noexcept;

}  // namespace vantrel::mail
