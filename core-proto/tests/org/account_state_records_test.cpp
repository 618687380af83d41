// The account's family, plan, membership, handover, archive-proof, offsite and support records:
// their bytes, bounds and rules, and one table of refusals that every reader shares.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "org/org_test_support.hpp"
#include "vantrel/proto/billing/plan_state.hpp"
#include "vantrel/proto/mail/drafts.hpp"
#include "vantrel/proto/org/archive_proof.hpp"
#include "vantrel/proto/org/family_state.hpp"
#include "vantrel/proto/org/handover.hpp"
#include "vantrel/proto/org/membership.hpp"
#include "vantrel/proto/org/offsite_rows.hpp"
#include "vantrel/proto/org/org_record.hpp"
#include "vantrel/proto/support/support_settings.hpp"
#include "vantrel/testing/hex.hpp"

namespace vantrel::proto {
namespace {

using orgtest::hex;
using testing::joined;

// A canonical user. The rule tests below show that an upper-case name part, or the name without
// its digit groups, makes a record unreadable.
constexpr std::string_view kUser = "ann.0123-4567-89ab";

// Takes the value without a check, so callers must pass text that fits N.
template <std::size_t N>
BoundedString<N> text(std::string_view s) {
  return BoundedString<N>::copy(s).value();
}

// The encoder doesn't judge the family rules, which is what lets the tests below write a
// rule-breaking record and see the reader refuse it.
Bytes encode_of(const FamilyState& s) { return encode_family_state(s).value(); }

// The id byte fills the whole id, so members built with different numbers stay distinct. The
// address has to be lower case and at the organizer's domain, or the record that holds the member
// won't be read.
FamilyMember member_at(std::string_view address, std::uint8_t id) {
  FamilyMember m;
  m.id.fill(id);
  m.address = text<254>(address);
  m.secret.bytes.fill(0x5E);
  m.user = text<47>(kUser);
  m.invited_at = 100;
  m.expires_at = 100 + 1'209'600;
  return m;
}

// Builds an organizer that keeps the rules: a normalised domain, a 64-byte seed, and its own and
// its members' addresses at that domain. The result of push is dropped, so keep the count within
// kFamilyMembersMax. The tests change one field of this record at a time and rely on the rest
// being valid.
Organizer organizer(std::size_t members) {
  Organizer o;
  o.domain = text<253>("fam.example");
  o.seed = FamilySeed::copy(Bytes(64, 0x77)).value();
  o.family_id.fill(0x0F);
  o.own_address = text<254>("me@fam.example");
  for (std::size_t i = 0; i < members; ++i) {
    (void)o.members.push(
        member_at("kid" + std::to_string(i) + "@fam.example", static_cast<std::uint8_t>(i)));
  }
  return o;
}

// The three 32-byte values get different fills, so that swapped fields would show in a round trip.
// bound is true because the tests look for 01 as the row's last byte.
Member joined_member() {
  Member m;
  m.address = text<254>("kid@fam.example");
  m.organizer = text<47>(kUser);
  m.org_digest.fill(1);
  m.invite_secret.bytes.fill(2);
  m.seat_token.bytes.fill(3);
  m.bound = true;
  return m;
}

TEST(FamilyState, NoFamilyAndRoundTrips) {
  // The first zero is the format version and the second the option tag for no family, so an
  // account without a family still has a two-byte row.
  EXPECT_EQ(decode_family_row(hex("00 00")).value(), FamilyState{});
  EXPECT_EQ(encode_of(std::nullopt), hex("00 00"));
  for (const FamilyState& s : {FamilyState{organizer(2)}, FamilyState{joined_member()}}) {
    const Bytes row = encode_of(s);
    EXPECT_EQ(decode_family_row(row).value(), s);
  }
  // Member: 00, some, variant 1, address, organizer, three 32-byte values, bound.
  const Bytes m = encode_of(FamilyState{joined_member()});
  // The last of these bytes is the address length: "kid@" is 4 bytes and "fam.example" 11,
  // together 15 or 0x0f.
  EXPECT_EQ(Bytes(m.begin(), m.begin() + 4), hex("00 01 01 0f"));
  EXPECT_EQ(m.back(), 0x01);
}

TEST(FamilyState, CodecRefusals) {
  // The rows below start from valid ones and get one defect apiece, so the error can only come
  // from that defect.
  const Bytes member = encode_of(FamilyState{joined_member()});
  Bytes bound2 = member;
  bound2.back() = 2;
  Bytes tag2 = member;
  // Index 0 is the version, so index 1 is the option tag, for which 0 means none and 1 means some.
  tag2[1] = 2;
  Bytes seed65 = encode_of(FamilyState{organizer(0)});
  {
    // domain "fam.example" is 11 bytes: the seed's length follows at offset 3 + 1 + 11.
    ASSERT_EQ(seed65[15], 64);
    // The length is raised and a byte is added with it, so the fields after the seed still line
    // up. Without the extra byte the reader would take one from the next field, and the refusal
    // could come from there instead of from the seed's bound.
    seed65[15] = 65;
    seed65.insert(seed65.begin() + 16, 0x77);
  }
  // Seventeen members announced, then bytes that are no member: refused before any is read.
  Organizer none = organizer(0);
  Bytes seventeen = encode_of(FamilyState{none});
  // With no members the list's count is the last byte of the row, so overwriting this 0 announces
  // 17 where 16 is the most allowed.
  seventeen.back() = 17;
  seventeen.insert(seventeen.end(), 40, 0xFF);
  const struct {
    const char* name;
    Bytes row;
    WireErrorKind want;
  } cases[] = {
      {"option tag 2", tag2, WireErrorKind::BadOption},
      {"bound byte 2", bound2, WireErrorKind::BadBool},
      {"65-byte seed", seed65, WireErrorKind::Custom},
      {"17 members", seventeen, WireErrorKind::Custom},
  };
  // The kind of ProtoError is checked as well as the wire error, because a row refused for its
  // length would carry another kind.
  for (const auto& c : cases) {
    auto r = decode_family_row(c.row);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, ProtoError::Kind::Wire) << c.name;
    EXPECT_EQ(r.error().wire, c.want) << c.name;
  }
  // Sixteen members are the bound itself and must still be read.
  EXPECT_TRUE(decode_family_row(encode_of(FamilyState{organizer(16)})));
  // The length is judged before the content: these zeros begin like the no-family row and would
  // otherwise be refused as a wire error for the bytes that follow it.
  auto big = decode_family_row(Bytes(kFamilyMaxLen + 1, 0));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, ProtoError::Kind::Length);
}

