#pragma once
// The PDF file of a printed conversation from its pages' content streams. The objects (font,
// resources, contents, pages, page tree, catalog, the cross-reference stream's dictionary) are
// qpdf objects and written by qpdf; the file around them (header, object order, the
// cross-reference stream's entries, the trailer lines) is ours, since qpdf's own writer
// renumbers objects and writes a cross-reference stream only with object streams. Kept apart,
// with a plain interface, because qpdf's headers must compile as C++17 under clang.

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::api {

// Calls the function it is given with each page's content stream, in order (the content is
// copied before the call returns).
using PdfPageWriter =
    std::function<void(const std::function<void(const std::string& content)>& page)>;

// Objects 1 (page tree), 2 (Helvetica, WinAnsi), 3 (resources), then per page its content
// stream and the page, the catalog, and the cross-reference stream; none when qpdf fails or the
// file would pass 4 GiB. The pages come from `write_pages`, so that they need not all be held
// at once.
std::optional<std::string> conversation_pdf_file(const PdfPageWriter& write_pages);
std::optional<std::string> conversation_pdf_file(const std::vector<std::string>& page_contents);

}  // namespace vantrel::api
