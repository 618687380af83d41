#pragma once
// BLAKE3 (the official C implementation): hash, keyed hash and key derivation, one-shot and
// incremental, with 32-byte results and an extended output of any length. None of these fail.
// Callers that need fewer bytes (a 16-byte id) keep the first bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include "vantrel/crypto/base/secret.hpp"

namespace vantrel::crypto {

using ByteView = std::span<const std::uint8_t>;
using Digest32 = std::array<std::uint8_t, 32>;
using Id16 = std::array<std::uint8_t, 16>;

// An ordered list of byte strings, processed exactly as their concatenation.
using ByteParts = std::initializer_list<ByteView>;

Digest32 blake3_hash(ByteView data) noexcept;
Digest32 blake3_hash_parts(std::span<const ByteView> parts) noexcept;
inline Digest32 blake3_hash_parts(ByteParts parts) noexcept {
  return blake3_hash_parts(std::span<const ByteView>(parts.begin(), parts.size()));
}
// Extended output: fills `out` (any length) with the hash stream.
void blake3_hash_xof(ByteView data, std::span<std::uint8_t> out) noexcept;

// Key derivation mode with a context label ("vantrel/v1/<purpose>"). The result is secret by
// default; `.bytes()` copies it out where the output is public (a digest, an id).
Key32 blake3_derive_key(std::string_view context, ByteView key_material) noexcept;
Key32 blake3_derive_key_parts(std::string_view context, std::span<const ByteView> parts) noexcept;
inline Key32 blake3_derive_key_parts(std::string_view context, ByteParts parts) noexcept {
  return blake3_derive_key_parts(context, std::span<const ByteView>(parts.begin(), parts.size()));
}

Digest32 blake3_keyed_hash(std::span<const std::uint8_t, 32> key, ByteView data) noexcept;

// Incremental BLAKE3 in any of the three modes. The state (which holds the key in keyed and
// derive-key modes) is wiped on destruction.
class Blake3Hasher {
 public:
  Blake3Hasher() noexcept;  // plain hash
  static Blake3Hasher keyed(std::span<const std::uint8_t, 32> key) noexcept;
  static Blake3Hasher derive_key(std::string_view context) noexcept;
  ~Blake3Hasher();
  Blake3Hasher(const Blake3Hasher& o) noexcept;
  Blake3Hasher& operator=(const Blake3Hasher& o) noexcept;

  Blake3Hasher& update(ByteView data) noexcept;
  // The 32-byte result; the hasher may be updated further afterwards.
  Digest32 finalize() const noexcept;
  // Extended output from byte `seek` of the output stream.
  void finalize_xof(std::span<std::uint8_t> out, std::uint64_t seek = 0) const noexcept;
  // Back to the empty input, keeping the mode and key.
  void reset() noexcept;

 private:
  struct Uninit {};
  explicit Blake3Hasher(Uninit) noexcept {}
  alignas(8) std::array<std::uint8_t, 1912> state_;
};

inline Blake3Hasher blake3_hasher_new() noexcept { return Blake3Hasher(); }
inline void blake3_hasher_update(Blake3Hasher& h, ByteView data) noexcept { h.update(data); }
inline Digest32 blake3_hasher_finalize(const Blake3Hasher& h) noexcept { return h.finalize(); }

}  // namespace vantrel::crypto
