/*
 * Tests the rules for an organisation record and for the business state that holds it.
 * business_state_check judges a decoded record, with policy validation passed in as a callback;
 * business_state_load takes encoded bytes, applies a size limit, decodes them and then checks the
 * state and its record. Most cases start from a valid sample, spoil one thing and expect one
 * particular fault. The sample builders are shared, so a change to the sample data can shift what
 * a case proves.
 */
#include "vantrel/crypto/org/business_state.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "vantrel/crypto/org/org_record.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/testing/org_records.hpp"

namespace vantrel::crypto {
namespace {

using proto::AdminRole;
using proto::BusinessState;
using proto::OrgRecord;
using testing::mail_text;
using testing::user_text;

// Accepts any policy document, so a fault seen in a test that uses it comes from another rule.
const PolicyValidator kAcceptAll = [](const proto::PolicyDocument&) { return true; };

// Recomputes org_id from the sample's own root key, because the check refuses a record where the
// two disagree. Tests craft their faults on top of this record.
OrgRecord valid_record() {
  OrgRecord r = testing::sample_org_record();
  r.org_id = org_id_of(r.root_key);
  return r;
}

proto::BoundedString<proto::kDomainMaxLen> domain(std::string_view s) {
  return proto::BoundedString<proto::kDomainMaxLen>::copy(s).value();
}

TEST(OrgRecordCheck, OrgIdIsTheHashOfTheRootKey) {
  const OrgRecord r = valid_record();
  EXPECT_EQ(org_id_of(r.root_key), blake3_hash(r.root_key.bytes));
  // The id belongs to the root key; the organisation key must give another one, which a case below
  // uses as a wrong id.
  EXPECT_NE(org_id_of(r.root_key), org_id_of(r.org_key));
  EXPECT_TRUE(business_state_check(r, kAcceptAll));
}

TEST(OrgRecordCheck, EachRuleFailsOnACraftedRecord) {
  // The check reports a single fault, so craft should break one rule only, or one that is reported
  // ahead of the others it upsets.
  struct Case {
    const char* what;
    std::function<void(OrgRecord&)> craft;
    OrgRecordFault fault;
  };
  const Case cases[] = {
      {"org id not the hash of the root key", [](OrgRecord& r) { r.org_id[0] ^= 1; },
       OrgRecordFault::OrgIdMismatch},
      {"org id of the organisation key", [](OrgRecord& r) { r.org_id = org_id_of(r.org_key); },
       OrgRecordFault::OrgIdMismatch},
      {"name of spaces", [](OrgRecord& r) { r.name = decltype(r.name)::copy("   ").value(); },
       OrgRecordFault::BlankName},
      {"name of an ideographic space",
       [](OrgRecord& r) { r.name = decltype(r.name)::copy("\xe3\x80\x80").value(); },
       OrgRecordFault::BlankName},
      {"empty name", [](OrgRecord& r) { r.name = {}; }, OrgRecordFault::BlankName},
      {"changed_by upper case",
       [](OrgRecord& r) { r.changed_by = user_text("Ann.0123-4567-89ab"); },
       OrgRecordFault::ChangedByNotCanonical},
      {"domain upper case",
       [](OrgRecord& r) {
         // Emptying the list also drops example.org, which the sample owns, so the domain fault
         // has to be reported ahead of any address left without its domain.
         r.domains = {};
         (void)r.domains.push({domain("Example.com"), 0});
       },
       OrgRecordFault::DomainNotNormalised},
      {"domain with trailing dot",
       [](OrgRecord& r) {
         (void)r.domains.push({domain("example.net."), 0});
       },
       OrgRecordFault::DomainNotNormalised},
      {"domain twice",
       [](OrgRecord& r) {
         (void)r.domains.push({domain("example.com"), 5});
       },
       OrgRecordFault::DomainRepeated},
      {"no owner",
       [](OrgRecord& r) {
         // The entries are taken out, edited and put back through from(), as in the cases below.
         // Demoting admins[0] is enough for NoOwner, so the sample must have no other owner.
         auto admins = r.admins.items();
         admins[0].role = AdminRole::SeatAdmin;
         r.admins = decltype(r.admins)::from(admins).value();
       },
       OrgRecordFault::NoOwner},
      {"no admins at all", [](OrgRecord& r) { r.admins = {}; }, OrgRecordFault::NoOwner},
      {"admin user not canonical",
       [](OrgRecord& r) {
         auto admins = r.admins.items();
         // The hyphens between the groups of four are missing.
         admins[1].user_id = user_text("bob.cdefghjkmnpq");
         r.admins = decltype(r.admins)::from(admins).value();
       },
       OrgRecordFault::AdminUserNotCanonical},
      {"admin key equals the organisation key",
       [](OrgRecord& r) {
         auto admins = r.admins.items();
         admins[1].admin_key = r.org_key;
         r.admins = decltype(r.admins)::from(admins).value();
       },
       OrgRecordFault::AdminKeyIsOrgKey},
      {"admin address in a domain not listed",
       [](OrgRecord& r) {
         auto admins = r.admins.items();
         // The address is well formed; only its domain is absent from the record.
         admins[0].address = mail_text("ann@example.net");
         r.admins = decltype(r.admins)::from(admins).value();
       },
       OrgRecordFault::AdminAddressInvalid},
      {"admin address not canonical",
       [](OrgRecord& r) {
         auto admins = r.admins.items();
         // Here the domain is listed and only the capital letter is wrong, yet the fault is the
         // same as for a foreign domain.
         admins[0].address = mail_text("Ann@example.com");
         r.admins = decltype(r.admins)::from(admins).value();
       },
       OrgRecordFault::AdminAddressInvalid},
      {"admin user twice",
       [](OrgRecord& r) {
         auto extra = r.admins[1];
         // A new key leaves the user id as the only repeat. The next case does the reverse, with a
         // new user id and the old key, so each rule is tested alone.
         extra.admin_key = testing::filled_key(0x23);
         (void)r.admins.push(extra);
       },
       OrgRecordFault::AdminUserRepeated},
      {"admin key twice",
       [](OrgRecord& r) {
         auto extra = r.admins[1];
         extra.user_id = user_text("eve.0000-0000-0000");
         (void)r.admins.push(extra);
       },
       OrgRecordFault::AdminKeyRepeated},
      {"member address in a domain not listed",
       [](OrgRecord& r) {
         auto members = r.members.items();
         // Listing example.org does not cover its subdomains.
         members[0].address = mail_text("dan@sub.example.org");
         r.members = decltype(r.members)::from(members).value();
       },
       OrgRecordFault::MemberAddressInvalid},
      {"member address with white space",
       [](OrgRecord& r) {
         auto members = r.members.items();
         members[0].address = mail_text(" dan@example.org");
         r.members = decltype(r.members)::from(members).value();
       },
       OrgRecordFault::MemberAddressInvalid},
      {"member user not canonical",
       [](OrgRecord& r) {
         auto members = r.members.items();
         // The last group has three characters in place of four.
         members[1].user_id = user_text("cat.rstv-wxyz-012");
         r.members = decltype(r.members)::from(members).value();
       },
       OrgRecordFault::MemberUserNotCanonical},
      {"proposer not canonical",
       [](OrgRecord& r) {
         auto pending = r.pending.items();
         // Uses the third pending entry, which shows that the check goes past the first; the
         // sample needs at least three.
         pending[2].proposed_by = user_text("ann.0123-4567-89AB");
         r.pending = decltype(r.pending)::from(pending).value();
       },
       OrgRecordFault::ProposerNotCanonical},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Built anew for each case, so that no fault carries over to the next.
    OrgRecord r = valid_record();
    c.craft(r);
    auto result = business_state_check(r, kAcceptAll);
    // Ends the whole test if a crafted record is accepted, since error() below needs a failed
    // result.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.fault) << org_record_fault_name(result.error());
  }
}

TEST(OrgRecordCheck, PolicyValidationRunsOnlyForASetPolicy) {
  int calls = 0;
  // Counts its calls and refuses, so the test can tell a policy that was refused from one that was
  // never looked at.
  const PolicyValidator refuse = [&](const proto::PolicyDocument& d) {
    ++calls;
    EXPECT_EQ(d, testing::sample_policy());
    return false;
  };
  OrgRecord r = valid_record();
  EXPECT_EQ(business_state_check(r, refuse).error(), OrgRecordFault::PolicyInvalid);
  EXPECT_EQ(calls, 1);
  // Version 0 means that no policy is set: the document is still in the record, but the validator
  // is not called and the count stays at 1.
  r.policy.version = 0;
  EXPECT_TRUE(business_state_check(r, refuse));
  EXPECT_EQ(calls, 1);
}

TEST(OrgRecordCheck, AddressOwnership) {
  const OrgRecord r = valid_record();
  EXPECT_TRUE(org_owns_address(r, "x@example.org"));
  EXPECT_TRUE(
      org_owns_address(r, "X@Example.ORG"));  // ownership reads; canonical form is checked apart
  // Ownership compares the whole domain, so a subdomain is not owned; text without an "@" is not
  // an address at all.
  EXPECT_FALSE(org_owns_address(r, "x@sub.example.org"));
  EXPECT_FALSE(org_owns_address(r, "example.org"));
  EXPECT_FALSE(org_owns_address(r, ""));
}

proto::Bytes encoded(const BusinessState& s) { return proto::encode_business_state(s).value(); }

// len must be below the full encoded size; a larger value would make resize append zeros and not
// cut.
proto::Bytes cut_admin_state(std::size_t len) {
  proto::Bytes b = encoded(BusinessState{testing::sample_admin_state(valid_record())});
  b.resize(len);
  return b;
}

TEST(BusinessStateLoad, AnAdminsWholeStateLoadsAtEveryLevel) {
  OrgRecord org = valid_record();
  org.pending = {};  // the sample's pending policy needs level 11
  // Pairs a schema level with a change to one policy field; level 8 takes the sample document as
  // it is.
  const std::pair<proto::SchemaLevel, void (*)(proto::PolicyDocument&)> levels[] = {
      {proto::SchemaLevel::L8, [](proto::PolicyDocument&) {}},
      {proto::SchemaLevel::L9,
       [](proto::PolicyDocument& d) { d.offsite.enforced = proto::OffsitePolicy{}; }},
      {proto::SchemaLevel::L10, [](proto::PolicyDocument& d) { d.signature.on_replies = true; }},
      {proto::SchemaLevel::L11,
       [](proto::PolicyDocument& d) { d.sending.max_sends_per_minute = 20; }},
  };
  for (auto [level, change] : levels) {
    SCOPED_TRACE(int(proto::schema_level_number(level)));
    // A new state for each level, so the changes do not add up.
    BusinessState state{testing::sample_admin_state(org)};
    change(std::get<proto::AdminState>(*state.org).org.policy.document);
    auto bytes = proto::encode_versioned_at(state, level);
    ASSERT_TRUE(bytes);
    auto loaded = business_state_load(*bytes, kAcceptAll);
    ASSERT_TRUE(loaded) << business_state_fault_name(loaded.error().fault);
    // Comparing the whole state would reveal a field lost on the way through that level's
    // encoding.
    EXPECT_EQ(*loaded, state);
    EXPECT_EQ(proto::business_role_name(*loaded), "admin");
  }

  // This time the pending entries stay in and the caller names no level.
  BusinessState full{testing::sample_admin_state(valid_record())};
  auto loaded = business_state_load(encoded(full), kAcceptAll);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, full);
}

TEST(BusinessStateLoad, SizeLimitAndUnreadableStates) {
  // One byte over the limit is enough for TooLarge, and the unset read_error shows that no
  // decoding was tried.
  const proto::Bytes over(proto::kBusinessStateMaxLen + 1, 0x00);
  auto big = business_state_load(over, kAcceptAll);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().fault, BusinessStateFault::TooLarge);
  EXPECT_FALSE(big.error().read_error);  // refused unread

