// The URL parser against the web-platform-tests URL data, plus the getters and numeric host forms
// that the data does not spell out.

#include <gtest/gtest.h>

#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>
#include <string_view>

#include "vantrel/proto/text/url.hpp"
#include "vantrel/testing/testdata.hpp"

namespace vantrel::proto {
namespace {

// The data holds some lone UTF-16 surrogates as JSON escapes, which nlohmann-json refuses. A
// browser turns them into U+FFFD when the text reaches the URL parser, so the harness does the
// same before reading.
std::string replace_lone_surrogates(std::string text) {
  auto hex4 = [&](std::size_t at, unsigned& v) {
    if (at + 4 > text.size()) return false;
    v = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
      const char c = text[i];
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f')
        v |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        v |= static_cast<unsigned>(c - 'A' + 10);
      else
        return false;
    }
    return true;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out.push_back(text[i]);
      continue;
    }
    unsigned v = 0;
    if (text[i + 1] != 'u' || !hex4(i + 2, v) || v < 0xD800 || v > 0xDFFF) {
      out.append(text, i, 2);
      ++i;
      continue;
    }
    unsigned low = 0;
    if (v <= 0xDBFF && i + 11 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u' &&
        hex4(i + 8, low) && low >= 0xDC00 && low <= 0xDFFF) {
      out.append(text, i, 12);
      i += 11;
      continue;
    }
    out += "\\ufffd";
    i += 5;
  }
  return out;
}

nlohmann::json read_json(const std::filesystem::path& p) {
  return nlohmann::json::parse(replace_lone_surrogates(testing::read_file(p)));
}

TEST(UrlWpt, UrlTestData) {
  VANTREL_TESTDATA(path, "wpt-url/urltestdata.json");
  const auto data = read_json(path);
  int passed = 0, failed = 0;
  for (const auto& t : data) {
    if (!t.is_object()) continue;  // comments
    const std::string input = t.at("input").get<std::string>();
    const bool has_base = !t.at("base").is_null();
    const std::string base_text = has_base ? t.at("base").get<std::string>() : std::string();
    std::expected<Url, UrlError> url = std::unexpected(UrlError::Invalid);
    if (has_base) {
      auto base = Url::parse(base_text);
      if (!base) {
        ADD_FAILURE() << "base did not parse: " << base_text;
        ++failed;
        continue;
      }
      url = Url::parse(input, *base);
    } else {
      url = Url::parse(input);
    }

    std::string why;
    if (t.contains("failure")) {
      if (url) why = "parsed as " + url->href() + ", expected failure";
    } else if (!url) {
      why = "failed, expected " + t.at("href").get<std::string>();
    } else {
      const auto check = [&](const char* key, std::string_view got) {
        if (!t.contains(key)) return;
        const std::string want = t.at(key).get<std::string>();
        if (want != got)
          why += std::string(key) + ": got '" + std::string(got) + "' want '" + want + "'; ";
      };
      check("href", url->href());
      check("protocol", url->protocol());
      check("username", url->username());
      check("password", url->password());
      check("host", url->host());
      check("hostname", url->hostname());
      check("port", url->port());
      check("pathname", url->pathname());
      check("search", url->search());
      check("hash", url->hash());
      check("origin", url->origin());
    }
    if (why.empty()) {
      ++passed;
    } else {
      ++failed;
      ADD_FAILURE() << "input '" << input << "' base '" << base_text << "': " << why;
    }
  }
  std::printf("urltestdata: %d passed, %d failed\n", passed, failed);
  RecordProperty("passed", passed);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(passed, 891);  // every case of the file (it has no count of its own)
}

// The system's ICU (72) carries the UTS 46 mapping table of Unicode 15.0; the data follows a
// later version. A case that gives another result and holds a code point unassigned in Unicode
// 15.0, or one whose UTS 46 status changed after it, tests the table's version rather than this
// code: such cases are counted apart. The changes: Georgian capital letters, U+04C0, U+2132, U+2183
// and the CJK compatibility ideograph U+2F868 became mapped; the Hangul fillers, U+17B4, U+17B5,
// U+180E, U+206A-U+206F and U+1D173-U+1D17A became ignored; U+1E9E maps to U+00DF instead of "ss".
bool status_changed_after_icu(UChar32 c) {
  if (u_charType(c) == U_UNASSIGNED) return true;
  return (c >= 0x10A0 && c <= 0x10C5) || c == 0x10C7 || c == 0x10CD || c == 0x04C0 || c == 0x2132 ||
         c == 0x2183 || c == 0x2F868 || c == 0x115F || c == 0x1160 || c == 0x3164 || c == 0xFFA0 ||
         c == 0x17B4 || c == 0x17B5 || c == 0x180E || (c >= 0x206A && c <= 0x206F) ||
         (c >= 0x1D173 && c <= 0x1D17A) || c == 0x1E9E;
}

