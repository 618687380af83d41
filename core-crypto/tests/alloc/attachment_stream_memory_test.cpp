// The memory a stream holds: at most two plaintext chunks and one sealed chunk are alive at a
// time, and every one of them holds only zeros when it is released, whichever way the stream
// ends. The probe watches blocks of at least 512 KiB allocated while it is active.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "vantrel/crypto/sealing/attachment_stream.hpp"
#include "vantrel/testing/alloc_probe.hpp"

namespace vantrel::crypto {
namespace {

using ::vantrel::testing::AllocProbe;
using Kind = StreamError::Kind;

constexpr std::size_t kLarge = 512 * 1024;

// Generates `size` bytes without holding them; fails with code 9 after `fail_after` bytes.
struct PatternSource final : ByteSource {
  std::uint64_t size;
  std::uint64_t fail_after = UINT64_MAX;
  std::uint64_t pos = 0;
  explicit PatternSource(std::uint64_t n) : size(n) {}
  std::expected<std::size_t, ReadFailure> read(std::span<std::uint8_t> out) override {
    if (pos >= fail_after) return std::unexpected(ReadFailure{false, 9});
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), size - pos));
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((pos + i) * 7 + 1);
    pos += n;
    return n;
  }
};

// Keeps nothing large: hashes what it is given.
struct HashingSink final : ChunkSink, ByteSink {
  Blake3Hasher h;
  std::size_t calls = 0;
  std::size_t fail_at = SIZE_MAX;
  std::expected<void, int> put(const SealedChunk& c) override { return write(c.sealed); }
  std::expected<void, int> write(ByteView b) override {
    if (calls++ == fail_at) return std::unexpected(3);
    h.update(b);
    return {};
  }
};

// Collects the sealed bytes in a caller-made buffer (allocated before the probe starts).
struct BufferSink final : ByteSink {
  std::vector<std::uint8_t>& out;
  explicit BufferSink(std::vector<std::uint8_t>& o) : out(o) {}
  std::expected<void, int> write(ByteView b) override {
    out.insert(out.end(), b.begin(), b.end());
    return {};
  }
};

struct Case {
  const char* what;
  std::uint64_t size;
  std::uint64_t fail_read_after;
  std::size_t fail_sink_at;
  AttachmentBudget budget;
  std::optional<Kind> error;
};

TEST(AttachmentStreamMemory, SealingHoldsThreeChunksAndWipesThem) {
  const Case cases[] = {
      {"5 MiB + 3 sealed", 5 * 1048576 + 3, UINT64_MAX, SIZE_MAX, {}, std::nullopt},
      {"exactly 2 MiB", 2 * 1048576, UINT64_MAX, SIZE_MAX, {}, std::nullopt},
      {"source fails in chunk 3", 5 * 1048576, 2 * 1048576 + 10, SIZE_MAX, {}, Kind::Source},
      {"sink fails at chunk 2", 5 * 1048576, UINT64_MAX, 2, {}, Kind::Sink},
      {"over the batch's room",
       5 * 1048576,
       UINT64_MAX,
       SIZE_MAX,
       {kAttachmentBudgetBytes - 3 * 1048576, 0},
       Kind::AttachmentTooLarge},
  };
  for (const auto& c : cases) {
    PatternSource src(c.size);
    src.fail_after = c.fail_read_after;
    HashingSink sink;
    sink.fail_at = c.fail_sink_at;
    AttachmentBudget budget = c.budget;
    std::size_t peak = 0, allocated = 0, dirty = 0;
    {
      AllocProbe probe(kLarge);
      {
        auto m = seal_attachment_file(sink, src, "f", "application/octet-stream", budget);
        EXPECT_EQ(m.has_value(), !c.error) << c.what;
        if (c.error) {
          EXPECT_EQ(m.error().kind, *c.error) << c.what;
        }
      }
      peak = probe.large_peak();
      allocated = probe.large_allocated();
      dirty = probe.large_released_dirty();
      EXPECT_EQ(probe.large_live(), 0u) << c.what;
    }
    EXPECT_LE(peak, 3u) << c.what;
    EXPECT_EQ(allocated, 3u) << c.what;
    EXPECT_EQ(dirty, 0u) << c.what;
  }
}

TEST(AttachmentStreamMemory, OpeningWipesItsBuffers) {
  std::array<std::uint8_t, 32> k{};
  k.fill(0x42);
  const AttachmentStream s = *attachment_stream_keys(k);
  std::vector<std::uint8_t> sealed;
  sealed.reserve(4 * kStreamSealedChunkSize);
  {
    PatternSource src(3 * 1048576 + 5);
    BufferSink out(sealed);
    SealedByteWriter writer(out);
    ASSERT_TRUE(seal_stream(s, src, writer));
  }
  std::vector<std::uint8_t> tampered = sealed;
  tampered[kStreamSealedChunkSize + 9] ^= 1;
  for (const auto* bytes : {&sealed, &tampered}) {
    SpanSource src{ByteView(*bytes)};
    HashingSink plain;
    AllocProbe probe(kLarge);
    auto r = open_stream(s, src, plain);
    EXPECT_EQ(r.has_value(), bytes == &sealed);
    EXPECT_LE(probe.large_peak(), 3u);
    EXPECT_EQ(probe.large_released_dirty(), 0u);
    EXPECT_EQ(probe.large_live(), 0u);
  }
}

// A small payload from a source that knows its size takes buffers of its own size, not of a
// whole chunk; a source that turns out to hold more than it said is still cut at whole chunks.
TEST(AttachmentStreamMemory, SmallKnownPayloadsTakeSmallBuffers) {
  std::vector<std::uint8_t> data(5000, 0x61);
  SpanSource src{ByteView(data)};
  HashingSink sink;
  AttachmentBudget budget;
  AllocProbe probe(kLarge);
  ASSERT_TRUE(seal_attachment_file(sink, src, "f", "text/plain", budget));
  EXPECT_EQ(probe.large_allocated(), 0u);
  EXPECT_LT(probe.bytes(), 64u * 1024);
}

struct UnderstatingSource final : ByteSource {
  std::vector<std::uint8_t> data;
  std::size_t pos = 0;
  std::expected<std::size_t, ReadFailure> read(std::span<std::uint8_t> out) override {
    const std::size_t n = std::min(out.size(), data.size() - pos);
    if (n) std::memcpy(out.data(), data.data() + pos, n);
    pos += n;
    return n;
  }
  std::optional<std::uint64_t> known_size() const noexcept override { return 10; }
};

TEST(AttachmentStreamMemory, SourceHoldingMoreThanItSaid) {
  UnderstatingSource src;
  src.data.assign(1048576 + 20, 0x33);
  struct Chunks final : ChunkSink {
    std::vector<std::size_t> sizes;
    std::expected<void, int> put(const SealedChunk& c) override {
      sizes.push_back(c.sealed.size());
      return {};
    }
  } sink;
  std::array<std::uint8_t, 32> k{};
  auto r = seal_stream(*attachment_stream_keys(k), src, sink);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size, src.data.size());
  EXPECT_EQ(sink.sizes, (std::vector<std::size_t>{kStreamSealedChunkSize, 36}));
  EXPECT_EQ(r->digest, blake3_hash(src.data));
}

}  // namespace
}  // namespace vantrel::crypto
