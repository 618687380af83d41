// The mail sanitiser: the allow-list and its rules, the size bound, the style filter, the
// serialiser's escaping, a custom instance, and concurrent use of the shared instance.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "vantrel/scan/html/css_filter.hpp"
#include "vantrel/scan/html/sanitizer.hpp"
#include "vantrel/testing/alloc_probe.hpp"

namespace vantrel::scan::html {
namespace {

using namespace std::string_literals;

// Pushes fixed inputs through the HTML sanitiser and the style filter and compares what comes back
// with expected text, byte for byte in nearly all cases. Tests of the shared behaviour go through
// sanitize_html, either directly or by way of a small helper that turns an error into a test
// failure. Tests of one rule in isolation build their own Sanitizer from a settings object, an
// optional rel text and an optional attribute filter. The last test computes its expected results
// on one thread first and then repeats the same inputs on eight.
std::string clean(std::string_view html) {
  auto r = sanitize_html(html);
  // EXPECT rather than ASSERT, because a gtest ASSERT can only be used in a function that returns
  // void.
  EXPECT_TRUE(r.has_value());
  // An error turns into the empty string, which a row expecting empty output would match; the
  // check above still fails the test then.
  return r.value_or("");
}

// One row of a table, used for whole HTML inputs and for bare style values alike. The name is
// printed only when the row fails.
struct Case {
  const char* name;
  // A std::string and not a char pointer, so that a row can hold a NUL: "a\0b"s is three bytes
  // long.
  std::string input;
  std::string output;
};

TEST(HtmlSanitizer, AllowListAndRules) {
  // Rows whose markup contains a closing parenthesis followed by a double quote, such as
  // alert(1)">, need the R"h( delimiter, since a plain raw string would end there. In the escaping
  // row &copy; comes back as the two bytes C2 A9, while the bytes C2 A0 come back as &nbsp;, so a
  // reference is not kept just because the input used one.
  const Case cases[] = {
      {"https img source goes", R"(<img src="https://cdn.example/a.png" alt=x>)",
       R"(<img alt="x">)"},
      {"cid source in capitals with spaces stays", R"(<img src=" CID:Part1.abc@example ">)",
       R"(<img src=" CID:Part1.abc@example ">)"},
      {"bare cid prefix passes", R"(<img src="cid:">)", R"(<img src="cid:">)"},
      {"cid link loses href, keeps text, gets rel", R"(<a href="cid:x@y">t</a>)",
       R"(<a rel="noopener noreferrer nofollow">t</a>)"},
      {"https link kept as written", R"(<a href="HTTPS://Example.COM/a?b=1&amp;c=2">t</a>)",
       R"(<a href="HTTPS://Example.COM/a?b=1&amp;c=2" rel="noopener noreferrer nofollow">t</a>)"},
      {"mailto link kept", R"(<a href="mailto:a@b.example">m</a>)",
       R"(<a href="mailto:a@b.example" rel="noopener noreferrer nofollow">m</a>)"},
      {"data-signature Org goes", R"(<div data-signature="Org">x</div>)", "<div>x</div>"},
      {"data-signature values",
       R"(<div data-signature="org">a</div><div data-signature="disclaimer">b</div><div data-signature="user">c</div><div data-signature=" user">d</div>)",
       R"(<div data-signature="org">a</div><div data-signature="disclaimer">b</div><div data-signature="user">c</div><div>d</div>)"},
      {"style keeps colour, drops position", R"(<p style="color: red; position: fixed">x</p>)",
       R"(<p style="color: red">x</p>)"},
      {"style with nothing left goes", R"(<p style="position:fixed">x</p>)", "<p>x</p>"},
      {"script and its text go", "a<script>alert(1)</script>b", "ab"},
      {"style element and its text go", "a<style>p{color:red}</style>b", "ab"},
      {"font unwrapped, text stays", R"(<font color=red>text</font>)", "text"},
      {"relative href goes", R"(<a href="page.html">r</a>)",
       R"(<a rel="noopener noreferrer nofollow">r</a>)"},
      {"javascript href goes", R"h(<a href="javascript:alert(1)">j</a>)h",
       R"(<a rel="noopener noreferrer nofollow">j</a>)"},
      {"title on p goes, on a stays", R"(<p title="t">x</p><a title="t">y</a>)",
       R"(<p>x</p><a title="t" rel="noopener noreferrer nofollow">y</a>)"},
      {"input rel replaced, after the other attributes",
       R"(<a rel="opener" href="https://a.example/" hreflang=en>x</a>)",
       R"(<a href="https://a.example/" hreflang="en" rel="noopener noreferrer nofollow">x</a>)"},
      {"global attributes go", R"h(<p id=a class=b lang=en onclick="x()">p</p>)h", "<p>p</p>"},
      {"comments go", "a<!-- secret -->b<!---->c", "abc"},
      {"no html, head or body wrapper",
       "<html><head><title>t</title></head><body><p>x</p></body></html>", "t<p>x</p>"},
      {"table keeps its structure",
       "<table align=center><tr><td colspan=2 onclick=x>c</td></tr></table>",
       R"(<table align="center"><tbody><tr><td colspan="2">c</td></tr></tbody></table>)"},
      {"svg and math unwrapped", R"(<svg><text>s</text></svg><math><mi>m</mi></math>)", "sm"},
      {"svg script goes with its content", "<svg><script>alert(1)</script>k</svg>", "k"},
      {"template contents count as children", "<template><b>t</b></template>", "<b>t</b>"},
      {"text escaped, references only the five", "a &amp; b &lt; c &gt; d \xC2\xA0 \"q\" &copy;",
       "a &amp; b &lt; c &gt; d &nbsp; \"q\" \xC2\xA9"},
      {"attributes double-quoted and escaped", R"(<img alt='a"b<c>&d&nbsp;'>)",
       R"(<img alt="a&quot;b&lt;c&gt;&amp;d&nbsp;">)"},
      {"raw text elements come back as escaped text", "<xmp><b>x</b></xmp><textarea><i></textarea>",
       "&lt;b&gt;x&lt;/b&gt;&lt;i&gt;"},
      {"broken UTF-8 becomes U+FFFD", "a\xFF\xC3(b", "a\xEF\xBF\xBD\xEF\xBF\xBD(b"},
      {"NUL in text dropped", "a\0b"s, "ab"},
      {"caption text follows its table", "<table><caption>cap</caption><tr><td>c</td></tr></table>",
       "<table><tbody><tr><td>c</td></tr></tbody></table>cap"},
      {"template in a row follows the table",
       "<table><tr><td>c</td><template><p>t</p></template></tr></table>",
       "<table><tbody><tr><td>c</td></tr></tbody></table><p>t</p>"},
      {"rows outside a table are unwrapped", "<template><tr><td>x</td></tr></template>", "x"},
      {"a leading newline in pre survives a second reading", "<pre>\n\nA</pre>",
       "<pre>\n\nA</pre>"},
      {"void elements have no end tag", "<br><hr size=2><img>", R"(<br><hr size="2"><img>)"},
  };
  // EXPECT lets the remaining rows run after a mismatch, so one run shows every broken rule.
  for (const auto& c : cases) EXPECT_EQ(clean(c.input), c.output) << c.name;
}

TEST(HtmlSanitizer, SizeBound) {
  // Exactly the bound: parsed and cleaned.
  std::string big(kMaxHtmlBytes, 'a');
  // Overwrites the first three letters instead of inserting, so the length stays exactly
  // kMaxHtmlBytes.
  big.replace(0, 3, "<p>");
  const auto ok = sanitize_html(big);
  // Must stop the test on failure, because the next line dereferences the result.
  ASSERT_TRUE(ok.has_value());
  // The three bytes of <p> leave kMaxHtmlBytes - 3 letters, and the serialiser writes <p> and </p>
  // around them, seven bytes. The output is thus four bytes over the bound, which limits the input
  // only.
  EXPECT_EQ(ok->size(), kMaxHtmlBytes - 3 + 7);
  // One byte more: refused before anything is allocated.
  big.push_back('a');
  (void)shared_sanitizer();
  // Starts out holding an empty string, so the later check for an error can only pass through the
  // assignment. It lives outside the block so that it can be examined once the probe is gone.
  std::expected<std::string, HtmlError> refused;
  {
    // Made after the shared instance has been fetched, so that setup on its first use is not
    // counted against the refusal.
    testing::AllocProbe probe;
    refused = sanitize_html(big);
    EXPECT_EQ(probe.allocations(), 0u);
  }
  // Stops here on failure, since reading error() from a result that holds a value is undefined.
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), HtmlError::TooLarge);
  // Pins the numbers of the enumerators, so reordering them fails here.
  EXPECT_EQ(static_cast<int>(HtmlError::TooLarge), 0);
  EXPECT_EQ(static_cast<int>(HtmlError::Unsettled), 1);
}

TEST(HtmlStyleFilter, DeclarationList) {
  // Property names are listed in lower case; COLOR in a style still matches, as the table below
  // shows.
  const std::unordered_set<std::string> allowed = {
      "background-color", "color",       "font-family", "font-size",
      "font-style",       "font-weight", "text-align",  "text-decoration"};
  const Case cases[] = {
      {"kept declarations joined", "color:red;font-size:12px", "color: red; font-size: 12px"},
      {"names case-insensitive, written lower", "COLOR: Blue", "color: Blue"},
      {"important kept", "color: red ! IMPORTANT", "color: red !important"},
      {"comments removed", "color:/* x */red/**/;/*;*/font-weight:bold",
       "color: red; font-weight: bold"},
      {"escapes decoded and written again", R"(c\olor: r\65 d)", "color: red"},
      {"strings re-quoted", R"(font-family: 'A "B"', serif)", R"(font-family: "A \"B\"", serif)"},
      {"unknown property dropped", "position:absolute;color:red;behavior:url(x.htc)", "color: red"},
      {"url token drops the declaration", "background-color: url(https://t.example/p)", ""},
      {"quoted url function drops it", "background-color: url('https://t.example/p')", ""},
      {"escaped url function drops it", R"(background-color: u\rl(x))", ""},
      {"bad url drops it", "background-color: url(a b)", ""},
      {"expression drops it", "color: expression(alert(1))", ""},
      {"bad string drops it", "font-family: 'abc\n; color: red", "color: red"},
      {"missing colon skipped", "color red; font-style: italic", "font-style: italic"},
      {"at-rule skipped", "@import 'x'; color: red", "color: red"},
      {"blocks left open are closed", "color: rgb(1, 2, 3", "color: rgb(1, 2, 3)"},
      {"semicolon inside a block does not end the value", "color: rgb(1;2); font-style: normal",
       "color: rgb(1;2); font-style: normal"},
      {"tokens that would merge are kept apart", "color: a/**/b", "color: a/**/b"},
      {"unit starting with e stays a unit", R"(font-size: 1\65 m)", R"(font-size: 1\65 m)"},
      {"empty value dropped", "color: ; font-weight: 700", "font-weight: 700"},
      {"html in a string stays a string", R"(font-family: "</style><script>")",
       R"(font-family: "</style><script>")"},
  };
  for (const auto& c : cases) {
    const std::string once = filter_style(c.input, allowed);
    EXPECT_EQ(once, c.output) << c.name;
    // Feeds the result back in and expects no change, which shows that the quoting, escapes and
    // separators the filter writes are read by it in the same way.
    EXPECT_EQ(filter_style(once, allowed), once) << c.name << ": not stable";
  }
}

TEST(HtmlSanitizer, CustomInstanceRelAndFilter) {
  SanitizerSettings settings;
  // Fills the settings in place; they are then moved into the instance and not used again.
  html_allowlist(settings);
  const Sanitizer render(
      std::move(settings), std::string("noopener noreferrer"),
      [](std::string_view element, std::string_view attribute, std::string_view) {
        // Replaces whatever href reaches the filter, so the output shows whether the filter saw
        // one.
        if (element == "a" && attribute == "href")
          return AttributeVerdict::replace("https://x.invalid/");
        if (element == "a" && attribute == "title") return AttributeVerdict::remove();
        return AttributeVerdict::keep();
      });
  EXPECT_EQ(
      render.clean(
          R"(<a href="https://a.example/" title=t rel=x>l</a><a href="javascript:x">j</a>)"),
      R"(<a href="https://x.invalid/" rel="noopener noreferrer">l</a><a rel="noopener noreferrer">j</a>)");
  // The allow-list runs before the filter: a javascript href never reaches it.
  const Sanitizer no_rel(
      SanitizerSettings{{"a"}, {}, {}, {{"a", {"href", "rel"}}}, {}, {"https"}, false, true},
      std::nullopt, nullptr);
  // Without a fixed rel text, rel is an ordinary attribute and stays because the settings list it
  // for a. Those settings are filled by position, so a change in the order of the fields changes
  // what the braces mean.
  EXPECT_EQ(no_rel.clean(R"(<a href="https://a.example/" rel="me">x</a>)"),
            R"(<a href="https://a.example/" rel="me">x</a>)");
  // Comments kept only when they read back as the same comment.
  const Sanitizer comments(SanitizerSettings{{"p"}, {}, {}, {}, {}, {}, false, false}, std::nullopt,
                           nullptr);
  // The second comment holds a--b and the third x-; an inner double dash or a dash at the end
  // costs the whole comment, not just the dashes.
  EXPECT_EQ(comments.clean("<p><!-- kept --><!--a--b--><!--x---></p>"), "<p><!-- kept --></p>");
}

// The sanitiser's own scheme check on src, without the render rule (which keeps img src only as
// cid: and so would hide a missing check): every scheme off the allow-list is dropped, however
// it is spelt, and an allowed one stays.
TEST(HtmlSanitizer, SanitizerSrcSchemeChecksWithoutTheRenderRule) {
  SanitizerSettings settings;
  html_allowlist(settings);
  // No rel text and no filter, so only the settings decide what happens to src.
  const Sanitizer alone(std::move(settings), std::nullopt, nullptr);
  struct SrcCase {
    const char* name;
    // Pasted between double quotes in the markup, so it must not contain one. References in it are
    // decoded by the parser before the scheme is looked at.
    std::string src;
    bool kept;
  };
  // &#106;&#97; spells ja, &colon; is a colon, and &#x09; is a tab, which URL parsers remove, so
  // java, tab, script still names the javascript scheme.
  const std::vector<SrcCase> cases = {
      {"javascript", "javascript:alert(1)", false},
      {"data text/html", "data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==", false},
      {"vbscript", "vbscript:msgbox(1)", false},
      {"upper case", "JAVASCRIPT:alert(1)", false},
      {"mixed case with spaces", "  JaVaScRiPt:alert(1)", false},
      {"entity-encoded scheme", "&#106;&#97;vascript:alert(1)", false},
      {"hex entity with a tab inside", "java&#x09;script:alert(1)", false},
      {"entity-encoded colon", "javascript&colon;alert(1)", false},
      {"https", "https://img.example/a.png", true},
      {"cid", "cid:part1@example", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = alone.clean("<img src=\"" + c.src + "\" alt=\"a\">");
    if (c.kept) {
      EXPECT_NE(out.find("src="), std::string::npos) << out;
    } else {
      // Compares the whole tag: only src may go, while the element and its alt stay.
      EXPECT_EQ(out, R"(<img alt="a">)");
    }
  }
}

TEST(HtmlSanitizer, EightThreadsAgree) {
  std::vector<std::string> inputs;
  // The number goes into the colour, the text and the link, so a result mixed up between inputs
  // shows. Colours run from #100 to #163, all valid three-digit hex.
  for (int i = 0; i < 64; ++i) {
    // The crossed b and i tags and the p inside svg make the parser rearrange the tree instead of
    // merely nesting it.
    inputs.push_back("<table><tr><td style=\"color:#" + std::to_string(100 + i) + "\">" +
                     std::to_string(i) + "<b><i>x</b>y</i><a href=\"https://e.example/" +
                     std::to_string(i) + "\" onclick=z>l</a>" +
                     "<svg><p>s</svg><script>bad()</script></td></tr></table>");
  }
  std::vector<std::string> expected;
  for (const auto& in : inputs) expected.push_back(clean(in));
  // Sized before the threads start, so each writes only to its own element and needs no lock.
  std::vector<std::vector<std::string>> got(8);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < 8; ++t) {
    // The index is captured by value because the loop changes it; everything else is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 4; ++round) {
        for (const auto& in : inputs) got[t].push_back(sanitize_html(in).value_or("error"));
      }
    });
  }
  // Joining comes before any read of the results, and a thread destroyed while still joinable
  // would end the process.
  for (auto& th : threads) th.join();
  for (const auto& g : got) {
    ASSERT_EQ(g.size(), inputs.size() * 4);
    // Each thread went through the 64 inputs four times, giving 256 results; result 130, for
    // example, belongs to input 130 % 64 = 2.
    for (std::size_t i = 0; i < g.size(); ++i) EXPECT_EQ(g[i], expected[i % inputs.size()]);
  }
}

}  // namespace
}  // namespace vantrel::scan::html
