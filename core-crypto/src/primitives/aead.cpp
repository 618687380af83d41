/*
 * Encrypts and authenticates with XChaCha20-Poly1305, either in one call through libsodium or
 * piece by piece through OpenSSL. aead_seal and aead_open allocate the output and delegate to the
 * _into forms, which write to a caller's buffer. AeadPieces handles long messages: begin, then any
 * number of update calls, then finish_seal or finish_open to match the mode. Its started_ flag
 * enforces that order, and the tag is kept apart from the pieces instead of being appended to the
 * ciphertext.
 */
#include "vantrel/crypto/primitives/aead.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <new>

#include "base/sodium_init.hpp"

namespace vantrel::crypto {

CryptoResult<void> aead_seal_into(KeyView key, NonceView nonce, ByteView ad, ByteView plaintext,
                                  std::span<std::uint8_t> out) noexcept {
  // Has to precede the size comparison: under this limit, adding the tag size cannot wrap around.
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
  // Repeated from aead_seal_into because the allocation below already adds the tag size.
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
  // Guards the subtraction that follows. A 16-byte ciphertext is the shortest accepted and stands
  // for an empty plaintext, so out must then be empty too.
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
  // Without this test, a 15-byte input would make the size below wrap to a huge allocation before
  // aead_open_into could refuse it.
  if (ciphertext.size() < kAeadTagSize) return std::unexpected(CryptoError::Decryption);
  SecretBytes out(ciphertext.size() - kAeadTagSize);
  if (auto r = aead_open_into(key, nonce, ad, ciphertext, out); !r) {
    return std::unexpected(r.error());
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// XChaCha20-Poly1305 is ChaCha20-Poly1305 (RFC 8439) under the subkey HChaCha20(key, nonce[0..16])
// with the nonce four zero bytes then nonce[16..24]: the construction libsodium's one-call form
// computes, here on OpenSSL's cipher.

struct AeadPieces::Context {
  EVP_CIPHER_CTX* evp = EVP_CIPHER_CTX_new();
  ~Context() { EVP_CIPHER_CTX_free(evp); }  // clears the key schedule
};

namespace {

const EVP_CIPHER* chacha20_poly1305() noexcept {
  // Fetched once and kept for the life of the process. A failed fetch is kept as well, so begin
  // then fails on every later call.
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return cipher;
}

// The 32-bit block counter starts at 1 for the message.
constexpr std::uint64_t kPiecesMaxLength = 64 * (std::uint64_t{1} << 32) - 64;

}  // namespace

// Allocation failure is not reported here: ctx_, or the evp inside it, stays null and begin
// returns the error.
AeadPieces::AeadPieces() noexcept : ctx_(new (std::nothrow) Context) {}

AeadPieces::~AeadPieces() { delete ctx_; }

CryptoResult<void> AeadPieces::begin(Mode mode, KeyView key, NonceView nonce,
                                     ByteView ad) noexcept {
  mode_ = mode;
  length_ = 0;
  // Cleared first and set only at the end, so a begin that fails part way leaves an object that
  // update and both finish calls refuse.
  started_ = false;
  const CryptoError failure =
      mode == Mode::Seal ? CryptoError::Encryption : CryptoError::Decryption;
  if (ctx_ == nullptr || ctx_->evp == nullptr || chacha20_poly1305() == nullptr) {
    return std::unexpected(failure);
  }
  detail::ensure_sodium();
  std::array<std::uint8_t, 32> subkey{};
  std::array<std::uint8_t, 12> iv{};
  const ScopedWipe wipe_subkey(subkey);
  crypto_core_hchacha20(subkey.data(), nonce.data(), key.data(), nullptr);
  // HChaCha20 has used nonce bytes 0 to 15; bytes 16 to 23 land in iv[4] to iv[11], and iv[0] to
  // iv[3] stay zero.
  std::copy(nonce.begin() + 16, nonce.end(), iv.begin() + 4);
  const int enc = mode == Mode::Seal ? 1 : 0;
  if (EVP_CipherInit_ex2(ctx_->evp, chacha20_poly1305(), subkey.data(), iv.data(), enc, nullptr) !=
      1) {
    return std::unexpected(failure);
  }
  int written = 0;
  // A null output pointer makes OpenSSL take the bytes as associated data. This has to happen
  // before the first update.
  if (!ad.empty() &&
      EVP_CipherUpdate(ctx_->evp, nullptr, &written, ad.data(), static_cast<int>(ad.size())) != 1) {
    return std::unexpected(failure);
  }
  started_ = true;
  return {};
}

CryptoResult<void> AeadPieces::update(ByteView in, std::span<std::uint8_t> out) noexcept {
  const CryptoError failure =
      mode_ == Mode::Seal ? CryptoError::Encryption : CryptoError::Decryption;
  if (in.size() != out.size()) return std::unexpected(CryptoError::InvalidLength);
  // length_ never exceeds the maximum, so the subtraction cannot wrap. In Open mode the plaintext
  // written below is not yet authenticated; callers must not rely on it until finish_open
  // succeeds.
  if (!started_ || in.size() > kPiecesMaxLength - length_) return std::unexpected(failure);
  // OpenSSL takes lengths as int: a large piece goes in parts.
  constexpr std::size_t kStep = std::size_t{1} << 30;
  // A piece of 2.5 GiB goes through as 1, 1 and 0.5 GiB, each within the range of int.
  for (std::size_t off = 0; off < in.size(); off += kStep) {
    const std::size_t n = std::min(kStep, in.size() - off);
    int written = 0;
    if (EVP_CipherUpdate(ctx_->evp, out.data() + off, &written, in.data() + off,
                         static_cast<int>(n)) != 1 ||
        static_cast<std::size_t>(written) != n) {
      // The cipher state is unknown after a failure, so the message is abandoned and only a new
      // begin can go on. A length mismatch above, by contrast, leaves the message usable.
      started_ = false;
      return std::unexpected(failure);
    }
  }
  length_ += in.size();
  return {};
}

CryptoResult<void> AeadPieces::finish_seal(std::span<std::uint8_t, kAeadTagSize> tag) noexcept {
  int written = 0;
  std::uint8_t none[1];
  // The tag exists only after the final step, so the order of these calls matters. A finish in the
  // wrong mode fails and still ends the message.
  const bool ok =
      started_ && mode_ == Mode::Seal && EVP_CipherFinal_ex(ctx_->evp, none, &written) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx_->evp, EVP_CTRL_AEAD_GET_TAG, kAeadTagSize, tag.data()) == 1;
  started_ = false;
  if (!ok) return std::unexpected(CryptoError::Encryption);
  return {};
}

CryptoResult<void> AeadPieces::finish_open(
    std::span<const std::uint8_t, kAeadTagSize> tag) noexcept {
  int written = 0;
  std::uint8_t none[1];
  // OpenSSL compares the tags in constant time.
  const bool ok = started_ && mode_ == Mode::Open &&
                  EVP_CIPHER_CTX_ctrl(ctx_->evp, EVP_CTRL_AEAD_SET_TAG, kAeadTagSize,
                                      const_cast<std::uint8_t*>(tag.data())) == 1 &&
                  EVP_CipherFinal_ex(ctx_->evp, none, &written) == 1;
  started_ = false;
  if (!ok) return std::unexpected(CryptoError::Decryption);
  return {};
}

}  // namespace vantrel::crypto
