#pragma once
// The account's root secret, the root identity derived from it, and its recovery phrase: the
// 32 bytes as 24 words of the BIP-39 English list (256 bits of entropy and an 8-bit checksum,
// 11 bits a word).

#include <cstdint>
#include <span>
#include <string_view>

#include "vantrel/crypto/base/crypto_error.hpp"
#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/crypto/keys/hybrid_keys.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"

namespace vantrel::crypto {

using RootSecret = SecretArray<32>;

// Words separated by single spaces, lower case; the bytes wipe themselves.
class RecoveryPhrase {
 public:
  explicit RecoveryPhrase(SecretBytes text) noexcept : text_(std::move(text)) {}
  std::string_view text() const noexcept {
    return {reinterpret_cast<const char*>(text_.data()), text_.size()};
  }

 private:
  SecretBytes text_;
};

// 32 fresh random bytes (Rng when the source fails).
CryptoResult<RootSecret> generate_root_secret() noexcept;

// Ed25519 seed = HKDF-SHA256(salt empty, root, "vantrel/v1/root/ed25519"), ML-DSA-65 seed the
// same with "vantrel/v1/root/mldsa65"; the identity made from the two. Deterministic.
CryptoResult<IdentityKey> root_identity_key(const RootSecret& root) noexcept;

// The 24-word phrase of a root secret.
CryptoResult<RecoveryPhrase> recovery_phrase_from_entropy(const RootSecret& root) noexcept;

// The root secret of a typed phrase: split at runs of Unicode white space, each word fully
// lower-cased; exactly 24 list words with a matching checksum, else InvalidMnemonic.
CryptoResult<RootSecret> recovery_phrase_to_entropy(std::string_view text) noexcept;

// The BIP-39 codec for any entropy of 16 to 32 bytes in steps of 4 (12 to 24 words), which the
// phrase operations build on. Words are read as given (lower case, single spaces).
CryptoResult<RecoveryPhrase> bip39_words_from_entropy(ByteView entropy) noexcept;
CryptoResult<SecretBytes> bip39_entropy_from_words(std::string_view words) noexcept;

// The English list, in its order (2048 words).
std::span<const std::string_view> bip39_english_words() noexcept;

}  // namespace vantrel::crypto
