#pragma once
// The one error of the cryptographic core. A plain enumeration; its numeric value is the
// variant's index. Callers in other layers wrap it unchanged inside their own error types.

#include <cstdint>
#include <expected>
#include <string_view>

namespace vantrel::crypto {

enum class CryptoError : std::uint8_t {
  Rng = 0,
  InvalidLength = 1,
  InvalidPublicKey = 2,
  BadSignature = 3,
  SigningFailed = 4,
  Decryption = 5,
  Encryption = 6,
  NonContributory = 7,
  KdfOutputTooLong = 8,
  PasswordHashParams = 9,
  InvalidMnemonic = 10,
  Duplicate = 11,
  Expired = 12,
  TooManySkipped = 13,
  UnknownPreKey = 14,
  SessionNotReady = 15,
  MalformedSession = 16,
};

inline constexpr std::uint8_t kCryptoErrorCount = 17;

// The display text ("decryption failed"), shown unchanged to people and in logs.
std::string_view crypto_error_message(CryptoError e) noexcept;
// The debug form: the variant's name ("Decryption").
std::string_view crypto_error_name(CryptoError e) noexcept;

template <class T>
using CryptoResult = std::expected<T, CryptoError>;

}  // namespace vantrel::crypto
