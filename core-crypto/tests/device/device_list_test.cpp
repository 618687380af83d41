/*
 * Tests the signed statements about a user's devices: the device list signed by the user's root
 * key, and the pre-key bundle signed by a device. Each refusal is checked for its kind, and
 * statements with several faults at once fix the order of the checks. Lists are signed after their
 * entries have been altered, so the signature holds and a later check has to find the fault. The
 * identities are created once per test suite and only read by the tests.
 */
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "vantrel/crypto/device/device_list.hpp"
#include "vantrel/crypto/identity/user_digest.hpp"
#include "vantrel/crypto/primitives/x25519.hpp"
#include "vantrel/testing/fixed_identity.hpp"

namespace vantrel::crypto {
namespace {

using ::vantrel::testing::fixed_identity;

using Kind = DeviceStatementError::Kind;

// The device id follows from the identity key alone. Two entries of one key with different `dh`
// values therefore name the same device, which the duplicate test uses.
proto::DeviceListEntry entry_for(const IdentityKey& k, std::uint8_t dh = 9) {
  proto::X25519PublicKey dh_key;
  dh_key.bytes.fill(dh);
  return device_list_entry(k.public_key(), dh_key, proto::DeviceKind::Desktop,
                           proto::Platform::Linux, 1000, std::nullopt);
}

std::optional<Kind> kind_of(const DeviceStatementResult<void>& r) {
  // Success becomes an empty value, so a statement that is wrongly accepted fails the comparison
  // instead of having its missing error read.
  if (r) return std::nullopt;
  return r.error().kind;
}

// The keys live behind static pointers because the suite's set-up and tear-down are static
// functions; the suite owns them and deletes them after its last test.
class DeviceStatements : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new IdentityKey(fixed_identity(1));
    device_a_ = new IdentityKey(fixed_identity(2));
    device_b_ = new IdentityKey(fixed_identity(3));
  }
  static void TearDownTestSuite() {
    delete root_;
    delete device_a_;
    delete device_b_;
  }
  Digest32 fp() const { return user_fp_digest(root_->public_key(), "alice"); }

  // A list over `entries`, signed by the root key.
  proto::DeviceList signed_list(std::vector<proto::DeviceListEntry> entries,
                                std::uint64_t version = 5, const Digest32* digest = nullptr) const {
    // Signing does not look at the entries, which lets the tests make correctly signed lists with
    // bad contents. Without a digest the list is signed for this fixture's own account.
    auto devices = proto::DeviceEntries::from(std::move(entries));
    EXPECT_TRUE(devices);
    auto list = sign_device_list(*root_, digest ? *digest : fp(), version, 1'700'000'000,
                                 std::move(*devices));
    EXPECT_TRUE(list);
    return *list;
  }

  static IdentityKey* root_;
  static IdentityKey* device_a_;
  static IdentityKey* device_b_;
};
IdentityKey* DeviceStatements::root_ = nullptr;
IdentityKey* DeviceStatements::device_a_ = nullptr;
IdentityKey* DeviceStatements::device_b_ = nullptr;

TEST_F(DeviceStatements, DeviceListSignsAndVerifies) {
  auto list = signed_list({entry_for(*device_a_), entry_for(*device_b_)});
  EXPECT_EQ(list.devices[0].device_id, device_id_of_key(device_a_->public_key()));
  // An empty held version means that no list is known yet, so any version is accepted.
  EXPECT_EQ(verify_device_list(list, root_->public_key(), fp(), std::nullopt),
            DeviceStatementResult<void>{});
  // Version 5 is newer than the held 4.
  EXPECT_EQ(verify_device_list(list, root_->public_key(), fp(), 4), DeviceStatementResult<void>{});
  // The signed form reads back to the same list, which still verifies.
  auto back = proto::decode_canonical<proto::DeviceList>(proto::encode_signed_device_list(list));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, list);
  EXPECT_TRUE(verify_device_list(*back, root_->public_key(), fp(), std::nullopt));
  // An empty list verifies.
  EXPECT_TRUE(verify_device_list(signed_list({}), root_->public_key(), fp(), std::nullopt));
}

