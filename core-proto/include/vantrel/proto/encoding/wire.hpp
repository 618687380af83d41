#pragma once
// The compact binary encoding shared by every stored and exchanged record: its error values,
// the bounded input reader, the two output sinks (a growable buffer and the comparing
// ExpectReader of the canonical check) and the varint and UTF-8 primitives.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::proto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The numbered kinds carried by ProtoError::Wire. The numbers are part of the protocol.
enum class WireErrorKind : std::uint8_t {
  TooMany = 0,   // a bounded list announced more than its bound, seen after the bound-th element
  Mismatch = 2,  // a canonical-check write differs from the input or runs past its end
  UnexpectedEnd = 4,  // the input ends inside a value
  BadVarint = 5,      // a varint exceeds its type's limit
  BadBool = 6,        // a boolean byte other than 0x00 and 0x01
  BadUtf8 = 8,        // a text is not UTF-8
  BadOption = 9,      // an option tag other than 0x00 and 0x01
  CustomWrite = 13,   // a value could not be written
  Custom = 14,        // refused by a rule of the value's own type (bound, enum index, version)
};

const char* wire_error_name(WireErrorKind kind) noexcept;

// The one bound error of bounded texts, byte strings, lists and size fields.
struct LengthError {
  std::uint64_t len = 0;
  std::uint64_t max = 0;
  friend bool operator==(const LengthError&, const LengthError&) = default;
};

// Success when len <= max, else LengthError{len, max}. The one bound test of the codebase.
[[nodiscard]] inline std::expected<void, LengthError> check_max_len(std::uint64_t len,
                                                                    std::uint64_t max) noexcept {
  if (len <= max) return {};
  return std::unexpected(LengthError{len, max});
}

// The error of the record layer. `kind`'s numeric value is the variant's number; the other fields
// are set only by the variants that carry them and are zero otherwise.
struct ProtoError {
  enum class Kind : std::uint8_t {
    UnsupportedVersion = 0,
    Wire = 1,
    NotCanonical = 2,
    TrailingBytes = 3,
    Encode = 4,
    Length = 5,
    FrameTooLarge = 6,
    FrameTruncated = 7,
    FramePoisoned = 8,
  };
  Kind kind = Kind::Encode;
  WireErrorKind wire = WireErrorKind::TooMany;  // Wire
  std::uint32_t version = 0;                    // UnsupportedVersion
  std::uint64_t len = 0;                        // Length, FrameTooLarge
  std::uint64_t max = 0;                        // Length, FrameTooLarge

  static ProtoError unsupported_version(std::uint32_t v) {
    ProtoError e{Kind::UnsupportedVersion};
    e.version = v;
    return e;
  }
  static ProtoError wire_error(WireErrorKind k) {
    ProtoError e{Kind::Wire};
    e.wire = k;
    return e;
  }
  static ProtoError not_canonical() { return ProtoError{Kind::NotCanonical}; }
  static ProtoError trailing_bytes() { return ProtoError{Kind::TrailingBytes}; }
  static ProtoError encode() { return ProtoError{Kind::Encode}; }
  static ProtoError length(LengthError l) {
    ProtoError e{Kind::Length};
    e.len = l.len;
    e.max = l.max;
    return e;
  }
  static ProtoError frame_too_large(std::uint64_t len, std::uint64_t max) {
    ProtoError e{Kind::FrameTooLarge};
    e.len = len;
    e.max = max;
    return e;
  }
  static ProtoError frame_truncated() { return ProtoError{Kind::FrameTruncated}; }
  static ProtoError frame_poisoned() { return ProtoError{Kind::FramePoisoned}; }

  friend bool operator==(const ProtoError&, const ProtoError&) = default;
};

// A readable description for logs and test failures; carries no record content.
std::string describe(const ProtoError& e);

using WireResult = std::expected<void, WireErrorKind>;

inline std::unexpected<WireErrorKind> wire_fail(WireErrorKind k) { return std::unexpected(k); }

// True when `s` is well-formed UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF).
bool is_valid_utf8(ByteView s) noexcept;
inline bool is_valid_utf8(std::string_view s) noexcept { return is_valid_utf8(as_bytes(s)); }

