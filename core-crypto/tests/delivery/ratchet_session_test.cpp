/*
 * Checks the stored form of a ratchet session: its exact byte layout, that decoding restores it,
 * which inputs are refused, and what wiping leaves behind. Most tests start from `busy_pair`,
 * which drives two sessions into a state where optional fields are filled. Equality is judged by
 * comparing encodings. `carry_on` adds the behavioural half: it runs one conversation with or
 * without reloads and returns what was sealed and opened, so two runs can be compared entry by
 * entry. That comparison needs equal starting sessions and the same random bytes in both runs.
 */
#include <gtest/gtest.h>

#include "vantrel/crypto/base/random.hpp"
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

class StoredSession : public ::testing::Test {
 protected:
  // Bob's session with every field in use: chains both ways, skipped keys, a KEM step announced
  // and its secret unmixed; Alice's still carries the initial message.
  static SessionPair busy_pair() {
    SessionPair p = testing::agree(alice(), bob());
    std::vector<proto::RatchetMessage> sent;
    for (int i = 0; i < 4; ++i)
      sent.push_back(*ratchet_encrypt(p.a, text("m" + std::to_string(i)), kT0));
    // Bob opens number 3 first, so the keys of 0, 1 and 2 go to his skipped list, and opening also
    // gives him a sending chain. Alice opens no reply here, which is why her initial message stays
    // pending.
    EXPECT_TRUE(ratchet_decrypt(p.b, sent[3], bob().lookup()));
    // A count of 50 makes a KEM step due on the first message of Bob's new chain. That message is
    // then dropped, so the first one Alice opens from him later is number 1, with number 0
    // skipped.
    p.b.messages_since_kem_step = 50;
    EXPECT_TRUE(ratchet_encrypt(p.b, text("announcing"), kT0 + 5));
    return p;
  }

  // The ciphertexts and plaintexts of a fixed continuation under a fixed random source; the
  // sessions go through their stored form between operations when `reload` is set.
  static std::vector<std::string> carry_on(SessionPair p, bool reload) {
    // Seeded anew in each call: the direct and the reloaded run can match only if they draw the
    // same bytes. Declared before `scoped`, the source also outlives it.
    DeterministicRandomSource source(0x77);
    ScopedRandomSource scoped(source);
    std::vector<std::string> out;
    auto again = [&](RatchetSession& s) {
      if (!reload) return;
      auto d = decode_ratchet_session(*encode_ratchet_session(s));
      EXPECT_TRUE(d);
      s = std::move(*d);
    };
    // Appends two entries per message, the ciphertext and then the plaintext, so odd indexes hold
    // plaintexts or "failed". Each side is reloaded just before it acts, so a field lost in
    // storage affects the very next operation.
    auto send = [&](RatchetSession& from, RatchetSession& to, const Party& to_party,
                    std::string body, std::uint64_t now) {
      again(from);
      auto m = ratchet_encrypt(from, text(body), now);
      EXPECT_TRUE(m);
      out.emplace_back(m->ciphertext.begin(), m->ciphertext.end());
      again(to);
      auto opened = ratchet_decrypt(to, *m, to_party.lookup());
      EXPECT_TRUE(opened);
      out.push_back(opened ? as_text(*opened) : "failed");
    };
    for (int round = 0; round < 4; ++round) {
      const std::uint64_t now =
          kT0 + 10 + static_cast<std::uint64_t>(round) * 90'000;  // KEM steps by time
      send(p.b, p.a, alice(), "from bob " + std::to_string(round), now);
      send(p.a, p.b, bob(), "from alice " + std::to_string(round), now);
      send(p.a, p.b, bob(), "and again " + std::to_string(round), now);
    }
    // The final states are compared too, which catches a difference that no message has brought to
    // light yet.
    out.push_back(as_text(to_secret_bytes(stored(p.a))));
    out.push_back(as_text(to_secret_bytes(stored(p.b))));
    return out;
  }
};

