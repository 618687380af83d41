#include "vantrel/mail/delivery/backoff.hpp"

#include <algorithm>

#include "vantrel/proto/delivery/delivery_frame.hpp"

namespace vantrel::mail {

namespace {

__extension__ typedef unsigned __int128 U128;
constexpr U128 kNanosPerSec = 1'000'000'000u;

U128 nanos_of(Duration d) noexcept { return static_cast<U128>(d.secs) * kNanosPerSec + d.nanos; }

Duration duration_of(U128 ns) noexcept {
  return Duration{static_cast<std::uint64_t>(ns / kNanosPerSec),
                  static_cast<std::uint32_t>(ns % kNanosPerSec)};
}

}  // namespace

Duration backoff_bound(std::uint32_t attempt, Duration base, Duration cap) noexcept {
  const unsigned shift = std::min<std::uint32_t>(attempt, 31);
  // base < 2^94 nanoseconds, so the product stays below 2^125.
  const U128 product = nanos_of(base) << shift;
  const U128 bound = std::min(product, nanos_of(Duration::max()));
  return duration_of(std::min(bound, nanos_of(cap)));
}

Duration jittered_backoff(std::uint32_t attempt, Duration base, Duration cap,
                          std::uint64_t random) noexcept {
  const U128 bound = nanos_of(backoff_bound(attempt, base, cap));
  constexpr U128 kU64Max = UINT64_MAX;
  const U128 n = bound >= kU64Max ? kU64Max : bound + 1;
  return duration_of(static_cast<U128>(random) % n);
}

SenderBackoff sender_backoff_rule(const std::expected<void, DeliveryError>& outcome) noexcept {
  if (outcome) return backoff_rule::Clear{};
  const DeliveryError& e = outcome.error();
  if (e.is<delivery_error::NotAContact>() || e.is<delivery_error::NoDevice>()) {
    return backoff_rule::Clear{};
  }
  if (const auto* r = e.get<delivery_error::Refused>();
      r && r->code == proto::StatusCode::kRetryAfter) {
    return backoff_rule::After{proto::StatusCode::retry_after_secs(r->value).retry_delay_secs()};
  }
  if (const auto* t = e.get<delivery_error::NotBefore>()) return backoff_rule::Until{t->at};
  return backoff_rule::Grow{};
}

}  // namespace vantrel::mail
