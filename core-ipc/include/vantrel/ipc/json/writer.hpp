#pragma once
// Compact JSON text written in one pass into one growing buffer.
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
// The small pieces a record is made of are written inline with fixed-size copies: a key already
// in JSON form (`KeyText`) as one 32-byte block, null/true/false as one 8-byte word, a string of
// up to 32 plain bytes as one or two words checked as they are copied, an integer two digits a
// step. Only a longer string, one that needs escapes, a double and a growth leave the line.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "vantrel/ipc/json/plain_bytes.hpp"
#include "vantrel/proto/encoding/short_copy.hpp"

#if defined(__GNUC__)
#define VANTREL_JSON_INLINE [[gnu::always_inline]] inline
#else
#define VANTREL_JSON_INLINE inline
#endif

namespace vantrel::ipc {

// The room of a writer's first buffer when nothing better is known.
inline constexpr std::size_t kJsonInitialCapacity = 128;
// The largest first buffer sized from an earlier text (a larger text grows from there).
inline constexpr std::size_t kJsonSizedCapacityMax = std::size_t{1} << 20;

// Appends `text` as one JSON string literal, quotes included.
void append_json_string(std::string& out, std::string_view text);
// Appends the shortest round-trip decimal of a finite `v` (".0" added to integral values), or
// null when `v` is not finite.
void append_json_double(std::string& out, double v);
// The same as a new text, for error messages that show a number.
std::string json_double_text(double v);

namespace detail {
// Writes `c` (a byte below 0x20, the quotation mark or the backslash) escaped at `p`: six bytes at
// most; answers the end. The writer's strings and the keys made at compile time share it.
constexpr char* put_escape(char* p, unsigned char c) noexcept {
  char two = 0;
  switch (c) {
    case '"':
      two = '"';
      break;
    case '\\':
      two = '\\';
      break;
    case '\b':
      two = 'b';
      break;
    case '\t':
      two = 't';
      break;
    case '\n':
      two = 'n';
      break;
    case '\f':
      two = 'f';
      break;
    case '\r':
      two = 'r';
      break;
    default: {
      constexpr char hex[] = "0123456789abcdef";
      p[0] = '\\', p[1] = 'u', p[2] = '0', p[3] = '0', p[4] = hex[c >> 4], p[5] = hex[c & 15];
      return p + 6;
    }
  }
  p[0] = '\\', p[1] = two;
  return p + 2;
}
}  // namespace detail

// A member's key written once as a JSON string with its colon, at compile time when the member's
// description is a constant. A key of plain ASCII whose text fits kBlock bytes is kept in a block
// padded with zeros, behind the comma that separates it from a value before it; the writer places
// its own comma and copies kBlock bytes of the text whole. Any other key (longer, or with a byte
// from 0x80, which may need a replacement character) is written from its own text by `key`.
class KeyText {
 public:
  static constexpr std::size_t kBlock = 32;

  constexpr KeyText() = default;
  constexpr explicit KeyText(std::string_view key) : key_(key) {
    std::size_t n = 0;
    block_[n++] = ',';
    block_[n++] = '"';
    for (const char ch : key) {
      const auto c = static_cast<unsigned char>(ch);
      if (c >= 0x80 || n + escaped_size(c) + 2 > kBlock + 1) {
        clear();
        return;
      }
      n = put(n, c);
    }
    block_[n++] = '"';
    block_[n++] = ':';
    size_ = static_cast<std::uint8_t>(n - 1);
  }

  constexpr bool in_block() const noexcept { return size_ != 0; }
  // The comma and the key's text, then zeros to kBlock + 2 bytes.
  constexpr const char* block() const noexcept { return block_; }
  // The key's text, then zeros to kBlock + 1 bytes.
  constexpr const char* text_block() const noexcept { return block_ + 1; }
  // The size of the key's text without the comma.
  constexpr std::size_t size() const noexcept { return size_; }
  // The key as the record names it.
  constexpr std::string_view key() const noexcept { return key_; }
  // The key written as JSON with its colon.
  std::string text() const;

