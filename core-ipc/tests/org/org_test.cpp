// Organisation records: their texts, the basic policy form against the policy document, device
// compliance and the organisation view.

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "vantrel/ipc/org/org.hpp"
#include "vantrel/proto/encoding/codec.hpp"

namespace vantrel::ipc {
namespace {

// Compared as raw text, so member order and the absence of spaces matter. Limits that are not set
// must be written as null, not left out.
constexpr const char* kDefaultBasicText =
    R"({"blocked_types":[],"max_attachment_mb":null,"retention_max_days":null,)"
    R"("retention_min_days":null,"require_app_lock":false,"max_auto_lock_minutes":null,)"
    R"("app_lock_type":"any","external_contacts":"allowed","allow_export":true,)"
    R"("allow_print":true,"wipe_after_failed_unlocks":null,"allowed_device_kinds":null,)"
    R"("max_devices_per_user":null,"block_screenshots":false,)"
    R"("offsite":{"usersMayConfigure":true,"enforced":null,"members":[]},)"
    R"("max_sends_per_minute":null})";

// Dereferences the result of `copy` without a check, so it may be used just for literals known to
// fit T's bound.
template <class T>
proto::BoundedString<T::max_len> text(std::string_view s) {
  return *T::copy(s);
}

// Mixes fields the basic form shows, fields it does not show and values it can show only in part.
// The saving tests rely on that mix to notice anything lost on the way from document to form and
// back.
proto::PolicyDocument sample_document() {
  proto::PolicyDocument d;
  d.content.blocked_types =
      *decltype(d.content.blocked_types)::from({proto::AttachmentClass::Script});
  // The 17 extra bytes make this no whole number of megabytes. The form shows 5, yet saving that 5
  // unchanged must not round the stored value down to 5'242'880.
  d.content.max_attachment_bytes = 5 * 1'048'576 + 17;
  d.content.content_disarm = proto::ContentDisarm::Always;
  d.retention.min_days = 3;
  d.retention.trash_days = 9;
  d.security.app_lock = true;
  d.security.app_lock_type = proto::AppLockType::SecurityKeyOnly;
  // Archive is a kind the form does not offer. It shows the list as just "phone", and the save has
  // to put Archive back.
  d.security.allowed_device_kinds = *proto::BoundedList<proto::DeviceKind, 8>::from(
      {proto::DeviceKind::Phone, proto::DeviceKind::Archive});
  d.security.min_app_version = proto::AppVersion{1, 2, 3};
  // The form's text for contacts has no value for a list of domains, so this is shown as "blocked"
  // and the domains survive only if the save keeps them.
  d.contacts.external = proto::DomainContacts{*decltype(proto::DomainContacts::domains)::from(
      {*proto::BoundedString<253>::copy("q.example")})};
  d.sponsored.monthly_budget_cents = 500;
  d.devices.wipe = *decltype(d.devices.wipe)::from({proto::DeviceId{1}});
  d.sending.max_sends_per_minute = 30;
  return d;
}

TEST(OrgRecords, GoldenTexts) {
  EXPECT_EQ(to_json(basic_policies_of(proto::PolicyDocument{})), kDefaultBasicText);

  // Three values lose detail here: 5 MiB plus 17 bytes becomes 5, the domain-limited contacts
  // become "blocked", and the Archive kind is dropped from the device kinds.
  auto shown = basic_policies_of(sample_document());
  EXPECT_EQ(to_json(shown),
            R"({"blocked_types":["script"],"max_attachment_mb":5,"retention_max_days":null,)"
            R"("retention_min_days":3,"require_app_lock":true,"max_auto_lock_minutes":null,)"
            R"("app_lock_type":"security_key_only","external_contacts":"blocked",)"
            R"("allow_export":true,"allow_print":true,"wipe_after_failed_unlocks":null,)"
            R"("allowed_device_kinds":["phone"],"max_devices_per_user":null,)"
            R"("block_screenshots":false,)"
            R"("offsite":{"usersMayConfigure":true,"enforced":null,"members":[]},)"
            R"("max_sends_per_minute":30})");

  struct Case {
    std::string text;
    const char* golden;
  };
  // The eight counts are positional: total 2, current 1, pending 0, out_of_compliance 1, then
  // unverified, revoked, wipe_pending and wiped at 0.
  ComplianceView compliance{7, {2, 1, 0, 1, 0, 0, 0, 0}, {}};
  compliance.devices.push_back(
      {"00000000000000000000000000000001", "u", "a@q", "Phone", "Other(9)", 7, 100, "current"});
  // The views are filled by position, so a member added or moved in one of these structs shifts
  // the values here. The written order can differ from the declared one: the pending change takes
  // its id first but writes `user_id` first. The compliance text needs the raw string delimiter
  // `x`, because `Other(9)` followed by a quote would otherwise end the literal early.
  const Case cases[] = {
      {to_json(AdminRequestCheck{"u", 5, true}),
       R"({"user_id":"u","issued_at":5,"already_admin":true})"},
      {to_json(compliance),
       R"({"version":7,"summary":{"total":2,"current":1,"pending":0,"out_of_compliance":1,)"
       R"("unverified":0,"revoked":0,"wipe_pending":0,"wiped":0},"devices":[{"device_id":)"
       R"("00000000000000000000000000000001","user_id":"u","address":"a@q","kind":"Phone",)"
       R"x("platform":"Other(9)","version":7,"reported_at":100,"status":"current"}]})x"},
      {to_json(DomainProofView{"q.example", "fp", "_vantrel.q.example", "v=vantrel1; org=fp",
                               "https://q.example/.well-known/vantrel", "v=vantrel1; org=fp\n"}),
       R"({"domain":"q.example","org_fp":"fp","txt_name":"_vantrel.q.example",)"
       R"("txt_value":"v=vantrel1; org=fp","well_known_url":)"
       R"("https://q.example/.well-known/vantrel","well_known_body":"v=vantrel1; org=fp\n"})"},
      {to_json(KeyRotationView{3, true, 9, false, true, true}),
       R"({"epoch":3,"due":true,"required_at":9,"required":false,"pending":true,)"
       R"("needs_second_admin":true})"},
      {to_json(MemberInviteView{"a@q", std::nullopt, MemberInviteStatus::Invited, 1, 2, 0}),
       R"({"address":"a@q","user_id":null,"status":"invited","invited_at":1,"expires_at":2,)"
       R"("removed_at":0})"},
      {to_json(PendingChangeView{"ab", "set_role", "u", "auditor", "p", 4, 1, 2, false}),
       R"({"user_id":"u","id":"ab","kind":"set_role","role":"auditor","proposed_by":"p",)"
       R"("proposed_at":4,"approvals":1,"needed":2,"approved_by_me":false})"},
      {to_json(OrgPolicyView{"Org",
                             4,
                             PolicyCompliance::UpdatePending,
                             2,
                             OrgPolicyLock::AppTooOld,
                             {{"security", "app_lock", "on"}},
                             org_policy_flags(sample_document()),
                             6}),
       R"({"org":"Org","version":4,"compliance":"update_pending","days_since_confirmed":2,)"
       R"("lock":"app_too_old","policies":[{"area":"security","key":"app_lock","value":"on"}],)"
       R"("flags":{"block_screenshots":false,"allow_print":true,"allow_export":true,)"
       R"("theme_locked":false,"hide_if_forwarded_default":false,"disarm_always":true,)"
       R"("threat_intel_fixed":null},"key_epoch":6})"},
      {to_json(RotationPublishView{2, 10, 1}), R"({"epoch":2,"devices":10,"skipped":1})"},
      {to_json(SponsoredPricesView{true, 100, 200}),
       R"({"available":true,"reply_only_cents":100,"two_way_cents":200})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.golden);
}

// Checks that a form holding a text outside the offered choices, or one too long, is refused as a
// whole with InvalidSettings instead of being applied in part.
TEST(OrgRules, ApplyBasicPoliciesRefusals) {
  const proto::PolicyDocument doc = sample_document();
  // A form taken from the document is itself acceptable, so a case that changes one part of it is
  // refused for that part and not for something else.
  const BasicPolicies base = basic_policies_of(doc);
  struct Case {
    const char* what;
    BasicPolicies form;
  };
  std::vector<Case> cases;
  cases.push_back({"laptop", base});
  cases.back().form.allowed_device_kinds = std::vector<std::string>{"laptop"};
  cases.push_back({"archive is not offered", base});
  // The document already holds Archive, but that does not let the form name it: kinds the form
  // does not offer may be kept, not chosen.
  cases.back().form.allowed_device_kinds = std::vector<std::string>{"archive"};
  cases.push_back({"unknown blocked type", base});
  cases.back().form.blocked_types = {"document"};
  cases.push_back({"lock text", base});
  cases.back().form.app_lock_type = "pin";
  cases.push_back({"contacts text", base});
  // Refused even though the document's contacts are limited to domains, since the form knows that
  // state only as "blocked".
  cases.back().form.external_contacts = "domains";
  cases.push_back({"long offsite member", base});
  // The enforced rule is filled in from a default policy so that the member list set next belongs
  // to a rule in force.
  cases.back().form.offsite.enforced = offsite_form_of(proto::OffsitePolicy{});
  cases.back().form.offsite.members = {std::string(200, 'm')};
  for (const auto& c : cases) {
    EXPECT_EQ(apply_basic_policies(c.form, doc), std::unexpected(proto::ErrorKind::InvalidSettings))
        << c.what;
  }
  // A class named again is blocked once, in the order of its first naming: nine names can never
  // pass the eight classes' bound.
  BasicPolicies repeated = base;
  // Nine names hold two distinct classes. Script is first named at index 0 and archive at index 1,
  // so the result is Script, Archive; ordering by last naming (archive at 7, script at 8) would
  // turn them round.
  repeated.blocked_types = {"script", "archive", "script",  "script", "script",
                            "script", "script",  "archive", "script"};
  auto applied = apply_basic_policies(repeated, doc);
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->content.blocked_types.items(),
            (std::vector<proto::AttachmentClass>{proto::AttachmentClass::Script,
                                                 proto::AttachmentClass::Archive}));
}

TEST(OrgRules, ApplyBasicPoliciesKeepsWhatItDoesNotShow) {
  const proto::PolicyDocument doc = sample_document();
  // Saving the form as shown changes nothing at all.
  auto same = apply_basic_policies(basic_policies_of(doc), doc);
  ASSERT_TRUE(same);
  // Compares the whole document, so the 17 odd bytes, the hidden Archive kind and the contact
  // domains all have to come back. A save that simply converted the form's values would fail on
  // them.
  EXPECT_EQ(*same, doc);

  BasicPolicies form = basic_policies_of(doc);
  // The repeated "phone" is stored once. Archive, which the form could not show, is added after
  // the chosen kinds, giving Phone, Desktop, Archive.
  form.allowed_device_kinds = std::vector<std::string>{"phone", "phone", "desktop"};
  form.retention_max_days = 400;
  form.allow_print = false;
  // A changed number replaces the stored one exactly: 2 becomes 2'097'152 bytes, and the old
  // remainder of 17 is not carried over.
  form.max_attachment_mb = 2;
  auto saved = apply_basic_policies(form, doc);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->security.allowed_device_kinds,
            (proto::BoundedList<proto::DeviceKind, 8>::from(
                 {proto::DeviceKind::Phone, proto::DeviceKind::Desktop, proto::DeviceKind::Archive})
                 .value()));
  EXPECT_EQ(saved->content.max_attachment_bytes, 2u * 1'048'576);
  EXPECT_EQ(saved->retention.max_days, 400u);
  EXPECT_FALSE(saved->content.print);
  // Domain-limited contacts saved "blocked" keep their domains.
  EXPECT_EQ(saved->contacts.external, doc.contacts.external);
  // Every section and field the form does not show keeps its bytes.
  const auto bytes = [](const auto& v) { return proto::encode_versioned(v).value(); };
  // Sections are compared in encoded form, where a difference in any encoded field shows. Calling
  // `value()` on a failed encoding throws, so a failure cannot pass as two equal results.
  EXPECT_EQ(bytes(saved->archive), bytes(doc.archive));
  EXPECT_EQ(bytes(saved->sponsored), bytes(doc.sponsored));
  EXPECT_EQ(bytes(saved->appearance), bytes(doc.appearance));
  EXPECT_EQ(bytes(saved->devices), bytes(doc.devices));
  EXPECT_EQ(bytes(saved->signature), bytes(doc.signature));
  EXPECT_EQ(bytes(saved->contacts), bytes(doc.contacts));
  // Retention, security and content were edited above, so their untouched fields are checked one
  // by one rather than by whole section.
  EXPECT_EQ(saved->retention.trash_days, doc.retention.trash_days);
  EXPECT_EQ(saved->security.min_app_version, doc.security.min_app_version);
  EXPECT_EQ(saved->content.content_disarm, doc.content.content_disarm);

  // The form showed "blocked", so "allowed" is a real change: it replaces the stored domains with
  // AnyContacts instead of keeping them.
  form.external_contacts = "allowed";
  EXPECT_EQ(apply_basic_policies(form, doc)->contacts.external,
            proto::ExternalContacts{proto::AnyContacts{}});
  // No list means no restriction, so the hidden Archive entry goes too. Keeping it would leave a
  // list that allows archives and nothing else.
  form.allowed_device_kinds.reset();
  EXPECT_FALSE(apply_basic_policies(form, doc)->security.allowed_device_kinds);
}

TEST(OrgRules, BasicPoliciesReading) {
  // Without `offsite` the default document's values apply; unknown keys are ignored.
  auto r = from_json_text<BasicPolicies>(
      R"({"blocked_types":[],"require_app_lock":false,"app_lock_type":"any",)"
      R"("external_contacts":"allowed","allow_export":true,"allow_print":true,)"
      R"("block_screenshots":false,"theme":"dark"})");
  ASSERT_TRUE(r) << r.error().reason;
  // The text also leaves out the nullable limits, such as `max_attachment_mb`, so equality shows
  // that a missing limit reads the same as null.
  EXPECT_EQ(*r, basic_policies_of(proto::PolicyDocument{}));
  EXPECT_TRUE(r->offsite.users_may_configure);

  // The round trip uses the sample form because its values differ from the defaults; a reader that
  // skipped a member and fell back on its default would be caught.
  auto back = from_json_text<BasicPolicies>(to_json(basic_policies_of(sample_document())));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, basic_policies_of(sample_document()));

  // An enforced offsite rule round-trips through the document with its members.
  BasicPolicies form = basic_policies_of(proto::PolicyDocument{});
  OffsiteForm enforced;
  enforced.destination = dest::Folder{"/archive"};
  enforced.path_template = "{id}";
  // In order: users may not configure, the rule in force, and its members. The members sit beside
  // the rule in the form but inside it in the document, so the save has to move them.
  form.offsite = {false, enforced, {"ann@q.example"}};
  auto doc = apply_basic_policies(form, proto::PolicyDocument{});
  ASSERT_TRUE(doc);
  // Asserted before the form is read back, because the checks below dereference the enforced rule.
  ASSERT_TRUE(doc->offsite.enforced);
  auto shown = basic_policies_of(*doc).offsite;
  EXPECT_FALSE(shown.users_may_configure);
  EXPECT_EQ(shown.members, std::vector<std::string>{"ann@q.example"});
  // Neither flag was set on the form above, so these two checks pin the values a rule gets when it
  // is left alone: enabled, and without existing mail or items included.
  EXPECT_TRUE(shown.enforced->enabled);
  EXPECT_FALSE(shown.enforced->include_existing);
  // An enforced rule for nobody (an empty list) stays so when saved unchanged.
  proto::PolicyDocument nobody = *doc;
  // An empty list of accounts is a rule that applies to nobody. Reading emptiness as "no list
  // given" would change whom the rule covers just by saving the form.
  nobody.offsite.enforced->members = proto::ListedAccounts{};
  auto kept = apply_basic_policies(basic_policies_of(nobody), nobody);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->offsite.enforced->members, nobody.offsite.enforced->members);
}

// Builds a report with boundary values, unknown wire numbers and absent fields, then checks the
// lower-case texts and plain values the view makes of them.
TEST(OrgRules, ComplianceViewWritesTheReport) {
  crypto::ComplianceReport report;
  report.version = 5;
  // The total is the largest 32-bit unsigned value, so a narrower or signed copy on the way to the
  // view would show. The numbers test copying and need not add up.
  report.summary = {4'294'967'295u, 1, 0, 1, 1, 0, 0, 1};
  proto::DeviceId id{};
  // Different first and last bytes fix the direction of the hex text: 0xAB opens it as "ab" and
  // 0x01 closes it as "01". Equal bytes would hide a reversed id.
  id[0] = 0xAB;
  id[15] = 0x01;
  // Wire number 7 has no named platform, and the view keeps the number in its text as "other(7)".
  report.entries.push_back({id, "u", "a@q", proto::DeviceKind::Archive,
                            proto::platform_from_wire(7), 5, 100,
                            crypto::ComplianceStatus::Current});
  // A device with no report has neither version nor time. Both must stay empty in the view, since
  // a 0 would look like a real value. Its kind, wire number 9, becomes "other(9)".
  report.entries.push_back({proto::DeviceId{}, "v", "b@q", proto::device_kind_from_wire(9),
                            proto::Platform::MacOs, std::nullopt, std::nullopt,
                            crypto::ComplianceStatus::Unverified});
  report.entries.push_back({proto::DeviceId{}, "w", "c@q", proto::DeviceKind::Desktop,
                            proto::Platform::Linux, 2, 3, crypto::ComplianceStatus::WipePending});
  const ComplianceView view = compliance_view(report);
  EXPECT_EQ(view.version, 5u);
  EXPECT_EQ(view.summary, (ComplianceSummaryView{4'294'967'295u, 1, 0, 1, 1, 0, 0, 1}));
  // Stops the test here if the count is wrong, because the lines below index into the list.
  ASSERT_EQ(view.devices.size(), 3u);
  EXPECT_EQ(view.devices[0], (ComplianceDeviceView{"ab000000000000000000000000000001", "u", "a@q",
                                                   "archive", "other(7)", 5, 100, "current"}));
  EXPECT_EQ(view.devices[1],
            (ComplianceDeviceView{"00000000000000000000000000000000", "v", "b@q", "other(9)",
                                  "macos", std::nullopt, std::nullopt, "unverified"}));
  EXPECT_EQ(view.devices[2].status, "wipe_pending");
  EXPECT_EQ(compliance_platform_text(proto::Platform::Ios), "ios");
  EXPECT_EQ(compliance_kind_text(proto::DeviceKind::Desktop), "desktop");
}

// Reads one record as two viewers: the owner, and a user who holds an administrator key but is not
// on the record's list. The record then gains a policy version, which changes what the view
// includes.
TEST(OrgRules, OrgAdminView) {
  proto::OrgRecord record;
  record.org_id[0] = 0xFF;
  record.name = text<proto::BoundedString<proto::kOrgNameMaxLen>>("Acme");
  record.version = 12;
  // No role is set here; the view's "owner" below comes from the default role of an administrator
  // entry.
  proto::OrgAdmin owner;
  owner.user_id = text<proto::AddressText>("ann");
  owner.added_at = 3;
  proto::OrgAdmin auditor;
  auditor.user_id = text<proto::AddressText>("bob");
  auditor.role = proto::AdminRole::Auditor;
  record.admins = *decltype(record.admins)::from({owner, auditor});
  proto::PendingChange change;
  // The change concerns bob while ann proposes it, so the subject and the proposer cannot be
  // confused unnoticed.
  change.change = proto::RemoveAdmin{text<proto::AddressText>("bob")};
  change.proposed_by = text<proto::AddressText>("ann");
  change.approvals = *proto::Approvals::from({proto::Approval{}});
  record.pending = *decltype(record.pending)::from({change});

  OrgViewer viewer;
  viewer.user_id = "ann";
  viewer.admin_key = proto::HybridPublicKey{};
  auto v = org_admin_view(record, viewer, 10);
  EXPECT_EQ(v.role, "admin");
  EXPECT_EQ(v.admin_role, "owner");
  EXPECT_EQ(v.org_fp->size(), 52u);
  // The record's policy version has not been set yet, so the view has no policy. Setting it to 2
  // further down makes the policy appear.
  EXPECT_FALSE(v.policy);
  EXPECT_FALSE(v.rotation);
  ASSERT_EQ(v.pending.size(), 1u);
  EXPECT_EQ(v.pending[0].kind, "remove_admin");
  EXPECT_EQ(v.pending[0].needed, 1u);  // one administrator who is not an auditor
  EXPECT_TRUE(v.pending[0].approved_by_me);
  // bob's `added_at` was never set and stays 0, and the last value is false because the viewer is
  // ann.
  EXPECT_EQ(v.admins[1], (OrgAdminEntryView{"bob", "auditor", 0, false}));
  const std::string json = to_json(v);
  // Absent parts are written as null and keep their place in the text. The closing brace in the
  // next search also pins `rotation` as the last member.
  EXPECT_NE(json.find(R"("policy":null,"sponsored":{"available":false,)"), std::string::npos);
  EXPECT_NE(json.find(R"("rotation":null})"), std::string::npos);

  // An administrator state whose own user left the list still sees the record, without a role.
  viewer.user_id = "carol";
  auto unlisted = org_admin_view(record, viewer, 10);
  EXPECT_EQ(unlisted.role, "admin");
  EXPECT_EQ(unlisted.name, "Acme");
  EXPECT_FALSE(unlisted.admin_role);
  EXPECT_FALSE(unlisted.admins[0].me);
  record.policy.version = 2;
  // The version alone brings the policy into the view. Its document is still the default one,
  // hence the default form.
  EXPECT_EQ(org_admin_view(record, viewer, 10).policy->basic,
            basic_policies_of(proto::PolicyDocument{}));

  proto::PendingChange policy_change;
  policy_change.change = proto::PolicyChange{};
  // The administrators are the same two as above, where removing one needed a single approval. A
  // policy change needs 2, so the count does not follow from the list alone.
  EXPECT_EQ(approvals_needed(record, policy_change.change), 2u);
}

}  // namespace
}  // namespace vantrel::ipc
