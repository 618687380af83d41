/*
 * Protects packets with an AEAD, either AES-128-GCM or ChaCha20-Poly1305, and derives the
 * five-byte masks for their headers. Each object is created with one key, which is expanded into
 * an OpenSSL context that later calls reuse, so a packet costs only a new nonce or sample. A
 * PacketAead works in one direction, chosen at creation. The calls change the context they share,
 * so one object must not be used by two threads at once.
 */
#include "vantrel/crypto/primitives/packet_protection.hpp"

#include <openssl/evp.h>

#include <climits>

namespace vantrel::crypto {
namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const noexcept { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Any value other than Aes128Gcm is treated as ChaCha20. packet_key_len and HeaderProtection
// branch the same way, so a new cipher has to be added to all of them together.
const EVP_CIPHER* aead_cipher(PacketCipher c) noexcept {
  return c == PacketCipher::Aes128Gcm ? EVP_aes_128_gcm() : EVP_chacha20_poly1305();
}

// OpenSSL takes lengths as int, so sizes are checked here before the casts; a larger one could
// turn negative.
bool fits_int(std::size_t n) noexcept { return n <= static_cast<std::size_t>(INT_MAX); }

}  // namespace

// One length serves both the packet key and the header key, as both create functions check against
// it.
std::size_t packet_key_len(PacketCipher cipher) noexcept {
  return cipher == PacketCipher::Aes128Gcm ? 16 : 32;
}

struct PacketAead::Impl {
  CtxPtr ctx;
  // Records the direction the context was set up for, so that seal and open can refuse the wrong
  // one before touching OpenSSL.
  bool seal = true;
};

PacketAead::PacketAead(PacketCipher cipher, std::unique_ptr<Impl> impl) noexcept
    : cipher_(cipher), impl_(std::move(impl)) {}
// The moves and the destructor are defined here because destroying the unique_ptr needs the
// complete Impl. A moved-from object holds a null impl_, so it may only be assigned to or
// destroyed.
PacketAead::PacketAead(PacketAead&&) noexcept = default;
PacketAead& PacketAead::operator=(PacketAead&&) noexcept = default;
PacketAead::~PacketAead() = default;

CryptoResult<PacketAead> PacketAead::create(PacketCipher cipher, std::span<const std::uint8_t> key,
                                            bool seal) noexcept {
  if (key.size() != packet_key_len(cipher)) return std::unexpected(CryptoError::InvalidLength);
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::unexpected(CryptoError::Encryption);
  const int enc = seal ? 1 : 0;
  // The order matters: the cipher is chosen first, since the nonce length can only be set on a
  // context that has one, and the key goes in last. No nonce is set yet; each packet brings its
  // own.
  if (EVP_CipherInit_ex(ctx.get(), aead_cipher(cipher), nullptr, nullptr, nullptr, enc) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, kPacketNonceLen, nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nullptr, enc) != 1)
    return std::unexpected(CryptoError::Encryption);
  auto impl = std::make_unique<Impl>();
  impl->ctx = std::move(ctx);
  impl->seal = seal;
  return PacketAead(cipher, std::move(impl));
}

