/*
 * Checks the small functions that answer questions from policy sections, mostly with tables of
 * inputs and expected answers. Each case fills in a section, leaves its other fields at their
 * defaults and calls one reader, so the defaults are tested as well. Several checks return a
 * number instead of a bool: 255 where the change is allowed and 48 where the policy forbids it.
 * The last test ties 48 and the two codes for apply errors to their public names.
 */
#include "vantrel/crypto/org/policy_readers.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vantrel::crypto {
namespace {
namespace policy_readers_tests {

using proto::AppVersion;
using proto::PolicyDocument;

// Every text must be a valid address, since value() throws on a refused one.
proto::AddressList user_list(std::vector<std::string_view> v) {
  std::vector<proto::AddressText> out;
  for (auto s : v) out.push_back(proto::AddressText::copy(s).value());
  return proto::AddressList::from(std::move(out)).value();
}

// Zero hours is read as a full day, 86'400 seconds. The largest setting gives 65'535 * 3'600 =
// 235'926'000, so the product must not be computed in 16 bits.
TEST(PolicyReadersArchive, ConfirmSecondsAndMembers) {
  const std::pair<std::uint16_t, std::uint64_t> hours[] = {
      {0, 86'400}, {1, 3'600}, {168, 604'800}, {65'535, 235'926'000}};
  for (auto [h, seconds] : hours) {
    proto::ArchiveSection a;
    a.confirm_within_hours = h;
    EXPECT_EQ(archive_confirm_seconds(a), seconds) << h;
  }
  struct Case {
    const char* what;
    bool enabled;
    bool listed;
    const char* viewer;
    bool applies;
  };
  // A listed scope matches the viewer exactly, including letter case, and being listed means
  // nothing while the archive is off.
  const Case cases[] = {
      {"off, listed viewer", false, true, "ann-bo-cy", false},
      {"on, every member", true, false, "anyone-at-all", true},
      {"on, listed viewer", true, true, "ann-bo-cy", true},
      {"on, another viewer", true, true, "dee-eve-fay", false},
      {"on, viewer in other case", true, true, "Ann-bo-cy", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    proto::ArchiveSection a;
    a.enabled = c.enabled;
    // Rows without a list keep the default scope, which covers every member.
    if (c.listed) a.scope = proto::ListedAccounts{user_list({"ann-bo-cy"})};
    EXPECT_EQ(archive_applies_to(a, c.viewer), c.applies);
  }
  proto::RetentionSection r;
  r.max_days = 30;
  // 30 days become 30 * 86'400 = 2'592'000 seconds, and an unset minimum stays unset rather than
  // becoming zero.
  EXPECT_EQ(retention_view(r, "ann-bo-cy"),
            (RetentionView{std::nullopt, 2'592'000, std::nullopt, false}));
  // The largest 32-bit day count: its seconds need 64 bits. It is also above max_days, and both
  // values are still reported unchanged.
  r.min_days = 4'294'967'295u;
  r.legal_hold = user_list({"ann-bo-cy"});
  EXPECT_EQ(retention_view(r, "ann-bo-cy"),
            (RetentionView{4'294'967'295ull * 86'400, 2'592'000, std::nullopt, true}));
}

// An auto-lock delay of 0 means that the app never locks by itself. It is therefore refused when
// there is a maximum, a required lock or a key-only type, although 0 is numerically below any
// maximum.
TEST(PolicyReadersLock, LockChangesAndUnlockMethods) {
  using proto::AppLockType;
  struct Case {
    const char* what;
    AppLockType type;
    bool require;
    std::optional<std::uint16_t> max_minutes;
    LockMethod method;
    std::uint16_t minutes;
    std::uint8_t want;
  };
  // The maximum is inclusive: with 10 set, a delay of 10 passes and 11 is refused. Without a
  // maximum, even 65'535 passes.
  const Case cases[] = {
      {"PIN under password only, allowed delay", AppLockType::PasswordOnly, false, 10,
       LockMethod::Pin, 5, 48},
      {"password under password only", AppLockType::PasswordOnly, false, 10, LockMethod::Password,
       5, 255},
      {"at the maximum", AppLockType::Any, false, 10, LockMethod::Pin, 10, 255},
      {"over the maximum", AppLockType::Any, false, 10, LockMethod::Pin, 11, 48},
      {"no auto-lock with a maximum", AppLockType::Any, false, 10, LockMethod::Pin, 0, 48},
      {"no auto-lock, lock required", AppLockType::Any, true, std::nullopt, LockMethod::Pin, 0, 48},
      {"no auto-lock under a key type", AppLockType::SecurityKeyOnly, false, std::nullopt,
       LockMethod::Password, 0, 48},
      {"no auto-lock, nothing required", AppLockType::Any, false, std::nullopt, LockMethod::Pin, 0,
       255},
      {"any delay without a maximum", AppLockType::Any, true, std::nullopt, LockMethod::Pin, 65'535,
       255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    proto::SecuritySection s;
    s.app_lock_type = c.type;
    s.app_lock = c.require;
    s.max_auto_lock_minutes = c.max_minutes;
    EXPECT_EQ(check_lock_change(s, c.method, c.minutes), c.want);
  }
  // The same section is changed step by step, so each pair of checks sees the lock type set just
  // above it.
  proto::SecuritySection s;
  EXPECT_TRUE(pin_allowed(s, true));
  EXPECT_TRUE(non_key_unlock_allowed(s));
  s.app_lock_type = proto::AppLockType::SecurityKeyOnly;
  EXPECT_TRUE(pin_allowed(s, true));
  EXPECT_FALSE(non_key_unlock_allowed(s));
  s.app_lock_type = proto::AppLockType::PasswordOnly;
  EXPECT_FALSE(pin_allowed(s, true));
  // The password-only type refuses a PIN only when the second argument is true.
  EXPECT_TRUE(pin_allowed(s, false));
}

// The check asks whether there is room for one more device, so it refuses once the counted devices
// reach the maximum. Desktop and archive count as 1 of 2 and pass; desktop and phone count as 2
// and don't.
TEST(PolicyReadersDevices, LimitCountsAllButArchiveDevices) {
  using K = proto::DeviceKind;
  struct Case {
    const char* what;
    std::optional<std::uint8_t> max;
    std::vector<K> kinds;
    std::uint8_t want;
  };
  const Case cases[] = {
      {"2 with desktop and archive", 2, {K::Desktop, K::Archive}, 255},
      {"2 with desktop and phone", 2, {K::Desktop, K::Phone}, 48},
      {"an unnamed kind counts", 2, {K::Desktop, static_cast<K>(9)}, 48},
      {"no maximum", std::nullopt, {K::Desktop, K::Phone, K::Tablet}, 255},
      {"1 with only archives", 1, {K::Archive, K::Archive}, 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    proto::SecuritySection s;
    s.max_devices_per_user = c.max;
    EXPECT_EQ(check_device_limit(s, c.kinds), c.want);
  }
}

// The contact's own organisation is let in before the rule is looked at. A domain list needs a
// peer with an organisation as well as an exact match, so a listed domain alone is not enough.
TEST(PolicyReadersContacts, ExternalRulesAndDiscovery) {
  proto::OrgId own;
  own.fill(1);
  proto::OrgId other;
  other.fill(2);
  proto::DomainContacts domains;
  domains.domains =
      decltype(domains.domains)::from(
          {proto::BoundedString<proto::kDomainMaxLen>::copy("partner.example").value()})
          .value();
  struct Case {
    const char* what;
    proto::ExternalContacts rule;
    std::optional<proto::OrgId> peer;
    const char* domain;
    bool allowed;
  };
  const Case cases[] = {
      {"own organisation while blocked", proto::BlockedContacts{}, own, "x.example", true},
      {"another organisation while blocked", proto::BlockedContacts{}, other, "x.example", false},
      {"any", proto::AnyContacts{}, std::nullopt, "", true},
      {"a listed domain", domains, other, "partner.example", true},
      {"a listed domain in other case", domains, other, "Partner.example", false},
      {"an unlisted domain", domains, other, "x.example", false},
      {"no organisation under a list", domains, std::nullopt, "partner.example", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    proto::ContactsSection s;
    s.external = c.rule;
    EXPECT_EQ(contact_allowed(s, own, c.peer, c.domain), c.allowed);
  }
  proto::ContactsSection s;
  s.discovery_off = decltype(s.discovery_off)::from({proto::DiscoveryMethod::Nearby}).value();
  // Method 3 is the Nearby entry put in the list above; methods that are not listed stay allowed.
  EXPECT_EQ(check_discovery_method(s, 3), 48);
  EXPECT_EQ(check_discovery_method(s, 0), 255);
  // Answers the opposite question: true for a method that is not in the switched-off list.
  EXPECT_FALSE(policy_list_lacks(s, 3));
  EXPECT_TRUE(policy_list_lacks(s, 5));
}

TEST(PolicyReadersContent, SizesTogglesAndFlags) {
  proto::ContentSection c;
  // No maximum is set yet, so even the largest 64-bit size passes.
  EXPECT_TRUE(attachment_size_allowed(c, UINT64_MAX));
  c.max_attachment_bytes = 1'000;
  EXPECT_TRUE(attachment_size_allowed(c, 1'000));
  EXPECT_FALSE(attachment_size_allowed(c, 1'001));
  // Each row gives the policy's toggle, the member's own choice, the result and whether the policy
  // leaves it open. On and Off override the member; Unset passes the choice through.
  const std::tuple<proto::PolicyToggle, bool, bool, bool> toggles[] = {
      {proto::PolicyToggle::Unset, true, true, true},
      {proto::PolicyToggle::Unset, false, false, true},
      {proto::PolicyToggle::On, false, true, false},
      {proto::PolicyToggle::Off, true, false, false},
  };
  for (auto [toggle, own, want, unset] : toggles) {
    c.threat_intel = toggle;
    EXPECT_EQ(policy_toggle(c, own), want);
    EXPECT_EQ(policy_toggle_unset(c), unset);
  }
  PolicyDocument d;
  EXPECT_TRUE(member_theme_allowed(d));
  d.appearance.allow_member_theme = false;
  EXPECT_TRUE(member_theme_allowed(d));  // no company theme set
  // A theme that is present counts as set even with no bytes in it, and only then does the member
  // switch take effect.
  d.appearance.company_theme = proto::BoundedBytes<proto::kCompanyThemeMax>{};
  EXPECT_FALSE(member_theme_allowed(d));
  // Only the appearance section was changed above, so these check the defaults of the other
  // settings.
  EXPECT_TRUE(allow_print(d));
  EXPECT_TRUE(allow_export(d));
  EXPECT_FALSE(block_screenshots(d));
  EXPECT_FALSE(hide_if_forwarded_default(d));
  EXPECT_FALSE(content_disarm_always(d.content));
}

// A suffix after - or + is dropped, but the core must be exactly three numbers, each at most
// 65'535. Leading zeros are accepted; signs, spaces and empty parts are not.
TEST(PolicyReadersText, VersionsAndLockTypeNames) {
  const std::pair<const char*, std::optional<AppVersion>> versions[] = {
      {"1.2.3-beta.4", AppVersion{1, 2, 3}},
      {"01.2.3", AppVersion{1, 2, 3}},
      {"1.2.3+build.7", AppVersion{1, 2, 3}},
      {"0.0.65535", AppVersion{0, 0, 65'535}},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"+1.2.3", std::nullopt},
      {"1.2.65536", std::nullopt},
      {"1..3", std::nullopt},
      {"1.2.3 ", std::nullopt},
      {"1.-2.3", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : versions) EXPECT_EQ(parse_app_version(text), want) << text;
  // The build's own version text must parse, or value() throws and the test fails.
  EXPECT_EQ(running_app_version(), parse_app_version(proto::kAppVersionText).value());

  EXPECT_EQ(parse_app_lock_type("any"), proto::AppLockType::Any);
  EXPECT_EQ(parse_app_lock_type("platform_or_security_key"),
            proto::AppLockType::PlatformOrSecurityKey);
  // Lock type names match exactly, with no folding of case or trimming of spaces.
  EXPECT_EQ(parse_app_lock_type("Any"), std::nullopt);
  EXPECT_EQ(parse_app_lock_type("any "), std::nullopt);
  EXPECT_EQ(app_lock_type_name(proto::AppLockType::SecurityKeyOnly), "security_key_only");
}

// Walks the codes 0 to 11. A failure to encode is the program's own fault and maps to 17,
// internal; the other kinds in the range say that the bundle was refused and map to 49.
TEST(PolicyReadersErrors, ApplyErrorKinds) {
  for (std::uint8_t code = 0; code <= 11; ++code) {
    const auto kind = static_cast<PolicyErrorKind>(code);
    EXPECT_EQ(policy_apply_error_kind(PolicyError::of(kind)),
              kind == PolicyErrorKind::EncodeFailed ? 17 : 49)
        << int(code);
  }
  // Callers see these names rather than the numbers, so a renumbered error kind would show up
  // here.
  EXPECT_EQ(proto::error_code(static_cast<proto::ErrorKind>(48)), "policy_restricted");
  EXPECT_EQ(proto::error_code(static_cast<proto::ErrorKind>(49)), "policy_rejected");
  EXPECT_EQ(proto::error_code(static_cast<proto::ErrorKind>(17)), "internal");
}

}  // namespace policy_readers_tests
}  // namespace
}  // namespace vantrel::crypto
