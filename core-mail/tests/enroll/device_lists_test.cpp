// The own device list's operations (peers and their bundles, removal, the id bound) and the
// installation of a rotated key set into the engine.

#include "vantrel/runtime/asio.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/manual_engine.hpp"
#include "vantrel/crypto/base/random.hpp"
#include "vantrel/crypto/device/device_list.hpp"
#include "vantrel/crypto/identity/user_digest.hpp"
#include "vantrel/crypto/primitives/x25519.hpp"
#include "vantrel/mail/enroll/device_lists.hpp"

namespace vantrel::mail {
namespace {

// Signs device lists and pre-key bundles with freshly generated keys and passes good, foreign,
// outdated and damaged ones to the list operations. ListAccount holds the root key and the device
// key sets, and its list() and bundle() sign anew on each call, so a test can pick the version or
// the time it needs. The last test works on a built engine instead: it offers altered copies of
// the engine's key set and looks at the key_set slot after each attempt.
constexpr std::uint64_t kListTime = 1'700'000'000;

// The key set holds the X25519 secret, so the public half that goes into the entry is derived
// here.
proto::DeviceListEntry entry_for(const crypto::DeviceKeySet& set) {
  proto::X25519PublicKey dh;
  dh.bytes = crypto::x25519_public_key(set.identity_dh_secret.view());
  return crypto::device_list_entry(set.identity.public_key(), dh, proto::DeviceKind::Desktop,
                                   proto::Platform::Linux, kListTime, std::nullopt);
}

// An account with three devices.
struct ListAccount {
  crypto::IdentityKey root = crypto::generate_identity_key().value();
  std::string handle = "alice";
  std::vector<crypto::DeviceKeySet> devices;
  // Computed from root and handle, so it has to stay declared after both: members are initialised
  // in declaration order.
  proto::Digest32 fp = crypto::user_fp_digest(root.public_key(), handle);

  explicit ListAccount(std::size_t n = 3) {
    for (std::size_t i = 0; i < n; ++i)
      devices.push_back(crypto::generate_device_key_set(kListTime).value());
  }
  // Entries follow the order of devices, so peers[i] in the tests can be compared with devices[i].
  // The default version 5 is also the held version that the refetch test uses.
  proto::DeviceList list(std::uint64_t version = 5) const {
    std::vector<proto::DeviceListEntry> entries;
    for (const auto& d : devices) entries.push_back(entry_for(d));
    return crypto::sign_device_list(root, fp, version, kListTime,
                                    proto::DeviceEntries::from(entries).value())
        .value();
  }
  // The bundle is bound to this account through fp, and its time decides which of a device's
  // bundles is the newest.
  proto::PreKeyBundle bundle(std::size_t device, std::uint64_t at) const {
    return crypto::sign_prekey_bundle(devices[device], fp, at).value();
  }
};

TEST(DeviceListOps, PeersKeepTheListOrderAndTheNewestVerifiedBundle) {
  ListAccount a;
  proto::DeviceList list = a.list();
  const auto b0_10 = a.bundle(0, 10), b0_20 = a.bundle(0, 20);
  const auto b2_first = a.bundle(2, 30), b2_second = a.bundle(2, 30);
  ASSERT_NE(b2_first, b2_second);  // signatures are randomised
  ListAccount other;
  // Device 1 really signed this one, but over the digest of another account. Both accounts use the
  // handle "alice"; their differing root keys make the digests differ.
  const auto foreign = crypto::sign_prekey_bundle(a.devices[1], other.fp, 40).value();

  // Times 10 and 20 come in both orders, so the time must decide and not the position. The two
  // bundles of device 2 both have time 30, and there the one later in the input is expected.
  for (const auto& bundles : {std::vector{b0_10, b0_20, b2_first, b2_second, foreign},
                              std::vector{b0_20, b0_10, b2_first, b2_second, foreign}}) {
    const auto peers = own_device_peers(list, bundles);
    ASSERT_EQ(peers.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(peers[i].device_id, crypto::device_id(a.devices[i]));
      EXPECT_EQ(peers[i].fp_digest, a.fp);
      EXPECT_EQ(peers[i].key, a.devices[i].identity.public_key());
    }
    EXPECT_EQ(peers[0].bundle, b0_20);
    EXPECT_FALSE(peers[1].bundle);  // only a bundle over another account's digest
    EXPECT_EQ(peers[2].bundle, b2_second);
  }

  // An entry whose key does not parse is left out; the others keep their order.
  auto entries = list.devices.items();
  entries[1].identity_key.bytes.fill(0xFF);
  // The changed list is not signed again, and its peers still come back: own_device_peers leaves
  // the list's signature to its caller, and verified_own_device_peers is the one that checks it.
  proto::DeviceList broken = list;
  broken.devices = proto::DeviceEntries::from(entries).value();
  const auto peers = own_device_peers(broken, {b0_20});
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0].device_id, crypto::device_id(a.devices[0]));
  EXPECT_EQ(peers[1].device_id, crypto::device_id(a.devices[2]));
}