// Writes the ciphertext followed by the tag, so out must be exactly kPacketTagLen longer than the
// plaintext. The caller must never repeat a nonce under one key, as that breaks both ciphers.
CryptoResult<void> PacketAead::seal(std::span<std::uint8_t> out,
                                    std::span<const std::uint8_t> plaintext,
                                    std::span<const std::uint8_t, kPacketNonceLen> nonce,
                                    std::span<const std::uint8_t> ad) noexcept {
  // Checking out.size() also covers the plaintext, which is shorter.
  if (!impl_->seal || out.size() != plaintext.size() + kPacketTagLen || !fits_int(out.size()) ||
      !fits_int(ad.size()))
    return std::unexpected(CryptoError::InvalidLength);
  EVP_CIPHER_CTX* c = impl_->ctx.get();
  int len = 0;
  // Null cipher and key arguments keep the expanded key and replace only the nonce. An update with
  // a null output feeds associated data, which has to come before the body, and is skipped when
  // there is none. The tag can be read only after Final.
  if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
      (!ad.empty() &&
       EVP_EncryptUpdate(c, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) ||
      EVP_EncryptUpdate(c, out.data(), &len, plaintext.data(),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(c, out.data() + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kPacketTagLen, out.data() + plaintext.size()) !=
          1)
    return std::unexpected(CryptoError::Encryption);
  return {};
}

// Takes ciphertext with the tag at its end and gives back the body alone. A packet of just a tag
// is a valid empty message.
CryptoResult<void> PacketAead::open(std::span<std::uint8_t> out,
                                    std::span<const std::uint8_t> ciphertext,
                                    std::span<const std::uint8_t, kPacketNonceLen> nonce,
                                    std::span<const std::uint8_t> ad) noexcept {
  // The minimum length is tested before the subtraction, which would otherwise wrap to a huge
  // size.
  if (impl_->seal || ciphertext.size() < kPacketTagLen ||
      out.size() != ciphertext.size() - kPacketTagLen || !fits_int(ciphertext.size()) ||
      !fits_int(ad.size()))
    return std::unexpected(CryptoError::InvalidLength);
  EVP_CIPHER_CTX* c = impl_->ctx.get();
  const std::size_t body = ciphertext.size() - kPacketTagLen;
  // The tag is read before the body is decrypted in place over it.
  std::array<std::uint8_t, kPacketTagLen> tag{};
  for (std::size_t i = 0; i < kPacketTagLen; ++i) tag[i] = ciphertext[body + i];
  int len = 0;
  // The tag is handed over before Final, because Final is the step that compares it and fails on a
  // mismatch.
  if (EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
      (!ad.empty() &&
       EVP_DecryptUpdate(c, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) ||
      EVP_DecryptUpdate(c, out.data(), &len, ciphertext.data(), static_cast<int>(body)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kPacketTagLen, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(c, out.data() + len, &len) != 1) {
    // DecryptUpdate has already written plaintext by the time the tag is compared, so a failure
    // wipes the output to keep unauthenticated bytes from the caller. When decrypting in place,
    // this also destroys the ciphertext body.
    for (auto& b : out) b = 0;
    return std::unexpected(CryptoError::Decryption);
  }
  return {};
}

struct HeaderProtection::Impl {
  CtxPtr ctx;
};

HeaderProtection::HeaderProtection(PacketCipher cipher, std::unique_ptr<Impl> impl) noexcept
    : cipher_(cipher), impl_(std::move(impl)) {}
HeaderProtection::HeaderProtection(HeaderProtection&&) noexcept = default;
HeaderProtection& HeaderProtection::operator=(HeaderProtection&&) noexcept = default;
HeaderProtection::~HeaderProtection() = default;

CryptoResult<HeaderProtection> HeaderProtection::create(
    PacketCipher cipher, std::span<const std::uint8_t> hp_key) noexcept {
  if (hp_key.size() != packet_key_len(cipher)) return std::unexpected(CryptoError::InvalidLength);
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::unexpected(CryptoError::Encryption);
  if (cipher == PacketCipher::Aes128Gcm) {
    // Each mask encrypts one whole block, so padding is not wanted. ECB carries nothing from one
    // block to the next, which lets mask reuse this context without a reset.
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, hp_key.data(), nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1)
      return std::unexpected(CryptoError::Encryption);
  } else {
    // The key is set now; the sample (counter and nonce) arrives with each packet.
    if (EVP_EncryptInit_ex(ctx.get(), EVP_chacha20(), nullptr, hp_key.data(), nullptr) != 1)
      return std::unexpected(CryptoError::Encryption);
  }
  auto impl = std::make_unique<Impl>();
  impl->ctx = std::move(ctx);
  return HeaderProtection(cipher, std::move(impl));
}

CryptoResult<std::array<std::uint8_t, 5>> HeaderProtection::mask(
    std::span<const std::uint8_t, kHeaderSampleLen> sample) noexcept {
  EVP_CIPHER_CTX* c = impl_->ctx.get();
  // Sized for a full AES block; the ChaCha20 branch fills only the first five bytes, which are all
  // that is returned.
  std::array<std::uint8_t, 16> block{};
  int len = 0;
  if (cipher_ == PacketCipher::Aes128Gcm) {
    if (EVP_EncryptUpdate(c, block.data(), &len, sample.data(), 16) != 1)
      return std::unexpected(CryptoError::Encryption);
  } else {
    // ChaCha20 with the sample as its 4-byte little-endian counter and 12-byte nonce, run over
    // five zero bytes.
    static constexpr std::array<std::uint8_t, 5> kZeros{};
    // The init sets a new counter and nonce under the same key. Without it the keystream would run
    // on from the previous packet. Encrypting zeros yields the keystream itself.
    if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, sample.data()) != 1 ||
        EVP_EncryptUpdate(c, block.data(), &len, kZeros.data(), 5) != 1)
      return std::unexpected(CryptoError::Encryption);
  }
  return std::array<std::uint8_t, 5>{block[0], block[1], block[2], block[3], block[4]};
}

}  // namespace vantrel::crypto
