/*
 * Tests clock ticks, op ids, signature checks and the hybrid logical clock. Tables pin exact
 * results for edge cases, while PaperHlc serves as a reference model: applying a received op and
 * then ticking must give the stamp that the model's receive rule gives. The last test takes four
 * devices with skewed wall clocks through random steps and checks the clock bounds as it goes. The
 * generators have fixed seeds, so a failure can be repeated.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "sync_fixture.hpp"
#include "vantrel/crypto/device/device_keys.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/testing/fixed_identity.hpp"

namespace vantrel::sync {
namespace {

using namespace testing;

TEST(SyncClock, TickTable) {
  struct Case {
    std::uint64_t time;
    std::uint32_t counter;
    std::uint64_t now;
    ClockStamp want;
  };
  // A later wall time is taken over with counter 0, so (5, 7) at 9 gives (9, 0). An equal or
  // earlier one keeps the time and steps the counter, giving (5, 8). A full counter carries into
  // the time; at the largest time there is nothing to carry into, so the time stays and the
  // counter returns to 0.
  const Case cases[] = {
      {5, 7, 9, {9, 0}},
      {5, 7, 5, {5, 8}},
      {5, 7, 3, {5, 8}},
      {5, UINT32_MAX, 5, {6, 0}},
      {UINT64_MAX, UINT32_MAX, 12, {UINT64_MAX, 0}},
      {0, 0, 0, {0, 1}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clock_tick(c.time, c.counter, c.now), c.want)
        << c.time << "/" << c.counter << "@" << c.now;
  }
}

TEST(SyncClock, OpIdIsTheHashOfTheBigEndianStamp) {
  const DeviceId r = id_of(0x3C);
  Bytes in(r.begin(), r.end());
  // Time 1 in eight bytes, then counter 0 in four, written out by hand so that the expected layout
  // does not depend on the shifts in sync_op_id.
  for (std::uint8_t b : {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}) in.push_back(b);
  const auto digest = crypto::blake3_hash(in);
  const Id16 id = sync_op_id(r, 1, 0);
  EXPECT_TRUE(std::equal(id.begin(), id.end(), digest.begin()));
  // The same two numbers swapped between time and counter must give another id, and so must
  // another device with the same stamp.
  EXPECT_NE(sync_op_id(r, 1, 0), sync_op_id(r, 0, 1));
  EXPECT_NE(sync_op_id(r, 1, 0), sync_op_id(id_of(0x3D), 1, 0));
}

// --- signatures ---

class SyncSignatureTest : public ::testing::Test {
 protected:
  crypto::IdentityKey a_ = vantrel::testing::fixed_identity(0x0A);
  crypto::IdentityKey b_ = vantrel::testing::fixed_identity(0x0B);
  DeviceId ra_ = crypto::device_id_of_key(a_.public_key());

  // The replica is passed separately from the key, so a test can build an op whose signer is not
  // the device it names.
  SyncOp signed_by(const crypto::IdentityKey& key, const DeviceId& replica) {
    return *sign_sync_op(sync_op_new(replica, 1'700'000'000, 3, path("app/x", "1")), key);
  }
};

TEST_F(SyncSignatureTest, VerifyChecksDeviceThenIdThenSignature) {
  const SyncOp good = signed_by(a_, ra_);
  EXPECT_TRUE(verify_sync_op(good, a_.public_key()).has_value());

  // Signed by B under A's replica: B's key is refused for A's op before any signature check, even
  // though the signature is B's own.
  const SyncOp b_signed = signed_by(b_, ra_);
  EXPECT_EQ(verify_sync_op(b_signed, b_.public_key()).error(), SyncError::device_mismatch());
  // With A's key the device and id checks pass, so B's signature is what fails.
  EXPECT_EQ(verify_sync_op(b_signed, a_.public_key()).error(), SyncError::bad_signature());

  struct Case {
    const char* name;
    void (*spoil)(SyncOp&);
    SyncError want;
  };
  // Changing the counter alone breaks the id; recomputing the id gets past that check and leaves
  // the signature to fail. One flipped bit in either half of the signature is enough for refusal,
  // so neither half can stand in for the other.
  const Case cases[] = {
      {"counter changed", [](SyncOp& o) { o.body.counter += 1; }, SyncError::corrupt()},
      {"counter and id changed",
       [](SyncOp& o) {
         o.body.counter += 1;
         o.body.op_id = sync_op_id(o.body.replica, o.body.time, o.body.counter);
       },
       SyncError::bad_signature()},
      {"Ed25519 half", [](SyncOp& o) { o.signature.bytes[10] ^= 1; }, SyncError::bad_signature()},
      {"ML-DSA-65 half", [](SyncOp& o) { o.signature.bytes[64 + 100] ^= 1; },
       SyncError::bad_signature()},
      {"change", [](SyncOp& o) { o.body.change = path("app/x", "2"); }, SyncError::bad_signature()},
  };
  for (const Case& c : cases) {
    // Each case spoils its own copy, so changes do not add up from case to case.
    SyncOp o = good;
    c.spoil(o);
    EXPECT_EQ(verify_sync_op(o, a_.public_key()).error(), c.want) << c.name;
  }
}

TEST_F(SyncSignatureTest, MergeWithoutAKeyIsDeviceMismatchAndChangesNothing) {
  SyncState s;
  const auto op = std::make_shared<const SyncOp>(signed_by(a_, ra_));
  EXPECT_EQ(sync_merge_remote(s, op, nullptr, 1'700'000'000).error(), SyncError::device_mismatch());
  EXPECT_EQ(sync_merge_remote(s, op, &b_.public_key(), 1'700'000'000).error(),
            SyncError::device_mismatch());
  // A refused op must leave no trace: a raised vector would make the op count as already seen, and
  // it would not be asked for again.
  EXPECT_TRUE(s.vector.empty());
  EXPECT_EQ(s.clock(), ClockStamp{});
  // The same op is accepted with the right key, which shows that the key alone caused the
  // refusals.
  EXPECT_EQ(sync_merge_remote(s, op, &a_.public_key(), 1'700'000'000)->kind,
            ApplyOutcome::Kind::Applied);
}

TEST_F(SyncSignatureTest, SignerResultMustBeTheOpAskedFor) {
  SyncState s;
  s.replica = ra_;
  // Returns an op that is consistent in itself, its id matching its counter, but is not the one
  // requested. An id check alone would let it through.
  const SyncSigner shifted = [](const UnsignedOp& op) -> SyncResult<SyncOp> {
    SyncOp o{op, {}};
    o.body.counter += 1;
    o.body.op_id = sync_op_id(o.body.replica, o.body.time, o.body.counter);
    return o;
  };
  const SyncSigner failing = [](const UnsignedOp&) -> SyncResult<SyncOp> {
    return std::unexpected(SyncError::signing_failed());
  };
  EXPECT_EQ(sync_apply_local(s, flag(1), 100, shifted).error(), SyncError::corrupt());
  EXPECT_EQ(sync_apply_local(s, flag(1), 100, failing).error(), SyncError::signing_failed());
  // Failed attempts add no op and use up no clock step.
  EXPECT_TRUE(s.ops.empty());
  EXPECT_EQ(s.clock(), ClockStamp{});
  auto op = sync_apply_local(s, flag(1), 100, signer_of(a_));
  ASSERT_TRUE(op.has_value() && op->has_value());
  EXPECT_TRUE(verify_sync_op(***op, a_.public_key()).has_value());
}

// --- the hybrid logical clock against the published rules ---

// The send and receive rules of the hybrid logical clock (Kulkarni et al., 2014), with an
// unbounded counter.
struct PaperHlc {
  std::uint64_t l = 0;
  std::uint64_t c = 0;
  void send(std::uint64_t pt) {
    const std::uint64_t old = l;
    l = std::max(old, pt);
    // An unchanged l means that wall time has not passed it, so the counter steps: (10, 4) sends
    // (10, 5) at 9, but (12, 0) at 12.
    c = l == old ? c + 1 : 0;
  }
  void receive(std::uint64_t ml, std::uint64_t mc, std::uint64_t pt) {
    // The old value is kept because the branches below ask which of the three inputs supplied the
    // maximum.
    const std::uint64_t old = l;
    l = std::max({old, ml, pt});
    if (l == old && old == ml)
      c = std::max(c, mc) + 1;
    else if (l == old)
      c = c + 1;
    else if (l == ml)
      c = mc + 1;
    else
      c = 0;
  }
};

// A state whose clock is (l, c), then the op (ml, mc) of another device applied.
SyncState after_receiving(std::uint64_t l, std::uint32_t c, std::uint64_t ml, std::uint32_t mc) {
  SyncState s;
  s.replica = id_of(1);
  s.clock_time = l;
  s.clock_counter = c;
  (void)sync_apply_op(s, blank_op(id_of(2), ml, mc, flag(9)));
  return s;
}

TEST(SyncHybridClock, SendIsTheTick) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 2'000; ++i) {
    // The small ranges make wall time fall before, on and after the clock often enough to exercise
    // both outcomes of a send.
    const std::uint64_t l = rng() % 50, pt = rng() % 50;
    const std::uint32_t c = static_cast<std::uint32_t>(rng() % 5);
    PaperHlc p{l, c};
    p.send(pt);
    EXPECT_EQ(clock_tick(l, c, pt), (ClockStamp{p.l, static_cast<std::uint32_t>(p.c)}));
  }
}

TEST(SyncHybridClock, EachReceiveCaseIsApplyingThenTicking) {
  struct Case {
    const char* name;
    std::uint64_t l;
    std::uint32_t c;
    std::uint64_t ml;
    std::uint32_t mc;
    std::uint64_t pt;
  };
  // The expected stamps are (10, 8), from the larger counter 7 plus one; (10, 5), from the own
  // counter; (12, 3), from the message's counter; and (20, 0), where wall time resets it.
  const Case cases[] = {
      {"own, message and wall time meet", 10, 4, 10, 7, 9},
      {"own time ahead of the message", 10, 4, 8, 9, 9},
      {"message ahead of own time", 10, 4, 12, 2, 11},
      {"wall time ahead of both", 10, 4, 12, 2, 20},
  };
  for (const Case& k : cases) {
    PaperHlc p{k.l, k.c};
    p.receive(k.ml, k.mc, k.pt);
    const SyncState s = after_receiving(k.l, k.c, k.ml, k.mc);
    // Applying raises the clock without adding a step; the step comes from this tick. For the
    // third case the clock goes to (12, 2) and then to (12, 3).
    EXPECT_EQ(clock_tick(s.clock_time, s.clock_counter, k.pt),
              (ClockStamp{p.l, static_cast<std::uint32_t>(p.c)}))
        << k.name;
  }
}

TEST(SyncHybridClock, ListedDifferencesFromThePaper) {
  // Several receives before a local op cost one counter step, not one each.
  PaperHlc p{10, 0};
  // The model steps on each event, so its counter runs 0, 4, 5, 6. The state rises to (10, 3), is
  // not moved by (10, 1), and steps once to (10, 4).
  p.receive(10, 3, 5);
  p.receive(10, 1, 5);
  p.send(5);
  SyncState s = after_receiving(10, 0, 10, 3);
  (void)sync_apply_op(s, blank_op(id_of(3), 10, 1, flag(8)));
  EXPECT_EQ(clock_tick(s.clock_time, s.clock_counter, 5), (ClockStamp{10, 4}));
  EXPECT_EQ(p.c, 6u);

  // A full counter moves to the next second; the paper's counter would grow past 32 bits.
  PaperHlc q{5, UINT32_MAX};
  q.send(5);
  EXPECT_EQ(q.l, 5u);
  EXPECT_EQ(clock_tick(5, UINT32_MAX, 5), (ClockStamp{6, 0}));

  // The last second saturates.
  EXPECT_EQ(clock_tick(UINT64_MAX, UINT32_MAX, 0), (ClockStamp{UINT64_MAX, 0}));
}

TEST(SyncHybridClock, FourSkewedDevicesKeepThePapersProperties) {
  for (std::uint32_t seed = 1; seed <= 20; ++seed) {
    std::mt19937_64 rng(seed);
    constexpr int kDevices = 4;
    // One device is on time, one half an hour ahead, one half an hour behind, and the last
    // anywhere between those two. The widest gap between two devices is therefore 3,600 seconds,
    // the bound checked after each step.
    const std::int64_t offsets[kDevices] = {0, 1'800, -1'800,
                                            static_cast<std::int64_t>(rng() % 3'601) - 1'800};
    std::vector<SyncState> devices(kDevices);
    for (int d = 0; d < kDevices; ++d)
      devices[d].replica = id_of(static_cast<std::uint8_t>(0x10 + d));
    std::uint64_t real = 1'700'000'000;
    const SyncSigner signer = blank_signer();
    for (int step = 0; step < 600; ++step) {
      // Advances by 0 to 2 seconds, so some steps share a second and need the counter to tell
      // their stamps apart.
      real += rng() % 3;
      const int d = static_cast<int>(rng() % kDevices);
      SyncState& s = devices[d];
      // Added as signed numbers because an offset can be negative; real starts far above 1,800, so
      // the sum stays positive.
      const std::uint64_t pt =
          static_cast<std::uint64_t>(static_cast<std::int64_t>(real) + offsets[d]);
      if (rng() % 2 == 0) {
        const ClockStamp before = s.clock();
        auto op = sync_apply_local(
            s, path("app/k" + std::to_string(rng() % 5), std::to_string(step)), pt, signer);
        ASSERT_TRUE(op.has_value() && op->has_value());
        const ClockStamp stamp{(**op)->time(), (**op)->counter()};
        // Local stamps must rise strictly even when wall time stands still or lags behind the
        // clock, and must not fall behind the device's own wall time.
        EXPECT_GT(stamp, before);
        EXPECT_GE(stamp.time, pt);
      } else {
        // Moves on by 1 to 3 places modulo 4, so a device never picks itself.
        const SyncState& peer = devices[(d + 1 + rng() % (kDevices - 1)) % kDevices];
        for (const SyncOpRef& op : sync_ops_missing(peer, s.vector)) {
          ASSERT_TRUE(sync_admit_op(s, op, pt).has_value()) << "an op within the skew is admitted";
        }
      }
      EXPECT_LE(s.clock_time, pt + 3'600) << "l - pt stays within the largest skew";
    }
  }
}

}  // namespace
}  // namespace vantrel::sync
