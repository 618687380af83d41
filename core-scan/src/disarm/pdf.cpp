// Disarmed PDF files from the rewrite on libqpdf, and the text of their first pages through
// poppler-cpp.

#include "disarm/disarm_internal.hpp"
#include "disarm/pdf_rewrite.hpp"

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>

namespace vantrel::scan::disarm {
namespace {

// poppler writes its complaints about damaged files to standard error unless told otherwise.
void silence_poppler() {
  static std::once_flag once;
  std::call_once(
      once, [] { poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr); });
}

}  // namespace

std::expected<DisarmedDocument, DisarmError> disarm_pdf(std::span<const std::uint8_t> bytes,
                                                        std::string_view name) {
  PdfRewrite r = rewrite_pdf(bytes.data(), bytes.size());
  if (r.outcome == PdfRewrite::Outcome::Encrypted) return std::unexpected(DisarmError::Encrypted);
  if (r.outcome != PdfRewrite::Outcome::Rewritten) return std::unexpected(DisarmError::Malformed);
  DisarmedDocument doc{std::move(r.bytes), std::string(name), {}};
  if (r.actions > 0) doc.report.push_back({DisarmKind::Actions, r.actions});
  if (r.embedded > 0) doc.report.push_back({DisarmKind::EmbeddedObjects, r.embedded});
  if (r.rich > 0) doc.report.push_back({DisarmKind::RichContent, r.rich});
  return doc;
}

std::optional<PdfPreviewText> pdf_preview_text(std::span<const std::uint8_t> pdf) {
  silence_poppler();
  if (pdf.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return std::nullopt;
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_raw_data(
      reinterpret_cast<const char*>(pdf.data()), static_cast<int>(pdf.size())));
  if (!doc || doc->is_locked()) return std::nullopt;
  PdfPreviewText out;
  const int pages = std::max(doc->pages(), 0);
  out.page_count = static_cast<std::uint64_t>(pages);
  out.truncated = out.page_count > preview_pages;
  std::string text;
  const int shown = std::min(pages, static_cast<int>(preview_pages));
  for (int i = 0; i < shown && text.size() <= pdf_text_extraction_limit; ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (!page) continue;
    const poppler::byte_array utf8 = page->text().to_utf8();
    if (!text.empty()) text.push_back('\n');
    text.append(utf8.begin(), utf8.end());
  }
  if (text.size() > max_preview_text) {
    text.resize(utf8_prefix_length(std::string_view(text).substr(0, max_preview_text)));
    out.truncated = true;
  }
  out.text = std::move(text);
  return out;
}

}  // namespace vantrel::scan::disarm
