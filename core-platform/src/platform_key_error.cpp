/*
 * Renders a platform key error as one line of text: the name of its kind, then free text, the
 * failed call with its status, and the crypto error of a Crypto kind, each added after a colon
 * when it applies.
 */
#include "vantrel/platform/platform_key_error.hpp"

#include <array>
#include <cstdio>

namespace vantrel::platform {

std::string_view platform_key_error_name(PlatformKeyError::Kind k) noexcept {
  // Indexed by the number behind Kind, so entries must keep the enum's order; a number past the
  // end gives "Unknown" instead.
  static constexpr std::array<std::string_view, kPlatformKeyErrorCount> kNames = {
      "Unsupported",
      "Cancelled",
      "UnknownCredential",
      "AuthenticatorMalformed",
      "AuthenticatorRejected",
      "WebAuthn",
      "Unavailable",
      "NotFound",
      "AlreadyExists",
      "InvalidName",
      "NotHardwareBacked",
      "SecretRequired",
      "WrongSecret",
      "WrongMethod",
      "HelloDeclined",
      "Malformed",
      "Store",
      "PlatformCall",
      "Crypto"};
  const auto i = static_cast<std::size_t>(k);
  return i < kNames.size() ? kNames[i] : std::string_view("Unknown");
}

std::string platform_key_error_message(const PlatformKeyError& e) {
  std::string out(platform_key_error_name(e.kind));
  if (!e.text.empty()) {
    out += ": ";
    out += e.text;
  }
  if (!e.call.empty()) {
    // Status 5 prints as 0x00000005: ten characters and a terminator, within the 16 bytes.
    char status[16];
    std::snprintf(status, sizeof status, "0x%08x", e.status);
    out += ": ";
    out += e.call;
    out += " ";
    out += status;
  }
  if (e.kind == PlatformKeyError::Kind::Crypto) {
    out += ": ";
    out += crypto::crypto_error_message(e.crypto);
  }
  return out;
}

}  // namespace vantrel::platform
