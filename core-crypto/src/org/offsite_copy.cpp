/*
 * Seals a plaintext to a recipient's hybrid key and encodes the result as one versioned offsite
 * copy. The descriptive fields are set first because the associated data is computed from them,
 * and the sealing output is added afterwards. Every refusal returns the same default error, so
 * callers cannot tell the causes apart.
 */
#include "vantrel/crypto/org/offsite_copy.hpp"

#include "vantrel/crypto/keys/hybrid_keys.hpp"
#include "vantrel/crypto/primitives/aead.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/crypto/sealing/sealed_box.hpp"

namespace vantrel::crypto {

std::expected<proto::Bytes, OffsiteSealError> seal_offsite_copy(
    const proto::Digest32& source_id, const OffsiteRecipientKey& recipient, std::string_view name,
    std::uint64_t sealed_at, ByteView plaintext) {
  auto kem_key = kem_public_key_from_bytes(recipient.kem_key);
  if (!kem_key) return std::unexpected(OffsiteSealError{});
  const SealRecipient to{*kem_key, recipient.x25519_key};
  proto::SealedOffsiteCopy copy;
  copy.source_id = source_id;
  // Computed from both of the recipient's public keys, so it identifies the pair and not just one
  // half.
  copy.key_id = hybrid_seal_salt(to.x25519_key, to.kem_key);
  auto bounded_name = proto::BoundedString<proto::kOffsiteNameMax>::copy(name);
  if (!bounded_name) return std::unexpected(OffsiteSealError{});
  copy.name = std::move(*bounded_name);
  copy.sealed_at = sealed_at;
  // The ciphertext may be at most 64 MiB plus the tag: refused before any sealing work.
  if (plaintext.size() > proto::kOffsitePlaintextMax) return std::unexpected(OffsiteSealError{});
  // Ties source, key id, name and time to the ciphertext: opening needs the same values, and a
  // changed one makes authentication fail.
  auto ad = proto::offsite_copy_ad(copy.source_id, copy.key_id, copy.name, copy.sealed_at);
  if (!ad) return std::unexpected(OffsiteSealError{});
  auto box = archive_seal(to, *ad, plaintext);
  if (!box) return std::unexpected(OffsiteSealError{});
  copy.ephemeral_key = box->ephemeral_key;
  copy.kem_ciphertext = box->kem_ciphertext;
  copy.nonce = box->nonce;
  copy.ciphertext = std::move(box->ciphertext);
  auto encoded = proto::encode_versioned(copy);
  if (!encoded) return std::unexpected(OffsiteSealError{});
  return std::move(*encoded);
}

// Derived under its own label, so it differs from a key drawn from the same secret for another
// purpose.
Key32 family_seat_key(std::span<const std::uint8_t, 32> secret) noexcept {
  return blake3_derive_key(kFamilySeatLabel, secret);
}

}  // namespace vantrel::crypto