 private:
  static constexpr std::size_t escaped_size(unsigned char c) noexcept {
    if (c == '"' || c == '\\' || c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r')
      return 2;
    return c < 0x20 ? 6 : 1;
  }
  // Writes the ASCII byte `c` as JSON at `n`, escaped as the writer escapes it; returns the end.
  constexpr std::size_t put(std::size_t n, unsigned char c) noexcept {
    if (c >= 0x20 && c != '"' && c != '\\') {
      block_[n] = static_cast<char>(c);
      return n + 1;
    }
    return static_cast<std::size_t>(detail::put_escape(block_ + n, c) - block_);
  }
  constexpr void clear() noexcept {
    for (char& c : block_) c = 0;
    size_ = 0;
  }

  char block_[kBlock + 2] = {};
  std::uint8_t size_ = 0;
  std::string_view key_;
};

namespace detail {

// "00" to "99".
inline constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

inline constexpr std::uint64_t kPowersOfTen[20] = {1ull,
                                                   10ull,
                                                   100ull,
                                                   1000ull,
                                                   10000ull,
                                                   100000ull,
                                                   1000000ull,
                                                   10000000ull,
                                                   100000000ull,
                                                   1000000000ull,
                                                   10000000000ull,
                                                   100000000000ull,
                                                   1000000000000ull,
                                                   10000000000000ull,
                                                   100000000000000ull,
                                                   1000000000000000ull,
                                                   10000000000000000ull,
                                                   100000000000000000ull,
                                                   1000000000000000000ull,
                                                   10000000000000000000ull};

// The number of decimal digits of `v` (1 for 0): log10 from the bit length, mended by one compare.
inline std::size_t decimal_length(std::uint64_t v) noexcept {
  const auto bits = static_cast<std::size_t>(std::bit_width(v | 1));
  const std::size_t t = (bits * 1233) >> 12;
  return t + ((v | 1) >= kPowersOfTen[t] ? 1 : 0);
}

// Writes the digits of `v` backwards ending at `end`, two a step.
template <class U>
inline void put_digits_before(char* end, U v) noexcept {
  while (v >= 100) {
    const auto r = static_cast<std::size_t>(v % 100);
    v /= 100;
    end -= 2;
    std::memcpy(end, kDigitPairs + 2 * r, 2);
  }
  if (v >= 10) {
    std::memcpy(end - 2, kDigitPairs + 2 * static_cast<std::size_t>(v), 2);
  } else {
    end[-1] = static_cast<char>('0' + v);
  }
}

// Writes `v` in decimal at `p` (room for 20 bytes); returns its end.
inline char* put_decimal(char* p, std::uint64_t v) noexcept {
  char* const end = p + decimal_length(v);
  if (v <= UINT32_MAX) {
    put_digits_before(end, static_cast<std::uint32_t>(v));
  } else {
    put_digits_before(end, v);
  }
  return end;
}

// Copies the `n` bytes of `s` (one to two words W) to `to` as their first and last word, which
// may overlap, when all of them are plain; false, with nothing copied, otherwise.
template <class W>
VANTREL_JSON_INLINE bool copy_plain_words(char* to, const char* s, std::size_t n) noexcept {
  W a, b;
  std::memcpy(&a, s, sizeof(W));
  std::memcpy(&b, s + n - sizeof(W), sizeof(W));
  if ((special_word(a) | special_word(b)) != 0) return false;
  std::memcpy(to, &a, sizeof(W));
  std::memcpy(to + n - sizeof(W), &b, sizeof(W));
  return true;
}

// Writes `n` <= 32 bytes of `s` quoted at `p` (room for n + 2) when they are all plain ASCII;
// returns the end, or nullptr (with the room's bytes undefined) when one needs more care.
VANTREL_JSON_INLINE char* put_plain_quoted(char* p, const char* s, std::size_t n) noexcept {
  char* const to = p + 1;
  p[0] = '"';
  if (n >= 16) {
#if defined(__SSE2__)
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + n - 16));
    if ((special_bytes(a) | special_bytes(b)) != 0) return nullptr;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), a);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + n - 16), b);
#else
    std::uint64_t w[4];
    std::memcpy(w, s, 16);
    std::memcpy(w + 2, s + n - 16, 16);
    if ((special_word(w[0]) | special_word(w[1]) | special_word(w[2]) | special_word(w[3])) != 0)
      return nullptr;
    std::memcpy(to, w, 16);
    std::memcpy(to + n - 16, w + 2, 16);
#endif
  } else if (n >= 8) {
    if (!copy_plain_words<std::uint64_t>(to, s, n)) return nullptr;
  } else if (n >= 4) {
    if (!copy_plain_words<std::uint32_t>(to, s, n)) return nullptr;
  } else if (n != 0) {
    const auto first = static_cast<unsigned char>(s[0]);
    const auto mid = static_cast<unsigned char>(s[n / 2]);
    const auto last = static_cast<unsigned char>(s[n - 1]);
    if (!plain_byte(first) || !plain_byte(mid) || !plain_byte(last)) return nullptr;
    to[0] = static_cast<char>(first);
    to[n / 2] = static_cast<char>(mid);
    to[n - 1] = static_cast<char>(last);
  }
  to[n] = '"';
  return to + n + 1;
}

}  // namespace detail

