// Publishing the rotation in force from the administrator device that completed it: who it is
// sealed for, which of their devices are passed over, and the whole run against the directory
// double (users with signed device lists and pre-keys) and the policy double (statements checked
// against the administrators' keys, slots kept per device).

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "org_parties.hpp"
#include "policy_double_client.hpp"
#include "vantrel/api/business/rotation.hpp"
#include "vantrel/crypto/org/policy_access.hpp"
#include "vantrel/net/directory.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/testing/directory_double.hpp"
#include "vantrel/testing/key_accounts.hpp"
#include "vantrel/testing/policy_double.hpp"

namespace vantrel::api::business {
namespace {
namespace rotation_publish_tests {

using mail::testing::KeyAccount;
using parties::Party;
using proto::ErrorKind;

proto::OrgMember member_entry(std::uint8_t id, const std::string& address,
                              std::optional<std::string> user, std::uint64_t removed_at = 0) {
  proto::OrgMember m;
  m.invite_id.fill(id);
  m.address = proto::MailAddressText::copy(address).value();
  if (user) m.user_id = proto::AddressText::copy(*user).value();
  m.invited_at = parties::kOrgNow;
  m.expires_at = parties::kOrgNow + 1'209'600;
  m.removed_at = removed_at;
  return m;
}

TEST(RotationPublish, RecipientsAreTheActiveMembersThenTheOtherAdministratorsEachOnce) {
  proto::OrgRecord record;
  std::vector<proto::OrgAdmin> admins(2);
  admins[0].user_id = proto::AddressText::copy("ann.aaaa-aaaa-aaaa").value();
  admins[1].user_id = proto::AddressText::copy("ben.bbbb-bbbb-bbbb").value();
  admins[1].address = proto::MailAddressText::copy("boss@acme.test").value();
  record.admins = decltype(record.admins)::from(std::move(admins)).value();
  for (auto m : {member_entry(1, "cy@acme.test", "cy.cccc-cccc-cccc"),
                 member_entry(2, "gone@acme.test", "gone.dddd-dddd-dddd", 5),
                 member_entry(3, "invited@acme.test", std::nullopt),
                 member_entry(4, "ben@acme.test", "ben.bbbb-bbbb-bbbb")}) {
    ASSERT_TRUE(record.members.push(std::move(m)));
  }
  EXPECT_EQ(rotation_recipients(record),
            (std::vector<RotationRecipient>{{"cy.cccc-cccc-cccc", "cy@acme.test"},
                                            {"ben.bbbb-bbbb-bbbb", "ben@acme.test"},
                                            {"ann.aaaa-aaaa-aaaa", ""}}));
}

TEST(RotationPublish, WipedDevicesAndDevicesWithoutAUsablePreKeyAreOnlyCounted) {
  const KeyAccount cy = KeyAccount::make("cyril", 4);
  proto::LookupAnswer answer;
  answer.device_list = cy.list(1, {0, 1, 2, 3});
  proto::PreKeyBundle unusable = cy.bundle(3);
  unusable.kem_prekey.bytes.fill(0xFF);  // coefficients past the modulus: not an ML-KEM key
  for (auto b : {cy.bundle(0), cy.bundle(1), unusable}) ASSERT_TRUE(answer.prekey_bundles.push(b));
  const std::vector<proto::DeviceId> wiped = {cy.id(1)};

  RotationDevices out;
  add_rotation_devices(out, answer, wiped);
  ASSERT_EQ(out.devices.size(), 1u);
  EXPECT_EQ(out.devices[0].device_id, cy.id(0));
  EXPECT_EQ(out.devices[0].kem_key, cy.bundle(0).kem_prekey);
  EXPECT_EQ(out.devices[0].kem_key_id, cy.bundle(0).kem_prekey_id);
  EXPECT_EQ(out.devices[0].x25519_key, cy.entry(0).dh_identity);
  EXPECT_EQ(out.skipped, 3u);  // wiped, no pre-key entry, an unusable key

  out.skipped = UINT64_MAX;
  add_rotation_devices(out, answer, wiped);
  EXPECT_EQ(out.skipped, UINT64_MAX);
}

// Ann founds Acme, Ben becomes its second owner, Cy and Dee hold seats (Ben one too); Ann
// proposes a rotation and Ben's approval completes it on Ben's device.
class RotationPublishRun : public ::testing::Test {
 protected:
  void SetUp() override {
    parties::found_acme(ann_);
    parties::make_admin(ann_, ben_, proto::AdminRole::Owner);
    for (const KeyAccount* who : {&cy_, &dee_}) {
      ASSERT_TRUE(ann_.record().members.push(
          member_entry(static_cast<std::uint8_t>(ann_.record().members.size() + 1),
                       who->handle + "@acme.test", who->text)));
    }
    ASSERT_TRUE(ann_.record().policy.document.devices.wipe.push(cy_.id(1)));

    // Cy's second device is under a wipe order; Dee's second has no pre-keys at the directory.
    directory_.add_account(cy_.text, {cy_.root->public_key(),
                                      cy_.handle,
                                      cy_.list(1, {0, 1}),
                                      {cy_.bundle(0), cy_.bundle(1)},
                                      {}});
    directory_.add_account(
        dee_.text,
        {dee_.root->public_key(), dee_.handle, dee_.list(1, {0, 1}), {dee_.bundle(0)}, {}});

    vantrel::testing::PolicyDouble::Options options;
    options.check_statements = true;
    policy_ = std::make_unique<vantrel::testing::PolicyDouble>(std::move(options));
    auto ann_keys = platform::admin_device_keys(ann_.state, *ann_.chip).value();
    policy_->add_org(org_id(), access_of(ann_keys.org.shared_key.view()));

    ASSERT_NO_FATAL_FAILURE(parties::sync_copy(ann_, ben_));
    auto proposed = propose_rotation(ann_.state, *ann_.chip, parties::kOrgNow);
    ASSERT_TRUE(proposed && !*proposed) << proto::error_kind_name(proposed.error());
    ASSERT_NO_FATAL_FAILURE(parties::sync_copy(ann_, ben_));
    auto approved =
        approve_change(ben_.state, *ben_.chip, parties::only_pending_id(ben_), parties::kOrgNow);
    ASSERT_TRUE(approved && *approved) << proto::error_kind_name(approved.error());
    auto ben_keys = platform::admin_device_keys(ben_.state, *ben_.chip).value();
    policy_->add_rotated_access(org_id(), access_of(ben_keys.org.shared_key.view()));
    policy_->set_admin_keys(org_id(), {ann_keys.own.public_key(), ben_keys.own.public_key()});
  }

