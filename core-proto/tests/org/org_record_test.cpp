/*
 * Checks the organisation record from its encoded form up to the functions that change it. Refusal
 * tests encode the sample field by field, replace one field with hand-built bytes and join the
 * parts again, so the rest of the record stays valid. Other tests compare the strict reader with
 * the tolerant one, which also loads records written at older schema levels or ending before the
 * rotation state. The last tests work on the record in memory: touching it, rotating its key and
 * looking up status and admins.
 */
#include <gtest/gtest.h>

#include <limits>

#include "org/org_test_support.hpp"
#include "vantrel/proto/org/business_state.hpp"
#include "vantrel/proto/org/org_record.hpp"
#include "vantrel/testing/org_records.hpp"

namespace vantrel::proto {
namespace {

using orgtest::cat;
using orgtest::filled;
using orgtest::hex;
using orgtest::text_field;
using testing::sample_org_record;

// The record's 13 fields, each encoded on its own at level 11, so that a test can replace one.
std::vector<Bytes> field_bytes(const OrgRecord& r) {
  std::vector<Bytes> out;
  // The visitor hands over all fields at once, and the comma fold encodes them from left to right,
  // so an index in the result is the field's position in the record.
  r.visit_fields([&](const auto&... f) {
    (out.push_back(encode_at_level(f, SchemaLevel::L11).value()), ...);
  });
  return out;
}
// Puts version byte 0 in front and joins the first count fields. A smaller count gives a record
// that ends cleanly between two fields.
Bytes versioned(const std::vector<Bytes>& fields, std::size_t count = 13) {
  Bytes out{0x00};
  for (std::size_t i = 0; i < count; ++i) out = cat(out, fields[i]);
  return out;
}
// Errors that are not wire errors also come out as Mismatch, so a case expecting Mismatch cannot
// tell the two apart.
std::optional<WireErrorKind> record_kind(const Bytes& in) {
  auto r = read_org_record(in, SchemaLevel::L11);
  if (r) return std::nullopt;
  if (r.error().kind != ProtoError::Kind::Wire) return WireErrorKind::Mismatch;
  return r.error().wire;
}
// Repeats one item n times. The lists still load at their maximum, so the reader does not refuse
// equal entries.
template <class T>
Bytes list_of(std::size_t n, const T& item) {
  Bytes out;
  encode_varint_u64(out, n);
  const Bytes one = encode_at_level(item, SchemaLevel::L11).value();
  for (std::size_t i = 0; i < n; ++i) out = cat(out, one);
  return out;
}

// Positions in the record's field order. They index the vector from field_bytes, so they must move
// along when a field is added or reordered; kRotation is the last of the 13.
enum Field { kDomains = 7, kAdmins = 8, kMembers = 9, kPending = 11, kRotation = 12 };

TEST(OrgRecord, RoundTripsWithEveryChangeKind) {
  const OrgRecord r = sample_org_record();
  auto bytes = encode_org_record(r);
  ASSERT_TRUE(bytes);
  EXPECT_EQ((*bytes)[0], 0x00);
  auto back = read_org_record(*bytes, SchemaLevel::L11);
  ASSERT_TRUE(back) << describe(back.error());
  EXPECT_EQ(*back, r);
  auto tolerant = read_org_record_tolerant(*bytes);
  ASSERT_TRUE(tolerant);
  EXPECT_EQ(*tolerant, r);

  // These names follow the order of the pending changes in the sample, which holds one of each
  // kind.
  const char* kinds[] = {"add_admin", "remove_admin", "set_role", "policies", "rotate_keys"};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(admin_change_kind(r.pending[i].change), kinds[i]);
  // The pending policy sets a send limit, so the record cannot be written below level 11.
  EXPECT_EQ(encode_versioned_at(r, SchemaLevel::L10).error(), ProtoError::encode());
}

TEST(OrgRecord, EnvelopeRefusals) {
  EXPECT_EQ(read_org_record(Bytes{}, SchemaLevel::L11).error(),
            ProtoError::wire_error(WireErrorKind::UnexpectedEnd));
  Bytes v1 = encode_org_record(sample_org_record()).value();
  // The first byte is the version. Tolerance does not reach this far: both readers refuse version
  // 1 and report the number they found.
  v1[0] = 0x01;
  EXPECT_EQ(read_org_record(v1, SchemaLevel::L11).error(), ProtoError::unsupported_version(1));
  EXPECT_EQ(read_org_record_tolerant(v1).error(), ProtoError::unsupported_version(1));
  Bytes trailing = encode_org_record(sample_org_record()).value();
  // Bytes left over after a complete record are an error of their own, separate from the wire
  // errors.
  trailing.push_back(0x00);
  EXPECT_EQ(read_org_record(trailing, SchemaLevel::L11).error(), ProtoError::trailing_bytes());
}

TEST(OrgRecord, ListBoundsAtTheirEdges) {
  const OrgRecord base = sample_org_record();
  const auto fields = field_bytes(base);
  auto with = [&](Field f, Bytes replacement) {
    auto copy = fields;
    // Works on a copy, so each check starts again from the valid fields.
    copy[f] = std::move(replacement);
    return record_kind(versioned(copy));
  };
  const OrgDomain domain = base.domains[0];
  const OrgAdmin admin = base.admins[1];
  const OrgMember member = base.members[0];
  const PendingChange change = base.pending[1];
  // Pairs at and just over each limit: 16 domains, 16 admins, 1024 members and 8 pending changes.
  EXPECT_EQ(with(kDomains, list_of(16, domain)), std::nullopt);
  EXPECT_EQ(with(kDomains, list_of(17, domain)), WireErrorKind::Custom);
  EXPECT_EQ(with(kAdmins, list_of(16, admin)), std::nullopt);
  EXPECT_EQ(with(kAdmins, list_of(17, admin)), WireErrorKind::Custom);
  EXPECT_EQ(with(kMembers, list_of(1024, member)), std::nullopt);
  EXPECT_EQ(with(kMembers, list_of(1025, member)), WireErrorKind::Custom);
  EXPECT_EQ(with(kPending, list_of(8, change)), std::nullopt);
  EXPECT_EQ(with(kPending, list_of(9, change)), WireErrorKind::Custom);
}

// One admin entry with the given role byte.
Bytes admin_with_role(std::uint8_t role) {
  Bytes out = text_field(18);
  out = cat(cat(out, filled(kHybridPublicKeyLen, 1)), filled(kChipPublicKeyLen, 4));
  // The role byte comes after the user id and both keys; the two zero bytes finish the entry.
  return cat(out, Bytes{role, 0x00, 0x00});
}

// One pending change: id, the given change bytes, proposer, time, `approvals` approvals.
Bytes change_with(const Bytes& change, std::size_t approvals = 1) {
  Bytes out = cat(filled(16, 1), change);
  // The proposer is an 18-byte text and the time is 5, a single varint byte.
  out = cat(cat(out, text_field(18)), hex("05"));
  encode_varint_u64(out, approvals);
  for (std::size_t i = 0; i < approvals; ++i) {
    out = cat(cat(cat(out, filled(kHybridPublicKeyLen, 2)), hex("00")),
              filled(kHybridSignatureLen, 3));
  }
  return out;
}

TEST(OrgRecord, RolesChangesAndApprovalsByCase) {
  const auto fields = field_bytes(sample_org_record());
  auto with = [&](Field f, Bytes list) {
    auto copy = fields;
    copy[f] = std::move(list);
    return record_kind(versioned(copy));
  };
  // Prefixes a count of 1, turning a single encoded entry into a whole list field.
  auto one = [](const Bytes& b) { return cat(hex("01"), b); };
  const Bytes request = encode(testing::sample_admin_request()).value();
  const Bytes rotation = encode(testing::sample_rotation(2)).value();
  const Bytes policy = cat(encode_at_level(PolicyDocument{}, SchemaLevel::L11).value(), hex("04"));

  // Roles run from 0 to 3, and 4 is refused wherever a role occurs. Change variants run from 0 to
  // 4. The bytes 84 00 also decode to 4, but in two bytes where 04 would do, and the strict reader
  // rejects that longer form even though the number is valid.
  struct Case {
    const char* what;
    Field field;
    Bytes list;
    std::optional<WireErrorKind> kind;
  } cases[] = {
      {"admin role auditor", kAdmins, one(admin_with_role(3)), std::nullopt},
      {"admin role 4", kAdmins, one(admin_with_role(4)), WireErrorKind::Custom},
      {"add_admin role 3", kPending, one(change_with(cat(cat(hex("00"), request), hex("03")))),
       std::nullopt},
      {"add_admin role 4", kPending, one(change_with(cat(cat(hex("00"), request), hex("04")))),
       WireErrorKind::Custom},
      {"remove_admin user 47", kPending, one(change_with(cat(hex("01"), text_field(47)))),
       std::nullopt},
      {"remove_admin user 48", kPending, one(change_with(cat(hex("01"), text_field(48)))),
       WireErrorKind::Custom},
      {"set_role role 3", kPending,
       one(change_with(cat(cat(hex("02"), text_field(18)), hex("03")))), std::nullopt},
      {"set_role role 4", kPending,
       one(change_with(cat(cat(hex("02"), text_field(18)), hex("04")))), WireErrorKind::Custom},
      {"policies", kPending, one(change_with(cat(hex("03"), policy))), std::nullopt},
      {"rotate_keys", kPending, one(change_with(cat(hex("04"), rotation))), std::nullopt},
      {"change variant 5", kPending, one(change_with(cat(hex("05"), rotation))),
       WireErrorKind::Custom},
      {"change variant over-long", kPending, one(change_with(cat(hex("84 00"), rotation))),
       WireErrorKind::Mismatch},
      {"8 approvals", kPending, one(change_with(cat(hex("01"), text_field(18)), 8)), std::nullopt},
      {"9 approvals", kPending, one(change_with(cat(hex("01"), text_field(18)), 9)),
       WireErrorKind::Custom},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(with(c.field, c.list), c.kind);
  }
}

TEST(OrgRecord, RecordCutAfterPendingLoadsWithAnEmptyRotation) {
  const auto fields = field_bytes(sample_org_record());
  // Passing kRotation as the count keeps fields 0 to 11 and leaves out just the rotation state.
  const Bytes cut = versioned(fields, kRotation);
  EXPECT_EQ(read_org_record(cut, SchemaLevel::L11).error(),
            ProtoError::wire_error(WireErrorKind::UnexpectedEnd));
  auto r = read_org_record_tolerant(cut);
  ASSERT_TRUE(r) << describe(r.error());
  EXPECT_EQ(r->rotation, RotationState{});
  // Apart from the rotation state, the loaded record must equal the sample, so nothing else may be
  // defaulted.
  OrgRecord want = sample_org_record();
  want.rotation = RotationState{};
  EXPECT_EQ(*r, want);
  // Cut one byte further back, nothing helps.
  EXPECT_FALSE(read_org_record_tolerant(Bytes(cut.begin(), cut.end() - 1)));
}

TEST(OrgRecord, DocumentsOfEveryLevelReadBackThroughTheTolerantReader) {
  OrgRecord r = sample_org_record();
  // One of the sample's pending changes needs level 11, so with it in place the record could not
  // be written at the lower levels.
  r.pending = {};
  // Each row sets something its own level is able to store; the first changes nothing. A setting
  // from a later level would make the encoding fail or the comparison below come out unequal.
  const std::pair<SchemaLevel, void (*)(PolicyDocument&)> levels[] = {
      {SchemaLevel::L8, [](PolicyDocument&) {}},
      {SchemaLevel::L9, [](PolicyDocument& d) { d.offsite.users_may_configure = false; }},
      {SchemaLevel::L10, [](PolicyDocument& d) { d.signature.locked = true; }},
      {SchemaLevel::L11, [](PolicyDocument& d) { d.sending.max_sends_per_minute = 100; }},
  };
  for (auto [level, change] : levels) {
    SCOPED_TRACE(int(schema_level_number(level)));
    OrgRecord at = r;
    change(at.policy.document);
    auto bytes = encode_versioned_at(at, level);
    ASSERT_TRUE(bytes);
    auto back = read_org_record_tolerant(*bytes);
    ASSERT_TRUE(back) << describe(back.error());
    EXPECT_EQ(*back, at);  // the sections past the level read as their defaults
    // And with the rotation state missing too.
    auto cut = *bytes;
    // The rotation state ends the record, so removing its encoded size leaves a record that is
    // both of an older level and cut short.
    cut.resize(cut.size() - encode(at.rotation).value().size());
    auto padded = read_org_record_tolerant(cut);
    ASSERT_TRUE(padded) << describe(padded.error());
    // Only the policy is compared, since the rotation state now reads as its default.
    EXPECT_EQ(padded->policy, at.policy);
  }
}

TEST(OrgRecord, TouchAndRotation) {
  OrgRecord r = sample_org_record();
  // Starts at the largest value to show that the version stays there instead of wrapping to 0,
  // while the time and the user are still updated.
  r.version = std::numeric_limits<std::uint64_t>::max();
  touch_org_record(r, testing::user_text(testing::kAuditorUser), 1800000000);
  EXPECT_EQ(r.version, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(r.changed_at, 1800000000u);
  EXPECT_EQ(r.changed_by.view(), testing::kAuditorUser);

  BoundedList<RotationSignature, kOrgAdminsMax> sigs;
  ASSERT_TRUE(
      sigs.push(RotationSignature{testing::filled_key(0x22), testing::filled_signature(0x22)}));
  // The new key and epoch take effect at once and the due time is cleared. The rotation and its
  // signatures are kept as progress, with the rekey record empty and its digest zero until they
  // are filled later.
  apply_key_rotation(r, testing::sample_rotation(2), sigs);
  EXPECT_EQ(r.org_key, testing::filled_key(0x70));
  EXPECT_EQ(r.rotation.epoch, 2u);
  EXPECT_EQ(r.rotation.due_since, 0u);
  ASSERT_TRUE(r.rotation.progress);
  EXPECT_EQ(r.rotation.progress->rotation.epoch, 2u);
  EXPECT_EQ(r.rotation.progress->signatures, sigs);
  EXPECT_TRUE(r.rotation.progress->rekey_record.empty());
  EXPECT_EQ(r.rotation.progress->rekey_digest, Digest32{});
  EXPECT_EQ(r.policy.version, 4u);

  OrgRecord no_policy = sample_org_record();
  // A policy version of 0 has to stay 0 through a rotation, which here runs with no signatures.
  no_policy.policy.version = 0;
  apply_key_rotation(no_policy, testing::sample_rotation(2), {});
  EXPECT_EQ(no_policy.policy.version, 0u);
}

TEST(OrgRecord, NamesAndMemberStatus) {
  for (auto role :
       {AdminRole::Owner, AdminRole::PolicyAdmin, AdminRole::SeatAdmin, AdminRole::Auditor}) {
    EXPECT_EQ(admin_role_from_name(admin_role_name(role)), role);
  }
  // Role names are matched with their case, so the capital letter makes this one unknown.
  EXPECT_FALSE(admin_role_from_name("Owner"));
  const OrgRecord r = sample_org_record();
  // The expiry time itself no longer counts as open: one unit earlier is the last open moment.
  EXPECT_EQ(member_status(r.members[0], r.members[0].expires_at - 1), MemberStatus::Open);
  EXPECT_EQ(member_status(r.members[0], r.members[0].expires_at), MemberStatus::Expired);
  // Once a member has joined, reaching the expiry time changes nothing.
  EXPECT_EQ(member_status(r.members[1], r.members[1].expires_at), MemberStatus::Joined);
  OrgMember removed = r.members[1];
  removed.removed_at = 5;
  // Removal outranks having joined, and it holds even at time 0, before the removal time of 5.
  EXPECT_EQ(member_status_name(member_status(removed, 0)), "removed");
  // The result points into the record's own admin list, so it is usable only while that list stays
  // unchanged; an unknown user gives a null pointer.
  EXPECT_EQ(find_org_admin(r, testing::kAuditorUser), &r.admins[1]);
  EXPECT_EQ(find_org_admin(r, "nobody.0000-0000-0000"), nullptr);
}

}  // namespace
}  // namespace vantrel::proto
