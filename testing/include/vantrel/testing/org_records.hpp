/*
 * Small helpers turn text and one-byte fills into address, key, signature and envelope values, and
 * the sample functions assemble these into an organisation record, an administrator's state and a
 * member's state. No clock or randomness is used, so equal arguments give equal results. A fill
 * also links entries: 0x21 is the owner's admin key in the admin list, the approvals and the
 * rotation, so changing it in one place breaks the match. The record takes its policy, admin
 * request and rotations from the other samples, while the administrator's state wraps a record
 * that the caller passes in.
 */
#pragma once
// A complete organisation record and business states for tests: one owner and one auditor, two
// domains, an open and a joined member, a policy, one pending change of every kind and a rotation
// in progress. Key bytes are fills, not real keys; `org_id` is left for the caller to derive.

#include <cstdint>
#include <string_view>

#include "vantrel/proto/org/business_state.hpp"
#include "vantrel/proto/org/org_record.hpp"

namespace vantrel::testing {

// The result is unwrapped without a check, so the text must be one the type accepts; the same
// holds for `mail_text`.
inline proto::AddressText user_text(std::string_view s) {
  return proto::AddressText::copy(s).value();
}
inline proto::MailAddressText mail_text(std::string_view s) {
  return proto::MailAddressText::copy(s).value();
}

inline proto::HybridPublicKey filled_key(std::uint8_t v) {
  proto::HybridPublicKey k;
  k.bytes.fill(v);
  return k;
}
inline proto::HybridSignature filled_signature(std::uint8_t v) {
  proto::HybridSignature s;
  s.bytes.fill(v);
  return s;
}
inline proto::ChipPublicKey chip_key(std::uint8_t v) {
  proto::ChipPublicKey k{};
  k.fill(v);
  // Set after the fill, which would otherwise overwrite it: `chip_key(0x41)` is 0x04 followed by
  // 0x41 in the remaining bytes.
  k[0] = 0x04;
  return k;
}
inline proto::ChipEnvelope chip_envelope(std::uint8_t v) {
  proto::ChipEnvelope e;
  e.wrapped_key.fill(v);
  // One above the other fills, so a swap of nonce and key shows: 0x31 gives a nonce of 0x32 bytes.
  // The cast wraps 0xFF to 0.
  e.nonce.fill(static_cast<std::uint8_t>(v + 1));
  e.ciphertext = proto::BoundedBytes<proto::kChipCiphertextMax>::from(proto::Bytes(80, v)).value();
  return e;
}

inline constexpr std::string_view kOwnerUser = "ann.0123-4567-89ab";
inline constexpr std::string_view kAuditorUser = "bob.cdef-ghjk-mnpq";
// Both the joined member of the sample record and the applicant in `sample_admin_request`.
inline constexpr std::string_view kMemberUser = "cat.rstv-wxyz-0123";

// One fill serves key and signature, so `approval(0x21, 3)` reads as the owner's approval of
// version 3.
inline proto::Approval approval(std::uint8_t key, std::uint64_t version) {
  return proto::Approval{filled_key(key), version, filled_signature(key)};
}

// Only the epoch varies between two rotations. The admin keys 0x21 and 0x22 and the two seals
// follow the order of the record's admins, owner first.
inline proto::KeyRotation sample_rotation(std::uint64_t epoch) {
  proto::KeyRotation r;
  r.org_id.fill(0x0D);
  r.epoch = epoch;
  r.new_key = filled_key(0x70);
  (void)r.admin_keys.push(filled_key(0x21));
  (void)r.admin_keys.push(filled_key(0x22));
  r.commit_a.fill(0xCA);
  r.commit_b.fill(0xCB);
  (void)r.admin_seals.push(proto::AdminSeal{user_text(kOwnerUser), chip_envelope(0x31)});
  (void)r.admin_seals.push(proto::AdminSeal{user_text(kAuditorUser), chip_envelope(0x32)});
  return r;
}

inline proto::OrgAdminRequest sample_admin_request() {
  proto::OrgAdminRequest q;
  q.org_id.fill(0x0D);
  q.address = user_text(kMemberUser);
  q.identity_key = filled_key(0x51);
  q.admin_key = filled_key(0x52);
  q.seal_key = chip_key(0x53);
  q.issued_at = 1700000100;
  q.signature = filled_signature(0x54);
  return q;
}

// Whatever the change, the owner proposes it and gives its single approval, with version 0.
inline proto::PendingChange pending(std::uint8_t id, proto::AdminChange change) {
  proto::PendingChange p;
  p.id.fill(id);
  p.change = std::move(change);
  p.proposed_by = user_text(kOwnerUser);
  p.proposed_at = 1700000200;
  (void)p.approvals.push(approval(0x21, 0));
  return p;
}

inline proto::PolicyDocument sample_policy() {
  proto::PolicyDocument d;
  d.retention.max_days = 3650;
  d.archive.enabled = true;
  d.archive.keep_days = 365;
  d.archive.confirm_within_hours = 24;
  d.security.app_lock = true;
  // 25 MiB (25 x 1024 x 1024).
  d.content.max_attachment_bytes = 26214400;
  return d;
}

// Every field set; org_id is zero until the caller derives it from root_key.
inline proto::OrgRecord sample_org_record() {
  using namespace proto;
  OrgRecord r;
  r.root_key = filled_key(0x10);
  r.org_key = filled_key(0x11);
  r.name = BoundedString<kOrgNameMaxLen>::copy("Example Ltd").value();
  r.version = 7;
  r.changed_at = 1700000300;
  r.changed_by = user_text(kOwnerUser);
  (void)r.domains.push(
      OrgDomain{BoundedString<kDomainMaxLen>::copy("example.com").value(), 1700000000});
  (void)r.domains.push(OrgDomain{BoundedString<kDomainMaxLen>::copy("example.org").value(), 0});
  (void)r.admins.push(OrgAdmin{user_text(kOwnerUser), filled_key(0x21), chip_key(0x41),
                               AdminRole::Owner, 1700000000, mail_text("ann@example.com")});
  (void)r.admins.push(OrgAdmin{user_text(kAuditorUser),
                               filled_key(0x22),
                               chip_key(0x42),
                               AdminRole::Auditor,
                               1700000050,
                               {}});
  OrgMember open;
  open.invite_id.fill(0x61);
  open.address = mail_text("dan@example.org");
  open.invite_key.fill(0x62);
  open.invited_at = 1700000000;
  // Fourteen days after `invited_at`: 1209600 seconds.
  open.expires_at = 1701209600;
  (void)r.members.push(open);
  // Copied from the open invitation, so the invite key and both times stay the same; `user_id`,
  // set below, is what the open member lacks.
  OrgMember joined = open;
  joined.invite_id.fill(0x63);
  joined.address = mail_text("cat@example.com");
  joined.user_id = user_text(kMemberUser);
  (void)r.members.push(joined);
  r.policy.version = 3;
  r.policy.issued_at = 1700000250;
  r.policy.document = sample_policy();
  (void)r.policy.approvals.push(approval(0x21, 3));
  // Differs from the policy in force in one field, and is proposed below as version 4, the one
  // after the current 3.
  PolicyDocument proposed = sample_policy();
  proposed.sending.max_sends_per_minute = 30;
  (void)r.pending.push(pending(1, AddAdmin{sample_admin_request(), AdminRole::SeatAdmin}));
  (void)r.pending.push(pending(2, RemoveAdmin{user_text(kAuditorUser)}));
  (void)r.pending.push(pending(3, SetRole{user_text(kAuditorUser), AdminRole::PolicyAdmin}));
  (void)r.pending.push(pending(4, PolicyChange{proposed, 4}));
  (void)r.pending.push(pending(5, RotateKeys{sample_rotation(2)}));
  r.rotation.epoch = 1;
  r.rotation.due_since = 1700000400;
  RotationProgress progress;
  // Matches the epoch 1 set above, while the pending `RotateKeys` carries epoch 2. One of the
  // rotation's two admin keys has signed, which leaves it unfinished.
  progress.rotation = sample_rotation(1);
  (void)progress.signatures.push(RotationSignature{filled_key(0x21), filled_signature(0x21)});
  progress.rekey_record = BoundedBytes<kRekeyRecordMax>::from(Bytes(300, 0xEE)).value();
  // A plain fill, not computed from the `rekey_record` bytes.
  progress.rekey_digest.fill(0xDD);
  r.rotation.progress = progress;
  return r;
}

// The record's administrator at `index` given another role (the list is rebuilt to change).
inline void set_admin_role(proto::OrgRecord& r, std::size_t index, proto::AdminRole role) {
  // The list is moved out and put back only at the end. An index past the end throws from `at` in
  // between, and the record's admins are then no longer usable.
  auto admins = std::move(r.admins).into_vector();
  admins.at(index).role = role;
  r.admins = decltype(r.admins)::from(std::move(admins)).value();
}

inline proto::AdminState sample_admin_state(proto::OrgRecord org) {
  proto::AdminState a;
  a.user_id = user_text(kOwnerUser);
  a.chip_key_name = proto::ChipKeyName::copy("org-0123456789abcdef01234567").value();
  a.org_secret_seal = chip_envelope(0x81);
  a.admin_key_seal = chip_envelope(0x82);
  // The user and address equal those of the owner's entry in `sample_org_record`.
  a.address = mail_text("ann@example.com");
  a.org = std::move(org);
  return a;
}

inline proto::MemberState sample_member_state(bool with_request) {
  proto::MemberState m;
  // The address of the record's joined member. The `org_id` below is the 0x0D fill used by the
  // rotation and admin request, not one derived from a root key.
  m.membership.address = mail_text("cat@example.com");
  m.membership.invited_by = user_text(kOwnerUser);
  m.membership.org_id.fill(0x0D);
  m.membership.invite_secret.fill(0x91);
  m.membership.seat_token.fill(0x92);
  m.membership.bound = true;
  // Without a request the optional stays empty. With one, its key 0x52 equals the `admin_key` of
  // `sample_admin_request`.
  if (with_request) {
    m.admin_request = proto::PendingAdminRequest{
        proto::ChipKeyName::copy("org-request_key").value(), chip_envelope(0x93), filled_key(0x52)};
  }
  return m;
}

}  // namespace vantrel::testing
