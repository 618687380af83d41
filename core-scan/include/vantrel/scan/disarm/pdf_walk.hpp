#pragma once
// The walk that takes active content out of PDF objects, on libqpdf's object handles. It never
// follows a reference: the rewrite visits each indirect object once from the object table.

#ifndef POINTERHOLDER_TRANSITION
#define POINTERHOLDER_TRANSITION 4
#endif
#include <qpdf/QPDFObjectHandle.hh>

#include <cstdint>

namespace vantrel::scan::disarm {

// Saturating counts of what the walk removed.
struct PdfCounters {
  std::uint64_t actions = 0;
  std::uint64_t embedded = 0;
  std::uint64_t rich = 0;
};

// Objects reached at this depth or deeper become null.
inline constexpr int max_pdf_depth = 64;

// Removes the active keys of a dictionary and walks its other values.
void disarm_pdf_object(QPDFObjectHandle dictionary, PdfCounters& counters, int depth);
// Walks any object; true when the object itself must become null (the caller replaces it).
// References below the top level are left as they are.
bool disarm_pdf_value(QPDFObjectHandle object, PdfCounters& counters, int depth);

}  // namespace vantrel::scan::disarm