TEST(FamilyState, RecordsBreakingTheRulesAreUnreadable) {
  // These records are well formed as bytes but break a rule between or within fields. Each change
  // touches one field, so its name tells which rule refused the row.
  const std::vector<std::pair<const char*, std::function<void(FamilyRecord&)>>> breaks = {
      {"member address not canonical",
       [](FamilyRecord& r) {
         auto& o = std::get<Organizer>(r);
         // The list is taken out as a vector, edited and built again through from, which applies
         // the list's bound. It has to be put back before the record is encoded, or the change is
         // lost.
         auto members = std::move(o.members).into_vector();
         // Only the capital K differs from the address organizer(1) gives its member.
         members[0].address = text<254>("Kid0@fam.example");
         o.members = BoundedList<FamilyMember, kFamilyMembersMax>::from(members).value();
       }},
      {"member at another domain",
       [](FamilyRecord& r) {
         auto& o = std::get<Organizer>(r);
         auto members = std::move(o.members).into_vector();
         members[0].address = text<254>("kid0@other.example");
         o.members = BoundedList<FamilyMember, kFamilyMembersMax>::from(members).value();
       }},
      {"domain not normalised",
       [](FamilyRecord& r) { std::get<Organizer>(r).domain = text<253>("Fam.example"); }},
      {"short seed",
       [](FamilyRecord& r) {
         // 63 bytes fit the seed's bound of 64, so the codec accepts them and only the rules
         // refuse them. The 65-byte seed in the test above already fails in the codec.
         std::get<Organizer>(r).seed = FamilySeed::copy(Bytes(63, 1)).value();
       }},
      {"own address elsewhere",
       [](FamilyRecord& r) { std::get<Organizer>(r).own_address = text<254>("me@x.example"); }},
      {"member user not canonical",
       [](FamilyRecord& r) {
         auto& o = std::get<Organizer>(r);
         auto members = std::move(o.members).into_vector();
         members[0].user = text<47>("ANN.0123-4567-89ab");
         o.members = BoundedList<FamilyMember, kFamilyMembersMax>::from(members).value();
       }},
  };
  // A fresh organizer with one member is made for each change, so members[0] exists and no earlier
  // change remains.
  for (const auto& [name, change] : breaks) {
    FamilyRecord r = organizer(1);
    change(r);
    const Bytes row = encode_of(FamilyState{r});
    EXPECT_TRUE(decode_family_state(row)) << name;  // the codec alone takes it
    // decode_family_row adds the rules to what decode_family_state does, and a broken rule comes
    // back as Custom, the same kind as a broken bound.
    auto read = decode_family_row(row);
    ASSERT_FALSE(read) << name;
    EXPECT_EQ(read.error().wire, WireErrorKind::Custom) << name;
  }
  // The rules cover the joined side too: the organizer must be a full canonical user, and "ann"
  // lacks the digit groups.
  Member m = joined_member();
  m.organizer = text<47>("ann");
  EXPECT_FALSE(decode_family_row(encode_of(FamilyState{m})));
}

