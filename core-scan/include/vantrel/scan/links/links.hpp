#pragma once
// The links of a mail body: listed in document order and judged (text naming another site,
// look-alike hosts, unusual schemes, unparseable targets), and the one test that decides whether
// a link may be opened.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vantrel/scan/html/sanitizer.hpp"

namespace vantrel::scan::links {

inline constexpr std::size_t kMaxLinks = 1000;
inline constexpr std::size_t kLinkTextCollect = 1024;

struct Link {
  std::string href;  // the href attribute, trimmed
  std::string text;  // the link's character data
  friend bool operator==(const Link&, const Link&) = default;
};

namespace warning {
struct TextNamesOtherSite {
  std::string shown;  // the text's host key
  friend bool operator==(const TextNamesOtherSite&, const TextNamesOtherSite&) = default;
};
struct LookAlike {
  std::optional<std::string> resembles;  // the ASCII host it imitates
  friend bool operator==(const LookAlike&, const LookAlike&) = default;
};
struct UnusualScheme {
  friend bool operator==(const UnusualScheme&, const UnusualScheme&) = default;
};
struct Unparseable {
  friend bool operator==(const Unparseable&, const Unparseable&) = default;
};
}  // namespace warning

using LinkWarning = std::variant<warning::TextNamesOtherSite, warning::LookAlike,
                                 warning::UnusualScheme, warning::Unparseable>;

// "text_names_other_site", "look_alike", "unusual_scheme", "unparseable".
std::string_view link_warning_name(const LinkWarning& w) noexcept;

struct LinkReport {
  std::string href;
  std::string text;  // trimmed
  std::vector<LinkWarning> warnings;
  std::optional<std::string> host;  // the href's host in Unicode form
  friend bool operator==(const LinkReport&, const LinkReport&) = default;
};

// The links of `html` in document order (at most 1,000), each checked.
std::vector<LinkReport> scan_links(std::string_view html);
// The list the rendered body's link indexes refer to: the body sanitised twice, then scanned.
std::expected<std::vector<LinkReport>, html::HtmlError> scan_message_links(std::string_view html);

LinkReport check_link(const Link& link);

// Trailing dots removed, fully lower-cased, and a leading "www." dropped.
std::string link_host_key(std::string_view host);

// The serialised URL to open: http and https with a host, or mailto; none for anything else or
// a URL holding white space, a control character or a double quote.
std::optional<std::string> safe_link_url(std::string_view href);

}  // namespace vantrel::scan::links
