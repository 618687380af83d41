/*
 * Pins how discovery settings decide which kinds of request are let in, along with the checks on
 * the section's profile text and on region codes. Each test walks a table of cases through one
 * function and compares both success and the exact error: DiscoveryOff for a refused kind,
 * InvalidSettings for a bad section, InvalidSetting for a bad region code. The first test then
 * repeats the decision through a SettingsService, so that reading the section out of the settings
 * is covered too.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "vantrel/api/requests/discovery.hpp"

namespace vantrel::api::requests {
namespace {

TEST(RequestIntakeDiscovery, EachKindNeedsItsSwitch) {
  proto::Discovery off;
  proto::Discovery links;
  links.invite_links = true;
  proto::Discovery intros;
  intros.introductions = true;
  struct Case {
    const proto::Discovery* discovery;
    RequestKind kind;
    bool allowed;
  };
  // ProofOfWork passes with both switches off, and InviteAccept follows invite_links just as
  // Invite does. One switch does not stand in for the other: links refuses Introduction and intros
  // refuses Invite.
  const Case cases[] = {
      {&off, RequestKind::Invite, false},         {&off, RequestKind::Introduction, false},
      {&off, RequestKind::ProofOfWork, true},     {&off, RequestKind::InviteAccept, false},
      {&links, RequestKind::Invite, true},        {&links, RequestKind::InviteAccept, true},
      {&links, RequestKind::Introduction, false}, {&intros, RequestKind::Introduction, true},
      {&intros, RequestKind::Invite, false},
  };
  for (const auto& c : cases) {
    const auto r = discovery_allowed(*c.discovery, c.kind);
    EXPECT_EQ(r.has_value(), c.allowed) << static_cast<int>(c.kind);
    if (!r) {
      EXPECT_EQ(r.error(), proto::ErrorKind::DiscoveryOff);
    }
  }
  // Through the session's settings.
  proto::AppSettings settings;
  settings.sections.discovery = links;
  SettingsService service(settings);
  EXPECT_EQ(requests_setting_read(service), links);
  EXPECT_TRUE(discovery_allowed(service, RequestKind::InviteAccept));
  EXPECT_FALSE(discovery_allowed(service, RequestKind::Introduction));
}

TEST(RequestIntakeDiscovery, SectionCheckCountsCharacters) {
  std::string e64;
  // This character takes two bytes in UTF-8, so e64 is 64 characters in 128 bytes. A limit counted
  // in bytes would refuse it.
  for (int i = 0; i < 64; ++i) e64 += "\xC3\xA9";
  struct Case {
    const char* name;
    std::string profile_name;
    std::string profile_org;
    bool public_profile;
    bool ok;
  };
  const Case cases[] = {
      {"64 two-byte characters", e64, e64, true, true},
      {"65 characters", e64 + "a", "", false, false},
      {"organisation of 65", "Ada", e64 + "a", false, false},
      {"public with a blank name", "   ", "", true, false},
      {"private with a blank name", "   ", "", false, true},
  };
  for (const auto& c : cases) {
    proto::Discovery d;
    d.profile_name = c.profile_name;
    d.profile_org = c.profile_org;
    d.public_profile = c.public_profile;
    const auto r = discovery_section_check(d);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (!r) {
      EXPECT_EQ(r.error(), proto::ErrorKind::InvalidSettings) << c.name;
    }
  }
}

TEST(RequestIntakeDiscovery, RegionCodes) {
  using R = std::optional<std::string>;
  struct Case {
    R in;
    // An outer value holding an empty R means success with no region, which is what a blank string
    // gives.
    std::optional<R> out;  // none: invalid_setting
  };
  const Case cases[] = {
      {std::nullopt, R{}},
      {"", R{}},
      {"  \t", R{}},
      {" uk ", R("GB")},
      {"de", R("DE")},
      {"Fr", R("FR")},
      {"usa", std::nullopt},
      {"a1", std::nullopt},
      {"\xC3\xA9", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto r = region_code_normalize(c.in);
    if (c.out) {
      ASSERT_TRUE(r) << c.in.value_or("<none>");
      EXPECT_EQ(*r, *c.out);
    } else {
      // Reading c.in needs a value here; it has one because the row without input expects success.
      ASSERT_FALSE(r) << *c.in;
      EXPECT_EQ(r.error(), proto::ErrorKind::InvalidSetting);
    }
  }
}

}  // namespace
}  // namespace vantrel::api::requests
