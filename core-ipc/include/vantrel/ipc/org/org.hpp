#pragma once
// Organisation administration as the interface reads and writes it: the organisation with its
// administrators, domains, members, pending changes and key rotation; domain proofs; the policy
// document's basic settings as the administrator edits them and the policy as a member's device
// sees it; the compliance of the organisation's devices. With the rules that turn the basic
// settings into the policy document and back, and decide each device's compliance state.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "vantrel/crypto/org/compliance_report.hpp"
#include "vantrel/ipc/backup/backup.hpp"
#include "vantrel/ipc/json/describe.hpp"
#include "vantrel/proto/base/error_kind.hpp"
#include "vantrel/proto/org/org_record.hpp"
#include "vantrel/proto/org/policy_document.hpp"
#include "vantrel/proto/org/policy_state.hpp"

namespace vantrel::ipc {

struct AdminRequestCheck {
  std::string user_id;
  std::uint64_t issued_at = 0;
  bool already_admin = false;
  friend bool operator==(const AdminRequestCheck&, const AdminRequestCheck&) = default;
};

// ---- the basic policy settings

struct BasicPolicies {
  std::vector<std::string> blocked_types;
  std::optional<std::uint32_t> max_attachment_mb;
  std::optional<std::uint32_t> retention_max_days;
  std::optional<std::uint32_t> retention_min_days;
  bool require_app_lock = false;
  std::optional<std::uint16_t> max_auto_lock_minutes;
  std::string app_lock_type = "any";
  std::string external_contacts = "allowed";
  bool allow_export = true;
  bool allow_print = true;
  std::optional<std::uint8_t> wipe_after_failed_unlocks;
  std::optional<std::vector<std::string>> allowed_device_kinds;
  std::optional<std::uint8_t> max_devices_per_user;
  bool block_screenshots = false;
  OffsitePolicyForm offsite;
  std::optional<std::uint16_t> max_sends_per_minute;
  friend bool operator==(const BasicPolicies&, const BasicPolicies&) = default;
};

// The form of a document: its blocked types, limits, lock, contacts, export and print, device
// rules, screenshots, offsite rule and send limit. A contacts section limited to domains shows
// "blocked"; device kinds outside the five the form knows are not shown; the attachment limit
// shows whole MiB, rounded down.
BasicPolicies basic_policies_of(const proto::PolicyDocument& document);

// The document with the form applied, changing only what the form shows: a blocked type, lock
// type, contacts text or device kind outside its set is invalid_settings, as is a text or list
// past its stored bound; a device kind given twice counts once; a domain-limited contacts
// section saved "blocked" keeps its domains; stored device kinds the form does not show are
// kept; MiB become bytes (× 1,048,576). The form's offsite members are the enforced policy's
// listed accounts, none for every account, kept as stored when the form did not change them.
std::expected<proto::PolicyDocument, proto::ErrorKind> apply_basic_policies(
    const BasicPolicies& policies, const proto::PolicyDocument& document);

// The offsite rule as the form shows the stored section.
OffsitePolicyForm offsite_policy_form_of(const proto::OffsiteSection& section);

struct PolicyStateView {
  std::uint64_t version = 0;
  std::uint64_t issued_at = 0;
  BasicPolicies basic;
  friend bool operator==(const PolicyStateView&, const PolicyStateView&) = default;
};

// ---- compliance

struct ComplianceDeviceView {
  std::string device_id;
  std::string user_id;
  std::string address;
  std::string kind;
  std::string platform;
  std::optional<std::uint64_t> version;
  std::optional<std::uint64_t> reported_at;
  std::string status;
  friend bool operator==(const ComplianceDeviceView&, const ComplianceDeviceView&) = default;
};

struct ComplianceSummaryView {
  std::uint32_t total = 0;
  std::uint32_t current = 0;
  std::uint32_t pending = 0;
  std::uint32_t out_of_compliance = 0;
  std::uint32_t unverified = 0;
  std::uint32_t revoked = 0;
  std::uint32_t wipe_pending = 0;
  std::uint32_t wiped = 0;
  friend bool operator==(const ComplianceSummaryView&, const ComplianceSummaryView&) = default;
};

struct ComplianceView {
  std::uint64_t version = 0;
  ComplianceSummaryView summary;
  std::vector<ComplianceDeviceView> devices;
  friend bool operator==(const ComplianceView&, const ComplianceView&) = default;
};

// A device's kind and platform as their diagnostic texts: the name ("Desktop", "MacOs"), or
// "Other(n)" for a number without one.
std::string compliance_kind_text(proto::DeviceKind kind);
std::string compliance_platform_text(proto::Platform platform);

// The compliance report written for the interface: each entry's device id as 32 lower-case hex
// digits, its kind and platform texts, its status name; `version` and `reported_at` only where
// the report took them from a verified receipt. The report is the judge; this only writes it.
ComplianceView compliance_view(const crypto::ComplianceReport& report);

// ---- the organisation

struct DomainProofView {
  std::string domain;
  std::string org_fp;
  std::string txt_name;
  std::string txt_value;
  std::string well_known_url;
  std::string well_known_body;
  friend bool operator==(const DomainProofView&, const DomainProofView&) = default;
};

struct KeyRotationView {
  std::uint64_t epoch = 0;
  bool due = false;
  std::optional<std::uint64_t> required_at;  // none while no rotation is due
  bool required = false;
  bool pending = false;
  bool needs_second_admin = false;
  friend bool operator==(const KeyRotationView&, const KeyRotationView&) = default;
};

// The organisation's and family's invitations show "invited", "expired", "approved" (an account
// holds the seat) or "removed"; "joined" is for views that know more about a seat than the record
// holds (the billing service's seat list).
enum class MemberInviteStatus : std::uint8_t { Invited, Expired, Joined, Approved, Removed };

struct MemberInviteView {
  std::string address;
  std::optional<std::string> user_id;
  MemberInviteStatus status = MemberInviteStatus::Invited;
  std::uint64_t invited_at = 0;
  std::uint64_t expires_at = 0;
  std::uint64_t removed_at = 0;
  friend bool operator==(const MemberInviteView&, const MemberInviteView&) = default;
};

// An invitation as the organisation or family keeps it.
struct InvitationRecord {
  std::string address;
  std::optional<std::string> user_id;  // the account the invitation is bound to
  std::uint64_t invited_at = 0;
  std::uint64_t expires_at = 0;
  std::uint64_t removed_at = 0;  // 0: not removed
};

// The marks of the member entry found under the invitation's id (a seat of the billing
// service's list: released, claimed).
struct InvitationMember {
  bool removed = false;
  bool joined = false;
};

// The one status rule of every organisation and family screen: the record's fields, and the
// status of the first rule that applies: "removed" (a removal time or a removed member),
// "approved" (a bound account), "joined" (a joined member), "expired" (from the expiry on), else
// "invited". Without a member entry "joined" never shows.
MemberInviteView invitation_status_view(const InvitationRecord& invitation,
                                        const std::optional<InvitationMember>& member,
                                        std::uint64_t now);

// The organisation record's entry as an invitation.
InvitationRecord invitation_record(const proto::OrgMember& member);
// The entry's view by the rule above, without a member entry.
MemberInviteView member_invite_view(const proto::OrgMember& member, std::uint64_t now);

struct OrgAdminEntryView {
  std::string user_id;
  std::string role;
  std::uint64_t added_at = 0;
  bool me = false;
  friend bool operator==(const OrgAdminEntryView&, const OrgAdminEntryView&) = default;
};

struct OrgDomainView {
  std::string domain;
  std::uint64_t verified_at = 0;
  friend bool operator==(const OrgDomainView&, const OrgDomainView&) = default;
};

struct PendingChangeView {
  std::string id;
  std::string kind;
  std::optional<std::string> user_id;
  std::optional<std::string> role;
  std::string proposed_by;
  std::uint64_t proposed_at = 0;
  std::uint64_t approvals = 0;
  std::uint64_t needed = 0;
  bool approved_by_me = false;
  friend bool operator==(const PendingChangeView&, const PendingChangeView&) = default;
};

// The administrators who may approve a change: those whose role is not auditor.
std::uint64_t approver_count(const proto::OrgRecord& record) noexcept;

// Approvals a change needs: admin changes min(2, administrators that are not auditors), at least
// one; policy changes and key rotations two.
std::uint64_t approvals_needed(const proto::OrgRecord& record, const proto::AdminChange& change);

// One pending change: the user it concerns (absent for policy changes and rotations), its id as
// 32 lower-case hex digits, kind and role names, the stored approvals counted without verifying
// them, the threshold, and whether one of them is signed with `own_key`.
PendingChangeView pending_change_view(const proto::PendingChange& change,
                                      const proto::OrgRecord& record,
                                      const std::optional<proto::HybridPublicKey>& own_key);

// The administrators in record order; `me` marks the entries whose user equals `own_user`.
std::vector<OrgAdminEntryView> org_admins_view(const proto::OrgRecord& record,
                                               std::string_view own_user);

struct SponsoredPricesView {
  bool available = false;
  std::uint32_t reply_only_cents = 0;
  std::uint32_t two_way_cents = 0;
  friend bool operator==(const SponsoredPricesView&, const SponsoredPricesView&) = default;
};

struct OrgAdminView {
  std::string role = "none";  // "none", "member" or "admin"
  std::optional<std::string> name;
  std::optional<std::string> org_fp;
  std::optional<std::string> admin_role;
  std::optional<std::string> address;
  bool bound = false;
  std::optional<std::string> invited_by;
  bool admin_requested = false;
  std::uint64_t record_version = 0;
  std::vector<OrgDomainView> domains;
  std::vector<OrgAdminEntryView> admins;
  std::vector<MemberInviteView> members;
  std::vector<PendingChangeView> pending;
  std::optional<PolicyStateView> policy;
  SponsoredPricesView sponsored;
  std::optional<KeyRotationView> rotation;
  friend bool operator==(const OrgAdminView&, const OrgAdminView&) = default;
};

// The caller's own facts, which the record does not hold.
struct OrgViewer {
  std::string user_id;
  std::optional<proto::HybridPublicKey> admin_key;  // set when the caller is an administrator
  std::optional<std::string> address;
  bool bound = false;
  std::optional<std::string> invited_by;
  bool admin_requested = false;
  SponsoredPricesView sponsored;
  std::optional<KeyRotationView> rotation;
};

// An administrator's view of the record: role "admin", the name, `org_fp` (the organisation id in
// lower-case base32), `admin_role` from the first entry whose user is the caller's (null when the
// caller is not listed), the record's lists, `policy` (null while the organisation has no policy,
// version 0); the caller's own facts as given.
OrgAdminView org_admin_view(const proto::OrgRecord& record, const OrgViewer& viewer,
                            std::uint64_t now);

// ---- the policy a member's device sees

struct OrgPolicyFlags {
  bool block_screenshots = false;
  bool allow_print = true;
  bool allow_export = true;
  bool theme_locked = false;
  bool hide_if_forwarded_default = false;
  bool disarm_always = false;
  std::optional<bool> threat_intel_fixed;
  friend bool operator==(const OrgPolicyFlags&, const OrgPolicyFlags&) = default;
};

OrgPolicyFlags org_policy_flags(const proto::PolicyDocument& document);

enum class OrgPolicyLock : std::uint8_t { OutOfDate, AppTooOld, Revoked, Wipe };
enum class PolicyCompliance : std::uint8_t { Current, UpdatePending, OutOfDate };

struct PolicyEntryView {
  std::string area;
  std::string key;
  std::string value;
  friend bool operator==(const PolicyEntryView&, const PolicyEntryView&) = default;
};

struct OrgPolicyView {
  std::string org;
  std::uint64_t version = 0;
  PolicyCompliance compliance = PolicyCompliance::Current;
  std::uint64_t days_since_confirmed = 0;
  std::optional<OrgPolicyLock> lock;
  std::vector<PolicyEntryView> policies;
  OrgPolicyFlags flags;
  std::uint64_t key_epoch = 0;
  friend bool operator==(const OrgPolicyView&, const OrgPolicyView&) = default;
};

// The organisation policy view of a member's device at `now`: the organisation's name, the
// policy status for this client's own version, the summary of the document in force for
// `viewer` (area, key, value), its seven flags and the key epoch.
OrgPolicyView build_org_policy_view(const proto::OrgPolicyState& state, std::string_view viewer,
                                    std::uint64_t now);

struct RotationPublishView {
  std::uint64_t epoch = 0;
  std::uint64_t devices = 0;
  std::uint64_t skipped = 0;
  friend bool operator==(const RotationPublishView&, const RotationPublishView&) = default;
};

// An enrolment link an administrator hands out, and when it stops admitting devices.
struct EnrollLinkView {
  std::string link;
  std::uint64_t expires_at = 0;
  friend bool operator==(const EnrollLinkView&, const EnrollLinkView&) = default;
};

// What a publication sent: the policy version (0: only the anchor) and the anchor's, and whether
// this device's session follows the organisation's policy afterwards.
struct PublishPolicyView {
  std::uint64_t version = 0;
  std::uint64_t anchor_version = 0;
  bool enrolled = false;
  friend bool operator==(const PublishPolicyView&, const PublishPolicyView&) = default;
};

// ---- descriptions

template <>
struct Json<AdminRequestCheck> : Record<AdminRequestCheck> {
  using R = AdminRequestCheck;
  static constexpr std::string_view name = "AdminRequestCheck";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("user_id", &R::user_id),
        member("issued_at", &R::issued_at),
        member("already_admin", &R::already_admin),
    };
    return m;
  }
};

