#pragma once
// Rendezvous tokens: short daily values derived from a key two devices share, so that what the
// rendezvous service sees changes every day and reveals neither the key nor the subject.

#include <array>
#include <cstdint>
#include <span>

#include "vantrel/crypto/base/crypto_error.hpp"
#include "vantrel/crypto/base/secret.hpp"

namespace vantrel::crypto {

using RdvToken = std::array<std::uint8_t, 16>;

// Whole days since 1970-01-01 00:00 UTC; saturates at 0xFFFFFFFF instead of wrapping.
std::uint32_t rdv_epoch(std::uint64_t unix_seconds) noexcept;

// The first 16 bytes of HMAC-SHA256(key, label || epoch as 4 bytes big-endian || subject).
RdvToken rdv_token(std::span<const std::uint8_t, 32> key, std::uint32_t epoch,
                   std::span<const std::uint8_t, 32> subject) noexcept;
RdvToken rdv_watch_token(std::span<const std::uint8_t, 32> key, std::uint32_t epoch,
                         std::span<const std::uint8_t, 32> subject) noexcept;
RdvToken rdv_wake_token(std::span<const std::uint8_t, 32> key, std::uint32_t epoch,
                        std::span<const std::uint8_t, 16> subject) noexcept;

// The device's own rendezvous key: HKDF-SHA256 of the 64-byte root secret with an empty salt
// and the info "vantrel/v1/rdv-own".
CryptoResult<Key32> rdv_own_key(std::span<const std::uint8_t, 64> root_secret) noexcept;

}  // namespace vantrel::crypto
