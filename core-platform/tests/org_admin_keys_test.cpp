/*
 * Tests how an administrator's device key opens the organisation's secret, and what an enrolment
 * link built from it contains. A fixture assembles a consistent administrator state around an
 * in-memory chip; the tests then spoil one part at a time and expect a specific error. The link
 * tests add the clock, the role, the rotation deadline and the policy address as further
 * conditions.
 */
#include "vantrel/platform/org_admin_keys.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chip_fixture.hpp"
#include "vantrel/crypto/org/enroll_link.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/testing/org_records.hpp"

namespace vantrel::platform {
namespace {

using proto::ErrorKind;
using testing::MemoryChip;

constexpr std::uint64_t kNow = 1'800'000'000;

// An administrator's business state whose secret is sealed to a key of `chip`.
struct AdminFixture {
  // The keys of this chip are not hardware-backed, and device keys for an organisation are still
  // created in it.
  MemoryChip chip{false};
  proto::OrgSecret secret;
  proto::BusinessState state;

  // The steps depend on each other. The device key must exist before the secret can be sealed to
  // it, and org_id must have its final value first, because the seal is bound to it.
  explicit AdminFixture(std::string_view user = vantrel::testing::kOwnerUser) {
    crypto::Key32 sponsorship;
    secret = org_key_set_new(sponsorship.view()).value();
    auto device = new_org_device_key(chip).value();
    proto::AdminState admin;
    admin.user_id = vantrel::testing::user_text(user);
    admin.chip_key_name = proto::ChipKeyName::copy(device.name).value();
    admin.org = vantrel::testing::sample_org_record();
    admin.org.org_id = crypto::blake3_hash(admin.org.root_key.bytes);
    // Zero means that no rotation is pending; any other value starts the deadline tested below.
    admin.org.rotation.due_since = 0;
    admin.org_secret_seal =
        seal_to_p256_record(p256_public_key_of(*device.key), admin.org.org_id, secret).value();
    state.org = std::move(admin);
  }
  // Usable only while state.org holds an AdminState. With a MemberState std::get throws, and an
  // empty optional may not be dereferenced, so cases that replace the state do not call it
  // afterwards.
  proto::AdminState& admin() { return std::get<proto::AdminState>(*state.org); }
};

TEST(OrgAdminKeys, DeviceKeyNames) {
  MemoryChip chip(false);
  auto a = new_org_device_key(chip).value();
  auto b = new_org_device_key(chip).value();
  // The prefix "org-" takes 4 characters and 24 lowercase hexadecimal digits follow. The search
  // below starts at index 4 to pass over the prefix.
  EXPECT_EQ(a.name.size(), 28u);
  EXPECT_TRUE(a.name.starts_with("org-"));
  EXPECT_EQ(a.name.find_first_not_of("0123456789abcdef", 4), std::string::npos);
  EXPECT_NE(a.name, b.name);
  EXPECT_TRUE(chip.has(a.name));
  chip.usable = false;
  EXPECT_EQ(new_org_device_key(chip).error(), ErrorKind::HardwareUnavailable);
}

TEST(OrgAdminKeys, OpeningTheOrganisationKeys) {
  AdminFixture f;
  auto keys = admin_signing_key(f.state, f.chip);
  ASSERT_TRUE(keys) << int(keys.error());
  EXPECT_EQ(keys->org_key.seeds().bytes(), f.secret.org_seed.bytes.bytes);
  EXPECT_TRUE(std::equal(keys->shared_key.bytes().begin(), keys->shared_key.bytes().end(),
                         f.secret.shared_key.bytes.begin()));

  struct Case {
    std::string name;
    std::function<void(AdminFixture&)> change;
    ErrorKind expected;
  };
  const std::vector<Case> cases = {
      {"no organisation", [](AdminFixture& x) { x.state.org.reset(); }, ErrorKind::NotAdmin},
      {"a member", [](AdminFixture& x) { x.state.org = proto::MemberState{}; },
       ErrorKind::NotAdmin},
      {"a user who is not an administrator",
       [](AdminFixture& x) {
         x.admin().user_id = vantrel::testing::user_text(vantrel::testing::kMemberUser);
       },
       ErrorKind::NotAdmin},
      {"the device key is gone",
       [](AdminFixture& x) {
         // The name is well formed but the chip has no such key. That counts as missing hardware,
         // not as a failed decryption, although the secret cannot be opened either way.
         x.admin().chip_key_name = proto::ChipKeyName::copy("org-000000000000000000000000").value();
       },
       ErrorKind::HardwareUnavailable},
      {"a secret sealed for another organisation",
       [](AdminFixture& x) { x.admin().org.org_id[0] ^= 1; }, ErrorKind::CryptoFailed},
  };
  for (const auto& c : cases) {
    // A fresh fixture for each case, so that one change cannot hide or cause the error of the
    // next.
    AdminFixture x;
    c.change(x);
    EXPECT_EQ(admin_signing_key(x.state, x.chip).error(), c.expected) << c.name;
  }
}

TEST(OrgAdminKeys, EnrolmentLink) {
  AdminFixture f;
  auto link = build_org_enroll_link(f.state, f.chip, "  https://policy.example.com/v1// ", kNow);
  ASSERT_TRUE(link) << int(link.error());
  // 1,209,600 seconds are 14 days of 86,400, so this link expires at 1,801,209,600.
  EXPECT_EQ(link->expires_at, kNow + 1'209'600);
  auto parsed = crypto::enroll_link_parse(link->text).value();
  EXPECT_EQ(parsed.org_id, f.admin().org.org_id);
  EXPECT_EQ(parsed.shared_key, f.secret.shared_key);
  // The spaces around the address and both trailing slashes are gone, while the slash inside the
  // path stays.
  EXPECT_EQ(parsed.policy_url.view(), "https://policy.example.com/v1");
  EXPECT_EQ(parsed.expires_at, link->expires_at);
  // Adding 14 days to the largest value would wrap round to a time long past. The sum stops at the
  // maximum instead.
  EXPECT_EQ(build_org_enroll_link(f.state, f.chip, "https://p.example", UINT64_MAX)->expires_at,
            UINT64_MAX);

  // Roles: the auditor of the sample record may not hand out links.
  AdminFixture auditor(vantrel::testing::kAuditorUser);
  EXPECT_EQ(build_org_enroll_link(auditor.state, auditor.chip, "https://p.example", kNow).error(),
            ErrorKind::NotAdmin);

  // Two days after an administrator was removed links are still made; three days after, not.
  f.admin().org.rotation.due_since = kNow - 2 * 86'400;
  EXPECT_TRUE(build_org_enroll_link(f.state, f.chip, "https://p.example", kNow));
  // The limit is reached at exactly three days, 259,200 seconds, and not one second later.
  f.admin().org.rotation.due_since = kNow - 3 * 86'400;
  EXPECT_EQ(build_org_enroll_link(f.state, f.chip, "https://p.example", kNow).error(),
            ErrorKind::RotationRequired);
  // A pending rotation would give RotationRequired in the checks below and mask the errors about
  // the address.
  f.admin().org.rotation.due_since = 0;

  // Spaces alone and a single slash have nothing left after trimming. The others fail on the
  // scheme, a missing slash, a query part and the length.
  const std::vector<std::string> bad_urls = {
      "",
      "   ",
      "/",
      "ftp://p.example",
      "https:/p.example",
      "https://p.example/?q=1",
      "https://" + std::string(249, 'p'),  // 257 bytes
  };
  for (const auto& url : bad_urls) {
    EXPECT_EQ(build_org_enroll_link(f.state, f.chip, url, kNow).error(), ErrorKind::InvalidSettings)
        << url;
  }
  // 8 + 248 = 256 bytes is the longest address accepted, one less than the last refused entry.
  EXPECT_TRUE(build_org_enroll_link(f.state, f.chip, "https://" + std::string(248, 'p'), kNow));
}

}  // namespace
}  // namespace vantrel::platform
