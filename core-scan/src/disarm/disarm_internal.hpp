#pragma once
// What the document rewriter and the preview share: the PDF rewrite and its page text.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vantrel/scan/disarm/disarm.hpp"

namespace vantrel::scan::disarm {

std::expected<DisarmedDocument, DisarmError> disarm_pdf(std::span<const std::uint8_t> bytes,
                                                        std::string_view name);

struct PdfPreviewText {
  std::string text;  // pages 1 to 5, cut to 65,536 bytes at a character boundary
  std::uint64_t page_count = 0;
  bool truncated = false;  // more than 5 pages, or the text was cut
};
// None when the PDF reader cannot open the file.
std::optional<PdfPreviewText> pdf_preview_text(std::span<const std::uint8_t> pdf);

// The length of the text without a last character whose bytes run past its end.
std::size_t utf8_prefix_length(std::string_view text);

}  // namespace vantrel::scan::disarm
