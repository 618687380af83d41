#pragma once
// Small text helpers the message writers share: control characters replaced, identifiers.

#include <string>
#include <string_view>

#include "vantrel/proto/encoding/codec.hpp"

namespace vantrel::mail::header_text {

// True for U+0000 to U+001F and U+007F to U+009F (the latter as their UTF-8 form C2 80..9F).
bool has_controls(std::string_view text) noexcept;
// Each such character becomes one space.
std::string controls_to_spaces(std::string_view text);
// The 32 lower-case hexadecimal digits of the id, "@", the domain.
std::string identifier(const proto::Id16& id, std::string_view domain);

}  // namespace vantrel::mail::header_text
