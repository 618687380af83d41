#include "vantrel/ipc/json/writer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "vantrel/ipc/json/plain_bytes.hpp"
#include "vantrel/proto/encoding/wire.hpp"

namespace vantrel::ipc {

namespace {

// The longest double `std::to_chars` writes ("-1.7976931348623157e+308" is 24) and ".0".
constexpr std::size_t kDoubleRoom = 32;

// The writing position in a std::string kept at its full size: bytes from `p` to `end` are room.
struct Cursor {
  std::string& s;
  char* p;
  char* end;

  // Room for `n` more bytes from `p`; a growth at least doubles the buffer and uses all of it.
  void need(std::size_t n) {
    if (static_cast<std::size_t>(end - p) >= n) return;
    const auto at = static_cast<std::size_t>(p - s.data());
    // The new room is written before it is read, so it is not cleared.
    const auto keep = [](char*, std::size_t size) { return size; };
    s.resize_and_overwrite(std::max(s.size() * 2, at + n), keep);
    s.resize_and_overwrite(s.capacity(), keep);
    p = s.data() + at;
    end = s.data() + s.size();
  }
  void copy(const char* from, std::size_t n) {
    proto::copy_short(p, from, n);
    p += n;
  }
};

// Copies the last `n` bytes of a text, from one to two words long, when they are all plain: the
// first and the last word, which may overlap.
template <class W>
bool short_plain(Cursor& o, const char* from, std::size_t n) {
  if (n < sizeof(W) || n > 2 * sizeof(W)) return false;
  if (!detail::copy_plain_words<W>(o.p, from, n)) return false;
  o.p += n;
  return true;
}

// How many bytes from `i` on are plain, copied to `o.p` as they are scanned. With SSE2 sixteen
// bytes are loaded, stored and checked at once (the room holds the rest of the text, so a whole
// block always fits); the last part block is checked again from the end of the text when the
// bytes before it were copied in this run.
std::size_t copy_plain(Cursor& o, const char* data, std::size_t i, std::size_t size) {
  const std::size_t from = i;
#if defined(__SSE2__)
  while (size - i >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o.p), x);
    const unsigned mask = detail::special_bytes(x);
    if (mask != 0) {
      const auto k = static_cast<std::size_t>(__builtin_ctz(mask));
      o.p += k;
      return i + k - from;
    }
    i += 16;
    o.p += 16;
  }
  const std::size_t rest = size - i;
  if (rest != 0 && i - from >= 16 - rest) {
    const std::size_t back = 16 - rest;
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + size - 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o.p - back), x);
    const unsigned mask = detail::special_bytes(x) >> back;
    const auto k = mask != 0 ? static_cast<std::size_t>(__builtin_ctz(mask)) : rest;
    o.p += k;
    return i + k - from;
  }
#endif
  if (short_plain<std::uint64_t>(o, data + i, size - i) ||
      short_plain<std::uint32_t>(o, data + i, size - i)) {
    return size - from;
  }
  const std::size_t k = detail::plain_run(data + i, size - i);
  o.copy(data + i, k);
  return i + k - from;
}

// Writes `text` quoted at `o.p`, which has room for text.size() + 2 bytes. Plain bytes and
// well-formed UTF-8 are copied as they are scanned; room is kept for the rest of the text and
// the closing quote, so only an escape or a replaced byte can ask for more.
void put_string(Cursor& o, std::string_view text) {
  const char* const data = text.data();
  const std::size_t size = text.size();
  *o.p++ = '"';
  std::size_t i = 0;
  while (true) {
    i += copy_plain(o, data, i, size);
    if (i >= size) break;
    const auto c = static_cast<unsigned char>(data[i]);
    if (c >= 0x80) {
      const proto::Utf8Char ch = proto::utf8_char_at(text.substr(i));
      if (ch.len != 0) {
        o.copy(data + i, ch.len);
        i += ch.len;
        continue;
      }
    }
    ++i;
    o.need(6 + (size - i) + 1);
    if (c >= 0x80) {
      o.copy("\xEF\xBF\xBD", 3);
    } else {
      o.p = detail::put_escape(o.p, c);
    }
  }
  *o.p++ = '"';
}

// Writes `v` at `p`, which has kDoubleRoom bytes.
char* put_double(char* p, double v) {
  if (!std::isfinite(v)) {
    std::memcpy(p, "null", 4);
    return p + 4;
  }
  char* const end = std::to_chars(p, p + kDoubleRoom - 2, v).ptr;
  if (std::find_if(p, end, [](char c) { return c == '.' || c == 'e'; }) == end) {
    end[0] = '.', end[1] = '0';
    return end + 2;
  }
  return end;
}

// A cursor over `out` past its text, with room for `n` bytes.
Cursor append_cursor(std::string& out, std::size_t n) {
  const std::size_t at = out.size();
  out.resize(at + n);
  return Cursor{out, out.data() + at, out.data() + out.size()};
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  Cursor o = append_cursor(out, text.size() + 2);
  put_string(o, text);
  out.resize(static_cast<std::size_t>(o.p - out.data()));
}

void append_json_double(std::string& out, double v) {
  Cursor o = append_cursor(out, kDoubleRoom);
  out.resize(static_cast<std::size_t>(put_double(o.p, v) - out.data()));
}

std::string json_double_text(double v) {
  std::string s;
  append_json_double(s, v);
  return s;
}

void JsonWriter::grow(std::size_t n) {
  Cursor o{out_, pos_, end_};
  o.need(n);
  pos_ = o.p;
  end_ = o.end;
}

void JsonWriter::number(double v) {
  char* p = comma(kDoubleRoom + 1);
  done(put_double(p, v), true);
}

void JsonWriter::string_at(char* p, std::string_view v) {
  Cursor o{out_, p, end_};
  put_string(o, v);
  end_ = o.end;
  done(o.p, true);
}

void JsonWriter::key(std::string_view k) {
  char* p = comma(k.size() + 4);
  Cursor o{out_, p, end_};
  put_string(o, k);
  o.need(1);
  *o.p++ = ':';
  end_ = o.end;
  done(o.p, false);
}

void JsonWriter::written_key(std::string_view key_json) {
  char* p = comma(key_json.size() + 1);
  proto::copy_short(p, key_json.data(), key_json.size());
  done(p + key_json.size(), false);
}

void JsonWriter::raw_value(std::string_view json) {
  char* p = comma(json.size() + 1);
  proto::copy_short(p, json.data(), json.size());
  done(p + json.size(), true);
}

std::string KeyText::text() const {
  if (in_block()) return std::string(block_ + 1, size_);
  std::string out;
  append_json_string(out, key_);
  out.push_back(':');
  return out;
}

std::string json_text_of_str(std::string text) {
  std::string out;
  out.reserve(kJsonInitialCapacity);
  append_json_string(out, text);
  std::string().swap(text);
  return out;
}

}  // namespace vantrel::ipc
