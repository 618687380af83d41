#pragma once
// The reasons a JSON value cannot be read as a record, worded as the invalid-argument replies
// show them. A value found where another was wanted is echoed ("string \"abc\"", "integer `5`"),
// cut at 64 characters with "…" after the cut; a secret member's value is never echoed.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "vantrel/ipc/json/value.hpp"

namespace vantrel::ipc {

struct ReadError {
  std::string reason;
  friend bool operator==(const ReadError&, const ReadError&) = default;
};

inline constexpr std::size_t kEchoMaxChars = 64;

// What a value is, for "invalid type" and "invalid value": "null", "boolean `true`",
// "integer `5`", "floating point `1.0`", "string \"…\"", "sequence", "map".
std::string found_text(JsonRef v, bool secret);

// `a`; `a` or `b`; one of `a`, `b`, `c`.
std::string name_list(std::span<const std::string_view> names);

ReadError invalid_type(JsonRef found, bool secret, std::string_view wanted);
ReadError invalid_value(JsonRef found, bool secret, std::string_view wanted);
ReadError missing_field(std::string_view key);
// `keys` empty: ", there are no fields".
ReadError unknown_field(std::string_view key, std::span<const std::string_view> keys);
ReadError unknown_variant(std::string_view text, std::span<const std::string_view> names);
ReadError invalid_length(std::size_t count, std::string_view wanted);
ReadError duplicate_field(std::string_view key);

// "struct X with 3 elements", "1 element in sequence".
std::string elements_text(std::size_t n);

}  // namespace vantrel::ipc
