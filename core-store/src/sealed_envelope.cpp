/*
 * Seals a plaintext either into one byte string or into a record of separate fields, and opens
 * both forms. The byte string is a format byte, the nonce, the ciphertext's length as a varint,
 * then the ciphertext with its tag. Whoever opens it must pass the same key and associated data as
 * at sealing. parse_envelope checks the layout before any decryption, and a bad layout is reported
 * as a Decryption error.
 */
#include "vantrel/store/sealed_envelope.hpp"

namespace vantrel::store {

// Must stay in step with the layout seal_envelope writes. The length prefix widens as the
// ciphertext grows, so the overhead is not a constant.
std::size_t sealed_envelope_size(std::size_t plaintext_len) noexcept {
  const std::size_t ct = plaintext_len + crypto::kAeadTagSize;
  return 1 + crypto::kAeadNonceSize + proto::varint_size(ct) + ct;
}

crypto::CryptoResult<Bytes> seal_envelope(crypto::KeyView key, ByteView ad, ByteView plaintext) {
  auto nonce = crypto::random_nonce24();
  if (!nonce) return std::unexpected(nonce.error());
  const std::size_t ct_len = plaintext.size() + crypto::kAeadTagSize;
  std::uint8_t len[10];
  const std::size_t len_size = proto::varint_encode(ct_len, len);

  // Allocated at its final size, so the subspan left after the prefix is exactly the ciphertext
  // and tag, encrypted in place without a second buffer.
  Bytes out(1 + nonce->size() + len_size + ct_len);
  std::size_t at = 0;
  out[at++] = kEnvelopeFormat;
  std::copy(nonce->begin(), nonce->end(), out.begin() + static_cast<std::ptrdiff_t>(at));
  at += nonce->size();
  std::copy(len, len + len_size, out.begin() + static_cast<std::ptrdiff_t>(at));
  at += len_size;
  if (auto s = crypto::aead_seal_into(key, *nonce, ad, plaintext,
                                      std::span<std::uint8_t>(out).subspan(at));
      !s) {
    return std::unexpected(s.error());
  }
  return out;
}

std::optional<EnvelopeView> parse_envelope(ByteView envelope) noexcept {
  proto::Reader r(envelope);
  auto format = r.byte();
  if (!format || *format != kEnvelopeFormat) return std::nullopt;
  auto nonce = r.take(crypto::kAeadNonceSize);
  if (!nonce) return std::nullopt;
  // Kept to measure how many bytes the length took: 100 fits in one, so a two-byte spelling of it
  // fails the width check below.
  const std::size_t len_at = r.position();
  auto len = r.varint<std::uint64_t>();
  // The length has to match the remaining bytes exactly, which refuses both truncated input and
  // trailing bytes. An empty plaintext gives a length equal to the tag size and passes.
  if (!len || *len < crypto::kAeadTagSize || *len != r.remaining()) return std::nullopt;
  // Only the shortest length form is the envelope's.
  if (r.position() - len_at != proto::varint_size(*len)) return std::nullopt;
  return EnvelopeView{nonce->first<24>(), r.rest()};
}

crypto::CryptoResult<crypto::SecretBytes> open_envelope(crypto::KeyView key, ByteView ad,
                                                        ByteView envelope) {
  auto view = parse_envelope(envelope);
  if (!view) return std::unexpected(crypto::CryptoError::Decryption);
  return crypto::aead_open(key, view->nonce, ad, view->ciphertext);
}

crypto::CryptoResult<void> open_envelope_into(crypto::KeyView key, ByteView ad, ByteView envelope,
                                              std::span<std::uint8_t> out) noexcept {
  auto view = parse_envelope(envelope);
  if (!view) return std::unexpected(crypto::CryptoError::Decryption);
  return crypto::aead_open_into(key, view->nonce, ad, view->ciphertext, out);
}

crypto::CryptoResult<SealedEnvelope> seal_envelope_record(crypto::KeyView key, ByteView ad,
                                                          ByteView plaintext) {
  SealedEnvelope out;
  auto nonce = crypto::random_nonce24();
  if (!nonce) return std::unexpected(nonce.error());
  out.nonce = *nonce;
  out.ciphertext.resize(plaintext.size() + crypto::kAeadTagSize);
  if (auto s = crypto::aead_seal_into(key, out.nonce, ad, plaintext, out.ciphertext); !s) {
    return std::unexpected(s.error());
  }
  return out;
}

crypto::CryptoResult<crypto::SecretBytes> open_envelope_record(crypto::KeyView key, ByteView ad,
                                                               const SealedEnvelope& envelope) {
  // The fields are already apart, so the format is the one thing to check before decryption.
  if (envelope.format != kEnvelopeFormat) return std::unexpected(crypto::CryptoError::Decryption);
  return crypto::aead_open(key, envelope.nonce, ad, envelope.ciphertext);
}

}  // namespace vantrel::store