template <>
struct Json<BasicPolicies> : Record<BasicPolicies> {
  using R = BasicPolicies;
  static constexpr std::string_view name = "BasicPolicies";
  static const OffsitePolicyForm& default_offsite();
  static const std::string& default_lock_type();
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("blocked_types", &R::blocked_types),
        member("max_attachment_mb", &R::max_attachment_mb),
        member("retention_max_days", &R::retention_max_days),
        member("retention_min_days", &R::retention_min_days),
        member("require_app_lock", &R::require_app_lock),
        member("max_auto_lock_minutes", &R::max_auto_lock_minutes),
        member("app_lock_type", &R::app_lock_type).defaulted_by(&default_lock_type),
        member("external_contacts", &R::external_contacts),
        member("allow_export", &R::allow_export),
        member("allow_print", &R::allow_print),
        member("wipe_after_failed_unlocks", &R::wipe_after_failed_unlocks),
        member("allowed_device_kinds", &R::allowed_device_kinds),
        member("max_devices_per_user", &R::max_devices_per_user),
        member("block_screenshots", &R::block_screenshots).defaulted(false),
        member("offsite", &R::offsite).defaulted_by(&default_offsite),
        member("max_sends_per_minute", &R::max_sends_per_minute),
    };
    return m;
  }
};

