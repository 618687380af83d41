/*
 * Checks the rows policy_summary produces when it explains a policy document to one member. The
 * summary takes a document and the viewer's address and answers entries of section, key and value;
 * rows_of turns these into tuples that are compared, in order, with an expected list. The first
 * test makes one small set of edits at a time to a default document, and the second fills in many
 * fields at once to fix the complete order. What a row says often depends on the viewer: legal
 * holds, archiving and sponsoring are reported as they affect that person, not name by name.
 */
#include "vantrel/crypto/org/policy_summary.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace vantrel::crypto {
namespace {
namespace policy_summary_tests {

using proto::PolicyDocument;

// Addresses in a document must match this letter for letter; the legal hold case with a capital A
// gives no row.
constexpr std::string_view kViewer = "alice-bravo-charlie";

// value() throws if the text is refused, so a bad test address cannot slip in as an empty one.
proto::AddressText addr(std::string_view s) { return proto::AddressText::copy(s).value(); }
proto::AddressList addrs(std::vector<std::string_view> v) {
  std::vector<proto::AddressText> out;
  for (auto s : v) out.push_back(addr(s));
  return proto::AddressList::from(std::move(out)).value();
}
// The caller names L, and T follows from the vector. Naming the list type also suits the optional
// fields, where an absent list and an empty one mean different things.
template <class L, class T>
L list_of(std::vector<T> v) {
  return L::from(std::move(v)).value();
}

using Row = std::tuple<std::string, std::string, std::string>;
// Tuples bring comparison and readable gtest output without asking either of PolicySummaryEntry.
std::vector<Row> rows_of(const std::vector<PolicySummaryEntry>& entries) {
  std::vector<Row> out;
  for (const auto& e : entries) out.emplace_back(e.section, e.key, e.value);
  return out;
}

// The default document has this flag on, so the row is in each expected list. Its value is 7, not
// "on".
const Row kLockRow{"security", "lock_when_out_of_date", "7"};

// The destination's fields are left blank: the summary names its kind and does not need it to be
// usable.
proto::OffsitePolicy offsite_s3(proto::AddressScope members) {
  proto::OffsitePolicy p;
  p.members = std::move(members);
  p.destination = proto::S3Destination{};
  return p;
}

TEST(PolicySummaryRows, EdgeCases) {
  struct Case {
    const char* what;
    std::function<void(PolicyDocument&)> edit;
    std::vector<Row> want;
  };
  // A default document gives a single row, so every further row comes from the edit. Settings
  // without effect stay silent, such as an archive scope while archiving is off or a theme lock
  // without a company theme. Requiring a security key implies the app lock, even though the lock's
  // own flag is not set.
  const Case cases[] = {
      {"the default document", [](PolicyDocument&) {}, {kLockRow}},
      {"archiving others only",
       [](PolicyDocument& d) {
         // Archiving covers someone else, so the viewer reads "others" instead of "you"; keep_days
         // is shown all the same.
         d.archive.enabled = true;
         d.archive.keep_days = 90;
         d.archive.scope = proto::ListedAccounts{addrs({"dave-echo-fox"})};
       },
       {{"archive", "enabled", "others"}, {"archive", "keep_days", "90"}, kLockRow}},
      {"archiving off, members listed",
       [](PolicyDocument& d) { d.archive.scope = proto::ListedAccounts{addrs({kViewer})}; },
       {kLockRow}},
      {"security key only without the lock flag",
       [](PolicyDocument& d) { d.security.app_lock_type = proto::AppLockType::SecurityKeyOnly; },
       {{"security", "app_lock", "required"},
        {"security", "app_lock_type", "security_key_only"},
        kLockRow}},
      {"an unnamed device kind, then desktop",
       [](PolicyDocument& d) {
         // 9 matches no named device kind and is shown as "other". The kinds are joined into one
         // value in the document's order.
         d.security.allowed_device_kinds =
             list_of<proto::BoundedList<proto::DeviceKind, proto::kPolicyEnumListMax>>(
                 std::vector{static_cast<proto::DeviceKind>(9), proto::DeviceKind::Desktop});
       },
       {{"security", "allowed_device_kinds", "other, desktop"}, kLockRow}},
      {"no device kind allowed",
       [](PolicyDocument& d) {
         // A list that is present but empty gives a row with an empty value; with no list, as in
         // the default document, there is no row.
         d.security.allowed_device_kinds =
             proto::BoundedList<proto::DeviceKind, proto::kPolicyEnumListMax>{};
       },
       {{"security", "allowed_device_kinds", ""}, kLockRow}},
      {"discovery off 4, 0, 4",
       [](PolicyDocument& d) {
         using M = proto::DiscoveryMethod;
         // Each method gets a row of its own, once, in a fixed order: 4, 0, 4 gives the rows for 0
         // and then 4.
         d.contacts.discovery_off = list_of<proto::BoundedList<M, proto::kPolicyEnumListMax>>(
             std::vector{M::Introductions, M::HandleLookup, M::Introductions});
       },
       {kLockRow,
        {"contacts", "discovery_off", "handle_lookup"},
        {"contacts", "discovery_off", "introductions"}}},
      {"sponsors listed without the viewer, a budget",
       [](PolicyDocument& d) {
         // The viewer may not sponsor, so neither may_sponsor nor the two-way scope is shown. The
         // budget still is.
         d.sponsored.may_sponsor = proto::ListedSponsors{addrs({"dave-echo-fox"})};
         d.sponsored.default_scope = proto::SponsorScope::TwoWay;
         d.sponsored.monthly_budget_cents = 5000;
       },
       {kLockRow, {"sponsored", "monthly_budget_cents", "5000"}}},
      {"sponsors listed with the viewer",
       [](PolicyDocument& d) {
         // Listing the viewer brings both rows in; there is no budget row because no budget is
         // set.
         d.sponsored.may_sponsor = proto::ListedSponsors{addrs({"dave-echo-fox", kViewer})};
         d.sponsored.default_scope = proto::SponsorScope::TwoWay;
       },
       {kLockRow, {"sponsored", "may_sponsor", "yes"}, {"sponsored", "default_scope", "two_way"}}},
      {"legal hold differing in letter case",
       [](PolicyDocument& d) { d.retention.legal_hold = addrs({"Alice-bravo-charlie"}); },
       {kLockRow}},
      {"legal hold naming the viewer",
       [](PolicyDocument& d) {
         // The value is "you" alone; the other address on hold is not shown to the viewer.
         d.retention.legal_hold = addrs({"x-y-z", kViewer});
       },
       {{"retention", "legal_hold", "you"}, kLockRow}},
      {"member destinations off, nothing enforced",
       [](PolicyDocument& d) { d.offsite.users_may_configure = false; },
       {kLockRow, {"offsite", "user_destinations", "off"}}},
      {"enforced for the viewer, member destinations off",
       [](PolicyDocument& d) {
         // An enforced destination that covers the viewer takes the place of the user_destinations
         // row, so switching member destinations off adds nothing here.
         d.offsite.users_may_configure = false;
         d.offsite.enforced = offsite_s3(proto::ListedAccounts{addrs({kViewer})});
         d.offsite.enforced->settings.encrypt = true;
         d.offsite.enforced->settings.delete_local_after_days = 30;
       },
       {kLockRow,
        {"offsite", "enforced", "s3"},
        {"offsite", "encrypted", "on"},
        {"offsite", "delete_local_after_days", "30"}}},
      {"enforced for others, member destinations off",
       [](PolicyDocument& d) {
         // Enforcement for someone else is not reported to the viewer, who sees only that member
         // destinations are off.
         d.offsite.users_may_configure = false;
         d.offsite.enforced = offsite_s3(proto::ListedAccounts{addrs({"dave-echo-fox"})});
       },
       {kLockRow, {"offsite", "user_destinations", "off"}}},
      {"theme locked only with a company theme",
       [](PolicyDocument& d) { d.appearance.allow_member_theme = false; },
       {kLockRow}},
      {"contacts by domain",
       [](PolicyDocument& d) {
         proto::DomainContacts dc;
         // Putting b before a shows that the domains are joined in document order, not sorted.
         dc.domains = list_of<decltype(dc.domains)>(
             std::vector{proto::BoundedString<proto::kDomainMaxLen>::copy("b.example").value(),
                         proto::BoundedString<proto::kDomainMaxLen>::copy("a.example").value()});
         d.contacts.external = dc;
       },
       {kLockRow, {"contacts", "external_domains", "b.example, a.example"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PolicyDocument d;
    c.edit(d);
    EXPECT_EQ(rows_of(policy_summary(d, kViewer)), c.want);
  }
}

TEST(PolicySummaryRows, EveryRowInItsOrder) {
  PolicyDocument d;
  d.retention.max_days = 400;
  d.retention.min_days = 30;
  d.retention.legal_hold = addrs({kViewer});
  d.retention.trash_days = 14;
  // The scope keeps its default, which includes the viewer, so the row reads "you".
  d.archive.enabled = true;
  d.archive.keep_days = 365;
  d.security.app_lock = true;
  d.security.app_lock_type = proto::AppLockType::PasswordOnly;
  d.security.max_auto_lock_minutes = 15;
  d.security.wipe_after_failed_unlocks = 10;
  d.security.block_screenshots = true;
  d.security.allowed_device_kinds =
      list_of<proto::BoundedList<proto::DeviceKind, proto::kPolicyEnumListMax>>(
          std::vector{proto::DeviceKind::Phone, proto::DeviceKind::Gateway});
  d.security.max_devices_per_user = 3;
  d.security.min_app_version = proto::AppVersion{1, 20, 300};
  d.content.blocked_types =
      list_of<proto::BoundedList<proto::AttachmentClass, proto::kPolicyEnumListMax>>(
          std::vector{proto::AttachmentClass::Script, proto::AttachmentClass::MacroOffice});
  // The largest unsigned 64-bit value, 2^64 - 1: a signed or double conversion on the way to text
  // would change its digits.
  d.content.max_attachment_bytes = 18'446'744'073'709'551'615ull;
  d.content.content_disarm = proto::ContentDisarm::Always;
  d.content.threat_intel = proto::PolicyToggle::Off;
  d.content.export_allowed = false;
  d.content.print = false;
  d.content.hide_if_forwarded_default = true;
  d.contacts.external = proto::BlockedContacts{};
  // Listed in the opposite order to the rows, which come out as nearby and then invite_links.
  d.contacts.discovery_off =
      list_of<proto::BoundedList<proto::DiscoveryMethod, proto::kPolicyEnumListMax>>(
          std::vector{proto::DiscoveryMethod::InviteLinks, proto::DiscoveryMethod::Nearby});
  // default_scope is not set, so its row shows the default, reply_only.
  d.sponsored.may_sponsor = proto::EveryoneSponsors{};
  d.sponsored.monthly_budget_cents = 100;
  // An empty theme still counts as present, and its presence is what lets the theme_locked row
  // appear.
  d.appearance.company_theme = proto::BoundedBytes<proto::kCompanyThemeMax>{};
  d.appearance.company_logo = proto::BoundedBytes<proto::kCompanyLogoMax>{};
  d.appearance.allow_member_theme = false;
  d.offsite.enforced = offsite_s3(proto::AllAccounts{});
  // Replaces the S3 destination set by offsite_s3, so the row reads "webdav".
  d.offsite.enforced->destination = proto::WebDavDestination{};
  d.offsite.enforced->settings.encrypt = true;
  d.offsite.enforced->settings.delete_local_after_days = 7;
  // Gives no row, because the enforced policy covers all accounts and so the viewer too.
  d.offsite.users_may_configure = false;
  // Rows of nothing: the signature template, device orders and the send limit.
  d.signature.locked = true;
  d.sending.max_sends_per_minute = 5;
  d.devices.revoked = list_of<proto::BoundedList<proto::DeviceId, proto::kPolicyDeviceIdsMax>>(
      std::vector{proto::DeviceId{}});

  const std::vector<Row> want = {
      {"retention", "max_days", "400"},
      {"retention", "min_days", "30"},
      {"retention", "legal_hold", "you"},
      {"retention", "trash_days", "14"},
      {"archive", "enabled", "you"},
      {"archive", "keep_days", "365"},
      {"security", "app_lock", "required"},
      {"security", "app_lock_type", "password_only"},
      {"security", "max_auto_lock_minutes", "15"},
      {"security", "wipe_after_failed_unlocks", "10"},
      {"security", "block_screenshots", "on"},
      {"security", "allowed_device_kinds", "phone, gateway"},
      {"security", "max_devices_per_user", "3"},
      {"security", "min_app_version", "1.20.300"},
      kLockRow,
      {"content", "blocked_types", "script, macro_office"},
      {"content", "max_attachment_bytes", "18446744073709551615"},
      {"content", "content_disarm", "always"},
      {"content", "threat_intel", "off"},
      {"content", "export", "off"},
      {"content", "print", "off"},
      {"content", "hide_if_forwarded_default", "on"},
      {"contacts", "external", "blocked"},
      {"contacts", "discovery_off", "nearby"},
      {"contacts", "discovery_off", "invite_links"},
      {"sponsored", "may_sponsor", "yes"},
      {"sponsored", "default_scope", "reply_only"},
      {"sponsored", "monthly_budget_cents", "100"},
      {"appearance", "company_theme", "on"},
      {"appearance", "company_logo", "on"},
      {"appearance", "theme_locked", "on"},
      {"offsite", "enforced", "webdav"},
      {"offsite", "encrypted", "on"},
      {"offsite", "delete_local_after_days", "7"},
  };
  // Compares the whole list, so a missing, extra or misplaced row fails.
  EXPECT_EQ(rows_of(policy_summary(d, kViewer)), want);
}

}  // namespace policy_summary_tests
}  // namespace
}  // namespace vantrel::crypto