// A status whose plan has a tier byte, in contrast to a default status, which yields kNoPlanTier.
SubscriptionStatus active_business() {
  SubscriptionStatus s;
  s.state = SubscriptionState::Active;
  s.plan = PlanTier::Business;
  s.max_users = 10;
  s.paid_until = 2'000'000'000;
  return s;
}

TEST(PlanState, LayoutsAndOutcomes) {
  PlanState plan{active_business(), true, PlanSecret{}};
  plan.billing_secret->bytes.fill(0xB5);
  const Bytes row = encode_plan_row(plan).value();
  // The plan reader returns an outcome beside the plan instead of an error, so a caller must look
  // at read before it trusts plan.
  const PlanRead read = decode_plan_record(row);
  EXPECT_EQ(read.read, PlanRowRead::Record);
  EXPECT_EQ(read.plan, plan);
  EXPECT_EQ(plan_tier_byte(read.plan), 2);
  EXPECT_EQ(optional_key32(read.plan), plan.billing_secret);

  // The previous layout: the status and the account flag alone.
  const Bytes previous = encode_versioned(PlanStatePrevious{active_business(), true}).value();
  const PlanRead old = decode_plan_record(previous);
  EXPECT_EQ(old.read, PlanRowRead::Record);
  // The field that the older layout lacks comes out as absent and not as a key of zeros, so
  // optional_key32 has nothing to return.
  EXPECT_EQ(old.plan, (PlanState{active_business(), true, std::nullopt}));
  EXPECT_FALSE(optional_key32(old.plan));

  // A missing row and an unreadable one have different outcomes, so a damaged plan isn't mistaken
  // for an account that never had one.
  EXPECT_EQ(decode_plan_record(std::nullopt).read, PlanRowRead::Absent);
  Bytes damaged = row;
  // A trailing byte must fail under both layouts; being refused as the current one must not let
  // the row pass as the previous one.
  damaged.push_back(0);
  Bytes oversized = row;
  oversized.resize(kPlanMaxLen + 1);
  for (const Bytes& bad : {damaged, oversized, hex("00 05")}) {
    const PlanRead r = decode_plan_record(bad);
    EXPECT_EQ(r.read, PlanRowRead::Unreadable);
    // No part of a damaged row is kept: the plan is the default one, which looks like no plan
    // unless read is checked.
    EXPECT_EQ(r.plan, PlanState{});
  }
  EXPECT_EQ(plan_tier_byte(PlanState{}), kNoPlanTier);
  // A status that is present but default counts as no tier, just like an absent status.
  EXPECT_EQ(plan_tier_byte(PlanState{SubscriptionStatus{}, false, std::nullopt}), kNoPlanTier);
}

