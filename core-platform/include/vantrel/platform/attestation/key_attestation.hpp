#pragma once
// Reads the claims of an Android key attestation: a format byte 1, then 1 to 8 DER certificates
// leaf first, whose leaf carries the key attestation extension (1.3.6.1.4.1.11129.2.1.17).
//
// A reader of claims, not a verifier: no signature, validity period or challenge is checked, and
// only the leaf is parsed. A view must therefore never show an attestation as verified.
//
// Errors are Malformed with "attestation" (the blob's framing), "attestation DER" (any DER fault)
// or "attestation certificate" (the leaf has no key attestation extension).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "vantrel/platform/platform_key_error.hpp"

namespace vantrel::platform {

inline constexpr std::size_t kMaxAttestationLength = 4096;
inline constexpr std::size_t kMaxAttestationChain = 8;

// A level as shown (clamped to its scale) and the number as read.
struct ClampedLevel {
  std::uint8_t value = 0;
  std::uint64_t raw = 0;
  friend bool operator==(const ClampedLevel&, const ClampedLevel&) = default;
};

struct KeyAttestation {
  std::uint8_t chain_length = 0;
  std::uint64_t attestation_version = 0;
  ClampedLevel attestation_security_level;          // 0 software, 1 tee, 2 strongbox, 3 unknown
  ClampedLevel keystore_security_level;             // same scale
  std::optional<ClampedLevel> verified_boot_state;  // 0 verified .. 3 failed, 4 unknown
  std::optional<bool> device_locked;
  std::optional<std::uint64_t> os_version;
  std::optional<std::uint64_t> os_patch_level;
  bool user_auth_required = false;
  std::optional<std::array<std::uint8_t, 65>> leaf_public_key;  // uncompressed P-256 point
};

PlatformResult<KeyAttestation> read_key_attestation(std::span<const std::uint8_t> blob);
// Each certificate of the chain, leaf first, as a slice of `blob`.
PlatformResult<std::vector<std::span<const std::uint8_t>>> split_attestation_chain(
    std::span<const std::uint8_t> blob);

// "software", "tee", "strongbox", "unknown" (any other level too).
std::string_view security_level_name(std::uint8_t level) noexcept;
// "verified", "self_signed", "unverified", "failed", "unknown" (any other state too).
std::string_view boot_state_name(std::uint8_t state) noexcept;

// The minimal DER reading the certificate walk needs. Each operation reads from the front of
// `in` and advances it past what it read; on error `in` is left unspecified.
namespace der {

inline constexpr std::uint8_t kUniversal = 0;
inline constexpr std::uint8_t kContext = 2;

struct Header {
  std::uint8_t cls = 0;
  bool constructed = false;
  std::uint32_t tag = 0;
  std::size_t length = 0;
};

struct Element {
  std::uint8_t cls = 0;
  bool constructed = false;
  std::uint32_t tag = 0;
  std::span<const std::uint8_t> content;
};

// The header only; the content's length is not checked against the input.
PlatformResult<Header> der_read_header(std::span<const std::uint8_t>& in);
// Any element, with its content.
PlatformResult<Element> der_read_element(std::span<const std::uint8_t>& in);
// A universal-class element of exactly this kind; its content.
PlatformResult<std::span<const std::uint8_t>> der_expect(std::span<const std::uint8_t>& in,
                                                         bool constructed, std::uint32_t tag);
// A universal primitive INTEGER-like element (INTEGER 2, ENUMERATED 10) read as an unsigned number
// of at most 64 bits; a negative number is an error.
PlatformResult<std::uint64_t> der_read_unsigned(std::span<const std::uint8_t>& in,
                                                std::uint32_t tag);
// Whether the next element is a universal primitive BOOLEAN; consumes nothing.
bool der_next_is_boolean(std::span<const std::uint8_t> in) noexcept;

}  // namespace der

}  // namespace vantrel::platform
