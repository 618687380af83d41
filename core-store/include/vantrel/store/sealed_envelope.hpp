#pragma once
// The sealed envelope of every secret the store writes: byte 0 (its format), a 24-byte random
// nonce, a varint ciphertext length, then the XChaCha20-Poly1305 ciphertext (plaintext + 16-byte
// tag). The associated data is a label, followed where a Part of the store says so by the bytes
// that bind the envelope to its place (table and row id, bucket index, epoch).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "vantrel/crypto/primitives.hpp"
#include "vantrel/proto/encoding/codec.hpp"

namespace vantrel::store {

using proto::Bytes;
using proto::ByteView;

inline constexpr std::uint8_t kEnvelopeFormat = 0;

// The owned form, for records that carry an envelope as a field.
struct SealedEnvelope {
  std::uint8_t format = kEnvelopeFormat;
  std::array<std::uint8_t, 24> nonce{};
  Bytes ciphertext;
  VANTREL_FIELDS(format, nonce, ciphertext)
  proto::WireResult validate_wire() const {
    if (format != kEnvelopeFormat || ciphertext.size() < crypto::kAeadTagSize) {
      return proto::wire_fail(proto::WireErrorKind::Custom);
    }
    return {};
  }
  friend bool operator==(const SealedEnvelope&, const SealedEnvelope&) = default;
};

// A parsed envelope that borrows its bytes.
struct EnvelopeView {
  std::span<const std::uint8_t, 24> nonce;
  ByteView ciphertext;
};

// The length of the envelope of `plaintext_len` bytes.
std::size_t sealed_envelope_size(std::size_t plaintext_len) noexcept;

// Seals under a fresh random nonce (Rng when the random source fails).
crypto::CryptoResult<Bytes> seal_envelope(crypto::KeyView key, ByteView ad, ByteView plaintext);

// The format byte, nonce, length and ciphertext, with nothing after them; none otherwise.
std::optional<EnvelopeView> parse_envelope(ByteView envelope) noexcept;

// Decryption for a malformed envelope, a wrong key, wrong associated data or any changed byte.
crypto::CryptoResult<crypto::SecretBytes> open_envelope(crypto::KeyView key, ByteView ad,
                                                        ByteView envelope);
// As open_envelope, into `out` of exactly the plaintext length (InvalidLength otherwise).
crypto::CryptoResult<void> open_envelope_into(crypto::KeyView key, ByteView ad, ByteView envelope,
                                              std::span<std::uint8_t> out) noexcept;

// The same operations on the owned form.
crypto::CryptoResult<SealedEnvelope> seal_envelope_record(crypto::KeyView key, ByteView ad,
                                                          ByteView plaintext);
crypto::CryptoResult<crypto::SecretBytes> open_envelope_record(crypto::KeyView key, ByteView ad,
                                                               const SealedEnvelope& envelope);

}  // namespace vantrel::store