TEST(Membership, TextsAreCutToCharactersThenBytes) {
  // One byte per character, so the cut to 320 characters already meets the byte limit.
  EXPECT_EQ(membership_text(std::string(400, 'a')).str(), std::string(320, 'a'));
  std::string two;
  for (int i = 0; i < 320; ++i) two += "\xc3\xa9";  // é
  // 320 characters pass the first cut but take 640 bytes, so the second cut leaves 320 bytes, or
  // 160 characters.
  EXPECT_EQ(membership_text(two).str(), two.substr(0, 320));
  std::string three;
  for (int i = 0; i < 200; ++i) three += "\xe2\x82\xac";  // €
  // 200 characters are 600 bytes. 320 is not a multiple of 3, so the cut falls back to the end of
  // the 106th character, at 318 bytes, and never splits one.
  EXPECT_EQ(membership_text(three).str(), three.substr(0, 318));
  // A byte that is not valid UTF-8 becomes U+FFFD, which takes three bytes, so cleaning can make a
  // text longer.
  EXPECT_EQ(membership_text("x\xff").str(), "x\xef\xbf\xbd");
}

TEST(Membership, RoundTripEmptyAndBound) {
  MembershipRecord empty;
  EXPECT_TRUE(membership_is_empty(empty));
  // The version, then one absent tag each for the family, the organisation and the sponsorship.
  EXPECT_EQ(membership_to_bytes(empty).value(), hex("00 00 00 00"));

  MembershipRecord r;
  // All three parts are filled so that the round trip covers their layouts; some optional fields
  // stay absent to cover that form as well.
  r.family = FamilyMembershipPart{FamilyRole::Organizer, membership_text("fam.example"),
                                  membership_text("me@fam.example"), true, std::nullopt};
  r.organisation = OrgMembershipPart{OrgMembershipRole::Admin, membership_text("owner"),
                                     membership_text("Acme"), std::nullopt, false};
  r.sponsorship = SponsorshipMembershipPart{membership_text("Acme"),
                                            membership_text("key"),
                                            SponsorScope::TwoWay,
                                            membership_text("active"),
                                            900,
                                            std::nullopt};
  EXPECT_FALSE(membership_is_empty(r));
  const Bytes b = membership_to_bytes(r).value();
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 3), hex("00 01 01"));  // family role byte 1
  EXPECT_EQ(membership_from_bytes(b).value(), r);
  EXPECT_FALSE(membership_from_bytes(Bytes(kMembershipMaxLen + 1, 0)));
  Bytes role2 = b;
  // Index 2 follows the version and the family's option tag. The organizer's role is 1, and 2 is
  // no family role.
  role2[2] = 2;
  EXPECT_FALSE(membership_from_bytes(role2));
}

TEST(Handover, RequestBytesAndRefusals) {
  HandoverRequest q;
  q.public_key.fill(0x04);
  q.key_name = text<kChipKeyNameMaxLen>("org-0123456789abcdef01234567");
  q.requested_at = 1'700'000'000;
  const Bytes b = handover_request_to_bytes(q).value();
  // The version, the key as 65 raw bytes without a length, the name's length and its 28 bytes, and
  // the time. 1'700'000'000 lies between 2^28 and 2^35, so its varint takes five bytes.
  EXPECT_EQ(b.size(), 1 + 65 + 1 + 28 + 5);
  EXPECT_EQ(handover_request_from_bytes(b).value(), q);
  // An oversized request and one that ends after its version give the same VerificationFailed; the
  // caller doesn't learn which part was wrong.
  EXPECT_EQ(handover_request_from_bytes(Bytes(kHandoverMaxLen + 1, 0)).error(),
            ErrorKind::VerificationFailed);
  EXPECT_EQ(handover_request_from_bytes(hex("00")).error(), ErrorKind::VerificationFailed);
}

// The proof is just two bytes: encoding and decoding treat it as data and don't check it, so a row
// that decodes is not yet a proven one.
ArchiveProof archive_proof() {
  ArchiveProof p;
  p.org_id.fill(0xA0);
  p.archive_key.bytes.fill(0xA1);
  p.proof = hex("de ad");
  p.devices.version = 3;
  DeviceListEntry e;
  e.device_id.fill(0xA2);
  e.kind = DeviceKind::Archive;
  (void)p.devices.devices.push(e);
  return p;
}

