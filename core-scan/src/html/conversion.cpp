/*
 * Converts HTML to plain text and back, and repeats a sanitizer on outgoing HTML until its output
 * stops changing. For plain text, the tokenizer feeds PlainText, which appends to one buffer and
 * keeps line breaks as a debt that is paid when the next content arrives. Quote marks and list
 * markers are also written only at that point, so empty elements leave little behind. take()
 * tidies the finished lines and belongs after the tokenizer has run. settle_outgoing_html falls
 * back on both conversions when repeated passes do not settle.
 */
#include "vantrel/scan/html/conversion.hpp"

#include "ascii_text.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "vantrel/scan/html/tokenizer.hpp"

namespace vantrel::scan::html {
namespace {

// Lets close_link treat a link text and a target that differ only in final slashes as the same.
std::string_view without_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

bool is_heading_or_block(std::string_view n) {
  return n == "p" || n == "table" || (n.size() == 2 && n[0] == 'h' && n[1] >= '1' && n[1] <= '6');
}

bool is_skipped(std::string_view n) {
  return n == "style" || n == "title" || n == "script" || n == "template" || n == "textarea" ||
         n == "noscript";
}

// "start" of an ordered list: trimmed, an optional "+", decimal digits within u64; else 1.
std::uint64_t list_start(const std::string* attr) {
  if (attr == nullptr) return 1;
  std::string_view s = trim_ascii_space(*attr);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return 1;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Parsing must use up the whole string: "+7" gives 7, while "3a", "-2" and a number too large
  // for 64 bits give 1.
  if (ec != std::errc{} || end != s.data() + s.size()) return 1;
  return v;
}

template <class N>
void inc(N& n) {
  if (n != std::numeric_limits<N>::max()) ++n;
}
template <class N>
void dec(N& n) {
  // A stray end tag must not wrap a depth from 0 to a huge value.
  if (n != 0) --n;
}

struct Frame {
  bool ordered = false;
  // The number the next item of an ordered list gets; not read for an unordered one.
  std::uint64_t next = 1;
};

struct PendingLink {
  std::string href;
  // Length of the output when the link opened; what follows it is the link's text.
  std::size_t offset = 0;
};

// The state of one conversion.
class PlainText final : public TokenSink {
 public:
  void on_token(Token& t) override {
    switch (t.kind) {
      case TokenKind::StartTag:
        start_tag(t);
        // A self-closed tag is ended at once, so it leaves no list, quote or skip depth open.
        if (t.self_closing) end_tag(t.name);
        return;
      case TokenKind::EndTag:
        end_tag(t.name);
        return;
      case TokenKind::Characters:
        characters(t.data);
        return;
      case TokenKind::EndOfFile:
        // A link still open at the end of the input gets its target written here.
        close_link();
        return;
      default:
        return;
    }
  }

  std::string take() { return post_process(out_); }

 private:
  // Breaks combine by maximum and not by sum, so "</p><p>" owes two newlines and not four.
  void raise(int k) { breaks_ = std::max(breaks_, k); }
  void paragraph_break() {
    // A waiting marker keeps the text of "<li><p>" on the marker's line, and a table cell keeps
    // its row on one line.
    if (marker_ || in_cell_) return;
    raise(lists_.empty() ? 2 : 1);
  }
  void item_break() {
    if (marker_ || in_cell_) return;
    raise(1);
  }

  // Runs before visible content is appended. It pays the owed newlines, then, at the start of a
  // line only, writes the quote marks and any waiting marker.
  void begin_content() {
    // The separator has already ended its line, so owed breaks are dropped and the signature
    // starts directly below it.
    if (after_separator_) {
      after_separator_ = false;
      breaks_ = 0;
    }
    // Only as many trailing newlines as are owed matter (breaks is at most 2).
    int have = 0;
    for (auto it = out_.rbegin(); it != out_.rend() && have < breaks_ && *it == '\n'; ++it) ++have;
    for (int i = have; i < breaks_; ++i) newline();
    breaks_ = 0;
    // Updated only after the breaks are paid, because newline() still needs the depth of the
    // previous content.
    line_depth_ = quote_depth_;
    if (!out_.empty() && out_.back() != '\n') return;
    for (std::size_t i = 0; i < quote_depth_; ++i) out_.append("> ");
    if (marker_) {
      // The outermost list is not indented; a marker in the third level gets four spaces.
      if (lists_.size() > 1) out_.append(2 * (lists_.size() - 1), ' ');
      out_.append(*marker_);
      marker_.reset();
    }
  }

