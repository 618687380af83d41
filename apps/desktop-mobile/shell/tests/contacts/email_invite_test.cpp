/*
 * Checks the text rules for inviting someone by email: how text is escaped for a mailto link, what
 * that link holds, and which links, subjects, bodies and request notes are refused. The tests pass
 * a fixed time, so expiry does not depend on the clock. The link's refusal cases each spoil one
 * argument of a call that otherwise passes, which ties the expected error kind to that argument.
 */
#include "vantrel/shell/contacts/email_invite.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "vantrel/proto/identity/invite_link.hpp"

namespace vantrel::shell {
namespace {

constexpr std::uint64_t kNow = 1'700'000'000;

std::string invite_url(std::uint64_t expires_at) {
  proto::Digest32 digest{};
  // Byte i is 7 * i + 1, so the digest starts 1, 8, 15. The address takes its fingerprint from the
  // first eight of these bytes, so address and digest agree.
  for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<std::uint8_t>(7 * i + 1);
  proto::UserAddress address{
      "ada", proto::fingerprint_from_prefix(std::span<const std::uint8_t, 8>(digest.data(), 8))};
  std::array<std::uint8_t, 16> key{};
  key.fill(0xA5);
  auto link = proto::invite_link_new(std::move(address), digest, key);
  // The expiry has to be set before the link is formatted, since the URL is all the tests hand on.
  link.expires_at = expires_at;
  return proto::format_invite_link(link, "vantrel");
}

TEST(ContactsCommandsEmailInvite, MailtoTextEscapesEveryOtherByte) {
  EXPECT_EQ(invite_mailto_text("aZ09-._~"), "aZ09-._~");
  EXPECT_EQ(invite_mailto_text("a b\n&=?/#%"), "a%20b%0A%26%3D%3F%2F%23%25");
  EXPECT_EQ(invite_mailto_text("\xC3\xA9"), "%C3%A9");
}

TEST(ContactsCommandsEmailInvite, TheLinkAndTextsAreCheckedBeforeAnythingOpens) {
  const std::string url = invite_url(kNow + 3'600);
  const auto link = email_invite_link(url, "Join me", "Line one\nline two", kNow);
  ASSERT_TRUE(link);
  EXPECT_EQ(*link, "mailto:?subject=Join%20me&body=Line%20one%0Aline%20two%0A%0A" +
                       invite_mailto_text(url) + "%0A");

  struct Case {
    const char* name;
    std::string url;
    std::string subject;
    std::string body;
    proto::ErrorKind error;
  };
  // The lengths are one over the limit, and a link whose expiry equals kNow already counts as
  // expired. The C1 string is split in two because a hex escape takes in the hex digits after it,
  // so the b would become part of \x85.
  const Case cases[] = {
      {"not a link", "https://example.test/", "s", "b", proto::ErrorKind::InvalidLink},
      {"expired link", invite_url(kNow), "s", "b", proto::ErrorKind::InvalidLink},
      {"subject of 201", url, std::string(201, 's'), "b", proto::ErrorKind::InvalidSetting},
      {"body of 2,001", url, "s", std::string(2'001, 'b'), proto::ErrorKind::InvalidSetting},
      {"tab in the body", url, "s", "a\tb", proto::ErrorKind::InvalidSetting},
      {"carriage return in the subject", url, "a\rb", "b", proto::ErrorKind::InvalidSetting},
      {"C1 control", url, "s",
       "a\xC2\x85"
       "b",
       proto::ErrorKind::InvalidSetting},
      {"not UTF-8", url, "s", "a\xFF", proto::ErrorKind::InvalidSetting},
  };
  for (const auto& c : cases) {
    const auto r = email_invite_link(c.url, c.subject, c.body, kNow);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  // The bounds count characters, not bytes.
  std::string wide;
  // 200 two-byte characters are 400 bytes, so a limit of 200 bytes would refuse this subject.
  for (int i = 0; i < 200; ++i) wide += "\xC3\xA9";
  EXPECT_TRUE(email_invite_link(url, wide, "b", kNow));
}

TEST(ContactsCommandsEmailInvite, TheRequestNoteIsCheckedBeforeSending) {
  EXPECT_TRUE(invite_note_check(""));
  EXPECT_TRUE(invite_note_check(std::string(280, 'n')));
  EXPECT_TRUE(invite_note_check("two\nlines"));
  // The note's limit counts bytes, unlike the subject's: 140 of these characters are 280 bytes and
  // pass, 141 are 282 and fail.
  std::string two_byte_140, two_byte_141;
  for (int i = 0; i < 140; ++i) two_byte_140 += "\u00e9";
  two_byte_141 = two_byte_140 + "\u00e9";
  EXPECT_TRUE(invite_note_check(two_byte_140));
  for (const std::string& bad :
       {std::string(281, 'n'), two_byte_141, std::string("tab\there"), std::string("\x7F")}) {
    const auto r = invite_note_check(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), proto::ErrorKind::InvalidSetting);
  }
}

}  // namespace
}  // namespace vantrel::shell
