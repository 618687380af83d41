#pragma once
// Sealing a mail item for the offsite backup to the configured recipient key, with the archive
// sealed box, and the family seat key that seat calls of the billing service carry.

#include <cstdint>
#include <expected>
#include <string_view>

#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/proto/encoding/key_types.hpp"
#include "vantrel/proto/org/offsite_copy.hpp"

namespace vantrel::crypto {

// The recipient as configured: the ML-KEM key is taken as given bytes and checked when sealing.
struct OffsiteRecipientKey {
  proto::X25519PublicKey x25519_key;
  ByteView kem_key;  // must be exactly 1184 bytes and pass the key check
};

// The one failure of sealing a copy (the offsite service records "encryption_unavailable").
struct OffsiteSealError {
  friend bool operator==(const OffsiteSealError&, const OffsiteSealError&) = default;
};

// The encoded SealedOffsiteCopy (version 0, then the record). Refused, with nothing sealed: a KEM
// key that does not parse, a name over 256 bytes, a plaintext over 64 MiB; and any failure of the
// seal (the random source included).
std::expected<proto::Bytes, OffsiteSealError> seal_offsite_copy(
    const proto::Digest32& source_id, const OffsiteRecipientKey& recipient, std::string_view name,
    std::uint64_t sealed_at, ByteView plaintext);

inline constexpr std::string_view kFamilySeatLabel = "vantrel/v1/family-seat";

// BLAKE3 key derivation "vantrel/v1/family-seat" over the family secret.
Key32 family_seat_key(std::span<const std::uint8_t, 32> secret) noexcept;

}  // namespace vantrel::crypto
