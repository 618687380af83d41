#include "disarm/pdf_fixture.hpp"

#ifndef POINTERHOLDER_TRANSITION
#define POINTERHOLDER_TRANSITION 4
#endif
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include "vantrel/scan/disarm/pdf_walk.hpp"

namespace vantrel::scan::test_pdf {
namespace {

QPDFObjectHandle indirect(QPDF& q, const std::string& text) {
  return q.makeIndirectObject(QPDFObjectHandle::parse(&q, text));
}
std::string ref(QPDFObjectHandle o) { return o.unparse(); }  // "N G R"

std::vector<std::uint8_t> written(QPDF& q) {
  QPDFWriter w(q);
  w.setOutputMemory();
  w.setStaticID(true);
  w.write();
  auto buf = w.getBufferSharedPointer();
  return std::vector<std::uint8_t>(buf->getBuffer(), buf->getBuffer() + buf->getSize());
}

QPDFObjectHandle embedded_file(QPDF& q) {
  auto stream = QPDFObjectHandle::newStream(&q, "attached bytes");
  stream.getDict().replaceKey("/Type", QPDFObjectHandle::newName("/EmbeddedFile"));
  return indirect(q, "<< /Type /Filespec /F (f.txt) /EF << /F " + ref(stream) + " >> >>");
}

}  // namespace

std::string nested_arrays(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "[";
  s += "1";
  for (int i = 0; i < depth; ++i) s += "]";
  return s;
}

std::vector<std::uint8_t> hostile_pdf() {
  QPDF q;
  q.emptyPDF();
  auto font = indirect(q, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  QPDFPageDocumentHelper pages(q);
  const auto open_js = indirect(q, "<< /S /JavaScript /JS (app.alert\\(1\\)) >>");
  const auto tree_js = indirect(q, "<< /S /JavaScript /JS (app.alert\\(2\\)) >>");
  const auto launch = indirect(q, "<< /S /Launch /F (cmd.exe) >>");
  const auto attachment =
      indirect(q, "<< /Type /Annot /Subtype /FileAttachment /Rect [0 0 10 10] /FS " +
                      ref(embedded_file(q)) + " >>");
  const auto rich = indirect(
      q, "<< /Type /Annot /Subtype /RichMedia /Rect [0 0 10 10] /RichMedia << /Content (x) >> >>");
  const auto link = indirect(q,
                             "<< /Type /Annot /Subtype /Link /Rect [0 0 10 10] /A << /S /URI /URI "
                             "(https://example.org/kept) >> >>");
  for (int i = 1; i <= 7; ++i) {
    auto content = QPDFObjectHandle::newStream(
        &q, "BT /F1 12 Tf 72 720 Td (Page " + std::to_string(i) + " words) Tj ET");
    std::string page = "<< /Type /Page /MediaBox [0 0 612 792] /Resources << /Font << /F1 " +
                       ref(font) + " >> >> /Contents " + ref(content);
    if (i == 1) {
      page += " /AA << /O " + ref(launch) + " >> /Annots [" + ref(attachment) + " " + ref(rich) +
              " " + ref(link) + "]";
    }
    if (i == 2) page += " /Deep " + nested_arrays(100);
    page += " >>";
    pages.addPage(QPDFObjectHandle::parse(&q, page), false);
  }
  auto root = q.getRoot();
  root.replaceKey("/OpenAction", open_js);
  root.replaceKey("/Names",
                  QPDFObjectHandle::parse(&q, "<< /JavaScript << /Names [(a) " + ref(tree_js) +
                                                  "] >> /EmbeddedFiles << /Names [(f.txt) " +
                                                  ref(embedded_file(q)) + "] >> >>"));
  auto xfa = QPDFObjectHandle::newStream(&q, "<xdp/>");
  root.replaceKey(
      "/AcroForm",
      QPDFObjectHandle::parse(&q, "<< /Fields [] /XFA " + ref(q.makeIndirectObject(xfa)) + " >>"));
  // A tree of 48 levels whose nodes point at their parent and twice at their child: a walk that
  // followed references would visit 2^48 nodes.
  std::vector<QPDFObjectHandle> tree;
  for (int i = 0; i < 48; ++i) tree.push_back(indirect(q, "<< /Type /Node >>"));
  for (std::size_t i = 0; i < tree.size(); ++i) {
    if (i > 0) tree[i].replaceKey("/Parent", tree[i - 1]);
    if (i + 1 < tree.size())
      tree[i].replaceKey("/Kids", QPDFObjectHandle::parse(
                                      &q, "[" + ref(tree[i + 1]) + " " + ref(tree[i + 1]) + "]"));
  }
  tree.back().replaceKey("/Kids", QPDFObjectHandle::parse(&q, "[" + ref(tree.front()) + "]"));
  root.replaceKey("/Tree", tree.front());
  return written(q);
}

std::vector<std::uint8_t> page_tree_pdf(bool shared) {
  QPDF q;
  q.emptyPDF();
  auto font = indirect(q, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  auto content = QPDFObjectHandle::newStream(&q, "BT /F1 12 Tf 72 720 Td (Leaf words) Tj ET");
  auto page = indirect(q, "<< /Type /Page /MediaBox [0 0 612 792] /Resources << /Font << /F1 " +
                              ref(font) + " >> >> /Contents " + ref(content) + " >>");
  QPDFObjectHandle below = indirect(q, "<< /Type /Pages /Count 0 /Kids [] >>");
  for (int level = 0; level < 48; ++level) {
    const std::string kids = shared ? ref(below) + " " + ref(below) : ref(below);
    auto node = indirect(q, "<< /Type /Pages /Count 0 /Kids [" + kids + "] >>");
    below.replaceKey("/Parent", node);
    below = node;
  }
  auto root =
      indirect(q, "<< /Type /Pages /Count 1 /Kids [" + ref(below) + " " + ref(page) + "] >>");
  below.replaceKey("/Parent", root);
  page.replaceKey("/Parent", root);
  q.getRoot().replaceKey("/Pages", root);
  return written(q);
}

WalkedArrays walk_nested_arrays(int depth) {
  auto top = QPDFObjectHandle::parse(nested_arrays(depth));
  disarm::PdfCounters counters;
  WalkedArrays out;
  out.top_nulled = disarm::disarm_pdf_value(top, counters, 0);
  for (auto o = top; o.isArray(); o = o.getArrayItem(0)) ++out.levels;
  return out;
}

}  // namespace vantrel::scan::test_pdf
