#pragma once
// The deadline the delivery tests give one frame read or write on a stream that works.

#include <chrono>

#include "vantrel/net/frame_stream.hpp"

namespace vantrel::mail::testing {

// Ten seconds from now: a frame that works takes far less, a stuck one fails the test.
inline net::Deadline soon() { return std::chrono::steady_clock::now() + std::chrono::seconds(10); }

}  // namespace vantrel::mail::testing
