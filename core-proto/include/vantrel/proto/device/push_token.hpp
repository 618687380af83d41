#pragma once
// The push token the operating system hands the mobile plugin, the rules it must meet before it
// is stored or sent, and the registration body built from it.

#include <cstdint>
#include <expected>
#include <string_view>
#include <variant>

#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/encoding/codec.hpp"

namespace vantrel::proto {

inline constexpr std::size_t kPushTextTokenMax = 1000;
inline constexpr std::size_t kPushBinaryTokenMin = 16;
inline constexpr std::size_t kPushBinaryTokenMax = 100;
inline constexpr std::size_t kPushRegistrationMax = 1024;

struct PushTextToken {
  BoundedString<kPushTextTokenMax> token;
  VANTREL_FIELDS(token)
  friend bool operator==(const PushTextToken&, const PushTextToken&) = default;
};

// The bytes and the kind byte, both kept unchanged.
struct PushBinaryToken {
  BoundedBytes<kPushBinaryTokenMax> token;
  std::uint8_t kind = 0;
  VANTREL_FIELDS(token, kind)
  friend bool operator==(const PushBinaryToken&, const PushBinaryToken&) = default;
};

// The registration record: variant 0 a text token, 1 a binary one.
struct PushToken {
  std::variant<PushTextToken, PushBinaryToken> value;
  VANTREL_FIELDS(value)
  friend bool operator==(const PushToken&, const PushToken&) = default;
};

// The failure codes: 0 the encoder failed, 1 a bad text token, 2 a bad binary token, 3 a body
// over 1,024 bytes.
enum class PushTokenError : std::uint8_t {
  Encode = 0,
  InvalidText = 1,
  InvalidBinary = 2,
  TooLarge = 3,
};

// 1 to 1,000 bytes, each an ASCII letter, a digit, "-", ".", ":" or "_". The caller trims first.
std::expected<PushToken, PushTokenError> text_push_token(std::string_view text);
// 16 to 100 bytes.
std::expected<PushToken, PushTokenError> binary_push_token(ByteView bytes, std::uint8_t kind);
// The token checked again (text: non-empty and the character rule; binary: at least 16 bytes),
// then version 0 and the record, at most 1,024 bytes.
std::expected<Bytes, PushTokenError> push_registration_body(const PushToken& token);

}  // namespace vantrel::proto
