#pragma once
// The device pairing code: what a joining device shows so that an enrolled device of the same
// account can reach it and run the enrolment exchange. Its text is the scheme, "://device#", and
// the unpadded URL-safe base64 of the record's versioned encoding; it is valid for 600 seconds.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vantrel/proto/base/error_kind.hpp"
#include "vantrel/proto/device/peer_endpoint.hpp"
#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/proto/encoding/wipe.hpp"

namespace vantrel::proto {

inline constexpr std::size_t kPairingTextMaxLen = 512;
inline constexpr std::uint64_t kPairingValiditySecs = 600;
inline constexpr std::string_view kPairingScheme = "vantrel";

struct PairingCode {
  Id16 device_id{};                             // the joining device
  std::array<std::uint8_t, 32> endpoint_key{};  // its transport endpoint's public key
  PeerEndpoint addresses;                       // where it can be dialled
  std::uint64_t expires_at = 0;                 // Unix seconds; valid while the clock is below it
  WipedArray<32> pairing_secret;                // shared for the enrolment exchange
  VANTREL_FIELDS(device_id, endpoint_key, addresses, expires_at, pairing_secret)
  friend bool operator==(const PairingCode&, const PairingCode&) = default;
};

// The pairing text; checks no bound of its own (see fit_pairing_code_text).
std::expected<std::string, ProtoError> pairing_code_text(const PairingCode& code,
                                                         std::string_view scheme);

// The text a reader will accept: while the text is longer than 512 bytes, direct addresses are
// dropped from the end (the relay stays); when even none do not make it fit, internal. `code`
// is left holding the addresses the text carries.
std::expected<std::string, ErrorKind> fit_pairing_code_text(PairingCode& code,
                                                            std::string_view scheme);

// Trimmed, at most 512 bytes, the scheme byte for byte, "://device#", exact base64, one
// canonical versioned record. Checks no time: see pairing_code_valid.
std::optional<PairingCode> parse_pairing_code(std::string_view text, std::string_view scheme);

// The code is accepted only while now < expires_at.
constexpr bool pairing_code_valid(const PairingCode& code, std::uint64_t now_secs) noexcept {
  return now_secs < code.expires_at;
}

}  // namespace vantrel::proto