// Characters (Unicode scalar values) of a UTF-8 text: every byte that does not continue a
// sequence starts one.
inline std::size_t utf8_char_count(std::string_view s) noexcept {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// The control characters that text cleaning drops: C0 (0 to 31), DEL and C1 (127 to 159).
constexpr bool is_control_char(char32_t c) noexcept { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// The well-formed UTF-8 sequence that starts `s` (which is not empty): its code point and its
// length, 1 to 4. A byte that begins no well-formed sequence gives length 0.
struct Utf8Char {
  char32_t code = 0;
  std::size_t len = 0;
};
inline Utf8Char utf8_char_at(std::string_view s) noexcept {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t code;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, code = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, code = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, code = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {};
  }
  if (s.size() < n || b(1) < lo || b(1) > hi) return {};
  code = (code << 6) | (b(1) & 0x3F);
  for (std::size_t i = 2; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return {};
    code = (code << 6) | (b(i) & 0x3F);
  }
  return {code, n};
}

// The first `n` characters of `text` (all of it when it has fewer). A byte that begins no
// well-formed sequence is one character and comes out as U+FFFD.
std::string take_chars(std::string_view text, std::size_t n);
// The characters of `text` without its control characters, at most `n` of them; the dropped
// characters do not count. Malformed bytes come out as U+FFFD, one character each.
std::string clean_text(std::string_view text, std::size_t n);
// True when `text` (UTF-8) has at most `max_chars` Unicode scalar values and no control
// character (U+0000 to U+001F, U+007F to U+009F); with `multi_line`, tab and line feed are
// allowed (carriage return never is). Text that is not UTF-8 is not plain text.
bool plain_text_within(std::string_view text, std::size_t max_chars, bool multi_line) noexcept;

// ---------------------------------------------------------------------------------------------
// Varints: 7 bits a byte, least significant group first, 0x80 on every byte but the last.

template <class U>
struct VarintLimit;
template <>
struct VarintLimit<std::uint16_t> {
  static constexpr int max_bytes = 3;
  static constexpr std::uint8_t last_max = 0x03;
};
template <>
struct VarintLimit<std::uint32_t> {
  static constexpr int max_bytes = 5;
  static constexpr std::uint8_t last_max = 0x0F;
};
template <>
struct VarintLimit<std::uint64_t> {
  static constexpr int max_bytes = 10;
  static constexpr std::uint8_t last_max = 0x01;
};

// Writes the shortest varint of `v` into `out`; returns the number of bytes (1 to 10).
inline std::size_t varint_encode(std::uint64_t v, std::uint8_t (&out)[10]) noexcept {
  std::size_t n = 0;
  while (v >= 0x80) {
    out[n++] = static_cast<std::uint8_t>(v) | 0x80;
    v >>= 7;
  }
  out[n++] = static_cast<std::uint8_t>(v);
  return n;
}

inline std::size_t varint_size(std::uint64_t v) noexcept {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// ---------------------------------------------------------------------------------------------
// Reader: the input and a cursor. Every read advances past what it read; after an error the
// position is of no further use because the whole record is refused.

class Reader {
 public:
  explicit Reader(ByteView input) noexcept : in_(input) {}

  std::size_t remaining() const noexcept { return in_.size() - pos_; }
  std::size_t position() const noexcept { return pos_; }
  bool at_end() const noexcept { return pos_ == in_.size(); }
  ByteView rest() const noexcept { return in_.subspan(pos_); }

  std::expected<std::uint8_t, WireErrorKind> byte() noexcept {
    if (pos_ >= in_.size()) return wire_fail(WireErrorKind::UnexpectedEnd);
    return in_[pos_++];
  }

  // The next n bytes, borrowed from the input.
  std::expected<ByteView, WireErrorKind> take(std::uint64_t n) noexcept {
    if (n > remaining()) return wire_fail(WireErrorKind::UnexpectedEnd);
    ByteView v = in_.subspan(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return v;
  }

  template <class U>
  std::expected<U, WireErrorKind> varint() noexcept {
    using L = VarintLimit<U>;
    std::uint64_t v = 0;
    for (int i = 0; i < L::max_bytes; ++i) {
      if (pos_ >= in_.size()) return wire_fail(WireErrorKind::UnexpectedEnd);
      const std::uint8_t b = in_[pos_++];
      if (i == L::max_bytes - 1 && b > L::last_max) return wire_fail(WireErrorKind::BadVarint);
      v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if ((b & 0x80) == 0) return static_cast<U>(v);
    }
    return wire_fail(WireErrorKind::BadVarint);  // unreachable: the last byte has no 0x80
  }

 private:
  ByteView in_;
  std::size_t pos_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Sinks. A serialisation is written once as a template over a sink with two operations; `put`
// and `put_byte` return false on a mismatch (only the ExpectReader can answer false).

// Appends to a growable byte buffer: `Bytes`, or any vector of bytes with its own allocator (a
// buffer that wipes what it frees, for secrets).
template <class Buffer>
class BasicBufferSink {
 public:
  static constexpr bool is_check = false;
  explicit BasicBufferSink(Buffer& out) noexcept : out_(out) {}
  // The room is made first, out of line, so the insert never reallocates: inlined into a caller,
  // GCC 12 at -O3 otherwise joins the insert's reallocating path with a block it saw allocated
  // earlier in the caller (a label, one pushed byte) and reports copies past that block.
  bool put(ByteView b) {
    if (out_.capacity() - out_.size() < b.size()) grow(b.size());
    out_.insert(out_.end(), b.begin(), b.end());
    return true;
  }
  bool put_byte(std::uint8_t b) {
    out_.push_back(b);
    return true;
  }

 private:
  // Doubles like the vector's own growth, so appends stay amortised constant.
  [[gnu::noinline]] void grow(std::size_t more) {
    out_.reserve(std::max(out_.size() + more, 2 * out_.capacity()));
  }

  Buffer& out_;
};
using BufferSink = BasicBufferSink<Bytes>;

// Counts the bytes a value would take, without writing them.
class SizeSink {
 public:
  static constexpr bool is_check = false;
  bool put(ByteView b) noexcept {
    size_ += b.size();
    return true;
  }
  bool put_byte(std::uint8_t) noexcept {
    ++size_;
    return true;
  }
  std::size_t size() const noexcept { return size_; }

 private:
  std::size_t size_ = 0;
};

// The comparing sink of the canonical check: the complete received bytes and a position.
// Every write must equal the next received bytes. It never copies or allocates.
class ExpectReader {
 public:
  static constexpr bool is_check = true;
  explicit ExpectReader(ByteView input) noexcept : in_(input) {}

  bool put(ByteView b) noexcept {
    if (b.size() > in_.size() - pos_) return false;
    if (!b.empty() && std::memcmp(in_.data() + pos_, b.data(), b.size()) != 0) return false;
    pos_ += b.size();
    return true;
  }
  bool put_byte(std::uint8_t b) noexcept {
    if (pos_ >= in_.size() || in_[pos_] != b) return false;
    ++pos_;
    return true;
  }
  bool at_end() const noexcept { return pos_ == in_.size(); }
  std::size_t position() const noexcept { return pos_; }

 private:
  ByteView in_;
  std::size_t pos_ = 0;
};

// Check-writer primitives over an ExpectReader: Mismatch when the bytes differ or run past the end.
inline WireResult expect_bytes(ExpectReader& r, ByteView b) noexcept {
  if (!r.put(b)) return wire_fail(WireErrorKind::Mismatch);
  return {};
}
inline WireResult expect_byte(ExpectReader& r, std::uint8_t b) noexcept {
  if (!r.put_byte(b)) return wire_fail(WireErrorKind::Mismatch);
  return {};
}
inline bool reader_at_end(const ExpectReader& r) noexcept { return r.at_end(); }

template <class Sink>
inline WireResult put_bytes(Sink& s, ByteView b) {
  if (!s.put(b)) return wire_fail(WireErrorKind::Mismatch);
  return {};
}
template <class Sink>
inline WireResult put_byte(Sink& s, std::uint8_t b) {
  if (!s.put_byte(b)) return wire_fail(WireErrorKind::Mismatch);
  return {};
}
template <class Sink>
inline WireResult put_varint(Sink& s, std::uint64_t v) {
  std::uint8_t scratch[10];
  const std::size_t n = varint_encode(v, scratch);
  return put_bytes(s, ByteView(scratch, n));
}

}  // namespace vantrel::proto