  // At the limit the bytes are read (and these are no state).
  proto::Bytes at_limit(proto::kBusinessStateMaxLen, 0x00);
  // These bytes begin with 0x00 0x00, which alone load as a state without an organisation (see the
  // end of this test). The zeros that follow must make the load fail.
  EXPECT_EQ(business_state_load(at_limit, kAcceptAll).error().fault,
            BusinessStateFault::Unreadable);

  // As the labels show, the first byte is the version, the second tells whether an organisation is
  // present and the third selects the variant.
  const std::pair<const char*, proto::Bytes> unreadable[] = {
      {"empty", {}},
      {"option tag 2", {0x00, 0x02}},
      {"variant 2", {0x00, 0x01, 0x02}},
      {"version 1", {0x01, 0x00}},
      {"cut admin state", cut_admin_state(200)},
  };
  for (const auto& [what, bytes] : unreadable) {
    SCOPED_TRACE(what);
    auto r = business_state_load(bytes, kAcceptAll);
    ASSERT_FALSE(r);  // never "no organisation"
    EXPECT_EQ(r.error().fault, BusinessStateFault::Unreadable);
    // Set when decoding failed, unlike the size refusal above.
    EXPECT_TRUE(r.error().read_error);
  }
  auto none = business_state_load(proto::Bytes{0x00, 0x00}, kAcceptAll);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->org);
}

