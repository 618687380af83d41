/*
 * Pins the stored form of a business state, which holds no organisation, an admin state or a
 * member state, and the step that turns a member into an admin. Most tests encode a sample state,
 * alter its bytes and compare what the strict and the tolerant reader make of them. The second
 * half drives a table of setters through one loop that puts a text at its bound, reads it back,
 * then grows it by one byte in the encoded form. That growth has to happen in the bytes, since the
 * bounded types hold no longer text.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "org/org_test_support.hpp"
#include "vantrel/proto/org/business_state.hpp"
#include "vantrel/testing/org_records.hpp"

namespace vantrel::proto {
namespace {

using orgtest::cat;
using orgtest::hex;
using orgtest::text_field;
using testing::sample_admin_state;
using testing::sample_member_state;
using testing::sample_org_record;

// No value means the bytes were accepted. An error that is not a wire error becomes Mismatch,
// which no case in this file expects, so such an error fails the case instead of passing for a
// wire refusal.
std::optional<WireErrorKind> state_kind(const Bytes& in) {
  auto r = read_business_state_tolerant(in);
  if (r) return std::nullopt;
  if (r.error().kind != ProtoError::Kind::Wire) return WireErrorKind::Mismatch;
  return r.error().wire;
}

TEST(BusinessState, EveryStandingRoundTrips) {
  // The states pair with the role names by index. The argument of sample_member_state decides
  // whether an admin request is present; both forms report the role "member".
  const BusinessState states[] = {
      BusinessState{},
      BusinessState{sample_admin_state(sample_org_record())},
      BusinessState{sample_member_state(false)},
      BusinessState{sample_member_state(true)},
  };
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
  // With no organisation only two bytes remain: version 0 and option tag 0.
  EXPECT_EQ(encode_business_state(BusinessState{}).value(), hex("00 00"));
}

TEST(BusinessState, ReaderRefusals) {
  // A member state: tag 1, variant 1, the membership, no admin request.
  auto member = [](const Bytes& chip_key_name_field) {
    // Three leading bytes: version 0, option tag 1 for a present organisation, and variant 1 for a
    // member.
    Bytes out = hex("00 01 01");
    out = cat(out, text_field(15));  // address
    out = cat(out, text_field(18));  // invited_by
    out = cat(out, orgtest::filled(96, 7));
    out = cat(out, hex("01 01"));  // bound, admin request present
    out = cat(out, chip_key_name_field);
    // An envelope with no ciphertext: 138 bytes of wrapped key, 24 of nonce, and a zero length.
    // The requested admin key follows it and ends the state.
    out = cat(out, cat(orgtest::filled(138 + 24, 1), hex("00")));
    return cat(out, orgtest::filled(kHybridPublicKeyLen, 2));
  };
  Bytes bad_bound = member(text_field(1));
  // Keeps everything before the bound flag: 3 leading bytes, 16 and 19 for the two texts with
  // their length bytes, and the 96-byte value, 134 in all. The flag is then written as 2, which is
  // neither false nor true.
  bad_bound.resize(3 + 16 + 19 + 96);
  bad_bound = cat(bad_bound, hex("02 00"));
  // A kind of nullopt marks input that must load. The key name appears at 64 and 65 bytes, so the
  // pair shows the refusal comes from the length and not from the rest of the built state.
  struct Case {
    const char* what;
    Bytes in;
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
  // The rotation state is the last field of the record, and the record is the last field of the
  // admin state, so dropping its encoded size from the end cuts exactly after the pending changes.
  bytes.resize(bytes.size() - encode(sample_org_record().rotation).value().size());
  // Only the tolerant reader fills in the absent rotation state; the strict one needs each field
  // to be there.
  EXPECT_FALSE(read_business_state(bytes, SchemaLevel::L11));
  auto back = read_business_state_tolerant(bytes);
  ASSERT_TRUE(back) << describe(back.error());
  const auto& admin = std::get<AdminState>(*back->org);
  EXPECT_EQ(admin.org.rotation, RotationState{});
  EXPECT_EQ(admin.org.pending, sample_org_record().pending);
}

TEST(BusinessState, OptionalValueCheckWriter) {
  Digest32 v{};
  v.fill(0x92);
  const Bytes present = cat(hex("01"), Bytes(v.begin(), v.end()));
  // An expect reader compares encoded bytes with a value already at hand. Being at the end
  // afterwards shows that the tag and all 32 bytes were consumed.
  ExpectReader some(present);
  EXPECT_TRUE(expect_option_id32(some, v));
  EXPECT_TRUE(some.at_end());
  ExpectReader none(present);
  // The bytes hold tag 1 while the expected value is absent, so the check must fail on presence
  // alone.
  EXPECT_FALSE(expect_option_id32(none, std::nullopt));
  const Bytes absent = hex("00");
  ExpectReader empty(absent);
  EXPECT_TRUE(expect_option_id32(empty, std::nullopt));
}

TEST(BusinessState, ChipKeyNames) {
  // A valid name has 1 to 64 characters; letters, digits, "-" and "_" pass, while a dot, a space
  // or bytes above 0x7F are refused.
  EXPECT_TRUE(chip_key_name_valid("org-0123456789abcdef01234567"));
  EXPECT_TRUE(chip_key_name_valid("A_z-9"));
  EXPECT_TRUE(chip_key_name_valid(std::string(64, 'k')));
  EXPECT_FALSE(chip_key_name_valid(std::string(65, 'k')));
  EXPECT_FALSE(chip_key_name_valid(""));
  EXPECT_FALSE(chip_key_name_valid("org.key"));
  EXPECT_FALSE(chip_key_name_valid("org key"));
  EXPECT_FALSE(chip_key_name_valid("\xc3\xa9"));
}

// A record granting admin to the member of sample_member_state.
OrgRecord granted_record(const HybridPublicKey& admin_key, const ChipPublicKey& chip) {
  // The organisation id is fixed to the same fill that the acceptance test passes in. The key and
  // chip arguments let a case list the member under keys that do not match the request.
  OrgRecord r = sample_org_record();
  r.org_id.fill(0x0D);
  EXPECT_TRUE(r.admins.push(OrgAdmin{testing::user_text(testing::kMemberUser),
                                     admin_key,
                                     chip,
                                     AdminRole::SeatAdmin,
                                     1700000500,
                                     {}}));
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

  // The record is the evidence: it must carry the expected organisation id and list this user with
  // the requested admin key and the given chip key. The secret goes into the result unchanged as
  // the organisation secret seal.
  auto admin = accept_grant(member, me, org_id, secret, granted_record(requested, chip), chip);
  ASSERT_TRUE(admin) << grant_refusal_name(admin.error());
  EXPECT_EQ(admin->user_id, me);
  EXPECT_EQ(admin->chip_key_name, member.admin_request->chip_key_name);
  EXPECT_EQ(admin->admin_key_seal, member.admin_request->admin_key_seal);
  EXPECT_EQ(admin->org_secret_seal, secret);
  // The seat token of the membership lives on as the membership value of the admin state, so it is
  // not lost when the member state is replaced.
  EXPECT_EQ(admin->membership_value, member.membership.seat_token);
  EXPECT_EQ(admin->address, member.membership.address);
  EXPECT_EQ(admin->org, granted_record(requested, chip));

  // The address is carried over only from a bound membership; an unbound one is still accepted but
  // yields an admin state without an address.
  MemberState unbound = member;
  unbound.membership.bound = false;
  EXPECT_FALSE(
      accept_grant(unbound, me, org_id, secret, granted_record(requested, chip), chip)->address);

  Digest32 other_org = org_id;
  // Flipping one bit is enough to make it a different organisation.
  other_org[0] ^= 1;
  // Each case spoils a single input and leaves the others acceptable, so the refusal names the
  // check that caught it. In the chip case the record lists key 0x78 while the call passes 0x77.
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
      {"another organisation", member, me, other_org, granted_record(requested, chip),
       GrantRefusal::WrongOrganisation},
      {"not listed", member, testing::user_text("eve.0000-0000-0000"), org_id,
       granted_record(requested, chip), GrantRefusal::NotAdmin},
      {"no request", sample_member_state(false), me, org_id, granted_record(requested, chip),
       GrantRefusal::NoAdminRequest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = accept_grant(c.member, c.me, c.org, secret, c.record, chip);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.refusal);
  }
}

}  // namespace
}  // namespace vantrel::proto

namespace vantrel::proto {
namespace {

// Replaces the one run of `n` '~' bytes that follows its length by a run of n + 1.
std::optional<Bytes> grow_text(const Bytes& in, std::size_t n) {
  // Searches for the length varint together with its run, so for n = 47 the pattern is 0x2F
  // followed by 47 tildes. The length prefix keeps a tilde run of another size from matching.
  Bytes pattern;
  encode_varint_u64(pattern, n);
  pattern.insert(pattern.end(), n, '~');
  auto at = std::search(in.begin(), in.end(), pattern.begin(), pattern.end());
  // A second match would make it unclear which text to grow, so none or several both give no
  // value. The second search starts one byte on, to step past the first match.
  if (at == in.end() || std::search(at + 1, in.end(), pattern.begin(), pattern.end()) != in.end())
    return std::nullopt;
  Bytes longer;
  // The length is encoded afresh instead of being raised in place, as it can take two bytes: 256
  // is 80 02 and 257 is 81 02.
  encode_varint_u64(longer, n + 1);
  longer.insert(longer.end(), n + 1, '~');
  Bytes out(in.begin(), at);
  out.insert(out.end(), longer.begin(), longer.end());
  out.insert(out.end(), at + static_cast<long>(pattern.size()), in.end());
  return out;
}

template <std::size_t N>
BoundedString<N> tildes(std::size_t n) {
  // The length n must not exceed N, otherwise the copy has no value to give.
  return BoundedString<N>::copy(std::string(n, '~')).value();
}

// The state must hold an organisation of the admin kind; std::get throws on a member state. The
// reference points into s, so a setter changes the state itself.
AdminState& admin_of(BusinessState& s) { return std::get<AdminState>(*s.org); }
MemberState& member_of(BusinessState& s) { return std::get<MemberState>(*s.org); }
OrgRecord& org_of(BusinessState& s) { return admin_of(s).org; }
PolicyDocument& doc_of(BusinessState& s) { return org_of(s).policy.document; }
OffsitePolicy& offsite_of(BusinessState& s) {
  auto& d = doc_of(s);
  // Creates a default policy when none is enforced, so a setter can assign one field without
  // preparing the rest.
  if (!d.offsite.enforced) d.offsite.enforced = OffsitePolicy{};
  return *d.offsite.enforced;
}
// Takes the items out, changes the one at index i and rebuilds the list through T::from. The index
// is not checked here, so the sample must hold that many items.
template <class T, class U>
void set_item(T& list, std::size_t i, U&& change) {
  auto items = list.items();
  change(items[i]);
  list = T::from(std::move(items)).value();
}

// Every text of the business state, the organisation record and the policy document: read at
// its bound, refused one byte over it.
TEST(BusinessState, EveryTextBoundAtItsEdge) {
  struct Case {
    const char* what;
    std::size_t bound;
    // A plain function pointer, so the outer lambdas in the table cannot capture; the length
    // arrives as an argument and the inner lambdas capture it.
    void (*set)(BusinessState&, std::size_t);
    // Picks the member sample as the starting state; a setter using member_of needs it, while the
    // others work on the admin sample.
    bool member = false;
  };
  const Case cases[] = {
      {"admin user_id", 47,
       [](BusinessState& s, std::size_t n) { admin_of(s).user_id = tildes<47>(n); }},
      {"admin chip_key_name", 64,
       [](BusinessState& s, std::size_t n) { admin_of(s).chip_key_name = tildes<64>(n); }},
      {"admin address", 254,
       [](BusinessState& s, std::size_t n) { admin_of(s).address = tildes<254>(n); }},
      {"org name", 64, [](BusinessState& s, std::size_t n) { org_of(s).name = tildes<64>(n); }},
      {"changed_by", 47,
       [](BusinessState& s, std::size_t n) { org_of(s).changed_by = tildes<47>(n); }},
      {"domain", 253,
       [](BusinessState& s, std::size_t n) {
         set_item(org_of(s).domains, 0, [n](OrgDomain& d) { d.domain = tildes<253>(n); });
       }},
      {"org admin user_id", 47,
       [](BusinessState& s, std::size_t n) {
         set_item(org_of(s).admins, 1, [n](OrgAdmin& a) { a.user_id = tildes<47>(n); });
       }},
      {"org admin address", 254,
       [](BusinessState& s, std::size_t n) {
         set_item(org_of(s).admins, 1, [n](OrgAdmin& a) { a.address = tildes<254>(n); });
       }},
      {"member address", 254,
       [](BusinessState& s, std::size_t n) {
         set_item(org_of(s).members, 0, [n](OrgMember& m) { m.address = tildes<254>(n); });
       }},
      {"member user_id", 47,
       [](BusinessState& s, std::size_t n) {
         set_item(org_of(s).members, 0, [n](OrgMember& m) { m.user_id = tildes<47>(n); });
       }},
      {"proposed_by", 47,
       [](BusinessState& s, std::size_t n) {
         set_item(org_of(s).pending, 0, [n](PendingChange& p) { p.proposed_by = tildes<47>(n); });
       }},
      {"admin request address", 47,
       [](BusinessState& s, std::size_t n) {
         // The first pending change of the sample is an AddAdmin and the third a SetRole.
         // Reordering the sample makes std::get throw here.
         set_item(org_of(s).pending, 0, [n](PendingChange& p) {
           std::get<AddAdmin>(p.change).request.address = tildes<47>(n);
         });
       }},
      {"set_role user_id", 47,
       [](BusinessState& s, std::size_t n) {
         set_item(org_of(s).pending, 2,
                  [n](PendingChange& p) { std::get<SetRole>(p.change).user_id = tildes<47>(n); });
       }},
      {"admin seal user_id", 47,
       [](BusinessState& s, std::size_t n) {
         // Relies on the sample having a rotation in progress with at least one admin seal.
         set_item(org_of(s).rotation.progress->rotation.admin_seals, 0,
                  [n](AdminSeal& a) { a.user_id = tildes<47>(n); });
       }},
      {"legal hold", 47,
       [](BusinessState& s, std::size_t n) {
         (void)doc_of(s).retention.legal_hold.push(tildes<47>(n));
       }},
      {"sponsor", 47,
       [](BusinessState& s, std::size_t n) {
         ListedSponsors l;
         (void)l.users.push(tildes<47>(n));
         doc_of(s).sponsored.may_sponsor = l;
       }},
      {"member details name", 64,
       [](BusinessState& s, std::size_t n) {
         MemberDetails m;
         m.name = tildes<64>(n);
         (void)doc_of(s).signature.members.push(m);
       }},
      {"sharepoint library", 256,
       [](BusinessState& s, std::size_t n) {
         // The other texts stay empty, so the tested field is the only one carrying the run that
         // grow_text looks for.
         offsite_of(s).destination = SharePointDestination{{}, tildes<256>(n), {}};
       }},
      {"sharepoint site", 1024,
       [](BusinessState& s, std::size_t n) {
         offsite_of(s).destination = SharePointDestination{tildes<1024>(n), {}, {}};
       }},
      {"s3 region", 256,
       [](BusinessState& s, std::size_t n) {
         offsite_of(s).destination = S3Destination{{}, tildes<256>(n), {}, {}, false};
       }},
      {"s3 bucket", 256,
       [](BusinessState& s, std::size_t n) {
         offsite_of(s).destination = S3Destination{{}, {}, tildes<256>(n), {}, false};
       }},
      {"s3 prefix", 1024,
       [](BusinessState& s, std::size_t n) {
         offsite_of(s).destination = S3Destination{{}, {}, {}, tildes<1024>(n), true};
       }},
      {"azure prefix", 1024,
       [](BusinessState& s, std::size_t n) {
         offsite_of(s).destination = AzureBlobDestination{{}, tildes<1024>(n), AzureAuth::Sas};
       }},
      {"webdav username", 256,
       [](BusinessState& s, std::size_t n) {
         offsite_of(s).destination = WebDavDestination{{}, tildes<256>(n)};
       }},
      {"onedrive path", 1024,
       [](BusinessState& s, std::size_t n) {
         offsite_of(s).destination = OneDriveDestination{tildes<1024>(n)};
       }},
      {"entra tenant", 256,
       [](BusinessState& s, std::size_t n) {
         offsite_of(s).settings.entra = EntraApp{tildes<256>(n), {}};
       }},
      {"entra client", 256,
       [](BusinessState& s, std::size_t n) {
         offsite_of(s).settings.entra = EntraApp{{}, tildes<256>(n)};
       }},
      {"path template", 256,
       [](BusinessState& s, std::size_t n) {
         offsite_of(s).settings.path_template = tildes<256>(n);
       }},
      {"rule sender", 47,
       [](BusinessState& s, std::size_t n) {
         SenderSelection senders;
         (void)senders.user_ids.push(tildes<47>(n));
         (void)offsite_of(s).settings.rules.push(OffsiteRule{senders, true, true, true});
       }},
      {"membership address", 254,
       [](BusinessState& s, std::size_t n) { member_of(s).membership.address = tildes<254>(n); },
       true},
      {"membership invited_by", 47,
       [](BusinessState& s, std::size_t n) { member_of(s).membership.invited_by = tildes<47>(n); },
       true},
      {"request chip_key_name", 64,
       [](BusinessState& s, std::size_t n) {
         // The sample is built with an admin request, which this dereference needs.
         member_of(s).admin_request->chip_key_name = tildes<64>(n);
       },
       true},
  };
  // Every row starts from a fresh sample, so a text set by one row cannot give the next a second
  // matching run.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BusinessState s =
        c.member ? BusinessState{testing::sample_member_state(true)}
                 : BusinessState{testing::sample_admin_state(testing::sample_org_record())};
    c.set(s, c.bound);
    auto bytes = encode_business_state(s);
    ASSERT_TRUE(bytes);
    auto back = read_business_state(*bytes, SchemaLevel::L11);
    ASSERT_TRUE(back) << describe(back.error());
    EXPECT_EQ(*back, s);
    // Gives no value if the bound also occurs elsewhere as a run of the same length, which stops
    // the case before the refusals are tested.
    auto longer = grow_text(*bytes, c.bound);
    ASSERT_TRUE(longer);
    // Both readers must refuse: tolerance covers missing trailing data, not a text beyond its
    // bound.
    EXPECT_EQ(read_business_state(*longer, SchemaLevel::L11).error(),
              ProtoError::wire_error(WireErrorKind::Custom));
    EXPECT_EQ(read_business_state_tolerant(*longer).error(),
              ProtoError::wire_error(WireErrorKind::Custom));
  }
}

TEST(BusinessState, PolicyApprovalsAtTheirBound) {
  BusinessState s{testing::sample_admin_state(testing::sample_org_record())};
  auto& approvals = org_of(s).policy.approvals;
  while (approvals.size() < kApprovalsMax) ASSERT_TRUE(approvals.push(testing::approval(0x21, 3)));
  // At exactly the maximum number of approvals the state still has to load.
  auto bytes = encode_business_state(s);
  ASSERT_TRUE(read_business_state(*bytes, SchemaLevel::L11));
  // The count byte 08 sits right before the first approval key; a ninth is refused.
  const Bytes one = encode(testing::approval(0x21, 3)).value();
  // All added approvals are equal, so this search stops at the first of them, and the byte before
  // it is the list count.
  auto at = std::search(bytes->begin(), bytes->end(), one.begin(), one.end());
  ASSERT_NE(at, bytes->end());
  ASSERT_EQ(*(at - 1), 0x08);
  *(at - 1) = 0x09;
  // The count is changed before this insert, because inserting can reallocate the buffer and leave
  // the iterator dangling. Raising the count makes the reader take the added bytes as a ninth
  // approval and not as the next field.
  bytes->insert(at, one.begin(), one.end());
  EXPECT_EQ(read_business_state(*bytes, SchemaLevel::L11).error(),
            ProtoError::wire_error(WireErrorKind::Custom));
}

}  // namespace
}  // namespace vantrel::proto
