// PDF files rewritten on libqpdf without actions, embedded files and rich media, and the text of
// their first pages through poppler-cpp.

#include "disarm/disarm_internal.hpp"
#include "vantrel/scan/disarm/pdf_walk.hpp"

#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFWriter.hh>

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <mutex>
#include <string_view>

namespace vantrel::scan::disarm {
namespace {

// The count stops at its maximum instead of wrapping to 0, because disarm_pdf leaves out of its
// report a kind whose count is 0.
void add(std::uint64_t& count) {
  if (count != std::numeric_limits<std::uint64_t>::max()) ++count;
}

bool is_name(QPDFObjectHandle o, std::string_view name) {
  return o.isName() && o.getName() == name;
}

// Action types that run something, leave the document or reach outside it.
bool dangerous_action(QPDFObjectHandle s) {
  // Names match whole, with their slash and in this exact case, so "/Launch" matches while "/GoTo"
  // does not.
  static constexpr std::array<std::string_view, 10> kTypes = {
      "/GoToR",     "/GoToE",      "/Sound",      "/Movie",      "/Launch",
      "/Rendition", "/JavaScript", "/ImportData", "/SubmitForm", "/RichMediaExecute"};
  if (!s.isName()) return false;
  const std::string name = s.getName();
  return std::find(kTypes.begin(), kTypes.end(), name) != kTypes.end();
}

// poppler writes its complaints about damaged files to standard error unless told otherwise.
void silence_poppler() {
  // The error function is one setting for the whole process, so it is installed once even when
  // several threads start a preview together.
  static std::once_flag once;
  std::call_once(
      once, [] { poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr); });
}

// A value inside an array or dictionary. A reference is left as it is: the rewrite visits each
// object of the table once, so a cycle of references costs nothing.
bool contained_value_becomes_null(QPDFObjectHandle value, PdfCounters& counters, int depth) {
  // The object behind a reference gets its own turn, at depth 0, in the loop of disarm_pdf. Only a
  // reference found past the depth limit is cut here.
  if (value.isIndirect()) return depth > max_pdf_depth;
  return disarm_pdf_value(value, counters, depth);
}

}  // namespace

// Works in place and in two passes: the listed keys go first, whatever their values are, then the
// values that remain are walked. A key removed in the first pass is counted once, and nothing
// inside it is walked or counted.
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
  // The annotation itself stays and loses only its link to the file. A missing /Subtype reads as a
  // null object, which is_name turns down.
  if (is_name(dictionary.getKey("/Subtype"), "/FileAttachment") && dictionary.hasKey("/FS")) {
    dictionary.removeKey("/FS");
    add(counters.embedded);
  }
  // getKeys returns a set of its own, so replacing keys in the dictionary does not disturb this
  // loop.
  for (const std::string& key : dictionary.getKeys()) {
    QPDFObjectHandle value = dictionary.getKey(key);
    if (contained_value_becomes_null(value, counters, depth))
      dictionary.replaceKey(key, QPDFObjectHandle::newNull());
  }
}

// True tells the holder to put null in place of the value, since a handle cannot remove itself
// from its parent. False means the value stays, with any changes already made inside it.
bool disarm_pdf_value(QPDFObjectHandle object, PdfCounters& counters, int depth) {
  // Direct values can nest as deep as the file likes, and each level is a recursive call, so this
  // bounds the stack. A value cut here adds to no counter.
  if (depth > max_pdf_depth) return true;
  if (object.isArray()) {
    // Items are overwritten with null and not erased, so the count and the later indexes stay
    // right.
    const int n = object.getArrayNItems();
    for (int i = 0; i < n; ++i) {
      QPDFObjectHandle item = object.getArrayItem(i);
      if (contained_value_becomes_null(item, counters, depth + 1))
        object.setArrayItem(i, QPDFObjectHandle::newNull());
    }
    return false;
  }
  if (object.isDictionary()) {
    // The dictionary goes as a whole, along with the direct values in it. One with /S /Launch
    // becomes null and adds one to actions, whatever else it holds.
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
    // Only the stream's dictionary is walked; the stream data is left as it is.
    disarm_pdf_object(dict, counters, depth + 1);
  }
  return false;
}

