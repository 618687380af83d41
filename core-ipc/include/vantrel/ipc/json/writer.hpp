#pragma once
// Compact JSON text written in one pass into one growing buffer (first room: 128 bytes).
//
// Strings escape the quotation mark and the backslash, \b \t \n \f \r, and every other code
// point below U+0020 as \u00xx (lower-case hex); the solidus, DEL and all non-ASCII characters
// are written as their UTF-8 bytes. A byte that begins no well-formed UTF-8 sequence is written
// as U+FFFD, so writing never fails. Floating point numbers take the shortest form that reads
// back to the same value, with ".0" when it would otherwise look like an integer; a value that
// is not finite is null.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vantrel::ipc {

inline constexpr std::size_t kJsonInitialCapacity = 128;

// Appends `text` as one JSON string literal, quotes included.
void append_json_string(std::string& out, std::string_view text);
// Appends the shortest round-trip decimal of a finite `v` (".0" added to integral values), or
// null when `v` is not finite.
void append_json_double(std::string& out, double v);
// The same as a new text, for error messages that show a number.
std::string json_double_text(double v);

class JsonWriter {
 public:
  JsonWriter() { out_.reserve(kJsonInitialCapacity); }

  void null() { value_start(), out_.append("null"); }
  void boolean(bool v) { value_start(), out_.append(v ? "true" : "false"); }
  void integer(std::int64_t v);
  void unsigned_integer(std::uint64_t v);
  void number(double v) { value_start(), append_json_double(out_, v); }
  void string(std::string_view v) { value_start(), append_json_string(out_, v); }
  void begin_object() { value_start(), out_.push_back('{'); }
  void end_object() { out_.push_back('}'); }
  void begin_array() { value_start(), out_.push_back('['); }
  void end_array() { out_.push_back(']'); }
  // The key of the next member; the member's value follows.
  void key(std::string_view k) {
    value_start();
    append_json_string(out_, k);
    out_.push_back(':');
  }
  // A key already written as a JSON string and its colon.
  void written_key(std::string_view key_json) { value_start(), out_.append(key_json); }
  // Text that is already one complete JSON value.
  void raw_value(std::string_view json) { value_start(), out_.append(json); }

  const std::string& text() const noexcept { return out_; }
  std::string take() noexcept { return std::move(out_); }

 private:
  // A comma goes before every value or key that does not open a container, follow a key or
  // start the text.
  void value_start() {
    if (!out_.empty()) {
      const char last = out_.back();
      if (last != '{' && last != '[' && last != ':') out_.push_back(',');
    }
  }
  std::string out_;
};

// The reply of a command whose result is one text: the text as a JSON string literal.
std::string json_text_of_str(std::string text);

}  // namespace vantrel::ipc