TEST(DeviceListOps, RefetchedListsVerifyFirst) {
  ListAccount a;
  const proto::DeviceList list = a.list(5);
  // The last argument is the version already held. A list of that same version 5 passes, and only
  // a lower one is stale.
  const auto ok = verified_own_device_peers(list, {a.bundle(1, 10)}, a.root.public_key(), a.fp, 5);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 3u);
  EXPECT_TRUE((*ok)[1].bundle);

  ListAccount stranger;
  // No held version is given, so nothing but the signature can be the reason for the refusal.
  const auto other_key =
      verified_own_device_peers(list, {}, stranger.root.public_key(), a.fp, std::nullopt);
  ASSERT_FALSE(other_key);
  EXPECT_EQ(other_key.error().kind, proto::DeviceStatementError::Kind::BadSignature);
  // Signed by the right root, so only the version is wrong: 4 against the held 5.
  const auto older = verified_own_device_peers(a.list(4), {}, a.root.public_key(), a.fp, 5);
  ASSERT_FALSE(older);
  EXPECT_EQ(older.error().kind, proto::DeviceStatementError::Kind::Stale);
}

TEST(DeviceListOps, RemovalSignsWhatIsLeft) {
  ListAccount two(2);
  const proto::DeviceList list = two.list(7);
  const auto removed = crypto::device_id(two.devices[0]);
  // The new list takes the next version, 7 + 1 = 8, and the time passed in, and is signed by the
  // root again. A holder of version 7 can therefore accept it.
  auto left = remove_device_entry(two.root, two.handle, list, removed, kListTime + 9);
  ASSERT_TRUE(left);
  ASSERT_EQ(left->devices.size(), 1u);
  EXPECT_EQ(left->devices[0].device_id, crypto::device_id(two.devices[1]));
  EXPECT_EQ(left->version, 8u);
  EXPECT_EQ(left->issued_at, kListTime + 9);
  EXPECT_TRUE(crypto::verify_device_list(*left, two.root.public_key(), two.fp, 7));

  // The last device stays; an id not listed is refused.
  auto last = remove_device_entry(two.root, two.handle, *left, crypto::device_id(two.devices[1]),
                                  kListTime + 10);
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().code, crypto::EnrollError::kVerifyFailed);
  ListAccount other(1);
  auto absent = remove_device_entry(two.root, two.handle, list, crypto::device_id(other.devices[0]),
                                    kListTime);
  ASSERT_FALSE(absent);
  // The same code as for the last device, so a caller cannot tell the two refusals apart by it.
  EXPECT_EQ(absent.error().code, crypto::EnrollError::kVerifyFailed);
}

TEST(DeviceListOps, BoundedDeviceIds) {
  std::vector<proto::DeviceId> ids(16);
  // Gives each id its own first byte, so that the comparison below would notice a changed order.
  for (std::size_t i = 0; i < ids.size(); ++i) ids[i][0] = static_cast<std::uint8_t>(i);
  auto sixteen = bounded_device_ids(ids);
  ASSERT_TRUE(sixteen);
  EXPECT_EQ(*sixteen, ids);
  // This id equals ids[0], so the bound counts entries and not distinct ids: 17 against a limit of
  // 16.
  ids.push_back({});
  auto seventeen = bounded_device_ids(ids);
  ASSERT_FALSE(seventeen);
  EXPECT_EQ(seventeen.error(), (proto::LengthError{17, 16}));
}

class RotatedKeys : public testing::ManualEngineTest {};

TEST_F(RotatedKeys, OnlyTheSameDeviceIsSwappedIn) {
  build_engine({}, {});
  // Kept for the whole test: the slot is compared with it after each refusal, and its ids are
  // still needed after the swap.
  const auto current = engine_->key_set.get_blocking();
  auto copy = [&] {
    // Encoding and decoding gives a separate set for the same device, which a case can alter
    // without touching the one in the engine.
    auto secrets = crypto::encode_device_secrets(*current).value();
    return crypto::decode_device_secrets(secrets).value();
  };

  // The same device with another X25519 identity key: refused, the slot unchanged.
  crypto::DeviceKeySet other_dh = copy();
  // The signing identity is left as it was, so a check of that key alone would let this set
  // through.
  other_dh.identity_dh_secret = crypto::random_key32().value();
  auto refused = run(install_rotated_keys(engine_, std::move(other_dh)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, 4);
  EXPECT_EQ(engine_->key_set.get_blocking(), current);

  // Another device: refused as well.
  auto stranger = run(install_rotated_keys(engine_, crypto::generate_device_key_set(1).value()));
  EXPECT_FALSE(stranger);
  EXPECT_EQ(engine_->key_set.get_blocking(), current);

  // The same device with rotated pre-keys: swapped in.
  crypto::DeviceKeySet rotated = copy();
  ASSERT_TRUE(crypto::rotate_signed_prekey(rotated, kListTime + crypto::kPrekeyRotationAge));
  // Read now, because rotated is moved into the install below.
  const auto new_id = rotated.signed_prekey.id;
  // With equal ids, the check after the install would pass even if nothing had been swapped in.
  ASSERT_NE(new_id, current->signed_prekey.id);
  ASSERT_TRUE(run(install_rotated_keys(engine_, std::move(rotated))));
  const auto installed = engine_->key_set.get_blocking();
  EXPECT_NE(installed, current);
  EXPECT_EQ(installed->signed_prekey.id, new_id);
  EXPECT_EQ(crypto::device_id(*installed), crypto::device_id(*current));
}

}  // namespace
}  // namespace vantrel::mail
