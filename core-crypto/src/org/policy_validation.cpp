#include "vantrel/crypto/org/policy_validation.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>
#include <variant>

#include "vantrel/crypto/org/archive.hpp"
#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/identity/user_address.hpp"
#include "vantrel/proto/org/offsite_rows.hpp"
#include "vantrel/proto/text/mail_address.hpp"
#include "vantrel/proto/text/url.hpp"

namespace vantrel::crypto {
namespace {

constexpr std::uint32_t kDaysMax = 36'500;
constexpr std::uint64_t kAttachmentMax = 2'147'483'648ULL;
constexpr std::size_t kMemberDetailsBytesMax = 163'840;

PolicyCheck fail(std::string_view name) { return std::unexpected(PolicyError::invalid(name)); }

bool within(std::uint64_t v, std::uint64_t lo, std::uint64_t hi) noexcept {
  return v >= lo && v <= hi;
}

// A code point below U+0020 or from U+007F to U+009F, in valid UTF-8 (C1 controls are C2 80..9F).
bool has_control(std::string_view s) noexcept {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7F) return true;
    if (b == 0xC2 && i + 1 < s.size()) {
      const auto n = static_cast<unsigned char>(s[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return true;
    }
  }
  return false;
}

bool has_white_space(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = 1;
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0xF0) {
      len = 4;
    } else if (b >= 0xE0) {
      len = 3;
    } else if (b >= 0xC0) {
      len = 2;
    }
    const auto cp = s.substr(i, len);
    if (proto::trim_white_space(cp).empty()) return true;
    i += cp.size();
  }
  return false;
}

bool trimmed_empty(std::string_view s) noexcept { return proto::trim_white_space(s).empty(); }

bool ascii_of(std::string_view s, std::string_view extra) noexcept {
  for (char c : s) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && extra.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// A folder inside a destination, or a key or blob prefix: no control character, no backslash,
// and no "." or ".." segment. Empty segments and the empty text are allowed.
bool relative_path_ok(std::string_view s) noexcept {
  if (has_control(s) || s.find('\\') != std::string_view::npos) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = s.find('/', start);
    const auto seg = s.substr(start, slash == std::string_view::npos ? s.npos : slash - start);
    if (seg == "." || seg == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// An absolute https URL, or http to this machine; a host, and no credentials, query or fragment.
bool destination_url_ok(std::string_view s) {
  if (has_control(s) || has_white_space(s)) return false;
  auto url = proto::Url::parse(s);
  if (!url) return false;
  const std::string_view host = url->hostname();
  if (url->scheme() != "https") {
    const bool loopback = host == "localhost" || host == "127.0.0.1" || host == "[::1]";
    if (url->scheme() != "http" || !loopback) return false;
  }
  return !host.empty() && url->username().empty() && url->password().empty() &&
         !url->query().has_value() && !url->fragment().has_value();
}

template <class List>
bool has_repeat(const List& list) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    for (std::size_t j = i + 1; j < list.size(); ++j) {
      if (list[i] == list[j]) return true;
    }
  }
  return false;
}

bool canonical_user_address(std::string_view text) {
  auto parsed = proto::parse_user_address(text);
  return parsed && proto::fmt_user_address(*parsed) == text;
}

bool detail_text_ok(std::string_view s) noexcept {
  return !has_control(s) && proto::trim_white_space(s).size() == s.size();
}

PolicyCheck check_members(const proto::SignatureTemplateSection& section) {
  std::size_t total = 0;
  const auto& members = section.members;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const proto::MemberDetails& m = members[i];
    if (!canonical_user_address(m.user_id.view())) return fail("member signature details");
    for (std::size_t j = i + 1; j < members.size(); ++j) {
      if (members[j].user_id == m.user_id) return fail("member signature details");
    }
    const std::string_view texts[] = {m.name.view(), m.title.view(), m.department.view(),
                                      m.phone.view(), m.mobile.view()};
    bool any = false;
    for (auto t : texts) {
      any = any || !t.empty();
      if (!detail_text_ok(t)) return fail("member signature details");
      total = t.size() > std::numeric_limits<std::size_t>::max() - total
                  ? std::numeric_limits<std::size_t>::max()
                  : total + t.size();
    }
    if (!any) return fail("member signature details");
  }
  if (total > kMemberDetailsBytesMax) return fail("member signature details");
  return {};
}

}  // namespace

PolicyCheck check_user_addresses(std::span<const proto::AddressText> users) {
  for (const auto& u : users) {
    if (!canonical_user_address(u.view())) return fail("user id");
  }
  return {};
}