  void newline() {
    while (!out_.empty() && out_.back() == ' ') out_.pop_back();
    // A blank line gets only the quote marks common to the content before it and the current
    // depth. Between depth 2 and depth 1 it is ">", and after the outermost quote ends it is
    // empty.
    const std::size_t depth = std::min(line_depth_, quote_depth_);
    if (depth > 0 && (out_.empty() || out_.back() == '\n')) out_.append(depth, '>');
    out_.push_back('\n');
  }

  void close_link() {
    if (!link_) return;
    PendingLink link = std::move(*link_);
    link_.reset();
    // newline() may have removed spaces that stood before the link, leaving the output shorter
    // than the offset; substr would then throw.
    const std::size_t from = std::min(link.offset, out_.size());
    const std::string text(trim_ascii_space(std::string_view(out_).substr(from)));
    std::string_view shown = link.href;
    if (shown.size() >= 7 && equal_ascii_nocase(shown.substr(0, 7), "mailto:"))
      shown.remove_prefix(7);
    // A link whose text already shows its target gets no addition. Text "Docs" with target "docs/"
    // counts as equal.
    if (equal_ascii_nocase(without_trailing_slashes(text), without_trailing_slashes(shown))) return;
    if (link.href.empty()) return;
    // With no text to attach to, the target itself becomes the content, without angle brackets.
    if (text.empty()) {
      begin_content();
      out_.append(shown);
      return;
    }
    // Catches a text that spells out "mailto:" itself, which the comparison above misses because
    // shown has lost that prefix.
    if (text == link.href) return;
    out_.append(" <").append(shown).append(">");
  }

  void signature_separator() {
    paragraph_break();
    begin_content();
    // The newline is appended directly because newline() would strip the space that belongs to the
    // separator.
    out_.append("-- \n");
    after_separator_ = true;
  }

  void start_tag(const Token& t) {
    const std::string_view n = t.name;
    if (n == "a") {
      // Links do not nest, so a new one first finishes the one still open.
      close_link();
      if (const std::string* href = t.attribute("href")) {
        link_ = PendingLink{std::string(trim_ascii_space(*href)), out_.size()};
      }
    } else if (is_heading_or_block(n)) {
      paragraph_break();
    } else if (n == "tr") {
      // A cell whose end tag was left out would otherwise suppress the break before this row.
      in_cell_ = false;
      item_break();
      cells_ = 0;
    } else if (n == "ul") {
      paragraph_break();
      lists_.push_back({false, 0});
    } else if (n == "ol") {
      paragraph_break();
      lists_.push_back({true, list_start(t.attribute("start"))});
    } else if (n == "li") {
      // Drops the marker of a previous item that had no content. That item's number is already
      // used up, so numbering goes on after it.
      marker_.reset();
      if (!in_cell_) raise(1);
      if (!lists_.empty() && lists_.back().ordered) {
        // The largest 64-bit number has 20 digits, so the conversion always fits.
        std::array<char, 24> digits{};
        const auto r =
            std::to_chars(digits.data(), digits.data() + digits.size(), lists_.back().next);
        marker_ = std::string(digits.data(), r.ptr).append(". ");
        inc(lists_.back().next);
      } else {
        marker_ = "- ";
      }
    } else if (n == "td" || n == "th") {
      // The separator goes before each cell but the first, so three cells a, b and c give "a | b |
      // c".
      if (cells_ > 0) {
        begin_content();
        out_.append(" | ");
        inc(cells_);
      } else {
        cells_ = 1;
      }
      in_cell_ = true;
    } else if (n == "br") {
      // Paying breaks first also writes the quote mark, so a lone "br" inside a quote gives a line
      // with ">".
      begin_content();
      newline();
    } else if (n == "hr") {
      paragraph_break();
      begin_content();
      out_.append("----");
      paragraph_break();
    } else if (n == "div") {
      const std::string* sig = t.attribute("data-signature");
      if (skip_depth_ == 0 && sig != nullptr && (*sig == "org" || *sig == "user")) {
        signature_separator();
      } else {
        item_break();
      }
      cells_ = 0;
    } else if (n == "pre") {
      paragraph_break();
      inc(pre_depth_);
    } else if (n == "img") {
      if (const std::string* alt = t.attribute("alt")) {
        const std::string_view a = trim_ascii_space(*alt);
        if (!a.empty()) {
          begin_content();
          out_.append("[").append(a).append("]");
        }
      }
    } else if (is_skipped(n)) {
      inc(skip_depth_);
    } else if (n == "blockquote") {
      paragraph_break();
      inc(quote_depth_);
    }
  }