bool tests_newer_unicode(const std::string& s) {
  std::int32_t i = 0;
  const auto n = static_cast<std::int32_t>(s.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(s.data(), i, n, c);
    if (c >= 0 && status_changed_after_icu(c)) return true;
  }
  return false;
}

// Host cases: the text goes in as the host of "https://<input>/x", as the web-platform tests do.
// The file's number of cases and of those set apart for the Unicode version are pinned, so a cut
// file, a loop that stops early or a new mismatch put down to the Unicode version fails.
struct HostFile {
  int cases;
  int newer;
};

void run_host_cases(const nlohmann::json& data, const char* name, HostFile expected) {
  int passed = 0, failed = 0, skipped = 0, newer = 0;
  for (const auto& t : data) {
    if (!t.is_object()) continue;  // comments
    const std::string input = t.at("input").get<std::string>();
    if (input.empty()) {  // an empty host cannot be written into a URL
      ++skipped;
      continue;
    }
    auto url = Url::parse("https://" + input + "/x");
    std::string why;
    if (t.at("output").is_null()) {
      if (url) why = "parsed as " + url->href() + ", expected failure";
    } else {
      const std::string want = t.at("output").get<std::string>();
      if (!url) {
        why = "failed, expected " + want;
      } else if (url->hostname() != want || url->host() != want || url->pathname() != "/x" ||
                 url->href() != "https://" + want + "/x") {
        why = "got " + url->href() + ", expected host " + want;
      }
    }
    if (why.empty()) {
      ++passed;
    } else if (tests_newer_unicode(input)) {
      ++newer;
    } else {
      ++failed;
      ADD_FAILURE() << name << " input '" << input << "': " << why;
    }
  }
  std::printf("%s: %d passed, %d failed, %d skipped (empty input), %d differ by Unicode version\n",
              name, passed, failed, skipped, newer);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(newer, expected.newer);
  EXPECT_EQ(passed + failed + skipped + newer, expected.cases);
}

TEST(UrlWpt, IdnaTestV2Hosts) {
  VANTREL_TESTDATA(path, "wpt-url/IdnaTestV2.json");
  run_host_cases(read_json(path), "IdnaTestV2", {2671, 74});
}

TEST(UrlWpt, ToAsciiHosts) {
  VANTREL_TESTDATA(path, "wpt-url/toascii.json");
  run_host_cases(read_json(path), "toascii", {87, 7});
}

TEST(Url, ComponentsAndAddresses) {
  auto u = Url::parse("HTTPS://User:Pa%20ss@Example.COM:8443/a/./b/../c?q=1#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->href(), "https://User:Pa%20ss@example.com:8443/a/c?q=1#frag");
  EXPECT_EQ(u->scheme(), "https");
  EXPECT_EQ(u->username(), "User");
  EXPECT_EQ(u->password(), "Pa%20ss");
  EXPECT_EQ(u->port_number(), std::optional<std::uint16_t>(8443));
  EXPECT_EQ(u->query(), std::optional<std::string_view>("q=1"));
  EXPECT_EQ(u->fragment(), std::optional<std::string_view>("frag"));
  EXPECT_EQ(u->host_kind(), UrlHostKind::Domain);
  EXPECT_FALSE(u->ip());

  // An empty query and fragment are present but give empty search and hash.
  auto e = Url::parse("wss://h.example/?#");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->query(), std::optional<std::string_view>(""));
  EXPECT_EQ(e->search(), "");
  EXPECT_EQ(e->fragment(), std::optional<std::string_view>(""));
  EXPECT_EQ(e->hash(), "");
  EXPECT_FALSE(Url::parse("wss://h.example/")->query());

  // The default port is dropped.
  EXPECT_EQ(Url::parse("wss://h.example:443/")->port_number(), std::nullopt);
  EXPECT_EQ(Url::parse("ws://h.example:443/")->port(), "443");

  struct IpCase {
    const char* in;
    const char* host_text;
    UrlHostKind kind;
  };
  const IpCase ips[] = {
      {"http://0x7f.1/", "127.0.0.1", UrlHostKind::Ipv4},
      {"http://2130706433/", "127.0.0.1", UrlHostKind::Ipv4},
      {"http://0177.0.0.01/", "127.0.0.1", UrlHostKind::Ipv4},
      {"http://192.168.1/", "192.168.0.1", UrlHostKind::Ipv4},
      {"http://[0:0:0:0:0:0:0:1]/", "::1", UrlHostKind::Ipv6},
      {"http://[2001:DB8:0:0:1:0:0:1]/", "2001:db8::1:0:0:1", UrlHostKind::Ipv6},
      {"http://[::ffff:192.0.2.1]/", "::ffff:c000:201", UrlHostKind::Ipv6},
  };
  for (const auto& c : ips) {
    auto url = Url::parse(c.in);
    ASSERT_TRUE(url) << c.in;
    EXPECT_EQ(url->host_text(), c.host_text) << c.in;
    EXPECT_EQ(url->host_kind(), c.kind) << c.in;
    ASSERT_TRUE(url->ip()) << c.in;
  }
  EXPECT_EQ(Url::parse("http://[::1]/")->ip()->octets[15], 1);
  EXPECT_EQ(Url::parse("http://[::1]/")->hostname(), "[::1]");
}

