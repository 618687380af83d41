#pragma once
// What the exports share besides loading: the file name made from a message's subject, a folder
// key or a conversation's title; and the conversation printed as PDF: plain text in Helvetica on
// US Letter pages, one header block, the body and a dashed line per message.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/ipc/mail/print_labels.hpp"
#include "vantrel/proto/base/error_kind.hpp"

namespace vantrel::api {

// Every code point that is not a Unicode letter or number, '-' or '_' becomes a blank (a byte
// that is not UTF-8 too); the words are joined by single blanks; the first 64 code points are
// kept and trimmed; nothing left gives `default_name` unchanged. Then "." and the extension.
// (The save dialog's own clean-up of a name the user typed is compose's `export_file_name`.)
std::string export_subject_file_name(std::string_view text, std::string_view default_name,
                                     std::string_view extension);

// ---- the conversation as PDF ------------------------------------------------------------------

// The captions (the interface's `PrintLabels`: from, to, cc, date, subject, attachment).
using PdfLabels = ipc::PrintLabels;
inline constexpr std::size_t kPdfCaptionMaxBytes = 64;
// Each of the six captions at most 64 bytes of UTF-8.
bool pdf_options_within_bounds(const PdfLabels& labels) noexcept;

struct PrintMessage {
  std::string from;
  std::string to;  // may be empty: no To line
  std::string cc;  // may be empty: no Cc line
  std::string subject;
  std::vector<std::string> attachments;
  std::string body;        // plain text
  std::uint64_t date = 0;  // Unix seconds, shown in UTC
};

inline constexpr std::size_t kPdfLineChars = 95;
inline constexpr std::size_t kPdfPageLines = 64;

// The text cut at line feeds (a CR before one dropped with it, a final line feed making no extra
// line, an empty text no line) and every line into pieces of at most 95 code points; an empty
// line stays one empty line. Appended to `lines`.
void wrap_pdf_lines(std::string_view text, std::vector<std::string>& lines);
// U+0000 to U+001F and U+007F to U+009F dropped; U+0020 to U+007E and U+00A0 to U+00FF one byte
// each (Latin-1, as WinAnsi has them); anything else (a byte that is not UTF-8 too) "?".
std::string pdf_text_bytes(std::string_view line);
// "YYYY-MM-DD hh:mm UTC".
std::string pdf_date_text(std::uint64_t unix_seconds);
// Every display line of the conversation: per message the header lines, an empty line, the body,
// an empty line and 95 hyphens.
std::vector<std::string> pdf_display_lines(const std::vector<PrintMessage>& messages,
                                           const PdfLabels& labels);
// The content stream of each page: 64 lines a page (one empty page for no line).
std::vector<std::string> pdf_page_contents(const std::vector<std::string>& lines);
// The PDF 1.7 file; the only error is internal.
std::expected<std::string, proto::ErrorKind> pdf_write_conversation(
    const std::vector<PrintMessage>& messages, const PdfLabels& labels);

}  // namespace vantrel::api
