// Quote folding, byte for byte: top-level quotes, attribution lines, the tag scanner and the
// visible text.

#include <gtest/gtest.h>

#include <string>

#include "vantrel/scan/html/quote_folding.hpp"

namespace vantrel::scan::html {
namespace {

// Expected output is built from the library's own constants, so the table checks where a fold
// opens and closes; the length of the markup is pinned separately in MarkupSizes.
std::string folded(std::string_view inside) {
  std::string out(kFoldOpen);
  out.append(inside).append(kFoldClose);
  return out;
}

TEST(QuoteFolding, MarkupSizes) {
  // These 45 and 10 bytes make up the 55 that OutputHoldsTheInputInOrder expects a single fold to
  // add.
  EXPECT_EQ(kFoldOpen.size(), 45u);
  EXPECT_EQ(kFoldClose.size(), 10u);
}

TEST(QuoteFolding, Table) {
  // With the colon the text is 300 characters, the longest attribution still folded in with its
  // quote; the next one is a character longer and stays outside the fold.
  const std::string attribution_300 = "<p>" + std::string(299, 'a') + ":</p>";
  const std::string attribution_301 = "<p>" + std::string(300, 'a') + ":</p>";
  // 150 two-byte characters and the colon: 151 characters, 301 bytes.
  std::string multibyte = "<p>";
  // 299 two-byte characters and the colon make 300 characters in 599 bytes, so a limit counted in
  // bytes would wrongly leave this attribution outside.
  for (int i = 0; i < 299; ++i) multibyte.append("\xC3\xA9");
  multibyte.append(":</p>");
  const std::string q = "<blockquote>old</blockquote>";
  struct Case {
    const char* what;
    std::string in;
    std::string out;
  };
  // A message that is nothing but quotation, even with spaces or &nbsp; around it, comes back
  // unchanged, since folding it would hide everything; an image outside the quote is enough to
  // count as content. Nested quotes fold once, at the outermost one. Tag case and the bytes
  // between attribution and quote are kept as they were.
  const Case cases[] = {
      {"paragraph then quote", "<p>new</p>" + q, "<p>new</p>" + folded(q)},
      {"attribution folded in", "<p>Thanks</p><p>On Monday Ann wrote:</p>\n" + q,
       "<p>Thanks</p>" + folded("<p>On Monday Ann wrote:</p>\n" + q)},
      {"attribution with attributes", "<p>x</p><p class=\"a\">Ann wrote:</p>" + q,
       "<p>x</p>" + folded("<p class=\"a\">Ann wrote:</p>" + q)},
      {"div attribution", "<p>x</p><div>Ann wrote:</div>" + q,
       "<p>x</p>" + folded("<div>Ann wrote:</div>" + q)},
      // The last "<div" before the quote is the inner one, and nothing after it opens another.
      {"div holding a div", "<p>x</p><div><div>a</div>Ann wrote:</div>" + q,
       "<p>x</p><div>" + folded("<div>a</div>Ann wrote:</div>" + q)},
      {"div then a quote inside it", "<p>x</p><div>Ann wrote:<blockquote>a</blockquote></div>" + q,
       "<p>x</p><div>Ann wrote:" + folded("<blockquote>a</blockquote>") + "</div>" + folded(q)},
      {"300 characters", "<p>x</p>" + attribution_300 + q,
       "<p>x</p>" + folded(attribution_300 + q)},
      {"301 characters", "<p>x</p>" + attribution_301 + q,
       "<p>x</p>" + attribution_301 + folded(q)},
      {"multibyte counts characters", "<p>x</p>" + multibyte + q,
       "<p>x</p>" + folded(multibyte + q)},
      {"no colon", "<p>x</p><p>Ann wrote</p>" + q, "<p>x</p><p>Ann wrote</p>" + folded(q)},
      {"nested quotes give one range",
       "<p>x</p><blockquote>a<blockquote>b</blockquote>c</blockquote>",
       "<p>x</p>" + folded("<blockquote>a<blockquote>b</blockquote>c</blockquote>")},
      {"two quotes", "<p>x</p>" + q + "<p>y</p>" + q,
       "<p>x</p>" + folded(q) + "<p>y</p>" + folded(q)},
      {"only quotation", q, q},
      {"only quotation and space", "  " + q + "&nbsp;", "  " + q + "&nbsp;"},
      {"an image outside", "<img src=\"data:x\">" + q, "<img src=\"data:x\">" + folded(q)},
      {"capitals", "<p>x</p><BlockQuote>o</BLOCKQUOTE>",
       "<p>x</p>" + folded("<BlockQuote>o</BLOCKQUOTE>")},
      {"quoted > in an attribute", "<p>x</p><blockquote title=\"a>b\">o</blockquote>",
       "<p>x</p>" + folded("<blockquote title=\"a>b\">o</blockquote>")},
      {"unclosed blockquote tag", "<p>x</p><blockquote", "<p>x</p><blockquote"},
      {"nothing to fold", "<p>plain</p>", "<p>plain</p>"},
      {"a stray closing tag", "<p>x</p></blockquote>" + q, "<p>x</p></blockquote>" + folded(q)},
  };
  for (const auto& c : cases) EXPECT_EQ(fold_quoted_text(c.in), c.out) << c.what;
}

TEST(QuoteFolding, UnclosedTagEndsAtTheInputsEnd) {
  auto tags = scan_tags("<p>x</p><blockquote");
  ASSERT_EQ(tags.size(), 3u);
  // Positions are byte offsets with the end exclusive: "<p>x</p>" fills 0 to 8 and the unfinished
  // tag the 11 bytes up to 19. The last field is true for a closing tag.
  EXPECT_EQ(tags[2], (ScannedTag{"blockquote", 8, 19, false}));
  // The closing ">" of an attribute-quoted tag is the first one outside quotes.
  auto quoted = scan_tags(R"(<a title="x>y">t</a>)");
  ASSERT_EQ(quoted.size(), 2u);
  // The ">" inside the title is at offset 11; the one that ends the tag is at 14, so the end is
  // 15.
  EXPECT_EQ(quoted[0].end, 15u);
  EXPECT_EQ(quoted[1], (ScannedTag{"a", 16, 20, true}));
}

TEST(QuoteFolding, VisibleText) {
  // References are decoded once only: "&amp;amp;" gives "&amp;", not "&". A no-break space comes
  // out as an ordinary space, and &copy; stays as written.
  EXPECT_EQ(html_visible_text("<p>a&nbsp;&lt;b&gt; &quot;c&quot; &amp;amp; &copy;</p>"),
            "a <b> \"c\" &amp; &copy;");
  // A "<" that opens a tag without a closing ">" takes the rest of the input with it.
  EXPECT_EQ(html_visible_text("x<y"), "x");
  EXPECT_EQ(html_visible_text(""), "");
}

TEST(QuoteFolding, OutputHoldsTheInputInOrder) {
  const std::string in = "<p>hi</p><p>Ann wrote:</p><blockquote><p>q</p></blockquote><p>end</p>";
  const std::string out = fold_quoted_text(in);
  // Each character is sought after the previous match, so the input must appear in order, with
  // gaps allowed. Taking the earliest match is enough: if any in-order match exists, this walk
  // finds one.
  std::size_t at = 0;
  for (char c : in) {
    at = out.find(c, at);
    ASSERT_NE(at, std::string::npos);
    ++at;
  }
  // A match may land on a letter of the fold markup itself, so the exact size is checked too: one
  // fold and nothing else was added.
  EXPECT_EQ(out.size(), in.size() + 55);
}

}  // namespace
}  // namespace vantrel::scan::html
