/*
 * Tests the saved business state, which is empty, an admin state or a member state, and the step
 * that turns a member into an admin. States go through encode_business_state and come back through
 * a strict reader, which takes a schema level, or a tolerant one, which also loads a state cut
 * short before its rotation. accept_grant then combines a member's pending request with an
 * organisation record and either returns an admin state or names the reason for refusing.
 */
#include <gtest/gtest.h>

#include "org_test_support.hpp"
#include "vantrel/proto/business_state.hpp"
#include "vantrel/testing/org_records.hpp"

namespace vantrel::proto {
namespace {

using orgtest::cat;
using orgtest::hex;
using orgtest::text_field;
using testing::sample_admin_state;
using testing::sample_member_state;
using testing::sample_org_record;

// Reduces a read to one comparable value: nullopt when it succeeds, otherwise the wire error. A
// failure of another kind is reported as Mismatch, so it cannot pass for a success.
std::optional<WireErrorKind> state_kind(const Bytes& in) {
  auto r = read_business_state_tolerant(in);
  if (r) return std::nullopt;
  if (r.error().kind != ProtoError::Kind::Wire) return WireErrorKind::Mismatch;
  return r.error().wire;
}

TEST(BusinessState, EveryStandingRoundTrips) {
  const BusinessState states[] = {
      BusinessState{},
      BusinessState{sample_admin_state(sample_org_record())},
      BusinessState{sample_member_state(false)},
      BusinessState{sample_member_state(true)},
  };
  // The last two states differ only in whether an admin request is pending; asking for admin does
  // not change the role.
  const char* roles[] = {"none", "admin", "member", "member"};
  for (std::size_t i = 0; i < std::size(states); ++i) {
    SCOPED_TRACE(roles[i]);
    auto bytes = encode_business_state(states[i]);
    ASSERT_TRUE(bytes);
    auto back = read_business_state(*bytes, SchemaLevel::L11);
    ASSERT_TRUE(back) << describe(back.error());
    EXPECT_EQ(*back, states[i]);
    EXPECT_EQ(business_role_name(*back), roles[i]);
  }
  EXPECT_EQ(encode_business_state(BusinessState{}).value(), hex("00 00"));
}

TEST(BusinessState, ReaderRefusals) {
  // A member state: tag 1, variant 1, the membership, no admin request.
  auto member = [](const Bytes& chip_key_name_field) {
    Bytes out = hex("00 01 01");
    out = cat(out, text_field(15));  // address
    out = cat(out, text_field(18));  // invited_by
    out = cat(out, orgtest::filled(96, 7));
    out = cat(out, hex("01 01"));  // bound, admin request present
    out = cat(out, chip_key_name_field);
    out = cat(out, cat(orgtest::filled(138 + 24, 1), hex("00")));
    return cat(out, orgtest::filled(kHybridPublicKeyLen, 2));
  };
  Bytes bad_bound = member(text_field(1));
  // Cuts the state just before the bound flag: 3 leading bytes, 16 and 19 for the two texts with
  // their length bytes, and 96 filler bytes, 134 in all. The 02 added next is therefore read as
  // the flag.
  bad_bound.resize(3 + 16 + 19 + 96);
  bad_bound = cat(bad_bound, hex("02 00"));
  struct Case {
    const char* what;
    Bytes in;
    // nullopt means the input must load.
    std::optional<WireErrorKind> kind;
  } cases[] = {
      {"tag 0", hex("00 00"), std::nullopt},
      {"tag 2", hex("00 02"), WireErrorKind::BadOption},
      {"variant 2", hex("00 01 02"), WireErrorKind::Custom},
      {"request key name 64", member(text_field(64)), std::nullopt},
      {"request key name 65", member(text_field(65)), WireErrorKind::Custom},
      {"bound 2", bad_bound, WireErrorKind::BadBool},
      {"empty", Bytes{}, WireErrorKind::UnexpectedEnd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(state_kind(c.in), c.kind);
  }
}

TEST(BusinessState, AdminStateCutAfterPendingLoadsWithAnEmptyRotation) {
  const BusinessState full{sample_admin_state(sample_org_record())};
  Bytes bytes = encode_business_state(full).value();
  // The rotation is the last thing written, so removing its encoded size cuts exactly after
  // pending.
  bytes.resize(bytes.size() - encode(sample_org_record().rotation).value().size());
  EXPECT_FALSE(read_business_state(bytes, SchemaLevel::L11));
  // The tolerant reader fills in a default rotation and keeps what came before it, while the
  // strict one refuses the same bytes.
  auto back = read_business_state_tolerant(bytes);
  ASSERT_TRUE(back) << describe(back.error());
  const auto& admin = std::get<AdminState>(*back->org);
  EXPECT_EQ(admin.org.rotation, RotationState{});
  EXPECT_EQ(admin.org.pending, sample_org_record().pending);
}

TEST(BusinessState, ChipKeyNames) {
  // Names are 1 to 64 characters out of ASCII letters, digits, - and _.
  EXPECT_TRUE(chip_key_name_valid("org-0123456789abcdef01234567"));
  EXPECT_TRUE(chip_key_name_valid("A_z-9"));
  EXPECT_TRUE(chip_key_name_valid(std::string(64, 'k')));
  EXPECT_FALSE(chip_key_name_valid(std::string(65, 'k')));
  EXPECT_FALSE(chip_key_name_valid(""));
  EXPECT_FALSE(chip_key_name_valid("org.key"));
  EXPECT_FALSE(chip_key_name_valid("org key"));
  // These two bytes are one accented letter in UTF-8; neither is ASCII.
  EXPECT_FALSE(chip_key_name_valid("\xc3\xa9"));
}

// A record granting admin to the member of sample_member_state.
OrgRecord granted_record(const HybridPublicKey& admin_key, const ChipPublicKey& chip) {
  OrgRecord r = sample_org_record();
  // Has to match the org_id that GrantAcceptance passes, or the accepted case would end in
  // WrongOrganisation.
  r.org_id.fill(0x0D);
  // push can refuse an entry. Checking it here keeps a failed setup from showing up later as a
  // puzzling NotAdmin.
  EXPECT_TRUE(r.admins.push(OrgAdmin{testing::user_text(testing::kMemberUser), admin_key, chip, AdminRole::SeatAdmin,
                                     1700000500, {}}));
  return r;
}

TEST(BusinessState, GrantAcceptance) {
  const MemberState member = sample_member_state(true);
  const AddressText me = testing::user_text(testing::kMemberUser);
  const ChipPublicKey chip = testing::chip_key(0x77);
  const HybridPublicKey requested = member.admin_request->admin_key;
  const ChipEnvelope secret = testing::chip_envelope(0xA1);
  Digest32 org_id{};
  org_id.fill(0x0D);

  // Succeeds because the record has the expected org id and lists this user with both the
  // requested admin key and this chip's key.
  auto admin = accept_grant(member, me, org_id, secret, granted_record(requested, chip), chip);
  ASSERT_TRUE(admin) << grant_refusal_name(admin.error());
  EXPECT_EQ(admin->user_id, me);
  // The key name and its seal are carried over from the request, the organisation secret comes
  // from the argument, and the membership value is the old seat token.
  EXPECT_EQ(admin->chip_key_name, member.admin_request->chip_key_name);
  EXPECT_EQ(admin->admin_key_seal, member.admin_request->admin_key_seal);
  EXPECT_EQ(admin->org_secret_seal, secret);
  EXPECT_EQ(admin->membership_value, member.membership.seat_token);
  EXPECT_EQ(admin->address, member.membership.address);
  EXPECT_EQ(admin->org, granted_record(requested, chip));

  MemberState unbound = member;
  unbound.membership.bound = false;
  // An unbound membership is still granted, but the admin state then has no address.
  EXPECT_FALSE(accept_grant(unbound, me, org_id, secret, granted_record(requested, chip), chip)->address);

  Digest32 other_org = org_id;
  // One flipped bit, 0x0D to 0x0C in the first byte, is enough to make it another organisation.
  other_org[0] ^= 1;
  // Each row changes one input of the accepted call above, so the expected refusal belongs to that
  // input alone.
  struct Case {
    const char* what;
    MemberState member;
    AddressText me;
    Digest32 org;
    OrgRecord record;
    GrantRefusal refusal;
  } cases[] = {
      {"admin key differs", member, me, org_id, granted_record(testing::filled_key(0x99), chip),
       GrantRefusal::AdminKeyDiffers},
      {"chip key differs", member, me, org_id, granted_record(requested, testing::chip_key(0x78)),
       GrantRefusal::ChipKeyDiffers},
      {"another organisation", member, me, other_org, granted_record(requested, chip), GrantRefusal::WrongOrganisation},
      {"not listed", member, testing::user_text("eve.0000-0000-0000"), org_id, granted_record(requested, chip),
       GrantRefusal::NotAdmin},
      {"no request", sample_member_state(false), me, org_id, granted_record(requested, chip),
       GrantRefusal::NoAdminRequest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The chip argument stays the same for each row; the differing chip key is in the record.
    auto r = accept_grant(c.member, c.me, c.org, secret, c.record, chip);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.refusal);
  }
}

}  // namespace
}  // namespace vantrel::proto
