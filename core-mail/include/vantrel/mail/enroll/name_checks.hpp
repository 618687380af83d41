#pragma once
// Small checks of what the interface sends back: an authenticator's name, its identifier in
// hexadecimal, and whether an offered release is an update for the running program.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/proto/base/error_kind.hpp"

namespace vantrel::mail {

inline constexpr std::size_t kAuthenticatorNameMax = 40;  // Unicode scalar values

// The name without leading and trailing white space; InvalidName for more than 40 scalar values,
// a C0 control, DEL or a C1 control inside, or text that is not UTF-8.
std::expected<std::string, proto::ErrorKind> clean_name(std::string_view text);

// Exactly 16 hexadecimal digits, either case, the first digit the high half of byte 0;
// NotFound otherwise.
std::expected<std::array<std::uint8_t, 8>, proto::ErrorKind> parse_hex_u64(std::string_view text);

// A semantic version: three numbers, the pre-release identifiers and the build metadata.
struct SemanticVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre_release;
  std::string build;  // after "+", empty when none
  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};
// "1.2.3", "1.2.3-rc.1", "1.2.3+build.7", ...; none for anything else (leading zeros in a
// number or a numeric identifier, empty identifiers, other characters).
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

// Whether `release` is an update for `current`: false for a release of lower precedence (no
// downgrade); true for a greater one, or for equal precedence with other build metadata; false
// when both are the same.
bool update_version_differs(SemanticVersion current, SemanticVersion release);

}  // namespace vantrel::mail
