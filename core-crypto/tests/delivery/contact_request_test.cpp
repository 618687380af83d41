/*
 * Seals contact requests from Alice to Bob and opens them again, checking what comes back and
 * which error a late, altered or forged request gives. Sealing has two steps that must share one
 * initiation: pqxdh_initiate agrees a secret against Bob's pre-keys, and contact_request_seal
 * encrypts the body with it. The fixture wraps both directions with default parties and times, so
 * a test changes just the part it is about. Tests that rotate pre-keys do so on a copy of Bob's
 * key set.
 */
#include <gtest/gtest.h>

#include "vantrel/crypto/base/random.hpp"
#include "vantrel/crypto/delivery/contact_request.hpp"
#include "vantrel/testing/ratchet_parties.hpp"

namespace vantrel::crypto {
namespace {

using testing::alice;
using testing::as_text;
using testing::bob;
using testing::kT0;
using testing::Party;
using testing::text;

class ContactRequest : public ::testing::Test {
 protected:
  // Alice's request to Bob's current pre-keys.
  static proto::SealedContactRequest request(std::string_view body, std::uint64_t now = kT0) {
    const PqxdhPeer peer = bob().as_peer();
    auto init = pqxdh_initiate(alice().keys.identity_dh_secret.view(), alice().device_id,
                               alice().digest, peer, now);
    EXPECT_TRUE(init);
    auto sealed = contact_request_seal(*init, peer.signed_prekey, peer.kem_prekey_id,
                                       peer.kem_prekey, text(body), now);
    EXPECT_TRUE(sealed);
    return *sealed;
  }
  // The sender's digest, device id and identity key come from Alice herself and not from the
  // request. A request that names some other key is therefore measured against hers.
  static CryptoResult<OpenedContactRequest> open(const proto::SealedContactRequest& r,
                                                 std::uint64_t now = kT0,
                                                 const DeviceKeySet& keys = bob().keys) {
    return contact_request_open(keys, bob().digest, alice().digest, alice().device_id,
                                alice().dh_identity, r, now);
  }
};

TEST_F(ContactRequest, OpensToItsBodyAndTheAgreedSecret) {
  const PqxdhPeer peer = bob().as_peer();
  auto init = pqxdh_initiate(alice().keys.identity_dh_secret.view(), alice().device_id,
                             alice().digest, peer, kT0);
  ASSERT_TRUE(init);
  auto sealed = contact_request_seal(*init, peer.signed_prekey, peer.kem_prekey_id, peer.kem_prekey,
                                     text("may I add you?"), kT0);
  ASSERT_TRUE(sealed);
  // The request carries the initiation's message unchanged; the recipient needs it to derive the
  // same secret.
  EXPECT_EQ(sealed->initial_message, init->initial_message);
  auto opened = open(*sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(as_text(opened->body), "may I add you?");
  EXPECT_EQ(opened->shared_secret, init->shared_secret);

  // An empty body: the plaintext is the 26 label bytes alone.
  const proto::SealedContactRequest empty = request("");
  // With no body, the 26 label bytes and the 16-byte authentication tag are left, which also shows
  // that no padding is added.
  EXPECT_EQ(empty.ciphertext.size(), 26u + 16);
  auto opened_empty = open(empty);
  ASSERT_TRUE(opened_empty);
  EXPECT_TRUE(opened_empty->body.empty());
}

TEST_F(ContactRequest, AgeIsCheckedBeforeAnythingIsDecrypted) {
  proto::SealedContactRequest r = request("old", kT0);
  // The request now has a broken ciphertext and an unknown pre-key besides its age, so the error
  // returned tells which check ran first.
  r.ciphertext.assign(3, 0);  // could not be opened anyway
  r.initial_message.signed_prekey_id = 999;
  EXPECT_EQ(open(r, kT0 + 2'592'001).error(), CryptoError::Expired);
  EXPECT_EQ(open(r, kT0 - 86'401).error(), CryptoError::Expired);
  // At exactly 30 days the age still passes. The unknown pre-key is then reported, before the
  // three-byte ciphertext matters.
  EXPECT_EQ(open(r, kT0 + 2'592'000).error(), CryptoError::UnknownPreKey);
}

TEST_F(ContactRequest, RetainedPreKeysOpenUntilPruned) {
  const proto::SealedContactRequest r = request("to last week's keys");
  const std::uint64_t later = kT0 + kPrekeyRotationAge;
  DeviceKeySet keys = bob().keys;
  // Rotation replaces the current pre-key and moves the old one to the retained list, where the
  // request's ids must still be found.
  ASSERT_TRUE(rotate_signed_prekey(keys, later));
  ASSERT_TRUE(rotate_kem_prekey(keys, later));
  auto opened = open(r, later, keys);
  ASSERT_TRUE(opened);
  EXPECT_EQ(as_text(opened->body), "to last week's keys");

  const std::uint64_t pruned = later + kPrekeyRetention;
  ASSERT_TRUE(rotate_signed_prekey(keys, pruned));  // each rotation prunes its retained list
  ASSERT_TRUE(rotate_kem_prekey(keys, pruned));
  // The clock goes back to shortly after the first rotation. Age is checked before the pre-keys,
  // so a later time could end in Expired and hide the missing key.
  EXPECT_EQ(open(r, later + 1000, keys).error(), CryptoError::UnknownPreKey);
}

TEST_F(ContactRequest, EveryPartIsAuthenticated) {
  const proto::SealedContactRequest good = request("authentic");
  struct Case {
    const char* name;
    void (*change)(proto::SealedContactRequest&);
  };
  // Each change touches one field and leaves it well formed. The time moves by one second, which
  // stays inside the accepted window, so its refusal comes from authentication and not from age. A
  // changed KEM ciphertext still yields a secret, but an unrelated one, and so also ends as
  // Decryption.
  const Case cases[] = {
      {"initial message identity key", [](auto& r) { r.initial_message.identity_key[3] ^= 1; }},
      {"initial message ephemeral key", [](auto& r) { r.initial_message.ephemeral_key[3] ^= 1; }},
      {"initial message KEM ciphertext",
       [](auto& r) { r.initial_message.kem_ciphertext[500] ^= 1; }},
      {"initial message time", [](auto& r) { r.initial_message.sent_at += 1; }},
      {"ciphertext", [](auto& r) { r.ciphertext[0] ^= 1; }},
      {"tag", [](auto& r) { r.ciphertext.back() ^= 1; }},
      {"ratchet key", [](auto& r) { r.ratchet_key[0] ^= 1; }},
  };
  for (const Case& c : cases) {
    proto::SealedContactRequest bad = good;
    c.change(bad);
    auto r = open(bad);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), CryptoError::Decryption) << c.name;
  }
  // The unchanged request still opens, so the refusals above come from the changes and not from
  // the setup.
  ASSERT_TRUE(open(good));
  // The digests and device ids of both sides are bound too.
  EXPECT_FALSE(contact_request_open(bob().keys, alice().digest, alice().digest, alice().device_id,
                                    alice().dh_identity, good, kT0));
  EXPECT_FALSE(contact_request_open(bob().keys, bob().digest, alice().digest, bob().device_id,
                                    alice().dh_identity, good, kT0));
}

TEST_F(ContactRequest, RefusesASenderKeyOtherThanTheListedOne) {
  const Party mallory = Party::make("mallory");
  const PqxdhPeer peer = bob().as_peer();
  // Mallory seals a request from her own identity key in the name of Alice's device.
  auto init = pqxdh_initiate(mallory.keys.identity_dh_secret.view(), alice().device_id,
                             alice().digest, peer, kT0);
  ASSERT_TRUE(init);
  auto forged = contact_request_seal(*init, peer.signed_prekey, peer.kem_prekey_id, peer.kem_prekey,
                                     text("it's me"), kT0);
  ASSERT_TRUE(forged);
  // The forged request is consistent in itself, as its message names the key it was really made
  // with. It fails because that key isn't the one listed for Alice's device.
  EXPECT_EQ(open(*forged).error(), CryptoError::Decryption);
}

TEST_F(ContactRequest, PlaintextWithoutTheLabelIsRefused) {
  // The three cases are a text far too short, the label without its last letter (25 of 26 bytes),
  // and a full-length label whose last letter differs in case. Both the length and the exact bytes
  // must be checked.
  for (std::string_view plaintext :
       {"short", "vantrel/v1/contact-reques", "vantrel/v1/contact-requesT and more"}) {
    const PqxdhPeer peer = bob().as_peer();
    auto init = pqxdh_initiate(alice().keys.identity_dh_secret.view(), alice().device_id,
                               alice().digest, peer, kT0);
    ASSERT_TRUE(init);
    // This repeats the sealing by hand without adding the label. The encryption is genuine, so the
    // label check is the one thing left to refuse the plaintext.
    auto session = ratchet_session_start(init->shared_secret, init->associated_data,
                                         init->initial_message, peer.signed_prekey.bytes,
                                         peer.kem_prekey_id, peer.kem_prekey.bytes, kT0);
    ASSERT_TRUE(session);
    auto m = ratchet_encrypt(*session, text(plaintext), kT0);
    ASSERT_TRUE(m);
    const proto::SealedContactRequest r{*m->initial_message, m->ciphertext, m->header.ratchet_key};
    EXPECT_EQ(open(r).error(), CryptoError::Decryption) << plaintext;
  }
}

TEST_F(ContactRequest, SealingNeedsRandomness) {
  const PqxdhPeer peer = bob().as_peer();
  auto init = pqxdh_initiate(alice().keys.identity_dh_secret.view(), alice().device_id,
                             alice().digest, peer, kT0);
  ASSERT_TRUE(init);
  // The failing source goes in after the initiation, which draws randomness of its own. The error
  // must come from the sealing step.
  FailingRandomSource failing;
  ScopedRandomSource scoped(failing);
  EXPECT_EQ(contact_request_seal(*init, peer.signed_prekey, peer.kem_prekey_id, peer.kem_prekey,
                                 text("x"), kT0)
                .error(),
            CryptoError::Rng);
}

}  // namespace
}  // namespace vantrel::crypto
