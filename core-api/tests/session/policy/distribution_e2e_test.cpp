// An administrator's device and a member's running session against one policy double on
// 127.0.0.1 that checks every publication against the organisation's administrator keys: a
// policy approved by a second administrator is published, the member device (its organisation
// identity taken from the published anchor) applies it and its receipt is listed by the
// administrator; then a rotation approved by both administrators reaches the member, which applies
// it and moves to the new epoch.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "../../business/policy_double_client.hpp"
#include "../../business/software_store.hpp"
#include "../shared_world.hpp"
#include "vantrel/api/business/distribute.hpp"
#include "vantrel/api/business/org_creation.hpp"
#include "vantrel/api/business/rotation.hpp"
#include "vantrel/api/session/policy/slot.hpp"
#include "vantrel/api/session/policy/watch.hpp"
#include "vantrel/crypto/device/device_keys.hpp"
#include "vantrel/crypto/org/org_anchor.hpp"
#include "vantrel/crypto/org/policy_access.hpp"
#include "vantrel/crypto/org/policy_apply.hpp"
#include "vantrel/crypto/primitives/x25519.hpp"
#include "vantrel/platform/org_admin_keys.hpp"
#include "vantrel/platform/software/software_key.hpp"
#include "vantrel/testing/org_records.hpp"
#include "vantrel/testing/policy_double.hpp"

namespace vantrel::api {
namespace {
namespace distribution_e2e {

using namespace std::chrono_literals;

// Derives the value the policy service knows an organisation's members by, from the shared key and
// the organisation id, and copies it into the double's own array type. A new shared key gives a
// new value, so the test calls this once for the founding key and again for the rotated one.
testing::PolicyAccess access_of(crypto::KeyView shared, const proto::OrgId& org) {
  const auto key = crypto::policy_access_key(shared, org);
  testing::PolicyAccess out{};
  std::copy(key.view().begin(), key.view().end(), out.begin());
  return out;
}

// Holds both ends of the exchange: admin_ and store_ are the administrator's side, account_ and
// session_ the member's, and service_ sits between them. The administrator's timestamps and the
// member session take their time from the service's clock, so the parties agree on when something
// was issued.
class OrgDistributionE2e : public ::testing::Test {
 protected:
  static testing::SessionWorld& world() { return shared_session_world(); }

  void SetUp() override {
    testing::PolicyDouble::Options options;
    options.check_statements = true;
    // The service has to exist first, since the client, now() and the session's configuration
    // below all draw on it.
    service_ = std::make_unique<testing::PolicyDouble>(std::move(options));
    client_.emplace(policy_client_of(*service_).value());

    // The founder's device, and a second administrator listed in the record.
    ASSERT_TRUE(business::create_org(admin_, store_, "Example Ltd", "example.com",
                                     proto::parse_user_address(testing::kOwnerUser).value(),
                                     now()));
    auto keys = platform::admin_device_keys(admin_, store_).value();
    own_key_ = std::make_unique<crypto::IdentityKey>(std::move(keys.own));
    auto& record = std::get<proto::AdminState>(*admin_.org).org;
    // The list is changed in a copy and written back only after the push has succeeded, because
    // the push can be refused.
    auto admins = record.admins;
    // Just the public half of this key goes into the record. The test signs for the second
    // administrator with second_.
    const auto second_chip = platform::generate_software_key().value();
    ASSERT_TRUE(
        admins.push(proto::OrgAdmin{testing::user_text(testing::kAuditorUser), second_.public_key(),
                                    platform::p256_public_key_of(*second_chip),
                                    proto::AdminRole::PolicyAdmin, now(), std::nullopt}));
    record.admins = std::move(admins);
    // The service needs the access value and both administrators' public keys before anything is
    // published, as it checks publications against them.
    service_->add_org(record.org_id, access_of(keys.org.shared_key.view(), record.org_id));
    service_->set_admin_keys(record.org_id, {own_key_->public_key(), second_.public_key()});

    account_ = std::make_unique<Account>(world().unlock("distribution-e2e"));
    auto started = world().start(*account_, quiet_session_config(service_->shared_clock()));
    ASSERT_TRUE(started) << proto::error_code(started.error());
    session_ = *started;
    // Computed from the session's own secrets, so the receipt checked later can be matched to this
    // very device.
    device_ = crypto::device_id(session_->identity->device_secrets);
  }
  // Also runs when an assertion in SetUp ended it early, so session_ may still be empty. The
  // session is stopped before its account and the service, whose clock it uses, are released.
  void TearDown() override {
    if (session_) world().stop(session_);
    session_.reset();
    account_.reset();
    service_.reset();
  }

