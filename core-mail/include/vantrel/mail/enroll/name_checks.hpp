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

#include "vantrel/proto/text/semver.hpp"

#include "vantrel/proto/base/error_kind.hpp"

namespace vantrel::mail {

inline constexpr std::size_t kAuthenticatorNameMax = 40;  // Unicode scalar values

// The name without leading and trailing white space; InvalidName for more than 40 scalar values,
// a C0 control, DEL or a C1 control inside, or text that is not UTF-8.
std::expected<std::string, proto::ErrorKind> clean_name(std::string_view text);

// Exactly 16 hexadecimal digits, either case, the first digit the high half of byte 0;
// NotFound otherwise.
std::expected<std::array<std::uint8_t, 8>, proto::ErrorKind> parse_hex_u64(std::string_view text);

// Whether `release` is an update for `current`: false for a release of lower precedence (no
// downgrade); true for a greater one, or for equal precedence with other build metadata; false
// when both are the same.
bool update_version_differs(const proto::SemVer& current, const proto::SemVer& release);

}  // namespace vantrel::mail
