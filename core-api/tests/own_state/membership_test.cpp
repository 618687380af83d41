#include <gtest/gtest.h>

#include <string>

#include "own_state_fixture.hpp"
#include "vantrel/api/own_state/membership.hpp"

namespace vantrel::api::own_state {
namespace {

class MembershipRecords : public testing::OwnStateSession {
 protected:
  proto::DeviceId own() const { return mail::engine_job_context(engine()).own_device; }
  // Another device of the account, listed after the ones already there.
  proto::DeviceId add_device(std::uint8_t n, proto::DeviceKind kind, proto::Platform platform) {
    proto::DeviceListEntry entry;
    entry.device_id[0] = 0xE0;
    entry.device_id[15] = n;
    entry.kind = kind;
    entry.platform = platform;
    std::lock_guard lock(session_->device_list_mutex);
    auto devices = session_->device_list.devices;
    std::vector<proto::DeviceListEntry> list(devices.begin(), devices.end());
    list.push_back(entry);
    session_->device_list.devices = proto::DeviceEntries::from(std::move(list)).value();
    return entry.device_id;
  }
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
  KindResult<bool> publish(proto::MembershipRecord r) {
    return run(publish_own_membership(session_, std::move(r)));
  }
};

TEST_F(MembershipRecords, PublishedOnlyWhenTheBytesChange) {
  EXPECT_EQ(membership_key(own()).size(), std::string("membership/").size() + 32);
  // Nothing known and nothing published before: nothing to write.
  EXPECT_EQ(publish({}).value(), false);
  EXPECT_EQ(synced(membership_key(own())), std::nullopt);

  EXPECT_EQ(publish(family_record("carol")).value(), true);
  const auto before = clock_map();
  EXPECT_EQ(publish(family_record("carol")).value(), false);
  EXPECT_EQ(clock_map(), before);
  EXPECT_EQ(proto::membership_from_bytes(synced(membership_key(own())).value()),
            family_record("carol"));

  // Leaving the family writes the empty record over the published one.
  EXPECT_EQ(publish({}).value(), true);
  EXPECT_EQ(proto::membership_from_bytes(synced(membership_key(own())).value()),
            proto::MembershipRecord{});
}

TEST_F(MembershipRecords, TheFirstDeviceInListOrderSuppliesAPart) {
  const auto phone = add_device(1, proto::DeviceKind::Phone, proto::Platform::Linux);
  const auto broken = add_device(2, proto::DeviceKind::Desktop, proto::Platform::Linux);
  const auto tablet = add_device(3, proto::DeviceKind::Tablet, proto::Platform::Linux);
  const auto huge = add_device(4, proto::DeviceKind::Desktop, proto::Platform::Windows);
  set_synced(membership_key(phone), proto::membership_to_bytes(family_record("first")).value());
  set_synced(membership_key(broken), Bytes{0xFF, 0xFF});
  proto::MembershipRecord both = family_record("second");
  both.organisation = org_record("Acme").organisation;
  set_synced(membership_key(tablet), proto::membership_to_bytes(both).value());
  set_synced(membership_key(huge), Bytes(4'097, 0));
  // This device's own record is never read back as another device's.
  ASSERT_TRUE(publish(org_record("Mine")).value());

  const auto merged = run(read_device_memberships(session_)).value();
  ASSERT_TRUE(merged.family.has_value());
  EXPECT_EQ(merged.family->source.device, phone);
  EXPECT_EQ(merged.family->part.organizer->str(), "first");
  ASSERT_TRUE(merged.organisation.has_value());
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
  for (int i = 0; i < 320; ++i) wide += "\xC3\xA9";
  EXPECT_EQ(proto::membership_text(wide).str().size(), 320u);
  ASSERT_TRUE(publish(org_record(std::string(400, 'n'))).value());
  EXPECT_EQ(proto::membership_from_bytes(synced(membership_key(own())).value())
                ->organisation->org_name.str(),
            std::string(320, 'n'));
}

}  // namespace
}  // namespace vantrel::api::own_state
