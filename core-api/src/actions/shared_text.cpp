/*
 * Makes short display texts for people and pairs, turns plain text into HTML, and builds an invite
 * link from its two parts. The functions keep no state. The list functions all go through
 * `person_label`, so a person reads the same alone and in a list.
 */
#include "vantrel/api/actions/shared_text.hpp"

#include <unicode/utf8.h>

namespace vantrel::api {

std::string text_to_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto len = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < len;) {
    const std::int32_t start = i;
    UChar32 c = 0;
    // Moves `i` past the whole code point; `c` is negative where the bytes are not valid UTF-8.
    U8_NEXT(s, i, len, c);
    switch (c) {
      case '\n':
        out += "<br>";
        continue;
      case '"':
        out += "&quot;";
        continue;
      case '&':
        out += "&amp;";
        continue;
      case '<':
        out += "&lt;";
        continue;
      case '>':
        out += "&gt;";
        continue;
      default:
        break;
    }
    // Controls are dropped, tab and carriage return among them, so "a\r\nb" gives "a<br>b". A
    // negative `c` matches neither range, and its bytes are copied as they came.
    if ((c >= 0 && c <= 0x1F) || (c >= 0x7F && c <= 0x9F)) continue;
    out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
  }
  return out;
}

// Brackets appear only when both parts are there; with one empty the other stands alone, and two
// empty parts give an empty text.
std::string person_label(std::string_view address, std::string_view name) {
  if (name.empty()) return std::string(address);
  if (address.empty()) return std::string(name);
  std::string out(name);
  out += " (";
  out += address;
  out += ')';
  return out;
}

std::vector<std::string> person_labels(const std::vector<PersonEntry>& entries) {
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (const auto& [address, name] : entries) out.push_back(person_label(address, name));
  return out;
}

std::string person_list_text(const std::vector<PersonEntry>& entries) {
  const std::vector<std::string> labels = person_labels(entries);
  std::string out;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) out += ", ";
    out += labels[i];
  }
  return out;
}

// Unlike `person_label`, an empty part is not treated apart: "x" and "" give "x ()".
std::string pair_label(std::string_view first, std::string_view second) {
  std::string out(first);
  out += " (";
  out += second;
  out += ')';
  return out;
}

// An absent text and an empty one look the same in the result.
std::pair<std::string, std::string> optional_texts_or_empty(const std::optional<std::string>& a,
                                                            const std::optional<std::string>& b) {
  return {a.value_or(std::string{}), b.value_or(std::string{})};
}

// The link is put together as text and read back by the parser, so it has to pass the parser's
// checks, which are given `now`. A refusal becomes InvalidInvite whatever its cause.
std::expected<proto::InviteLink, proto::ErrorKind> nearby_invite_link(std::string_view first,
                                                                      std::string_view second,
                                                                      std::uint64_t now) {
  std::string text = "vantrel";
  text += proto::kInviteAppPath;
  text += first;
  text += '#';
  text += second;
  auto link = proto::parse_invite_link(text, "vantrel", now);
  if (!link) return std::unexpected(proto::ErrorKind::InvalidInvite);
  return std::move(*link);
}

}  // namespace vantrel::api
