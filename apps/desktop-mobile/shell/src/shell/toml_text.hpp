#pragma once
// The shell's flat TOML files: read with toml++ (a repeated key or any syntax fault refuses the
// whole text), written one "key = value" line at a time in the caller's order.

#include <optional>
#include <string>
#include <string_view>

#include <toml++/toml.h>

namespace vantrel::shell::toml_text {

// The document's top-level table; none when the text is not TOML.
inline std::optional<toml::table> parse(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A basic TOML string: quotes, backslashes and control characters escaped.
inline void append_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('"');
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (c < 0x20 || c == 0x7f) {
      out.append("\\u00");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  out.push_back('"');
}

inline void line(std::string& out, std::string_view key, std::string_view text) {
  out.append(key).append(" = ");
  append_string(out, text);
  out.push_back('\n');
}
inline void line(std::string& out, std::string_view key, const char* text) {
  line(out, key, std::string_view(text));
}
inline void line(std::string& out, std::string_view key, bool value) {
  out.append(key).append(value ? " = true\n" : " = false\n");
}
inline void line(std::string& out, std::string_view key, std::uint64_t value) {
  out.append(key).append(" = ").append(std::to_string(value)).push_back('\n');
}

// A non-negative integer no larger than `max`.
inline std::optional<std::uint64_t> unsigned_value(const toml::node& node, std::uint64_t max) {
  const auto* v = node.as_integer();
  if (v == nullptr || v->get() < 0) return std::nullopt;
  const auto n = static_cast<std::uint64_t>(v->get());
  if (n > max) return std::nullopt;
  return n;
}

}  // namespace vantrel::shell::toml_text
