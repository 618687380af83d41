/*
 * Exercises the message ratchet between two sessions made by one agreement, Alice starting and Bob
 * responding. The key derivations are recomputed by hand; after that, tests seal on one side, open
 * on the other and look at the session state for skipped keys, limits, KEM steps and failures.
 * `refused` carries the central rule for opening: a message that fails must leave the receiver's
 * stored form unchanged. Many tests depend on direction changes, since a party begins a new
 * sending chain after opening a message from the peer's new chain. The last test mixes all of this
 * in a long, repeatable random conversation.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <deque>
#include <random>

#include "vantrel/crypto/base/random.hpp"
#include "vantrel/crypto/primitives/hkdf.hpp"
#include "vantrel/testing/ratchet_parties.hpp"

namespace vantrel::crypto {
namespace {

using testing::alice;
using testing::as_text;
using testing::bob;
using testing::kT0;
using testing::Party;
using testing::SessionPair;
using testing::stored;
using testing::text;

class Ratchet : public ::testing::Test {
 protected:
  static SessionPair pair(std::uint64_t now = kT0) { return testing::agree(alice(), bob(), now); }

  // Sealing advances the sending chain even if the result is discarded, so tests call this and
  // drop the message to simulate loss.
  static proto::RatchetMessage seal(RatchetSession& s, std::string_view body,
                                    std::uint64_t now = kT0) {
    auto m = ratchet_encrypt(s, text(body), now);
    EXPECT_TRUE(m) << crypto_error_name(m.error());
    return std::move(*m);
  }
  // Returns an empty string on failure instead of dereferencing the error, so the caller's
  // comparison fails as well and the test can go on.
  static std::string open(RatchetSession& s, const proto::RatchetMessage& m, const Party& own) {
    auto p = ratchet_decrypt(s, m, own.lookup());
    EXPECT_TRUE(p) << crypto_error_name(p.error());
    return p ? as_text(*p) : std::string();
  }
  // Opening fails with `error` and leaves the session byte for byte as it was.
  static void refused(RatchetSession& s, const proto::RatchetMessage& m, const Party& own,
                      CryptoError error) {
    // The encoding is taken before the attempt because decryption works on the session in place.
    // Comparing error names rather than values makes a mismatch readable in the test output.
    const auto before = stored(s);
    auto p = ratchet_decrypt(s, m, own.lookup());
    ASSERT_FALSE(p);
    EXPECT_EQ(crypto_error_name(p.error()), crypto_error_name(error));
    EXPECT_EQ(stored(s), before);
  }
  // One message each way, so that both sides have stepped.
  static void round_trip(SessionPair& p, std::uint64_t now = kT0) {
    // The order matters: Bob may be unable to send until he has opened "ping". Once Alice has
    // opened "pong", her next message is number 0 of a new chain.
    EXPECT_EQ(open(p.b, seal(p.a, "ping", now), bob()), "ping");
    EXPECT_EQ(open(p.a, seal(p.b, "pong", now), alice()), "pong");
  }
};

TEST_F(Ratchet, KeyDerivationsFollowTheirDefinitions) {
  Key32 chain;
  for (std::uint8_t i = 0; i < 32; ++i) chain[i] = i;
  // Both outputs are HMAC-SHA256 under the same chain key and differ only in the one-byte input: 1
  // gives the message key seed, 2 the next chain key.
  const ChainStep step = ratchet_chain_step(chain);
  std::uint8_t expect[32];
  const std::uint8_t one = 1, two = 2;
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, chain.data(), 32);
  crypto_auth_hmacsha256_update(&st, &one, 1);
  crypto_auth_hmacsha256_final(&st, expect);
  EXPECT_TRUE(std::equal(expect, expect + 32, step.message_key_seed.data()));
  crypto_auth_hmacsha256_init(&st, chain.data(), 32);
  crypto_auth_hmacsha256_update(&st, &two, 1);
  crypto_auth_hmacsha256_final(&st, expect);
  EXPECT_TRUE(std::equal(expect, expect + 32, step.next_chain_key.data()));

  // The message key: HKDF-SHA256 with an empty salt, T(1) || T(2) cut to 56 bytes.
  auto mk = ratchet_message_key(step.message_key_seed);
  ASSERT_TRUE(mk);
  const std::uint8_t zero_key[32] = {};
  std::uint8_t prk[32], t1[32], t2[32];
  // HKDF written out with plain HMAC calls, so the result does not depend on the library's own
  // HKDF. Extract gives `prk`; then T(1) = HMAC(prk, info || 1) and T(2) = HMAC(prk, T(1) || info
  // || 2).
  crypto_auth_hmacsha256_init(&st, zero_key, 32);
  crypto_auth_hmacsha256_update(&st, step.message_key_seed.data(), 32);
  crypto_auth_hmacsha256_final(&st, prk);
  const std::string info = "vantrel/v1/ratchet/mk";
  crypto_auth_hmacsha256_init(&st, prk, 32);
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const std::uint8_t*>(info.data()),
                                info.size());
  crypto_auth_hmacsha256_update(&st, &one, 1);
  crypto_auth_hmacsha256_final(&st, t1);
  crypto_auth_hmacsha256_init(&st, prk, 32);
  crypto_auth_hmacsha256_update(&st, t1, 32);
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const std::uint8_t*>(info.data()),
                                info.size());
  crypto_auth_hmacsha256_update(&st, &two, 1);
  crypto_auth_hmacsha256_final(&st, t2);
  // Of the 56 bytes, T(1) is the 32-byte key and the first 24 bytes of T(2) are the nonce; the
  // last 8 bytes of T(2) go unused.
  EXPECT_TRUE(std::equal(t1, t1 + 32, mk->key.data()));
  EXPECT_TRUE(std::equal(t2, t2 + 24, mk->nonce.data()));

  // Root and post-quantum steps: HKDF-SHA256 keyed by the root key, with their labels.
  auto root = ratchet_root_step(chain, step.next_chain_key);
  ASSERT_TRUE(root);
  std::array<std::uint8_t, 64> okm{};
  ASSERT_TRUE(hkdf_sha256_into(ByteView(chain), step.next_chain_key,
                               proto::as_bytes("vantrel/v1/ratchet/rk"), okm));
  EXPECT_TRUE(std::equal(okm.begin(), okm.begin() + 32, root->root_key.data()));
  EXPECT_TRUE(std::equal(okm.begin() + 32, okm.end(), root->chain_key.data()));
  auto pq = ratchet_pq_step(chain, step.next_chain_key);
  ASSERT_TRUE(pq);
  // Both steps get the same key and input here, so only the label keeps the new root keys apart.
  EXPECT_FALSE(*pq == root->root_key);
  EXPECT_EQ(*pq, *hkdf_sha256_32(ByteView(chain), step.next_chain_key,
                                 proto::as_bytes("vantrel/v1/ratchet/pq")));
}

TEST_F(Ratchet, HeaderAssociatedDataIsTheSessionsThenTheEncodedPair) {
  proto::RatchetHeader h;
  h.ratchet_key.fill(7);
  h.previous_chain_length = 3;
  h.message_number = 200;
  const proto::Bytes session_ad(162, 0xAA);
  auto ad = ratchet_header_ad(session_ad, std::nullopt, h);
  ASSERT_TRUE(ad);
  // After the session's 162 bytes come the tag for the initial message, the 32-byte ratchet key at
  // 163 to 194, the previous chain length in one byte, the message number in two and the KEM
  // step's tag, 199 in all. For 200 the low seven bits are 0x48, which the continuation bit turns
  // into 0xC8, and 0x01 carries the remaining 128.
  ASSERT_EQ(ad->size(), 162u + 1 + 32 + 1 + 2 + 1);
  EXPECT_EQ((*ad)[162], 0x00);  // no initial message
  EXPECT_EQ((*ad)[195], 0x03);
  EXPECT_EQ((*ad)[196], 0xC8);  // 200 as a varint
  EXPECT_EQ((*ad)[197], 0x01);
  EXPECT_EQ(ad->back(), 0x00);  // no KEM step
}

TEST_F(Ratchet, FreshResponderSendsOnlyAfterItsFirstOpen) {
  SessionPair p = pair();
  EXPECT_FALSE(ratchet_can_send(p.b));
  // A responder has no sending chain until it has opened something, so sealing reports an error
  // instead of producing a message.
  EXPECT_EQ(ratchet_encrypt(p.b, text("too early"), kT0).error(), CryptoError::SessionNotReady);
  EXPECT_TRUE(ratchet_can_send(p.a));
  EXPECT_EQ(open(p.b, seal(p.a, "hello"), bob()), "hello");
  EXPECT_TRUE(ratchet_can_send(p.b));
  EXPECT_EQ(open(p.a, seal(p.b, "hi"), alice()), "hi");
}

TEST_F(Ratchet, InitialMessageTravelsUntilAReplyOpens) {
  SessionPair p = pair();
  EXPECT_TRUE(ratchet_has_pending_initial(p.a));
  const proto::RatchetMessage m1 = seal(p.a, "one");
  const proto::RatchetMessage m2 = seal(p.a, "two");
  ASSERT_TRUE(m1.initial_message && m2.initial_message);
  EXPECT_EQ(*m1.initial_message, *m2.initial_message);
  EXPECT_EQ(open(p.b, m2, bob()), "two");
  EXPECT_EQ(open(p.b, m1, bob()), "one");  // from its skipped key
  const proto::RatchetMessage r1 = seal(p.b, "r1");
  const proto::RatchetMessage r2 = seal(p.b, "r2");
  EXPECT_FALSE(r1.initial_message);
  // Bob's replies exist by now but Alice has opened neither, and opening is what ends the
  // repetition, not the sending of a reply.
  EXPECT_TRUE(seal(p.a, "still").initial_message);
  EXPECT_EQ(open(p.a, r2, alice()), "r2");
  EXPECT_FALSE(ratchet_has_pending_initial(p.a));
  EXPECT_FALSE(seal(p.a, "after").initial_message);
  EXPECT_EQ(open(p.a, r1, alice()), "r1");
}

TEST_F(Ratchet, ReverseOrderAndReplays) {
  SessionPair p = pair();
  std::vector<proto::RatchetMessage> chain;
  for (int i = 0; i < 6; ++i) chain.push_back(seal(p.a, "m" + std::to_string(i)));
  // Opening number 5 first stores the keys of 0 to 4, and each later open uses up one of them,
  // which leaves the list empty.
  for (int i = 5; i >= 0; --i) EXPECT_EQ(open(p.b, chain[i], bob()), "m" + std::to_string(i));
  EXPECT_TRUE(p.b.skipped_keys.empty());
  // A second delivery within the current receiving chain is a duplicate.
  refused(p.b, chain[5], bob(), CryptoError::Duplicate);
  refused(p.b, chain[0], bob(), CryptoError::Duplicate);

  // Once Bob's receiving chain has moved on, a replay of the old chain fails to open.
  EXPECT_EQ(open(p.a, seal(p.b, "reply"), alice()), "reply");
  EXPECT_EQ(open(p.b, seal(p.a, "next chain"), bob()), "next chain");
  // This message carries a ratchet key that is no longer Bob's current one for Alice, so it cannot
  // be recognised as a duplicate and fails as an undecryptable message instead.
  refused(p.b, chain[2], bob(), CryptoError::Decryption);
}

TEST_F(Ratchet, TamperingFailsAndChangesNothing) {
  SessionPair p = pair();
  // The cases below alter copies of this one message against a Bob who has opened nothing. Because
  // each refusal must leave him unchanged, their order does not matter, and the untouched original
  // still opens at the end.
  const proto::RatchetMessage m = seal(p.a, "payload");
  struct Case {
    const char* name;
    void (*change)(proto::RatchetMessage&);
    CryptoError error;
  };
  const Case cases[] = {
      {"15-byte ciphertext", [](proto::RatchetMessage& x) { x.ciphertext.resize(15); },
       CryptoError::Decryption},
      {"empty ciphertext", [](proto::RatchetMessage& x) { x.ciphertext.clear(); },
       CryptoError::Decryption},
      {"ciphertext byte", [](proto::RatchetMessage& x) { x.ciphertext[0] ^= 1; },
       CryptoError::Decryption},
      {"tag byte", [](proto::RatchetMessage& x) { x.ciphertext.back() ^= 1; },
       CryptoError::Decryption},
      {"previous chain length",
       [](proto::RatchetMessage& x) { x.header.previous_chain_length = 1; },
       CryptoError::Decryption},
      {"initial message dropped", [](proto::RatchetMessage& x) { x.initial_message.reset(); },
       CryptoError::Decryption},
      {"initial message time", [](proto::RatchetMessage& x) { x.initial_message->sent_at += 1; },
       CryptoError::Decryption},
      {"ratchet key (low order)", [](proto::RatchetMessage& x) { x.header.ratchet_key.fill(0); },
       CryptoError::NonContributory},
      {"message number past the skip limit",
       [](proto::RatchetMessage& x) { x.header.message_number = 1001; },
       CryptoError::TooManySkipped},
      {"KEM step of 1,087 bytes",
       [](proto::RatchetMessage& x) {
         x.header.kem_step = proto::KemStep{1, proto::Bytes(1087, 0)};
       },
       CryptoError::MalformedSession},
      {"KEM step to an unknown pre-key",
       [](proto::RatchetMessage& x) {
         x.header.kem_step = proto::KemStep{99, proto::Bytes(1088, 0)};
       },
       CryptoError::UnknownPreKey},
      {"KEM step added",
       [](proto::RatchetMessage& x) {
         // Length and pre-key id are both acceptable this time, so the two checks above let the
         // step through and the change shows only when the ciphertext fails to open.
         x.header.kem_step = proto::KemStep{1, proto::Bytes(1088, 0)};
       },
       CryptoError::Decryption},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    proto::RatchetMessage bad = m;
    c.change(bad);
    refused(p.b, bad, bob(), c.error);
  }
  EXPECT_EQ(open(p.b, m, bob()), "payload");
}

// A header that runs exactly 1,000 messages ahead opens; 1,001 fails and changes nothing. The
// same for the previous chain's length at a DH ratchet step.
TEST_F(Ratchet, SkipLimitOfOneThousand) {
  for (std::uint32_t ahead : {1000u, 1001u}) {
    SCOPED_TRACE(ahead);
    SessionPair p = pair();
    std::vector<proto::RatchetMessage> chain;
    // The bound is inclusive: `ahead + 1` messages are sealed, and the last one has the number
    // `ahead`. Opening it first means skipping 0 to `ahead - 1`, that is, `ahead` keys.
    for (std::uint32_t i = 0; i <= ahead; ++i) chain.push_back(seal(p.a, "m" + std::to_string(i)));
    if (ahead == 1000) {
      EXPECT_EQ(open(p.b, chain[ahead], bob()), "m1000");
      EXPECT_EQ(p.b.skipped_keys.size(), 1000u);
      EXPECT_EQ(open(p.b, chain[0], bob()), "m0");
    } else {
      refused(p.b, chain[ahead], bob(), CryptoError::TooManySkipped);
      // After the refusal Bob can still jump 1,000 ahead, so the failed attempt used up none of
      // his allowance.
      EXPECT_EQ(open(p.b, chain[ahead - 1], bob()), "m1000");
    }
  }
  for (std::uint32_t previous : {1001u, 1002u}) {
    SCOPED_TRACE(previous);
    SessionPair p = pair();
    EXPECT_EQ(open(p.b, seal(p.a, "first"), bob()), "first");  // Bob's receive count is 1
    // With "first" this makes `previous` messages in Alice's old chain, of which Bob has opened
    // one. At the next step he must store the rest: 1,001 - 1 = 1,000 keys are allowed, 1,002 - 1
    // = 1,001 are not.
    for (std::uint32_t i = 1; i < previous; ++i) seal(p.a, "lost");
    EXPECT_EQ(open(p.a, seal(p.b, "reply"), alice()), "reply");
    const proto::RatchetMessage next = seal(p.a, "next chain");
    ASSERT_EQ(next.header.previous_chain_length, previous);
    if (previous == 1001) {
      EXPECT_EQ(open(p.b, next, bob()), "next chain");
      EXPECT_EQ(p.b.skipped_keys.size(), 1000u);
    } else {
      refused(p.b, next, bob(), CryptoError::TooManySkipped);
    }
  }
}

TEST_F(Ratchet, SkippedListKeepsTheNewestTwoThousand) {
  SessionPair p = pair();
  std::vector<proto::RatchetMessage> chain;
  for (int i = 0; i <= 3002; ++i) chain.push_back(seal(p.a, "m" + std::to_string(i)));
  // Each jump skips exactly 1,000 keys, the most one message may: 0 to 999 here, then 1,001 to
  // 2,000, then 2,002 to 3,001. The third batch would bring the list to 3,000, so the oldest 1,000
  // are dropped and 1,001 becomes the front.
  EXPECT_EQ(open(p.b, chain[1000], bob()), "m1000");
  EXPECT_EQ(open(p.b, chain[2001], bob()), "m2001");
  EXPECT_EQ(p.b.skipped_keys.size(), 2000u);
  EXPECT_EQ(open(p.b, chain[3002], bob()), "m3002");
  ASSERT_EQ(p.b.skipped_keys.size(), 2000u);
  EXPECT_EQ(p.b.skipped_keys.front().message_number, 1001u);  // the oldest thousand went
  // Number 999 was never opened, but its key has been dropped. It lies behind the receive count
  // with no stored key, which looks the same as a message delivered twice.
  refused(p.b, chain[999], bob(), CryptoError::Duplicate);
  EXPECT_EQ(open(p.b, chain[1001], bob()), "m1001");
  EXPECT_EQ(p.b.skipped_keys.size(), 1999u);
}

TEST_F(Ratchet, SendCountCannotPassTheLargestValue) {
  SessionPair p = pair();
  round_trip(p);
  // Bob must already be on Alice's new chain before the counts are overwritten. Otherwise his next
  // open would be a ratchet step and would not simply continue from the altered receive count.
  EXPECT_EQ(open(p.b, seal(p.a, "same chain from here"), bob()), "same chain from here");
  // Both counts are moved together, so Bob sees no gap to skip. The message gets number UINT32_MAX
  // - 1 and raises the send count to UINT32_MAX, at which sealing is refused.
  p.a.send_count = UINT32_MAX - 1;
  p.b.receive_count = UINT32_MAX - 1;
  EXPECT_EQ(open(p.b, seal(p.a, "last"), bob()), "last");
  const Key32 chain_before = *p.a.sending_chain_key;
  EXPECT_EQ(ratchet_encrypt(p.a, text("one too many"), kT0).error(), CryptoError::TooManySkipped);
  EXPECT_EQ(p.a.send_count, UINT32_MAX);
  // Unlike a refused open, this failure does change the session: the chain key moves on while the
  // count stays at its largest value.
  EXPECT_FALSE(*p.a.sending_chain_key == chain_before);  // the chain advanced
}

// A KEM step starts on the first message of a sending chain once more than 49 messages were
// sealed since the last one or a day has passed, and never while one is announced or unmixed.
TEST_F(Ratchet, KemStepCadence) {
  struct Case {
    const char* name;
    std::uint32_t sealed_before;  // messages Alice seals in her first chain
    std::uint64_t pause;          // seconds before her next chain starts
    bool starts;
  };
  const Case cases[] = {
      {"49 sealed: the 50th message does not start one", 49, 0, false},
      {"50 sealed: the next chain's first message does", 50, 0, true},
      {"a day less a second", 1, 86'399, false},
      {"a day", 1, 86'400, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionPair p = pair();
    // Bob opens only the first of these; the rest are lost. The later ones are sealed ten days on
    // to show that elapsed time alone starts no step in the middle of a chain.
    for (std::uint32_t i = 0; i < c.sealed_before; ++i) {
      // Within a chain there is never a step, however long the pause.
      const proto::RatchetMessage m = seal(p.a, "x", i == 0 ? kT0 : kT0 + 10 * 86'400);
      EXPECT_FALSE(m.header.kem_step);
      if (i == 0) {
        EXPECT_EQ(open(p.b, m, bob()), "x");
      }
    }
    // Opening a reply ends Alice's first chain, so the message sealed next is number 0 of a new
    // one. In the first case it is the 50th overall, with 49 sealed before it, which is not yet
    // enough.
    EXPECT_EQ(open(p.a, seal(p.b, "reply"), alice()), "reply");
    const proto::RatchetMessage first = seal(p.a, "first of chain", kT0 + c.pause);
    EXPECT_EQ(first.header.kem_step.has_value(), c.starts);
    if (c.starts) {
      EXPECT_EQ(first.header.kem_step->kem_key_id, bob().keys.kem_prekey.id);
      EXPECT_EQ(first.header.kem_step->ciphertext.size(), 1088u);
      // The count restarts at 1, not 0, because the message that announces the step is itself
      // counted.
      EXPECT_EQ(p.a.messages_since_kem_step, 1u);
      EXPECT_EQ(p.a.last_kem_step_at, kT0 + c.pause);
      // Every message of the chain repeats the announcement.
      EXPECT_EQ(seal(p.a, "second", kT0 + c.pause).header.kem_step, first.header.kem_step);
    }
    // Both roots agree afterwards, in both directions.
    EXPECT_EQ(open(p.b, first, bob()), "first of chain");
    // If only one side mixed the KEM secret, or mixed it at another point, the roots would part
    // and a later open would fail. Two round trips take both sides through further ratchet steps
    // after the announcement.
    round_trip(p, kT0 + c.pause);
    round_trip(p, kT0 + c.pause);
  }

  // The conditions on the state itself.
  SessionPair p = pair();
  round_trip(p);
  p.a.messages_since_kem_step = 100;
  // This state meets every condition for a step. Each case below copies it and spoils one
  // condition, so a step that fails to start can be put down to that condition alone.
  RatchetSession due = p.a;
  ASSERT_EQ(due.send_count, 0u);
  struct StateCase {
    const char* name;
    void (*change)(RatchetSession&);
  };
  const StateCase blocked[] = {
      {"not the first message of its chain", [](RatchetSession& s) { s.send_count = 1; }},
      {"a step still announced",
       [](RatchetSession& s) {
         s.pending_kem_step = SessionKemStep{5, SecretBytes(1088, 1)};
       }},
      {"a secret not yet mixed",
       [](RatchetSession& s) { s.pending_kem_secret = SharedSecret32(); }},
      {"no peer KEM key", [](RatchetSession& s) { s.peer_kem_key.reset(); }},
  };
  for (const StateCase& c : blocked) {
    SCOPED_TRACE(c.name);
    RatchetSession s = due;
    c.change(s);
    const auto announced = s.pending_kem_step;
    // Ten days on, both the message count and the elapsed time would call for a step, so neither
    // can be what holds it back.
    auto m = ratchet_encrypt(s, text("x"), kT0 + 10 * 86'400);
    ASSERT_TRUE(m);
    // 101 means the count went on from 100; a started step would have set it to 1. A header may
    // carry a KEM step here only by repeating the one already announced.
    EXPECT_EQ(s.messages_since_kem_step, 101u);
    EXPECT_EQ(m->header.kem_step.has_value(), announced.has_value());
  }
  // The control: the same state with nothing spoiled does start a step, on the message count
  // alone.
  RatchetSession s = due;
  EXPECT_TRUE(ratchet_encrypt(s, text("x"), kT0)->header.kem_step);

  // A peer KEM key that is not a valid key fails the seal; the session is left as it was.
  for (auto [bytes, error] : {std::pair{SecretBytes(1183, 0), CryptoError::InvalidLength},
                              std::pair{SecretBytes(1184, 0xFF), CryptoError::InvalidPublicKey}}) {
    RatchetSession bad = due;
    bad.peer_kem_key->key = bytes;
    const auto before = stored(bad);
    auto r = ratchet_encrypt(bad, text("x"), kT0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), error);
    EXPECT_EQ(stored(bad), before);
  }
}

TEST_F(Ratchet, KemStepToARetainedPreKeyOpensUntilPruned) {
  SessionPair p = pair();
  round_trip(p);
  // Alice's first message of her new chain announces a step to Bob's KEM pre-key 1.
  p.a.messages_since_kem_step = 50;
  const proto::RatchetMessage stepped = seal(p.a, "stepped");
  ASSERT_TRUE(stepped.header.kem_step);

  const std::uint64_t rotated = kT0 + kPrekeyRotationAge;
  Party bob_rotated{bob().keys, bob().digest, bob().device_id, bob().dh_identity};
  ASSERT_TRUE(rotate_kem_prekey(bob_rotated.keys, rotated));
  ASSERT_NE(bob_rotated.keys.kem_prekey.id, stepped.header.kem_step->kem_key_id);
  // A copy opens the message, so that `p.b` stays as it was and can be offered the same message
  // again once the old pre-key is gone.
  RatchetSession retained = p.b;
  EXPECT_EQ(open(retained, stepped, bob_rotated), "stepped");
  EXPECT_EQ(open(p.a, seal(retained, "after"), alice()), "after");

  // At the end of the retention period the old pre-key is removed. Session and message are
  // unchanged, so the pruned key is the only reason for the refusal.
  prune_retained_kem_prekeys(bob_rotated.keys.retained_kem_prekeys, rotated + kPrekeyRetention);
  refused(p.b, stepped, bob_rotated, CryptoError::UnknownPreKey);
}

TEST_F(Ratchet, RandomFailureChangesNothing) {
  SessionPair p = pair();
  // Sealed while random bytes are still to be had, so that the failure below belongs to Bob's
  // open, which needs a fresh ratchet key for his own sending chain.
  const proto::RatchetMessage m = seal(p.a, "needs a fresh ratchet key");
  FailingRandomSource failing;
  ScopedRandomSource scoped(failing);
  refused(p.b, m, bob(), CryptoError::Rng);
  EXPECT_EQ(ratchet_session_start(SharedSecret32(), proto::Bytes(162), *m.initial_message,
                                  m.header.ratchet_key, 1,
                                  bob().keys.kem_prekey.key_pair.public_key().bytes, kT0)
                .error(),
            CryptoError::Rng);
}

// Two sessions talk for thousands of messages with reordering, loss, replays and frequent changes
// of direction; time passes so that both kinds of KEM step happen. Every delivered message
// opens exactly once; every replay fails and leaves the receiver's session unchanged.
TEST_F(Ratchet, RandomisedConversation) {
  SessionPair p = pair();
  DeterministicRandomSource source(0x5A);
  ScopedRandomSource scoped(source);
  // A second generator drives the schedule, apart from the one that supplies key material. Both
  // seeds are fixed, so a failing run can be repeated.
  std::mt19937_64 rng(20261219);
  struct InFlight {
    proto::RatchetMessage message;
    std::string body;
  };
  std::deque<InFlight> to_b, to_a;
  std::vector<InFlight> opened_by_b, opened_by_a;
  std::uint64_t now = kT0;
  int sent = 0, delivered = 0, lost = 0, replays = 0, chains = 0, kem_steps = 0;
  auto deliver = [&](std::deque<InFlight>& queue, RatchetSession& s, const Party& own,
                     std::vector<InFlight>& opened) {
    // Mostly the oldest message, sometimes any other in flight.
    const std::size_t i = rng() % 4 == 0 ? rng() % queue.size() : 0;
    InFlight f = std::move(queue[i]);
    // The message leaves the queue before it is lost or opened, so each call shortens the queue
    // and the draining loops at the end finish even when an open fails.
    queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(i));
    if (rng() % 25 == 0) {
      ++lost;
      return;
    }
    ASSERT_EQ(open(s, f.message, own), f.body);
    ++delivered;
    opened.push_back(std::move(f));
  };
  auto replay = [&](RatchetSession& s, const Party& own, const std::vector<InFlight>& opened) {
    if (opened.empty()) return;
    const InFlight& f = opened[rng() % opened.size()];
    const auto before = stored(s);
    // The kind of error is left open, because it depends on whether the receiver is still on the
    // chain the message came from: a duplicate if so, a failed decryption if not.
    EXPECT_FALSE(ratchet_decrypt(s, f.message, own.lookup()));
    EXPECT_EQ(stored(s), before);
    ++replays;
  };
  auto burst = [&](RatchetSession& from, std::deque<InFlight>& queue, char who) {
    const int n = 1 + static_cast<int>(rng() % 3);
    for (int k = 0; k < n; ++k, ++sent) {
      // The running number makes each body unique, such as "a12" for Alice, so opening the wrong
      // message cannot pass for the right one.
      std::string body = who + std::to_string(sent);
      queue.push_back({seal(from, body, now), body});
      const proto::RatchetHeader& h = queue.back().message.header;
      // Number 0 occurs once per chain, while a KEM step is repeated through its whole chain.
      // Counting only here keeps one step from being counted several times.
      if (h.message_number == 0) {
        ++chains;
        if (h.kem_step) ++kem_steps;
      }
    }
  };
  auto deliver_some = [&](std::deque<InFlight>& queue, RatchetSession& s, const Party& own,
                          std::vector<InFlight>& opened) {
    for (int n = 1 + static_cast<int>(rng() % 3); n > 0 && !queue.empty(); --n)
      deliver(queue, s, own, opened);
  };
  while (sent < 4000) {
    now += rng() % 4000;  // about a day every 40 actions
    switch (rng() % 7) {
      case 0:
        burst(p.a, to_b, 'a');
        break;
      case 1:
        // Bob cannot send until he has opened a first message, so early in the run this action may
        // do nothing.
        if (ratchet_can_send(p.b)) burst(p.b, to_a, 'b');
        break;
      case 2:
      case 3:
        deliver_some(to_b, p.b, bob(), opened_by_b);
        break;
      case 4:
      case 5:
        deliver_some(to_a, p.a, alice(), opened_by_a);
        break;
      case 6:
        if (rng() % 2 == 0) {
          replay(p.b, bob(), opened_by_b);
        } else {
          replay(p.a, alice(), opened_by_a);
        }
        break;
    }
    // An ASSERT inside a lambda returns from that lambda only, so the loop has to look for the
    // failure itself and stop.
    if (::testing::Test::HasFatalFailure()) return;
  }
  while (!to_b.empty()) deliver(to_b, p.b, bob(), opened_by_b);
  while (!to_a.empty()) deliver(to_a, p.a, alice(), opened_by_a);
  // With both queues drained, each sent message was either delivered or lost; replays are counted
  // apart. The lower bounds that follow make sure the random schedule really produced replays,
  // direction changes and KEM steps in quantity.
  EXPECT_EQ(delivered + lost, sent);
  EXPECT_GT(replays, 500);
  EXPECT_GT(chains, 300);
  EXPECT_GT(kem_steps, 100);
  EXPECT_LE(p.a.skipped_keys.size(), kMaxSkippedKeys);
  EXPECT_LE(p.b.skipped_keys.size(), kMaxSkippedKeys);
}

}  // namespace
}  // namespace vantrel::crypto