  std::uint64_t now() const { return service_->shared_clock()->now_unix_millis() / 1000; }
  // Refers into admin_ itself, so edits made through it are what distribute_policy later sees. It
  // works only once create_org has put an AdminState there, because std::get throws for any other
  // alternative.
  proto::OrgRecord& record() { return std::get<proto::AdminState>(*admin_.org).org; }
  // The record's policy at `version`, approved by both administrators.
  void set_policy(std::uint64_t version, std::uint64_t max_attachment_bytes) {
    auto& policy = record().policy;
    policy.version = version;
    policy.issued_at = now();
    policy.document.content.max_attachment_bytes = max_attachment_bytes;
    // Approvals sign the organisation id, version and document together, so the old ones no longer
    // fit after the changes above. They are dropped and both administrators sign again.
    policy.approvals = {};
    for (const crypto::IdentityKey* admin : {own_key_.get(), &second_}) {
      auto approval =
          crypto::sign_policy_approval(*admin, record().org_id, version, policy.document).value();
      ASSERT_TRUE(policy.approvals.push(
          proto::Approval{*approval.admin_key, version, *approval.signature}));
    }
  }
  // The member device enrolled with the organisation identity of the published anchor.
  void enrol_member(crypto::KeyView shared) {
    // The anchor is there only after distribute_policy has run, as SetUp doesn't publish one.
    // Calling this earlier would stop at the assertion below.
    auto published = service_->publication(proto::policy_anchor_path(record().org_id));
    ASSERT_TRUE(published);
    auto sealed = crypto::org_anchor_decode(published->published.view()).value();
    // Opening takes the shared key and the organisation id, so the member's identity comes from
    // what was really published and not from the administrator's record.
    auto anchor = crypto::open_org_anchor(shared, record().org_id, sealed);
    ASSERT_TRUE(anchor);
    auto identity = crypto::org_identity_from_anchor(anchor->body, shared);
    ASSERT_TRUE(identity);
    // Places the new state straight into the session's slot, without an enrolment link. No policy
    // has been applied at this point, which leaves version 1 for the watch round to pick up.
    OrgPolicySlot(*session_).set_org_state(
        proto::policy_state_new(std::move(*identity), device_, now()));
  }

