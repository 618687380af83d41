// Sign-in addresses handed to the system's URL handler: what is refused before anything starts,
// and what is opened as given.

#include "vantrel/shell/account/sign_in_page.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vantrel/shell/host/fake_desktop_services.hpp"

namespace vantrel::shell {
namespace {

// Gives open_sign_in_page one address at a time together with a fake opener that records what it
// was asked to open. A refused address must end in SsoFailed with an empty record, an accepted one
// must be recorded, and an opener that fails to start must surface as an error too.
TEST(SignInPage, RefusedAddressesStartNothing) {
  const std::vector<std::string> refused = {
      "",
      "https://idp.example/a b",
      "https://idp.example/\n",
      "https://idp.example/\r\nx",
      "https://idp.example/\xc2\xa0x",     // U+00A0
      "https://idp.example/\xe2\x80\xa8",  // U+2028
      "https://idp.example/\xe3\x80\x80",  // U+3000
      "https://idp.example/\"x",
      "https://idp.example/\x7f",
      "https://idp.example/\xc2\x85",  // U+0085
      "https://idp.example/\xff",      // not UTF-8
      "http://idp.example/",
      "file:///etc/passwd",
      "javascript:alert(1)",
      "mailto:a@idp.example",
      "-https://idp.example/",
      "idp.example/login",
      "https://",
  };
  for (const auto& address : refused) {
    // A new opener for each address keeps an earlier call out of the empty-record check.
    testing::FakeOpener opener;
    auto r = open_sign_in_page(opener, address);
    ASSERT_FALSE(r) << address;
    EXPECT_EQ(r.error(), proto::ErrorKind::SsoFailed) << address;
    EXPECT_TRUE(opener.opened().empty()) << address;
  }
}

TEST(SignInPage, HttpsAddressesOpenAsGiven) {
  const std::vector<std::string> opened = {
      "https://idp.example/\xc3\xab"
      "x",
      "https://login.idp.example:8443/authorize?client_id=a&state=b#f",
      "HTTPS://IDP.EXAMPLE/",
  };
  for (const auto& address : opened) {
    testing::FakeOpener opener;
    ASSERT_TRUE(open_sign_in_page(opener, address)) << address;
    EXPECT_EQ(opener.opened(), std::vector<std::string>{address});
  }
}

TEST(SignInPage, AHandlerThatCannotStartIsSsoFailed) {
  testing::FakeOpener opener;
  opener.start_error = "no handler";
  auto r = open_sign_in_page(opener, "https://idp.example/");
  ASSERT_FALSE(r);
  // The caller gets the same error kind as for a refused address, not the opener's own text.
  EXPECT_EQ(r.error(), proto::ErrorKind::SsoFailed);
}

}  // namespace
}  // namespace vantrel::shell
