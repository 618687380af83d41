#pragma once
// A value name in the settings' TOML files (the theme file, the crash reports): a string equal to
// one of the names byte for byte, or a table of exactly one key that is such a name, whose value
// is an empty table or an empty array.

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include <toml++/toml.h>

namespace vantrel::proto {

// The index of the name `node` gives, or the message that refuses it ("unknown variant `x`,
// expected `a` or `b`", "wanted string or table", ...).
std::expected<std::size_t, std::string> toml_variant(const toml::node& node,
                                                     std::span<const std::string_view> names);

}  // namespace vantrel::proto
