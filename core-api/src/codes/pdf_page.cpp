/*
 * Builds a one-page PDF in memory with qpdf: the font and resource dictionaries are attached to a
 * page along with the content stream, and the written file is copied into the returned string.
 */
#include "pdf_page.hpp"

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

namespace vantrel::api {

std::optional<std::string> single_page_pdf(const std::string& content) {
  try {
    QPDF pdf;
    pdf.emptyPDF();
    auto font = pdf.makeIndirectObject(QPDFObjectHandle::parse(
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"));
    auto fonts = QPDFObjectHandle::newDictionary();
    fonts.replaceKey("/F1", font);
    auto resources = QPDFObjectHandle::newDictionary();
    resources.replaceKey("/Font", fonts);
    auto page = QPDFObjectHandle::parse("<< /Type /Page /MediaBox [0 0 288 432] >>");
    page.replaceKey("/Contents", QPDFObjectHandle::newStream(&pdf, content));
    page.replaceKey("/Resources", resources);
    QPDFPageDocumentHelper(pdf).addPage(QPDFPageObjectHelper(pdf.makeIndirectObject(page)), false);
    QPDFWriter writer(pdf);
    writer.setOutputMemory();
    // The id is derived from the content instead of the time, so equal input gives equal bytes.
    writer.setDeterministicID(true);
    writer.forcePDFVersion("1.7");
    writer.write();
    auto buffer = writer.getBufferSharedPointer();
    return std::string(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize());
  } catch (...) {
    // qpdf reports errors by throwing; catching everything here keeps its exceptions away from
    // callers.
    return std::nullopt;
  }
}

}  // namespace vantrel::api
