/*
 * Checks the agreement that starts a session: the initiator derives a secret from the responder's
 * published keys and sends an initial message, from which the responder derives the same secret.
 * The fixture's initiate and accept run the two sides, and the tests change the message, the
 * clock, the keys or the expected sender in between. Accepting keeps no record of messages already
 * seen, so refusing repeats is left to the caller, who holds the replay tags. Randomness comes
 * from a replaceable source, which makes an agreement repeatable or lets it fail on purpose.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <set>

#include "vantrel/crypto/base/random.hpp"
#include "vantrel/testing/ratchet_parties.hpp"

namespace vantrel::crypto {
namespace {

using testing::agree;
using testing::alice;
using testing::bob;
using testing::kT0;
using testing::Party;

class Pqxdh : public ::testing::Test {
 protected:
  static PqxdhInitiation initiate(const Party& from, const Party& to, std::uint64_t sent_at = kT0) {
    auto init = pqxdh_initiate(from.keys.identity_dh_secret.view(), from.device_id, from.digest,
                               to.as_peer(), sent_at);
    // EXPECT is used because this helper returns a value, and GoogleTest's ASSERT macros work only
    // in functions returning void.
    EXPECT_TRUE(init.has_value());
    return std::move(*init);
  }
  // The sender's identity key is passed from Alice's own record and not read from the message, as
  // a caller would take it from a verified device list.
  static CryptoResult<PqxdhAcceptance> accept(const proto::InitialMessage& m, std::uint64_t now,
                                              const DeviceKeySet& keys = bob().keys) {
    return pqxdh_accept(keys, bob().digest, alice().digest, alice().device_id, alice().dh_identity,
                        m, now);
  }
};

TEST_F(Pqxdh, BothSidesDeriveTheSameSecretAndAssociatedData) {
  const PqxdhPeer peer = bob().as_peer();  // the devices exist before the fixed source is installed
  (void)alice();
  DeterministicRandomSource source(0x42);
  ScopedRandomSource scoped(source);
  const PqxdhInitiation init = initiate(alice(), bob());
  auto acc = accept(init.initial_message, kT0);
  ASSERT_TRUE(acc);
  EXPECT_EQ(acc->shared_secret, init.shared_secret);
  EXPECT_EQ(acc->associated_data.bytes(), init.associated_data.bytes());
  // The acceptance also hands out the secret of the signed pre-key that was used, since the
  // responder's ratchet session starts from it.
  EXPECT_EQ(acc->signed_prekey_secret, bob().keys.signed_prekey.secret);

  // The 162 bytes: 0x05 and A's identity key, 0x05 and B's, the two device ids, the two digests.
  const auto& ad = init.associated_data.bytes();
  // Cuts a field out of the associated data by offset. The fields lie end to end: 1 + 32 + 1 + 32
  // + 16 + 16 + 32 + 32 = 162, with the initiator's value before the responder's in each pair.
  auto at = [&](std::size_t off, std::size_t len) {
    return std::vector<std::uint8_t>(ad.begin() + off, ad.begin() + off + len);
  };
  auto vec = [](const auto& a) { return std::vector<std::uint8_t>(a.begin(), a.end()); };
  EXPECT_EQ(ad[0], 0x05);
  EXPECT_EQ(at(1, 32), vec(alice().dh_identity.bytes));
  EXPECT_EQ(ad[33], 0x05);
  EXPECT_EQ(at(34, 32), vec(bob().dh_identity.bytes));
  EXPECT_EQ(at(66, 16), vec(alice().device_id));
  EXPECT_EQ(at(82, 16), vec(bob().device_id));
  EXPECT_EQ(at(98, 32), vec(alice().digest));
  EXPECT_EQ(at(130, 32), vec(bob().digest));

  // The initial message names the pre-keys used and the initiator's keys.
  const proto::InitialMessage& m = init.initial_message;
  EXPECT_EQ(m.identity_key, alice().dh_identity.bytes);
  EXPECT_EQ(m.signed_prekey_id, bob().keys.signed_prekey.id);
  EXPECT_EQ(m.kem_prekey_id, bob().keys.kem_prekey.id);
  // 1088 bytes is the fixed length of an ML-KEM-768 ciphertext.
  EXPECT_EQ(m.kem_ciphertext.size(), 1088u);
  EXPECT_EQ(m.sent_at, kT0);

  // The same source gives the same agreement; the deterministic core with the two draws too.
  DeterministicRandomSource again_source(0x42);
  // A second source with the same seed starts the stream from its beginning, so the draws below
  // repeat those of the first initiation.
  ScopedRandomSource again_scoped(again_source);
  std::array<std::uint8_t, 32> ephemeral{}, randomness{};
  // The order of the two draws matters: the ephemeral key comes first, then the KEM randomness.
  // Swapped, each value would go to the other use and the secrets would no longer match.
  ASSERT_TRUE(random_fill(ephemeral));
  ASSERT_TRUE(random_fill(randomness));
  auto with = pqxdh_initiate_with(alice().keys.identity_dh_secret.view(), alice().device_id,
                                  alice().digest, peer, kT0, ephemeral, randomness);
  ASSERT_TRUE(with);
  EXPECT_EQ(with->shared_secret, init.shared_secret);
  EXPECT_EQ(with->initial_message, init.initial_message);
}

TEST_F(Pqxdh, KeyDerivationIsHkdfSha512OverTheFourSecrets) {
  SharedSecret32 dh1, dh2, dh3, kem;
  // The four inputs fill separate ranges, starting at 00, 40, 80 and C0. If two of them changed
  // places in the derivation, the result would differ.
  for (std::uint8_t i = 0; i < 32; ++i) {
    dh1[i] = i;
    dh2[i] = static_cast<std::uint8_t>(0x40 + i);
    dh3[i] = static_cast<std::uint8_t>(0x80 + i);
    kem[i] = static_cast<std::uint8_t>(0xC0 + i);
  }
  auto got = pqxdh_kdf(dh1, dh2, dh3, kem);
  ASSERT_TRUE(got);
  // RFC 5869 written out with libsodium's HMAC-SHA512: PRK = HMAC(64 zero bytes, IKM), and the
  // first block T(1) = HMAC(PRK, info || 0x01).
  std::vector<std::uint8_t> ikm(32, 0xFF);
  for (const auto* s : {&dh1, &dh2, &dh3, &kem})
    ikm.insert(ikm.end(), s->bytes().begin(), s->bytes().end());
  // HKDF treats a missing salt as zeros of the hash length, which is 64 bytes for SHA-512.
  std::uint8_t salt[64] = {};
  std::uint8_t prk[64];
  crypto_auth_hmacsha512_state st;
  crypto_auth_hmacsha512_init(&st, salt, sizeof salt);
  crypto_auth_hmacsha512_update(&st, ikm.data(), ikm.size());
  crypto_auth_hmacsha512_final(&st, prk);
  std::string info = "vantrel/v1/pqxdh";
  // The byte 01 is HKDF's block counter. One block gives 64 bytes and the secret takes 32, so no
  // second block is needed.
  info.push_back('\x01');
  std::uint8_t t1[64];
  crypto_auth_hmacsha512_init(&st, prk, sizeof prk);
  crypto_auth_hmacsha512_update(&st, reinterpret_cast<const std::uint8_t*>(info.data()),
                                info.size());
  crypto_auth_hmacsha512_final(&st, t1);
  // The comparison runs over the length of the derived secret, which is the first half of the
  // block.
  EXPECT_TRUE(std::equal(got->bytes().begin(), got->bytes().end(), t1));
}

TEST_F(Pqxdh, ReplayTagCoversTheEphemeralKeyAndCiphertextOnly) {
  const PqxdhInitiation init = initiate(alice(), bob());
  const ReplayTag tag = initial_message_replay_tag(init.initial_message);

  // The caller's replay record refuses the second acceptance of the same message.
  std::set<ReplayTag> seen;
  // The tag is recorded before the message is accepted, and a known tag ends the attempt there.
  // Without this record accept would take the same message twice.
  auto take_in = [&](const proto::InitialMessage& m) {
    if (!seen.insert(initial_message_replay_tag(m)).second) return false;
    return accept(m, kT0).has_value();
  };
  EXPECT_TRUE(take_in(init.initial_message));
  EXPECT_FALSE(take_in(init.initial_message));

  // These four fields lie outside the tag, so changing them doesn't make a repeated message look
  // new.
  proto::InitialMessage other = init.initial_message;
  other.sent_at += 5;
  other.signed_prekey_id += 1;
  other.kem_prekey_id += 1;
  other.identity_key[0] ^= 1;
  EXPECT_EQ(initial_message_replay_tag(other), tag);
  other.ephemeral_key[31] ^= 1;
  EXPECT_NE(initial_message_replay_tag(other), tag);
  // Starts again from the original, so the new tag comes from the ciphertext's last byte and not
  // from the ephemeral key changed above.
  other = init.initial_message;
  other.kem_ciphertext.back() ^= 1;
  EXPECT_NE(initial_message_replay_tag(other), tag);
  // A new initiation between the same parties has its own ephemeral key and ciphertext, so it
  // isn't mistaken for a repeat.
  EXPECT_NE(initial_message_replay_tag(initiate(alice(), bob()).initial_message), tag);

  const Digest32 full = blake3_hash_parts({ByteView(init.initial_message.ephemeral_key),
                                           ByteView(init.initial_message.kem_ciphertext)});
  // The tag is the start of the BLAKE3 hash over the ephemeral key followed by the KEM ciphertext;
  // the comparison covers as many bytes as the tag has.
  EXPECT_TRUE(std::equal(tag.begin(), tag.end(), full.begin()));
}

TEST_F(Pqxdh, AgeWindow) {
  struct Case {
    std::uint64_t sent_at, now;
    bool accepted;
  };
  const std::uint64_t max = UINT64_MAX;
  // A message may be up to 30 days old or a day ahead, with both limits included. Near the largest
  // 64-bit value plain addition would wrap: adding 30 days to max gives 2,591,999, and a message
  // sent at max would look expired ten seconds before its own time.
  const Case cases[] = {
      {kT0, kT0 + 2'592'000, true},                             // exactly 30 days old
      {kT0, kT0 + 2'592'001, false},                            // one second more
      {kT0 + 86'400, kT0, true},                                // a day ahead
      {kT0 + 86'401, kT0, false},    {kT0 + 3'600, kT0, true},  // a fast sender clock
      {max, max - 86'400, true},                                // the window's end saturates
      {max, max - 86'401, false},    {max, max - 10, true},    {0, 2'592'000, true},
  };
  const PqxdhInitiation init = initiate(alice(), bob());
  for (const Case& c : cases) {
    proto::InitialMessage m = init.initial_message;
    // The time is changed after the agreement and accept still succeeds inside the window, so one
    // initiation can serve all the cases.
    m.sent_at = c.sent_at;
    auto r = accept(m, c.now);
    if (c.accepted) {
      EXPECT_TRUE(r) << c.sent_at << " at " << c.now;
    } else {
      ASSERT_FALSE(r) << c.sent_at << " at " << c.now;
      EXPECT_EQ(r.error(), CryptoError::Expired);
    }
  }
}

TEST_F(Pqxdh, ChecksComeInOrder) {
  const PqxdhInitiation init = initiate(alice(), bob());
  // Applies a change to a copy of the genuine message, so the cases don't affect one another.
  auto with = [&](auto change) {
    proto::InitialMessage m = init.initial_message;
    change(m);
    return m;
  };
  auto unknown_ids = [](proto::InitialMessage& m) {
    m.signed_prekey_id = 77;
    m.kem_prekey_id = 78;
  };
  struct Case {
    const char* name;
    proto::InitialMessage message;
    CryptoError error;
  };
  // Cases with two faults fix the order: age comes first, then the ciphertext's length, then the
  // pre-key ids, then the sender's identity key. Reordering the checks in accept changes which
  // error is reported here.
  const Case cases[] = {
      {"expired with unknown ids", with([&](auto& m) {
         // The ids are unknown too, but the message is one second over 30 days old, and that is
         // reported.
         unknown_ids(m);
         m.sent_at = kT0 - 2'592'001;
       }),
       CryptoError::Expired},
      {"short ciphertext with unknown ids", with([&](auto& m) {
         // One byte short, 1087 instead of 1088, is reported ahead of the unknown ids.
         unknown_ids(m);
         m.kem_ciphertext.pop_back();
       }),
       CryptoError::MalformedSession},
      {"long ciphertext", with([](auto& m) { m.kem_ciphertext.push_back(0); }),
       CryptoError::MalformedSession},
      {"unknown signed pre-key", with([](auto& m) { m.signed_prekey_id = 9; }),
       CryptoError::UnknownPreKey},
      {"unknown KEM pre-key", with([](auto& m) { m.kem_prekey_id = 9; }),
       CryptoError::UnknownPreKey},
      {"unknown pre-keys and another identity", with([](auto& m) {
         // With known pre-keys a foreign identity key gives Decryption. Here the missing pre-key
         // is noticed first.
         m.kem_prekey_id = 9;
         m.identity_key[0] ^= 1;
       }),
       CryptoError::UnknownPreKey},
      // A low-order ephemeral key (the point 0) makes DH2 all zeros.
      {"low-order ephemeral key", with([](auto& m) { m.ephemeral_key.fill(0); }),
       CryptoError::NonContributory},
  };
  for (const Case& c : cases) {
    auto r = accept(c.message, kT0);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

// The initiator names its own identity key in the message; the responder takes the sending
// device's key from its verified device list and refuses any other.
TEST_F(Pqxdh, RefusesAnIdentityKeyOtherThanTheSendingDevicesOwn) {
  const Party mallory = Party::make("mallory");
  // Mallory agrees with Bob from her own identity key while claiming Alice's device and account.
  PqxdhPeer bob_peer = bob().as_peer();
  auto forged = pqxdh_initiate(mallory.keys.identity_dh_secret.view(), alice().device_id,
                               alice().digest, bob_peer, kT0);
  ASSERT_TRUE(forged);
  // The forged message is well formed and uses Bob's real pre-keys, so the age, length and id
  // checks pass. The identity key is what gives it away.
  auto r = accept(forged->initial_message, kT0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CryptoError::Decryption);

  // Alice's genuine message is refused when the caller expects another device's key.
  const PqxdhInitiation genuine = initiate(alice(), bob());
  auto wrong = pqxdh_accept(bob().keys, bob().digest, alice().digest, alice().device_id,
                            mallory.dh_identity, genuine.initial_message, kT0);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), CryptoError::Decryption);
  // The same message is accepted with the right key expected, so the refusal above was due to the
  // expected key alone.
  EXPECT_TRUE(accept(genuine.initial_message, kT0));
}

TEST_F(Pqxdh, InitiatorRefusesLowOrderPeerKeys) {
  const std::uint64_t now = kT0;
  struct Case {
    const char* name;
    void (*change)(PqxdhPeer&);
  };
  // The initiator runs a Diffie-Hellman with each of these keys. A low-order point makes the
  // result zero whatever the initiator's secret is, so it would add nothing to the agreement and
  // is refused.
  const Case cases[] = {
      {"signed pre-key", [](PqxdhPeer& p) { p.signed_prekey.bytes.fill(0); }},
      {"identity key",
       [](PqxdhPeer& p) { p.identity_dh_key.bytes = {1}; }},  // the point 1 has order 1
  };
  for (const Case& c : cases) {
    PqxdhPeer peer = bob().as_peer();
    c.change(peer);
    auto r = pqxdh_initiate(alice().keys.identity_dh_secret.view(), alice().device_id,
                            alice().digest, peer, now);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), CryptoError::NonContributory) << c.name;
  }
  // ML-KEM packs its coefficients in 12 bits, so bytes of FF decode to 4095, above the modulus
  // 3329. The key is refused before anything is encapsulated to it.
  PqxdhPeer bad_kem = bob().as_peer();
  bad_kem.kem_prekey.bytes.fill(0xFF);  // coefficients past the modulus
  EXPECT_EQ(pqxdh_initiate(alice().keys.identity_dh_secret.view(), alice().device_id,
                           alice().digest, bad_kem, now)
                .error(),
            CryptoError::InvalidPublicKey);
  // The failing source is installed last, so the cases above reach their key checks with working
  // randomness.
  FailingRandomSource failing(1);
  ScopedRandomSource scoped(failing);
  EXPECT_EQ(pqxdh_initiate(alice().keys.identity_dh_secret.view(), alice().device_id,
                           alice().digest, bob().as_peer(), now)
                .error(),
            CryptoError::Rng);
}

TEST_F(Pqxdh, RetainedPreKeysAcceptedUntilPruned) {
  const PqxdhInitiation init = initiate(alice(), bob());
  DeviceKeySet keys = bob().keys;
  const std::uint64_t rotated = kT0 + kPrekeyRotationAge;
  ASSERT_TRUE(rotate_signed_prekey(keys, rotated));
  ASSERT_TRUE(rotate_kem_prekey(keys, rotated));
  // New ids prove that both rotations took place. The acceptance below can then succeed only
  // through the retained lists.
  ASSERT_NE(keys.signed_prekey.id, init.initial_message.signed_prekey_id);
  ASSERT_NE(keys.kem_prekey.id, init.initial_message.kem_prekey_id);
  auto retained = accept(init.initial_message, rotated, keys);
  ASSERT_TRUE(retained);
  EXPECT_EQ(retained->shared_secret, init.shared_secret);

  // At exactly kPrekeyRetention after the rotation the old key is already gone. Just the signed
  // pre-key is pruned here while the KEM pre-key stays retained, so losing one of the two is
  // enough to refuse the message.
  prune_retained_signed_prekeys(keys.retained_signed_prekeys, rotated + kPrekeyRetention);
  // The clock stays at the rotation time, so the refusal is due to the pruned key and not to the
  // message's age.
  auto gone = accept(init.initial_message, rotated, keys);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), CryptoError::UnknownPreKey);
  // The opposite case: the signed pre-key is still current and only the KEM pre-key has been
  // rotated and pruned.
  DeviceKeySet kem_pruned = bob().keys;
  ASSERT_TRUE(rotate_kem_prekey(kem_pruned, rotated));
  prune_retained_kem_prekeys(kem_pruned.retained_kem_prekeys, rotated + kPrekeyRetention);
  EXPECT_EQ(accept(init.initial_message, rotated, kem_pruned).error(), CryptoError::UnknownPreKey);
}

TEST_F(Pqxdh, ForgedKemCiphertextShowsWhenTheFirstMessageOpens) {
  auto pair = agree(alice(), bob());
  // The initiator's first ratchet message carries the initial message with it, so both can be
  // altered and delivered together.
  auto m = ratchet_encrypt(pair.a, testing::text("hello"), kT0);
  ASSERT_TRUE(m);
  m->initial_message->kem_ciphertext[100] ^= 1;
  auto acc = accept(*m->initial_message, kT0);
  ASSERT_TRUE(acc);  // implicit rejection: an unrelated secret
  // Bob's session is built from the altered message and not taken from the agreed pair, whose
  // secret was derived before the change.
  RatchetSession b =
      ratchet_session_new(acc->shared_secret, acc->associated_data, acc->signed_prekey_secret, kT0);
  // The two sides now hold different secrets, and this is the first step where that shows. A
  // caller must not take a successful accept as proof that the sender shares the secret.
  auto opened = ratchet_decrypt(b, *m, bob().lookup());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), CryptoError::Decryption);
}

}  // namespace
}  // namespace vantrel::crypto