TEST_F(DeviceStatements, DeviceListErrorOrder) {
  const auto good = signed_list({entry_for(*device_a_)});
  // Differs from the right account name in its last letter only.
  const auto other_fp = user_fp_digest(root_->public_key(), "alicf");

  // Stale carries the held version and the list's.
  auto stale = verify_device_list(good, root_->public_key(), fp(), 5);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), DeviceStatementError::stale(5, 5));
  EXPECT_EQ(verify_device_list(good, root_->public_key(), fp(), 9).error(),
            DeviceStatementError::stale(9, 5));

  // Signature first, then the account, then the version.
  auto tampered = good;
  tampered.signature.bytes[10] ^= 1;
  // This list has a broken signature, another account and an old version at once; the signature is
  // reported.
  EXPECT_EQ(kind_of(verify_device_list(tampered, root_->public_key(), other_fp, 9)),
            Kind::BadSignature);
  auto tampered_mldsa = good;
  // Byte 3000 lies far beyond the 64 bytes of an Ed25519 signature, so this shows that the ML-DSA
  // part has to verify as well.
  tampered_mldsa.signature.bytes[3000] ^= 1;
  EXPECT_EQ(kind_of(verify_device_list(tampered_mldsa, root_->public_key(), fp(), std::nullopt)),
            Kind::BadSignature);
  EXPECT_EQ(kind_of(verify_device_list(good, device_a_->public_key(), fp(), std::nullopt)),
            Kind::BadSignature);
  auto changed = good;
  changed.issued_at += 1;
  EXPECT_EQ(kind_of(verify_device_list(changed, root_->public_key(), fp(), std::nullopt)),
            Kind::BadSignature);
  // Both the account and the version are wrong here, and the account is reported first.
  EXPECT_EQ(kind_of(verify_device_list(good, root_->public_key(), other_fp, 9)),
            Kind::WrongAccount);
  // A list signed over another account's digest.
  auto foreign = signed_list({entry_for(*device_a_)}, 5, &other_fp);
  EXPECT_EQ(kind_of(verify_device_list(foreign, root_->public_key(), fp(), std::nullopt)),
            Kind::WrongAccount);
}

TEST_F(DeviceStatements, DeviceListEntryChecks) {
  // A key whose Ed25519 half is the identity point does not parse.
  auto bad_key = entry_for(*device_a_);
  bad_key.identity_key.bytes.fill(0);
  bad_key.identity_key.bytes[0] = 1;
  // The id is computed again from the bad key, so the refusal cannot come from an id mismatch.
  bad_key.device_id = device_id_of_key(bad_key.identity_key);
  EXPECT_EQ(kind_of(verify_device_list(signed_list({entry_for(*device_b_), bad_key}),
                                       root_->public_key(), fp(), std::nullopt)),
            Kind::InvalidKey);

  // A key that parses but does not hash to the stated id.
  auto wrong_id = entry_for(*device_a_);
  wrong_id.device_id = device_id_of_key(device_b_->public_key());
  EXPECT_EQ(
      kind_of(verify_device_list(signed_list({wrong_id}), root_->public_key(), fp(), std::nullopt)),
      Kind::DeviceIdMismatch);

  // Two entries of one device, each valid on its own.
  EXPECT_EQ(kind_of(verify_device_list(signed_list({entry_for(*device_a_), entry_for(*device_b_),
                                                    entry_for(*device_a_, 7)}),
                                       root_->public_key(), fp(), std::nullopt)),
            Kind::DuplicateDevice);
  // The id check of the second entry comes before the repeat check: its id repeats the first
  // entry's but its key is another device's.
  auto repeat_with_other_key = entry_for(*device_b_);
  repeat_with_other_key.device_id = device_id_of_key(device_a_->public_key());
  EXPECT_EQ(kind_of(verify_device_list(signed_list({entry_for(*device_a_), repeat_with_other_key}),
                                       root_->public_key(), fp(), std::nullopt)),
            Kind::DeviceIdMismatch);
}

TEST_F(DeviceStatements, SeventeenthDeviceIsRefusedBeforeSigning) {
  // Copies of one entry are enough, because the container checks only the count; repeated devices
  // are found during verification. The error holds the count found and then the limit.
  std::vector<proto::DeviceListEntry> entries(17, entry_for(*device_a_));
  auto devices = proto::DeviceEntries::from(entries);
  ASSERT_FALSE(devices);
  EXPECT_EQ(devices.error(), (proto::LengthError{17, 16}));
  entries.pop_back();
  EXPECT_TRUE(proto::DeviceEntries::from(std::move(entries)));
}

TEST_F(DeviceStatements, AcceptingReceivedLists) {
  const auto v5 = signed_list({entry_for(*device_a_)}, 5);
  // Not newer than the stored version: ignored without verification, even when it is garbage.
  auto garbage = v5;
  garbage.signature.bytes.fill(0);
  // False is a successful result meaning that the list was ignored, true means that it was
  // verified and is newer, and an error means that a newer list was refused.
  EXPECT_EQ(accept_device_list(garbage, root_->public_key(), fp(), 5), false);
  EXPECT_EQ(accept_device_list(garbage, root_->public_key(), fp(), 7), false);
  // Newer: verified.
  EXPECT_EQ(accept_device_list(v5, root_->public_key(), fp(), 4), true);
  EXPECT_EQ(accept_device_list(v5, root_->public_key(), fp(), std::nullopt), true);
  // With version 4 held, the same garbage counts as newer and therefore reaches the signature
  // check.
  EXPECT_EQ(accept_device_list(garbage, root_->public_key(), fp(), 4).error().kind,
            Kind::BadSignature);
}

