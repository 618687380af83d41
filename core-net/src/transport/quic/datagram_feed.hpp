#pragma once
// Drives the endpoint's packet path synchronously: for the fuzz target over incoming datagrams.

#include <cstdint>
#include <span>
#include <vector>

namespace vantrel::net::quic {

// Binds a product-profile endpoint to no socket on a private single-threaded executor, hands
// it `datagrams` as if they had arrived in that order from one peer on loopback (the same entry
// as datagrams read from the socket), runs every handler that is ready, then shuts the endpoint
// and its connections down at once. What the endpoint answers goes nowhere.
void feed_datagrams(std::span<const std::vector<std::uint8_t>> datagrams);

}  // namespace vantrel::net::quic
