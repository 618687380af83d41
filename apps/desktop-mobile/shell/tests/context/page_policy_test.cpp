/*
 * Checks how pages are served under the content policy: which directives the header carries, where
 * nonces and hashes are added, and which file a request path leads to. The fixture writes a small
 * site to a temporary folder, builds a provider from it and sends requests through serve. Headers
 * are split back into a map by parse_header, so tests can compare the sources of one directive
 * without depending on the rest of the text.
 */
#include "vantrel/shell/context/page_policy.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "context_fixture.hpp"

namespace vantrel::shell {
namespace {

using testing::TempFolder;
using Policy = std::map<std::string, std::vector<std::string>>;

// Splits a header into directive name and sources. When find returns npos, min turns it into the
// text's end, so the last piece needs no closing separator. For "a b; c" (6 characters) the first
// piece ends at 3 and from becomes 5; the second ends at 6, from becomes 8 and the loop stops.
Policy parse_header(const std::string& header) {
  Policy out;
  std::size_t from = 0;
  while (from <= header.size()) {
    const std::size_t semi = std::min(header.find("; ", from), header.size());
    std::string piece = header.substr(from, semi - from);
    std::vector<std::string> words;
    // The test is <= rather than < so that an empty piece still yields one empty word. That keeps
    // words[0] and words.begin() + 1 valid below.
    for (std::size_t at = 0; at <= piece.size();) {
      const std::size_t sp = std::min(piece.find(' ', at), piece.size());
      words.push_back(piece.substr(at, sp - at));
      at = sp + 1;
    }
    EXPECT_FALSE(out.contains(words[0])) << "directive twice: " << words[0];
    out[words[0]] = std::vector<std::string>(words.begin() + 1, words.end());
    from = semi + 2;
  }
  return out;
}

const std::string kTwoNonces =
    "<script nonce=\"{{VANTREL_SCRIPT_NONCE}}\" src=\"/a.js\"></script>"
    "<script nonce=\"{{VANTREL_SCRIPT_NONCE}}\" src=\"/b.js\"></script>";

class PagePolicy : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("index.html", "<script>boot()</script>" + kTwoNonces);
    dir_.write("plain.html", "<p>plain</p>");
    dir_.write("app.css", "p { color: red }");
    dir_.write("js/ipc.js", "export {}");
    dir_.write("settings/index.html", "<p>settings</p>");
    dir_.write("broken.html", std::string("<p>\xff\xfe ok \xc3</p>"));
    provider_.emplace(testing::table_of(dir_));
    // The path names no file in the folder, so the hash taken here does not belong to a particular
    // page. The tests expect it as the last script-src source of pages that may be extended.
    every_page_ = std::string(provider_->page_hashes("/nothing").at(0).text);
  }
  std::optional<ServedAsset> serve(std::string_view path, const SecuritySettings& s) {
    return serve_asset(*provider_, s, path, system_random());
  }
  TempFolder dir_;
  std::optional<AssetProvider> provider_;
  std::string every_page_;
};

TEST_F(PagePolicy, ThePolicyTextAndTheSettings) {
  EXPECT_EQ(interface_content_policy().size(), 193u);
  const auto s = security_settings();
  ASSERT_TRUE(s.content_policy);
  EXPECT_EQ(*s.content_policy, interface_content_policy());
  EXPECT_TRUE(s.freeze_object_prototype);
  EXPECT_FALSE(s.local_files.enabled);
  EXPECT_TRUE(s.local_files.allowed_paths.empty());
  EXPECT_FALSE(s.isolated_command_channel);
  EXPECT_FALSE(s.extra_headers);
  EXPECT_TRUE(policy_may_extend(s.policy_rewrite_disabled, "script-src"));
  EXPECT_EQ(init_script_prefix(), "Object.freeze(Object.prototype);");
  const Policy base = parse_header(std::string(interface_content_policy()));
  EXPECT_EQ(base.size(), 8u);
  EXPECT_EQ(base.at("connect-src"), (std::vector<std::string>{"ipc:", "ipc://localhost"}));
}

