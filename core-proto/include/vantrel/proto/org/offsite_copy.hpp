#pragma once
// A mail item sealed for the offsite backup: the stored record and the associated data that binds
// the seal to the recipient key, the item's name and the sealing time. Sealing is in core-crypto
// (vantrel/crypto/org/offsite_copy.hpp).

#include <array>
#include <cstdint>
#include <expected>
#include <string_view>

#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/proto/encoding/key_types.hpp"

namespace vantrel::proto {

inline constexpr std::string_view kOffsiteCopyLabel = "vantrel/v1/offsite-copy";
inline constexpr std::size_t kOffsiteNameMax = 256;
inline constexpr std::uint64_t kOffsitePlaintextMax = 67108864;  // 64 MiB, inclusive

// Stored under the item's name with ".sealed" appended.
struct SealedOffsiteCopy {
  Digest32 source_id{};
  Digest32 key_id{};  // BLAKE3 of the X25519 key followed by the ML-KEM key
  BoundedString<kOffsiteNameMax> name;
  std::uint64_t sealed_at = 0;
  X25519PublicKey ephemeral_key;
  KemCiphertext kem_ciphertext;
  std::array<std::uint8_t, 24> nonce{};
  Bytes ciphertext;  // the item's bytes encrypted, with the 16-byte tag
  VANTREL_FIELDS(source_id, key_id, name, sealed_at, ephemeral_key, kem_ciphertext, nonce,
                 ciphertext)
  friend bool operator==(const SealedOffsiteCopy&, const SealedOffsiteCopy&) = default;
};

// The label, then source_id, key_id, name and sealed_at. A name over 256 bytes cannot be written.
std::expected<Bytes, ProtoError> offsite_copy_ad(const Digest32& source_id, const Digest32& key_id,
                                                 const BoundedString<kOffsiteNameMax>& name,
                                                 std::uint64_t sealed_at);

}  // namespace vantrel::proto
