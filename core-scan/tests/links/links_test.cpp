// Links of a mail body: the list, the checks of each link, the host key and the test before a
// link is opened.

#include <gtest/gtest.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <string>
#include <vector>

#include "vantrel/proto/text/url.hpp"
#include "vantrel/scan/links/confusables.hpp"
#include "vantrel/scan/links/links.hpp"

namespace vantrel::scan::links {
namespace {

using W = LinkWarning;

LinkReport checked(std::string href, std::string text) {
  return check_link(Link{std::move(href), std::move(text)});
}

TEST(LinkChecks, Table) {
  // "аррlе" in Cyrillic letters (with a Latin l); "аpple" with one Cyrillic a.
  const std::string cyrillic = "\xD0\xB0\xD1\x80\xD1\x80l\xD0\xB5.net";
  const std::string mixed = "\xD0\xB0pple.net";
  // The same host in its ASCII form, computed here so that the rows with punycode cannot drift
  // from those with Cyrillic letters. value() throws if the conversion fails.
  const std::string cyrillic_ascii = proto::domain_to_ascii(cyrillic, false).value();
  ASSERT_TRUE(cyrillic_ascii.starts_with("xn--"));
  struct Case {
    const char* what;
    std::string href;
    std::string text;
    // Compared as a whole vector, so an extra warning, a missing one or another payload fails the
    // row.
    std::vector<W> warnings;
    // The host in Unicode form, even where the href spells it in punycode; nullopt for links
    // without a host, such as mailto and javascript, and for those that do not parse.
    std::optional<std::string> host;
  };
  const Case cases[] = {
      {"same host", "https://shop.example/a", "shop.example", {}, "shop.example"},
      {"www, capitals and a dot",
       "https://shop.example/",
       "  WWW.Shop.Example.  ",
       {},
       "shop.example"},
      {"another site",
       "https://evil.example/",
       "bank.example",
       {W{warning::TextNamesOtherSite{"bank.example"}}},
       "evil.example"},
      {"another site with a scheme",
       "https://evil.example/",
       "http://www.Bank.example/login",
       {W{warning::TextNamesOtherSite{"bank.example"}}},
       "evil.example"},
      {"a phrase", "https://evil.example/", "see bank.example", {}, "evil.example"},
      {"a version after a word", "https://evil.example/", "version 1.2", {}, "evil.example"},
      {"a one-letter last label", "https://evil.example/", "notes.c", {}, "evil.example"},
      {"digits in the last label", "https://evil.example/", "10.0.0.1", {}, "evil.example"},
      {"no dot", "https://evil.example/", "click here", {}, "evil.example"},
      {"ftp",
       "ftp://files.example/x",
       "files.example",
       {W{warning::UnusualScheme{}}},
       "files.example"},
      {"javascript",
       "javascript:alert(1)",
       "x.example",
       {W{warning::UnusualScheme{}}},
       std::nullopt},
      {"mailto", "mailto:ann@q.example", "ann@q.example", {}, std::nullopt},
      {"unterminated IPv6", "https://[::1", "x", {W{warning::Unparseable{}}}, std::nullopt},
      {"relative", "/path", "x", {W{warning::Unparseable{}}}, std::nullopt},
      {"cyrillic look-alike",
       "https://" + cyrillic + "/",
       "",
       {W{warning::LookAlike{"apple.net"}}},
       cyrillic},
      {"cyrillic as punycode",
       "https://" + cyrillic_ascii + "/",
       "",
       {W{warning::LookAlike{"apple.net"}}},
       cyrillic},
      {"mixed scripts", "https://" + mixed + "/", "", {W{warning::LookAlike{"apple.net"}}}, mixed},
      {"a plain ASCII host", "https://app1e.net/", "", {}, "app1e.net"},
      // The skeleton maps "m" to "rn": what the host resembles is the skeleton itself.
      {"skeleton of m",
       "https://\xD0\xB0m.example/",
       "",
       {W{warning::LookAlike{"arn.exarnple"}}},
       "\xD0\xB0m.example"},
      {"a Unicode host of one script",
       "https://b\xC3\xBC"
       "cher.example/",
       "",
       {},
       "b\xC3\xBC"
       "cher.example"},
      {"the text is the punycode form of the host",
       "https://" + cyrillic_ascii + "/",
       cyrillic_ascii,
       {W{warning::LookAlike{"apple.net"}}},
       cyrillic},
  };
  // gtest's EXPECT lets the loop go on after a failure, so one run reports each row that is wrong.
  for (const auto& c : cases) {
    auto r = checked(c.href, c.text);
    EXPECT_EQ(r.warnings, c.warnings) << c.what;
    EXPECT_EQ(r.host, c.host) << c.what;
  }
}

TEST(LinkChecks, HostKeyAndNames) {
  EXPECT_EQ(link_host_key("WWW.Example.COM..."), "example.com");
  EXPECT_EQ(link_host_key("www."), "www");  // too short once the dot is gone
  // The prefix includes its dot, so "www" as the start of a longer label stays.
  EXPECT_EQ(link_host_key("wwwx.example"), "wwwx.example");
  // The literal is split because B and E are hex digits and would otherwise be read as part of the
  // escape before them.
  EXPECT_EQ(link_host_key("\xC3\x9C"
                          "BER.example"),
            "\xC3\xBC"
            "ber.example");
  // The name depends on the kind of warning alone, so empty payloads will do here.
  EXPECT_EQ(link_warning_name(W{warning::LookAlike{}}), "look_alike");
  EXPECT_EQ(link_warning_name(W{warning::TextNamesOtherSite{}}), "text_names_other_site");
  EXPECT_TRUE(is_single_script("\xE6\x97\xA5\xE6\x9C\xAC\xE3\x81\xB2"));  // Han with Hiragana
  EXPECT_FALSE(is_single_script("a\xD0\xB0"));
  // Digits and hyphens belong to no script of their own and do not make a text mixed.
  EXPECT_TRUE(is_single_script("a1-"));
}

// ICU's own lower-casing (root locale), the reference the shortcut for ASCII text must meet.
std::string icu_lower(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

TEST(UnicodeLower, MatchesIcuOnAsciiMixedAndOtherTexts) {
  std::string every_ascii;
  for (int b = 0; b < 0x80; ++b) every_ascii.push_back(static_cast<char>(b));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {every_ascii, ""},
      {"Your INVOICE 42 from Peer@Example.COM", "your invoice 42 from peer@example.com"},
      {std::string("A\0B", 3), std::string("a\0b", 3)},
      // Mixed: the final sigma after an ASCII letter, the sharp s, the dotted capital I.
      {"A\xCE\xA3", "a\xCF\x82"},
      {"\xCE\xA3"
       "A",
       "\xCF\x83"
       "a"},
      {"STRA\xC3\x9F"
       "E",
       "stra\xC3\x9F"
       "e"},
      {"\xC4\xB0stanbul", "i\xCC\x87stanbul"},
      // Not ASCII at all, and bytes that are not UTF-8.
      {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},
      {"\xD0\x9C\xD0\x98\xD0\xA0", "\xD0\xBC\xD0\xB8\xD1\x80"},
      {"AB\xFF"
       "C",
       "ab\xEF\xBF\xBD"
       "c"},
      {"\xC3", "\xEF\xBF\xBD"},
  };
  for (const auto& [text, expected] : cases) {
    const std::string lower = unicode_lower(text);
    EXPECT_EQ(lower, icu_lower(text)) << text;
    if (!expected.empty()) {
      // The literal also pins the result, so a change in ICU's own output would be noticed.
      EXPECT_EQ(lower, expected) << text;
    }
  }
  // Each ASCII character on its own, where no neighbour can affect the path taken or the result.
  for (int b = 0; b < 0x80; ++b) {
    const std::string one(1, static_cast<char>(b));
    EXPECT_EQ(unicode_lower(one), icu_lower(one)) << b;
  }
}

TEST(LinkList, OrderLimitsAndText) {
  // Several rules at once: a leading byte order mark is tolerated, the href is trimmed, tags
  // inside the text are dropped, an anchor without href is no link, and script content is not
  // searched.
  auto links = scan_links(
      "\xEF\xBB\xBF<p><a href=\" https://a.example \">A <b>bold</b></a> <a>none</a>"
      "<a href=\"https://b.example\">b<a href=\"https://c.example\">c</a>"
      "<script><a href=\"https://hidden.example\">x</a></script>");
  ASSERT_EQ(links.size(), 3u);
  EXPECT_EQ(links[0].href, "https://a.example");
  EXPECT_EQ(links[0].text, "A bold");
  // An anchor that opens inside another ends it, so the second link's text is "b" and not "bc".
  EXPECT_EQ(links[1].text, "b");
  EXPECT_EQ(links[2].href, "https://c.example");

  std::string many;
  // One anchor more than the limit. The first 1,000, numbered 0 to 999, are kept and the last is
  // dropped.
  for (int i = 0; i < 1001; ++i)
    many += "<a href=\"https://x.example/" + std::to_string(i) + "\">x</a>";
  auto listed = scan_links(many);
  ASSERT_EQ(listed.size(), 1000u);
  EXPECT_EQ(listed.back().href, "https://x.example/999");

  // Collection stops after the run that passes 1,024 bytes.
  const std::string run(1000, 'a');
  auto long_text =
      scan_links("<a href=\"https://x.example\">" + run + "<b>" + run + "</b><i>more</i></a>");
  ASSERT_EQ(long_text.size(), 1u);
  // After the first run the text has 1,000 bytes, still under the limit, so the second is taken
  // whole and makes 2,000. "more" comes after the limit was passed and is left out.
  EXPECT_EQ(long_text[0].text, run + run);

  auto message = scan_message_links("<a href=\"cid:x\">c</a><a href=\"https://ok.example\">o</a>");
  ASSERT_TRUE(message);
  // The sanitiser removes the cid href, so that anchor is no link.
  ASSERT_EQ(message->size(), 1u);
  EXPECT_EQ((*message)[0].href, "https://ok.example");
  // One byte over the HTML limit: the sanitiser's error reaches the caller, rather than an empty
  // list.
  EXPECT_EQ(scan_message_links(std::string(html::kMaxHtmlBytes + 1, 'a')),
            std::unexpected(html::HtmlError::TooLarge));
}

TEST(LinkOpening, SafeLinkUrl) {
  struct Case {
    const char* href;
    // The normalised URL to open, or nullopt when the link must not be opened.
    std::optional<std::string> url;
  };
  // The accepted schemes here are http, https and mailto; file, javascript and data are refused,
  // as is an https link without a host. Web links are trimmed, get a lower-case scheme and host, a
  // "/" for a missing path and %20 for an inner space. Mail addresses are treated more strictly: a
  // space or a quote refuses the link, while the control character U+0085 is percent-encoded as
  // %C2%85.
  const Case cases[] = {
      {" https://Shop.Example/a b ", "https://shop.example/a%20b"},
      {"mailto:a b@q.example", std::nullopt},
      {"https://shop.example/a?b=1", "https://shop.example/a?b=1"},
      {"HTTP://shop.example", "http://shop.example/"},
      {"mailto:ann@q.example", "mailto:ann@q.example"},
      {"file:///etc/passwd", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"https:///", std::nullopt},
      {"https://", std::nullopt},
      {"data:text/html,x", std::nullopt},
      {"mailto:a\"b@q.example", std::nullopt},
      {"mailto:a\xC2\x85"
       "b@q.example",
       "mailto:a%C2%85b@q.example"},
      {"not a url", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_link_url(c.href), c.url) << c.href;
}

}  // namespace
}  // namespace vantrel::scan::links
