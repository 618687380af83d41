#include "vantrel/api/actions/export.hpp"
#include "vantrel/proto/text/civil.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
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

namespace {

// Whether the n bytes at p are all below 0x80, eight at a time.
bool all_ascii(const std::uint8_t* p, std::size_t n) noexcept {
  std::size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    if (_mm_movemask_epi8(v) != 0) return false;
  }
  // The rest within the last 16 bytes, read over the block before.
  if (i < n && n >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16));
    return _mm_movemask_epi8(v) == 0;
  }
#endif
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w = 0;
    std::memcpy(&w, p + i, 8);
    if ((w & 0x8080808080808080ULL) != 0) return false;
  }
  for (; i < n; ++i) {
    if (p[i] >= 0x80) return false;
  }
  return true;
}

// Calls `emit` with each line of `text` (split at line feeds, a CR before one dropped), cut into
// pieces of kPdfLineChars code points; an empty line is emitted as it is, an empty text gives
// none. The pieces are views into `text`.
template <class Emit>
void wrap_lines_into(std::string_view text, Emit&& emit) {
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
      emit(line);
      continue;
    }
    const auto* p = reinterpret_cast<const std::uint8_t*>(line.data());
    const auto len = static_cast<std::int32_t>(line.size());
    std::int32_t i = 0;
    while (i < len) {
      const std::int32_t start = i;
      // Mostly ASCII: a piece without a multi-byte character is its bytes.
      const auto room = std::min<std::int32_t>(len - i, static_cast<std::int32_t>(kPdfLineChars));
      if (all_ascii(p + i, static_cast<std::size_t>(room))) {
        i += room;
        emit(line.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(room)));
        continue;
      }
      std::size_t points = 0;
      while (i < len && points < kPdfLineChars) {
        if (p[i] < 0x80) {
          ++i;
        } else {
          U8_FWD_1(p, i, len);
        }
        ++points;
      }
      emit(line.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
}

// The ASCII bytes copied as they are: printable, and (in a string operand) not '(', ')' or '\\'.
struct PlainBytes {
  std::array<bool, 128> text{};
  std::array<bool, 128> operand{};
  constexpr PlainBytes() {
    for (std::size_t b = 0x20; b < 0x7F; ++b) {
      text[b] = true;
      operand[b] = b != '(' && b != ')' && b != '\\';
    }
  }
};
constexpr PlainBytes kPlain;

// Whether the eight bytes at p are all plain (as `kPlain` says), tested at once.
bool plain_word(const std::uint8_t* p, bool escape) noexcept {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  std::uint64_t w = 0;
  std::memcpy(&w, p, 8);
  if ((w & kHigh) != 0) return false;
  const auto has_zero = [](std::uint64_t v) { return ((v - kOnes) & ~v & kHigh) != 0; };
  if ((((w - 0x20 * kOnes) & ~w & kHigh) != 0) || has_zero(w ^ (0x7F * kOnes))) return false;
  return !escape || !(has_zero(w ^ ('(' * kOnes)) || has_zero(w ^ (')' * kOnes)) ||
                      has_zero(w ^ ('\\' * kOnes)));
}

// The end of the plain bytes from `i` on, in whole blocks of 16 (where the processor has them)
// and 8 bytes; the bytes after it are looked at one by one.
std::int32_t plain_blocks_end(const std::uint8_t* s, std::int32_t i, std::int32_t len,
                              bool escape) noexcept {
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i del = _mm_set1_epi8(0x7F);
  const __m128i open = _mm_set1_epi8('(');
  const __m128i close = _mm_set1_epi8(')');
  const __m128i backslash = _mm_set1_epi8('\\');
  const auto plain16 = [&](std::int32_t at) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + at));
    // Signed: a byte from 0x80 on is negative, so below the space as a control is.
    __m128i bad = _mm_or_si128(_mm_cmpgt_epi8(space, v), _mm_cmpeq_epi8(v, del));
    if (escape) {
      bad = _mm_or_si128(
          bad, _mm_or_si128(_mm_cmpeq_epi8(v, open),
                            _mm_or_si128(_mm_cmpeq_epi8(v, close), _mm_cmpeq_epi8(v, backslash))));
    }
    return _mm_movemask_epi8(bad) == 0;
  };
  while (i + 16 <= len && plain16(i)) i += 16;
  // Every block was plain: the rest within the last 16 bytes, read over the block before.
  if (i + 16 > len && i < len && len >= 16 && plain16(len - 16)) return len;
#endif
  while (i + 8 <= len && plain_word(s + i, escape)) i += 8;
  return i;
}

