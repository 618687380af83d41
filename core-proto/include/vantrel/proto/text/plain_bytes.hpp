#pragma once
// The fast path of the JSON string scanners and of the writers' short strings: which bytes need no
// escape, hold no quote or backslash and are ASCII, and how many from `p` are so. Sixteen bytes a
// step with SSE2 (a signed compare below 0x20 also catches every byte from 0x80), eight with plain
// word arithmetic otherwise.

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vantrel::proto::plain_bytes {

inline bool plain_byte(unsigned char c) noexcept {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
}

// Nonzero when a byte of the word `w` is not plain (word arithmetic: a byte below 0x20, a quote
// or a backslash sets a high bit, as a byte from 0x80 does itself).
template <class W>
inline W special_word(W w) noexcept {
  constexpr W ones = static_cast<W>(0x0101010101010101ull), highs = ones * 0x80;
  const W below20 = (w - ones * 0x20) & ~w;
  const W quote = ((w ^ (ones * '"')) - ones) & ~(w ^ (ones * '"'));
  const W slash = ((w ^ (ones * '\\')) - ones) & ~(w ^ (ones * '\\'));
  return (below20 | quote | slash | w) & highs;
}

// Whether every byte of the word `w` is plain.
template <class W>
inline bool plain_word(W w) noexcept {
  return special_word(w) == 0;
}

#if defined(__SSE2__)
// All ones in each byte of `x` that is not plain.
inline __m128i special_lanes(__m128i x) noexcept {
  return _mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))),
      _mm_cmplt_epi8(x, _mm_set1_epi8(0x20)));
}

// One bit per byte of `x` that is not plain.
inline unsigned special_bytes(__m128i x) noexcept {
  return static_cast<unsigned>(_mm_movemask_epi8(special_lanes(x)));
}

// The scans' vector part: from `p`, where the first byte stands that `stop` (all ones in each
// lane of a byte that ends the run) marks, or where fewer than 16 bytes are left. Long runs (a
// frame or a file sent as one string, the diagnostics' log lines) go a 64-byte block at a time,
// one test of four loads; the block holding the first such byte is then looked at 16 bytes at a
// time. The caller reads what is left byte by byte with the same rule.
template <class Stop>
inline std::size_t vector_run(const char* p, std::size_t n, Stop stop) noexcept {
  std::size_t i = 0;
  while (n - i >= 64) {
    const auto* q = reinterpret_cast<const __m128i*>(p + i);
    const __m128i any =
        _mm_or_si128(_mm_or_si128(stop(_mm_loadu_si128(q)), stop(_mm_loadu_si128(q + 1))),
                     _mm_or_si128(stop(_mm_loadu_si128(q + 2)), stop(_mm_loadu_si128(q + 3))));
    if (_mm_movemask_epi8(any) != 0) break;
    i += 64;
  }
  while (n - i >= 16) {
    const unsigned mask = static_cast<unsigned>(
        _mm_movemask_epi8(stop(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)))));
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
    i += 16;
  }
  return i;
}
#endif

inline std::size_t plain_run(const char* p, std::size_t n) noexcept {
#if defined(__SSE2__)
  std::size_t i = vector_run(p, n, special_lanes);
#else
  std::size_t i = 0;
  while (n - i >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (!plain_word(w)) break;
    i += 8;
  }
#endif
  while (i < n && plain_byte(static_cast<unsigned char>(p[i]))) ++i;
  return i;
}

// The run from `p` of bytes that are plain and printable too (no DEL): a string scanner that
// stops at none of them has read text that needs no further check of its characters. A byte
// plus one, compared as signed, is below 0x21 exactly for the control characters, DEL and every
// byte from 0x80.
inline std::size_t printable_plain_run(const char* p, std::size_t n) noexcept {
#if defined(__SSE2__)
  std::size_t i = vector_run(p, n, [](__m128i x) {
    return _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))),
        _mm_cmpgt_epi8(_mm_set1_epi8(0x21), _mm_add_epi8(x, _mm_set1_epi8(1))));
  });
#else
  std::size_t i = 0;
#endif
  while (i < n && plain_byte(static_cast<unsigned char>(p[i])) && p[i] != 0x7F) ++i;
  return i;
}

// The length of the run of printable ASCII (0x20 to 0x7E) that starts `p`: text in it is valid
// UTF-8, one scalar value a byte, and holds no control character.
inline std::size_t printable_ascii_run(const char* p, std::size_t n) noexcept {
#if defined(__SSE2__)
  std::size_t i = vector_run(p, n, [](__m128i x) {
    return _mm_or_si128(_mm_cmplt_epi8(x, _mm_set1_epi8(0x20)),
                        _mm_cmpeq_epi8(x, _mm_set1_epi8(0x7F)));
  });
#else
  std::size_t i = 0;
#endif
  while (i < n) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c < 0x20 || c >= 0x7F) break;
    ++i;
  }
  return i;
}

}  // namespace vantrel::proto::plain_bytes
