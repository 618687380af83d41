#include "vantrel/crypto/primitives/aead.hpp"

#include <sodium.h>

#include "base/sodium_init.hpp"

namespace vantrel::crypto {

CryptoResult<void> aead_seal_into(KeyView key, NonceView nonce, ByteView ad, ByteView plaintext,
                                  std::span<std::uint8_t> out) noexcept {
  if (plaintext.size() > crypto_aead_xchacha20poly1305_ietf_MESSAGEBYTES_MAX) {
    return std::unexpected(CryptoError::Encryption);
  }
  if (out.size() != plaintext.size() + kAeadTagSize) {
    return std::unexpected(CryptoError::InvalidLength);
  }
  detail::ensure_sodium();
  unsigned long long written = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &written, plaintext.data(),
                                                 plaintext.size(), ad.data(), ad.size(), nullptr,
                                                 nonce.data(), key.data()) != 0) {
    wipe(out);
    return std::unexpected(CryptoError::Encryption);
  }
  return {};
}

CryptoResult<std::vector<std::uint8_t>> aead_seal(KeyView key, NonceView nonce, ByteView ad,
                                                  ByteView plaintext) {
  if (plaintext.size() > crypto_aead_xchacha20poly1305_ietf_MESSAGEBYTES_MAX) {
    return std::unexpected(CryptoError::Encryption);
  }
  std::vector<std::uint8_t> out(plaintext.size() + kAeadTagSize);
  if (auto r = aead_seal_into(key, nonce, ad, plaintext, out); !r) {
    return std::unexpected(r.error());
  }
  return out;
}

CryptoResult<void> aead_open_into(KeyView key, NonceView nonce, ByteView ad, ByteView ciphertext,
                                  std::span<std::uint8_t> out) noexcept {
  if (ciphertext.size() < kAeadTagSize) return std::unexpected(CryptoError::Decryption);
  if (out.size() != ciphertext.size() - kAeadTagSize) {
    return std::unexpected(CryptoError::InvalidLength);
  }
  detail::ensure_sodium();
  // libsodium checks the tag before it decrypts anything and wipes the output on a mismatch.
  unsigned long long written = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &written, nullptr, ciphertext.data(),
                                                 ciphertext.size(), ad.data(), ad.size(),
                                                 nonce.data(), key.data()) != 0) {
    wipe(out);
    return std::unexpected(CryptoError::Decryption);
  }
  return {};
}

CryptoResult<SecretBytes> aead_open(KeyView key, NonceView nonce, ByteView ad,
                                    ByteView ciphertext) {
  if (ciphertext.size() < kAeadTagSize) return std::unexpected(CryptoError::Decryption);
  SecretBytes out(ciphertext.size() - kAeadTagSize);
  if (auto r = aead_open_into(key, nonce, ad, ciphertext, out); !r) {
    return std::unexpected(r.error());
  }
  return out;
}

}  // namespace vantrel::crypto
