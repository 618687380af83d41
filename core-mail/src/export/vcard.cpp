/*
 * Reads vCard text into entries and writes entries back as vCard 3.0, with the content-line
 * helpers doing the line syntax and the escaping. Reading is a small state machine: BEGIN opens a
 * card, the lines that follow fill it through apply_card_line, and END moves it to the result. Any
 * structural error fails the whole read, so no partial list is returned. Photos are written but
 * not read back.
 */
#include "vantrel/mail/export/vcard.hpp"

#include <algorithm>

#include "export/text_units.hpp"
#include "vantrel/proto/text/base64.hpp"

namespace vantrel::mail {

namespace {

using text_units::cut;
using text_units::trim;

constexpr std::string_view kImppScheme = "vantrel:";

// Properties not named here are ignored. A repeated FN or NOTE replaces the earlier one, while the
// first nickname that is not empty stays.
void apply_card_line(VCardEntry& card, const ContentLine& line) {
  const std::string& n = line.name;
  if (n == "NICKNAME") {
    if (card.nickname.empty()) {
      // The values are separated by commas a backslash does not escape.
      const std::string_view raw = line.value;
      // Splitting comes before unescaping, or an escaped comma would look like a separator:
      // `a\,b,c` stops at index 4 and gives "a,b".
      std::size_t end = 0;
      while (end < raw.size() && raw[end] != ',') end += raw[end] == '\\' ? 2 : 1;
      // A backslash as the last character moves `end` one past the size, hence the min.
      const std::string first = unescape_text(raw.substr(0, std::min(end, raw.size())));
      card.nickname = cut(trim(first), kVCardTextMax);
    }
    return;
  }
  const std::string decoded = unescape_text(line.value);
  if (n == "FN") {
    card.name = cut(trim(decoded), kVCardTextMax);
  } else if (n == "NOTE") {
    card.note = cut(decoded, kVCardTextMax);
  } else if (n == "X-VANTREL-ID") {
    card.id = cut(trim(decoded), kVCardTextMax);
  } else if (n == "IMPP") {
    const std::string_view v = trim(decoded);
    // X-VANTREL-ID wins in either order: it overwrites an id taken from IMPP, and IMPP only fills
    // an unset one.
    if (v.starts_with(kImppScheme) && !card.id)
      card.id = cut(v.substr(kImppScheme.size()), kVCardTextMax);
  } else if (n == "EMAIL") {
    // Addresses beyond the limit are dropped without failing the card.
    if (card.emails.size() < kVCardEmailsMax)
      card.emails.push_back(cut(trim(decoded), kVCardTextMax));
  }
}

// PNG, JPEG or WEBP by the first bytes, or none.
const char* photo_type(const proto::Bytes& b) {
  if (b.size() >= 4 && b[0] == 0x89 && b[1] == 0x50 && b[2] == 0x4E && b[3] == 0x47) return "PNG";
  if (b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return "JPEG";
  // Bytes 4 to 7 hold the RIFF chunk size, which varies, so they are not compared.
  if (b.size() >= 12 && std::string_view(reinterpret_cast<const char*>(b.data()), 4) == "RIFF" &&
      std::string_view(reinterpret_cast<const char*>(b.data()) + 8, 4) == "WEBP") {
    return "WEBP";
  }
  return nullptr;
}

}  // namespace

std::expected<std::vector<VCardEntry>, CardReadError> parse_vcards(std::string_view text) {
  auto lines = read_content_lines(text);
  if (!lines) return std::unexpected(lines.error());
  std::vector<VCardEntry> cards;
  std::optional<VCardEntry> open;
  for (const ContentLine& line : *lines) {
    const bool vcard = text_units::iequals_ascii(trim(line.value), "VCARD");
    if (line.name == "BEGIN" && vcard) {
      if (open) return std::unexpected(ContentError::Malformed);
      open.emplace();
      continue;
    }
    if (line.name == "END" && vcard) {
      if (!open) return std::unexpected(ContentError::Malformed);
      // Checked when a card closes: exactly kVCardsMax cards pass, and one more fails the read.
      if (cards.size() == kVCardsMax) return std::unexpected(ContentError::TooLarge);
      cards.push_back(std::move(*open));
      open.reset();
      continue;
    }
    // Lines outside a card are skipped.
    if (open) apply_card_line(*open, line);
  }
  if (open) return std::unexpected(ContentError::Malformed);
  return cards;
}

std::string write_vcards(const std::vector<VCardEntry>& cards) {
  std::string out;
  for (const VCardEntry& card : cards) {
    write_content_line(out, "BEGIN", {}, "VCARD");
    write_content_line(out, "VERSION", {}, "3.0");
    // A blank name falls back to the id, or to an empty text when there is none, so FN and N are
    // written for every card.
    const std::string name =
        text_units::is_blank(card.name) ? card.id.value_or(std::string()) : card.name;
    write_content_line(out, "FN", {}, escape_text(name));
    // The whole name goes into the first of N's five components; the semicolons are added after
    // escaping so that they remain separators.
    write_content_line(out, "N", {}, escape_text(name) + ";;;;");
    if (!card.nickname.empty()) write_content_line(out, "NICKNAME", {}, escape_text(card.nickname));
    if (!card.note.empty()) write_content_line(out, "NOTE", {}, escape_text(card.note));
    if (card.id) {
      const std::string id = text_units::strip_controls(*card.id, false);
      write_content_line(out, "X-VANTREL-ID", {}, escape_text(id));
      write_content_line(out, "IMPP", {}, std::string(kImppScheme) + id);
    }
    for (const std::string& email : card.emails) {
      write_content_line(out, "EMAIL", {}, escape_text(email));
    }
    if (card.photo) {
      // A photo of an unrecognised format is left out, and the rest of the card is still written.
      if (const char* type = photo_type(*card.photo)) {
        write_content_line(out, "PHOTO", {{"ENCODING", "b"}, {"TYPE", type}},
                           proto::base64_encode(*card.photo));
      }
    }
    write_content_line(out, "END", {}, "VCARD");
  }
  return out;
}

}  // namespace vantrel::mail
