/*
 * Names wire and protocol errors for messages and checks that text is well-formed UTF-8. The
 * describe function builds on wire_error_name for its Wire case and adds the version or the
 * lengths where the error kind uses them. The UTF-8 check skips ASCII in blocks and decodes a
 * sequence byte by byte only where a block holds a high bit.
 */
#include "vantrel/proto/encoding/wire.hpp"

#include <fmt/format.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vantrel::proto {

const char* wire_error_name(WireErrorKind kind) noexcept {
  switch (kind) {
    case WireErrorKind::TooMany:
      return "TooMany";
    case WireErrorKind::Mismatch:
      return "Mismatch";
    case WireErrorKind::UnexpectedEnd:
      return "UnexpectedEnd";
    case WireErrorKind::BadVarint:
      return "BadVarint";
    case WireErrorKind::BadBool:
      return "BadBool";
    case WireErrorKind::BadUtf8:
      return "BadUtf8";
    case WireErrorKind::BadOption:
      return "BadOption";
    case WireErrorKind::CustomWrite:
      return "CustomWrite";
    case WireErrorKind::Custom:
      return "Custom";
  }
  // Reached only when the value matches none of the enumerators above, as a cast integer may.
  return "Unknown";
}

std::string describe(const ProtoError& e) {
  using K = ProtoError::Kind;
  switch (e.kind) {
    case K::UnsupportedVersion:
      return fmt::format("UnsupportedVersion({})", e.version);
    case K::Wire:
      return fmt::format("Wire({})", wire_error_name(e.wire));
    case K::NotCanonical:
      return "NotCanonical";
    case K::TrailingBytes:
      return "TrailingBytes";
    case K::Encode:
      return "Encode";
    case K::Length:
      return fmt::format("Length(len {}, max {})", e.len, e.max);
    case K::FrameTooLarge:
      return fmt::format("FrameTooLarge(len {}, max {})", e.len, e.max);
    case K::FrameTruncated:
      return "FrameTruncated";
    case K::FramePoisoned:
      return "FramePoisoned";
  }
  return "Unknown";
}

bool is_valid_utf8(ByteView s) noexcept {
  const std::uint8_t* p = s.data();
  const std::uint8_t* const end = p + s.size();
  // A short text of ASCII alone, the common case of names and addresses, in two overlapping
  // loads; anything else takes the full walk.
  if (const std::size_t n = s.size(); n >= 8 && n <= 16) {
    // For ten bytes the loads cover 0 to 7 and 2 to 9, so every byte is seen and none past the end
    // is read.
    std::uint64_t a;
    std::uint64_t b;
    std::memcpy(&a, p, 8);
    std::memcpy(&b, end - 8, 8);
    if (((a | b) & 0x8080808080808080ull) == 0) return true;
  } else if (n >= 4 && n < 8) {
    std::uint32_t a;
    std::uint32_t b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, end - 4, 4);
    if (((a | b) & 0x80808080u) == 0) return true;
  }
  // An empty view never enters the loop and counts as valid.
  while (p < end) {
    // ASCII runs, thirty-two and then eight bytes at a time.
#if defined(__SSE2__)
    while (end - p >= 32) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
      // The mask collects the top bit of each byte; nonzero means a byte of 0x80 or more is
      // somewhere in the block, so p stays put for the smaller steps.
      if (_mm_movemask_epi8(_mm_or_si128(a, b)) != 0) break;
      p += 32;
    }
#else
    while (end - p >= 32) {
      std::uint64_t w[4];
      std::memcpy(w, p, 32);
      if (((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ull) != 0) break;
      p += 32;
    }
#endif
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      if ((w & 0x8080808080808080ull) != 0) break;
      p += 8;
    }
    if (p >= end) break;
    const std::uint8_t c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t n;
    std::uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
    // 0xC0 and 0xC1 could only start overlong forms, and 0x80 to 0xBF are continuation bytes, so
    // none of them may lead.
    if (c >= 0xC2 && c <= 0xDF) {
      n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
      if (c == 0xE0) lo = 0xA0;  // no overlong forms
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
      if (c == 0xF0) lo = 0x90;  // no overlong forms
      if (c == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
    } else {
      return false;
    }
    // Must come before p[1] is read: E2 82 at the end leaves two bytes where three are needed and
    // fails here.
    if (static_cast<std::size_t>(end - p) < n) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (std::size_t i = 2; i < n; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
    }
    p += n;
  }
  return true;
}

}  // namespace vantrel::proto
