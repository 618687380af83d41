// An approved key rotation on the administrator's side: the next key material, the record sealed
// only with two valid approvals, a slot per member device that only that device opens, and the
// publication to the policy double in chunks of at most 200 slots, which member devices fetch by
// their slot id and apply.

#include "vantrel/api/business/rotation.hpp"
#include "policy_double_client.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/crypto/device/device_keys.hpp"
#include "vantrel/crypto/org/policy_access.hpp"
#include "vantrel/crypto/primitives/x25519.hpp"
#include "vantrel/platform/org_envelope.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/testing/org_world.hpp"
#include "vantrel/testing/policy_double.hpp"

namespace vantrel::api::business {
namespace {
namespace rotation_tests {

using proto::ErrorKind;

// One fixed time for key generation, the sealed record, the publication and the member's state, so
// no step depends on the real clock.
constexpr std::uint64_t kNow = 1'700'000'100;

// Built on first use and shared by all the tests in the process. It is const, so cases read keys
// and policy material from it but cannot change it for one another.
const vantrel::testing::OrgWorld& org() {
  static const vantrel::testing::OrgWorld w;
  return w;
}
// Fills a whole key with one byte, so the same literal used in two places gives the same key and a
// commitment can be rebuilt from it.
crypto::Key32 key_of(std::uint8_t b) {
  crypto::Key32 k;
  std::fill(k.writable().begin(), k.writable().end(), b);
  return k;
}
// The key is random but drawn only once. proposal() is rebuilt on each call, and approvals signed
// over one copy must hold for the next, which needs the same public key in both.
const crypto::IdentityKey& next_signing() {
  static const crypto::IdentityKey k = crypto::generate_identity_key().value();
  return k;
}

// Epoch 1 with the new shared key 0x77 and second key 0x33, approved by the two administrators.
proto::RekeyProposal proposal() {
  proto::RekeyProposal p;
  p.org_id = org().org_id();
  p.epoch = 1;
  p.signing_key = next_signing().public_key();
  p.admin_keys =
      decltype(p.admin_keys)::from({org().admin_a.public_key(), org().admin_b.public_key()})
          .value();
  // The 1 repeats p.epoch, and 0x77 is also the key publish() hands to rekey_device_slots, so the
  // record and the slots speak of the same shared key.
  p.shared_key_commit = crypto::shared_key_commit(p.org_id, 1, key_of(0x77).view());
  p.second_key_commit = crypto::second_key_commit(p.org_id, 1, key_of(0x33).view());
  return p;
}
std::vector<proto::HybridPublicKey> approvers() {
  return {org().admin_a.public_key(), org().admin_b.public_key()};
}
// Builds its own proposal, equal to the one the approvals were signed over because its inputs stay
// fixed for the process. Both administrators are handed in as approvers whatever approvals come,
// so the approvals alone decide the outcome. The 2 comes back as the opened record's
// anchor_version.
KindResult<proto::SealedOrgRecord> seal(std::vector<proto::RekeyApproval> approvals) {
  const auto keys = approvers();
  return seal_approved_rotation(proposal(), approvals, keys, {"Example Ltd", 2, kNow}, org().owner,
                                org().identity().policy_key.view());
}

// Each instance draws its own key set, so three of them are three devices with unrelated keys.
// recipient() gives the ids and public keys that an administrator seals a slot to; no secret
// leaves the set.
struct MemberDevice {
  crypto::DeviceKeySet keys = crypto::generate_device_key_set(kNow).value();
  crypto::RekeyRecipient recipient() const {
    crypto::RekeyRecipient to;
    to.device_id = crypto::device_id(keys);
    to.x25519_key =
        proto::X25519PublicKey::from(crypto::x25519_public_key(keys.identity_dh_secret.view()));
    to.kem_key_id = keys.kem_prekey.id;
    to.kem_key = keys.kem_prekey.key_pair.public_key();
    return to;
  }
};

TEST(OrgRotationAdmin, TheNextKeyPartKeepsTheOrganisationSeedAndTheSponsorshipKey) {
  const auto current =
      platform::org_key_set_new(key_of(0x44).view()).value();  // a founder's key set
  const auto next = org_key_part(current).value();
  EXPECT_EQ(next.org_seed, current.org_seed);
  EXPECT_EQ(next.sponsorship_key, current.sponsorship_key);
  // If one of these three stayed equal, whoever holds the current set would already hold that part
  // of the next one.
  EXPECT_NE(next.signing_seed, current.signing_seed);
  EXPECT_NE(next.shared_key, current.shared_key);
  EXPECT_NE(next.second_key, current.second_key);
}

TEST(OrgRotationAdmin, OnlyASecondValidApprovalSealsTheRecord) {
  const auto p = proposal();
  const auto by_a = crypto::sign_rekey_approval(org().admin_a, p).value();
  const auto by_b = crypto::sign_rekey_approval(org().admin_b, p).value();
  const auto outsider_key = crypto::generate_identity_key().value();
  const auto by_outsider = crypto::sign_rekey_approval(outsider_key, p).value();
  // Keeps the rest of B's approval but carries A's signature, which is valid for the same
  // proposal, so only a check against B's own key can turn it away.
  auto forged = by_b;
  forged.signature = by_a.signature;
  // Each set holds one approval that counts: A alone, A twice, A beside an outsider, A beside a
  // forgery. Counting entries instead of distinct valid approvers would let the last three
  // through, since they have two entries.
  for (const auto& approvals : std::vector<std::vector<proto::RekeyApproval>>{
           {by_a}, {by_a, by_a}, {by_a, by_outsider}, {by_a, forged}}) {
    EXPECT_EQ(seal(approvals).error(), ErrorKind::VerificationFailed) << approvals.size();
  }
  // A foreign approval in first place must not spoil the two good ones behind it.
  auto sealed = seal({by_outsider, by_a, by_b});
  ASSERT_TRUE(sealed);
  auto opened = crypto::open_rekey(org().identity().policy_key.view(), p.org_id, *sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->body.approvals.size(), 2u);  // the outsider's is not kept
  EXPECT_EQ(opened->body.anchor_version, 2u);
  EXPECT_EQ(opened->body.proposal, p);
}

// Runs the administrator's path from proposal and approvals through device slots and signed chunks
// to the policy double. SetUp replaces the double, so a test may call it again to start with an
// empty service.
class OrgRotationAdminPublish : public ::testing::Test {
 protected:
  void SetUp() override {
    vantrel::testing::PolicyDouble::Options options;
    options.check_statements = true;
    service_ = std::make_unique<vantrel::testing::PolicyDouble>(std::move(options));
    service_->add_org(org().org_id(), org().access());
    // Only administrator A is registered, and publish() signs with A's key; the last case swaps in
    // B to get a refusal.
    service_->set_admin_keys(org().org_id(), {org().admin_a.public_key()});
  }
  net::PolicyClient client() { return policy_client_of(*service_).value(); }
  proto::SealedOrgRecord sealed() {
    const auto p = proposal();
    return seal({crypto::sign_rekey_approval(org().admin_a, p).value(),
                 crypto::sign_rekey_approval(org().admin_b, p).value()})
        .value();
  }
  // Gives the number of chunks sent, for example 2 for 201 devices, or the error of the first step
  // that fails.
  KindResult<std::size_t> publish(const std::vector<crypto::RekeyRecipient>& devices) {
    auto slots = rekey_device_slots(proposal(), devices, org().identity().policy_key.view(),
                                    key_of(0x77).view());
    if (!slots) return std::unexpected(slots.error());
    auto chunks = rotation_publications(org().admin_a, org().identity().policy_key.view(), sealed(),
                                        std::move(*slots), kNow);
    if (!chunks) return std::unexpected(chunks.error());
    return rt::block_on(runtime_.handle(), publish_rotation(client(), std::move(*chunks)));
  }