PolicyCheck offsite_destination_valid(const proto::OffsiteDestination& destination) {
  return std::visit(
      [](const auto& d) -> PolicyCheck {
        using D = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<D, proto::FolderDestination>) {
          if (trimmed_empty(d.path.view()) || has_control(d.path.view())) {
            return fail("offsite folder");
          }
        } else if constexpr (std::is_same_v<D, proto::SharePointDestination>) {
          if (!destination_url_ok(d.site_url.view()) || has_control(d.library.view()) ||
              !relative_path_ok(d.path.view())) {
            return fail("offsite sharepoint");
          }
        } else if constexpr (std::is_same_v<D, proto::OneDriveDestination>) {
          if (!relative_path_ok(d.path.view())) return fail("offsite onedrive");
        } else if constexpr (std::is_same_v<D, proto::S3Destination>) {
          if (d.bucket.empty() || !ascii_of(d.bucket.view(), "-._") || d.region.empty() ||
              !ascii_of(d.region.view(), "-") || !destination_url_ok(d.endpoint.view()) ||
              !relative_path_ok(d.prefix.view())) {
            return fail("offsite s3");
          }
        } else if constexpr (std::is_same_v<D, proto::AzureBlobDestination>) {
          if (!destination_url_ok(d.container_url.view()) || !relative_path_ok(d.prefix.view())) {
            return fail("offsite azure blob");
          }
        } else {
          static_assert(std::is_same_v<D, proto::WebDavDestination>);
          if (!destination_url_ok(d.url.view()) || has_control(d.username.view()) ||
              d.username.view().find(':') != std::string_view::npos) {
            return fail("offsite webdav");
          }
        }
        return {};
      },
      destination);
}

PolicyCheck entra_app_check(const proto::EntraApp& app) {
  if (app.tenant.empty() || app.client_id.empty() || !ascii_of(app.tenant.view(), "-._") ||
      !ascii_of(app.client_id.view(), "-._")) {
    return fail("entra app");
  }
  return {};
}

PolicyCheck offsite_rule_check(const proto::OffsiteRule& rule) {
  if (!rule.sent && !rule.received) return fail("offsite rule copies nothing");
  const auto names_ok = [](const proto::RuleNames& names) {
    if (names.empty()) return false;
    for (const auto& n : names) {
      if (trimmed_empty(n.view()) || has_control(n.view())) return false;
    }
    return true;
  };
  if (const auto* f = std::get_if<proto::FolderSelection>(&rule.select)) {
    if (!names_ok(f->names)) return fail("offsite rule names");
  } else if (const auto* l = std::get_if<proto::LabelSelection>(&rule.select)) {
    if (!names_ok(l->names)) return fail("offsite rule names");
  } else if (const auto* s = std::get_if<proto::SenderSelection>(&rule.select)) {
    if (s->user_ids.empty()) return fail("offsite rule senders");
    return check_user_addresses(s->user_ids.items());
  }
  return {};
}

bool destination_needs_entra(const proto::OffsiteDestination& destination) noexcept {
  if (std::holds_alternative<proto::SharePointDestination>(destination) ||
      std::holds_alternative<proto::OneDriveDestination>(destination)) {
    return true;
  }
  const auto* azure = std::get_if<proto::AzureBlobDestination>(&destination);
  return azure != nullptr && azure->auth == proto::AzureAuth::Entra;
}

PolicyCheck offsite_policy_check(const proto::OffsiteSection& section, bool archive_key_present) {
  if (!section.enforced) return {};
  const proto::OffsitePolicy& p = *section.enforced;
  if (const auto* listed = std::get_if<proto::ListedAccounts>(&p.members)) {
    if (auto c = check_user_addresses(listed->users.items()); !c) return c;
  }
  if (auto c = offsite_destination_valid(p.destination); !c) return c;
  const proto::OffsiteSettings& s = p.settings;
  if (s.entra) {
    if (auto c = entra_app_check(*s.entra); !c) return c;
  } else if (destination_needs_entra(p.destination)) {
    return fail("offsite needs an entra app");
  }
  if (s.rules.empty()) return fail("offsite rules");
  for (const auto& rule : s.rules) {
    if (auto c = offsite_rule_check(rule); !c) return c;
  }
  if (s.encrypt && !archive_key_present) return fail("offsite encryption needs the archive key");
  if (s.delete_local_after_days && !within(*s.delete_local_after_days, 1, kDaysMax)) {
    return fail("offsite delete days");
  }
  return {};
}