  const proto::OrgId& org_id() { return ann_.record().org_id; }
  static vantrel::testing::PolicyAccess access_of(crypto::KeyView shared, const proto::OrgId& org) {
    const auto access = crypto::policy_access_key(shared, org);
    vantrel::testing::PolicyAccess out{};
    std::copy(access.view().begin(), access.view().end(), out.begin());
    return out;
  }
  vantrel::testing::PolicyAccess access_of(crypto::KeyView shared) {
    return access_of(shared, org_id());
  }
  KindResult<PublishedRotation> publish(Party& from) {
    net::DirectoryClientOptions options;
    options.deployment = nullptr;
    auto directory =
        net::directory_client_with(directory_.base_url(), directory_.shared_clock(), options);
    EXPECT_TRUE(directory);
    return rt::block_on(
        runtime_.handle(),
        publish_approved_rotation(from.state, *from.chip, std::move(*directory),
                                  policy_client_of(*policy_).value(), parties::kOrgNow));
  }

  Party ann_{0x61, "ann"};
  Party ben_{0x62, "ben"};
  KeyAccount cy_ = KeyAccount::make("cyril", 2);
  KeyAccount dee_ = KeyAccount::make("delia", 2);
  vantrel::testing::DirectoryDouble directory_;
  std::unique_ptr<vantrel::testing::PolicyDouble> policy_;
  rt::Runtime runtime_{rt::workers(1)};
};

TEST_F(RotationPublishRun, EveryReachableDeviceGetsItsSlotAndTheOthersAreCounted) {
  // Ann did not complete the rotation on her device: nothing to publish from it.
  EXPECT_EQ(publish(ann_).error(), ErrorKind::NotFound);
  EXPECT_EQ(policy_->rotation_slot_count(org_id()), 0u);

  // Ann and Ben are not at the directory: a failed lookup costs only their own devices.
  auto published = publish(ben_);
  ASSERT_TRUE(published) << proto::error_kind_name(published.error()) << " "
                         << policy_->last_refusal();
  EXPECT_EQ(*published, (PublishedRotation{1, 2, 2}));
  EXPECT_EQ(policy_->rotation_slot_count(org_id()), 2u);
  ASSERT_TRUE(policy_->rotation(org_id()));

  // A run again publishes everything again; the service keeps one slot per device.
  ASSERT_TRUE(publish(ben_));
  EXPECT_EQ(policy_->rotation_slot_count(org_id()), 2u);

  // A refused chunk ends the run with the service's kind.
  policy_->set_fault("/v1/policy/" + proto::base32_lower32(org_id()) + "/rekey",
                     vantrel::testing::TestReply::with_body(503, {}));
  EXPECT_FALSE(publish(ben_));
}

TEST_F(RotationPublishRun, AnAuditorMayNotPublish) {
  auto admins = ben_.record().admins.items();
  for (auto& a : admins)
    if (a.user_id.view() == ben_.user_text()) a.role = proto::AdminRole::Auditor;
  ben_.record().admins = decltype(ben_.record().admins)::from(std::move(admins)).value();
  EXPECT_EQ(publish(ben_).error(), ErrorKind::NotAdmin);
  EXPECT_EQ(policy_->rotation_slot_count(org_id()), 0u);
}

}  // namespace rotation_publish_tests
}  // namespace
}  // namespace vantrel::api::business
