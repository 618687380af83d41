#pragma once
// The joining device's side of the enrolment exchange: waiting on its endpoint for the enrolling
// device (within the pairing code's deadline) and confirming or declining once the account is
// installed.

#include <cstdint>
#include <expected>

#include "vantrel/api/devices/join.hpp"
#include "vantrel/mail/enroll/enrolment.hpp"
#include "vantrel/runtime/runtime.hpp"

namespace vantrel::api {

// What one successful exchange leaves: the connection and its stream, the checked account, the
// exchange's keys and the second bundle.
using JoinExchange = mail::JoinExchange;

// The accepted connections of `endpoint` taken one after another until an exchange with the
// join's last pairing code succeeds, by now plus the smaller of 600 s and the time the code has
// left (TimedOut). The join has a pairing code.
rt::awaitable<std::expected<JoinExchange, crypto::EnrollError>> await_join_enrolment(
    net::Endpoint endpoint, const PendingJoin& join, std::uint64_t now);

// The decision sent to the enrolling device and the stream finished.
rt::awaitable<std::expected<void, crypto::EnrollError>> finish_join_enrolment(
    JoinExchange& exchange, bool accepted);

}  // namespace vantrel::api
