/*
 * Wraps quoted replies in HTML in fold markup, working on the text itself rather than on a parsed
 * tree. fold_quoted_text turns the tag positions from scan_tags into one byte range per outermost
 * closed blockquote, and attribution_start may pull a range back over a line such as "On Monday
 * someone wrote:". What is left outside the ranges is judged by html_visible_text; if nothing is
 * left, the input comes back unchanged.
 */
#include "vantrel/scan/html/quote_folding.hpp"

#include "ascii_text.hpp"

#include <algorithm>
#include <utility>

namespace vantrel::scan::html {
namespace {

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Unicode scalar values of well-formed text; any other byte counts as one.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The search resumes after each match in the source, so inserted text is not searched again. from
// must not be empty, since an empty match would not advance p.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  if (s.find(from) == std::string::npos) return;
  std::string out;
  out.reserve(s.size());
  std::size_t p = 0;
  for (std::size_t q; (q = s.find(from, p)) != std::string::npos; p = q + from.size()) {
    out.append(s, p, q - p).append(to);
  }
  out.append(s, p);
  s = std::move(out);
}

struct Range {
  std::size_t start;
  std::size_t end;
};

// The start of an attribution element right before `start`, or `start` itself.
std::size_t attribution_start(std::string_view html, std::size_t start) {
  std::string_view prefix = html.substr(0, start);
  while (!prefix.empty() && is_ascii_space(prefix.back())) prefix.remove_suffix(1);
  std::size_t pos = std::string_view::npos;
  std::size_t closing = 0;
  if (prefix.ends_with("</p>")) {
    const std::size_t a = prefix.rfind("<p>");
    const std::size_t b = prefix.rfind("<p ");
    if (a == std::string_view::npos && b == std::string_view::npos) return start;
    // Searching for the two forms keeps pre from being taken for p; the later hit is the one
    // nearest the closing tag.
    pos = a == std::string_view::npos ? b : b == std::string_view::npos ? a : std::max(a, b);
    closing = 4;
  } else if (prefix.ends_with("</div>")) {
    pos = prefix.rfind("<div");
    if (pos == std::string_view::npos) return start;
    const std::string_view after = prefix.substr(pos + 4);
    if (after.find("<div") != std::string_view::npos ||
        after.find("<blockquote") != std::string_view::npos) {
      return start;
    }
    closing = 6;
  } else {
    return start;
  }
  if (pos + closing > prefix.size()) return start;
  const std::string element(prefix.substr(pos, prefix.size() - closing - pos));
  const std::string visible = html_visible_text(element);
  const std::string_view t = trim_ascii_space(visible);
  // The colon and the limit of 300 characters keep ordinary paragraphs before a quote out of the
  // fold.
  if (t.ends_with(':') && char_count(t) <= 300) return pos;
  return start;
}

}  // namespace

std::vector<ScannedTag> scan_tags(std::string_view html) {
  std::vector<ScannedTag> tags;
  std::size_t p = 0;
  while (true) {
    const std::size_t c = html.find('<', p);
    if (c == std::string_view::npos) break;
    bool quoted = false;
    std::size_t n = c + 1;
    for (; n < html.size(); ++n) {
      // A > inside double quotes does not end the tag: in title="a>b" the first > is passed over.
      if (html[n] == '"') quoted = !quoted;
      if (html[n] == '>' && !quoted) break;
    }
    std::string_view inner = html.substr(c + 1, n - (c + 1));
    ScannedTag tag;
    tag.closing = !inner.empty() && inner.front() == '/';
    if (tag.closing) inner.remove_prefix(1);
    std::size_t len = 0;
    while (len < inner.size() && is_ascii_alnum(inner[len])) ++len;
    tag.name = inner.substr(0, len);
    tag.start = c;
    tag.end = std::min(html.size(), n + 1);
    tags.push_back(tag);
    p = tag.end;
  }
  return tags;
}

std::string html_visible_text(std::string_view html) {
  std::string out;
  out.reserve(html.size());
  std::size_t p = 0;
  for (const auto& t : scan_tags(html)) {
    out.append(html.substr(p, t.start - p));
    p = t.end;
  }
  out.append(html.substr(p));
  replace_all(out, "&nbsp;", " ");
  replace_all(out, "&lt;", "<");
  replace_all(out, "&gt;", ">");
  replace_all(out, "&quot;", "\"");
  // Must come last: &amp;lt; then ends as the text &lt;, whereas decoding the ampersand first
  // would turn it into <.
  replace_all(out, "&amp;", "&");
  return out;
}

std::string fold_quoted_text(std::string_view html) {
  std::vector<Range> ranges;
  std::size_t depth = 0;
  std::size_t open_at = 0;
  for (const auto& t : scan_tags(html)) {
    if (!equal_ascii_nocase(t.name, "blockquote")) continue;
    if (!t.closing) {
      // Only the outermost quote sets the start. For one nested in another, depth runs 1, 2, 1, 0
      // and gives a single range; a quote that is not closed gives none.
      if (depth == 0) open_at = t.start;
      ++depth;
    } else {
      if (depth == 1) ranges.push_back({open_at, t.end});
      if (depth > 0) --depth;
    }
  }
  if (ranges.empty()) return std::string(html);

  for (auto& r : ranges) r.start = attribution_start(html, r.start);

  std::string rest;
  std::size_t p = 0;
  for (const auto& r : ranges) {
    if (r.start >= p) {
      rest.append(html.substr(p, r.start - p));
    }
    p = std::max(p, r.end);
  }
  rest.append(html.substr(std::min(p, html.size())));
  const std::string visible = html_visible_text(rest);
  // With no text and no image outside the quotes, folding would hide the whole message, so nothing
  // is folded.
  if (trim_ascii_space(visible).empty() && rest.find("<img") == std::string::npos) {
    return std::string(html);
  }

  std::string out;
  out.reserve(html.size() + ranges.size() * (kFoldOpen.size() + kFoldClose.size()));
  std::size_t copied = 0;
  for (const auto& r : ranges) {
    // An attribution start can reach back into the previous range. Such a range is not folded;
    // copied stays put, so the next append still writes its text.
    if (r.start < copied) continue;
    out.append(html.substr(copied, r.start - copied));
    out.append(kFoldOpen);
    out.append(html.substr(r.start, r.end - r.start));
    out.append(kFoldClose);
    copied = r.end;
  }
  out.append(html.substr(copied));
  return out;
}

}  // namespace vantrel::scan::html
