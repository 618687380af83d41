/*
 * Walks a parsed tree and names the first thing that breaks the allow-list, so a test can compare
 * the result with an empty string and see the culprit on failure. The element set, the attribute
 * table and the value checks for URLs, styles and rel are applied in that order to each element.
 * The lists are written out here rather than taken from the sanitiser, so a mistake there is not
 * repeated in the check.
 */
#pragma once
// An independent check of sanitised output: the tree a parser builds from it may hold only the
// mail allow-list's elements and attributes, URLs of the four schemes (img src only cid), the
// sanitiser's rel on every link, and no comment.

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/proto/text/url.hpp"
#include "vantrel/scan/html/parser.hpp"

namespace vantrel::scan::html::testing {

inline const std::set<std::string, std::less<>> kElements = {
    "a",  "b",     "blockquote", "br",    "code",   "del",    "div", "em",  "h1",    "h2",
    "h3", "h4",    "h5",         "h6",    "hr",     "i",      "img", "ins", "li",    "ol",
    "p",  "pre",   "s",          "span",  "strike", "strong", "sub", "sup", "table", "tbody",
    "td", "tfoot", "th",         "thead", "tr",     "u",      "ul"};

// An element without a row, such as p, may carry nothing but style.
inline bool attribute_allowed(std::string_view element, std::string_view attribute) {
  static const std::vector<std::pair<std::string_view, std::set<std::string_view>>> table = {
      {"a", {"href", "hreflang", "title", "rel"}},
      {"blockquote", {"cite"}},
      {"del", {"cite", "datetime"}},
      {"ins", {"cite", "datetime"}},
      {"div", {"data-signature"}},
      {"hr", {"align", "size", "width"}},
      {"img", {"align", "alt", "height", "src", "width"}},
      {"ol", {"start"}},
      {"table", {"align", "char", "charoff", "summary"}},
      {"tbody", {"align", "char", "charoff"}},
      {"tfoot", {"align", "char", "charoff"}},
      {"thead", {"align", "char", "charoff"}},
      {"tr", {"align", "char", "charoff"}},
      {"td", {"align", "char", "charoff", "colspan", "headers", "rowspan"}},
      {"th", {"align", "char", "charoff", "colspan", "headers", "rowspan", "scope"}},
  };
  // Allowed on every element by name; disallowed() looks at the value.
  if (attribute == "style") return true;
  for (const auto& [e, attrs] : table) {
    if (e == element) return attrs.count(attribute) != 0;
  }
  return false;
}

// Changes ASCII letters only, whatever the locale.
inline std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// The first thing in the tree below `root` that the allow-list does not permit, or empty.
inline std::string disallowed(const Document& doc, NodeId root,
                              std::string_view rel = "noopener noreferrer nofollow") {
  // An explicit stack instead of recursion, so deep trees cannot exhaust the call stack. The last
  // child is visited first, so "first" means first in this walk, not in document order.
  std::vector<NodeId> work{root};
  while (!work.empty()) {
    const NodeId id = work.back();
    work.pop_back();
    const Node& n = doc.node(id);
    if (n.kind == NodeKind::Comment) return "a comment";
    // This subtree is not reached through the child links, so it is pushed on its own.
    if (n.content != kNoNode) work.push_back(n.content);
    for (NodeId c = n.first_child; c != kNoNode; c = doc.node(c).next_sibling) work.push_back(c);
    // The root's children are checked but the root itself is not, as it is the parser's container
    // and not output.
    if (n.kind != NodeKind::Element || id == root) continue;
    const std::string name(doc.name(id));
    if (n.ns != Namespace::Html) return "foreign element " + name;
    if (kElements.count(name) == 0) return "element " + name;
    bool has_rel = false;
    for (const auto& a : doc.attributes(id)) {
      if (a.ns != AttributeNamespace::None || !attribute_allowed(name, a.name))
        return "attribute " + a.name + " on " + name;
      if (a.name == "href" || a.name == "src") {
        const auto url = proto::Url::parse(a.value);
        if (!url) return a.name + " that is no URL: " + a.value;
        const std::string_view scheme = url->scheme();
        if (scheme != "https" && scheme != "http" && scheme != "mailto" && scheme != "cid") {
          return a.name + " with scheme " + std::string(scheme);
        }
        // The two attributes split the schemes: cid is the only one for src and is refused for
        // href.
        if (a.name == "src" && scheme != "cid") return "img src that is not cid: " + a.value;
        if (a.name == "href" && scheme == "cid") return "a cid link";
      }
      if (a.name == "style") {
        // Outside its strings, a kept style names no URL and no expression.
        std::string v;
        // Holds the quote character that opened the current string, or 0 outside one. Text in
        // strings is skipped, so a font named "url(x)" in quotes is no hit, while url( outside
        // them is.
        char quote = 0;
        for (std::size_t k = 0; k < a.value.size(); ++k) {
          const char c = a.value[k];
          if (quote != 0) {
            // A backslash takes the next character with it, so an escaped quote does not end the
            // string.
            if (c == '\\')
              ++k;
            else if (c == quote)
              quote = 0;
          } else if (c == '"' || c == '\'') {
            quote = c;
          } else {
            v.push_back(c);
          }
        }
        // Function names in CSS ignore case, so URL( has to be found as well.
        v = lower(v);
        if (v.find("url(") != std::string::npos || v.find("expression(") != std::string::npos ||
            v.find("src(") != std::string::npos) {
          return "style " + a.value;
        }
      }
      if (a.name == "rel") {
        // Compared as a whole: the same words in another order fail. Callers that expect another
        // rel pass it in.
        if (a.value != rel) return "rel " + a.value;
        has_rel = true;
      }
    }
    // Asked only after all attributes are read, since rel may come last.
    if (name == "a" && !has_rel) return "a link without rel";
  }
  return {};
}

}  // namespace vantrel::scan::html::testing