TEST_F(StoredSession, NewResponderSessionLayout) {
  SharedSecret32 secret;
  secret.writable()[0] = 0x11;
  Key32 own;
  own.writable()[31] = 0x22;
  const proto::Bytes ad(162, 0xAD);
  const RatchetSession s = ratchet_session_new(secret, ad, own, 300);
  proto::Bytes expect{0x01};
  expect.insert(expect.end(), secret.bytes().begin(), secret.bytes().end());
  expect.insert(expect.end(), own.bytes().begin(), own.bytes().end());
  // The zeros are absent options and zero counts. The associated data's length follows as a
  // varint: 162 = 0x22 + 1 * 128, hence 0xA2 0x01. The 300 at the end of the form is 0x2C + 2 *
  // 128, hence 0xAC 0x02.
  for (std::uint8_t b : {0, 0, 0, 0, 0, 0, 0, 0xA2, 0x01}) expect.push_back(b);
  expect.insert(expect.end(), ad.begin(), ad.end());
  for (std::uint8_t b : {0, 0, 0, 0, 0, 0xAC, 0x02}) expect.push_back(b);
  EXPECT_EQ(stored(s), expect);
}

TEST_F(StoredSession, RoundTripKeepsEveryField) {
  const SessionPair p = busy_pair();
  for (const RatchetSession* s : {&p.a, &p.b}) {
    const auto bytes = stored(*s);
    auto back = decode_ratchet_session(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(stored(*back), bytes);
  }
  // Guards the test itself: an empty field would survive the round trip without proving that its
  // contents are stored.
  EXPECT_TRUE(p.a.pending_initial_message);
  EXPECT_EQ(p.b.skipped_keys.size(), 3u);
  EXPECT_TRUE(p.b.pending_kem_step && p.b.pending_kem_secret && p.b.peer_kem_key &&
              p.b.sending_chain_key);
}

TEST_F(StoredSession, ReloadedSessionsSealAndOpenExactlyAsTheOriginals) {
  const SessionPair p = busy_pair();
  const auto direct = carry_on(p, false);
  const auto reloaded = carry_on(p, true);
  EXPECT_EQ(direct, reloaded);
  // Two runs that failed alike would still compare equal, so the plaintexts are checked as well.
  // Four rounds of three messages give 24 entries, plus the two stored sessions; the bound stops
  // at index 23 and leaves those two out.
  for (std::size_t i = 1; i + 2 < direct.size(); i += 2) EXPECT_NE(direct[i], "failed");
}

TEST_F(StoredSession, ExtraBytesAfterTheLastFieldAreIgnored) {
  const SessionPair p = busy_pair();
  auto bytes = stored(p.b);
  const auto exact = bytes;
  bytes.insert(bytes.end(), {0xFF, 0x02, 0x00});
  auto back = decode_ratchet_session(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(stored(*back), exact);
}

TEST_F(StoredSession, MalformedFormsAreRefused) {
  const SessionPair p = busy_pair();
  const auto good = stored(p.b);
  auto changed = [&](std::size_t at, std::uint8_t value) {
    auto b = good;
    b[at] = value;
    return b;
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  const std::vector<Case> cases = {
      {"empty", {}},
      {"format byte 0", changed(0, 0x00)},
      {"format byte 2", changed(0, 0x02)},
      {"option tag 2 for the peer ratchet key", changed(65, 0x02)},
      {"a six-byte send count",
       [&] {
         // Replace the session of a fresh responder's counts with an overlong varint.
         auto b = stored(ratchet_session_new(SharedSecret32(), proto::Bytes(162), Key32(), 1));
         b.erase(b.begin() + 68);
         // These six bytes encode zero, a value that fits, so the refusal can come only from the
         // length of the encoding.
         const std::uint8_t overlong[] = {0x80, 0x80, 0x80, 0x80, 0x80, 0x00};
         b.insert(b.begin() + 68, std::begin(overlong), std::end(overlong));
         return b;
       }()},
      {"a u32 count too large",
       [&] {
         auto b = stored(ratchet_session_new(SharedSecret32(), proto::Bytes(162), Key32(), 1));
         b.erase(b.begin() + 68);
         // The first four bytes give 2^28 - 1 and the last adds 0x10 << 28 = 2^32, which is past
         // the u32 range. With 0x0F as the last byte the value would be exactly the largest u32.
         const std::uint8_t large[] = {0xFF, 0xFF, 0xFF, 0xFF, 0x10};
         b.insert(b.begin() + 68, std::begin(large), std::end(large));
         return b;
       }()},
      {"associated data longer than the input",
       [&] {
         auto b = stored(ratchet_session_new(SharedSecret32(), proto::Bytes(162), Key32(), 1));
         b[72] = 0xFF;  // the length varint's second byte: 16,290 bytes announced
         return b;
       }()},
  };
  for (const Case& c : cases) {
    auto r = decode_ratchet_session(c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), CryptoError::MalformedSession) << c.name;
  }
  // Every proper prefix ends inside a field.
  for (std::size_t n = 0; n < good.size(); ++n) {
    EXPECT_EQ(decode_ratchet_session(ByteView(good).first(n)).error(),
              CryptoError::MalformedSession)
        << n;
  }
}

TEST_F(StoredSession, AtMostTwoThousandSkippedKeys) {
  RatchetSession s = ratchet_session_new(SharedSecret32(), proto::Bytes(162), Key32(), 1);
  for (std::uint32_t i = 0; i < kMaxSkippedKeys; ++i)
    s.skipped_keys.push_back(SkippedKey{{}, i, Key32()});
  auto full = decode_ratchet_session(stored(s));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->skipped_keys.size(), kMaxSkippedKeys);
  // Encoding still accepts the 2,001st key; the limit is enforced when the form is decoded.
  s.skipped_keys.push_back(SkippedKey{{}, 2000, Key32()});
  EXPECT_EQ(decode_ratchet_session(stored(s)).error(), CryptoError::MalformedSession);
}

// The public ratchet key a session keeps beside its secret is not stored; it must match the
// secret after a new session, a DH ratchet step and a reload, since every header carries it.
TEST_F(StoredSession, KeptRatchetPublicKeyFollowsTheSecret) {
  SessionPair p = busy_pair();
  // Comparing stored forms cannot reveal a stale public key, because it is not part of them, so it
  // is derived again from the secret here.
  auto matches = [](const RatchetSession& s) {
    return s.own_ratchet_public == x25519_public_key(s.own_ratchet_secret);
  };
  EXPECT_TRUE(matches(p.a));  // as made by the agreement
  EXPECT_TRUE(matches(p.b));  // after a DH ratchet step
  auto m = ratchet_encrypt(p.b, text("x"), kT0 + 6);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->header.ratchet_key, x25519_public_key(p.b.own_ratchet_secret));
  auto reloaded = decode_ratchet_session(stored(p.b));
  ASSERT_TRUE(reloaded);
  EXPECT_TRUE(matches(*reloaded));
  EXPECT_EQ(stored(*reloaded), stored(p.b));
}

TEST_F(StoredSession, WipeLeavesNothing) {
  SessionPair p = busy_pair();
  wipe_ratchet_session(p.b);
  EXPECT_EQ(stored(p.b), stored(RatchetSession{}));
  // A cleared vector would encode the same as a fresh one while keeping its buffer; zero capacity
  // shows that the buffers were given up too.
  EXPECT_EQ(p.b.skipped_keys.capacity(), 0u);
  EXPECT_EQ(p.b.associated_data.capacity(), 0u);
  EXPECT_TRUE(std::all_of(p.b.root_key.bytes().begin(), p.b.root_key.bytes().end(),
                          [](auto b) { return b == 0; }));
}

}  // namespace
}  // namespace vantrel::crypto
