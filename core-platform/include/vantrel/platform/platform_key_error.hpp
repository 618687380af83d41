#pragma once
// The one error of platform key protection. `kind`'s numeric value is the variant's index. The
// texts and call names are fixed literals of this library (the factories take only string
// literals), so no secret, name or file content can ever reach an error.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "vantrel/crypto/base/crypto_error.hpp"

namespace vantrel::platform {

struct PlatformKeyError {
  enum class Kind : std::uint8_t {
    Unsupported = 0,
    Cancelled = 1,
    UnknownCredential = 2,
    AuthenticatorMalformed = 3,  // text
    AuthenticatorRejected = 4,
    WebAuthn = 5,     // call, status
    Unavailable = 6,  // text
    NotFound = 7,
    AlreadyExists = 8,
    InvalidName = 9,
    NotHardwareBacked = 10,
    SecretRequired = 11,
    WrongSecret = 12,
    WrongMethod = 13,
    HelloDeclined = 14,
    Malformed = 15,     // text
    Store = 16,         // text
    PlatformCall = 17,  // call, status
    Crypto = 18,        // crypto
  };

  Kind kind = Kind::Unsupported;
  std::string_view text;
  std::string_view call;
  std::uint32_t status = 0;
  crypto::CryptoError crypto = crypto::CryptoError::Rng;

  template <std::size_t N>
  static PlatformKeyError authenticator_malformed(const char (&what)[N]) {
    return with_text(Kind::AuthenticatorMalformed, what);
  }
  template <std::size_t N>
  static PlatformKeyError unavailable(const char (&what)[N]) {
    return with_text(Kind::Unavailable, what);
  }
  template <std::size_t N>
  static PlatformKeyError malformed(const char (&what)[N]) {
    return with_text(Kind::Malformed, what);
  }
  template <std::size_t N>
  static PlatformKeyError store(const char (&what)[N]) {
    return with_text(Kind::Store, what);
  }
  template <std::size_t N>
  static PlatformKeyError platform_call(const char (&name)[N], std::uint32_t status) {
    return with_call(Kind::PlatformCall, name, status);
  }
  template <std::size_t N>
  static PlatformKeyError webauthn(const char (&name)[N], std::uint32_t status) {
    return with_call(Kind::WebAuthn, name, status);
  }
  static PlatformKeyError crypto_error(crypto::CryptoError c) {
    PlatformKeyError e = of(Kind::Crypto);
    e.crypto = c;
    return e;
  }
  static PlatformKeyError of(Kind k) {
    PlatformKeyError e;
    e.kind = k;
    return e;
  }

  friend bool operator==(const PlatformKeyError&, const PlatformKeyError&) = default;

 private:
  static PlatformKeyError with_text(Kind k, std::string_view t) {
    PlatformKeyError e = of(k);
    e.text = t;
    return e;
  }
  static PlatformKeyError with_call(Kind k, std::string_view name, std::uint32_t status) {
    PlatformKeyError e = of(k);
    e.call = name;
    e.status = status;
    return e;
  }
};

inline constexpr std::uint8_t kPlatformKeyErrorCount = 19;

// "TPM missing or not ready", the text of every chip that cannot be reached.
inline constexpr char kTpmNotReady[] = "TPM missing or not ready";

// The variant's name ("WrongSecret").
std::string_view platform_key_error_name(PlatformKeyError::Kind k) noexcept;
// A display text: the variant's name, then its text, call and status, or its crypto kind.
std::string platform_key_error_message(const PlatformKeyError& e);

template <class T>
using PlatformResult = std::expected<T, PlatformKeyError>;

inline std::unexpected<PlatformKeyError> platform_fail(PlatformKeyError e) {
  return std::unexpected(e);
}
inline std::unexpected<PlatformKeyError> platform_fail(PlatformKeyError::Kind k) {
  return std::unexpected(PlatformKeyError::of(k));
}

}  // namespace vantrel::platform
