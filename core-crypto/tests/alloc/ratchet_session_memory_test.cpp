// Ratchet sessions leave no key in released memory: a stored session refused half-way, a session
// dropped, and the working copy of an open that fails. The memory probe reports the blocks (of
// at least kSessionThreshold bytes, allocated while it was active) released with a non-zero byte.

#include <gtest/gtest.h>

#include "vantrel/crypto/delivery/ratchet.hpp"
#include "vantrel/testing/alloc_probe.hpp"
#include "vantrel/testing/ratchet_parties.hpp"

namespace vantrel::crypto {
namespace {

using ::vantrel::testing::AllocProbe;
using ::vantrel::testing::kT0;
using ::vantrel::testing::Party;

// The associated data (162 bytes) and the skipped list are above it; bookkeeping blocks are not.
constexpr std::size_t kSessionThreshold = 128;

// Bob's session with skipped keys, and the stored form of it.
struct Busy {
  Party alice = Party::make("alice");
  Party bob = Party::make("bob");
  testing::SessionPair p = testing::agree(alice, bob);
  proto::RatchetMessage later;
  Busy() {
    for (int i = 0; i < 40; ++i) (void)ratchet_encrypt(p.a, testing::text("x"), kT0);
    later = ratchet_encrypt(p.a, testing::text("x"), kT0).value();
    EXPECT_TRUE(ratchet_decrypt(p.b, later, bob.lookup()));
  }
};

TEST(RatchetSessionWipe, StoredSessionRefusedHalfWayIsWiped) {
  Busy busy;
  const SecretBytes stored = encode_ratchet_session(busy.p.b).value();
  ASSERT_EQ(busy.p.b.skipped_keys.size(), 40u);
  // Cut inside the pending KEM secret's option, after the skipped list and associated data.
  const ByteView cut = ByteView(stored).first(stored.size() - 3);
  AllocProbe probe(kSessionThreshold);
  auto r = decode_ratchet_session(cut);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CryptoError::MalformedSession);
  EXPECT_GE(probe.large_allocated(), 2u);  // the skipped list and the associated data
  EXPECT_EQ(probe.large_released_dirty(), 0u);
}

TEST(RatchetSessionWipe, DroppedSessionsAndFailedOpensAreWiped) {
  Busy busy;
  proto::RatchetMessage tampered = busy.later;
  tampered.header.message_number = 7;  // a skipped key, then the wrong message
  {
    AllocProbe probe(kSessionThreshold);
    {
      RatchetSession copy = busy.p.b;
      auto stored = encode_ratchet_session(copy);
      ASSERT_TRUE(stored);
      auto back = decode_ratchet_session(*stored);
      ASSERT_TRUE(back);
    }
    EXPECT_GE(probe.large_allocated(), 4u);
    EXPECT_EQ(probe.large_released_dirty(), 0u);
  }
  proto::RatchetMessage next = ratchet_encrypt(busy.p.a, testing::text("x"), kT0).value();
  next.ciphertext.back() ^= 1;  // opened on the working copy, which is then dropped
  AllocProbe probe(kSessionThreshold);
  EXPECT_EQ(ratchet_decrypt(busy.p.b, tampered, busy.bob.lookup()).error(),
            CryptoError::Decryption);
  EXPECT_EQ(ratchet_decrypt(busy.p.b, next, busy.bob.lookup()).error(), CryptoError::Decryption);
  EXPECT_GE(probe.large_allocated(), 2u);
  EXPECT_EQ(probe.large_released_dirty(), 0u);
}

}  // namespace
}  // namespace vantrel::crypto
