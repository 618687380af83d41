#include "vantrel/shell/contacts/email_invite.hpp"

#include <optional>

#include "vantrel/proto/identity/invite_link.hpp"

namespace vantrel::shell {

namespace {

// The text's Unicode scalar values, or none when it is not UTF-8.
std::optional<std::u32string> scalar_values(std::string_view text) {
  std::u32string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t len = 0;
    char32_t cp = 0;
    if (b < 0x80) {
      len = 1;
      cp = b;
    } else if ((b & 0xE0) == 0xC0) {
      len = 2;
      cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3;
      cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4;
      cp = b & 0x07;
    } else {
      return std::nullopt;
    }
    if (i + len > text.size()) return std::nullopt;
    for (std::size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (c & 0x3F);
    }
    const char32_t min = len == 1 ? 0 : len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    out.push_back(cp);
    i += len;
  }
  return out;
}

bool allowed_text(std::string_view text, std::size_t max) {
  const auto values = scalar_values(text);
  if (!values || values->size() > max) return false;
  for (char32_t c : *values) {
    if ((c < 32 && c != U'\n') || (c >= 127 && c <= 159)) return false;
  }
  return true;
}

}  // namespace

api::KindResult<void> invite_note_check(std::string_view note) {
  // The request carries at most 280 bytes: a longer note of fewer characters would pass here and
  // then fail in the background, after the command answered that the request went.
  if (note.size() > kInviteNoteMax || !allowed_text(note, kInviteNoteMax))
    return std::unexpected(proto::ErrorKind::InvalidSetting);
  return {};
}

std::string invite_mailto_text(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    const bool plain = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
                       b == '-' || b == '.' || b == '_' || b == '~';
    if (plain) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0x0F]);
    }
  }
  return out;
}

api::KindResult<std::string> email_invite_link(std::string_view url, std::string_view subject,
                                               std::string_view body, std::uint64_t now) {
  if (!proto::parse_invite_link(url, "vantrel", now)) {
    return std::unexpected(proto::ErrorKind::InvalidLink);
  }
  if (!allowed_text(subject, kInviteSubjectMax) || !allowed_text(body, kInviteBodyMax)) {
    return std::unexpected(proto::ErrorKind::InvalidSetting);
  }
  std::string text;
  text.reserve(body.size() + url.size() + 3);
  text.append(body).append("\n\n").append(url).append("\n");
  return "mailto:?subject=" + invite_mailto_text(subject) + "&body=" + invite_mailto_text(text);
}

}  // namespace vantrel::shell
