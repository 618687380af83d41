/*
 * Looks up a fixed name and message for a CryptoError by using its numeric value as an index into
 * one table. Both public functions share that lookup, and the views they return point at string
 * literals, so they stay valid for the whole run.
 */
#include "vantrel/crypto/base/crypto_error.hpp"

#include <array>

namespace vantrel::crypto {
namespace {

struct Entry {
  std::string_view name;
  std::string_view message;
};

// Row order must follow the enumerators' values: value 3 gives BadSignature. A row too many fails
// to compile, but a row too few leaves empty text at the end of the table.
constexpr std::array<Entry, kCryptoErrorCount> kEntries{{
    {"Rng", "random number generator unavailable"},
    {"InvalidLength", "invalid length"},
    {"InvalidPublicKey", "invalid public key"},
    {"BadSignature", "signature verification failed"},
    {"SigningFailed", "signing failed"},
    {"Decryption", "decryption failed"},
    {"Encryption", "encryption failed"},
    {"NonContributory", "non-contributory key exchange"},
    {"KdfOutputTooLong", "key derivation output too long"},
    {"PasswordHashParams", "invalid password-hashing parameters"},
    {"InvalidMnemonic", "invalid recovery phrase"},
    {"Duplicate", "duplicate message"},
    {"Expired", "initial message expired"},
    {"TooManySkipped", "too many skipped messages"},
    {"UnknownPreKey", "unknown pre-key"},
    {"SessionNotReady", "session not ready to send"},
    {"MalformedSession", "malformed session data"},
}};

const Entry& entry(CryptoError e) noexcept {
  const auto i = static_cast<std::size_t>(e);
  // An out-of-range value can only come from a cast; report it as the generic failure text.
  static constexpr Entry kUnknown{"Unknown", "cryptographic failure"};
  return i < kEntries.size() ? kEntries[i] : kUnknown;
}

}  // namespace

std::string_view crypto_error_message(CryptoError e) noexcept { return entry(e).message; }
std::string_view crypto_error_name(CryptoError e) noexcept { return entry(e).name; }

}  // namespace vantrel::crypto