  void end_tag(std::string_view n) {
    if (n == "a") {
      close_link();
    } else if (is_heading_or_block(n)) {
      if (!marker_) paragraph_break();
    } else if (n == "tr" || n == "li" || n == "div") {
      // An item that ends empty must not leave its marker for the text after it.
      marker_.reset();
      if (!in_cell_) raise(1);
    } else if (n == "ul" || n == "ol") {
      if (!lists_.empty()) lists_.pop_back();
      marker_.reset();
      // The list just closed is already popped, so leaving the outermost list owes a blank line
      // and leaving a nested one only a line end.
      if (!in_cell_) raise(lists_.empty() ? 2 : 1);
    } else if (n == "td" || n == "th") {
      in_cell_ = false;
    } else if (n == "pre") {
      dec(pre_depth_);
      if (!marker_) paragraph_break();
    } else if (is_skipped(n)) {
      dec(skip_depth_);
    } else if (n == "blockquote") {
      paragraph_break();
      // Quote marks are written only at a line start, so the quoted line has to end here or later
      // text would continue it. This matters in a cell, where paragraph_break() does nothing.
      if (!out_.empty() && out_.back() != '\n') newline();
      dec(quote_depth_);
    }
  }

  void characters(std::string_view data) {
    if (skip_depth_ > 0) return;
    if (pre_depth_ > 0) {
      bool first = true;
      std::size_t p = 0;
      // Newlines in preformatted text are kept one for one, with spaces before them stripped.
      // Empty pieces skip begin_content(), so owed breaks wait for the first real text.
      while (true) {
        const std::size_t q = data.find('\n', p);
        const std::string_view piece =
            data.substr(p, q == std::string_view::npos ? std::string_view::npos : q - p);
        if (!first) newline();
        first = false;
        if (!piece.empty()) {
          begin_content();
          out_.append(piece);
        }
        if (q == std::string_view::npos) break;
        p = q + 1;
      }
      return;
    }
    if (data.empty()) return;
    // Leading white space becomes one space, and none at a line start, after another space or when
    // a break is owed.
    if (is_ascii_space(data.front()) && !out_.empty() && out_.back() != '\n' &&
        out_.back() != ' ' && breaks_ == 0) {
      out_.push_back(' ');
    }
    std::size_t i = 0;
    while (i < data.size()) {
      while (i < data.size() && is_ascii_space(data[i])) ++i;
      if (i == data.size()) break;
      std::size_t j = i;
      while (j < data.size() && !is_ascii_space(data[j])) ++j;
      begin_content();
      out_.append(data.substr(i, j - i));
      out_.push_back(' ');
      i = j;
    }
    // Each word was given a trailing space. Without white space at the end of the data the last
    // one goes, so "foo<b>bar</b>" stays "foobar".
    if (!is_ascii_space(data.back()) && !out_.empty() && out_.back() == ' ') out_.pop_back();
  }

  static bool only_markers(std::string_view line) {
    for (char c : line) {
      if (c != '>') return false;
    }
    return true;
  }
  static bool separator_line(std::string_view line) {
    // Quote marks and spaces may stand in front: "> -- " is a separator, "a -- " is not.
    if (!line.ends_with("-- ")) return false;
    for (char c : line.substr(0, line.size() - 3)) {
      if (c != '>' && c != ' ') return false;
    }
    return true;
  }

  static std::string post_process(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t p = 0;
    while (true) {
      const std::size_t q = text.find('\n', p);
      std::string_view line =
          text.substr(p, q == std::string_view::npos ? std::string_view::npos : q - p);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // A separator keeps its final space, which the checks further down need to recognize it.
      if (!separator_line(line)) {
        while (!line.empty() && is_ascii_space(line.back())) line.remove_suffix(1);
      }
      const bool blank = only_markers(line);  // the empty line too
      // Of a run of blank or marker-only lines only the first is kept: "a", "", ">", "b" becomes
      // "a", "", "b".
      if (!(blank && !lines.empty() && only_markers(lines.back()))) lines.push_back(line);
      if (q == std::string_view::npos) break;
      p = q + 1;
    }
    std::size_t first = 0;
    while (first < lines.size() && lines[first].empty()) ++first;
    std::size_t last = lines.size();
    // Separators go from the end as well, so a signature with no text leaves no "-- " behind.
    while (last > first && (only_markers(lines[last - 1]) || separator_line(lines[last - 1]))) {
      --last;
    }
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = first; i < last; ++i) {
      if (i > first) out.push_back('\n');
      out.append(lines[i]);
    }
    return out;
  }

