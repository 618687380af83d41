/*
 * Turns HTML into a display form whose links carry a number instead of an address. The input is
 * sanitized, its links are counted in a second sanitized copy, and a render pass over the first
 * copy sets each surviving href to one placeholder URL. Those placeholders are then cut out of the
 * text and, when their count equals the link count, replaced by indexes from 0 in output order.
 */
#include "vantrel/scan/html/render.hpp"

#include "ascii_text.hpp"

#include <algorithm>
#include <utility>

#include "vantrel/scan/links/links.hpp"

namespace vantrel::scan::html {
namespace {

constexpr std::string_view kSentinelStem = "vantrel-link-";

AttributeFilter render_rule(std::string base, const InlineImages& images) {
  // The filter holds images by reference, so the map must outlive the sanitizer built from it.
  return [base = std::move(base), &images](std::string_view element, std::string_view attribute,
                                           std::string_view value) -> AttributeVerdict {
    if (element == "img" && attribute == "src") {
      const std::string_view v = trim_ascii_space(value);
      if (!equal_ascii_nocase(v.substr(0, 4), "cid:")) return AttributeVerdict::remove();
      // The id is lowercased before the lookup, so "CID:Logo1" finds only the key "logo1"; keys
      // must be stored in lower case.
      const auto it = images.find(ascii_lower(v.substr(4)));
      if (it == images.end()) return AttributeVerdict::remove();
      return AttributeVerdict::replace(it->second);
    }
    if (element == "a" && attribute == "href") return AttributeVerdict::replace(base);
    if (element == "a" && attribute == "title") return AttributeVerdict::remove();
    if (element == "div" && attribute == "data-signature") {
      if (value == "org" || value == "disclaimer" || value == "user")
        return AttributeVerdict::keep();
      return AttributeVerdict::remove();
    }
    return AttributeVerdict::keep();
  };
}

}  // namespace

// Returns the stem with one more zero than the longest run after it in text, so the result cannot
// occur there: text holding "vantrel-link-00" gives "vantrel-link-000". Without this, visible text
// that spells out the placeholder href would be counted as a link.
std::string link_sentinel(std::string_view text) {
  std::size_t longest = 0;
  for (std::size_t p = text.find(kSentinelStem); p != std::string_view::npos;
       p = text.find(kSentinelStem, p + 1)) {
    std::size_t q = p + kSentinelStem.size();
    while (q < text.size() && text[q] == '0') ++q;
    longest = std::max(longest, q - (p + kSentinelStem.size()));
  }
  std::string sentinel(kSentinelStem);
  sentinel.append(longest + 1, '0');
  return sentinel;
}

std::expected<std::string, HtmlError> render_received_html(std::string_view html,
                                                           const InlineImages& images) {
  auto first = sanitize_html(html);
  if (!first) return std::unexpected(first.error());
  // Escaping can make the first result longer than its input, so this pass can report TooLarge
  // where the first did not.
  auto second = sanitize_html(*first);
  if (!second) return std::unexpected(second.error());
  const std::size_t n = links::scan_links(*second).size();
  if (first->size() > kMaxHtmlBytes) return std::unexpected(HtmlError::TooLarge);

  std::string base = "https://";
  base.append(link_sentinel(*first)).append(".invalid/");
  SanitizerSettings settings;
  html_allowlist(settings);
  const Sanitizer render(std::move(settings), std::string("noopener noreferrer"),
                         render_rule(base, images));
  const std::string third = render.clean(*first);

  std::string needle = "href=\"";
  needle.append(base).push_back('"');
  std::size_t m = 0;
  for (std::size_t p = third.find(needle); p != std::string::npos;
       p = third.find(needle, p + needle.size())) {
    ++m;
  }
  std::string out;
  out.reserve(third.size() + m * 24);
  std::size_t copied = 0;
  std::size_t index = 0;
  for (std::size_t p = third.find(needle); p != std::string::npos;
       p = third.find(needle, p + needle.size())) {
    out.append(third, copied, p - copied);
    // If the counts differ, an index could point at the wrong entry of the link list. The href is
    // still removed, which leaves the links without a target or a number.
    if (m == n) {
      out.append("data-vantrel-link=\"")
          .append(std::to_string(index++))
          .append("\" tabindex=\"0\" role=\"link\"");
    }
    copied = p + needle.size();
  }
  out.append(third, copied);
  return out;
}

}  // namespace vantrel::scan::html
