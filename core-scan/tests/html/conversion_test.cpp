// Outgoing HTML: its plain text, plain text back to HTML, and settling under the sanitiser.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vantrel/scan/html/conversion.hpp"

namespace vantrel::scan::html {
namespace {

// Unwrapping with value() throws when the conversion fails, so an error ends the test instead of
// being compared as text.
std::string plain(std::string_view html) { return html_to_plain_text(html).value(); }

TEST(HtmlConversion, PlainTextTable) {
  struct Case {
    const char* html;
    const char* text;
  };
  // The start values probe number parsing: surrounding spaces and a plus sign pass, while "3x" and
  // 18446744073709551616, one past the largest 64-bit value, fall back to 1. At the largest value
  // itself the second item repeats the number rather than wrapping to 0. The link rows show when
  // the address is left out: when the text already says it, ignoring case, the mailto: prefix and
  // a final slash. An empty signature div writes no "-- " line.
  const Case cases[] = {
      {"<p>a</p><p>b</p>", "a\n\nb"},
      {"<ul><li>x</li><li>y</li></ul>", "- x\n- y"},
      {"<ol start=\"3\"><li>a</li><li>b</li></ol>", "3. a\n4. b"},
      {"<ol start=\" +3 \"><li>a</li></ol>", "3. a"},
      {"<ol start=\"3x\"><li>a</li></ol>", "1. a"},
      {"<ol start=\"18446744073709551616\"><li>a</li></ol>", "1. a"},
      {"<ol start=\"18446744073709551615\"><li>a</li><li>b</li></ol>",
       "18446744073709551615. a\n18446744073709551615. b"},
      {"<ol><li>a</li></ol>", "1. a"},
      {"<li>loose</li>", "- loose"},
      {"<ul><li>a<ul><li>b</li></ul></li><li>c</li></ul>", "- a\n  - b\n- c"},
      {"<blockquote>q</blockquote>", "> q"},
      {"<blockquote><p>a</p><p>b</p></blockquote>", "> a\n>\n> b"},
      {"<blockquote><blockquote>q</blockquote></blockquote>", "> > q"},
      {"<p>x</p><blockquote>q</blockquote><p>y</p>", "x\n\n> q\n\ny"},
      {"<a href=\"https://x.example/\">HTTPS://X.example</a>", "HTTPS://X.example"},
      {"<a href=\"mailto:ann@q.example\">ann@q.example</a>", "ann@q.example"},
      {"<a href=\"MAILTO:ann@q.example\">Ann@Q.Example</a>", "Ann@Q.Example"},
      {"<a href=\"https://x.example\">site</a>", "site <https://x.example>"},
      {"<a href=\"mailto:ann@q.example\">Ann</a>", "Ann <ann@q.example>"},
      {"<a href=\"https://x.example\"></a>", "https://x.example"},
      {"<a href=\"\">text</a>", "text"},
      {"<a>text</a>", "text"},
      {"<p>hi</p><div data-signature=\"user\">Ann</div>", "hi\n\n-- \nAnn"},
      {"<p>hi</p><div data-signature=\"user\"></div>", "hi"},
      {"<p>hi</p><div data-signature=\"disclaimer\">d</div>", "hi\n\nd"},
      {"<table><tr><td>a</td><td>b</td></tr></table>", "a | b"},
      {"<table><tr><td>a</td></tr><tr><td>b</td><th>c</th></tr></table>", "a\nb | c"},
      {"<title>t</title><style>p{}</style><p>x</p><script>y</script><noscript>n</noscript>", "x"},
      {"<pre>a  b\n  c</pre>", "a  b\n  c"},
      {"<pre>a\r\nb</pre>", "a\nb"},
      {"a<br/>b", "a\nb"},
      {"a<br>b", "a\nb"},
      {"a<div/>b", "a\nb"},
      {"a<hr>b", "a\n\n----\n\nb"},
      {"<img alt=\" logo \">", "[logo]"},
      {"<img alt=\"  \">x", "x"},
      {"  lots   of \t spaces  ", "lots of spaces"},
      {"a<b>b</b> c", "ab c"},
      {"\xEF\xBB\xBFtext", "text"},
      {"<h1>T</h1>body", "T\n\nbody"},
      {"<ul><li><blockquote><a href=\"https://x.example\">go</a></blockquote></li></ul>",
       "> - go <https://x.example>"},  // the quote's prefix comes before the item's marker
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(plain(c.html), c.text) << c.html;
  // One byte over the bound is refused with an error; the input is not cut to fit.
  EXPECT_EQ(html_to_plain_text(std::string(kMaxHtmlBytes + 1, 'a')),
            std::unexpected(HtmlError::TooLarge));
}

TEST(HtmlConversion, PlainTextToHtml) {
  // A blank line parts paragraphs, while a single newline inside one becomes a br.
  EXPECT_EQ(plain_text_to_html("a & b\n\nc"), "<p>a &amp; b</p><p>c</p>");
  EXPECT_EQ(plain_text_to_html("x<y>\nz"), "<p>x&lt;y&gt;<br>z</p>");
  // The explicit length of 6 keeps the NUL in the string, since a plain literal would end at it.
  // The NUL is dropped from the output and the CR LF pair gives one br, not two.
  EXPECT_EQ(plain_text_to_html(std::string("a\0b\r\nc", 6)), "<p>ab<br>c</p>");
  // The literal is split because "b" is a hex digit and would otherwise be read as part of the
  // \xA0 escape.
  EXPECT_EQ(plain_text_to_html("a\xC2\xA0"
                               "b"),
            "<p>a&nbsp;b</p>");
  // Paragraphs that hold only white space write nothing, so no empty p stands before "x".
  EXPECT_EQ(plain_text_to_html("\n\n  \n\nx"), "<p>x</p>");
  EXPECT_EQ(plain_text_to_html(""), "");
  // What it writes is already settled.
  for (const char* text : {"a & b\n\nc", "line\nline", "<script>x</script>",
                           "a\xC2\xA0"
                           "b",
                           "\xE2\x80\xA6 \"q\" 'r'"}) {
    const std::string h = plain_text_to_html(text);
    // The sanitiser must return this HTML byte for byte; a different but equivalent spelling, say
    // of an entity, would fail here. The script row passes because its angle brackets are escaped
    // to text.
    EXPECT_EQ(sanitize_html(h).value(), h) << text;
  }
}

TEST(HtmlConversion, Settling) {
  EXPECT_EQ(settle_outgoing_html("<p onclick=x>a<script>b</script></p>").value(), "<p>a</p>");

  // A sanitiser that changes its input a given number of times before it holds.
  const auto shrinking = [](int changes, int& calls) {
    // The counter is captured by reference, so the caller's variable must outlive the returned
    // lambda and holds the number of passes afterwards. Only the first `changes` calls drop a
    // character.
    return [changes, &calls](std::string_view in) -> std::expected<std::string, HtmlError> {
      ++calls;
      std::string s(in);
      if (calls <= changes && !s.empty()) s.pop_back();
      return s;
    };
  };
  // Settling is noticed only when a pass returns its input unchanged, hence one call more than
  // there are changes. The input is 15 bytes, so two changes leave 13, "<p>abcdefgh</", after
  // three calls.
  for (int changes : {1, 2, 3}) {
    int calls = 0;
    auto r = settle_outgoing_html("<p>abcdefgh</p>", shrinking(changes, calls));
    ASSERT_TRUE(r) << changes;
    EXPECT_EQ(calls, changes + 1);
    EXPECT_EQ(*r, std::string("<p>abcdefgh</p>").substr(0, 15 - changes));
  }
  // Input the first pass keeps whole is settled by that pass alone.
  {
    int calls = 0;
    EXPECT_EQ(settle_outgoing_html("<p>abcdefgh</p>", shrinking(0, calls)).value(),
              "<p>abcdefgh</p>");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(settle_outgoing_html("<p>a</p>").value(), "<p>a</p>");
  }
  // Five changing passes: the text of the fifth goes through plain text and back.
  {
    int five = 0;
    // Five passes cut the 15 bytes to "<p>abcdefg". Its plain text "abcdefg" is written back as
    // "<p>abcdefg</p>", and the sixth call keeps that, which settles it.
    EXPECT_EQ(settle_outgoing_html("<p>abcdefgh</p>", shrinking(5, five)).value(),
              "<p>abcdefg</p>");
    EXPECT_EQ(five, 6);
  }
  // The same with a sanitiser that keeps only what plain_text_to_html writes.
  int calls = 0;
  const auto keeps_plain = [&calls](std::string_view in) -> std::expected<std::string, HtmlError> {
    ++calls;
    std::string s(in);
    if (!s.starts_with("<p>")) s.append("x");
    return s;
  };
  // Each of the first five passes adds an "x", giving "axxxxx"; wrapped in a p by the way through
  // plain text, it is kept by the sixth.
  EXPECT_EQ(settle_outgoing_html("a", keeps_plain).value(), "<p>axxxxx</p>");
  EXPECT_EQ(calls, 6);
  const auto never = [](std::string_view in) -> std::expected<std::string, HtmlError> {
    return std::string(in) + "x";
  };
  // This sanitiser changes even the rebuilt HTML, so no pass confirms a result and the caller gets
  // an error, not the last attempt.
  EXPECT_EQ(settle_outgoing_html("a", never), std::unexpected(HtmlError::Unsettled));
  EXPECT_EQ(settle_outgoing_html(std::string(kMaxHtmlBytes + 1, 'a')),
            std::unexpected(HtmlError::TooLarge));
}

// 10 MiB of line breaks: every break counts the newlines owed only, so this stays linear.
TEST(HtmlConversionSlow, ManyBreaksAreLinear) {
  std::string html;
  html.reserve(kMaxHtmlBytes);
  while (html.size() + 5 <= kMaxHtmlBytes) html.append("<br>");
  // The loop asks for 5 free bytes though a br takes 4, so one byte is left for this "x" and the
  // input stays within the bound.
  html.append("x");
  auto text = html_to_plain_text(html);
  ASSERT_TRUE(text);
  // Breaks before the first text leave no newlines in the output.
  EXPECT_EQ(*text, "x");
}

}  // namespace
}  // namespace vantrel::scan::html
