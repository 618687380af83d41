/*
 * Turns fixed-size binary ids into base32 or hex text and back. Base32 passes through a bit
 * accumulator, five bits a character; hex is written from a table of digit pairs and read with a
 * digit function given as a template argument. The decoders answer a wrong length or a foreign
 * character with an empty optional.
 */
#include "vantrel/proto/text/id_text.hpp"

#include <array>
#include <cstring>

#include "vantrel/proto/text/hex_digit.hpp"

namespace vantrel::proto {
namespace {

constexpr std::string_view kBase32Alphabet = "abcdefghijklmnopqrstuvwxyz234567";
constexpr std::string_view kHexDigits = "0123456789abcdef";
constexpr std::size_t kBase32KeyLen = 52;

int base32_value(char c) noexcept {
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

// Each byte's two digits, looked up at once.
constexpr auto kHexPairs = [] {
  std::array<std::array<char, 2>, 256> pairs{};
  for (std::size_t b = 0; b < pairs.size(); ++b)
    pairs[b] = {kHexDigits[b >> 4], kHexDigits[b & 0x0F]};
  return pairs;
}();

// Writes 2 * N characters and no terminator; `p` must have that room.
template <std::size_t N>
void hex_into(const std::array<std::uint8_t, N>& bytes, char* p) noexcept {
  for (std::uint8_t b : bytes) {
    std::memcpy(p, kHexPairs[b].data(), 2);
    p += 2;
  }
}

template <std::size_t N>
std::string to_hex(const std::array<std::uint8_t, N>& bytes) {
  std::string out(2 * N, '\0');
  hex_into(bytes, out.data());
  return out;
}

}  // namespace

std::string base32_lower32(const Digest32& key) {
  std::string out;
  out.reserve(kBase32KeyLen);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint8_t b : key) {
    // Bits already written stay in `acc` and drop off at the top; at most the low 12 still matter
    // here.
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kBase32Alphabet[(acc >> bits) & 0x1F]);
    }
  }
  // 256 bits fill 51 characters and leave one bit, which moves to the top of a last group: the
  // 52nd character is "a" (0) or "q" (16).
  if (bits > 0) out.push_back(kBase32Alphabet[(acc << (5 - bits)) & 0x1F]);
  return out;
}

std::string prefixed_id_text(const Digest32& id) { return "vantrel1" + base32_lower32(id); }

// Takes the bare 52 characters, so the text of prefixed_id_text is refused until its prefix is cut
// off. Capitals decode like small letters.
std::optional<Digest32> decode_base32_key(std::string_view text) noexcept {
  if (text.size() != kBase32KeyLen) return std::nullopt;
  Digest32 out{};
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t n = 0;
  for (char c : text) {
    const int v = base32_value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 5) | static_cast<std::uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out[n++] = static_cast<std::uint8_t>(acc >> bits);
    }
    // Clears the bits just stored, so that after the loop `acc` holds the leftover bits alone.
    acc &= (1u << bits) - 1;
  }
  // 260 bits read, 256 used: the four left over must be zero.
  if (acc != 0) return std::nullopt;
  return out;
}

std::string id16_to_hex(const Id16& id) { return to_hex(id); }
void id16_hex_into(const Id16& id, std::span<char, 32> out) noexcept { hex_into(id, out.data()); }
std::string key32_to_hex(const Digest32& key) { return to_hex(key); }

namespace {

template <int (*Digit)(char) noexcept>
std::optional<Id16> id16_from_digits(std::string_view text) noexcept {
  if (text.size() != 32) return std::nullopt;
  Id16 out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = Digit(text[2 * i]);
    const int lo = Digit(text[2 * i + 1]);
    // Checked before the digits are joined, as a negative value would corrupt the byte.
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return out;
}

}  // namespace

std::optional<Id16> id16_from_hex(std::string_view text) noexcept {
  return id16_from_digits<lower_hex_digit_value>(text);
}

std::optional<Id16> id16_from_hex_text(std::string_view text) noexcept {
  return id16_from_digits<hex_digit_value>(text);
}

}  // namespace vantrel::proto
