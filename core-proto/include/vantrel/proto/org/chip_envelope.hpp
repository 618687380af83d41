#pragma once
// A secret sealed to a platform-held P-256 key: the wrapped content key, the nonce and the sealed
// text. Organisation secrets and admin key seeds are stored and passed only in this form; the
// record carries them unchanged and never opens them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>

#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/encoding/codec.hpp"

namespace vantrel::proto {

inline constexpr std::size_t kChipWrappedKeyLen = 138;
inline constexpr std::size_t kChipNonceLen = 24;
inline constexpr std::size_t kChipCiphertextMax = 1024;
// An uncompressed SEC1 P-256 public key (0x04, then X and Y).
inline constexpr std::size_t kChipPublicKeyLen = 65;

using ChipPublicKey = std::array<std::uint8_t, kChipPublicKeyLen>;

struct ChipEnvelope {
  std::array<std::uint8_t, kChipWrappedKeyLen> wrapped_key{};
  std::array<std::uint8_t, kChipNonceLen> nonce{};
  BoundedBytes<kChipCiphertextMax> ciphertext;
  VANTREL_FIELDS(wrapped_key, nonce, ciphertext)
  friend bool operator==(const ChipEnvelope&, const ChipEnvelope&) = default;
};
// The name the organisation code gives the same triple.
using P256Envelope = ChipEnvelope;

// Reads an envelope as the next field of a record: 138 bytes, 24 bytes, then the sealed text
// (UnexpectedEnd when the input is short, Custom above 1,024 bytes).
std::expected<ChipEnvelope, WireErrorKind> decode_chip_envelope(Reader& r);

// The envelope's canonical check: the same three fields, compared with the input.
WireResult expect_chip_envelope(ExpectReader& r, const ChipEnvelope& e);

}  // namespace vantrel::proto
