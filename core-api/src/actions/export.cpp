#include "vantrel/api/actions/export.hpp"
#include "vantrel/proto/text/civil.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "actions/pdf_objects.hpp"

namespace vantrel::api {

namespace {

constexpr std::size_t kFileNameMaxPoints = 64;

bool kept_in_name(UChar32 c) noexcept {
  if (c == '-' || c == '_') return true;
  if (u_isalpha(c)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

}  // namespace

std::string export_subject_file_name(std::string_view text, std::string_view default_name,
                                     std::string_view extension) {
  // The words, each a run of kept code points; every other code point only separates them.
  std::vector<std::string> words;
  std::string word;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto len = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < len;) {
    const std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(s, i, len, c);
    if (c >= 0 && kept_in_name(c)) {
      word.append(
          text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      word.clear();
    }
  }
  if (!word.empty()) words.push_back(std::move(word));

  std::string name;
  std::size_t points = 0;
  for (const std::string& w : words) {
    if (points >= kFileNameMaxPoints) break;
    if (!name.empty()) {
      name += ' ';
      if (++points >= kFileNameMaxPoints) break;
    }
    const auto* p = reinterpret_cast<const std::uint8_t*>(w.data());
    const auto n = static_cast<std::int32_t>(w.size());
    std::int32_t at = 0;
    while (at < n && points < kFileNameMaxPoints) {
      U8_FWD_1(p, at, n);
      ++points;
    }
    name.append(w, 0, static_cast<std::size_t>(at));
  }
  while (!name.empty() && name.back() == ' ') name.pop_back();
  std::string out = name.empty() ? std::string(default_name) : std::move(name);
  out += '.';
  out.append(extension);
  return out;
}

// ---- the conversation as PDF ------------------------------------------------------------------

bool pdf_options_within_bounds(const PdfLabels& labels) noexcept {
  for (const std::string* s :
       {&labels.from, &labels.to, &labels.cc, &labels.date, &labels.subject, &labels.attachment}) {
    if (s->size() > kPdfCaptionMaxBytes) return false;
  }
  return true;
}

void wrap_pdf_lines(std::string_view text, std::vector<std::string>& lines) {
  if (text.empty()) return;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view line = text.substr(at, end - at);
    if (!last && line.ends_with('\r')) line.remove_suffix(1);
    at = last ? text.size() : end + 1;
    if (line.empty()) {
      lines.emplace_back();
      continue;
    }
    const auto* p = reinterpret_cast<const std::uint8_t*>(line.data());
    const auto len = static_cast<std::int32_t>(line.size());
    std::int32_t i = 0;
    while (i < len) {
      const std::int32_t start = i;
      std::size_t points = 0;
      while (i < len && points < kPdfLineChars) {
        U8_FWD_1(p, i, len);
        ++points;
      }
      lines.emplace_back(
          line.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
}

std::string pdf_text_bytes(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  const auto* s = reinterpret_cast<const std::uint8_t*>(line.data());
  const auto len = static_cast<std::int32_t>(line.size());
  for (std::int32_t i = 0; i < len;) {
    UChar32 c = 0;
    U8_NEXT(s, i, len, c);
    if ((c >= 0 && c <= 0x1F) || (c >= 0x7F && c <= 0x9F)) continue;
    if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) {
      out += static_cast<char>(c);
    } else {
      out += '?';
    }
  }
  return out;
}

std::string pdf_date_text(std::uint64_t unix_seconds) {
  const std::uint64_t secs = unix_seconds % 86'400;
  const proto::civil::CivilDate date =
      proto::civil::civil_from_days(static_cast<std::int64_t>(unix_seconds / 86'400));
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02llu:%02llu UTC",
                static_cast<long long>(date.year), date.month, date.day,
                static_cast<unsigned long long>(secs / 3'600),
                static_cast<unsigned long long>((secs / 60) % 60));
  return buf;
}

std::vector<std::string> pdf_display_lines(const std::vector<PrintMessage>& messages,
                                           const PdfLabels& labels) {
  std::vector<std::string> lines;
  auto captioned = [&](const std::string& caption, std::string_view value) {
    std::string line = caption;
    line += ": ";
    line += value;
    wrap_pdf_lines(line, lines);
  };
  for (const PrintMessage& m : messages) {
    captioned(labels.from, m.from);
    if (!m.to.empty()) captioned(labels.to, m.to);
    if (!m.cc.empty()) captioned(labels.cc, m.cc);
    lines.push_back(labels.date + ": " + pdf_date_text(m.date));
    // An empty subject still gives its line: "Subject: " is not empty.
    captioned(labels.subject, m.subject);
    for (const std::string& name : m.attachments) captioned(labels.attachment, name);
    lines.emplace_back();
    wrap_pdf_lines(m.body, lines);
    lines.emplace_back();
    lines.emplace_back(kPdfLineChars, '-');
  }
  return lines;
}

std::vector<std::string> pdf_page_contents(const std::vector<std::string>& lines) {
  std::vector<std::string> pages;
  std::size_t first = 0;
  do {
    const std::size_t end = std::min(lines.size(), first + kPdfPageLines);
    std::string content = "BT\n/F1 9 Tf\n11 TL\n50 750 Td";
    for (std::size_t i = first; i < end; ++i) {
      content += "\n(";
      for (char c : pdf_text_bytes(lines[i])) {
        if (c == '(' || c == ')' || c == '\\') content += '\\';
        content += c;
      }
      content += ") Tj\nT*";
    }
    content += "\nET";
    pages.push_back(std::move(content));
    first = end;
  } while (first < lines.size());
  return pages;
}

std::expected<std::string, proto::ErrorKind> pdf_write_conversation(
    const std::vector<PrintMessage>& messages, const PdfLabels& labels) {
  auto file = conversation_pdf_file(pdf_page_contents(pdf_display_lines(messages, labels)));
  if (!file) return std::unexpected(proto::ErrorKind::Internal);
  return std::move(*file);
}

}  // namespace vantrel::api