class JsonWriter {
 public:
  JsonWriter() : JsonWriter(kJsonInitialCapacity) {}
  // A writer whose buffer starts with room for `capacity` bytes (at least kJsonInitialCapacity).
  explicit JsonWriter(std::size_t capacity) {
    // The room is written before it is read, so it is not cleared.
    out_.resize_and_overwrite(std::max(capacity, kJsonInitialCapacity),
                              [](char*, std::size_t n) { return n; });
    pos_ = out_.data();
    end_ = pos_ + out_.size();
  }
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  VANTREL_JSON_INLINE void null() { word("null\0\0\0", 4); }
  VANTREL_JSON_INLINE void boolean(bool v) { v ? word("true\0\0\0", 4) : word("false\0\0", 5); }
  VANTREL_JSON_INLINE void integer(std::int64_t v) {
    char* p = comma(21);
    *p = '-';
    p += v < 0 ? 1 : 0;
    const auto u = static_cast<std::uint64_t>(v);
    done(detail::put_decimal(p, v < 0 ? 0 - u : u), true);
  }
  VANTREL_JSON_INLINE void unsigned_integer(std::uint64_t v) {
    done(detail::put_decimal(comma(21), v), true);
  }
  void number(double v);
  VANTREL_JSON_INLINE void string(std::string_view v) {
    char* p = comma(v.size() + 3);
    if (v.size() <= 32) {
      if (char* end = detail::put_plain_quoted(p, v.data(), v.size())) {
        done(end, true);
        return;
      }
    }
    string_at(p, v);
  }
  VANTREL_JSON_INLINE void begin_object() { open('{'); }
  VANTREL_JSON_INLINE void end_object() { close('}'); }
  VANTREL_JSON_INLINE void begin_array() { open('['); }
  VANTREL_JSON_INLINE void end_array() { close(']'); }
  // The key of the next member; the member's value follows.
  void key(std::string_view k);
  // A key already written as a JSON string and its colon.
  void written_key(std::string_view key_json);
  // A key described once; one not kept in a block is written as `key` writes it.
  VANTREL_JSON_INLINE void written_key(const KeyText& k) {
    if (!k.in_block()) [[unlikely]] {
      key(k.key());
      return;
    }
    char* p = comma(KeyText::kBlock + 1);
    std::memcpy(p, k.text_block(), KeyText::kBlock);
    done(p + k.size(), false);
  }
  // Text that is already one complete JSON value.
  void raw_value(std::string_view json);

  const std::string& text() const noexcept {
    cut();
    return out_;
  }
  std::string take() noexcept {
    cut();
    after_value_ = false;
    std::string out = std::move(out_);
    out_.clear();
    pos_ = end_ = out_.data();
    return out;
  }

 private:
  // Sizes the text to what is written; the next piece finds no room and grows it again.
  void cut() const noexcept {
    out_.resize(static_cast<std::size_t>(pos_ - out_.data()));
    end_ = pos_;
  }
  // Where the next `n` bytes go, with at least that much room.
  VANTREL_JSON_INLINE char* room(std::size_t n) {
    if (static_cast<std::size_t>(end_ - pos_) < n) [[unlikely]]
      grow(n);
    return pos_;
  }
  // Room for a comma and `n - 1` bytes; past the comma when a value came before.
  VANTREL_JSON_INLINE char* comma(std::size_t n) {
    // The flag is read before the comma is stored, which may alias it.
    const std::size_t skip = after_value_ ? 1 : 0;
    char* p = room(n);
    *p = ',';
    return p + skip;
  }
  void grow(std::size_t n);
  // Ends a piece at `end`; `value` tells whether it completed a value.
  VANTREL_JSON_INLINE void done(char* end, bool value) {
    pos_ = end;
    after_value_ = value;
  }
  // A string that is long or needs escapes, written quoted at `p` (room for its size + 2).
  void string_at(char* p, std::string_view v);
  // One of null/true/false: its `n` bytes and zeros to eight, copied as one word.
  VANTREL_JSON_INLINE void word(const char (&w)[8], std::size_t n) {
    char* p = comma(9);
    std::memcpy(p, w, 8);
    done(p + n, true);
  }
  VANTREL_JSON_INLINE void open(char c) {
    char* p = comma(2);
    *p = c;
    done(p + 1, false);
  }
  VANTREL_JSON_INLINE void close(char c) {
    char* p = room(1);
    *p = c;
    done(p + 1, true);
  }

  // [data, pos_) is written and [pos_, end_) is room; text() sizes the string to pos_.
  mutable std::string out_;
  char* pos_ = nullptr;
  mutable char* end_ = nullptr;
  bool after_value_ = false;
};

// The reply of a command whose result is one text: the text as a JSON string literal.
std::string json_text_of_str(std::string text);

}  // namespace vantrel::ipc
