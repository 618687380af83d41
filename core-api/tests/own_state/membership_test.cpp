/*
 * Follows a device's membership record from the states it is built from, through its publication
 * in the synced own state, to the merged view of what other devices published. membership_record
 * turns the family, organisation and sponsorship states into one record, and the publish functions
 * write its bytes under a key made from the device id, but only when they differ from what is
 * there. Tests that must prove nothing was written compare clock_map before and after a call. The
 * table of states needs no session because the conversion takes its time as an argument; the other
 * tests run on the session fixture, with its engine, device list and synced values.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "own_state_fixture.hpp"
#include "vantrel/api/own_state/membership.hpp"
#include "vantrel/api/records/state_accessors.hpp"
#include "vantrel/api/session/session_access.hpp"
#include "vantrel/proto/text/id_text.hpp"
#include "vantrel/runtime/log.hpp"

namespace vantrel::api::own_state {
namespace {

class MembershipRecords : public testing::OwnStateSession {
 protected:
  proto::DeviceId own() const { return mail::engine_job_context(engine()).own_device; }
  // Another device of the account, listed after the ones already there.
  proto::DeviceId add_device(std::uint8_t n, proto::DeviceKind kind, proto::Platform platform) {
    // Only the first and last id bytes are set, so callers have to pass a different n for each
    // device to keep the ids distinct.
    proto::DeviceListEntry entry;
    entry.device_id[0] = 0xE0;
    entry.device_id[15] = n;
    entry.kind = kind;
    entry.platform = platform;
    // The lock is held from the copy to the replacement, so no other holder of it can change the
    // list in between and have that change overwritten.
    std::lock_guard lock(session_->device_list_mutex);
    auto devices = session_->device_list.devices;
    // The bounded list is copied to a plain vector, extended and rebuilt through from(), whose
    // result is unwrapped because it can refuse a list.
    std::vector<proto::DeviceListEntry> list(devices.begin(), devices.end());
    list.push_back(entry);
    session_->device_list.devices = proto::DeviceEntries::from(std::move(list)).value();
    return entry.device_id;
  }
  // Only the organiser is set and the other fields keep their defaults, so two such records differ
  // exactly when their organiser texts do.
  static proto::MembershipRecord family_record(std::string organizer) {
    proto::MembershipRecord r;
    r.family = proto::FamilyMembershipPart{};
    r.family->organizer = proto::membership_text(organizer);
    return r;
  }
  static proto::MembershipRecord org_record(std::string name) {
    proto::MembershipRecord r;
    r.organisation = proto::OrgMembershipPart{};
    r.organisation->org_name = proto::membership_text(name);
    return r;
  }
  // The result is true when a value was written and false when the published bytes were already
  // the same.
  KindResult<bool> publish(proto::MembershipRecord r) {
    return run(publish_membership_record(session_, std::move(r)));
  }
  // The argument reaches nothing but the bound flag, so going from joined_family(false) to
  // joined_family(true) is the smallest change a publication has to notice.
  static proto::FamilyState joined_family(bool bound) {
    proto::Member member;
    member.address =
        proto::BoundedString<proto::kFamilyAddressMaxLen>::from("kim@fam.example").value();
    member.organizer = proto::BoundedString<proto::kFamilyUserMaxLen>::from(testing::kBob).value();
    member.bound = bound;
    return proto::FamilyRecord{std::move(member)};
  }
};

TEST_F(MembershipRecords, PublishedOnlyWhenTheBytesChange) {
  // The key is the prefix followed by the 16-byte device id as 32 hex digits, with nothing after
  // it.
  EXPECT_EQ(membership_key(own()).size(), std::string("membership/").size() + 32);
  // Nothing known and nothing published before: nothing to write.
  EXPECT_EQ(publish({}).value(), false);
  EXPECT_EQ(synced(membership_key(own())), std::nullopt);

  EXPECT_EQ(publish(family_record("carol")).value(), true);
  // The false result alone would not show that the store was left alone; an equal clock map shows
  // that no operation was added either.
  const auto before = clock_map();
  EXPECT_EQ(publish(family_record("carol")).value(), false);
  EXPECT_EQ(clock_map(), before);
  EXPECT_EQ(proto::membership_from_bytes(synced(membership_key(own())).value()),
            family_record("carol"));

  // Leaving the family writes the empty record over the published one.
  EXPECT_EQ(publish({}).value(), true);
  // The key keeps a value that decodes to the empty record; it is not removed. An empty record is
  // skipped only when nothing was published before, as at the start of this test.
  EXPECT_EQ(proto::membership_from_bytes(synced(membership_key(own())).value()),
            proto::MembershipRecord{});
}

// What each state contributes to the record, one part at a time.
TEST(MembershipRecordsOfStates, EachStateFillsItsPart) {
  // Fixed so that expiry times can be placed exactly on, before or after the present moment.
  constexpr std::uint64_t kNow = 1'800'000'000;
  const auto text = [](std::string_view t) { return proto::membership_text(t); };
  using Text = proto::MembershipText;

  proto::Organizer organizer;
  organizer.domain = proto::BoundedString<proto::kFamilyDomainMaxLen>::from("fam.example").value();
  proto::Member member;
  member.address =
      proto::BoundedString<proto::kFamilyAddressMaxLen>::from("kim@fam.example").value();
  member.organizer = proto::BoundedString<proto::kFamilyUserMaxLen>::from(testing::kBob).value();

  proto::AdminState admin;
  admin.user_id = proto::AddressText::from(testing::kAda).value();
  admin.org.name = proto::BoundedString<proto::kOrgNameMaxLen>::from("Acme").value();
  proto::OrgAdmin other;
  other.user_id = proto::AddressText::from(testing::kBob).value();
  other.role = proto::AdminRole::Owner;
  // Copied from the other administrator and then given the state's own user id and a different
  // role, so a lookup that picks the wrong entry yields "owner" instead of "auditor".
  proto::OrgAdmin own = other;
  own.user_id = admin.user_id;
  own.role = proto::AdminRole::Auditor;
  // The own entry comes second on purpose: taking the first entry instead of matching the user id
  // would fail.
  admin.org.admins = decltype(admin.org.admins)::from({other, own}).value();
  // Copied once the admin state is complete, so replacing the list and setting an address here
  // leaves the listed case untouched.
  proto::AdminState unlisted = admin;
  unlisted.org.admins = decltype(admin.org.admins)::from({other}).value();
  unlisted.address = proto::MailAddressText::from("ada@acme.example").value();
  proto::MemberState org_member;
  org_member.membership.address = proto::MailAddressText::from("ada@acme.example").value();
  org_member.membership.bound = true;

  proto::OwnSponsorship sponsorship;
  sponsorship.sponsor_key_id[0] = 7;
  sponsorship.sponsor_name = proto::BoundedString<64>::from("Helpers").value();
  sponsorship.scope = proto::SponsorScope::TwoWay;
  // The three sponsorships build on each other: pending without a grant, then granted until
  // exactly kNow, then the same grant marked as upgraded ten seconds ago.
  proto::OwnSponsorship granted = sponsorship;
  granted.grant = proto::SponsorGrant{};
  granted.grant->expires_at = kNow;
  proto::OwnSponsorship upgraded = granted;
  upgraded.upgraded = kNow - 10;

  const auto sponsor_of = [](std::optional<proto::OwnSponsorship> own) {
    proto::SponsorState s;
    s.own = std::move(own);
    return s;
  };
  const auto business_of = [](proto::OrgStanding standing) {
    return std::optional<proto::BusinessState>(proto::BusinessState{std::move(standing)});
  };
  // The record carries the sponsor key id as lower-case base32 text, so the expected text is
  // derived from the same id bytes.
  const std::string key_text = proto::base32_lower32(sponsorship.sponsor_key_id);

  // The blocks below start with an empty expected record and fill in just the parts their states
  // should give, so a part that appears unasked fails the comparison as well.
  struct Case {
    const char* name;
    proto::FamilyState family;
    std::optional<proto::BusinessState> business;
    proto::SponsorState sponsor;
    proto::MembershipRecord expected;
  };
  std::vector<Case> cases;
  // A business state that is present but default gives no organisation part, just as the missing
  // one in the later cases does.
  cases.push_back({"nothing known", {}, proto::BusinessState{}, {}, {}});
  {
    Case c{"an organiser without an own address", proto::FamilyRecord{organizer}, {}, {}, {}};
    // Without an own address the part still names the domain, but has no address and is not bound.
    c.expected.family = proto::FamilyMembershipPart{
        proto::FamilyRole::Organizer, text("fam.example"), std::nullopt, false, std::nullopt};
    cases.push_back(std::move(c));
  }
  {
    auto with_address = organizer;
    with_address.own_address =
        proto::BoundedString<proto::kFamilyAddressMaxLen>::from("ann@fam.example").value();
    Case c{"an organiser with one", proto::FamilyRecord{with_address}, {}, {}, {}};
    // An organiser state has no bound flag set here; having an own address is what makes the part
    // bound.
    c.expected.family =
        proto::FamilyMembershipPart{proto::FamilyRole::Organizer, text("fam.example"),
                                    text("ann@fam.example"), true, std::nullopt};
    cases.push_back(std::move(c));
  }
  {
    Case c{"a family member", proto::FamilyRecord{member}, {}, {}, {}};
    c.expected.family =
        proto::FamilyMembershipPart{proto::FamilyRole::Member, text("fam.example"),
                                    text("kim@fam.example"), false, text(testing::kBob)};
    cases.push_back(std::move(c));
  }
  {
    Case c{"an administrator listed second", {}, business_of(admin), {}, {}};
    // The role text comes from the own entry in the administrator list. No address is published,
    // so the domain stays empty and the part is not bound.
    c.expected.organisation = proto::OrgMembershipPart{
        proto::OrgMembershipRole::Admin, text("auditor"), text("Acme"), std::nullopt, false};
    cases.push_back(std::move(c));
  }
  {
    Case c{
        "an administrator not listed, with a published address", {}, business_of(unlisted), {}, {}};
    // With no own entry in the list the role text is empty, but the part still says Admin. The
    // published address supplies acme.example and makes it bound.
    c.expected.organisation = proto::OrgMembershipPart{proto::OrgMembershipRole::Admin, Text{},
                                                       text("Acme"), text("acme.example"), true};
    cases.push_back(std::move(c));
  }
  {
    Case c{"an organisation member", {}, business_of(org_member), {}, {}};
    // A member's part has neither a role text nor an organisation name; the domain comes from the
    // membership address.
    c.expected.organisation = proto::OrgMembershipPart{proto::OrgMembershipRole::Member, Text{},
                                                       Text{}, text("acme.example"), true};
    cases.push_back(std::move(c));
  }
  {
    Case c{"a pending sponsorship", {}, {}, sponsor_of(sponsorship), {}};
    // Without a grant there is no expiry, so both time fields stay empty.
    c.expected.sponsorship = proto::SponsorshipMembershipPart{
        text("Helpers"), text(key_text), proto::SponsorScope::TwoWay,
        text("pending"), std::nullopt,   std::nullopt};
    cases.push_back(std::move(c));
  }
  {
    Case c{"a grant expiring now is active", {}, {}, sponsor_of(granted), {}};
    // The expiry second itself still counts as active. The last field is the end of the grace
    // time, counted from the expiry and not from the present.
    c.expected.sponsorship = proto::SponsorshipMembershipPart{
        text("Helpers"), text(key_text), proto::SponsorScope::TwoWay,
        text("active"),  kNow,           kNow + proto::kSponsorGraceSecs};
    cases.push_back(std::move(c));
  }
  // The grant in this state would still be active, so the empty result comes from the upgrade mark
  // alone.
  cases.push_back({"an upgraded sponsorship gives no part", {}, {}, sponsor_of(upgraded), {}});
  {
    // Changed in a copy, so the member used by the earlier case keeps its organiser. All three
    // parts must come out just as they do alone, none replacing another.
    auto other_member = member;
    other_member.organizer = proto::BoundedString<proto::kFamilyUserMaxLen>::from("x").value();
    proto::FamilyRecord family{other_member};
    Case c{"every part together", family, business_of(org_member), sponsor_of(granted), {}};
    c.expected.family = proto::FamilyMembershipPart{proto::FamilyRole::Member, text("fam.example"),
                                                    text("kim@fam.example"), false, text("x")};
    c.expected.organisation = proto::OrgMembershipPart{proto::OrgMembershipRole::Member, Text{},
                                                       Text{}, text("acme.example"), true};
    c.expected.sponsorship = proto::SponsorshipMembershipPart{
        text("Helpers"), text(key_text), proto::SponsorScope::TwoWay,
        text("active"),  kNow,           kNow + proto::kSponsorGraceSecs};
    cases.push_back(std::move(c));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto record = membership_record(c.family, c.business, c.sponsor, kNow);
    EXPECT_EQ(record, c.expected);
    // The emptiness test has to agree with comparison to a default record in each case: true for
    // "nothing known" and for the upgraded sponsorship, false for the others.
    EXPECT_EQ(proto::membership_is_empty(record), c.expected == proto::MembershipRecord{});
  }
  // One second after the expiry the grant is in its grace time.
  EXPECT_EQ(membership_record({}, {}, sponsor_of(granted), kNow + 1).sponsorship->state.str(),
            "grace");
}

// The stored states published as this device's record: once, again only after a change, and an
// empty record over a published one when the family is left.
TEST_F(MembershipRecords, PublishedFromTheStoredStates) {
  // Passed explicitly to each publication, so the results do not depend on the real clock.
  const std::uint64_t now = 1'800'000'000;
  // Nothing stored and nothing published: nothing written.
  EXPECT_EQ(run(publish_own_membership(session_, now)).value(), false);
  EXPECT_EQ(synced(membership_key(own())), std::nullopt);

  // Saving the state publishes nothing by itself; the record appears only with the publish call
  // that follows, which loads the state from the store.
  ASSERT_TRUE(run(records::save_family_state(engine(), joined_family(false))).has_value());
  EXPECT_EQ(run(publish_own_membership(session_, now)).value(), true);
  const auto before = clock_map();
  EXPECT_EQ(run(publish_own_membership(session_, now)).value(), false);
  EXPECT_EQ(clock_map(), before);
  auto stored = proto::membership_from_bytes(synced(membership_key(own())).value());
  ASSERT_TRUE(stored.has_value());
  // Business and sponsor states are passed as empty because only the family state was stored.
  EXPECT_EQ(*stored, membership_record(joined_family(false), {}, {}, now));
  EXPECT_FALSE(stored->family->bound);

  ASSERT_TRUE(run(records::save_family_state(engine(), joined_family(true))).has_value());
  EXPECT_EQ(run(publish_own_membership(session_, now)).value(), true);
  EXPECT_TRUE(proto::membership_from_bytes(synced(membership_key(own())).value())->family->bound);

  // Storing the default state is how leaving the family is expressed here; the next publication
  // then yields the empty record.
  ASSERT_TRUE(run(records::save_family_state(engine(), proto::FamilyState{})).has_value());
  EXPECT_EQ(run(publish_own_membership(session_, now)).value(), true);
  EXPECT_EQ(proto::membership_from_bytes(synced(membership_key(own())).value()),
            proto::MembershipRecord{});

  EXPECT_EQ(run(publish_own_membership(nullptr, now)).error(), ErrorKind::NotInitialized);
}

// The commands' publication: written once for a state that did not change, and a state that
// cannot be read logged with its code instead of failing the caller.
using MembershipPublish = MembershipRecords;
// The publish call gives its caller no result to check, so success is seen in the synced value and
// failure in the captured warnings.
TEST_F(MembershipPublish, WrittenOnceAndAFailureIsLoggedWithItsCode) {
  // The test keeps a shared pointer to the capture layer, so the captured entries can still be
  // read after the log is uninstalled.
  auto capture = std::make_shared<rt::log::CaptureLayer>();
  rt::log::replace(rt::log::Filter::level(rt::log::Level::Warn), {capture});
  ASSERT_TRUE(run(records::save_family_state(engine(), joined_family(true))).has_value());
  run(publish_membership(session_));
  auto stored = proto::membership_from_bytes(synced(membership_key(own())).value());
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(stored->family->bound);
  const auto before = clock_map();
  run(publish_membership(session_));
  EXPECT_EQ(clock_map(), before);
  EXPECT_TRUE(capture->named("membership_not_published").empty());

  // A family row that does not read: nothing is written, the failure is logged.
  put_row(records::kFamilyRow.byte, Bytes{0x07, 0x07});
  run(publish_membership(session_));
  run(publish_membership(nullptr));
  rt::log::uninstall();
  EXPECT_EQ(clock_map(), before);
  const auto warnings = capture->named("membership_not_published");
  // One warning for the unreadable row and one for the null session, in the order of the calls.
  ASSERT_EQ(warnings.size(), 2u);
  for (const auto& w : warnings) {
    EXPECT_EQ(w.level, rt::log::Level::Warn);
    EXPECT_EQ(w.target, "vantrel::api::family");
    ASSERT_EQ(w.fields.size(), 1u);
    EXPECT_EQ(w.fields[0].first, "code");
  }
  // Only the difference between the two codes is fixed: the unreadable row must not be reported as
  // a missing session.
  EXPECT_NE(warnings[0].fields[0].second, "not_initialized");
  EXPECT_EQ(warnings[1].fields[0].second, "not_initialized");
}

// An organisation command publishes with the state it holds, which need not be stored yet.
TEST_F(MembershipPublish, TheTaskPublishesTheOrganisationStateItIsGiven) {
  // The family state is stored while the organisation state exists only as the argument below, so
  // the published record has to combine both sources.
  ASSERT_TRUE(run(records::save_family_state(engine(), joined_family(false))).has_value());
  proto::MemberState member;
  member.membership.address = proto::MailAddressText::from("ada@acme.example").value();
  member.membership.bound = true;
  const proto::BusinessState business{proto::OrgStanding(std::move(member))};
  run(publish_membership_task(session_, business));
  auto stored = proto::membership_from_bytes(synced(membership_key(own())).value());
  ASSERT_TRUE(stored.has_value());
  // The clock is read again here, later than during the publication. That does no harm, since
  // there is no sponsorship and the other parts hold no times.
  EXPECT_EQ(*stored,
            membership_record(joined_family(false), business, {}, session_now_secs(*session_)));
  ASSERT_TRUE(stored->organisation);
  EXPECT_TRUE(stored->organisation->bound);
  EXPECT_EQ(run(records::load_business_state(engine())).value(), std::nullopt)
      << "nothing about the organisation was stored";
}

TEST_F(MembershipRecords, TheFirstDeviceInListOrderSuppliesAPart) {
  // The order of these calls is the list order the merge follows: a phone with a family part, a
  // desktop with damaged bytes, a tablet with two parts and a desktop with an oversized value.
  const auto phone = add_device(1, proto::DeviceKind::Phone, proto::Platform::Linux);
  const auto broken = add_device(2, proto::DeviceKind::Desktop, proto::Platform::Linux);
  const auto tablet = add_device(3, proto::DeviceKind::Tablet, proto::Platform::Linux);
  const auto huge = add_device(4, proto::DeviceKind::Desktop, proto::Platform::Windows);
  set_synced(membership_key(phone), proto::membership_to_bytes(family_record("first")).value());
  set_synced(membership_key(broken), Bytes{0xFF, 0xFF});
  // The tablet's family part must lose to the phone's, which is listed earlier, while its
  // organisation part is still used because the phone has none. Each part is chosen separately.
  proto::MembershipRecord both = family_record("second");
  both.organisation = org_record("Acme").organisation;
  set_synced(membership_key(tablet), proto::membership_to_bytes(both).value());
  // Like the damaged value, this one of 4,097 bytes must be passed over without failing the whole
  // read.
  set_synced(membership_key(huge), Bytes(4'097, 0));
  // This device's own record is never read back as another device's.
  ASSERT_TRUE(publish(org_record("Mine")).value());

  const auto merged = run(read_device_memberships(session_)).value();
  ASSERT_TRUE(merged.family.has_value());
  EXPECT_EQ(merged.family->source.device, phone);
  EXPECT_EQ(merged.family->part.organizer->str(), "first");
  ASSERT_TRUE(merged.organisation.has_value());
  // "Mine" was published by this device and must not be picked, so the first organisation part
  // left in the list is the tablet's.
  EXPECT_EQ(merged.organisation->source.device, tablet);
  EXPECT_EQ(
      merged.organisation->source.label,
      device_label(proto::DeviceListEntry{
          tablet, {}, {}, proto::DeviceKind::Tablet, proto::Platform::Linux, 0, std::nullopt}));
  EXPECT_EQ(merged.organisation->part.org_name.str(), "Acme");
  EXPECT_FALSE(merged.sponsorship.has_value());
}

TEST_F(MembershipRecords, TextsAreCutTo320CharactersThenBytes) {
  EXPECT_EQ(proto::membership_text(std::string(400, 'n')).str(), std::string(320, 'n'));
  std::string wide;
  // Each character takes two bytes, so 320 of them fit the character limit but make 640 bytes. The
  // byte limit then cuts the text to 320 bytes, which is 160 whole characters.
  for (int i = 0; i < 320; ++i) wide += "\xC3\xA9";
  EXPECT_EQ(proto::membership_text(wide).str().size(), 320u);
  // The cut also holds for a record that went through encoding, the synced value and decoding.
  ASSERT_TRUE(publish(org_record(std::string(400, 'n'))).value());
  EXPECT_EQ(proto::membership_from_bytes(synced(membership_key(own())).value())
                ->organisation->org_name.str(),
            std::string(320, 'n'));
}

}  // namespace
}  // namespace vantrel::api::own_state
