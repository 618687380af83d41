#pragma once
// HMAC-SHA256 over a message given as a head, a list of parts and a tail, processed as their
// concatenation: the shape of an HKDF expand block (previous block, info parts, counter byte).

#include <cstdint>
#include <span>

#include "vantrel/crypto/primitives/blake3.hpp"

namespace vantrel::crypto::detail {

void hmac_sha256_framed(ByteView key, ByteView head, std::span<const ByteView> parts, ByteView tail,
                        std::span<std::uint8_t, 32> out) noexcept;

}  // namespace vantrel::crypto::detail
