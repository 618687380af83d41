// Disarming and previews on any bytes. A disarmed document disarms again with nothing left to
// remove; a preview's text is at most 65,536 bytes.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>

#include "vantrel/scan/disarm/disarm.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantrel::scan::disarm;
  const std::span<const std::uint8_t> bytes(data, size);
  if (auto doc = disarm_document(bytes, "attachment.docm")) {
    auto again = disarm_document(doc->bytes, doc->name);
    if (!again || !again->report.empty()) std::abort();
  }
  const SafePreview preview = disarm_attachment(bytes, "attachment", 0, false);
  if (const auto* text = std::get_if<PreviewText>(&preview)) {
    if (text->text.size() > max_preview_text) std::abort();
  } else if (const auto* pdf = std::get_if<PreviewPdf>(&preview)) {
    if (pdf->text.size() > max_preview_text) std::abort();
  }
  return 0;
}
