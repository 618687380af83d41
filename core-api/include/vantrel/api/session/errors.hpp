#pragma once
// The error kinds of the session's service failures.

#include <cstdint>
#include <utility>

#include "vantrel/mail/delivery/delivery_error.hpp"
#include "vantrel/net/billing_client.hpp"
#include "vantrel/proto/base/error_kind.hpp"
#include "vantrel/sync/sync_error.hpp"

namespace vantrel::api {

// A billing, family, seat or sponsorship call's failure, low byte the variant, high byte the
// service's reason: variant 0 server_unreachable, 3 verification_failed; variant 1 by reason
// (3 family_full, 4 payment_required, 6 and 11 rate_limited, 10 server_unreachable, every other
// server_rejected); every other variant server_rejected.
proto::ErrorKind service_error_code(std::uint16_t reason) noexcept;
inline proto::ErrorKind service_error_code(const net::BillingError& e) noexcept {
  return service_error_code(e.packed());
}
// The mapping of the commands that buy or remove organisation seats: the same, except that a
// refusal with reason 3 (every seat bought is in use) is seats_full.
proto::ErrorKind billing_error_kind(const net::BillingError& e) noexcept;

// The session's mapping of an engine error (the engine's own mapping).
inline proto::ErrorKind session_error_kind(const mail::DeliveryError& e) noexcept {
  return mail::delivery_error_kind(e);
}

// A store job's failure: a job whose task failed is internal, the rest as the engine maps them.
inline proto::ErrorKind session_job_error_kind(const mail::DeliveryError& e) noexcept {
  if (e.is<mail::delivery_error::TaskFailed>()) return proto::ErrorKind::Internal;
  return session_error_kind(e);
}

// A sync-layer failure of a session job as the engine reports it: a store failure is the storage
// variant (storage_failed), the rest the sync codec's.
inline mail::DeliveryError sync_job_error(sync::SyncError e) {
  if (e.kind == sync::SyncError::Kind::Store)
    return mail::DeliveryError::storage(std::move(e.store));
  return mail::DeliveryError{mail::delivery_error::SyncCodec{std::move(e)}};
}

}  // namespace vantrel::api