  std::string out_;
  std::vector<Frame> lists_;
  // Set by a list item and written with its first content; empty at other times.
  std::optional<std::string> marker_;
  std::optional<PendingLink> link_;
  std::size_t quote_depth_ = 0;
  // Quote depth at the last content written, which may differ from the current depth.
  std::size_t line_depth_ = 0;
  std::size_t pre_depth_ = 0;
  std::size_t skip_depth_ = 0;
  std::size_t cells_ = 0;
  bool in_cell_ = false;
  bool after_separator_ = false;
  // Newlines owed before the next content, from 0 to 2.
  int breaks_ = 0;
};

}  // namespace

std::expected<std::string, HtmlError> html_to_plain_text(std::string_view html) {
  if (html.size() > kMaxHtmlBytes) return std::unexpected(HtmlError::TooLarge);
  // A leading UTF-8 byte order mark would otherwise show up as text.
  if (html.starts_with("\xEF\xBB\xBF")) html.remove_prefix(3);
  Tokenizer tokenizer(html);
  tokenizer.set_standalone(true);
  PlainText sink;
  tokenizer.run(sink);
  return sink.take();
}

std::string plain_text_to_html(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    // Dropping carriage returns first lets "\r\n\r\n" count as a paragraph boundary below.
    if (c != '\0' && c != '\r') clean.push_back(c);
  }
  std::string out;
  out.reserve(clean.size() + 16);
  std::string_view rest = clean;
  while (true) {
    // Only pairs of newlines split paragraphs. A third one opens the next paragraph as a line
    // break: "a\n\n\nb" gives "<p>a</p><p><br>b</p>".
    const std::size_t q = rest.find("\n\n");
    const std::string_view para = rest.substr(0, q);
    if (!trim_ascii_space(para).empty()) {
      out.append("<p>");
      for (std::size_t i = 0; i < para.size(); ++i) {
        const char c = para[i];
        if (c == '\n') {
          out.append("<br>");
        } else if (c == '&') {
          out.append("&amp;");
        } else if (c == '<') {
          out.append("&lt;");
        } else if (c == '>') {
          // Both bytes of the UTF-8 no-break space must match, since the second can also be part
          // of another character.
          out.append("&gt;");
        } else if (c == '\xC2' && i + 1 < para.size() && para[i + 1] == '\xA0') {
          out.append("&nbsp;");
          ++i;
        } else {
          out.push_back(c);
        }
      }
      out.append("</p>");
    }
    if (q == std::string_view::npos) break;
    rest.remove_prefix(q + 2);
  }
  return out;
}

// A returned string is one that sanitize gives back unchanged. It is called at most six times:
// once here, four times in the loop and once on the fallback; an error from it is passed on.
std::expected<std::string, HtmlError> settle_outgoing_html(std::string_view html,
                                                           const SanitizeFn& sanitize) {
  auto s = sanitize(html);
  if (!s) return s;
  // A pass that kept its input whole has met its own output already: the next pass would run on
  // the same bytes and give them back, so the input is settled (the common case of a body saved
  // again as it was cleaned before).
  if (*s == html) return s;
  for (int i = 0; i < 4; ++i) {
    auto t = sanitize(*s);
    if (!t) return t;
    if (*t == *s) return s;
    s = std::move(t);
  }
  // Still changing after five passes, the body is reduced to its plain text and rebuilt from
  // simple paragraphs, which loses its formatting.
  auto p = html_to_plain_text(*s);
  if (!p) return std::unexpected(p.error());
  std::string h = plain_text_to_html(*p);
  auto r = sanitize(h);
  if (!r) return r;
  // The rebuilt body must also come back unchanged; if not, the caller gets an error and no HTML.
  if (*r == h) return h;
  return std::unexpected(HtmlError::Unsettled);
}

std::expected<std::string, HtmlError> settle_outgoing_html(std::string_view html) {
  return settle_outgoing_html(html, [](std::string_view in) { return sanitize_html(in); });
}

}  // namespace vantrel::scan::html
