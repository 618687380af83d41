#pragma once
// Received mail HTML as the message view shows it: sanitised, every link an inert element that
// carries only its position in the message's link list, inline images as the data URLs the
// caller prepared, nothing that loads from the network.

#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "vantrel/scan/html/sanitizer.hpp"

namespace vantrel::scan::html {

// Lower-case content id (without "cid:") to the URL that replaces it.
using InlineImages = std::map<std::string, std::string>;

// "vantrel-link-" and one "0" more than the longest run of "0" that follows any occurrence of
// "vantrel-link-" in `text` (at least one): a host name the text does not contain.
std::string link_sentinel(std::string_view text);

// The markup of a received body. Links carry data-vantrel-link with their index in
// scan_message_links' list when the rendered anchors and the list agree in number; otherwise no
// link keeps a target.
std::expected<std::string, HtmlError> render_received_html(std::string_view html,
                                                           const InlineImages& images);

}  // namespace vantrel::scan::html
