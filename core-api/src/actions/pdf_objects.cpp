/*
 * Builds a complete PDF in memory from page content streams. Pages arrive through a callback and
 * become qpdf objects, which are then written out in number order while the byte offset of each is
 * noted. Those offsets become the entries of the closing cross-reference stream. The order of
 * creation fixes the object numbers, and the writing loop relies on them running from 1 to the
 * catalog without a gap.
 */
#include "actions/pdf_objects.hpp"

#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <cstdint>
#include <exception>
#include <limits>

namespace vantrel::api {

namespace {

// Appends the low `bytes` bytes of `v`, highest first; bits above them are dropped without a sign,
// so the caller checks the range. With 4 bytes, 300 gives 00 00 01 2C.
void put_be(std::string& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

std::optional<std::string> conversation_pdf_file(const std::vector<std::string>& page_contents) {
  return conversation_pdf_file([&page_contents](const auto& page) {
    for (const std::string& content : page_contents) page(content);
  });
}

std::optional<std::string> conversation_pdf_file(const PdfPageWriter& write_pages) {
  try {
    // An empty document (no emptyPDF: its catalog and page tree would take numbers 1 and 2).
    QPDF doc;
    // Reserved before anything else so that it gets number 1 and each page can name it as /Parent,
    // though its dictionary, with the kids and the count, is known only after the last page.
    QPDFObjectHandle tree = QPDFObjectHandle::newReserved(&doc);
    QPDFObjectHandle font = doc.makeIndirectObject(QPDFObjectHandle::parse(
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"));
    QPDFObjectHandle fonts = QPDFObjectHandle::newDictionary();
    fonts.replaceKey("/F1", font);
    QPDFObjectHandle resources_dict = QPDFObjectHandle::newDictionary();
    resources_dict.replaceKey("/Font", fonts);
    QPDFObjectHandle resources = doc.makeIndirectObject(resources_dict);
    QPDFObjectHandle kids = QPDFObjectHandle::newArray();
    long long count = 0;
    std::size_t stream_bytes = 0;
    write_pages([&](const std::string& content) {
      stream_bytes += content.size();
      // The stream is made before its page, so the first page takes numbers 4 and 5, the second 6
      // and 7.
      QPDFObjectHandle stream = doc.newStream(content);
      QPDFObjectHandle page = QPDFObjectHandle::newDictionary();
      page.replaceKey("/Type", QPDFObjectHandle::newName("/Page"));
      page.replaceKey("/Parent", tree);
      page.replaceKey("/Contents", stream);
      kids.appendItem(doc.makeIndirectObject(page));
      ++count;
    });
    QPDFObjectHandle tree_dict = QPDFObjectHandle::newDictionary();
    tree_dict.replaceKey("/Type", QPDFObjectHandle::newName("/Pages"));
    tree_dict.replaceKey("/Kids", kids);
    tree_dict.replaceKey("/Count", QPDFObjectHandle::newInteger(count));
    tree_dict.replaceKey("/Resources", resources);
    tree_dict.replaceKey("/MediaBox", QPDFObjectHandle::parse("[0 0 612 792]"));
    doc.replaceReserved(tree, tree_dict);
    QPDFObjectHandle catalog_dict = QPDFObjectHandle::newDictionary();
    catalog_dict.replaceKey("/Type", QPDFObjectHandle::newName("/Catalog"));
    catalog_dict.replaceKey("/Pages", tree);
    QPDFObjectHandle catalog = doc.makeIndirectObject(catalog_dict);

    // The catalog is the last object made, so its number is the highest; an object created after
    // it would not be written. Two pages give last = 8 and xref = 9.
    const int last = catalog.getObjectID();
    const int xref = last + 1;
    std::string out;
    // The file in one allocation: the streams, and each object's few dozen bytes around them.
    out.reserve(stream_bytes + static_cast<std::size_t>(xref) * 128 + 1024);
    out = "%PDF-1.7\n%\xBB\xAD\xC0\xDE\n";
    std::vector<std::uint64_t> offsets;
    offsets.reserve(static_cast<std::size_t>(xref));
    for (int n = 1; n <= last; ++n) {
      // Taken before the "n 0 obj" line, which is where a cross-reference entry must point.
      offsets.push_back(out.size());
      QPDFObjectHandle o = doc.getObject(n, 0);
      out += std::to_string(n) + " 0 obj\n";
      if (o.isStream()) {
        auto data = o.getRawStreamData();
        // /Length is set on a copy, from the bytes about to be written, and leaves the document's
        // own dictionary as it was.
        QPDFObjectHandle dict = o.getDict().shallowCopy();
        dict.replaceKey("/Length",
                        QPDFObjectHandle::newInteger(static_cast<long long>(data->getSize())));
        out += dict.unparseResolved();
        out += "\nstream\n";
        out.append(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
        out += "\nendstream";
      } else {
        // Resolved, because a plain unparse of an indirect object gives just its reference, such
        // as "5 0 R".
        out += o.unparseResolved();
      }
      out += "\nendobj\n";
    }
    // The cross-reference stream lists itself too, so its offset is taken before its entries are
    // built.
    offsets.push_back(out.size());
    std::string entries;
    for (std::uint64_t offset : offsets) {
      if (offset > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
      // Type 1 (an object in use, not compressed), the offset in 4 bytes, generation 0 in 2: seven
      // bytes that must agree with /W below.
      entries += '\x01';
      put_be(entries, offset, 4);
      put_be(entries, 0, 2);
    }
    QPDFObjectHandle xref_dict = QPDFObjectHandle::newDictionary();
    xref_dict.replaceKey("/Type", QPDFObjectHandle::newName("/XRef"));
    // /Size is one above the highest number, while /Index starts at 1 since object 0 has no entry.
    // With two pages: /Size 10, /Index [1 9] and 63 bytes of entries.
    xref_dict.replaceKey("/Size", QPDFObjectHandle::newInteger(xref + 1));
    xref_dict.replaceKey("/W", QPDFObjectHandle::parse("[1 4 2]"));
    xref_dict.replaceKey("/Index", QPDFObjectHandle::parse("[1 " + std::to_string(xref) + "]"));
    xref_dict.replaceKey("/Root", catalog);
    xref_dict.replaceKey("/Length",
                         QPDFObjectHandle::newInteger(static_cast<long long>(entries.size())));
    const std::uint64_t xref_offset = offsets.back();
    out += std::to_string(xref) + " 0 obj\n";
    out += xref_dict.unparseResolved();
    out += "\nstream\n";
    out += entries;
    out += "\nendstream\nendobj\n";
    out += "\nstartxref\n" + std::to_string(xref_offset) + "\n%%EOF";
    return out;
  } catch (const std::exception&) {
    // Exceptions thrown by the page writer end here as well, not just those of qpdf.
    return std::nullopt;
  }
}

}  // namespace vantrel::api
