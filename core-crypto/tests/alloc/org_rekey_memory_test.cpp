// Sealing a rotation's new shared key into a member slot, opening it and applying the rotation
// leave no copy of the new key in released memory, also when the slot is refused. Every block of
// 16 bytes or more is watched (the key is 32 bytes).
#include <gtest/gtest.h>

#include "vantrel/crypto/base/random.hpp"
#include "vantrel/crypto/org/org_rekey.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/crypto/primitives/x25519.hpp"
#include "vantrel/testing/alloc_probe.hpp"

namespace vantrel::crypto {
namespace {

using ::vantrel::testing::AllocProbe;

TEST(OrgRekeyMemory, TheNewSharedKeyIsWipedOnEveryPath) {
  constexpr std::uint64_t kNow = 1'700'000'000;
  const IdentityKey root = generate_identity_key().value();
  const IdentityKey signing = generate_identity_key().value();
  const IdentityKey admin = generate_identity_key().value();
  const IdentityKey next = generate_identity_key().value();
  const DeviceKeySet device = generate_device_key_set(kNow).value();
  const proto::OrgId org = blake3_hash(root.public_key().bytes);
  Key32 shared;
  std::fill(shared.writable().begin(), shared.writable().end(), 0x11);
  // A key with no repeated pattern, so finding it in a block is no accident.
  const Key32 next_shared = blake3_derive_key_parts("test/next-shared", {ByteView(org)});
  Key32 other = blake3_derive_key_parts("test/other", {ByteView(org)});

  proto::RekeyProposal p;
  p.org_id = org;
  p.epoch = 1;
  p.signing_key = next.public_key();
  (void)p.admin_keys.push(admin.public_key());
  p.shared_key_commit = shared_key_commit(org, 1, next_shared.view());
  proto::RekeyRecord r;
  r.proposal = p;
  r.issued_at = kNow;
  r.org_name = proto::BoundedString<64>::copy("Acme").value();
  r.anchor_version = 2;
  (void)r.approvals.push(sign_rekey_approval(admin, p).value());
  const auto sealed = seal_rekey(shared.view(), sign_rekey(root, r).value()).value();
  const std::vector<proto::HybridPublicKey> admins = {admin.public_key()};
  const proto::OrgIdentity identity =
      org_identity_check(org, "Acme", signing.public_key().bytes, admins, shared.view()).value();
  RekeyRecipient to;
  to.device_id = device_id(device);
  to.x25519_key = proto::X25519PublicKey::from(x25519_public_key(device.identity_dh_secret.view()));
  to.kem_key_id = device.kem_prekey.id;
  to.kem_key = device.kem_prekey.key_pair.public_key();

  AllocProbe probe(16);
  probe.watch_for(next_shared.view());
  {
    auto slot = seal_rekey_slot(p, to, next_shared.view());
    ASSERT_TRUE(slot);
    auto opened = open_rekey_slot(device, p, *slot);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, next_shared);
    auto applied = apply_rekey(identity, 0, device, sealed, *slot, kNow);
    ASSERT_TRUE(applied);
    // A slot holding another key opens and is then refused by the commitment.
    auto wrong = seal_rekey_slot(p, to, other.view()).value();
    EXPECT_FALSE(open_rekey_slot(device, p, wrong));
  }
  EXPECT_GE(probe.large_allocated(), 3u);
  EXPECT_EQ(probe.large_released_holding(), 0u);
}

}  // namespace
}  // namespace vantrel::crypto
