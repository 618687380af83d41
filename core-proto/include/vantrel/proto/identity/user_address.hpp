#pragma once
// User addresses: the handle rules (with the registration check and its reserved list), the
// fingerprint symbols, the canonical text in both directions, and the pure text and byte forms of
// safety numbers and safety codes. The digests behind them are computed in core-crypto
// (vantrel/crypto/identity/user_digest.hpp).

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "vantrel/proto/encoding/codec.hpp"

namespace vantrel::proto {

// The failures of the handle and address operations, in the order they are tested.
enum class IdError : std::uint8_t {
  HandleLength,        // fewer than 3 or more than 32 characters
  HandleCharacters,    // a character other than a-z, 0-9 and _
  HandleStart,         // the first character is not a letter
  HandleReserved,      // on the reserved list (registration only)
  InvalidUserAddress,  // no "." or the fingerprint part is not exactly 12 symbols
};

std::string_view id_error_name(IdError e) noexcept;

inline constexpr std::size_t kHandleMinChars = 3;
inline constexpr std::size_t kHandleMaxChars = 32;
inline constexpr std::size_t kFingerprintSymbols = 12;
// The longest canonical text: 32 handle bytes, ".", 12 symbols and two "-".
inline constexpr std::size_t kUserAddressMaxLen = 47;

// "0123456789abcdefghjkmnpqrstvwxyz": digits and lower-case letters without i, l, o and u.
inline constexpr std::string_view kFingerprintAlphabet = "0123456789abcdefghjkmnpqrstvwxyz";

// Twelve symbols of the fingerprint alphabet, stored as their ASCII characters.
using Fingerprint = std::array<char, kFingerprintSymbols>;

struct UserAddress {
  std::string handle;  // already normalised
  Fingerprint fingerprint{};
  friend bool operator==(const UserAddress&, const UserAddress&) = default;
};

// The reserved handles, one a line, lower case; "#" lines and empty lines are comments.
extern const std::string_view kReservedHandles;

// Checks an already lower-cased handle (no trimming, no folding) and returns a copy.
std::expected<std::string, IdError> normalize_handle(std::string_view text);

// The full check of a handle someone wants to register: white space trimmed, NFKC, full Unicode
// lower-casing character by character, the three format tests, then the reserved list.
std::expected<std::string, IdError> check_handle_registration(std::string_view text);

// The fingerprint symbols of the first 60 bits of a digest (most significant bit first).
Fingerprint fingerprint_from_prefix(std::span<const std::uint8_t, 8> prefix) noexcept;

// Symbols 1-4, "-", 5-8, "-", 9-12.
std::string fmt_fingerprint(const Fingerprint& fp);
// The canonical text: handle, ".", formatted fingerprint.
std::string fmt_user_address(const UserAddress& address);

// The lenient reader of typed or pasted text: white space trimmed, ASCII letters lower-cased,
// split at the last ".", dashes of the fingerprint skipped wherever they stand.
std::expected<UserAddress, IdError> parse_user_address(std::string_view text);

// The strict reader of stored and signed texts: the text must be exactly the canonical text of
// what the lenient reader makes of it (else InvalidUserAddress).
std::expected<UserAddress, IdError> parse_canonical_user_address(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Safety numbers and codes.

// Twelve groups of 0 to 99,999.
struct SafetyNumber {
  std::array<std::uint32_t, 12> groups{};
  friend bool operator==(const SafetyNumber&, const SafetyNumber&) = default;
};

// The twelve groups of a 32-byte safety-number derivation: its first 30 bytes cut into 20-bit
// big-endian groups, each taken modulo 100,000.
SafetyNumber safety_number_from_derived(const Digest32& derived) noexcept;

// Five decimal digits per group with leading zeros, one space between groups: 71 characters.
std::string fmt_safety_number(const SafetyNumber& number);

inline constexpr std::size_t kSafetyCodeLen = 65;
inline constexpr std::uint8_t kSafetyCodeFormat = 1;
using SafetyCodePayload = std::array<std::uint8_t, kSafetyCodeLen>;

// Format byte 1, the user digest of the party showing the code, that of the party it is shown to.
SafetyCodePayload safety_code_payload(const Digest32& shown_by, const Digest32& shown_to) noexcept;

}  // namespace vantrel::proto
