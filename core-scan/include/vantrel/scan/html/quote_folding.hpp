#pragma once
// Quote folding on rendered mail HTML: each top-level blockquote, with the short attribution
// line that introduces it, goes into a collapsed details element. It works on the serialised
// text with a byte scanner of its own, since it runs on our serialiser's output.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::scan::html {

struct ScannedTag {
  std::string_view name;  // the leading run of ASCII letters and digits (after "/" when closing)
  std::size_t start = 0;  // offset of "<"
  std::size_t end = 0;    // just after ">", or the input's end when the tag is not closed
  bool closing = false;
  friend bool operator==(const ScannedTag&, const ScannedTag&) = default;
};

// Every "<" starts a tag that ends at the next ">" outside double quotes.
std::vector<ScannedTag> scan_tags(std::string_view html);

// The bytes outside the scanned tags, with &nbsp; &lt; &gt; &quot; and &amp; decoded (in that
// order) and no other reference.
std::string html_visible_text(std::string_view html);

// The markup put around a folded range.
inline constexpr std::string_view kFoldOpen =
    "<details data-quote=\"\"><summary>\xE2\x80\xA6</summary>";
inline constexpr std::string_view kFoldClose = "</details>";

// The input with every top-level blockquote (and an attribution paragraph or div of at most 300
// characters ending in ":" right before it) folded; unchanged when there is nothing to fold or
// nothing but quotation.
std::string fold_quoted_text(std::string_view html);

}  // namespace vantrel::scan::html
