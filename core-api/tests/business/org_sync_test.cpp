// The stored business row of an administrator device and the record copies it receives from
// the other administrators: written and read back, a damaged row left as it was and answered
// Malformed, and the sync text's refusals leaving the state unchanged.

#include "vantrel/api/business/org_sync.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "org_parties.hpp"
#include "vantrel/api/records/app_state_rows.hpp"
#include "vantrel/mail/store/app_state.hpp"
#include "vantrel/proto/org/org_admin.hpp"

namespace vantrel::api::business {
namespace {

using proto::AdminRole;
using proto::ErrorKind;
using namespace parties;  // NOLINT: the helpers of the administrator devices

struct BusinessStateRow : ::testing::Test {
  Party ann{1, "ann"};
  Party ben{2, "ben"};
  void SetUp() override {
    found_acme(ann);
    make_admin(ann, ben, AdminRole::Owner);
  }
};

TEST_F(BusinessStateRow, WrittenReadBackAndADamagedRowStaysAsItWas) {
  auto guard = ann.store->lock_blocking();
  ASSERT_TRUE(records::save_business_row(*guard, ann.state));
  auto loaded = records::read_business_row(*guard);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, ann.state);

  const auto row = mail::app_state_row(proto::kBusinessStateRowByte);
  auto stored = mail::read_raw_row(*guard, row).value().value();
  stored[0] = 0x01;  // a format version no reader knows
  ASSERT_TRUE(mail::put_app_state(*guard, row, stored));
  auto damaged = records::read_business_row(*guard);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().kind, store::StoreError::Kind::Malformed);
  EXPECT_EQ(damaged.error().text, "business");
  EXPECT_EQ(mail::read_raw_row(*guard, row).value().value(), stored);
}

TEST_F(BusinessStateRow, ANewerSyncTextReplacesTheRecordAndKeepsTheDeviceFields) {
  ASSERT_TRUE(propose_remove_admin(ann.state, *ann.chip, ben.user_text(), kOrgNow + 1));
  auto text = org_sync_text(ann.state, *ann.chip);
  ASSERT_TRUE(text) << proto::error_kind_name(text.error());
  EXPECT_TRUE(text->starts_with("vantrel-org-sync:"));
  const proto::AdminState own = ben.admin();
  auto version = import_org_sync(ben.state, *ben.chip, *text);
  ASSERT_TRUE(version) << proto::error_kind_name(version.error());
  EXPECT_EQ(*version, ann.record().version);
  EXPECT_EQ(ben.record(), ann.record());
  EXPECT_EQ(ben.admin().org_secret_seal, own.org_secret_seal);
  EXPECT_EQ(ben.admin().chip_key_name, own.chip_key_name);

  // The same text again is not newer.
  const auto before = ben.state;
  auto again = import_org_sync(ben.state, *ben.chip, *text);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), ErrorKind::SyncStale);
  EXPECT_EQ(ben.state, before);
}

TEST_F(BusinessStateRow, ReceivedCopiesThatMayNotReplaceTheRecord) {
  // Another organisation of Ben's, founded on his own device.
  Party cat(3, "cat");
  found_acme(cat);
  const std::string foreign = org_sync_text(cat.state, *cat.chip).value();
  // A newer copy sealed with the right key but carrying another signing key.
  proto::OrgRecord forged = ann.record();
  forged.version += 5;
  forged.org_key = cat.record().org_key;
  auto keys = platform::admin_signing_key(ann.state, *ann.chip).value();
  const std::string other_key =
      proto::encode_org_sync_text(platform::seal_org_sync(keys.second_key.view(), forged).value())
          .value();
  // A newer copy whose record breaks the stored state's rules: no owner left.
  proto::OrgRecord ownerless = ann.record();
  ownerless.version += 5;
  {
    auto admins = std::move(ownerless.admins).into_vector();
    for (auto& a : admins) a.role = AdminRole::SeatAdmin;
    ownerless.admins = decltype(ownerless.admins)::from(std::move(admins)).value();
  }
  const std::string broken = proto::encode_org_sync_text(
                                 platform::seal_org_sync(keys.second_key.view(), ownerless).value())
                                 .value();
  std::string bad_base64 = org_sync_text(ann.state, *ann.chip).value();
  bad_base64.back() = '=';
  struct Case {
    const char* name;
    std::string text;
    ErrorKind expected;
  };
  const std::vector<Case> cases = {
      {"another organisation's copy", foreign, ErrorKind::VerificationFailed},
      {"another signing key", other_key, ErrorKind::VerificationFailed},
      {"a record without an owner", broken, ErrorKind::VerificationFailed},
      {"padding", bad_base64, ErrorKind::InvalidLink},
      {"another prefix", "vantrel-org-grant:AAAA", ErrorKind::InvalidLink},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = ben.state;
    auto r = import_org_sync(ben.state, *ben.chip, c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.expected) << proto::error_kind_name(r.error());
    EXPECT_EQ(ben.state, before);
  }
  EXPECT_EQ(org_sync_text(proto::BusinessState{}, *ann.chip).error(), ErrorKind::NotAdmin);
}

}  // namespace
}  // namespace vantrel::api::business