// The single-byte text of `line` (as `pdf_text_bytes` describes it) appended to `out`; with
// `escape`, each '(', ')' and '\\' preceded by a backslash, as a string operand needs. Runs of
// printable ASCII are copied at once.
void append_pdf_text(std::string& out, std::string_view line, bool escape) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(line.data());
  const auto len = static_cast<std::int32_t>(line.size());
  const std::array<bool, 128>& plain = escape ? kPlain.operand : kPlain.text;
  for (std::int32_t i = 0; i < len;) {
    std::int32_t run = plain_blocks_end(s, i, len, escape);
    while (run < len && s[run] < 0x80 && plain[s[run]]) ++run;
    if (run > i) {
      out.append(line.data() + i, static_cast<std::size_t>(run - i));
      i = run;
      continue;
    }
    const std::uint8_t b = s[i];
    if (b < 0x80) {
      ++i;
      if (b < 0x20 || b == 0x7F) continue;  // a control
      out += '\\';                          // an escaped character
      out += static_cast<char>(b);
      continue;
    }
    UChar32 c = 0;
    U8_NEXT(s, i, len, c);
    if (c >= 0x80 && c <= 0x9F) continue;  // a control of the second block
    out += c >= 0xA0 && c <= 0xFF ? static_cast<char>(c) : '?';
  }
}

// The page contents, filled a line at a time: kPdfPageLines lines a page, one page at least.
// Each page is handed to `sink` once full; its buffer is then reused for the next.
class PageContents {
 public:
  explicit PageContents(const std::function<void(const std::string&)>& sink) : sink_(sink) {
    // Room for a page of full lines without escapes.
    current_.reserve(32 + kPdfPageLines * (kPdfLineChars + 10));
  }
  void add(std::string_view line) {
    if (lines_ == kPdfPageLines) close();
    if (lines_ == 0) current_ = "BT\n/F1 9 Tf\n11 TL\n50 750 Td";
    current_ += "\n(";
    append_pdf_text(current_, line, true);
    current_ += ") Tj\nT*";
    ++lines_;
  }
  // The last page (the only one, empty, when no line came).
  void finish() {
    if (lines_ == 0 && pages_ > 0) return;
    if (lines_ == 0) current_ = "BT\n/F1 9 Tf\n11 TL\n50 750 Td";
    close();
  }

 private:
  void close() {
    current_ += "\nET";
    sink_(current_);
    ++pages_;
    lines_ = 0;
  }
  const std::function<void(const std::string&)>& sink_;
  std::string current_;
  std::size_t lines_ = 0;
  std::size_t pages_ = 0;
};

}  // namespace

void wrap_pdf_lines(std::string_view text, std::vector<std::string>& lines) {
  wrap_lines_into(text, [&lines](std::string_view line) { lines.emplace_back(line); });
}

std::string pdf_text_bytes(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  append_pdf_text(out, line, false);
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

namespace {

// Calls `emit` with every display line of the conversation, in order.
template <class Emit>
void display_lines_into(const std::vector<PrintMessage>& messages, const PdfLabels& labels,
                        Emit&& emit) {
  std::string line;
  auto captioned = [&](const std::string& caption, std::string_view value) {
    line.assign(caption);
    line += ": ";
    line += value;
    wrap_lines_into(line, emit);
  };
  const std::string rule(kPdfLineChars, '-');
  for (const PrintMessage& m : messages) {
    captioned(labels.from, m.from);
    if (!m.to.empty()) captioned(labels.to, m.to);
    if (!m.cc.empty()) captioned(labels.cc, m.cc);
    line.assign(labels.date);
    line += ": ";
    line += pdf_date_text(m.date);
    emit(std::string_view(line));
    // An empty subject still gives its line: "Subject: " is not empty.
    captioned(labels.subject, m.subject);
    for (const std::string& name : m.attachments) captioned(labels.attachment, name);
    emit(std::string_view());
    wrap_lines_into(m.body, emit);
    emit(std::string_view());
    emit(std::string_view(rule));
  }
}

}  // namespace

std::vector<std::string> pdf_display_lines(const std::vector<PrintMessage>& messages,
                                           const PdfLabels& labels) {
  std::vector<std::string> lines;
  display_lines_into(messages, labels,
                     [&lines](std::string_view line) { lines.emplace_back(line); });
  return lines;
}

std::vector<std::string> pdf_page_contents(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  const std::function<void(const std::string&)> keep = [&out](const std::string& page) {
    out.push_back(page);
  };
  PageContents pages(keep);
  for (const std::string& line : lines) pages.add(line);
  pages.finish();
  return out;
}

// The lines go straight into the page contents and each page into the file as it is full: no
// line is copied on the way and one page is held at a time.
std::expected<std::string, proto::ErrorKind> pdf_write_conversation(
    const std::vector<PrintMessage>& messages, const PdfLabels& labels) {
  auto file = conversation_pdf_file([&](const std::function<void(const std::string&)>& page) {
    PageContents pages(page);
    display_lines_into(messages, labels, [&pages](std::string_view line) { pages.add(line); });
    pages.finish();
  });
  if (!file) return std::unexpected(proto::ErrorKind::Internal);
  return std::move(*file);
}

}  // namespace vantrel::api
