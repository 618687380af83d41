/*
 * Checks the byte form of a rotation state: its empty form, the largest counts and lengths a read
 * accepts, a full round trip and the choice of the next epoch. The byte builders nest, with an
 * envelope inside a seal, seals inside a rotation and a rotation inside a progress state. They
 * write counts and lengths as given, even past the limits, so the decoder has to do the refusing.
 * Their fields must stay in wire order, or a case could fail for a reason other than the one it
 * names.
 */
#include <gtest/gtest.h>

#include <limits>

#include "org/org_test_support.hpp"
#include "vantrel/proto/org/org_rotation.hpp"

namespace vantrel::proto {
namespace {

using orgtest::canonical_kind;
using orgtest::cat;
using orgtest::filled;
using orgtest::hex;
using orgtest::text_field;

// The 138 and 24 bytes are fixed parts with no length in front; only the ciphertext carries its
// length.
Bytes envelope(std::size_t ciphertext_len) {
  return cat(cat(filled(138, 1), filled(24, 2)), text_field(ciphertext_len, 'c'));
}
Bytes seal(std::size_t ciphertext_len = 4) {
  return cat(text_field(18, 'u'), envelope(ciphertext_len));
}

// A rotation of `keys` admin keys and `seals` seals, with the given seal at the end.
Bytes rotation(std::size_t keys, std::size_t seals, std::size_t ciphertext_len = 4) {
  Bytes out = filled(32, 9);
  out.push_back(0x05);  // epoch
  out = cat(out, filled(kHybridPublicKeyLen, 3));
  // The count is written unchecked, so a caller can ask for 17 keys and go one past the limit of
  // 16.
  encode_varint_u64(out, keys);
  for (std::size_t i = 0; i < keys; ++i) out = cat(out, filled(kHybridPublicKeyLen, 4));
  out = cat(cat(out, filled(32, 5)), filled(32, 6));
  encode_varint_u64(out, seals);
  for (std::size_t i = 0; i < seals; ++i) out = cat(out, seal(ciphertext_len));
  return out;
}

Bytes progress_state(const Bytes& rot, std::size_t signatures, std::size_t record_len) {
  Bytes out = hex("07 00 01");  // epoch 7, not due, progress present
  out = cat(out, rot);
  encode_varint_u64(out, signatures);
  for (std::size_t i = 0; i < signatures; ++i) {
    out = cat(cat(out, filled(kHybridPublicKeyLen, 7)), filled(kHybridSignatureLen, 8));
  }
  return cat(cat(out, text_field(record_len, 'r')), filled(32, 0));
}

TEST(OrgRotation, EmptyStateIsThreeZeroBytes) {
  EXPECT_EQ(encode(RotationState{}).value(), hex("00 00 00"));
  EXPECT_EQ(kEmptyRotationStateLen, 3u);
  EXPECT_EQ(decode_canonical<RotationState>(hex("00 00 00")).value(), RotationState{});
}

TEST(OrgRotation, BoundsAtTheirEdges) {
  struct Case {
    const char* what;
    Bytes in;
    std::optional<WireErrorKind> kind;
  } cases[] = {
      {"16 keys and 16 seals", progress_state(rotation(16, 16), 16, 0), std::nullopt},
      {"17 admin keys", progress_state(rotation(17, 1), 0, 0), WireErrorKind::Custom},
      {"17 seals", progress_state(rotation(1, 17), 0, 0), WireErrorKind::Custom},
      {"17 signatures", progress_state(rotation(1, 1), 17, 0), WireErrorKind::Custom},
      {"envelope ciphertext 1,024", progress_state(rotation(1, 1, 1024), 1, 0), std::nullopt},
      {"envelope ciphertext 1,025", progress_state(rotation(1, 1, 1025), 1, 0),
       WireErrorKind::Custom},
      {"rekey record 196,864", progress_state(rotation(1, 1), 1, 196864), std::nullopt},
      {"rekey record 196,865", progress_state(rotation(1, 1), 1, 196865), WireErrorKind::Custom},
      {"progress tag 2", hex("00 00 02"), WireErrorKind::BadOption},
      {"ends inside the new key", cat(hex("00 00 01"), filled(40, 9)),
       WireErrorKind::UnexpectedEnd},
  };
  // In the last row, the 40 bytes after the tags cover 32 fixed bytes and a one-byte epoch, which
  // leaves only 7 for the new key.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(canonical_kind<RotationState>(c.in), c.kind);
  }
}

TEST(OrgRotation, ShortCountsAreReadUntilTheBound) {
  // A count larger than the input left is not refused up front; the seventeenth key is.
  Bytes in = filled(32, 9);
  in.push_back(0x01);
  in = cat(in, filled(kHybridPublicKeyLen, 3));
  encode_varint_u64(in, 100000);
  // All seventeen keys are present, so the read meets its limit before it can run out of input.
  for (int i = 0; i < 17; ++i) in = cat(in, filled(kHybridPublicKeyLen, 4));
  EXPECT_EQ(canonical_kind<KeyRotation>(in), WireErrorKind::TooMany);
}

TEST(OrgRotation, ProgressRoundTripsAndEpochSaturates) {
  auto state = decode_canonical<RotationState>(progress_state(rotation(2, 2), 2, 10));
  ASSERT_TRUE(state);
  ASSERT_TRUE(state->progress);
  // The state's epoch (7) and the rotation's (5) differ, so mixing them up would show.
  EXPECT_EQ(state->epoch, 7u);
  EXPECT_EQ(state->progress->rotation.epoch, 5u);
  EXPECT_EQ(state->progress->rotation.admin_seals[1].user_id.view(), std::string(18, 'u'));
  EXPECT_EQ(state->progress->rekey_record.size(), 10u);
  EXPECT_EQ(orgtest::round_trip(*state), *state);

  EXPECT_EQ(next_rotation_epoch(RotationState{}), 1u);
  RotationState top;
  // At the top of the 64-bit range the next epoch stays put, where adding one would wrap to 0.
  top.epoch = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(next_rotation_epoch(top), top.epoch);
}

}  // namespace
}  // namespace vantrel::proto
