/*
 * Converts between form-encoded text and name/value pairs. Decoding splits at the separators first
 * and unescapes each half afterwards, so an escaped "&" or "=" stays data. Encoding writes just
 * the escapes that decoding reads back.
 */
#include "vantrel/proto/text/form_urlencoded.hpp"

#include "vantrel/proto/encoding/wipe.hpp"
#include "vantrel/proto/text/hex_digit.hpp"

namespace vantrel::proto {
namespace {

// A malformed escape is no error: "%4" is kept character by character, while "%41" becomes "A" (4
// * 16 + 1 = 65). The result is never longer than the input, so one reserve is enough.
void decode_into(std::string& out, std::string_view s) {
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && is_hex_digit(s[i + 1]) && is_hex_digit(s[i + 2])) {
      out.push_back(static_cast<char>(hex_digit_value(s[i + 1]) * 16 + hex_digit_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
}

bool form_safe(unsigned char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
         c == '-' || c == '.' || c == '_';
}

}  // namespace

std::vector<FormPair> form_decode(std::string_view text) {
  std::vector<FormPair> pairs;
  while (!text.empty()) {
    const auto amp = text.find('&');
    const std::string_view piece = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    // "a=1&&b=2" gives two pairs, not three.
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    FormPair pair;
    // The first "=" splits, so "a=b=c" has the value "b=c"; without one the whole piece is the
    // name and the value stays empty.
    decode_into(pair.first, piece.substr(0, eq));
    if (eq != std::string_view::npos) decode_into(pair.second, piece.substr(eq + 1));
    pairs.push_back(std::move(pair));
  }
  return pairs;
}

void form_pairs_wipe(std::vector<FormPair>& pairs) noexcept {
  for (auto& [name, value] : pairs) {
    wipe_bytes(name.data(), name.size());
    wipe_bytes(value.data(), value.size());
  }
  pairs.clear();
}

void form_encode_into(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (form_safe(c)) {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
}

void form_append_pair(std::string& out, std::string_view name, std::string_view value) {
  // No separator is added to an empty body or straight after "path?".
  if (!out.empty() && out.back() != '?' && out.back() != '&') out.push_back('&');
  form_encode_into(out, name);
  out.push_back('=');
  form_encode_into(out, value);
}

}  // namespace vantrel::proto
