/*
 * Checks the frame format, a four-byte big-endian length followed by the payload, from both sides:
 * encode_frame builds frames and FrameReader takes them apart. read_frame shortens the ByteView it
 * is given by what it consumes and returns an error, an empty optional when the frame needs more
 * bytes, or one whole payload. A frame begun in one call is carried on in the next, so pieces must
 * reach the same reader in stream order, and finish() then tells a clean end from a cut frame.
 */
#include <gtest/gtest.h>

#include <random>

#include "vantrel/proto/encoding/framing.hpp"

namespace vantrel::proto {
namespace {

// Builds the length prefix alone, so a test can announce a payload it never sends or a length that
// encode_frame would refuse. 65537 is 0x00010001 and gives 0, 1, 0, 1.
Bytes header(std::uint32_t n) {
  return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
          static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

TEST(Frames, EncodeWritesTheBigEndianLength) {
  const Bytes p = {7, 8, 9};
  auto f = encode_frame(p, frame_limit(true));
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, (Bytes{0, 0, 0, 3, 7, 8, 9}));
  EXPECT_EQ(encode_frame(Bytes(65537), frame_limit(true)).error(),
            ProtoError::frame_too_large(65537, 65536));
  EXPECT_TRUE(encode_frame(Bytes(65536), frame_limit(true)));
}

TEST(Frames, HeaderByteByByte) {
  FrameReader r(true);
  const Bytes h = {0, 0, 0, 2};
  for (int i = 0; i < 3; ++i) {
    ByteView in(&h[static_cast<std::size_t>(i)], 1);
    auto x = r.read_frame(in);
    ASSERT_TRUE(x);
    EXPECT_FALSE(*x);
    // Even one header byte puts the reader inside a frame.
    EXPECT_FALSE(r.idle());
  }
  const Bytes rest = {0, 2, 'h', 'i'};
  // Skips rest[0], because three header bytes have already gone in. The view holds the last length
  // byte, 2, and the two payload bytes.
  ByteView in(rest.data() + 1, 3);
  auto x = r.read_frame(in);
  ASSERT_TRUE(x && *x);
  EXPECT_EQ(**x, (Bytes{'h', 'i'}));
  EXPECT_TRUE(r.idle());
}

TEST(Frames, EmptyPayloadInTheSameCall) {
  FrameReader r(false);
  const Bytes h = header(0);
  ByteView in(h);
  auto x = r.read_frame(in);
  ASSERT_TRUE(x && *x);
  // A frame without payload is a present optional around empty Bytes, unlike the empty optional
  // that asks for more input.
  EXPECT_TRUE((*x)->empty());
  EXPECT_TRUE(r.idle());
  EXPECT_TRUE(in.empty());
}

TEST(Frames, LimitsAndPoisoning) {
  struct Row {
    bool small;
    std::uint32_t len;
    bool accepted;
  };
  const Row rows[] = {
      {true, 65536, true}, {true, 65537, false}, {false, 1052672, true}, {false, 1052673, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.len);
    FrameReader r(row.small);
    const Bytes h = header(row.len);
    ByteView in(h);
    auto x = r.read_frame(in);
    if (row.accepted) {
      ASSERT_TRUE(x);
      EXPECT_FALSE(*x);
      EXPECT_FALSE(r.poisoned());
    } else {
      ASSERT_FALSE(x);
      EXPECT_EQ(x.error(), ProtoError::frame_too_large(row.len, frame_limit(row.small)));
      const Bytes more = header(0);
      ByteView again(more);
      // Once a length is refused the reader stays unusable: a valid header gets frame_poisoned,
      // and so does an empty input.
      EXPECT_EQ(r.read_frame(again).error(), ProtoError::frame_poisoned());
      EXPECT_EQ(again.size(), 4u);  // nothing consumed
      ByteView nothing;
      EXPECT_EQ(r.read_frame(nothing).error(), ProtoError::frame_poisoned());
    }
  }
}

TEST(Frames, TwoFramesInOneInput) {
  Bytes stream = *encode_frame(Bytes{1}, kLargeFrameLimit);
  const Bytes second = *encode_frame(Bytes{2, 2}, kLargeFrameLimit);
  stream.insert(stream.end(), second.begin(), second.end());
  FrameReader r(false);
  ByteView in(stream);
  auto a = r.read_frame(in);
  ASSERT_TRUE(a && *a);
  EXPECT_EQ(**a, Bytes{1});
  EXPECT_EQ(in.size(), second.size());  // the next frame stays in the input
  auto b = r.read_frame(in);
  ASSERT_TRUE(b && *b);
  EXPECT_EQ(**b, (Bytes{2, 2}));
  EXPECT_TRUE(r.finish());
}

TEST(Frames, EndOfStreamInsideAFrameIsTruncated) {
  FrameReader r(false);
  const Bytes half = {0, 0};
  ByteView in(half);
  // Only the absence of an error is checked here; the optional inside is still empty. It is
  // finish() that turns the missing bytes into an error.
  ASSERT_TRUE(r.read_frame(in));
  EXPECT_EQ(r.finish().error(), ProtoError::frame_truncated());

  FrameReader p(false);
  const Bytes partial = {0, 0, 0, 5, 1, 2};
  ByteView pin(partial);
  ASSERT_TRUE(p.read_frame(pin));
  EXPECT_EQ(p.finish().error(), ProtoError::frame_truncated());
}

// One stream fed byte by byte, in random chunk sizes and all at once yields the same frames.
TEST(Frames, ChunkingDoesNotChangeTheFrames) {
  std::mt19937 rng(7);
  Bytes stream;
  std::vector<Bytes> sent;
  for (int i = 0; i < 200; ++i) {
    // Every 17th payload has 70000 to 119999 bytes, above the small limit of 65536, so the large
    // limit is needed on both sides.
    const std::size_t n = (i % 17 == 0) ? 70000 + (rng() % 50000) : rng() % 300;
    Bytes p(n);
    for (auto& b : p) b = static_cast<std::uint8_t>(rng());
    const Bytes f = *encode_frame(p, kLargeFrameLimit);
    stream.insert(stream.end(), f.begin(), f.end());
    sent.push_back(std::move(p));
  }
  auto read_all = [&](auto next_chunk) {
    FrameReader r(false);
    std::vector<Bytes> got;
    std::size_t pos = 0;
    while (pos < stream.size()) {
      const std::size_t n = std::min(next_chunk(), stream.size() - pos);
      ByteView in(stream.data() + pos, n);
      pos += n;
      // One chunk may hold several frames, and read_frame hands out at most one per call.
      while (!in.empty()) {
        auto x = r.read_frame(in);
        EXPECT_TRUE(x);
        // EXPECT_TRUE does not stop the run. A poisoned reader consumes nothing, so without this
        // return the loop would never end.
        if (!x) return got;
        if (*x) got.push_back(std::move(**x));
      }
    }
    EXPECT_TRUE(r.finish());
    return got;
  };
  EXPECT_EQ(read_all([] { return std::size_t{1}; }), sent);
  EXPECT_EQ(read_all([&] { return std::size_t{1} + rng() % 5000; }), sent);
  EXPECT_EQ(read_all([&] { return stream.size(); }), sent);
}

TEST(Frames, PayloadRoomGrowsOnlyAsBytesArrive) {
  // A header announcing the full limit reserves at most 64 KiB until the bytes come.
  FrameReader r(false);
  const Bytes h = header(1052672);
  ByteView in(h);
  ASSERT_TRUE(r.read_frame(in));
  EXPECT_LE(r.buffered_capacity(), 65536u);
  const Bytes some(100000, 1);
  ByteView sin(some);
  auto x = r.read_frame(sin);
  ASSERT_TRUE(x);
  EXPECT_FALSE(*x);
  EXPECT_GE(r.buffered_capacity(), 100000u);
  EXPECT_LE(r.buffered_capacity(), 131072u);  // doubled, not the announced length
}

}  // namespace
}  // namespace vantrel::proto
