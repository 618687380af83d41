#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/proto/encoding/framing.hpp"
#include "vantrel/proto/org/archive.hpp"

namespace vantrel::proto {
namespace {

ArchiveFrame refusal(std::uint8_t reason) {
  return ArchiveFrame{ArchiveRefusalFrame{ArchiveRefusalReason{reason}}};
}

TEST(ArchiveFrames, EachVariantRoundTripsWithItsIndexAfterTheFormatByte) {
  ArchiveCopy copy;
  copy.seq = 300;
  copy.ciphertext_len = 9;
  copy.org_id.fill(7);
  ArchiveAck ack;
  ack.seq = 300;
  ack.confirmed_at = 1'700'000'000;
  const std::vector<std::pair<ArchiveFrame, std::uint8_t>> cases = {
      {ArchiveFrame{ArchiveCopyFrame{copy}}, 0},
      {ArchiveFrame{
           ArchiveChunkFrame{BoundedBytes<kArchiveChunkMaxLen>::from(Bytes(5, 9)).value()}},
       1},
      {ArchiveFrame{ArchiveAckFrame{ack}}, 2},
      {refusal(4), 3},
  };
  for (const auto& [frame, index] : cases) {
    const Bytes bytes = encode_versioned(frame).value();
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ(bytes[0], 0);
    EXPECT_EQ(bytes[1], index);
    EXPECT_EQ(decode_versioned<ArchiveFrame>(bytes).value(), frame);
  }
}

TEST(ArchiveFrames, RefusalReasonIsOneRawByteAndOnlyZeroToFourAreRead) {
  for (std::uint8_t r = 0; r <= 4; ++r) {
    EXPECT_EQ(encode_versioned(refusal(r)).value(), (Bytes{0, 3, r}));
  }
  // A reason outside 0..4 is written as 0; one read above 4 refuses the frame.
  EXPECT_EQ(encode_versioned(refusal(7)).value(), (Bytes{0, 3, 0}));
  EXPECT_EQ(decode_versioned<ArchiveFrame>(Bytes{0, 3, 0}).value(), refusal(0));
  for (std::uint8_t r : {5, 7, 255}) {
    EXPECT_FALSE(decode_versioned<ArchiveFrame>(Bytes{0, 3, r})) << int(r);
  }
  // A variant past Refusal, trailing bytes and a format other than 0 are refused too.
  EXPECT_FALSE(decode_versioned<ArchiveFrame>(Bytes{0, 4}));
  EXPECT_FALSE(decode_versioned<ArchiveFrame>(Bytes{0, 3, 1, 0}));
  EXPECT_FALSE(decode_versioned<ArchiveFrame>(Bytes{1, 3, 1}));
}

TEST(ArchiveFrames, ChunkHoldsAtMostOneMebibyte) {
  EXPECT_TRUE(BoundedBytes<kArchiveChunkMaxLen>::from(Bytes(1'048'576, 1)));
  EXPECT_FALSE(BoundedBytes<kArchiveChunkMaxLen>::from(Bytes(1'048'577, 1)));
  // A chunk frame read from the wire above the bound is refused.
  Bytes wire{0, 1};
  const std::uint64_t n = 1'048'577;
  std::uint64_t v = n;
  while (v >= 0x80) {
    wire.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  wire.push_back(static_cast<std::uint8_t>(v));
  wire.resize(wire.size() + n, 2);
  EXPECT_FALSE(decode_versioned<ArchiveFrame>(wire));
  // The largest chunk with its framing fits a data frame of the connection framing.
  const Bytes full =
      encode_versioned(ArchiveFrame{ArchiveChunkFrame{
                           BoundedBytes<kArchiveChunkMaxLen>::from(Bytes(1'048'576, 1)).value()}})
          .value();
  EXPECT_LE(full.size(), frame_limit(false));
}

// The head writer and the owning encoder share the chunk's layout: the head followed by the data
// is byte for byte the encoded frame, across the length's varint widths and both bounds.
TEST(ArchiveFrames, ChunkHeadThenDataIsTheEncodedChunkFrame) {
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{127}, std::size_t{128},
                        std::size_t{16'383}, std::size_t{16'384}, kArchiveChunkMaxLen}) {
    Bytes data(n);
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(i * 31 + 7);
    const ArchiveFrame frame{
        ArchiveChunkFrame{BoundedBytes<kArchiveChunkMaxLen>::from(data).value()}};
    const Bytes owned = encode_versioned(frame).value();
    Bytes viewed = archive_chunk_frame_head(n).value();
    viewed.insert(viewed.end(), data.begin(), data.end());
    EXPECT_EQ(viewed, owned) << n;
    EXPECT_EQ(decode_versioned<ArchiveFrame>(viewed).value(), frame) << n;
  }
  EXPECT_FALSE(archive_chunk_frame_head(kArchiveChunkMaxLen + 1));
}

}  // namespace
}  // namespace vantrel::proto
