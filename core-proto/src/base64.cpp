/*
 * Converts bytes to and from Base64 in two forms: the URL alphabet without padding and the
 * standard alphabet with it. Both encoders share encode_groups, and both decoders share
 * decode_unpadded, with the alphabet or its reverse table passed in. Decoding is strict: a foreign
 * character, an impossible length or nonzero leftover bits gives nullopt, never partial output.
 */
#include "vantrel/proto/base64.hpp"

#include <array>

namespace vantrel::proto {
namespace {

constexpr std::string_view kUrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kStdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

using Table = std::array<std::int8_t, 256>;

constexpr Table make_table(std::string_view alphabet) {
  Table t{};
  // Zero is a real value, that of 'A', so characters outside the alphabet need -1.
  for (auto& v : t) v = -1;
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  }
  return t;
}
constexpr Table kUrlTable = make_table(kUrlAlphabet);
constexpr Table kStdTable = make_table(kStdAlphabet);

void encode_groups(std::string& out, ByteView b, std::string_view alphabet, bool pad) {
  std::size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{b[i]} << 16) | (std::uint32_t{b[i + 1]} << 8) | b[i + 2];
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  // One leftover byte becomes two characters and two bytes become three; the missing low bits are
  // zero. With padding, both cases fill up to four characters.
  const std::size_t rest = b.size() - i;
  if (rest == 0) return;
  std::uint32_t v = std::uint32_t{b[i]} << 16;
  if (rest == 2) v |= std::uint32_t{b[i + 1]} << 8;
  out.push_back(alphabet[(v >> 18) & 63]);
  out.push_back(alphabet[(v >> 12) & 63]);
  if (rest == 2) out.push_back(alphabet[(v >> 6) & 63]);
  if (pad) out.append(rest == 1 ? "==" : "=");
}

// Decodes unpadded text (its length mod 4 is not 1) with the given table.
std::optional<Bytes> decode_unpadded(std::string_view text, const Table& table) {
  // A single leftover character carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  Bytes out;
  out.reserve((text.size() / 4) * 3 + 2);  // exact room: no reallocation leaves a copy behind
  const auto fail = [&out]() -> std::optional<Bytes> {
    // Bytes decoded before the bad character are wiped before the buffer is released.
    wipe_bytes(out);
    return std::nullopt;
  };
  std::uint32_t acc = 0;
  int bits = 0;
  for (char ch : text) {
    const std::int8_t v = table[static_cast<unsigned char>(ch)];
    if (v < 0) return fail();
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      // Clears the bits just written, so acc holds only those still waiting and never grows past
      // 12 bits.
      acc &= (1u << bits) - 1;
    }
  }
  // Makes the accepted text unique: "QQ" decodes to 0x41, while "QR" would give the same byte with
  // a stray low bit and is refused.
  if (acc != 0) return fail();  // the unused low bits of the last character
  acc = 0;
  return out;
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

std::optional<Bytes> base64url_decode(std::string_view text) { return decode_unpadded(text, kUrlTable); }

std::string base64_encode(ByteView bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  encode_groups(out, bytes, kStdAlphabet, true);
  return out;
}

std::optional<Bytes> base64_decode(std::string_view text) {
  // Padded text comes in whole groups of four. Only up to two trailing '=' are removed below; one
  // left anywhere else is not in the table and fails the decode.
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  if (text.ends_with("==")) {
    pad = 2;
  } else if (text.ends_with('=')) {
    pad = 1;
  }
  return decode_unpadded(text.substr(0, text.size() - pad), kStdTable);
}

}  // namespace vantrel::proto