TEST(ArchiveProofRow, RoundTripAndLabel) {
  const ArchiveProof p = archive_proof();
  const Bytes row = encode_archive_proof_row(p, kArchiveProofLabel).value();
  // The label leaves no trace in the row: the result equals the encoding made without it.
  EXPECT_EQ(row, encode_archive_proof(p).value());
  // The organisation's id stands directly after the version as 32 raw bytes, with no length before
  // it.
  EXPECT_EQ(Bytes(row.begin(), row.begin() + 33), joined({hex("00"), Bytes(32, 0xA0)}));
  EXPECT_EQ(decode_archive_proof(row).value(), p);
}

// An item in the stored state. Its 32-byte digest precedes the state, which puts the state's
// variant at offset 33, the offset used by the shared refusal table.
OffsiteItem stored_item() {
  OffsiteItem item;
  item.target_digest.fill(0x7D);
  OffsiteStored s;
  s.content_hash.fill(0x7E);
  s.path = text<kOffsitePathMaxLen>("2026/12/Inbox/m.eml.sealed");
  s.stored_at = 1'800'000'000;
  s.revision = 4;
  item.state = s;
  return item;
}

TEST(OffsiteRows, DefaultsAndRoundTrips) {
  // Only a missing row gives the defaults; the next test shows that a damaged one is an error, so
  // broken settings don't silently turn into disabled ones.
  const OffsiteConfig d = read_offsite_config(std::nullopt).value();
  EXPECT_EQ(d, default_offsite_config());
  EXPECT_FALSE(d.enabled);
  EXPECT_FALSE(d.destination);
  ASSERT_EQ(d.settings.rules.size(), 1u);
  EXPECT_EQ(d.settings.rules[0], (OffsiteRule{AllItems{}, true, true, true}));
  EXPECT_EQ(d.settings.path_template.view(), "{year}/{month}/{folder}");
  EXPECT_EQ(read_offsite_status(std::nullopt).value(), OffsiteStatus{});

  // Fields are moved away from their defaults first, since a field the codec dropped would
  // otherwise still compare equal.
  OffsiteConfig c = d;
  c.enabled = true;
  c.destination = S3Destination{text<1024>("https://s3.example"), text<256>("eu"), text<256>("b"),
                                text<1024>("p/"), true};
  c.settings.delete_local_after_days = 30;
  c.since = 7;
  EXPECT_EQ(read_offsite_config(encode_offsite_config_row(c).value()).value(), c);

  OffsiteStatus s;
  s.last_run_at = 10;
  s.last_error = offsite_error_text("destination_unreachable");
  s.archived_total = 3;
  s.queued = 1;
  EXPECT_EQ(read_offsite_status(encode_offsite_status_row(s).value()).value(), s);
  // A text over the bound yields nothing instead of being cut, unlike membership_text.
  EXPECT_FALSE(offsite_error_text(std::string(kOffsiteErrorMaxLen + 1, 'e')));

  OffsiteItem pending;
  pending.state = OffsitePending{2, 99, offsite_error_text("timeout")};
  // Both states of an item, stored and pending, go through the same row format.
  for (const OffsiteItem& item : {stored_item(), pending}) {
    EXPECT_EQ(decode_offsite_item(encode_offsite_item_row(item).value()).value(), item);
  }
}

TEST(OffsiteRows, OversizedAndUnreadableRows) {
  const Bytes big(kOffsiteRowMaxLen + 1, 0);
  EXPECT_EQ(decode_offsite_config(big).error().kind, ProtoError::Kind::Length);
  // The same row gives two errors: decode_offsite_config says the length is wrong, while
  // read_offsite_config reports StorageFailed for whatever it can't decode.
  EXPECT_EQ(read_offsite_config(big).error(), ErrorKind::StorageFailed);
  EXPECT_EQ(read_offsite_status(big).error(), ErrorKind::StorageFailed);
  EXPECT_EQ(read_offsite_status(hex("00 02")).error(), ErrorKind::StorageFailed);

  const Bytes good = encode_offsite_item_row(stored_item()).value();
  Id16 a{}, b{}, c{};
  a.fill(1), b.fill(2), c.fill(3);
  // Ends after the first byte of the 32-byte digest.
  const Bytes cut = hex("00 01");
  const OffsiteItemRow rows[] = {{a, good}, {b, big}, {c, cut}};
  // A bad row costs only itself: the oversized and the cut row are left out without an error, and
  // the readable one keeps its id. A caller who needs to know that rows were dropped must compare
  // the counts.
  const auto items = read_offsite_items(rows);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].first, a);
  EXPECT_EQ(items[0].second, stored_item());
}

