#pragma once
// Text forms of keys and identifiers: lower-case base32 of 32-byte keys, hexadecimal of 16-byte
// identifiers and 32-byte keys. Each reader has exactly one accepted text per value (apart from
// letter case where it says so) and reports a failure only as the absence of a value.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vantrel/proto/encoding/codec.hpp"

namespace vantrel::proto {

// RFC 4648 base32, alphabet "abcdefghijklmnopqrstuvwxyz234567", no padding: 52 characters.
std::string base32_lower32(const Digest32& key);
// Exactly 52 characters; A-Z read as a-z; the four bits left after 32 bytes must be zero.
std::optional<Digest32> decode_base32_key(std::string_view text) noexcept;

// The text form of a 32-byte identifier in queries: "vantrel1" followed by base32_lower32.
std::string prefixed_id_text(const Digest32& id);

// Two lower-case hexadecimal digits per byte, high nibble first.
std::string id16_to_hex(const Id16& id);
// The same 32 digits written into a caller's buffer.
void id16_hex_into(const Id16& id, std::span<char, 32> out) noexcept;
std::string key32_to_hex(const Digest32& key);
// Exactly 32 characters of 0-9 and a-f (upper case refused).
std::optional<Id16> id16_from_hex(std::string_view text) noexcept;
// Exactly 32 hexadecimal digits in either letter case, for identifiers a person types or pastes.
std::optional<Id16> id16_from_hex_text(std::string_view text) noexcept;

}  // namespace vantrel::proto
