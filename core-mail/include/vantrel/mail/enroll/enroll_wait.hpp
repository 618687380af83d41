#pragma once
// How long an enrolment waits for each message of its exchange, on its own so that what sets a
// transport's wait (the session's endpoint settings) names the same default without the
// enrolment's header.

#include <chrono>

namespace vantrel::mail {

// The wait for each message of an exchange unless a transport sets its own.
inline constexpr std::chrono::seconds kEnrollMessageWait{60};

}  // namespace vantrel::mail
