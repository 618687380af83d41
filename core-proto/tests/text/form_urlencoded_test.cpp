// The form codec of query strings and posted forms.

#include "vantrel/proto/text/form_urlencoded.hpp"

#include <gtest/gtest.h>

namespace vantrel::proto {
namespace {

// Splitting comes before percent-decoding, so "k%3D=%zz%4" gives the name "k=" instead of ending
// the name at the escaped sign. Malformed escapes such as "%zz" and the cut-off "%4" stay as
// written and do not fail the read.
TEST(FormUrlencoded, DecodeTable) {
  struct Case {
    const char* text;
    std::vector<FormPair> pairs;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"&&a=1&", {{"a", "1"}}},
      {"flag", {{"flag", ""}}},
      {"a==b", {{"a", "=b"}}},
      {"x=a+b%20c%2B", {{"x", "a b c+"}}},
      {"k%3D=%zz%4", {{"k=", "%zz%4"}}},
      {"u=%C3%A9", {{"u", "\xc3\xa9"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(form_decode(c.text), c.pairs) << c.text;
}

TEST(FormUrlencoded, EncodeRoundTrip) {
  // The text ends in '?', so the first pair is appended with no '&' before it, while the later
  // pairs each bring one.
  std::string out = "https://idp.example/auth?";
  form_append_pair(out, "redirect_uri", "http://127.0.0.1:5/sso/oidc");
  form_append_pair(out, "scope", "openid profile email");
  form_append_pair(out, "t", "*-._~!");
  EXPECT_EQ(out,
            "https://idp.example/auth?redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2Fsso%2Foidc"
            "&scope=openid+profile+email&t=*-._%7E%21");
  // The decoder takes the bare query, so the address and its '?' are cut off.
  const auto pairs = form_decode(out.substr(out.find('?') + 1));
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[0].second, "http://127.0.0.1:5/sso/oidc");
  EXPECT_EQ(pairs[1].second, "openid profile email");
  EXPECT_EQ(pairs[2].second, "*-._~!");
}

}  // namespace
}  // namespace vantrel::proto
