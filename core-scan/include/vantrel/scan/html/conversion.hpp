#pragma once
// Outgoing mail HTML: settled under the sanitiser until it no longer changes, with its plain-text
// alternative (quotes with "> ", list markers, table cells, links with their targets, signature
// separators), and plain text turned back into minimal HTML.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "vantrel/scan/html/sanitizer.hpp"

namespace vantrel::scan::html {

// The plain text of HTML; over kMaxHtmlBytes is TooLarge.
std::expected<std::string, HtmlError> html_to_plain_text(std::string_view html);

// Paragraphs at blank lines, lines joined by <br>, & < > and U+00A0 escaped; NUL and CR dropped.
std::string plain_text_to_html(std::string_view text);

using SanitizeFn = std::function<std::expected<std::string, HtmlError>(std::string_view)>;

// Sanitised until a pass changes nothing (at most five passes); markup that keeps changing goes
// through its plain text and back, and is Unsettled when even that does not hold.
std::expected<std::string, HtmlError> settle_outgoing_html(std::string_view html);
// The same with another sanitiser, so that the fallback can be driven.
std::expected<std::string, HtmlError> settle_outgoing_html(std::string_view html,
                                                           const SanitizeFn& sanitize);

}  // namespace vantrel::scan::html
