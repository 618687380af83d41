/*
 * Pins the exact settings text handed to the deep-link and updater plugins, and tests the reader
 * that pulls desktop schemes out of the first. The last test runs the build's key checking script
 * as a separate process, on the real key and on two damaged copies.
 */
#include "vantrel/shell/context/plugin_settings.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "vantrel/proto/text/base64.hpp"
#include "vantrel/testing/beside_test.hpp"

namespace vantrel::shell {
namespace {

TEST(PluginSettings, BothTextsByteForByte) {
  const PluginSettings s = plugin_settings();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(
      s.at("deep-link"),
      R"({"desktop":{"schemes":["vantrel"]},"mobile":[{"appLink":false,"scheme":["vantrel"]}]})");
  EXPECT_EQ(update_public_key().size(), 152u);
  EXPECT_EQ(s.at("updater"), std::string(R"({"endpoints":[],"pubkey":")") +
                                 std::string(update_public_key()) +
                                 R"(","requireSignedVersion":true})");
  const auto file = proto::base64_decode(update_public_key());
  ASSERT_TRUE(file);
  const std::string text(file->begin(), file->end());
  EXPECT_TRUE(text.starts_with("untrusted comment: minisign public key "));
}

TEST(PluginSettings, TheDeepLinkReader) {
  using Schemes = std::vector<std::string>;
  // The result has two layers: the outer one fails on unreadable text, and the inner optional is
  // empty when the whole setting is null. An object without "desktop" gives a present but empty
  // list instead. Schemes from several entries are joined in first-seen order without repeats, so
  // vantrel, a and b, a become vantrel, a, b.
  EXPECT_EQ(deep_link_desktop_schemes(plugin_settings().at("deep-link")).value(),
            std::optional<Schemes>(Schemes{"vantrel"}));
  EXPECT_EQ(deep_link_desktop_schemes("null").value(), std::nullopt);
  EXPECT_EQ(
      deep_link_desktop_schemes(
          R"({"desktop":[{"schemes":["vantrel","a"]},{"schemes":["b","a"],"role":"Viewer"}]})")
          .value(),
      std::optional<Schemes>(Schemes{"vantrel", "a", "b"}));
  EXPECT_EQ(
      deep_link_desktop_schemes(R"({"future":1,"mobile":[{"app-link":true,"extra":2}]})").value(),
      std::optional<Schemes>(Schemes{}));
  for (const char* unreadable :
       {R"({"desktop":{"schemes":["vantrel"],"icon":"x"}})", R"({"desktop":{"role":"Owner"}})",
        R"({"desktop":{"schemes":"vantrel"}})", R"({"mobile":[{"appLink":"no"}]})",
        R"({"mobile":{"scheme":[]}})", R"({"mobile":[{"path-prefix":[1]}]})", "[1]", "{"}) {
    // The mobile part is checked too, although only desktop schemes are returned: a wrongly typed
    // appLink makes the whole text unreadable.
    EXPECT_FALSE(deep_link_desktop_schemes(unreadable)) << unreadable;
  }
}

TEST(PluginSettings, TheConfigureCheckRefusesBadKeys) {
  const std::string key(update_public_key());
  const auto check = [](const std::string& k) {
    return std::system(("python3 '" + vantrel::testing::beside_test(VANTREL_UPDATE_KEY_CHECK) +
                        "' '" + k + "' >/dev/null")
                           .c_str());
  };
  EXPECT_EQ(check(key), 0);
  EXPECT_NE(check(key.substr(0, 151)), 0);
  // The same file with another key id in its comment.
  auto file = *proto::base64_decode(key);
  std::string text(file.begin(), file.end());
  // The key id is the 16 characters that end the first line, so this is the index of its first
  // character. Swapping A and B, or writing A over anything else, changes that character without
  // changing the text's length, so the script has to notice the content itself.
  const std::size_t id = text.find('\n') - 16;
  text[id] = text[id] == 'A' ? 'B' : 'A';
  EXPECT_NE(check(proto::base64_encode(
                proto::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))),
            0);
}

}  // namespace
}  // namespace vantrel::shell
