/*
 * Seals contact requests with one account's device and opens them with another account's device
 * keys, so the sending and receiving sides are checked against each other. KeyAccount supplies the
 * keys: account_of turns one of its devices into the account that seals or answers, lookup_of
 * builds the verified lookup the service works from, and opened_by plays the recipient. The
 * handshake test instead hands the sealed header to accept_contact_handshake and compares the
 * secret it returns with the values kept beside the copy. The times passed in are counted from
 * kNow or from the request's own sent_at, not read from a clock.
 */
#include "vantrel/api/contacts/contact_sealing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vantrel/api/requests/request_sealing.hpp"
#include "vantrel/crypto/delivery/contact_request.hpp"
#include "vantrel/crypto/primitives/x25519.hpp"
#include "vantrel/testing/key_accounts.hpp"

namespace vantrel::api {
namespace {

using mail::testing::KeyAccount;
using mail::testing::kKeyT0;
using proto::ErrorKind;

constexpr std::uint64_t kNow = kKeyT0 + 100;

// The view borrows the characters and copies nothing, so the text has to outlive the call it is
// passed to. The tests here pass string literals, which do.
proto::ByteView text_bytes(std::string_view t) {
  return {reinterpret_cast<const std::uint8_t*>(t.data()), t.size()};
}

// The unlocked account of `a` on its device `i`.
Account account_of(const KeyAccount& a, std::size_t i) {
  // Only the device key set depends on `i`. Accounts made for devices 0 and 1 of one KeyAccount
  // share identity key, address and user id, which is what the handshake test needs for its
  // "another device of the account" row.
  Account account(crypto::DeviceKeySet(a.devices[i]), new_event_channel());
  account.identity_key.emplace(*a.root);
  account.user_address = a.address;
  account.user_id = a.text;
  return account;
}

// What the account's verified lookup gives of `a`: the listed devices, and bundles of those in
// `with_bundle`.
net::VerifiedLookup lookup_of(const KeyAccount& a, const std::vector<std::size_t>& listed,
                              const std::vector<std::size_t>& with_bundle) {
  // `listed` and `with_bundle` are independent, so a test can list a device that has no bundle or
  // give a bundle for a device that is not listed. The order of `listed` matters too: the support
  // test relies on its first entry being the recipient.
  net::VerifiedLookup v;
  v.address = a.address;
  v.identity_key = a.root->public_key();
  v.user_digest = a.digest;
  v.answer.device_list = a.list(1, listed);
  v.answer.prekey_bundles = a.bundles(with_bundle);
  return v;
}

// Derives the public half from the device's secret, so the opener gets the sender's value from the
// keys themselves and not from the header it is checking.
proto::X25519PublicKey dh_of(const crypto::DeviceKeySet& keys) {
  proto::X25519PublicKey dh;
  dh.bytes = crypto::x25519_public_key(keys.identity_dh_secret.view());
  return dh;
}

// The text as device `i` of `to` opens the copy, and the copy's answer tag from that opening.
std::optional<std::string> opened_by(const KeyAccount& to, std::size_t i, const KeyAccount& from,
                                     const SealedDeviceRequest& copy) {
  // The sender side is fixed to device 0 of `from`, which matches sender_, made from Ada's device
  // 0. A copy sealed by another device would need its own id and DH value here.
  auto opened = crypto::contact_request_open(
      to.devices[i], to.digest, from.digest, from.id(0), dh_of(from.devices[0]),
      proto::contact_envelope_to_sealed(copy.record), kNow + 5);
  if (!opened) return std::nullopt;
  // A failed opening returns before this point and is no test failure by itself, since one caller
  // expects it. A wrong tag is a non-fatal failure: the calling test is marked failed but goes on.
  EXPECT_EQ(requests::request_answer_tag(opened->shared_secret.view()), copy.device.answer_tag);
  return std::string(opened->body.begin(), opened->body.end());
}

// Members are initialised in the order of declaration, so sender_ has to stay below ada_, whose
// keys it is built from. GoogleTest makes a new fixture for each test, so no test sees another's
// accounts.
class ContactSealingTest : public ::testing::Test {
 protected:
  const KeyAccount ada_ = KeyAccount::make("ada", 1);
  const KeyAccount ben_ = KeyAccount::make("ben", 3);
  const Account sender_ = account_of(ada_, 0);
};

// A device whose bundle cannot be used is passed over without failing the whole request: the other
// devices still get their copies.
TEST_F(ContactSealingTest, OneCopyPerDeviceThatTakesOneAndOnlyTheFirstWhenAsked) {
  auto peer = lookup_of(ben_, {0, 1, 2}, {0, 1, 2});
  // The second device's KEM pre-key has coefficients past the modulus.
  {
    // The bundles are copied into a vector, changed there and made into a list again. There are
    // still three of them, so device 1 is left out because of its key and not because a bundle is
    // absent.
    std::vector<proto::PreKeyBundle> bundles(peer.answer.prekey_bundles.begin(),
                                             peer.answer.prekey_bundles.end());
    bundles[1].kem_prekey.bytes.fill(0xFF);
    peer.answer.prekey_bundles = *proto::PreKeyBundleList::from(std::move(bundles));
  }
  struct Case {
    bool first_only;
    std::vector<std::size_t> devices;
  };
  // With device 1 spoilt, sealing for all of them gives copies for devices 0 and 2, in list order.
  // With first_only it stops at device 0.
  const Case cases[] = {{false, {0, 2}}, {true, {0}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first_only);
    auto sealed = seal_contact_request(sender_, peer, text_bytes("hello ben"), kNow, c.first_only);
    ASSERT_TRUE(sealed) << proto::error_code(sealed.error());
    ASSERT_EQ(sealed->size(), c.devices.size());
    for (std::size_t k = 0; k < c.devices.size(); ++k) {
      const auto& copy = (*sealed)[k];
      // `k` is the place in the result and `i` the device it belongs to. For {0, 2}, k = 1 gives i
      // = 2, and the wrong-device check below then wraps round to (2 + 1) % 3 = 0.
      const std::size_t i = c.devices[k];
      EXPECT_EQ(copy.device.device_id, ben_.id(i));
      EXPECT_EQ(copy.record.header.recipient_device, ben_.id(i));
      EXPECT_EQ(copy.record.header.sender_device, ada_.id(0));
      EXPECT_EQ(copy.record.sender_digest, ada_.digest);
      EXPECT_EQ(opened_by(ben_, i, ada_, copy), "hello ben");
      // Another device of the same account does not open it.
      EXPECT_EQ(opened_by(ben_, (i + 1) % 3, ada_, copy), std::nullopt);
    }
  }
}

// Each row leaves no device that is listed with a usable identity key and also has a bundle. Both
// ways of sealing must report that as NotFound and not as an empty success.
TEST_F(ContactSealingTest, NoDeviceThatTakesACopyIsNotFound) {
  struct Case {
    const char* name;
    net::VerifiedLookup peer;
  };
  auto bad_key = lookup_of(ben_, {0}, {0});
  {
    // `entries` and `list` are copies, so the zeroed key reaches the lookup only through the
    // assignment at the end of this block.
    auto entries = bad_key.answer.device_list.devices;
    std::vector<proto::DeviceListEntry> list(entries.begin(), entries.end());
    list[0].identity_key.bytes.fill(0);  // not a curve point
    bad_key.answer.device_list.devices = *proto::DeviceEntries::from(std::move(list));
  }
  auto other_bundle = lookup_of(ben_, {0}, {1});  // a bundle of a device not listed
  const Case cases[] = {
      {"no bundles", lookup_of(ben_, {0, 1}, {})},
      {"identity key", bad_key},
      {"bundle of another device", other_bundle},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(seal_contact_request(sender_, c.peer, text_bytes("x"), kNow, false).error(),
              ErrorKind::NotFound);
    EXPECT_EQ(support_contact_card(sender_, c.peer, text_bytes("x"), kNow).error(),
              ErrorKind::NotFound);
  }
}

// The support account lists its devices as 2, 0, 1. The frame has to go to device 2, which shows
// that the order of the list decides and not the lowest index.
TEST_F(ContactSealingTest, TheSupportRequestReadsBackAsAFrameForTheFirstDevice) {
  const auto support = lookup_of(ben_, {2, 0, 1}, {0, 1, 2});
  auto frame = support_contact_card(sender_, support, text_bytes("help"), kNow);
  ASSERT_TRUE(frame) << proto::error_code(frame.error());
  EXPECT_EQ(frame->header.recipient_device, ben_.id(2));
  EXPECT_EQ(frame->header.sent_at, kNow);
  // Opened at exactly the time it was sent, so an age of zero has to be accepted.
  auto opened = crypto::contact_request_open(ben_.devices[2], ben_.digest, ada_.digest, ada_.id(0),
                                             dh_of(ada_.devices[0]),
                                             proto::contact_envelope_to_sealed(*frame), kNow);
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::string(opened->body.begin(), opened->body.end()), "help");
}

// Two kinds of refusal are told apart: VerificationFailed when the header does not fit the device
// or the verified sender, and CryptoFailed when the agreement itself refuses.
TEST_F(ContactSealingTest, AHandshakeIsAnsweredOnlyForItsDeviceAndItsVerifiedSender) {
  auto sealed =
      seal_contact_request(sender_, lookup_of(ben_, {0, 1}, {0, 1}), text_bytes("hi"), kNow, true);
  ASSERT_TRUE(sealed);
  // This refers into `sealed`, which therefore has to live until the table has run. The header is
  // copied on the next line, so the altered requests below leave the original as it was.
  const SealedDeviceRequest& copy = sealed->front();
  const proto::PqxdhHeader request = copy.record.header;
  const auto ada_lookup = lookup_of(ada_, {0}, {0});
  const KeyAccount stranger = KeyAccount::make("cay", 1);
  const Account ben0 = account_of(ben_, 0);
  const Account ben1 = account_of(ben_, 1);

  struct Case {
    const char* name;
    const Account* account;
    proto::PqxdhHeader request;
    net::VerifiedLookup sender;
    std::uint64_t now;
    std::optional<ErrorKind> error;
  };
  // Flipping one bit is enough: the header's value no longer equals the one in Ada's verified
  // device list, while everything else still fits.
  proto::PqxdhHeader other_value = request;
  other_value.identity_dh_key[0] ^= 1;
  proto::PqxdhHeader unknown_prekey = request;
  unknown_prekey.signed_prekey_id += 7;
  // One past the greatest age allowed. With a fitting header this time gives CryptoFailed, so the
  // rows that use it and expect VerificationFailed would show the wrong error if the agreement ran
  // before the checks.
  const std::uint64_t late = request.sent_at + crypto::kInitialMessageMaxAge + 1;
  const Case cases[] = {
      {"answered", &ben0, request, ada_lookup, kNow + 10, std::nullopt},
      // Checked before any agreement: the agreement itself would fail at this time.
      {"another device of the account", &ben1, request, ada_lookup, late,
       ErrorKind::VerificationFailed},
      {"sender not listing the device", &ben0, request, lookup_of(stranger, {0}, {0}), late,
       ErrorKind::VerificationFailed},
      {"identity value not the listed one", &ben0, other_value, ada_lookup, late,
       ErrorKind::VerificationFailed},
      {"older than thirty days", &ben0, request, ada_lookup, late, ErrorKind::CryptoFailed},
      {"a day and more ahead", &ben0, request, ada_lookup,
       request.sent_at - crypto::kInitialMessageMaxAhead - 1, ErrorKind::CryptoFailed},
      {"pre-key not held", &ben0, unknown_prekey, ada_lookup, kNow, ErrorKind::CryptoFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto secret = accept_contact_handshake(*c.account, c.request, c.sender, c.now);
    if (c.error) {
      ASSERT_FALSE(secret);
      EXPECT_EQ(secret.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(secret) << proto::error_code(secret.error());
    // The same agreement as the sender's: the copy's answer tag and request secret follow.
    EXPECT_EQ(requests::request_answer_tag(secret->view()), copy.device.answer_tag);
    EXPECT_EQ(requests::request_secret_of(secret->view()), copy.device.request_secret);
  }
}

}  // namespace
}  // namespace vantrel::api
