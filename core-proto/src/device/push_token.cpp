/*
 * Builds push tokens in a text and a binary form and encodes either as a registration body.
 * push_registration_body repeats the character and minimum-length checks, so a token not built by
 * the two functions above it is checked as well.
 */
#include "vantrel/proto/device/push_token.hpp"

#include <algorithm>

namespace vantrel::proto {

namespace {

bool push_text_char(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == ':' || c == '_';
}

bool push_text_valid(std::string_view text) noexcept {
  // all_of is true for an empty text, so emptiness needs its own test.
  return !text.empty() && std::all_of(text.begin(), text.end(), push_text_char);
}

}  // namespace

std::expected<PushToken, PushTokenError> text_push_token(std::string_view text) {
  if (!push_text_valid(text)) return std::unexpected(PushTokenError::InvalidText);
  auto bounded = BoundedString<kPushTextTokenMax>::copy(text);
  // A refused copy gives the same error as a bad character, so callers cannot tell the two apart.
  if (!bounded) return std::unexpected(PushTokenError::InvalidText);
  return PushToken{PushTextToken{std::move(*bounded)}};
}

std::expected<PushToken, PushTokenError> binary_push_token(ByteView bytes, std::uint8_t kind) {
  // The bounded type carries only the maximum, so the minimum is tested here; exactly
  // kPushBinaryTokenMin bytes pass.
  if (bytes.size() < kPushBinaryTokenMin) return std::unexpected(PushTokenError::InvalidBinary);
  auto bounded = BoundedBytes<kPushBinaryTokenMax>::copy(bytes);
  if (!bounded) return std::unexpected(PushTokenError::InvalidBinary);
  return PushToken{PushBinaryToken{std::move(*bounded), kind}};
}

std::expected<Bytes, PushTokenError> push_registration_body(const PushToken& token) {
  if (const auto* text = std::get_if<PushTextToken>(&token.value)) {
    if (!push_text_valid(text->token.view())) return std::unexpected(PushTokenError::InvalidText);
  } else if (std::get<PushBinaryToken>(token.value).token.view().size() < kPushBinaryTokenMin) {
    return std::unexpected(PushTokenError::InvalidBinary);
  }
  auto body = encode_versioned(token);
  if (!body) return std::unexpected(PushTokenError::Encode);
  // The limit covers the whole encoded body, not just the token, so it can only be tested after
  // encoding.
  if (body->size() > kPushRegistrationMax) return std::unexpected(PushTokenError::TooLarge);
  return std::move(*body);
}

}  // namespace vantrel::proto