template <>
struct Json<PolicyStateView> : Record<PolicyStateView> {
  using R = PolicyStateView;
  static constexpr std::string_view name = "PolicyStateView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("version", &R::version),
        member("issued_at", &R::issued_at),
        member("basic", &R::basic),
    };
    return m;
  }
};

template <>
struct Json<ComplianceDeviceView> : Record<ComplianceDeviceView> {
  using R = ComplianceDeviceView;
  static constexpr std::string_view name = "ComplianceDeviceView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("device_id", &R::device_id),     member("user_id", &R::user_id),
        member("address", &R::address),         member("kind", &R::kind),
        member("platform", &R::platform),       member("version", &R::version),
        member("reported_at", &R::reported_at), member("status", &R::status),
    };
    return m;
  }
};

template <>
struct Json<ComplianceSummaryView> : Record<ComplianceSummaryView> {
  using R = ComplianceSummaryView;
  static constexpr std::string_view name = "ComplianceSummaryView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("total", &R::total),
        member("current", &R::current),
        member("pending", &R::pending),
        member("out_of_compliance", &R::out_of_compliance),
        member("unverified", &R::unverified),
        member("revoked", &R::revoked),
        member("wipe_pending", &R::wipe_pending),
        member("wiped", &R::wiped),
    };
    return m;
  }
};