TEST(BusinessStateLoad, StateChecksByCase) {
  struct Case {
    const char* what;
    BusinessState state;
    // No value means that the state must load and come back equal.
    std::optional<BusinessStateFault> fault;
  };
  // Applies craft to a fresh valid sample and wraps the result, so a case lists just its own
  // change.
  auto admin = [](auto craft) {
    proto::AdminState a = testing::sample_admin_state(valid_record());
    craft(a);
    return BusinessState{a};
  };
  auto member = [](auto craft) {
    // The sample has to hold an admin_request, because a case below writes through it.
    proto::MemberState m = testing::sample_member_state(true);
    craft(m);
    return BusinessState{m};
  };
  const Case cases[] = {
      {"admin", admin([](proto::AdminState&) {}), std::nullopt},
      {"admin without an address", admin([](proto::AdminState& a) { a.address.reset(); }),
       std::nullopt},
      {"admin key name empty", admin([](proto::AdminState& a) { a.chip_key_name = {}; }),
       BusinessStateFault::ChipKeyName},
      {"admin key name with a dot", admin([](proto::AdminState& a) {
         a.chip_key_name = proto::ChipKeyName::copy("org.1").value();
       }),
       BusinessStateFault::ChipKeyName},
      {"admin user not canonical",
       admin([](proto::AdminState& a) { a.user_id = user_text(" ann.0123-4567-89ab"); }),
       BusinessStateFault::UserId},
      {"admin address in a domain not listed",
       admin([](proto::AdminState& a) { a.address = mail_text("ann@elsewhere.com"); }),
       BusinessStateFault::Address},
      {"admin record without owner", admin([](proto::AdminState& a) {
         auto admins = a.org.admins.items();
         // The state fault is only Record; the reason inside the record is read after the loop.
         admins[0].role = AdminRole::Auditor;
         a.org.admins = decltype(a.org.admins)::from(admins).value();
       }),
       BusinessStateFault::Record},
      {"member", member([](proto::MemberState&) {}), std::nullopt},
      {"member without request", member([](proto::MemberState& m) { m.admin_request.reset(); }),
       std::nullopt},
      {"member request key name with a space", member([](proto::MemberState& m) {
         // The key name rule holds for a member's request as well as for an admin's own key.
         m.admin_request->chip_key_name = proto::ChipKeyName::copy("a b").value();
       }),
       BusinessStateFault::ChipKeyName},
      {"member address not canonical",
       member([](proto::MemberState& m) { m.membership.address = mail_text("cat@Example.com"); }),
       BusinessStateFault::MembershipAddress},
      {"member invited by a non-canonical user",
       member([](proto::MemberState& m) { m.membership.invited_by = user_text("ann"); }),
       BusinessStateFault::InvitedBy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = business_state_load(encoded(c.state), kAcceptAll);
    if (!c.fault) {
      ASSERT_TRUE(r) << business_state_fault_name(r.error().fault);
      EXPECT_EQ(*r, c.state);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().fault, *c.fault) << business_state_fault_name(r.error().fault);
    }
  }
  // Index 6 is "admin record without owner", counted from 0; a case inserted before it shifts the
  // index. The error carries the record's own fault next to the state's.
  auto no_owner = business_state_load(encoded(cases[6].state), kAcceptAll);
  EXPECT_EQ(no_owner.error().record_fault, OrgRecordFault::NoOwner);
}

TEST(BusinessStateLoad, AdminStateCutAfterPendingLoadsWithAnEmptyRotation) {
  const BusinessState full{testing::sample_admin_state(valid_record())};
  proto::Bytes bytes = encoded(full);
  // The rotation is encoded last, so removing exactly its length ends the bytes right after
  // pending. Such a state loads with a default rotation, whereas the cut at 200 bytes above is
  // refused. A field encoded after the rotation would upset this arithmetic.
  bytes.resize(bytes.size() - proto::encode(valid_record().rotation).value().size());
  auto loaded = business_state_load(bytes, kAcceptAll);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(std::get<proto::AdminState>(*loaded->org).org.rotation, proto::RotationState{});
}

}  // namespace
}  // namespace vantrel::crypto
