/*
 * Translates org records, policy documents and compliance reports into flat view types, and folds
 * an edited policy form back into a document. basic_policies_of and apply_basic_policies are a
 * pair: the first shows a reduced form of a document, the second copies the stored document and
 * lays the form over it, keeping stored details the form cannot express. org_admin_view assembles
 * its result from the smaller builders for members, admins, pending changes and policy. Bad form
 * input comes back as an error through std::expected, and the stored document passed in is not
 * modified.
 */
#include "vantrel/ipc/org/org.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "vantrel/crypto/org/policy_readers.hpp"
#include "vantrel/crypto/org/policy_summary.hpp"
#include "vantrel/proto/encoding/enum_names.hpp"
#include "vantrel/proto/text/id_text.hpp"

namespace vantrel::ipc {
namespace {

using proto::ErrorKind;

// A name's position is its AttachmentClass number, because apply_basic_policies casts the index
// back to the enum: "script" at index 1 becomes class 1. Reordering the names would silently
// change which types get blocked.
constexpr std::array<std::string_view, 8> kBlockedTypeNames = {
    "executable",   "script",        "shortcut",    "disk_image",
    "macro_office", "compound_file", "app_package", "archive"};
// Positions must match the AppLockType numbers, for the same reason as in the table above:
// "password_only" at index 1 is cast to lock type 1.
constexpr std::array<std::string_view, 4> kAppLockNames = {
    "any", "password_only", "platform_or_security_key", "security_key_only"};
// The device kinds the form offers, by their stored number.
constexpr std::array<std::pair<std::string_view, proto::DeviceKind>, 5> kFormDeviceKinds = {{
    {"desktop", proto::DeviceKind::Desktop},
    {"phone", proto::DeviceKind::Phone},
    {"tablet", proto::DeviceKind::Tablet},
    {"node", proto::DeviceKind::Node},
    {"gateway", proto::DeviceKind::Gateway},
}};
constexpr std::uint64_t kMiB = 1'048'576;

// Gives nullopt for a kind the form does not offer. basic_policies_of uses that to leave the kind
// out of the form, and apply_basic_policies uses it to recognise stored kinds it has to carry
// over.
std::optional<std::string_view> form_kind_name(proto::DeviceKind k) {
  for (const auto& [name, kind] : kFormDeviceKinds) {
    if (kind == k) return name;
  }
  return std::nullopt;
}

std::optional<proto::DeviceKind> form_kind(std::string_view name) {
  for (const auto& [n, kind] : kFormDeviceKinds) {
    if (n == name) return kind;
  }
  return std::nullopt;
}

// Returns an empty list both for a scope of all accounts and for a listed scope with no users, so
// the result alone cannot tell the two apart.
std::vector<std::string> listed_members(const proto::AddressScope& scope) {
  std::vector<std::string> out;
  if (const auto* listed = std::get_if<proto::ListedAccounts>(&scope)) {
    for (const auto& u : listed->users) out.push_back(u.str());
  }
  return out;
}

// Reads an empty member list as all accounts. Otherwise one address that AddressText refuses, or a
// list that the bounded type refuses, fails the whole conversion with InvalidSettings.
std::expected<proto::AddressScope, ErrorKind> scope_of(const std::vector<std::string>& members) {
  if (members.empty()) return proto::AddressScope{proto::AllAccounts{}};
  std::vector<proto::AddressText> users;
  users.reserve(members.size());
  for (const auto& m : members) {
    auto u = proto::AddressText::copy(m);
    if (!u) return std::unexpected(ErrorKind::InvalidSettings);
    users.push_back(std::move(*u));
  }
  auto list = decltype(proto::ListedAccounts::users)::from(std::move(users));
  if (!list) return std::unexpected(ErrorKind::InvalidSettings);
  return proto::AddressScope{proto::ListedAccounts{std::move(*list)}};
}

std::expected<proto::OffsiteSection, ErrorKind> apply_offsite(const OffsitePolicyForm& form,
                                                              const proto::OffsiteSection& stored) {
  proto::OffsiteSection out;
  out.users_may_configure = form.users_may_configure;
  // Without enforcement the result carries just users_may_configure, so a stored enforced policy
  // and its members are dropped here.
  if (!form.enforced) return out;
  // Members the form did not change keep their stored scope (an empty listed scope and every
  // account both show as no members).
  proto::AddressScope members = proto::AllAccounts{};
  // Sending an unchanged empty list through scope_of would turn a stored scope that lists nobody
  // into one that covers all accounts. The comparison depends on order, so the same members in
  // another order are rebuilt from the form.
  if (stored.enforced && listed_members(stored.enforced->members) == form.members) {
    members = stored.enforced->members;
  } else {
    auto scope = scope_of(form.members);
    if (!scope) return std::unexpected(scope.error());
    members = std::move(*scope);
  }
  auto policy = offsite_policy_of(*form.enforced, std::move(members));
  if (!policy) return std::unexpected(policy.error());
  out.enforced = std::move(*policy);
  return out;
}

std::string other_text(std::uint32_t n) {
  std::string out = "Other(";
  out.append(std::to_string(n)).push_back(')');
  return out;
}

// The attachment limit as the form shows it: whole MiB, rounded down.
std::optional<std::uint32_t> shown_attachment_mb(const proto::ContentSection& content) {
  if (!content.max_attachment_bytes) return std::nullopt;
  // The clamp comes before the narrowing cast. A limit of 2^52 bytes is 2^32 MiB, which would wrap
  // to 0 in 32 bits but shows as 4294967295 instead.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(
      *content.max_attachment_bytes / kMiB, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

// Takes the value from a default-constructed BasicPolicies, so it follows the struct's own
// initialiser. The function-local static is built on first use and lives until the program ends,
// which keeps the returned reference valid.
const std::string& Json<BasicPolicies>::default_lock_type() {
  static const std::string any = BasicPolicies{}.app_lock_type;
  return any;
}

// Derived by converting an empty OffsiteSection, so the default form matches what
// offsite_policy_form_of shows for a section with nothing set.
const OffsitePolicyForm& Json<BasicPolicies>::default_offsite() {
  static const OffsitePolicyForm form = offsite_policy_form_of(proto::OffsiteSection{});
  return form;
}

OffsitePolicyForm offsite_policy_form_of(const proto::OffsiteSection& section) {
  OffsitePolicyForm form;
  form.users_may_configure = section.users_may_configure;
  // Members are filled in only alongside an enforced policy; without one both fields keep their
  // defaults.
  if (section.enforced) {
    form.enforced = offsite_form_of(*section.enforced);
    form.members = listed_members(section.enforced->members);
  }
  return form;
}

BasicPolicies basic_policies_of(const proto::PolicyDocument& d) {
  BasicPolicies b;
  for (auto t : d.content.blocked_types) {
    b.blocked_types.emplace_back(proto::name_of(kBlockedTypeNames, t));
  }
  b.max_attachment_mb = shown_attachment_mb(d.content);
  b.retention_max_days = d.retention.max_days;
  b.retention_min_days = d.retention.min_days;
  b.require_app_lock = d.security.app_lock;
  b.max_auto_lock_minutes = d.security.max_auto_lock_minutes;
  b.app_lock_type = std::string(proto::name_of(kAppLockNames, d.security.app_lock_type));
  // Every alternative other than AnyContacts shows as "blocked". The form cannot tell them apart,
  // so apply_basic_policies must not overwrite the stored one when "blocked" comes back.
  b.external_contacts =
      std::holds_alternative<proto::AnyContacts>(d.contacts.external) ? "allowed" : "blocked";
  b.allow_export = d.content.export_allowed;
  b.allow_print = d.content.print;
  b.wipe_after_failed_unlocks = d.security.wipe_after_failed_unlocks;
  // A missing list and an empty one stay distinct. If the document lists only kinds the form does
  // not offer, the form gets an empty list rather than none, and saving that form keeps those
  // kinds.
  if (d.security.allowed_device_kinds) {
    std::vector<std::string> kinds;
    for (auto k : *d.security.allowed_device_kinds) {
      if (auto name = form_kind_name(k)) kinds.emplace_back(*name);
    }
    b.allowed_device_kinds = std::move(kinds);
  }
  b.max_devices_per_user = d.security.max_devices_per_user;
  b.block_screenshots = d.security.block_screenshots;
  b.offsite = offsite_policy_form_of(d.offsite);
  b.max_sends_per_minute = d.sending.max_sends_per_minute;
  return b;
}

// Validates and overlays the form on a copy of the stored document. The stored version is
// consulted again wherever the form shows less than the document holds: external contacts, device
// kinds, the attachment limit and the offsite members.
std::expected<proto::PolicyDocument, ErrorKind> apply_basic_policies(
    const BasicPolicies& b, const proto::PolicyDocument& document) {
  // Starting from a copy keeps the settings that the form has no field for. It also means an early
  // error return discards a half-edited copy.
  proto::PolicyDocument d = document;

  std::vector<proto::AttachmentClass> blocked;
  for (const auto& t : b.blocked_types) {
    auto i = proto::name_index(kBlockedTypeNames, t);
    if (!i) return std::unexpected(ErrorKind::InvalidSettings);
    // A class named twice is blocked once, where it first appears.
    const auto cls = static_cast<proto::AttachmentClass>(*i);
    if (std::find(blocked.begin(), blocked.end(), cls) == blocked.end()) blocked.push_back(cls);
  }
  // The bounded list type has the last word on the result, and a refusal rejects the whole form
  // rather than cutting the list short.
  auto blocked_list = decltype(d.content.blocked_types)::from(std::move(blocked));
  if (!blocked_list) return std::unexpected(ErrorKind::InvalidSettings);
  d.content.blocked_types = std::move(*blocked_list);

  auto lock = proto::name_index(kAppLockNames, b.app_lock_type);
  if (!lock) return std::unexpected(ErrorKind::InvalidSettings);
  d.security.app_lock_type = static_cast<proto::AppLockType>(*lock);

  if (b.external_contacts == "allowed") {
    d.contacts.external = proto::AnyContacts{};
  } else if (b.external_contacts == "blocked") {
    // Only AnyContacts is replaced. Another stored alternative already shows as "blocked", so it
    // stays as it is instead of being flattened to BlockedContacts.
    if (std::holds_alternative<proto::AnyContacts>(d.contacts.external)) {
      d.contacts.external = proto::BlockedContacts{};
    }
  } else {
    return std::unexpected(ErrorKind::InvalidSettings);
  }

  if (b.allowed_device_kinds) {
    std::vector<proto::DeviceKind> kinds;
    for (const auto& name : *b.allowed_device_kinds) {
      auto k = form_kind(name);
      if (!k) return std::unexpected(ErrorKind::InvalidSettings);
      // Repeated names collapse to one entry, so they do not use up room in the bounded list.
      if (std::find(kinds.begin(), kinds.end(), *k) == kinds.end()) kinds.push_back(*k);
    }
    // Carries over stored kinds the form could not show, since their absence from the form does
    // not mean they were removed. With Desktop and an unoffered kind stored, a form that names
    // only "phone" yields Phone plus the unoffered kind.
    if (d.security.allowed_device_kinds) {
      for (auto k : *d.security.allowed_device_kinds) {
        if (!form_kind_name(k) && std::find(kinds.begin(), kinds.end(), k) == kinds.end()) {
          kinds.push_back(k);
        }
      }
    }
    // The bound applies to the merged list, so kinds carried over from the document count towards
    // kPolicyEnumListMax along with those the form names.
    auto list =
        proto::BoundedList<proto::DeviceKind, proto::kPolicyEnumListMax>::from(std::move(kinds));
    if (!list) return std::unexpected(ErrorKind::InvalidSettings);
    d.security.allowed_device_kinds = std::move(*list);
  } else {
    // No list in the form clears the stored one completely, including kinds the form does not
    // offer.
    d.security.allowed_device_kinds.reset();
  }

  // A limit that shows the same whole MiB keeps its stored byte count.
  const auto shown_mb = shown_attachment_mb(document.content);
  // A stored 1572864 bytes shows as 1. If the form sends 1 back, the exact byte count stays; if it
  // sends 2, the limit becomes 2097152 bytes; if it sends none, the limit is removed. Writing the
  // value back every time would shrink the stored limit to 1048576 on an unrelated save.
  if (b.max_attachment_mb != shown_mb) {
    d.content.max_attachment_bytes.reset();
    // kMiB is 64-bit, so the product is computed in 64 bits and even the largest 32-bit MiB value
    // fits.
    if (b.max_attachment_mb) d.content.max_attachment_bytes = *b.max_attachment_mb * kMiB;
  }
  d.retention.max_days = b.retention_max_days;
  d.retention.min_days = b.retention_min_days;
  d.security.app_lock = b.require_app_lock;
  d.security.max_auto_lock_minutes = b.max_auto_lock_minutes;
  d.content.export_allowed = b.allow_export;
  d.content.print = b.allow_print;
  d.security.wipe_after_failed_unlocks = b.wipe_after_failed_unlocks;
  d.security.max_devices_per_user = b.max_devices_per_user;
  d.security.block_screenshots = b.block_screenshots;
  // Needs the stored section as well as the form, to recognise a member list that was not edited.
  auto offsite = apply_offsite(b.offsite, document.offsite);
  if (!offsite) return std::unexpected(offsite.error());
  d.offsite = std::move(*offsite);
  d.sending.max_sends_per_minute = b.max_sends_per_minute;
  return d;
}

namespace {
// The rows name kinds and platforms by their variant names in ASCII lower case ("desktop",
// "macos"); an unknown number is "other(9)".
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  // Compares against plain ASCII ranges rather than using the locale, so other bytes pass through
  // unchanged.
  for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}
}  // namespace

std::string compliance_kind_text(proto::DeviceKind kind) {
  if (auto label = proto::device_kind_label(kind)) return ascii_lower(*label);
  return ascii_lower(other_text(proto::device_kind_wire(kind)));
}

std::string compliance_platform_text(proto::Platform platform) {
  if (auto label = proto::platform_label(platform)) return ascii_lower(*label);
  return ascii_lower(other_text(proto::platform_wire(platform)));
}

ComplianceView compliance_view(const crypto::ComplianceReport& report) {
  ComplianceView view;
  view.version = report.version;
  const auto& s = report.summary;
  // The counts are passed by position, so their order here has to follow the field order of
  // ComplianceSummaryView.
  view.summary = ComplianceSummaryView{s.total,      s.current, s.pending,      s.out_of_compliance,
                                       s.unverified, s.revoked, s.wipe_pending, s.wiped};
  view.devices.reserve(report.entries.size());
  for (const auto& e : report.entries) {
    ComplianceDeviceView row;
    row.device_id = proto::id16_to_hex(e.device_id);
    row.user_id = e.user_id;
    row.address = e.address;
    row.kind = compliance_kind_text(e.kind);
    row.platform = compliance_platform_text(e.platform);
    row.version = e.version;
    row.reported_at = e.reported_at;
    row.status = std::string(crypto::compliance_status_name(e.status));
    view.devices.push_back(std::move(row));
  }
  return view;
}

// Picks one status by precedence: removed, approved, joined, expired, invited. The order matters
// because several conditions can hold at once. An invitation with a user_id stays Approved after
// expires_at has passed, while a removal overrides everything else.
MemberInviteView invitation_status_view(const InvitationRecord& invitation,
                                        const std::optional<InvitationMember>& member,
                                        std::uint64_t now) {
  MemberInviteView v;
  v.address = invitation.address;
  v.user_id = invitation.user_id;
  v.invited_at = invitation.invited_at;
  v.expires_at = invitation.expires_at;
  v.removed_at = invitation.removed_at;
  // Either source is enough: a nonzero removed_at on the invitation, or a member entry marked as
  // removed. A removed_at of 0 means not removed.
  if (invitation.removed_at != 0 || (member && member->removed)) {
    v.status = MemberInviteStatus::Removed;
  } else if (invitation.user_id) {
    v.status = MemberInviteStatus::Approved;
  } else if (member && member->joined) {
    // Expiry is exclusive: with expires_at at 1000, the invitation is still Invited at 999 and
    // Expired at 1000. A member who has joined is matched first and so does not expire.
    v.status = MemberInviteStatus::Joined;
  } else if (now >= invitation.expires_at) {
    v.status = MemberInviteStatus::Expired;
  } else {
    v.status = MemberInviteStatus::Invited;
  }
  return v;
}

InvitationRecord invitation_record(const proto::OrgMember& m) {
  InvitationRecord r;
  r.address = m.address.str();
  if (m.user_id) r.user_id = m.user_id->str();
  r.invited_at = m.invited_at;
  r.expires_at = m.expires_at;
  r.removed_at = m.removed_at;
  return r;
}

// Passes no separate member entry, so Joined cannot come out of this path; removal is judged by
// removed_at alone.
MemberInviteView member_invite_view(const proto::OrgMember& m, std::uint64_t now) {
  return invitation_status_view(invitation_record(m), std::nullopt, now);
}

// Auditors do not count as approvers; admins with any other role do.
std::uint64_t approver_count(const proto::OrgRecord& record) noexcept {
  return static_cast<std::uint64_t>(
      std::count_if(record.admins.begin(), record.admins.end(),
                    [](const proto::OrgAdmin& a) { return a.role != proto::AdminRole::Auditor; }));
}

// Policy changes and key rotations need two approvals however many approvers the record has. Other
// changes need as many as there are approvers, held between 1 and 2: none or one approver gives 1,
// three give 2.
std::uint64_t approvals_needed(const proto::OrgRecord& record, const proto::AdminChange& change) {
  if (std::holds_alternative<proto::PolicyChange>(change) ||
      std::holds_alternative<proto::RotateKeys>(change)) {
    return 2;
  }
  return std::max<std::uint64_t>(1, std::min<std::uint64_t>(2, approver_count(record)));
}

// user_id and role are filled according to the kind of change: adding an admin or setting a role
// gives both, removing an admin gives only user_id, and other kinds leave both at their defaults.
PendingChangeView pending_change_view(const proto::PendingChange& p, const proto::OrgRecord& record,
                                      const std::optional<proto::HybridPublicKey>& own_key) {
  PendingChangeView row;
  row.id = proto::id16_to_hex(p.id);
  row.kind = std::string(proto::admin_change_kind(p.change));
  if (const auto* add = std::get_if<proto::AddAdmin>(&p.change)) {
    // For an added admin the user_id field carries the address from the join request.
    row.user_id = add->request.address.str();
    row.role = std::string(proto::admin_role_name(add->role));
  } else if (const auto* remove = std::get_if<proto::RemoveAdmin>(&p.change)) {
    row.user_id = remove->user_id.str();
  } else if (const auto* set = std::get_if<proto::SetRole>(&p.change)) {
    row.user_id = set->user_id.str();
    row.role = std::string(proto::admin_role_name(set->role));
  }
  row.proposed_by = p.proposed_by.str();
  row.proposed_at = p.proposed_at;
  row.approvals = p.approvals.size();
  // Computed from the record as it stands now, so the number shown can change when admins are
  // added, removed or given another role.
  row.needed = approvals_needed(record, p.change);
  // Approvals are matched by admin key, not by user. Without an own key the answer is false.
  row.approved_by_me =
      own_key && std::any_of(p.approvals.begin(), p.approvals.end(),
                             [&](const proto::Approval& a) { return a.admin_key == *own_key; });
  return row;
}

std::vector<OrgAdminEntryView> org_admins_view(const proto::OrgRecord& record,
                                               std::string_view own_user) {
  std::vector<OrgAdminEntryView> out;
  out.reserve(record.admins.size());
  for (const auto& a : record.admins) {
    out.push_back({a.user_id.str(), std::string(proto::admin_role_name(a.role)), a.added_at,
                   a.user_id.view() == own_user});
  }
  return out;
}

OrgAdminView org_admin_view(const proto::OrgRecord& record, const OrgViewer& viewer,
                            std::uint64_t now) {
  OrgAdminView v;
  v.role = "admin";
  v.name = record.name.str();
  v.org_fp = proto::base32_lower32(record.org_id);
  // A viewer who is not among the record's admins leaves admin_role at its default, although role
  // still says "admin".
  if (const proto::OrgAdmin* me = proto::find_org_admin(record, viewer.user_id)) {
    v.admin_role = std::string(proto::admin_role_name(me->role));
  }
  v.address = viewer.address;
  v.bound = viewer.bound;
  v.invited_by = viewer.invited_by;
  v.admin_requested = viewer.admin_requested;
  v.record_version = record.version;
  v.domains.reserve(record.domains.size());
  for (const auto& d : record.domains) v.domains.push_back({d.domain.str(), d.verified_at});
  v.admins = org_admins_view(record, viewer.user_id);
  v.members.reserve(record.members.size());
  for (const auto& m : record.members) v.members.push_back(member_invite_view(m, now));
  v.pending.reserve(record.pending.size());
  for (const auto& p : record.pending) {
    v.pending.push_back(pending_change_view(p, record, viewer.admin_key));
  }
  // A policy version of 0 counts as no policy, and v.policy then keeps its default instead of
  // showing a form built from that document.
  if (record.policy.version != 0) {
    v.policy = PolicyStateView{record.policy.version, record.policy.issued_at,
                               basic_policies_of(record.policy.document)};
  }
  v.sponsored = viewer.sponsored;
  v.rotation = viewer.rotation;
  return v;
}

// Reads the flags by position, so the indexes must stay in step with the order policy_view_flags
// writes them in.
OrgPolicyFlags org_policy_flags(const proto::PolicyDocument& document) {
  const auto f = proto::policy_view_flags(document);
  OrgPolicyFlags flags;
  flags.block_screenshots = f[0] != 0;
  flags.allow_print = f[1] != 0;
  flags.allow_export = f[2] != 0;
  flags.theme_locked = f[3] != 0;
  flags.hide_if_forwarded_default = f[4] != 0;
  flags.disarm_always = f[5] == static_cast<std::uint8_t>(proto::ContentDisarm::Always);
  // This entry has three states: 2 leaves threat_intel_fixed at its default, 1 sets it to true and
  // another value sets it to false.
  if (f[6] != 2) flags.threat_intel_fixed = f[6] == 1;
  return flags;
}

// build_org_policy_view casts the crypto enums to the view enums by number. These checks stop the
// build if one of the named values drifts apart, so a new enumerator needs the same number on both
// sides.
static_assert(static_cast<int>(crypto::PolicyLock::Wipe) == static_cast<int>(OrgPolicyLock::Wipe));
static_assert(static_cast<int>(crypto::PolicyLock::AppTooOld) ==
              static_cast<int>(OrgPolicyLock::AppTooOld));
static_assert(static_cast<int>(crypto::PolicyCompliance::OutOfDate) ==
              static_cast<int>(PolicyCompliance::OutOfDate));
static_assert(static_cast<int>(crypto::PolicyCompliance::UpdatePending) ==
              static_cast<int>(PolicyCompliance::UpdatePending));

// The status is worked out from the policy state, the given time and the running app version,
// while the entries and flags come from the current policy document. The viewer affects only the
// policy summary.
OrgPolicyView build_org_policy_view(const proto::OrgPolicyState& state, std::string_view viewer,
                                    std::uint64_t now) {
  const crypto::PolicyStatus status =
      crypto::policy_status(state, now, crypto::running_app_version());
  const proto::PolicyDocument& document = proto::current_policy_document(state);
  OrgPolicyView view;
  view.org = state.identity.name;
  view.version = status.version;
  view.compliance = static_cast<PolicyCompliance>(status.compliance);
  view.days_since_confirmed = status.days_since_confirmed;
  if (status.lock) view.lock = static_cast<OrgPolicyLock>(*status.lock);
  for (auto& e : crypto::policy_summary(document, viewer)) {
    view.policies.push_back(
        PolicyEntryView{std::string(e.section), std::string(e.key), std::move(e.value)});
  }
  view.flags = org_policy_flags(document);
  view.key_epoch = crypto::org_key_epoch(state);
  return view;
}

}  // namespace vantrel::ipc