TEST_F(PagePolicy, ServedPagesCarryNoncesAndHashes) {
  const auto settings = security_settings();
  const Policy base = parse_header(std::string(interface_content_policy()));

  const auto css = serve("/app.css", settings);
  ASSERT_TRUE(css);
  EXPECT_FALSE(css->policy);
  EXPECT_EQ(testing::text_of(css->bytes), "p { color: red }");
  EXPECT_EQ(css->content_type, "text/css; charset=utf-8");

  // No placeholder: the eight directives, script-src ending in the every-page hash, 'self' once.
  const auto plain = serve("/plain.html", settings);
  ASSERT_TRUE(plain && plain->policy);
  Policy p = parse_header(*plain->policy);
  EXPECT_EQ(p.size(), 8u);
  EXPECT_EQ(p.at("script-src"), (std::vector<std::string>{"'self'", every_page_}));
  // Serving may add to script-src only, so the other directives must come through with their
  // sources unchanged and in the same order.
  for (const auto& [name, sources] : base) {
    if (name != "script-src") {
      EXPECT_EQ(p.at(name), sources) << name;
    }
  }

  // Two placeholders: two different nonces, each in the page and in the header, in order.
  const auto page = serve("/index.html", settings);
  ASSERT_TRUE(page && page->policy);
  const std::string text = testing::text_of(page->bytes);
  EXPECT_EQ(text.find("{{VANTREL_SCRIPT_NONCE}}"), std::string::npos);
  const auto script_src = parse_header(*page->policy).at("script-src");
  // Four sources are 'self', one nonce for each of the two placeholders, and the every-page hash.
  // The inline boot() script in index.html carries no placeholder and adds no source of its own.
  ASSERT_EQ(script_src.size(), 4u);
  EXPECT_EQ(script_src[0], "'self'");
  EXPECT_EQ(script_src[3], every_page_);
  std::vector<std::string> nonces;
  for (int i = 1; i <= 2; ++i) {
    ASSERT_TRUE(script_src[i].starts_with("'nonce-") && script_src[i].ends_with("'"));
    // The prefix 'nonce- with its opening quote is 7 characters and the closing quote is 1 more,
    // hence size minus 8. For 'nonce-42' (10 characters) this takes 2 characters from index 7,
    // which gives 42.
    nonces.push_back(script_src[i].substr(7, script_src[i].size() - 8));
  }
  EXPECT_NE(nonces[0], nonces[1]);
  EXPECT_LT(text.find("nonce=\"" + nonces[0] + "\""), text.find("nonce=\"" + nonces[1] + "\""));
  // The same page served a second time must carry a fresh nonce, so a nonce cannot be cached along
  // with the page.
  const auto again = serve("/index.html", settings);
  EXPECT_NE(parse_header(*again->policy).at("script-src")[1], script_src[1]);

  // Not UTF-8: repaired, with a valid header.
  const auto broken = serve("/broken.html", settings);
  ASSERT_TRUE(broken && broken->policy);
  // Each of the three bad bytes becomes one U+FFFD, written EF BF BD in UTF-8. The final C3 opens
  // a two-byte sequence, but the "<" after it cannot continue it, so only C3 is replaced and the
  // closing tag survives.
  EXPECT_EQ(testing::text_of(broken->bytes), "<p>\xef\xbf\xbd\xef\xbf\xbd ok \xef\xbf\xbd</p>");
}

TEST_F(PagePolicy, RewriteSettingsAndMissingDirectives) {
  struct Case {
    const char* name;
    PolicyRewriteDisabled rewrite;
    bool script_extended;
  };
  const Case cases[] = {
      {"flag off", false, true},
      {"flag on", true, false},
      {"list naming script-src", std::vector<std::string>{"script-src"}, false},
      {"list naming style-src", std::vector<std::string>{"style-src"}, true},
  };
  for (const auto& c : cases) {
    auto s = security_settings();
    s.policy_rewrite_disabled = c.rewrite;
    const auto page = serve("/index.html", s);
    ASSERT_TRUE(page && page->policy) << c.name;
    const auto script_src = parse_header(*page->policy).at("script-src");
    const bool placeholders =
        testing::text_of(page->bytes).find("{{VANTREL_SCRIPT_NONCE}}") != std::string::npos;
    // A locked script-src keeps only its base source 'self', so its size is 1; an extended one has
    // 4. Page and header must agree: where no nonce may be added to the header, the placeholder
    // stays in the page as written.
    EXPECT_EQ(script_src.size() > 1, c.script_extended) << c.name;
    EXPECT_EQ(placeholders, !c.script_extended) << c.name;
  }

  // A style placeholder still extends style-src when only script-src is locked.
  dir_.write("styled.html", "<style nonce=\"{{VANTREL_STYLE_NONCE}}\"></style>");
  // The provider works from a table built earlier, so the page just written can be served only
  // after the table is rebuilt.
  provider_.emplace(testing::table_of(dir_));
  auto s = security_settings();
  s.policy_rewrite_disabled = std::vector<std::string>{"script-src"};
  const auto styled = serve("/styled.html", s);
  const auto style_src = parse_header(*styled->policy).at("style-src");
  ASSERT_EQ(style_src.size(), 3u);
  EXPECT_TRUE(style_src[2].starts_with("'nonce-"));

  // A policy without script-src gets one when there is something to add.
  s = security_settings();
  s.content_policy = "default-src 'self'";
  const auto created = serve("/plain.html", s);
  // The created directive goes after the existing ones and starts with 'self', followed by the
  // hash.
  EXPECT_EQ(*created->policy, "default-src 'self'; script-src 'self' " + every_page_);
}

TEST_F(PagePolicy, PathsResolveInOrder) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/", "/index.html"},
      {"/settings", "/settings/index.html"},
      {"/settings/", "/settings/index.html"},
      {"/plain", "/plain.html"},
      {"/js/ipc.js", "/js/ipc.js"},
      {"/unknown/page", "/index.html"},
      {"js/ipc.js", "/js/ipc.js"},
  };
  for (const auto& [in, want] : cases) {
    // A folder path leads to its index.html, a bare name gains .html, and a missing leading slash
    // is supplied. A path that matches nothing falls back to /index.html, which is why
    // "/unknown/page" still finds a page.
    EXPECT_EQ(resolve_asset(*provider_, in).value_or("none"), want) << in;
  }
  TempFolder empty;
  empty.write("a.css", "");
  const AssetProvider none(testing::table_of(empty));
  // With only a.css in the table there is no /index.html to fall back to, so even "/" resolves to
  // nothing.
  EXPECT_FALSE(resolve_asset(none, "/"));
}

}  // namespace
}  // namespace vantrel::shell
