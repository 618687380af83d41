#include "vantrel/proto/text/base64.hpp"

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

// Decodes unpadded text (its length mod 4 is not 1) with the given table: whole groups of four
// characters into three bytes, then the short last group, whose unused bits must be zero.
std::optional<Bytes> decode_unpadded(std::string_view text, const Table& table) {
  if (text.size() % 4 == 1) return std::nullopt;
  const std::size_t groups = text.size() / 4;
  const std::size_t rest = text.size() % 4;
  Bytes out(groups * 3 + (rest == 0 ? 0 : rest - 1));  // exact size: nothing is reallocated
  const auto value = [&table](char c) {
    return static_cast<std::int32_t>(table[static_cast<unsigned char>(c)]);
  };
  const char* in = text.data();
  std::uint8_t* o = out.data();
  std::int32_t bad = 0;  // negative once any character is outside the alphabet
  for (std::size_t g = 0; g < groups; ++g, in += 4, o += 3) {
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
  if (bad < 0) {
    wipe_bytes(out);
    return std::nullopt;
  }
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
