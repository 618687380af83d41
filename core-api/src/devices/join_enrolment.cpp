#include "vantrel/api/devices/join_enrolment.hpp"

#include <utility>

namespace vantrel::api {

rt::awaitable<std::expected<JoinExchange, crypto::EnrollError>> await_join_enrolment(
    net::Endpoint endpoint, const PendingJoin& join, std::uint64_t now) {
  co_return co_await mail::await_enrolment(std::move(endpoint), join.state, *join.pairing_code, now,
                                           mail::join_deadline(*join.pairing_code, now));
}

rt::awaitable<std::expected<void, crypto::EnrollError>> finish_join_enrolment(
    JoinExchange& exchange, bool accepted) {
  co_return co_await mail::enroll_finish(exchange, accepted);
}

}  // namespace vantrel::api
