#pragma once
// Compact JSON text written in one pass into one growing buffer (first room: 128 bytes).
//
// Strings escape the quotation mark and the backslash, \b \t \n \f \r, and every other code
// point below U+0020 as \u00xx (lower-case hex); the solidus, DEL and all non-ASCII characters
// are written as their UTF-8 bytes. A byte that begins no well-formed UTF-8 sequence is written
// as U+FFFD, so writing never fails. Floating point numbers take the shortest form that reads
// back to the same value, with ".0" when it would otherwise look like an integer; a value that
// is not finite is null.
//
// The buffer is a std::string kept at its full capacity: bytes past `len_` are room, and every
// piece is copied through a pointer after one check for room. A comma goes before a value or a
// key that follows a complete value; a flag remembers that instead of reading back the last byte.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "vantrel/proto/encoding/short_copy.hpp"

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
  JsonWriter() { out_.resize(kJsonInitialCapacity); }

  void null() { word("null", 4); }
  void boolean(bool v) { v ? word("true", 4) : word("false", 5); }
  void integer(std::int64_t v);
  void unsigned_integer(std::uint64_t v);
  void number(double v);
  void string(std::string_view v);
  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  // The key of the next member; the member's value follows.
  void key(std::string_view k);
  // A key already written as a JSON string and its colon.
  void written_key(std::string_view key_json) {
    char* p = room(key_json.size() + 1);
    if (after_value_) *p++ = ',';
    proto::copy_short(p, key_json.data(), key_json.size());
    done(p + key_json.size(), false);
  }
  // Text that is already one complete JSON value.
  void raw_value(std::string_view json);

  const std::string& text() const noexcept {
    out_.resize(len_);
    return out_;
  }
  std::string take() noexcept {
    out_.resize(len_);
    len_ = 0;
    after_value_ = false;
    return std::move(out_);
  }

 private:
  // Where the next `n` bytes go, with at least that much room.
  char* room(std::size_t n) {
    if (out_.size() - len_ < n) grow(n);
    return out_.data() + len_;
  }
  void grow(std::size_t n);
  // Ends a piece at `end`; `value` tells whether it completed a value.
  void done(char* end, bool value) {
    len_ = static_cast<std::size_t>(end - out_.data());
    after_value_ = value;
  }
  void word(const char* w, std::size_t n) {
    char* p = room(n + 1);
    if (after_value_) *p++ = ',';
    proto::copy_short(p, w, n);
    done(p + n, true);
  }
  void open(char c) {
    char* p = room(2);
    if (after_value_) *p++ = ',';
    *p++ = c;
    done(p, false);
  }
  void close(char c) {
    char* p = room(1);
    *p++ = c;
    done(p, true);
  }

  mutable std::string out_;  // [0, len_) written, the rest room; sized to len_ by text()
  std::size_t len_ = 0;
  bool after_value_ = false;
};

// The reply of a command whose result is one text: the text as a JSON string literal.
std::string json_text_of_str(std::string text);

}  // namespace vantrel::ipc
