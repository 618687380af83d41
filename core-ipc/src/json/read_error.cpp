/*
 * Words the errors raised when JSON does not fit the type being read. Each message joins a
 * description of what was found with what was expected, and echoed input is shortened on the way.
 * For secret fields the caller sets a flag that keeps the found value out of the text.
 */
#include "vantrel/ipc/json/read_error.hpp"

#include "vantrel/ipc/json/writer.hpp"
#include "vantrel/proto/encoding/wire.hpp"

namespace vantrel::ipc {

namespace {

// The text cut to the echo limit, with "…" where it was cut.
std::string cut_echo(std::string_view text) {
  // The limit counts characters, not bytes, so a multi-byte character is not split. The result is
  // shorter in bytes only if something was dropped, which is what the next test relies on.
  std::string cut = proto::take_chars(text, kEchoMaxChars);
  if (cut.size() < text.size()) cut.append("\xE2\x80\xA6");
  return cut;
}

std::string backquoted(std::string_view text) {
  std::string out = "`";
  out.append(cut_echo(text));
  out.push_back('`');
  return out;
}

ReadError reason(std::string text) { return ReadError{std::move(text)}; }

}  // namespace

// With secret set, only the kind of value is named. Arrays and objects are described by kind in
// either case, so their contents are not echoed.
std::string found_text(JsonRef v, bool secret) {
  switch (v.type()) {
    case JsonType::Null:
      return "null";
    case JsonType::Bool:
      if (secret) return "boolean";
      return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case JsonType::Int:
      if (secret) return "integer";
      return "integer `" + std::to_string(v.as_int()) + "`";
    case JsonType::Uint:
      if (secret) return "integer";
      return "integer `" + std::to_string(v.as_uint()) + "`";
    case JsonType::Double:
      if (secret) return "floating point";
      return "floating point `" + json_double_text(v.as_double()) + "`";
    case JsonType::String: {
      if (secret) return "string";
      std::string out = "string ";
      // The cut comes before the escaping, so it cannot fall inside an escape sequence or remove
      // the closing quote.
      append_json_string(out, cut_echo(v.as_string()));
      return out;
    }
    case JsonType::Array:
      return "sequence";
    case JsonType::Object:
      return "map";
  }
  return "value";
}

// One name gives `a`, two give `a` or `b`, three give one of `a`, `b`, `c`. No names give an empty
// text, so callers with a possibly empty list handle that case first.
std::string name_list(std::span<const std::string_view> names) {
  std::string out;
  const auto quoted = [&](std::string_view name) {
    out.push_back('`');
    out.append(name);
    out.push_back('`');
  };
  if (names.size() == 2) {
    quoted(names[0]);
    out.append(" or ");
    quoted(names[1]);
    return out;
  }
  if (names.size() > 2) out.append("one of ");
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out.append(", ");
    quoted(names[i]);
  }
  return out;
}

ReadError invalid_type(JsonRef found, bool secret, std::string_view wanted) {
  return reason("invalid type: " + found_text(found, secret) + ", expected " + std::string(wanted));
}

ReadError invalid_value(JsonRef found, bool secret, std::string_view wanted) {
  return reason("invalid value: " + found_text(found, secret) + ", expected " +
                std::string(wanted));
}

// The key is put in whole; unknown_field and duplicate_field shorten theirs with cut_echo.
ReadError missing_field(std::string_view key) {
  return reason("missing field `" + std::string(key) + "`");
}

ReadError unknown_field(std::string_view key, std::span<const std::string_view> keys) {
  // Without this case the message would end after "expected" with nothing named.
  if (keys.empty()) return reason("unknown field " + backquoted(key) + ", there are no fields");
  return reason("unknown field " + backquoted(key) + ", expected " + name_list(keys));
}

ReadError unknown_variant(std::string_view text, std::span<const std::string_view> names) {
  if (names.empty())
    return reason("unknown variant " + backquoted(text) + ", there are no variants");
  return reason("unknown variant " + backquoted(text) + ", expected " + name_list(names));
}

ReadError invalid_length(std::size_t count, std::string_view wanted) {
  return reason("invalid length " + std::to_string(count) + ", expected " + std::string(wanted));
}

ReadError duplicate_field(std::string_view key) {
  return reason("duplicate field " + backquoted(key));
}

// Only 1 takes the singular, so 0 gives "0 elements".
std::string elements_text(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " element" : " elements");
}

}  // namespace vantrel::ipc