TEST(SupportSettings, DefaultsChecksAndOutcomes) {
  const SupportSettings d = read_support_settings(std::nullopt).value();
  EXPECT_TRUE(d.author.empty());
  EXPECT_TRUE(d.entries.empty());
  // The targets depend on the severity even when no row is stored, and Urgent has the shorter
  // ones.
  EXPECT_EQ(d.targets_for(SupportSeverity::Normal), (SupportTargets{480, 4320}));
  EXPECT_EQ(d.targets_for(SupportSeverity::Urgent), (SupportTargets{60, 480}));

  // Pairs a change to the default settings with whether the result may be read. Targets run from 1
  // to 129'600 inclusive. A name of blanks alone or one with a control character is refused;
  // U+0085 is such a character in two bytes, so a test for single bytes below 0x20 would miss it.
  const std::vector<std::pair<std::function<void(SupportSettings&)>, bool>> cases = {
      {[](SupportSettings& s) { s.targets[0].first_response = 0; }, false},
      {[](SupportSettings& s) { s.targets[3].resolution = 129'601; }, false},
      {[](SupportSettings& s) {
         // Sets the limits on every severity, so that none has a narrower range.
         for (auto& t : s.targets) t = {1, 129'600};
       },
       true},
      {[](SupportSettings& s) {
         (void)s.entries.push({" \t ", 1});
       },
       false},
      {[](SupportSettings& s) {
         (void)s.entries.push({"a\x1b", 1});
       },
       false},
      {[](SupportSettings& s) {
         (void)s.entries.push({"Billing", 1});
       },
       true},
      {[](SupportSettings& s) { s.author = text<64>("Desk\xc2\x85"); }, false},  // U+0085
      {[](SupportSettings& s) { s.author = text<64>("Team Ann"); }, true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SupportSettings s;
    cases[i].first(s);
    // Encoding accepts settings that break the checks; they are judged on reading. A row that
    // decodes but fails a check gives InvalidDraft, whereas one that doesn't decode gives
    // StorageFailed.
    auto read = read_support_settings(encode_support_settings(s).value());
    EXPECT_EQ(read.has_value(), cases[i].second) << i;
    if (!read) {
      EXPECT_EQ(read.error(), ErrorKind::InvalidDraft) << i;
    }
  }
  // 101 entries do not decode: storage_failed, as any undecodable row.
  Bytes many = hex("00 00 65");
  // The row so far is the version, an empty author and the count 0x65, which is 101. All the
  // announced entries are supplied, so the row isn't refused for ending early.
  for (int i = 0; i < 101; ++i) {
    // A one-byte name "a" and the number 0.
    const Bytes e = hex("01 61 00");
    many.insert(many.end(), e.begin(), e.end());
  }
  // Eight one-byte values take the place of the targets, two each for targets[0] to targets[3]. 1
  // is within their range, which leaves the count as the defect.
  many.insert(many.end(), 8, 0x01);
  EXPECT_EQ(read_support_settings(many).error(), ErrorKind::StorageFailed);
  EXPECT_EQ(read_support_settings(hex("01")).error(), ErrorKind::StorageFailed);
}

TEST(RecordNames, ChangeApprovalIsTheVersionedApproval) {
  ChangeApproval a;
  a.version = 5;
  const Bytes b = encode_change_approval(a).value();
  // This zero is the format version that precedes the record, not the approval's own version,
  // which is 5.
  EXPECT_EQ(b[0], 0x00);
  EXPECT_EQ(decode_versioned<Approval>(b).value(), a);
  // Two names for one type, so a value passes from one to the other without conversion.
  static_assert(std::is_same_v<P256Envelope, ChipEnvelope>);
}

// Every reader refuses another version, a byte after the record and an unknown variant.
TEST(AccountStateRecords, EveryReaderRefusesVersionTrailingAndVariant) {
  SupportSettings support;
  OffsiteConfig offsite = default_offsite_config();
  // Without a destination there would be no variant to damage. With one, the row is the version,
  // the enabled flag, the option tag and then the variant at offset 3.
  offsite.destination = FolderDestination{};
  HandoverRequest handover;
  handover.key_name = text<kChipKeyNameMaxLen>("org-1");
  MembershipRecord membership;
  // A present family puts its role byte at offset 2; an absent one would leave only the option
  // tag.
  membership.family = FamilyMembershipPart{};
  AppDraft app;
  app.to = {"a"};
  app.due = 3;
  const struct {
    const char* name;
    Bytes good;
    // Reduces readers with different results to a yes or no. The plan reader has no error to
    // return, so its outcome is compared with Record.
    std::function<bool(ByteView)> reads;
    // The offset of a variant or enum byte in the good row, or nothing where no such byte is
    // tested. It must be kept in step with the layout: a wrong offset could still give a refusal,
    // but for another reason.
    std::optional<std::size_t> variant_at;
  } cases[] = {
      {"app draft", encode_app_draft(app).value(),
       [](ByteView b) { return decode_app_draft(b).has_value(); }, std::nullopt},
      {"synced draft", hex("00 01"), [](ByteView b) { return decode_synced_draft(b).has_value(); },
       1},
      {"forward", encode_forward({}).value(),
       [](ByteView b) { return decode_forward(b).has_value(); }, std::nullopt},
      {"import", encode_import_state({}).value(),
       [](ByteView b) { return decode_import_state(b).has_value(); }, std::nullopt},
      {"support", encode_support_settings(support).value(),
       [](ByteView b) { return read_support_settings(b).has_value(); }, std::nullopt},
      {"offsite config", encode_offsite_config_row(offsite).value(),
       [](ByteView b) { return decode_offsite_config(b).has_value(); }, 3},
      {"offsite status", encode_offsite_status_row({}).value(),
       [](ByteView b) { return decode_offsite_status(b).has_value(); }, std::nullopt},
      {"offsite item", encode_offsite_item_row(stored_item()).value(),
       [](ByteView b) { return decode_offsite_item(b).has_value(); }, 33},
      {"family", encode_of(FamilyState{joined_member()}),
       [](ByteView b) { return decode_family_row(b).has_value(); }, 2},
      {"plan", encode_plan_row(PlanState{active_business(), false, std::nullopt}).value(),
       [](ByteView b) { return decode_plan_record(b).read == PlanRowRead::Record; }, 2},
      {"archive proof", encode_archive_proof(archive_proof()).value(),
       [](ByteView b) { return decode_archive_proof(b).has_value(); }, std::nullopt},
      {"membership", membership_to_bytes(membership).value(),
       [](ByteView b) { return membership_from_bytes(b).has_value(); }, 2},
      {"handover request", handover_request_to_bytes(handover).value(),
       [](ByteView b) { return handover_request_from_bytes(b).has_value(); }, std::nullopt},
  };
  for (const auto& c : cases) {
    // The unchanged row must be read first, or the refusals below would prove nothing.
    EXPECT_TRUE(c.reads(c.good)) << c.name;
    Bytes v1 = c.good;
    v1[0] = 0x01;
    EXPECT_FALSE(c.reads(v1)) << c.name << ": version 1";
    Bytes trailing = c.good;
    // Catches a reader that stops at the end of the record and ignores what is left.
    trailing.push_back(0x00);
    EXPECT_FALSE(c.reads(trailing)) << c.name << ": trailing byte";
    if (c.variant_at) {
      Bytes variant = c.good;
      // 0x7F is below 0x80, so it is complete as a one-byte varint and is refused as an unknown
      // value, not as an unfinished number. at throws if the offset lies outside the row.
      variant.at(*c.variant_at) = 0x7F;
      EXPECT_FALSE(c.reads(variant)) << c.name << ": variant";
    }
  }
}

}  // namespace
}  // namespace vantrel::proto
