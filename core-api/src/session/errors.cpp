/*
 * Maps packed service errors to the error kinds of the API, with one billing case decided before
 * the shared mapping.
 */
#include "vantrel/api/session/errors.hpp"

namespace vantrel::api {

proto::ErrorKind service_error_code(std::uint16_t error) noexcept {
  using K = proto::ErrorKind;
  // The low byte is the variant and the high byte the reason, which counts only for variant 1:
  // 0x0401 gives variant 1, reason 4, so PaymentRequired.
  const auto variant = static_cast<std::uint8_t>(error & 0xFF);
  const auto reason = static_cast<std::uint8_t>(error >> 8);
  switch (variant) {
    case 0:
      return K::ServerUnreachable;
    case 3:
      return K::VerificationFailed;
    case 1:
      switch (reason) {
        case 3:
          return K::FamilyFull;
        case 4:
          return K::PaymentRequired;
        case 6:
        case 11:
          return K::RateLimited;
        case 10:
          return K::ServerUnreachable;
        default:
          return K::ServerRejected;
      }
    default:
      return K::ServerRejected;
  }
}

proto::ErrorKind billing_error_kind(const net::BillingError& e) noexcept {
  // Must come before the shared mapping, which has no path to SeatsFull.
  if (e.kind == net::BillingError::Kind::Rejected && e.reason == 3) {
    return proto::ErrorKind::SeatsFull;
  }
  return service_error_code(e.packed());
}

}  // namespace vantrel::api
