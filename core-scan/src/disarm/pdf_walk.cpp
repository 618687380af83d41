// The PDF walk and rewrite on libqpdf. Built as C++17 by clang (see pdf_rewrite.hpp).

#include "vantrel/scan/disarm/pdf_walk.hpp"
#include "disarm/pdf_rewrite.hpp"

#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFWriter.hh>

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::scan::disarm {
namespace {

void add(std::uint64_t& count) {
  if (count != std::numeric_limits<std::uint64_t>::max()) ++count;
}

bool is_name(QPDFObjectHandle o, std::string_view name) {
  return o.isName() && o.getName() == name;
}

// Action types that run something, leave the document or reach outside it.
bool dangerous_action(QPDFObjectHandle s) {
  static constexpr std::array<std::string_view, 10> kTypes = {
      "/GoToR",     "/GoToE",      "/Sound",      "/Movie",      "/Launch",
      "/Rendition", "/JavaScript", "/ImportData", "/SubmitForm", "/RichMediaExecute"};
  if (!s.isName()) return false;
  const std::string name = s.getName();
  return std::find(kTypes.begin(), kTypes.end(), name) != kTypes.end();
}

// A value inside an array or dictionary. A reference is left as it is: the rewrite visits each
// object of the table once, so a cycle of references costs nothing.
bool contained_value_becomes_null(QPDFObjectHandle value, PdfCounters& counters, int depth) {
  if (value.isIndirect()) return depth > max_pdf_depth;
  return disarm_pdf_value(value, counters, depth);
}

// A page tree must be a tree. poppler walks it without remembering the nodes it has been
// through, so an inner node that is the kid of two others is walked once per path to it: a few
// dozen objects can stand for 2^48 paths, and reading the first page would never end. An inner
// node is what poppler takes for one: a dictionary with /Kids that is not a /Page. The walk is
// iterative and takes each inner node once, so it costs what the Kids arrays hold.
bool page_tree_is_tree(QPDF& pdf) {
  std::set<QPDFObjGen> inner;
  std::vector<QPDFObjectHandle> pending{pdf.getRoot().getKey("/Pages")};
  while (!pending.empty()) {
    QPDFObjectHandle node = pending.back();
    pending.pop_back();
    if (!node.isDictionary() || is_name(node.getKey("/Type"), "/Page")) continue;
    QPDFObjectHandle kids = node.getKey("/Kids");
    if (!kids.isArray()) continue;
    if (node.isIndirect() && !inner.insert(node.getObjGen()).second) return false;
    const int n = kids.getArrayNItems();
    for (int i = 0; i < n; ++i) pending.push_back(kids.getArrayItem(i));
  }
  return true;
}

}  // namespace

void disarm_pdf_object(QPDFObjectHandle dictionary, PdfCounters& counters, int depth) {
  struct Key {
    const char* name;
    std::uint64_t PdfCounters::*counter;
  };
  static constexpr Key kKeys[] = {
      {"/JS", &PdfCounters::actions},
      {"/JavaScript", &PdfCounters::actions},
      {"/AA", &PdfCounters::actions},
      {"/OpenAction", &PdfCounters::actions},
      {"/EmbeddedFiles", &PdfCounters::embedded},
      {"/EmbeddedFile", &PdfCounters::embedded},
      {"/RichMedia", &PdfCounters::rich},
      {"/XFA", &PdfCounters::rich},
  };
  for (const Key& k : kKeys) {
    if (dictionary.hasKey(k.name)) {
      dictionary.removeKey(k.name);
      add(counters.*k.counter);
    }
  }
  if (is_name(dictionary.getKey("/Subtype"), "/FileAttachment") && dictionary.hasKey("/FS")) {
    dictionary.removeKey("/FS");
    add(counters.embedded);
  }
  for (const std::string& key : dictionary.getKeys()) {
    QPDFObjectHandle value = dictionary.getKey(key);
    if (contained_value_becomes_null(value, counters, depth))
      dictionary.replaceKey(key, QPDFObjectHandle::newNull());
  }
}

bool disarm_pdf_value(QPDFObjectHandle object, PdfCounters& counters, int depth) {
  if (depth > max_pdf_depth) return true;
  if (object.isArray()) {
    const int n = object.getArrayNItems();
    for (int i = 0; i < n; ++i) {
      QPDFObjectHandle item = object.getArrayItem(i);
      if (contained_value_becomes_null(item, counters, depth + 1))
        object.setArrayItem(i, QPDFObjectHandle::newNull());
    }
    return false;
  }
  if (object.isDictionary()) {
    if (dangerous_action(object.getKey("/S"))) {
      add(counters.actions);
      return true;
    }
    disarm_pdf_object(object, counters, depth + 1);
    return false;
  }
  if (object.isStream()) {
    QPDFObjectHandle dict = object.getDict();
    if (is_name(dict.getKey("/Type"), "/EmbeddedFile")) {
      add(counters.embedded);
      return true;
    }
    disarm_pdf_object(dict, counters, depth + 1);
  }
  return false;
}

PdfRewrite rewrite_pdf(const std::uint8_t* data, std::size_t size) {
  PdfRewrite out;
  PdfCounters counters;
  try {
    QPDF pdf;
    pdf.setSuppressWarnings(true);
    try {
      pdf.processMemoryFile("attachment.pdf", reinterpret_cast<const char*>(data), size);
    } catch (const QPDFExc& e) {
      // A document that opens only with a password.
      if (e.getErrorCode() == qpdf_e_password) out.outcome = PdfRewrite::Outcome::Encrypted;
      return out;
    }
    if (pdf.isEncrypted()) {
      out.outcome = PdfRewrite::Outcome::Encrypted;
      return out;
    }
    if (!page_tree_is_tree(pdf)) return out;
    disarm_pdf_object(pdf.getTrailer(), counters, 0);
    for (QPDFObjectHandle& object : pdf.getAllObjects()) {
      if (disarm_pdf_value(object, counters, 0))
        pdf.replaceObject(object.getObjGen(), QPDFObjectHandle::newNull());
    }
    // The writer takes only what the trailer still reaches.
    QPDFWriter writer(pdf);
    writer.setOutputMemory();
    writer.setDeterministicID(true);
    writer.write();
    std::shared_ptr<Buffer> saved = writer.getBufferSharedPointer();
    out.bytes.assign(saved->getBuffer(), saved->getBuffer() + saved->getSize());
  } catch (const std::exception&) {
    out.bytes.clear();
    return out;
  }
  out.outcome = PdfRewrite::Outcome::Rewritten;
  out.actions = counters.actions;
  out.embedded = counters.embedded;
  out.rich = counters.rich;
  return out;
}

}  // namespace vantrel::scan::disarm