template <>
struct Json<ComplianceView> : Record<ComplianceView> {
  static constexpr std::string_view name = "ComplianceView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("version", &ComplianceView::version),
        member("summary", &ComplianceView::summary),
        member("devices", &ComplianceView::devices),
    };
    return m;
  }
};

template <>
struct Json<DomainProofView> : Record<DomainProofView> {
  using R = DomainProofView;
  static constexpr std::string_view name = "DomainProofView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("domain", &R::domain),
        member("org_fp", &R::org_fp),
        member("txt_name", &R::txt_name),
        member("txt_value", &R::txt_value),
        member("well_known_url", &R::well_known_url),
        member("well_known_body", &R::well_known_body),
    };
    return m;
  }
};

template <>
struct Json<KeyRotationView> : Record<KeyRotationView> {
  using R = KeyRotationView;
  static constexpr std::string_view name = "KeyRotationView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("epoch", &R::epoch),
        member("due", &R::due),
        member("required_at", &R::required_at),
        member("required", &R::required),
        member("pending", &R::pending),
        member("needs_second_admin", &R::needs_second_admin),
    };
    return m;
  }
};

template <>
struct Json<MemberInviteStatus> : Enum<MemberInviteStatus> {
  static constexpr std::string_view name = "MemberInviteStatus";
  static constexpr std::array<std::string_view, 5> table = {"invited", "expired", "joined",
                                                            "approved", "removed"};
  static std::span<const std::string_view> names() { return table; }
};

