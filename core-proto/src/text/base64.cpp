#include "vantrel/proto/text/base64.hpp"

#include <array>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define VANTREL_BASE64_AVX2 1
#endif

namespace vantrel::proto {
namespace {

constexpr std::string_view kUrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kStdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

using Table = std::array<std::int8_t, 256>;

constexpr Table make_table(std::string_view alphabet) {
  Table t{};
  for (auto& v : t) v = -1;
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  }
  return t;
}
constexpr Table kUrlTable = make_table(kUrlAlphabet);
constexpr Table kStdTable = make_table(kStdAlphabet);

void encode_groups(std::string& out, ByteView b, std::string_view alphabet, bool pad) {
  // Written through a pointer into storage sized once: a push per character costs more than
  // the encoding itself.
  const std::size_t whole = b.size() / 3;
  const std::size_t rest = b.size() - whole * 3;
  const std::size_t tail = rest == 0 ? 0 : (pad ? 4 : rest + 1);
  const std::size_t start = out.size();
  out.resize(start + whole * 4 + tail);
  char* o = out.data() + start;
  const std::uint8_t* in = b.data();
  for (std::size_t g = 0; g < whole; ++g, in += 3, o += 4) {
    const std::uint32_t v = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
    o[0] = alphabet[(v >> 18) & 63];
    o[1] = alphabet[(v >> 12) & 63];
    o[2] = alphabet[(v >> 6) & 63];
    o[3] = alphabet[v & 63];
  }
  if (rest == 0) return;
  std::uint32_t v = std::uint32_t{in[0]} << 16;
  if (rest == 2) v |= std::uint32_t{in[1]} << 8;
  o[0] = alphabet[(v >> 18) & 63];
  o[1] = alphabet[(v >> 12) & 63];
  if (rest == 2) {
    o[2] = alphabet[(v >> 6) & 63];
    if (pad) o[3] = '=';
  } else if (pad) {
    o[2] = '=';
    o[3] = '=';
  }
}

#if defined(VANTREL_BASE64_AVX2)
// Whole blocks of 32 characters of the standard alphabet into 24 bytes each, with the lookup
// of Muła and Lemire: one shuffle per nibble flags a character outside the alphabet, a third
// gives what to add to turn the character into its value, and two multiply-adds pack four
// 6-bit values into three bytes. Each block is stored as 32 bytes (the last 8 are garbage that
// the next block or the scalar tail overwrites), so a block is done only while its store fits in
// `room` bytes of `out`; `out` may be `in` itself, as the store of a block never reaches past the
// characters already read. Answers the characters consumed (a multiple of 32), or `n` + 1 when a
// character outside the alphabet was met.
__attribute__((target("avx2"))) std::size_t decode_std_blocks(const char* in, std::size_t n,
                                                              std::uint8_t* out, std::size_t room) {
  const __m256i lut_lo =
      _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B,
                       0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                       0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i lut_hi =
      _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10,
                       0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10,
                       0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  const __m256i lut_roll =
      _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4, -65,
                       -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i mask_2f = _mm256_set1_epi8(0x2f);
  const __m256i pack_pairs = _mm256_set1_epi32(0x01400140);
  const __m256i pack_quads = _mm256_set1_epi32(0x00011000);
  const __m256i order = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2,
                                         1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
  std::size_t i = 0;
  std::size_t o = 0;
  for (; i + 32 <= n && o + 32 <= room; i += 32, o += 24) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    const __m256i hi_nibbles = _mm256_and_si256(_mm256_srli_epi32(v, 4), mask_2f);
    const __m256i lo_nibbles = _mm256_and_si256(v, mask_2f);
    const __m256i hi = _mm256_shuffle_epi8(lut_hi, hi_nibbles);
    const __m256i lo = _mm256_shuffle_epi8(lut_lo, lo_nibbles);
    if (!_mm256_testz_si256(lo, hi)) return n + 1;
    const __m256i is_slash = _mm256_cmpeq_epi8(v, mask_2f);
    const __m256i roll = _mm256_shuffle_epi8(lut_roll, _mm256_add_epi8(is_slash, hi_nibbles));
    v = _mm256_add_epi8(v, roll);
    v = _mm256_madd_epi16(_mm256_maddubs_epi16(v, pack_pairs), pack_quads);
    v = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(v, order), lanes);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + o), v);
  }
  return i;
}