  std::unique_ptr<testing::PolicyDouble> service_;
  std::optional<net::PolicyClient> client_;
  business::SoftwareStore store_;
  proto::BusinessState admin_;
  // Filled in SetUp from the founder's device keys, so it is the same key that create_org entered
  // in the record, unlike second_, which is generated here.
  std::unique_ptr<crypto::IdentityKey> own_key_;
  crypto::IdentityKey second_ = crypto::generate_identity_key().value();
  std::unique_ptr<Account> account_;
  SessionHandle session_;
  proto::DeviceId device_{};
};

TEST_F(OrgDistributionE2e, APublishedPolicyAndThenARotationReachTheMemberDevice) {
  // The limit of 6000 is the value to follow: it is approved here, published in the bundle and
  // must come out of the member session's policy snapshot.
  set_policy(1, 6000);
  auto published = world().run(business::distribute_policy(admin_, store_, *client_, now()));
  ASSERT_TRUE(published) << proto::error_code(published.error()) << " " << service_->last_refusal();
  EXPECT_EQ(published->policy_version, 1u);
  // Read before the rotation and kept, because the later steps need the old organisation key and
  // old shared key to seal the move to the new ones.
  auto keys = platform::admin_device_keys(admin_, store_).value();
  enrol_member(keys.org.shared_key.view());

  // The member's watch round applies the bundle and confirms it.
  const auto round = world().run(policy_sync_step(session_, *client_, 0s, 0, false));
  ASSERT_TRUE(round) << proto::error_code(round.error()) << " " << service_->last_refusal();
  // The outcome names the version that was applied, 1, which has to match both the published
  // policy and the receipt the administrator reads next.
  EXPECT_EQ(*round, (SyncOutcome{SyncOutcome::Kind::Applied, 1}));
  EXPECT_EQ(session_policy_snapshot(*session_).content.max_attachment_bytes, 6000u);
  auto receipts = world().run(business::policy_receipts(admin_, store_, *client_, now()));
  ASSERT_TRUE(receipts) << proto::error_code(receipts.error()) << " " << service_->last_refusal();
  ASSERT_EQ(receipts->entries.size(), 1u);
  EXPECT_EQ(receipts->entries[0].device_id, device_);
  EXPECT_EQ(receipts->entries[0].version, 1u);

  // A rotation to epoch 1, approved by both administrators, with a slot for the member device.
  const auto next = business::org_key_part(keys.secret).value();
  // The proposal's signing key, both commitments, the device slot and the later access value all
  // come from this one set of keys, and the member must end up holding it.
  const auto next_keys = platform::org_keys_from_secret(next);
  proto::RekeyProposal p;
  p.org_id = record().org_id;
  p.epoch = 1;
  p.signing_key = next_keys.signing_key.public_key();
  const std::vector<proto::HybridPublicKey> approvers = {own_key_->public_key(),
                                                         second_.public_key()};
  p.admin_keys = decltype(p.admin_keys)::from(approvers).value();
  // The proposal carries commitments to the new keys, not the keys themselves. Each is bound to
  // the organisation id and epoch 1.
  p.shared_key_commit = crypto::shared_key_commit(p.org_id, 1, next_keys.shared_key.view());
  p.second_key_commit = crypto::second_key_commit(p.org_id, 1, next_keys.second_key.view());
  // Both administrators sign the finished proposal. Changing a field of p after this point would
  // leave the approvals covering something else.
  const std::vector<proto::RekeyApproval> approvals = {
      crypto::sign_rekey_approval(*own_key_, p).value(),
      crypto::sign_rekey_approval(second_, p).value()};
  // Sealing uses the keys still in force, and the policy version moves one past the current one,
  // here from 1 to 2.
  auto sealed = business::seal_approved_rotation(p, approvals, approvers,
                                                 {"Example Ltd", record().version + 1, now()},
                                                 keys.org.org_key, keys.org.shared_key.view());
  ASSERT_TRUE(sealed) << proto::error_code(sealed.error());
  const auto& own = session_->identity->device_secrets;
  // Describes the member by public keys alone, taken from the session's own secrets, so that the
  // running session is able to open the slot made for it.
  crypto::RekeyRecipient member;
  member.device_id = device_;
  member.x25519_key =
      proto::X25519PublicKey::from(crypto::x25519_public_key(own.identity_dh_secret.view()));
  member.kem_key_id = own.kem_prekey.id;
  member.kem_key = own.kem_prekey.key_pair.public_key();
  // The recipient list is a span over the single member. The call takes the old and the new shared
  // key, since the slot carries the device from one to the other.
  auto slots = business::rekey_device_slots(p, {&member, 1}, keys.org.shared_key.view(),
                                            next_keys.shared_key.view());
  ASSERT_TRUE(slots);
  auto chunks = business::rotation_publications(*own_key_, keys.org.shared_key.view(), *sealed,
                                                std::move(*slots), now());
  ASSERT_TRUE(chunks);
  auto sent = world().run(business::publish_rotation(*client_, std::move(*chunks)));
  ASSERT_TRUE(sent) << proto::error_code(sent.error()) << " " << service_->last_refusal();
  // Registered before apply_rotation runs, so the service already knows the access value of the
  // new shared key by the time the member switches to it.
  service_->add_rotated_access(record().org_id,
                               access_of(next_keys.shared_key.view(), record().org_id));

  const auto rotated = world().run(apply_rotation(session_, *client_));
  ASSERT_TRUE(rotated) << proto::error_code(rotated.error()) << " " << service_->last_refusal();
  // The returned number is the epoch reached, not a policy version.
  EXPECT_EQ(*rotated, 1u);
  const auto state = OrgPolicySlot(*session_).state_copy();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->key_epoch, 1u);
  // The epoch number alone wouldn't show that the keys changed. The owner key must be the new
  // signing key, and the policy key must hold the bytes of the new shared key.
  EXPECT_EQ(state->identity.owner_key, next_keys.signing_key.public_key());
  EXPECT_TRUE(std::equal(state->identity.policy_key.bytes.begin(),
                         state->identity.policy_key.bytes.end(),
                         next_keys.shared_key.view().begin()));
}

}  // namespace distribution_e2e
}  // namespace
}  // namespace vantrel::api