bool signature_image_name_ok(std::string_view name) noexcept {
  constexpr std::string_view prefix = "org-";
  if (name.size() < 9 || !name.starts_with(prefix)) return false;
  if (!name.ends_with(".png") && !name.ends_with(".jpg")) return false;
  for (char c : name.substr(prefix.size(), name.size() - prefix.size() - 4)) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

PolicyCheck signature_template_validate(const proto::SignatureTemplateSection& section) {
  const auto text_ok = [](std::string_view t) {
    return !trimmed_empty(t) && t.find('\0') == std::string_view::npos;
  };
  if (section.html && !text_ok(section.html->view())) return fail("signature template");
  if (section.disclaimer && !text_ok(section.disclaimer->view())) return fail("disclaimer");
  if (!section.html && (section.locked || section.on_replies)) return fail("signature template");
  if (!section.disclaimer && section.disclaimer_external_only) return fail("disclaimer");
  const auto& images = section.images;
  for (std::size_t i = 0; i < images.size(); ++i) {
    if (!signature_image_name_ok(images[i].cid.view()) || images[i].data.empty()) {
      return fail("signature image");
    }
    for (std::size_t j = i + 1; j < images.size(); ++j) {
      if (images[j].cid == images[i].cid) return fail("signature image");
    }
  }
  return check_members(section);
}

PolicyCheck validate_policy(const proto::PolicyDocument& d) {
  const auto& ret = d.retention;
  for (const auto& days : {ret.max_days, ret.min_days, ret.trash_days}) {
    if (days && !within(*days, 1, kDaysMax)) return fail("retention days");
  }
  if (ret.max_days && ret.min_days && *ret.min_days > *ret.max_days) {
    return fail("minimum retention above maximum");
  }
  if (auto c = check_user_addresses(ret.legal_hold.items()); !c) return c;

  const auto& archive = d.archive;
  if (const auto* listed = std::get_if<proto::ListedAccounts>(&archive.scope)) {
    if (auto c = check_user_addresses(listed->users.items()); !c) return c;
  }
  if (archive.enabled && !within(archive.keep_days, 1, kDaysMax)) {
    return fail("archive keep days");
  }
  if (archive.confirm_within_hours > 168) return fail("archive confirmation hours");
  if (archive.node && !verify_archive_node_card(*archive.node)) return fail("archive node card");

  const auto& sec = d.security;
  if (sec.max_auto_lock_minutes && *sec.max_auto_lock_minutes == 0) {
    return fail("auto-lock minutes");
  }
  if (sec.wipe_after_failed_unlocks && !within(*sec.wipe_after_failed_unlocks, 3, 100)) {
    return fail("wipe attempts");
  }
  if (sec.max_devices_per_user && !within(*sec.max_devices_per_user, 1, 16)) {
    return fail("devices per user");
  }
  if (sec.allowed_device_kinds &&
      (sec.allowed_device_kinds->empty() || has_repeat(*sec.allowed_device_kinds))) {
    return fail("device kinds");
  }

  const auto& content = d.content;
  if (has_repeat(content.blocked_types)) return fail("blocked types");
  if (content.max_attachment_bytes && !within(*content.max_attachment_bytes, 1, kAttachmentMax)) {
    return fail("attachment limit");
  }

  if (const auto* listed = std::get_if<proto::DomainContacts>(&d.contacts.external)) {
    for (const auto& domain : listed->domains) {
      auto normal = proto::normalize_domain(domain.view());
      if (!normal || *normal != domain.view()) return fail("domain");
    }
  }
  if (has_repeat(d.contacts.discovery_off)) return fail("discovery methods");
  if (const auto* listed = std::get_if<proto::ListedSponsors>(&d.sponsored.may_sponsor)) {
    if (auto c = check_user_addresses(listed->users.items()); !c) return c;
  }

  if (auto c = offsite_policy_check(d.offsite, archive.node.has_value()); !c) return c;
  if (d.sending.max_sends_per_minute && !within(*d.sending.max_sends_per_minute, 1, 100)) {
    return fail("sends per minute");
  }
  return signature_template_validate(d.signature);
}

proto::OffsiteSection offsite_policy_default() { return proto::OffsiteSection{}; }

proto::OffsiteRule offsite_rule_default() {
  proto::OffsiteRule rule;
  rule.select = proto::AllItems{};
  rule.sent = true;
  rule.received = true;
  rule.attachments = true;
  return rule;
}

std::string_view offsite_path_template() noexcept { return proto::kDefaultPathTemplate; }

std::optional<proto::OffsitePolicy> offsite_policy_for_member(const proto::OffsiteSection& section,
                                                              std::string_view user_id) {
  if (!section.enforced) return std::nullopt;
  const auto* listed = std::get_if<proto::ListedAccounts>(&section.enforced->members);
  if (listed == nullptr) return section.enforced;
  for (const auto& u : listed->users) {
    if (u.view() == user_id) return section.enforced;
  }
  return std::nullopt;
}

}  // namespace vantrel::crypto