template <>
struct Json<MemberInviteView> : Record<MemberInviteView> {
  using R = MemberInviteView;
  static constexpr std::string_view name = "MemberInviteView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("address", &R::address),       member("user_id", &R::user_id),
        member("status", &R::status),         member("invited_at", &R::invited_at),
        member("expires_at", &R::expires_at), member("removed_at", &R::removed_at),
    };
    return m;
  }
};

template <>
struct Json<OrgAdminEntryView> : Record<OrgAdminEntryView> {
  using R = OrgAdminEntryView;
  static constexpr std::string_view name = "OrgAdminEntryView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("user_id", &R::user_id),
        member("role", &R::role),
        member("added_at", &R::added_at),
        member("me", &R::me),
    };
    return m;
  }
};

template <>
struct Json<OrgDomainView> : Record<OrgDomainView> {
  static constexpr std::string_view name = "OrgDomainView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("domain", &OrgDomainView::domain),
        member("verified_at", &OrgDomainView::verified_at),
    };
    return m;
  }
};

template <>
struct Json<PendingChangeView> : Record<PendingChangeView> {
  using R = PendingChangeView;
  static constexpr std::string_view name = "PendingChangeView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("user_id", &R::user_id),
        member("id", &R::id),
        member("kind", &R::kind),
        member("role", &R::role),
        member("proposed_by", &R::proposed_by),
        member("proposed_at", &R::proposed_at),
        member("approvals", &R::approvals),
        member("needed", &R::needed),
        member("approved_by_me", &R::approved_by_me),
    };
    return m;
  }
};

template <>
struct Json<SponsoredPricesView> : Record<SponsoredPricesView> {
  using R = SponsoredPricesView;
  static constexpr std::string_view name = "SponsoredPricesView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("available", &R::available),
        member("reply_only_cents", &R::reply_only_cents),
        member("two_way_cents", &R::two_way_cents),
    };
    return m;
  }
};

