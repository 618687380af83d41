// Any bytes, sanitised: the output parses to a tree that the allow-list permits, and cleaning it
// again keeps it within the allow-list too.
#include <cstdlib>
#include <string_view>

#include "html_allowed_tree.hpp"
#include "vantrel/scan/html/parser.hpp"
#include "vantrel/scan/html/sanitizer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantrel::scan::html;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto out = sanitize_html(text);
  if (!out) std::abort();
  const Document doc = parse_fragment(*out);
  if (!testing::disallowed(doc, doc.root()).empty()) std::abort();
  const auto again = sanitize_html(*out);
  if (!again) std::abort();
  const Document doc2 = parse_fragment(*again);
  if (!testing::disallowed(doc2, doc2.root()).empty()) std::abort();
  return 0;
}
