#pragma once
// The check of one hybrid statement signature given as received bytes: the public key must parse
// as a HybridPublicKey, the signature as a HybridSignature, and both halves must verify.

#include <cstdint>
#include <expected>

#include <optional>

#include "vantrel/crypto/keys/hybrid_keys.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/proto/encoding/wire.hpp"

namespace vantrel::crypto {

enum class StatementSignatureError : std::uint8_t {
  BadKey = 0,        // the public key bytes do not parse
  BadSignature = 1,  // the signature bytes do not parse, or it does not verify
};

std::expected<void, StatementSignatureError> verify_statement_signature(
    ByteView public_key, ByteView message, ByteView signature) noexcept;

// Signs a statement's signing bytes; none when they could not be built or signing failed (each
// statement reports that as its own error).
std::optional<HybridSignature> sign_statement_bytes(
    const IdentityKey& key, const std::expected<proto::Bytes, proto::ProtoError>& bytes) noexcept;

}  // namespace vantrel::crypto
