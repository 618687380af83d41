// The joining device's state: its keys, entry, pairing code and the taking of its keys.

#include <gtest/gtest.h>

#include <algorithm>

#include "vantrel/crypto/primitives/x25519.hpp"
#include "vantrel/mail/enroll/join_state.hpp"

namespace vantrel::mail {
namespace {

// Creation time of the join states below. The pairing code is made 5 later, so the two times can
// be told apart in its expiry.
constexpr std::uint64_t kJoinAt = 1'700'000'000;

// Follows one join state into its device list entry and its pairing code, then through the code's
// text form and back.
TEST(JoinState, EntryAndPairingCode) {
  auto join = new_join_state(proto::DeviceKind::Desktop, running_platform(), kJoinAt);
  ASSERT_TRUE(join);
  EXPECT_EQ(join->created_at, kJoinAt);
  EXPECT_EQ(join->keys.signed_prekey.created_at, kJoinAt);
  // Ties the test to a Linux host, since new_join_state above was given the platform it runs on.
  EXPECT_EQ(running_platform(), proto::Platform::Linux);

  auto entry = join_device_entry(*join);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->device_id, crypto::device_id(join->keys));
  EXPECT_EQ(entry->identity_key, join->keys.identity.public_key());
  // The public half is computed again from the secret, so the entry must publish the key that the
  // kept secret belongs to.
  EXPECT_EQ(entry->dh_identity.bytes,
            crypto::x25519_public_key(join->keys.identity_dh_secret.view()));
  EXPECT_EQ(entry->kind, proto::DeviceKind::Desktop);
  EXPECT_EQ(entry->platform, proto::Platform::Linux);
  EXPECT_EQ(entry->added_at, kJoinAt);
  EXPECT_FALSE(entry->attestation);

  proto::PeerEndpoint reach;
  std::vector<proto::SocketAddress> direct;
  // Sixteen IPv6 addresses, number i made of sixteen bytes of value i. Together they are too long
  // for the text bound, which forces join_pairing_code to drop some.
  for (std::uint8_t i = 0; i < 16; ++i) {
    std::array<std::uint8_t, 16> v6{};
    v6.fill(i);
    direct.push_back(proto::SocketAddress::v6(v6, 4000));
  }
  reach.direct_addresses = decltype(reach.direct_addresses)::from(direct).value();
  reach.relay_url =
      proto::BoundedString<proto::kRelayUrlMaxLen>::copy("https://relay.example.org/").value();
  auto link = join_pairing_code(*join, reach, kJoinAt + 5);
  ASSERT_TRUE(link);
  // The lifetime of 600 counts from the moment the code is made, not from the state's creation: 5
  // + 600 = 605.
  EXPECT_EQ(link->code.expires_at, kJoinAt + 605);
  EXPECT_EQ(link->code.device_id, entry->device_id);
  // The code names the device's identity key as its endpoint key, so the enrolling side can hold
  // the peer it reaches to that key.
  EXPECT_TRUE(std::equal(link->code.endpoint_key.begin(), link->code.endpoint_key.end(),
                         join->keys.identity.public_key().bytes.begin()));
  EXPECT_TRUE(std::equal(link->code.pairing_secret.bytes.begin(),
                         link->code.pairing_secret.bytes.end(), join->join_secret.bytes().begin()));
  // Fitted to the reader's bound: addresses dropped from the end, the relay kept.
  EXPECT_LE(link->text.size(), proto::kPairingTextMaxLen);
  EXPECT_LT(link->code.addresses.direct_addresses.size(), 16u);
  EXPECT_TRUE(link->code.addresses.relay_url);
  auto parsed = proto::parse_pairing_code(link->text, proto::kPairingScheme);
  ASSERT_TRUE(parsed);
  // Compares with the shortened code, not with `reach`, so the returned struct and its text must
  // agree on which addresses were left out.
  EXPECT_EQ(*parsed, link->code);
}

TEST(JoinState, KindPlatformAndTakenKeys) {
  auto phone = new_join_state(proto::DeviceKind::Phone, proto::Platform::Android, kJoinAt).value();
  // Known values give their number and 0. An unknown one gives a number of its own and the raw
  // wire value beside it, as 9 gives {6, 9} and 7 gives {5, 7} below.
  EXPECT_EQ(join_kind(phone), (std::pair<std::uint32_t, std::uint32_t>{1, 0}));
  EXPECT_EQ(join_platform(phone), (std::pair<std::uint32_t, std::uint32_t>{4, 0}));
  auto odd = new_join_state(proto::device_kind_from_wire(9), proto::platform_from_wire(7), kJoinAt)
                 .value();
  EXPECT_EQ(join_kind(odd), (std::pair<std::uint32_t, std::uint32_t>{6, 9}));
  EXPECT_EQ(join_platform(odd), (std::pair<std::uint32_t, std::uint32_t>{5, 7}));

  // Read before the move, as the keys leave `phone` with it.
  const auto id = crypto::device_id(phone.keys);
  crypto::DeviceKeySet keys = take_join_keys(std::move(phone));
  EXPECT_EQ(crypto::device_id(keys), id);
  // Looks into the moved-from state on purpose: taking the keys must also wipe the join secret,
  // leaving zeros and not a copy.
  EXPECT_TRUE(std::all_of(phone.join_secret.bytes().begin(), phone.join_secret.bytes().end(),
                          [](std::uint8_t b) { return b == 0; }));
}

}  // namespace
}  // namespace vantrel::mail