class PreKeyBundles : public DeviceStatements {
 protected:
  // This static function hides the one in the base class, and GoogleTest calls only this one, so
  // the base version must be called by hand or the identities would be missing.
  static void SetUpTestSuite() {
    DeviceStatements::SetUpTestSuite();
    auto s = generate_device_key_set(1'700'000'000);
    ASSERT_TRUE(s);
    set_ = new DeviceKeySet(std::move(*s));
  }
  static void TearDownTestSuite() {
    // The key set goes first and the inherited keys after it, the reverse of the set-up.
    delete set_;
    DeviceStatements::TearDownTestSuite();
  }
  static DeviceKeySet* set_;
};
DeviceKeySet* PreKeyBundles::set_ = nullptr;

TEST_F(PreKeyBundles, SignAndVerify) {
  auto bundle = sign_prekey_bundle(*set_, fp(), 1'700'000'100);
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->device_id, device_id(*set_));
  // The bundle carries the public half, computed from the secret that stays in the set.
  EXPECT_EQ(bundle->signed_prekey.bytes, x25519_public_key(set_->signed_prekey.secret.view()));
  EXPECT_EQ(bundle->signed_prekey_id, set_->signed_prekey.id);
  EXPECT_EQ(bundle->kem_prekey, set_->kem_prekey.key_pair.public_key());
  EXPECT_EQ(bundle->created_at, 1'700'000'100u);
  const auto& key = set_->identity.public_key();
  EXPECT_TRUE(verify_prekey_bundle(*bundle, key, fp()));

  // Another device's key: refused on the id, before any signature work (a broken signature
  // does not change the answer).
  auto broken = *bundle;
  broken.signature.bytes.fill(0);
  EXPECT_EQ(kind_of(verify_prekey_bundle(broken, device_a_->public_key(), fp())),
            Kind::DeviceIdMismatch);
  // With the right device key the id matches, and the same broken signature is now found.
  EXPECT_EQ(kind_of(verify_prekey_bundle(broken, key, fp())), Kind::BadSignature);
  auto changed = *bundle;
  // The pre-key id is covered by the signature, so it cannot be changed afterwards.
  changed.signed_prekey_id += 1;
  EXPECT_EQ(kind_of(verify_prekey_bundle(changed, key, fp())), Kind::BadSignature);
  // A correct signature over another account's digest.
  const auto other_fp = user_fp_digest(root_->public_key(), "bob");
  EXPECT_EQ(kind_of(verify_prekey_bundle(*bundle, key, other_fp)), Kind::WrongAccount);
}

TEST_F(PreKeyBundles, KemPrekeyMustParse) {
  auto bundle = *sign_prekey_bundle(*set_, fp(), 1);
  // A coefficient of 3329 (0xD01) in the first twelve bits: not an encapsulation key.
  bundle.kem_prekey.bytes[0] = 0x01;
  // The first coefficient is byte 0 plus the low four bits of byte 1 times 256: 0x01 + 0xD * 256 =
  // 0xD01. The upper four bits belong to the next coefficient and are kept. Valid values end at
  // 3328.
  bundle.kem_prekey.bytes[1] = (bundle.kem_prekey.bytes[1] & 0xF0) | 0x0D;
  auto message = proto::prekey_signing_bytes(bundle);
  ASSERT_TRUE(message);
  // Signed again over the changed key, so the signature check passes and the key check has to
  // refuse it.
  bundle.signature = *sign_hybrid(set_->identity, *message);
  EXPECT_EQ(kind_of(verify_prekey_bundle(bundle, set_->identity.public_key(), fp())),
            Kind::InvalidKey);
}

TEST_F(PreKeyBundles, BundleMustNameADeviceOfTheList) {
  auto own_entry =
      device_list_entry(set_->identity.public_key(), proto::X25519PublicKey{},
                        proto::DeviceKind::Phone, proto::Platform::Android, 5, std::nullopt);
  const auto list = signed_list({entry_for(*device_a_), own_entry});
  auto bundle = *sign_prekey_bundle(*set_, fp(), 1);
  // No identity key is passed in: it comes from the list entry that has the bundle's device id.
  EXPECT_TRUE(verify_prekey_bundle_in_list(bundle, list, fp()));

  const auto without = signed_list({entry_for(*device_a_), entry_for(*device_b_)});
  // The bundle itself is good, but no entry of this list has its device id.
  EXPECT_EQ(kind_of(verify_prekey_bundle_in_list(bundle, without, fp())), Kind::DeviceIdMismatch);
  EXPECT_EQ(kind_of(verify_prekey_bundle_in_list(bundle, list,
                                                 user_fp_digest(root_->public_key(), "bob"))),
            Kind::WrongAccount);
}

}  // namespace
}  // namespace vantrel::crypto
