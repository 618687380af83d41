#include "vantrel/crypto/org/policy_summary.hpp"

#include <algorithm>
#include <array>
#include <variant>

namespace vantrel::crypto {

namespace {

template <class List>
bool summary_lists_viewer(const List& list, std::string_view viewer) noexcept {
  return std::any_of(list.begin(), list.end(),
                     [&](const proto::AddressText& a) { return a.view() == viewer; });
}

bool summary_scope_includes(const proto::AddressScope& scope, std::string_view viewer) noexcept {
  if (const auto* listed = std::get_if<proto::ListedAccounts>(&scope))
    return summary_lists_viewer(listed->users, viewer);
  return true;
}

template <class List, class Name>
std::string summary_joined(const List& list, Name name) {
  std::string out;
  for (const auto& e : list) {
    if (!out.empty()) out += ", ";
    out += name(e);
  }
  return out;
}

}  // namespace

std::string_view device_kind_name(proto::DeviceKind kind) noexcept {
  switch (kind) {
    case proto::DeviceKind::Desktop:
      return "desktop";
    case proto::DeviceKind::Phone:
      return "phone";
    case proto::DeviceKind::Tablet:
      return "tablet";
    case proto::DeviceKind::Node:
      return "node";
    case proto::DeviceKind::Archive:
      return "archive";
    case proto::DeviceKind::Gateway:
      return "gateway";
  }
  return "other";
}

std::string_view app_lock_type_name(proto::AppLockType type) noexcept {
  constexpr std::array<std::string_view, 4> kNames = {
      "any", "password_only", "platform_or_security_key", "security_key_only"};
  const auto i = static_cast<std::size_t>(type);
  return i < kNames.size() ? kNames[i] : "any";
}

std::string_view blocked_type_name(proto::AttachmentClass type) noexcept {
  constexpr std::array<std::string_view, 8> kNames = {
      "executable",   "script",        "shortcut",    "disk_image",
      "macro_office", "compound_file", "app_package", "archive"};
  const auto i = static_cast<std::size_t>(type);
  return i < kNames.size() ? kNames[i] : "executable";
}

std::string_view discovery_method_name(proto::DiscoveryMethod method) noexcept {
  constexpr std::array<std::string_view, 6> kNames = {
      "handle_lookup", "public_profiles", "phone_email", "nearby", "introductions", "invite_links"};
  const auto i = static_cast<std::size_t>(method);
  return i < kNames.size() ? kNames[i] : "handle_lookup";
}

std::string_view offsite_destination_name(const proto::OffsiteDestination& d) noexcept {
  constexpr std::array<std::string_view, 6> kNames = {"folder", "sharepoint", "onedrive",
                                                      "s3",     "azure_blob", "webdav"};
  return kNames[d.index()];
}

std::vector<PolicySummaryEntry> policy_summary(const proto::PolicyDocument& d,
                                               std::string_view viewer) {
  std::vector<PolicySummaryEntry> out;
  auto add = [&](std::string_view section, std::string_view key, std::string value) {
    out.push_back(PolicySummaryEntry{section, key, std::move(value)});
  };
  auto number = [](auto n) { return std::to_string(n); };

  const auto& ret = d.retention;
  if (ret.max_days) add("retention", "max_days", number(*ret.max_days));
  if (ret.min_days) add("retention", "min_days", number(*ret.min_days));
  if (summary_lists_viewer(ret.legal_hold, viewer)) add("retention", "legal_hold", "you");
  if (ret.trash_days) add("retention", "trash_days", number(*ret.trash_days));

  const auto& archive = d.archive;
  if (archive.enabled) {
    add("archive", "enabled", summary_scope_includes(archive.scope, viewer) ? "you" : "others");
    add("archive", "keep_days", number(archive.keep_days));
  }

  const auto& sec = d.security;
  const bool any_type = sec.app_lock_type == proto::AppLockType::Any;
  if (sec.app_lock || sec.max_auto_lock_minutes || !any_type) {
    add("security", "app_lock", "required");
    if (!any_type)
      add("security", "app_lock_type", std::string(app_lock_type_name(sec.app_lock_type)));
    if (sec.max_auto_lock_minutes)
      add("security", "max_auto_lock_minutes", number(*sec.max_auto_lock_minutes));
  }
  if (sec.wipe_after_failed_unlocks)
    add("security", "wipe_after_failed_unlocks", number(unsigned{*sec.wipe_after_failed_unlocks}));
  if (sec.block_screenshots) add("security", "block_screenshots", "on");
  if (sec.allowed_device_kinds) {
    add("security", "allowed_device_kinds",
        summary_joined(*sec.allowed_device_kinds,
                       [](proto::DeviceKind k) { return std::string(device_kind_name(k)); }));
  }
  if (sec.max_devices_per_user)
    add("security", "max_devices_per_user", number(unsigned{*sec.max_devices_per_user}));
  if (sec.min_app_version) {
    const auto& v = *sec.min_app_version;
    add("security", "min_app_version",
        number(v.major) + "." + number(v.minor) + "." + number(v.patch));
  }
  if (sec.lock_when_out_of_date) add("security", "lock_when_out_of_date", "7");

  const auto& content = d.content;
  if (!content.blocked_types.empty()) {
    add("content", "blocked_types",
        summary_joined(content.blocked_types,
                       [](proto::AttachmentClass t) { return std::string(blocked_type_name(t)); }));
  }
  if (content.max_attachment_bytes)
    add("content", "max_attachment_bytes", number(*content.max_attachment_bytes));
  if (content.content_disarm == proto::ContentDisarm::Always)
    add("content", "content_disarm", "always");
  if (content.threat_intel != proto::PolicyToggle::Unset)
    add("content", "threat_intel", content.threat_intel == proto::PolicyToggle::On ? "on" : "off");
  if (!content.export_allowed) add("content", "export", "off");
  if (!content.print) add("content", "print", "off");
  if (content.hide_if_forwarded_default) add("content", "hide_if_forwarded_default", "on");

  const auto& contacts = d.contacts;
  if (std::holds_alternative<proto::BlockedContacts>(contacts.external)) {
    add("contacts", "external", "blocked");
  } else if (const auto* domains = std::get_if<proto::DomainContacts>(&contacts.external)) {
    add("contacts", "external_domains",
        summary_joined(domains->domains, [](const auto& dom) { return std::string(dom.view()); }));
  }
  // In index order, each method once, whatever the list's order and repeats.
  for (std::uint8_t m = 0; m <= static_cast<std::uint8_t>(proto::DiscoveryMethod::InviteLinks);
       ++m) {
    const auto method = static_cast<proto::DiscoveryMethod>(m);
    const auto& off = contacts.discovery_off;
    if (std::find(off.begin(), off.end(), method) != off.end())
      add("contacts", "discovery_off", std::string(discovery_method_name(method)));
  }

  const auto& sp = d.sponsored;
  bool may_sponsor = std::holds_alternative<proto::EveryoneSponsors>(sp.may_sponsor);
  if (const auto* listed = std::get_if<proto::ListedSponsors>(&sp.may_sponsor))
    may_sponsor = summary_lists_viewer(listed->users, viewer);
  if (may_sponsor) {
    add("sponsored", "may_sponsor", "yes");
    add("sponsored", "default_scope",
        sp.default_scope == proto::SponsorScope::TwoWay ? "two_way" : "reply_only");
  }
  if (sp.monthly_budget_cents)
    add("sponsored", "monthly_budget_cents", number(*sp.monthly_budget_cents));

  const auto& app = d.appearance;
  if (app.company_theme) add("appearance", "company_theme", "on");
  if (app.company_logo) add("appearance", "company_logo", "on");
  if (app.theme_locked()) add("appearance", "theme_locked", "on");

  const auto& offsite = d.offsite;
  if (offsite.enforced && summary_scope_includes(offsite.enforced->members, viewer)) {
    const auto& enforced = *offsite.enforced;
    add("offsite", "enforced", std::string(offsite_destination_name(enforced.destination)));
    if (enforced.settings.encrypt) add("offsite", "encrypted", "on");
    if (enforced.settings.delete_local_after_days)
      add("offsite", "delete_local_after_days", number(*enforced.settings.delete_local_after_days));
  } else if (!offsite.users_may_configure) {
    add("offsite", "user_destinations", "off");
  }
  return out;
}

}  // namespace vantrel::crypto