bool has_avx2() noexcept {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

// Decodes unpadded text (its length mod 4 is not 1) with the given table into `out`, which holds
// `room` bytes, at least the decoded length, and may be the text's own storage: whole groups of
// four characters into three bytes, then the short last group, whose unused bits must be zero.
// The standard alphabet's whole blocks go through the vector decoder where the processor has
// one. False when a character is outside the alphabet or the unused bits are set (what was
// written is then for the caller to wipe).
bool decode_unpadded_into(std::string_view text, const Table& table, std::uint8_t* out,
                          std::size_t room) {
  const std::size_t groups = text.size() / 4;
  const std::size_t rest = text.size() % 4;
  const auto value = [&table](char c) {
    return static_cast<std::int32_t>(table[static_cast<unsigned char>(c)]);
  };
  const char* in = text.data();
  std::uint8_t* o = out;
  std::size_t g = 0;
#if defined(VANTREL_BASE64_AVX2)
  if (&table == &kStdTable && has_avx2()) {
    const std::size_t done = decode_std_blocks(in, groups * 4, out, room);
    if (done > groups * 4) return false;
    g = done / 4;
    in += done;
    o += g * 3;
  }
#else
  (void)room;
#endif
  std::int32_t bad = 0;  // negative once any character is outside the alphabet
  for (; g < groups; ++g, in += 4, o += 3) {
    const std::int32_t a = value(in[0]), b = value(in[1]), c = value(in[2]), d = value(in[3]);
    bad |= a | b | c | d;
    const std::uint32_t v = (static_cast<std::uint32_t>(a) << 18) |
                            (static_cast<std::uint32_t>(b) << 12) |
                            (static_cast<std::uint32_t>(c) << 6) | static_cast<std::uint32_t>(d);
    o[0] = static_cast<std::uint8_t>(v >> 16);
    o[1] = static_cast<std::uint8_t>(v >> 8);
    o[2] = static_cast<std::uint8_t>(v);
  }
  if (rest >= 2) {
    const std::int32_t a = value(in[0]), b = value(in[1]);
    const std::int32_t c = rest == 3 ? value(in[2]) : 0;
    bad |= a | b | c;
    const std::uint32_t v = (static_cast<std::uint32_t>(a) << 18) |
                            (static_cast<std::uint32_t>(b) << 12) |
                            (static_cast<std::uint32_t>(c) << 6);
    o[0] = static_cast<std::uint8_t>(v >> 16);
    if (rest == 3) o[1] = static_cast<std::uint8_t>(v >> 8);
    const std::uint32_t unused = rest == 2 ? (v & 0xFFFF) : (v & 0xFF);
    if (unused != 0) bad = -1;
  }
  return bad >= 0;
}

constexpr std::size_t decoded_len(std::size_t unpadded) noexcept {
  return unpadded / 4 * 3 + (unpadded % 4 == 0 ? 0 : unpadded % 4 - 1);
}

std::optional<Bytes> decode_unpadded(std::string_view text, const Table& table) {
  if (text.size() % 4 == 1) return std::nullopt;
  Bytes out(decoded_len(text.size()));  // exact size: nothing is reallocated
  if (!decode_unpadded_into(text, table, out.data(), out.size())) {
    wipe_bytes(out);
    return std::nullopt;
  }
  return out;
}

// The standard text without its padding, or none when its length or padding is wrong.
std::optional<std::string_view> std_unpadded(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  if (text.ends_with("==")) {
    pad = 2;
  } else if (text.ends_with('=')) {
    pad = 1;
  }
  return text.substr(0, text.size() - pad);
}

}  // namespace

void base64url_encode_into(std::string& out, ByteView bytes) {
  out.reserve(out.size() + base64url_len(bytes.size()));
  encode_groups(out, bytes, kUrlAlphabet, false);
}

std::string base64url_encode(ByteView bytes) {
  std::string out;
  base64url_encode_into(out, bytes);
  return out;
}

std::optional<Bytes> base64url_decode(std::string_view text) {
  return decode_unpadded(text, kUrlTable);
}

std::string base64_encode(ByteView bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  encode_groups(out, bytes, kStdAlphabet, true);
  return out;
}

std::optional<Bytes> base64_decode(std::string_view text) {
  const auto body = std_unpadded(text);
  if (!body) return std::nullopt;
  return decode_unpadded(*body, kStdTable);
}

bool base64_decode_in_place(std::string& text) {
  const auto body = std_unpadded(text);
  if (body && body->size() % 4 != 1) {
    auto* bytes = reinterpret_cast<std::uint8_t*>(text.data());
    if (decode_unpadded_into(*body, kStdTable, bytes, text.size())) {
      text.resize(decoded_len(body->size()));
      return true;
    }
  }
  wipe_bytes(text.data(), text.size());
  text.clear();
  return false;
}

}  // namespace vantrel::proto