TEST(Url, Refusals) {
  struct Case {
    const char* in;
    UrlError error;
  };
  // Every failure is the one error of the parser.
  const Case cases[] = {
      {"", UrlError::Invalid},
      {"example.com/path", UrlError::Invalid},  // no scheme and no base
      {"https://", UrlError::Invalid},
      {"https://exa mple.com/", UrlError::Invalid},
      {"https://a@/", UrlError::Invalid},
      {"https://h:65536/", UrlError::Invalid},
      {"https://h:8x/", UrlError::Invalid},
      {"https://256.0.0.1/", UrlError::Invalid},
      {"https://[1::2::3]/", UrlError::Invalid},
      {"https://\xff/", UrlError::Invalid},        // not UTF-8
      {"file://host:8/share", UrlError::Invalid},  // a file URL has no port
      {"vantrel://a b/", UrlError::Invalid},       // a space in an opaque host
  };
  for (const auto& c : cases) {
    auto u = Url::parse(c.in);
    ASSERT_FALSE(u) << c.in << " gave " << u->href();
    EXPECT_EQ(u.error(), c.error) << c.in;
  }
}

TEST(Url, NonSpecialSchemes) {
  auto mail = Url::parse("mailto:Ann@Example.ORG?subject=hi%20there");
  ASSERT_TRUE(mail);
  EXPECT_FALSE(mail->special());
  EXPECT_TRUE(mail->opaque_path());
  EXPECT_EQ(mail->host_kind(), UrlHostKind::None);
  EXPECT_EQ(mail->pathname(), "Ann@Example.ORG");
  EXPECT_EQ(mail->search(), "?subject=hi%20there");
  EXPECT_EQ(mail->origin(), "null");

  auto deep = Url::parse("vantrel://billing/return?session=a'b");
  ASSERT_TRUE(deep);
  EXPECT_EQ(deep->host_kind(), UrlHostKind::Opaque);
  EXPECT_EQ(deep->hostname(), "billing");
  EXPECT_EQ(deep->pathname(), "/return");
  EXPECT_EQ(deep->query(), std::optional<std::string_view>("session=a'b"));  // ' is kept here
  EXPECT_EQ(deep->default_port(), 0);
  EXPECT_EQ(Url::parse("vantrel://device#AAEC")->hash(), "#AAEC");
  EXPECT_EQ(Url::parse("vantrel://Host:80/")->href(), "vantrel://Host:80/");  // no default port
  // A path whose first segment is empty is written behind "/." so that it reads back the same.
  EXPECT_EQ(Url::parse("web+demo:/.//not-a-host/")->href(), "web+demo:/.//not-a-host/");
  EXPECT_EQ(Url::parse("b", *Url::parse("sc:opaque")).error(), UrlError::Invalid);
  EXPECT_EQ(Url::parse("#f", *Url::parse("sc:opaque"))->href(), "sc:opaque#f");
}

TEST(Url, FileUrls) {
  struct Case {
    const char* in;
    const char* href;
  };
  const Case cases[] = {
      {"file:///etc/passwd", "file:///etc/passwd"},
      {"FILE://LocalHost/x", "file:///x"},
      {"file:c|/windows/../x", "file:///c:/x"},
      {"file://Server.Example/share", "file://server.example/share"},
  };
  for (const auto& c : cases) {
    auto u = Url::parse(c.in);
    ASSERT_TRUE(u) << c.in;
    EXPECT_EQ(u->href(), c.href) << c.in;
    EXPECT_EQ(u->origin(), "null");
  }
  EXPECT_EQ(Url::parse("..", *Url::parse("file:///C:/"))->href(), "file:///C:/");
}

TEST(Url, RelativeReferences) {
  auto base = Url::parse("https://h.example/a/b/c?q#f");
  ASSERT_TRUE(base);
  struct Case {
    const char* in;
    const char* href;
  };
  const Case cases[] = {
      {"d", "https://h.example/a/b/d"},
      {"../d", "https://h.example/a/d"},
      {"/d", "https://h.example/d"},
      {"?x", "https://h.example/a/b/c?x"},
      {"#g", "https://h.example/a/b/c?q#g"},
      {"", "https://h.example/a/b/c?q"},
      {"//other.example/p", "https://other.example/p"},
      {"wss://w.example", "wss://w.example/"},
  };
  for (const auto& c : cases) {
    auto u = Url::parse(c.in, *base);
    ASSERT_TRUE(u) << c.in;
    EXPECT_EQ(u->href(), c.href) << c.in;
  }
}

}  // namespace
}  // namespace vantrel::proto