  rt::Runtime runtime_{rt::workers(1)};
  std::unique_ptr<vantrel::testing::PolicyDouble> service_;
};

TEST_F(OrgRotationAdminPublish, ThreeDevicesEachFetchAndOpenOnlyTheirOwnSlot) {
  const MemberDevice devices[3];
  std::vector<crypto::RekeyRecipient> recipients;
  for (const auto& d : devices) recipients.push_back(d.recipient());
  ASSERT_EQ(publish(recipients).value(), 1u) << service_->last_refusal();
  EXPECT_EQ(service_->rotation_slot_count(org().org_id()), 3u);

  const auto shared = org().identity().policy_key;
  const auto request_key =
      std::make_shared<const crypto::IdentityKey>(crypto::generate_identity_key().value());
  std::vector<proto::RotationReply> replies;
  for (const auto& d : devices) {
    const auto device = crypto::device_id(d.keys);
    // The same request key stands in each credential; only the device id and the slot id change
    // from one fetch to the next.
    net::PolicyCredential credential{request_key, device, org().access()};
    // The slot id is computed from the current policy key, the organisation id and the device id,
    // so a member can work out which slot to ask for by itself.
    auto reply = rt::block_on(
        runtime_.handle(),
        net::fetch_rekey(client(), org().org_id(),
                         crypto::rekey_slot_id(shared.view(), org().org_id(), device), credential));
    ASSERT_TRUE(reply) << service_->last_refusal();
    replies.push_back(std::move(*reply));
  }
  // All nine pairs are tried: device 0 must open reply 0 and fail on replies 1 and 2. A slot
  // sealed for the wrong device, or for all of them, would show here.
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = 0; j < 3; ++j) {
      const auto slot = proto::decode_rekey_slot(replies[j].slot.view()).value();
      auto opened = crypto::open_rekey_slot(devices[i].keys, proposal(), slot);
      EXPECT_EQ(opened.has_value(), i == j) << i << " opens " << j;
      if (opened) {
        EXPECT_TRUE(crypto::constant_time_eq(opened->view(), key_of(0x77).view()));
      }
    }
    // The member device applies the rotation as its watch does.
    auto state = org().member_state(crypto::device_id(devices[i].keys), kNow);
    auto applied = crypto::apply_rekey_to_state(state, replies[i].rotation.view(),
                                                replies[i].slot.view(), devices[i].keys, kNow);
    ASSERT_TRUE(applied) << int(applied.error().code());
    EXPECT_EQ(*applied, 1u);
  }
}

TEST_F(OrgRotationAdminPublish, SlotsGoInChunksOfAtMost200AndAFailedChunkEndsTheRun) {
  const MemberDevice device;
  // Many devices: the same keys under distinct ids (sealing does not care).
  const auto many = [&](std::size_t n) {
    std::vector<crypto::RekeyRecipient> out(n, device.recipient());
    for (std::size_t i = 0; i < n; ++i) {
      // The index goes into two id bytes, low byte first, so 300 gives 0x2C and 0x01. One byte
      // alone would repeat after 256 and give the 400 devices duplicate ids.
      out[i].device_id[0] = static_cast<std::uint8_t>(i);
      out[i].device_id[1] = static_cast<std::uint8_t>(i >> 8);
    }
    return out;
  };
  struct Case {
    std::size_t devices;
    std::size_t chunks;
  };
  // The counts sit on the chunk border: 200 fills one chunk, 201 spills one slot into a second,
  // 400 fills two. With no devices one publication still goes out, with no slots in it.
  for (const Case c : {Case{0, 1}, Case{3, 1}, Case{200, 1}, Case{201, 2}, Case{400, 2}}) {
    // A new double for each case, so the slots counted below are this case's alone.
    SetUp();
    EXPECT_EQ(publish(many(c.devices)).value(), c.chunks) << c.devices;
    EXPECT_EQ(service_->rotation_slot_count(org().org_id()), c.devices) << c.devices;
    const auto last = service_->rotation(org().org_id());
    ASSERT_TRUE(last);
    // Size of the last chunk: 201 gives 200 % 200 + 1 = 1 and 400 gives 399 % 200 + 1 = 200, where
    // a plain n % 200 would give 0. Zero is handled apart because 0 - 1 wraps round in an unsigned
    // type.
    EXPECT_EQ(last->slots.size(), c.devices == 0 ? 0 : (c.devices - 1) % 200 + 1) << c.devices;
  }

  SetUp();
  // The publication path answers 429, which must surface as RateLimited with no slot stored.
  service_->set_fault(proto::policy_rekey_path(org().org_id()),
                      vantrel::testing::policy_error_reply(429, 5));
  EXPECT_EQ(publish(many(3)).error(), ErrorKind::RateLimited);
  EXPECT_EQ(service_->rotation_slot_count(org().org_id()), 0u);
  // A publication by a key the service does not hold as an administrator's is refused.
  SetUp();
  // Only B is registered now, while publish() still signs with A.
  service_->set_admin_keys(org().org_id(), {org().admin_b.public_key()});
  EXPECT_EQ(publish(many(1)).error(), ErrorKind::ServerRejected);
}

}  // namespace rotation_tests
}  // namespace
}  // namespace vantrel::api::business
