#pragma once
// BLAKE2b (RFC 7693, libsodium) with its longest output, unkeyed: the hash minisign signs in
// its prehashed form.

#include <array>
#include <cstdint>
#include <span>

namespace vantrel::crypto {

std::array<std::uint8_t, 64> blake2b_512(std::span<const std::uint8_t> message) noexcept;

}  // namespace vantrel::crypto