std::expected<DisarmedDocument, DisarmError> disarm_pdf(std::span<const std::uint8_t> bytes,
                                                        std::string_view name) {
  PdfCounters counters;
  // Declared outside the try block because the bytes are copied out after the QPDF object is gone.
  std::shared_ptr<Buffer> saved;
  try {
    QPDF pdf;
    pdf.setSuppressWarnings(true);
    try {
      // The parser reads from the caller's memory, which has to stay valid until pdf is destroyed
      // at the end of the try block.
      pdf.processMemoryFile("attachment.pdf", reinterpret_cast<const char*>(bytes.data()),
                            bytes.size());
    } catch (const QPDFExc& e) {
      // A document that opens only with a password.
      if (e.getErrorCode() == qpdf_e_password) return std::unexpected(DisarmError::Encrypted);
      return std::unexpected(DisarmError::Malformed);
    }
    // A file can be encrypted and still open without a password, so a successful load does not
    // settle the question.
    if (pdf.isEncrypted()) return std::unexpected(DisarmError::Encrypted);
    // The trailer has no holder that could replace it with null, so it goes directly to the
    // dictionary walk.
    disarm_pdf_object(pdf.getTrailer(), counters, 0);
    for (QPDFObjectHandle& object : pdf.getAllObjects()) {
      // Replacing the table entry turns each reference to this object into null at once.
      if (disarm_pdf_value(object, counters, 0))
        pdf.replaceObject(object.getObjGen(), QPDFObjectHandle::newNull());
    }
    // The writer takes only what the trailer still reaches.
    QPDFWriter writer(pdf);
    writer.setOutputMemory();
    // The file ID is then derived from the content and not from the time, so equal input gives
    // equal output. It has to be set before write().
    writer.setDeterministicID(true);
    writer.write();
    saved = writer.getBufferSharedPointer();
  } catch (const std::exception&) {
    // Failures in the walk or the writer end here too, and no partly cleaned document is returned.
    return std::unexpected(DisarmError::Malformed);
  }
  DisarmedDocument doc;
  doc.bytes.assign(saved->getBuffer(), saved->getBuffer() + saved->getSize());
  doc.name = std::string(name);
  if (counters.actions > 0) doc.report.push_back({DisarmKind::Actions, counters.actions});
  if (counters.embedded > 0) doc.report.push_back({DisarmKind::EmbeddedObjects, counters.embedded});
  if (counters.rich > 0) doc.report.push_back({DisarmKind::RichContent, counters.rich});
  return doc;
}

std::optional<PdfPreviewText> pdf_preview_text(std::span<const std::uint8_t> pdf) {
  silence_poppler();
  // poppler takes the length as an int, so a larger size would not survive the cast below.
  if (pdf.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return std::nullopt;
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_raw_data(
      reinterpret_cast<const char*>(pdf.data()), static_cast<int>(pdf.size())));
  if (!doc || doc->is_locked()) return std::nullopt;
  PdfPreviewText out;
  // A negative count would become a huge number in the unsigned page_count.
  const int pages = std::max(doc->pages(), 0);
  out.page_count = static_cast<std::uint64_t>(pages);
  out.truncated = out.page_count > preview_pages;
  std::string text;
  const int shown = std::min(pages, static_cast<int>(preview_pages));
  // The size is tested before each page, so the last page read may run past the limit; the cut
  // below handles that.
  for (int i = 0; i < shown && text.size() <= pdf_text_extraction_limit; ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    // A page that cannot be created is skipped but still counts in page_count.
    if (!page) continue;
    const poppler::byte_array utf8 = page->text().to_utf8();
    if (!text.empty()) text.push_back('\n');
    text.append(utf8.begin(), utf8.end());
  }
  if (text.size() > max_preview_text) {
    // A three-byte character that starts at byte 65,534 has only two bytes inside the cut, so the
    // text ends at 65,534 bytes.
    text.resize(utf8_prefix_length(std::string_view(text).substr(0, max_preview_text)));
    out.truncated = true;
  }
  out.text = std::move(text);
  return out;
}

}  // namespace vantrel::scan::disarm
