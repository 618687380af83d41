// The received-mail renderer, the outgoing settler and the link list on any markup: none
// crashes, the settled markup is a fixed point of the settler, and the link list keeps its bound.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vantrel/scan/html/conversion.hpp"
#include "vantrel/scan/html/render.hpp"
#include "vantrel/scan/links/links.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantrel::scan;
  if (size == 0) return 0;
  const std::string_view html(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0: {
      static const html::InlineImages images{{"logo@example.test", "data:image/png;base64,AA=="}};
      (void)html::render_received_html(html, images);
      break;
    }
    case 1:
      if (auto settled = html::settle_outgoing_html(html)) {
        auto again = html::settle_outgoing_html(*settled);
        if (!again || *again != *settled) std::abort();
      }
      break;
    case 2:
      if (auto links = links::scan_message_links(html)) {
        if (links->size() > 1000) std::abort();
      }
      break;
  }
  return 0;
}
