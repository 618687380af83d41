// Mail HTML on any bytes: the plain text of it (and that text back to HTML), its link list with
// every link checked and tested for opening, and quote folding, whose output holds the input's
// bytes in order.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vantrel/scan/html/conversion.hpp"
#include "vantrel/scan/html/quote_folding.hpp"
#include "vantrel/scan/html/tokenizer.hpp"
#include "vantrel/scan/links/links.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantrel::scan;
  const std::string raw(reinterpret_cast<const char*>(data), size);
  const std::string text = html::to_valid_utf8(raw);
  if (auto plain = html::html_to_plain_text(text)) {
    (void)html::plain_text_to_html(*plain);
  }
  for (const auto& report : links::scan_links(text)) {
    if (report.warnings.size() > 4) std::abort();
    if (auto url = links::safe_link_url(report.href)) {
      if (url->find('"') != std::string::npos) std::abort();
    }
  }
  const std::string folded = html::fold_quoted_text(raw);
  std::size_t at = 0;
  for (char c : raw) {
    at = folded.find(c, at);
    if (at == std::string::npos) std::abort();
    ++at;
  }
  return 0;
}