template <>
struct Json<OrgAdminView> : Record<OrgAdminView> {
  using R = OrgAdminView;
  static constexpr std::string_view name = "OrgAdminView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("role", &R::role),
        member("name", &R::name),
        member("org_fp", &R::org_fp),
        member("admin_role", &R::admin_role),
        member("address", &R::address),
        member("bound", &R::bound),
        member("invited_by", &R::invited_by),
        member("admin_requested", &R::admin_requested),
        member("record_version", &R::record_version),
        member("domains", &R::domains),
        member("admins", &R::admins),
        member("members", &R::members),
        member("pending", &R::pending),
        member("policy", &R::policy),
        member("sponsored", &R::sponsored),
        member("rotation", &R::rotation),
    };
    return m;
  }
};

template <>
struct Json<OrgPolicyFlags> : Record<OrgPolicyFlags> {
  using R = OrgPolicyFlags;
  static constexpr std::string_view name = "OrgPolicyFlags";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("block_screenshots", &R::block_screenshots),
        member("allow_print", &R::allow_print),
        member("allow_export", &R::allow_export),
        member("theme_locked", &R::theme_locked),
        member("hide_if_forwarded_default", &R::hide_if_forwarded_default),
        member("disarm_always", &R::disarm_always),
        member("threat_intel_fixed", &R::threat_intel_fixed),
    };
    return m;
  }
};

template <>
struct Json<OrgPolicyLock> : Enum<OrgPolicyLock> {
  static constexpr std::string_view name = "OrgPolicyLock";
  static constexpr std::array<std::string_view, 4> table = {"out_of_date", "app_too_old", "revoked",
                                                            "wipe"};
  static std::span<const std::string_view> names() { return table; }
};

template <>
struct Json<PolicyCompliance> : Enum<PolicyCompliance> {
  static constexpr std::string_view name = "PolicyCompliance";
  static constexpr std::array<std::string_view, 3> table = {"current", "update_pending",
                                                            "out_of_date"};
  static std::span<const std::string_view> names() { return table; }
};

template <>
struct Json<PolicyEntryView> : Record<PolicyEntryView> {
  static constexpr std::string_view name = "PolicyEntryView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("area", &PolicyEntryView::area),
        member("key", &PolicyEntryView::key),
        member("value", &PolicyEntryView::value),
    };
    return m;
  }
};

template <>
struct Json<OrgPolicyView> : Record<OrgPolicyView> {
  using R = OrgPolicyView;
  static constexpr std::string_view name = "OrgPolicyView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("org", &R::org),
        member("version", &R::version),
        member("compliance", &R::compliance),
        member("days_since_confirmed", &R::days_since_confirmed),
        member("lock", &R::lock),
        member("policies", &R::policies),
        member("flags", &R::flags),
        member("key_epoch", &R::key_epoch),
    };
    return m;
  }
};

template <>
struct Json<RotationPublishView> : Record<RotationPublishView> {
  using R = RotationPublishView;
  static constexpr std::string_view name = "RotationPublishView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("epoch", &R::epoch),
        member("devices", &R::devices),
        member("skipped", &R::skipped),
    };
    return m;
  }
};

template <>
struct Json<EnrollLinkView> : Record<EnrollLinkView> {
  using R = EnrollLinkView;
  static constexpr std::string_view name = "EnrollLinkView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("link", &R::link),
        member("expires_at", &R::expires_at),
    };
    return m;
  }
};

template <>
struct Json<PublishPolicyView> : Record<PublishPolicyView> {
  using R = PublishPolicyView;
  static constexpr std::string_view name = "PublishPolicyView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("version", &R::version),
        member("anchor_version", &R::anchor_version),
        member("enrolled", &R::enrolled),
    };
    return m;
  }
};

}  // namespace vantrel::ipc
