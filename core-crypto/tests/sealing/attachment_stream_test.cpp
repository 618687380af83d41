/*
 * Exercises the chunked sealing of attachments and byte streams: single chunks against libsodium,
 * whole files through seal_attachment_file, and round trips through seal_stream and open_stream.
 * Scripted sources feed bytes in short, interrupted or failing reads, and recording sinks keep
 * what comes out, so a test can tell how far a call got before it stopped. Plaintext is cut into 1
 * MiB chunks, each sealed with a 16-byte tag under a nonce that carries its index and a last flag.
 * That binding is what the swap, cut and tamper cases rely on. Budgets are checked for changing
 * only on success.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "vantrel/crypto/base/random.hpp"
#include "vantrel/crypto/sealing/attachment_stream.hpp"
#include "vantrel/testing/hex.hpp"

namespace vantrel::crypto {
namespace {

using testing::from_hex;
using Kind = StreamError::Kind;

std::array<std::uint8_t, 32> counting_key() {
  std::array<std::uint8_t, 32> k;
  for (int i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(i);
  return k;
}

AttachmentStream stream_of(const std::array<std::uint8_t, 32>& k) {
  return *attachment_stream_keys(k);
}

// Keeps every chunk it is given.
struct RecordingSink final : ChunkSink {
  // Owns copies of the sealed bytes and the digest, so an entry stays usable after put returns,
  // whatever becomes of the buffers the chunk referred to. The digest is empty when the chunk came
  // without one.
  struct Entry {
    std::uint32_t index;
    bool last;
    std::vector<std::uint8_t> sealed;
    std::optional<Digest32> digest;
  };
  std::vector<Entry> chunks;
  // Number of chunks accepted before put refuses. With 3, the chunks 0, 1 and 2 are stored and the
  // fourth call returns error 77; the default is never reached.
  std::size_t fail_at = SIZE_MAX;
  std::expected<void, int> put(const SealedChunk& c) override {
    if (chunks.size() == fail_at) return std::unexpected(77);
    chunks.push_back({c.index,
                      c.last,
                      {c.sealed.begin(), c.sealed.end()},
                      c.digest ? std::optional<Digest32>(*c.digest) : std::nullopt});
    return {};
  }
};

struct VectorSink final : ByteSink {
  std::vector<std::uint8_t> bytes;
  std::expected<void, int> write(ByteView b) override {
    bytes.insert(bytes.end(), b.begin(), b.end());
    return {};
  }
};

// A source that counts reads, answers some of them as interrupted, or fails after `fail_after`
// bytes.
struct ScriptedSource final : ByteSource {
  std::vector<std::uint8_t> data;
  std::size_t pos = 0;
  std::size_t reads = 0;
  std::size_t max_read = SIZE_MAX;
  bool interrupt_every_other = false;
  std::size_t fail_after = SIZE_MAX;
  bool wiped = false;
  std::expected<std::size_t, ReadFailure> read(std::span<std::uint8_t> out) override {
    ++reads;
    // Odd-numbered reads are the interrupted ones, so the very first read fails and a caller has
    // to retry to get any data at all. No bytes are consumed by such a read.
    if (interrupt_every_other && reads % 2 == 1) return std::unexpected(ReadFailure{true, 4});
    if (pos >= fail_after) return std::unexpected(ReadFailure{false, 5});
    // The check above guarantees pos < fail_after, so the last term cannot wrap, and it makes pos
    // stop exactly at fail_after before the next read fails. At the end of the data n is 0, which
    // signals the end of the stream.
    const std::size_t n = std::min({out.size(), data.size() - pos, max_read, fail_after - pos});
    // An empty vector may hand out a null pointer, which memcpy must not get even for zero bytes.
    if (n) std::memcpy(out.data(), data.data() + pos, n);
    pos += n;
    return n;
  }
  void wipe() noexcept override { wiped = true; }
};

std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  // i * 31 alone repeats every 256 bytes, which would make all 1 MiB chunks identical and hide a
  // swap. Adding i >> 20 shifts each chunk by its number: chunk 0 starts with 0, chunk 1 with 1.
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 31 + (i >> 20));
  return v;
}

TEST(AttachmentStream, ChunkNonceMatchesTheConstruction) {
  const auto k = counting_key();
  const AttachmentStream s = stream_of(k);
  // HKDF-SHA256(salt empty, ikm k, info "vantrel/v1/attachment-stream"), first 19 bytes.
  EXPECT_EQ(std::vector<std::uint8_t>(s.nonce_prefix.bytes().begin(), s.nonce_prefix.bytes().end()),
            from_hex("8d4a0b7a8e4843790e2e56502a400110e3012c"));
  EXPECT_EQ(s.key, Key32(k));

  const std::vector<std::uint8_t> plain = pattern(100);
  // The second index has four different bytes, so a wrong byte order in the nonce would show; the
  // pair also covers both values of the last flag.
  for (auto [index, last] : {std::pair<std::uint32_t, bool>{0, false}, {0x01020304, true}}) {
    // Layout of the 24 bytes: 19 of prefix, 4 of index with the high byte first, 1 for the last
    // flag. Index 0x01020304 as the last chunk ends in 01 02 03 04 01.
    std::array<std::uint8_t, 24> nonce{};
    std::copy(s.nonce_prefix.bytes().begin(), s.nonce_prefix.bytes().end(), nonce.begin());
    nonce[19] = static_cast<std::uint8_t>(index >> 24);
    nonce[20] = static_cast<std::uint8_t>(index >> 16);
    nonce[21] = static_cast<std::uint8_t>(index >> 8);
    nonce[22] = static_cast<std::uint8_t>(index);
    nonce[23] = last ? 1 : 0;
    // Room for the ciphertext, as long as the plaintext, and the 16-byte tag after it.
    std::vector<std::uint8_t> want(plain.size() + 16);
    unsigned long long len = 0;
    ASSERT_EQ(
        crypto_aead_xchacha20poly1305_ietf_encrypt(want.data(), &len, plain.data(), plain.size(),
                                                   nullptr, 0, nullptr, nonce.data(), k.data()),
        0);
    EXPECT_EQ(*attachment_stream_seal_chunk(s, index, last, plain), want);
  }
}

TEST(AttachmentStream, ChunkOpenRefusals) {
  const AttachmentStream s = stream_of(counting_key());
  const std::vector<std::uint8_t> plain = pattern(1000);
  // c0 is sealed as a middle chunk and c1 as the last one, so each refusal below can change the
  // index, the flag or both while the key stays right.
  auto c0 = *attachment_stream_seal_chunk(s, 0, false, plain);
  auto c1 = *attachment_stream_seal_chunk(s, 1, true, plain);
  EXPECT_EQ(*attachment_stream_open_chunk(s, 0, false, c0),
            SecretBytes(plain.begin(), plain.end()));
  // Swapped index or last flag, another key, a changed byte, too short.
  EXPECT_EQ(attachment_stream_open_chunk(s, 0, true, c0).error(), CryptoError::Decryption);
  EXPECT_EQ(attachment_stream_open_chunk(s, 1, false, c1).error(), CryptoError::Decryption);
  EXPECT_EQ(attachment_stream_open_chunk(s, 1, true, c0).error(), CryptoError::Decryption);
  EXPECT_EQ(attachment_stream_open_chunk(s, 0, false, c1).error(), CryptoError::Decryption);
  auto other_key = counting_key();
  other_key[0] ^= 1;
  EXPECT_EQ(attachment_stream_open_chunk(stream_of(other_key), 0, false, c0).error(),
            CryptoError::Decryption);
  // Covers the first ciphertext byte, one in the middle and the final byte of the tag: 1000 bytes
  // of plaintext give 1016 sealed, so the last position is 1015.
  for (std::size_t at : {std::size_t{0}, std::size_t{500}, c0.size() - 1}) {
    auto bad = c0;
    bad[at] ^= 0x80;
    EXPECT_EQ(attachment_stream_open_chunk(s, 0, false, bad).error(), CryptoError::Decryption)
        << at;
  }
  // 15 bytes cannot even hold a tag, so this must fail on length without reading past the end.
  EXPECT_EQ(attachment_stream_open_chunk(s, 0, true, ByteView(c0).first(15)).error(),
            CryptoError::Decryption);

  // The largest index only as the last chunk.
  EXPECT_EQ(attachment_stream_seal_chunk(s, kStreamLastIndex, false, plain).error(),
            CryptoError::Encryption);
  // The same index with the flag set is accepted, so the refusal above comes from the combination
  // and not from the index alone.
  auto top = attachment_stream_seal_chunk(s, kStreamLastIndex, true, plain);
  ASSERT_TRUE(top);
  EXPECT_TRUE(attachment_stream_open_chunk(s, kStreamLastIndex, true, *top));
  EXPECT_EQ(attachment_stream_open_chunk(s, kStreamLastIndex, false, *top).error(),
            CryptoError::Decryption);
  // The empty chunk is a tag alone.
  auto empty = attachment_stream_seal_chunk(s, 3, true, {});
  ASSERT_EQ(empty->size(), 16u);
  EXPECT_TRUE(attachment_stream_open_chunk(s, 3, true, *empty)->empty());
}

// The chunking of a file: sizes 0, 1 MiB, 1 MiB + 1 and 3 MiB - 5.
TEST(AttachmentStream, FileChunking) {
  struct Case {
    std::size_t size;
    // Each entry is the plaintext of that chunk plus 16. For 1048577 bytes the second chunk holds
    // one byte and seals to 17; for 3 MiB - 5 the third holds 1048571 and seals to 1048587. An
    // empty file has no chunks at all, not one empty chunk.
    std::vector<std::size_t> sealed_sizes;
  } cases[] = {
      {0, {}},
      {1048576, {1048592}},
      {1048577, {1048592, 17}},
      {3 * 1048576 - 5, {1048592, 1048592, 1048587}},
  };
  for (const auto& c : cases) {
    ScriptedSource src;
    src.data = pattern(c.size);
    src.max_read = 70000;  // short reads are filled up to whole chunks
    src.interrupt_every_other = true;
    RecordingSink sink;
    AttachmentBudget budget;
    auto m = seal_attachment_file(sink, src, "photo.jpg", "image/jpeg", budget);
    ASSERT_TRUE(m) << c.size;
    EXPECT_TRUE(src.wiped);
    EXPECT_EQ(m->size, c.size);
    EXPECT_EQ(m->name, "photo.jpg");
    EXPECT_EQ(m->mime_type, "image/jpeg");
    // The file digest covers the plaintext, while the chunk digests checked below cover the sealed
    // bytes, tag included.
    EXPECT_EQ(m->digest, blake3_hash(src.data));
    EXPECT_EQ(budget, (AttachmentBudget{c.size, 1}));
    ASSERT_EQ(sink.chunks.size(), c.sealed_sizes.size());
    ASSERT_EQ(m->chunk_digests.size(), c.sealed_sizes.size());
    // The key in the manifest is all that is needed to derive the stream keys again; nothing is
    // carried over from the sealing call.
    const AttachmentStream s = *attachment_stream_keys(m->key.view());
    std::vector<std::uint8_t> opened;
    for (std::size_t i = 0; i < sink.chunks.size(); ++i) {
      const auto& ch = sink.chunks[i];
      EXPECT_EQ(ch.index, i);
      // Exactly the final chunk carries the flag, even when the file ends on a chunk boundary, as
      // with 1048576 bytes.
      EXPECT_EQ(ch.last, i + 1 == sink.chunks.size());
      EXPECT_EQ(ch.sealed.size(), c.sealed_sizes[i]);
      EXPECT_EQ(ch.digest, blake3_hash(ch.sealed));
      EXPECT_EQ(m->chunk_digests[i], blake3_hash(ch.sealed));
      auto p = attachment_stream_open_chunk(s, ch.index, ch.last, ch.sealed);
      ASSERT_TRUE(p);
      opened.insert(opened.end(), p->begin(), p->end());
    }
    EXPECT_EQ(opened, src.data);
  }
}

TEST(AttachmentStream, AttachmentRefusals) {
  // Seals one attachment with a source and sink of its own and reports the result together with
  // the number of reads and written chunks, which shows how early a refusal came. The budget is
  // taken by value, so cases do not affect one another.
  auto run = [](AttachmentBudget budget, std::size_t size, std::size_t name_len = 8,
                std::size_t mime_len = 10) {
    ScriptedSource src;
    src.data = pattern(size);
    RecordingSink sink;
    AttachmentBudget before = budget;
    auto m = seal_attachment_file(sink, src, std::string(name_len, 'n'), std::string(mime_len, 'm'),
                                  budget);
    // The source has to be wiped on success and on every refusal, including those that come before
    // the first read.
    EXPECT_TRUE(src.wiped);
    if (!m) {
      EXPECT_EQ(budget, before);  // updated only on success
    }
    struct Out {
      StreamResult<AttachmentManifest> m;
      std::size_t reads;
      std::size_t chunks;
    };
    return Out{std::move(m), src.reads, sink.chunks.size()};
  };
  // The 101st attachment: refused before anything is read.
  auto full = run({0, 100}, 10);
  EXPECT_EQ(full.m.error().kind, Kind::TooManyAttachments);
  EXPECT_EQ(full.reads, 0u);
  EXPECT_TRUE(run({0, 99}, 10).m);
  // Name and media type bounds, before any reading.
  EXPECT_TRUE(run({}, 1, 255, 127).m);
  for (auto [n, t] : {std::pair<std::size_t, std::size_t>{256, 1}, {1, 128}}) {
    auto r = run({}, 1, n, t);
    EXPECT_EQ(r.m.error().kind, Kind::FieldTooLong);
    EXPECT_EQ(r.reads, 0u);
  }
  // The batch's bytes: with 4 GiB accepted only an empty file fits; the refusal comes with the
  // first read, and nothing is written.
  auto no_room = run({kAttachmentBudgetBytes, 0}, 1);
  EXPECT_EQ(no_room.m.error().kind, Kind::AttachmentTooLarge);
  EXPECT_EQ(no_room.chunks, 0u);
  // Already 5 bytes over the batch limit: the room left must count as zero instead of wrapping
  // round to a huge number, so an empty file still passes.
  EXPECT_TRUE(run({kAttachmentBudgetBytes + 5, 0}, 0).m);
  // 3 MiB left in the batch: 3 MiB pass, 3 MiB + 1 do not (after two chunks were written).
  EXPECT_TRUE(run({kAttachmentBudgetBytes - 3 * 1048576, 7}, 3 * 1048576).m);
  auto over = run({kAttachmentBudgetBytes - 3 * 1048576, 7}, 3 * 1048576 + 1);
  EXPECT_EQ(over.m.error().kind, Kind::AttachmentTooLarge);
  // The third chunk is full but is held back until a further read tells whether it is the last;
  // that read finds the extra byte, so only chunks 0 and 1 went out.
  EXPECT_EQ(over.chunks, 2u);
}

// Sources that know their size are refused before anything is read.
TEST(AttachmentStream, KnownSizesAreRefusedUnread) {
  // Leaves exactly 2 MiB of room, one byte less than the data made below.
  const AttachmentBudget room{kAttachmentBudgetBytes - 2 * 1048576, 3};
  auto data = pattern(2 * 1048576 + 1);
  {
    SpanSource src{ByteView(data)};
    RecordingSink sink;
    AttachmentBudget b = room;
    EXPECT_EQ(seal_attachment_file(sink, src, "a", "b", b).error().kind, Kind::AttachmentTooLarge);
    EXPECT_EQ(*src.known_size(), data.size());  // nothing was read
    EXPECT_TRUE(sink.chunks.empty());
  }
  // A regular file through its descriptor, from its current offset.
  char path[] = "/tmp/vantrel-attachment-XXXXXX";
  // mkstemp writes the chosen name into its argument, so the path must be a writable array. The
  // name is unlinked straight after opening, so no file stays behind once the descriptor is gone,
  // even if an assertion ends the test early.
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  // Writing left the offset at the end, and the known size is counted from the current offset, so
  // without this rewind the file would look empty.
  ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  FdSource file(fd);
  EXPECT_EQ(file.known_size(), data.size());
  RecordingSink sink;
  AttachmentBudget b = room;
  EXPECT_EQ(seal_attachment_file(sink, file, "a", "b", b).error().kind, Kind::AttachmentTooLarge);
  // The offset has not moved, which shows that the refusal came without a read.
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 0);
  ASSERT_EQ(::lseek(fd, 1, SEEK_SET), 1);  // one byte in: 2 MiB left, which fits
  // Uses b a second time: the refused call left it unchanged, so the 2 MiB that remain in the file
  // fill the room exactly.
  auto m = seal_attachment_file(sink, file, "a", "b", b);
  ::close(fd);
  // The descriptor is closed before this assertion, which would otherwise leave the test with it
  // still open.
  ASSERT_TRUE(m);
  EXPECT_EQ(m->size, 2u * 1048576);
  EXPECT_EQ(m->digest, blake3_hash(ByteView(data).subspan(1)));
  EXPECT_EQ(sink.chunks.size(), 2u);
  // A pipe has no known size; its reads still work.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Five bytes fit in the pipe's buffer, so the write does not block although nobody reads yet.
  // The write end must be closed before sealing, or the read after these bytes would wait forever
  // instead of reporting the end.
  ASSERT_EQ(::write(fds[1], "hello", 5), 5);
  ::close(fds[1]);
  FdSource pipe_src(fds[0]);
  EXPECT_FALSE(pipe_src.known_size());
  RecordingSink pipe_sink;
  AttachmentBudget pb;
  auto pm = seal_attachment_file(pipe_sink, pipe_src, "a", "b", pb);
  ::close(fds[0]);
  ASSERT_TRUE(pm);
  EXPECT_EQ(pm->size, 5u);
}

TEST(AttachmentStream, BudgetRules) {
  // The limit for one file is the smaller of the per-file maximum and what the batch has left: the
  // maximum for an empty budget, 10 when 10 bytes remain.
  EXPECT_EQ(budget_file_limit({}), kAttachmentMaxBytes);
  EXPECT_EQ(budget_file_limit({kAttachmentBudgetBytes - 10, 0}), 10u);
  EXPECT_EQ(budget_file_limit({kAttachmentBudgetBytes + 1, 0}), 0u);
  EXPECT_FALSE(budget_is_full({0, 99}));
  EXPECT_TRUE(budget_is_full({0, 100}));
  AttachmentBudget b{0, 99};
  ASSERT_TRUE(budget_commit(b, kAttachmentMaxBytes));
  EXPECT_EQ(b, (AttachmentBudget{kAttachmentMaxBytes, 100}));
  // The count is now 100, so even a file of no bytes is refused.
  EXPECT_EQ(budget_commit(b, 0).error().kind, Kind::TooManyAttachments);
  AttachmentBudget c;
  EXPECT_EQ(budget_commit(c, kAttachmentMaxBytes + 1).error().kind, Kind::AttachmentTooLarge);
  EXPECT_EQ(c, AttachmentBudget{});
}

TEST(AttachmentStream, SourceAndSinkFailures) {
  const AttachmentStream s = stream_of(counting_key());
  ScriptedSource src;
  src.data = pattern(5 * 1048576);
  // Fails 100 bytes into the third chunk, when two whole chunks have been read.
  src.fail_after = 2 * 1048576 + 100;
  RecordingSink sink;
  EXPECT_EQ(seal_stream(s, src, sink).error(), StreamError::of_source(5));
  EXPECT_EQ(sink.chunks.size(), 1u);  // the second chunk waits for the read-ahead

  ScriptedSource src2;
  src2.data = pattern(5 * 1048576);
  RecordingSink failing;
  failing.fail_at = 3;
  EXPECT_EQ(seal_stream(s, src2, failing).error(), StreamError::of_sink(77));
  EXPECT_EQ(failing.chunks.size(), 3u);

  ScriptedSource src3;
  src3.data = pattern(4 * 1048576);
  RecordingSink sink3;
  // The 3 limits the number of chunks while the bytes stay unlimited. The source holds four
  // chunks, so three are written and the fourth is refused with the same kind of error as too many
  // bytes.
  EXPECT_EQ(seal_stream(s, src3, sink3, StreamLimits{UINT64_MAX, 3, false}).error().kind,
            Kind::AttachmentTooLarge);
  EXPECT_EQ(sink3.chunks.size(), 3u);
}

// A stream written back to back (the backup body) and read again.
TEST(AttachmentStream, ByteStreamRoundTripAndTampering) {
  const AttachmentStream s = stream_of(counting_key());
  for (std::size_t size :
       {std::size_t{0}, std::size_t{1}, std::size_t{1048576}, std::size_t{1048577},
        std::size_t{2 * 1048576}, std::size_t{3 * 1048576 + 77}}) {
    const auto plain = pattern(size);
    SpanSource src{ByteView(plain)};
    VectorSink sealed;
    SealedByteWriter writer(sealed);
    auto sum = seal_stream(s, src, writer);
    ASSERT_TRUE(sum) << size;
    EXPECT_EQ(sum->size, size);
    // Division rounded up: 0 bytes give 0 chunks, 1 byte gives 1, 1048577 give 2 and 3 MiB + 77
    // give 4.
    EXPECT_EQ(sum->chunks, (size + kStreamChunkSize - 1) / kStreamChunkSize);
    // Chunk digests are collected only when the limits ask for them, and the default limits do
    // not.
    EXPECT_TRUE(sum->chunk_digests.empty());
    EXPECT_EQ(sealed.bytes.size(), size + 16 * sum->chunks);

    SpanSource back{ByteView(sealed.bytes)};
    VectorSink opened;
    auto o = open_stream(s, back, opened);
    ASSERT_TRUE(o) << size;
    EXPECT_EQ(opened.bytes, plain);
    // Opening hashes the plaintext it recovers, so both directions must arrive at one digest.
    EXPECT_EQ(o->digest, sum->digest);
    EXPECT_EQ(o->digest, blake3_hash(plain));

    if (sum->chunks < 2) continue;
    // Cut at the chunk boundary: the last chunk left was not sealed as the last one.
    {
      SpanSource cut{ByteView(sealed.bytes).first(kStreamSealedChunkSize)};
      VectorSink out;
      EXPECT_EQ(open_stream(s, cut, out).error(), StreamError::of_crypto(CryptoError::Decryption));
      EXPECT_TRUE(out.bytes.empty());
    }
    // Two chunks swapped.
    if (sum->chunks >= 3) {
      auto swapped = sealed.bytes;
      // From three chunks on, the first two are both of full sealed size and can trade places
      // whole. In a stream of two the second may be shorter, such as 17 bytes.
      std::swap_ranges(swapped.begin(), swapped.begin() + kStreamSealedChunkSize,
                       swapped.begin() + kStreamSealedChunkSize);
      SpanSource src4{ByteView(swapped)};
      VectorSink out;
      EXPECT_EQ(open_stream(s, src4, out).error(), StreamError::of_crypto(CryptoError::Decryption));
    }
    // A byte changed in the last chunk: everything before it was written, nothing after.
    auto bad = sealed.bytes;
    // Hits the tag of the last chunk, so the chunks before it still open and have already been
    // written when the failure comes.
    bad.back() ^= 1;
    SpanSource src5{ByteView(bad)};
    VectorSink out;
    EXPECT_EQ(open_stream(s, src5, out).error(), StreamError::of_crypto(CryptoError::Decryption));
    EXPECT_EQ(out.bytes.size(), (sum->chunks - 1) * kStreamChunkSize);
  }
  // Fewer than 16 bytes.
  std::vector<std::uint8_t> tiny(15);
  SpanSource t{ByteView(tiny)};
  VectorSink out;
  EXPECT_EQ(open_stream(s, t, out).error(), StreamError::of_crypto(CryptoError::Decryption));
}

// Takes the stream's output in place in a buffer of its own, filled with 0xEE beforehand, and
// counts the pieces it had to copy in because the stream wrote them elsewhere. `short_by` makes
// every place one byte short: such a place must not be used.
struct PlacingSink final : ChunkSink, ByteSink {
  std::vector<std::uint8_t> out;
  // Write position; it never exceeds out.size(), so the subtractions below cannot wrap.
  std::size_t at = 0;
  std::size_t copies = 0;
  std::vector<Digest32> digests;
  bool short_by_one = false;
  explicit PlacingSink(std::size_t capacity) : out(capacity, 0xEE) {}
  // Only offers the window at the current position and does not advance; write does that once the
  // bytes are final. An empty span means that no place is offered.
  std::span<std::uint8_t> place(std::size_t size) override {
    if (size > out.size() - at) return {};
    // The test for a nonzero size keeps size - 1 from wrapping.
    return std::span<std::uint8_t>(out.data() + at, short_by_one && size ? size - 1 : size);
  }
  std::expected<void, int> put(const SealedChunk& c) override {
    if (c.digest != nullptr) digests.push_back(*c.digest);
    // Sealed chunks and opened plaintext end up in the same write, so one sink serves both
    // directions and counts copies the same way.
    return write(c.sealed);
  }
  std::expected<void, int> write(ByteView b) override {
    if (b.size() > out.size() - at) return std::unexpected(1);
    // Data that already starts at the write position was put there through place, so only the
    // position moves. Anything else is copied in and counted.
    if (b.data() != out.data() + at) {
      if (!b.empty()) std::memcpy(out.data() + at, b.data(), b.size());
      ++copies;
    }
    at += b.size();
    return {};
  }
  ByteView written() const { return ByteView(out).first(at); }
};

// The same bytes, lent by an in-memory source or read from a source in short pieces.
struct EitherSource {
  ScriptedSource read;
  SpanSource lent;
  bool use_lent;
  // Both sources are set up, but only the chosen one is used. The lent one views the caller's
  // vector, which must outlive this object; the other holds its own copy.
  EitherSource(const std::vector<std::uint8_t>& bytes, bool lend)
      : lent(ByteView(bytes)), use_lent(lend) {
    read.data = bytes;
    read.max_read = 70000;
  }
  // The two arms have different types, so one is cast to the common base to make the expression a
  // ByteSource reference.
  ByteSource& get() { return use_lent ? static_cast<ByteSource&>(lent) : read; }
};

// Sealing and opening give the same bytes and digests whichever way the bytes come in (lent by
// an in-memory source, or read in short pieces) and go out (copied by the sink, or written in
// the sink's own place), with and without chunk digests; the streams of several chunks hash on
// a thread of their own.
TEST(AttachmentStream, EveryWayInAndOutGivesTheSameBytes) {
  const AttachmentStream s = stream_of(counting_key());
  for (std::size_t size :
       {std::size_t{0}, std::size_t{1}, std::size_t{1048576}, std::size_t{1048577},
        std::size_t{3 * 1048576 + 77}, std::size_t{5 * 1048576}}) {
    const auto plain = pattern(size);
    const std::size_t chunks = (size + kStreamChunkSize - 1) / kStreamChunkSize;
    const std::size_t sealed_size = size + 16 * chunks;
    std::vector<Digest32> expected_chunks;

    // The reference: read in short pieces, copied out.
    EitherSource ref_src(plain, false);
    RecordingSink ref;
    auto ref_sum = seal_stream(s, ref_src.get(), ref, StreamLimits{UINT64_MAX, UINT64_MAX, true});
    ASSERT_TRUE(ref_sum) << size;
    ASSERT_EQ(ref.chunks.size(), chunks);
    std::vector<std::uint8_t> ref_bytes;
    for (const auto& c : ref.chunks) {
      ref_bytes.insert(ref_bytes.end(), c.sealed.begin(), c.sealed.end());
      // Hashed here from the recorded bytes, so the expected digests do not depend on the ones the
      // stream reports.
      expected_chunks.push_back(blake3_hash(c.sealed));
      EXPECT_EQ(c.digest, expected_chunks.back()) << size;
    }
    EXPECT_EQ(ref_sum->chunk_digests, expected_chunks) << size;
    EXPECT_EQ(ref_sum->digest, blake3_hash(plain)) << size;

    for (bool lent : {false, true}) {
      for (bool digests : {false, true}) {
        const std::string what =
            std::to_string(size) + (lent ? " lent" : " read") + (digests ? " with digests" : "");
        const StreamLimits limits{UINT64_MAX, UINT64_MAX, digests};
        EitherSource src(plain, lent);
        // Has exactly the sealed size, so a single byte too many would make write fail and the
        // seal with it.
        PlacingSink placed(sealed_size);
        auto sum = seal_stream(s, src.get(), placed, limits);
        ASSERT_TRUE(sum) << what;
        // Zero copies means that each chunk was sealed directly into the place offered for it.
        EXPECT_EQ(placed.copies, 0u) << what;
        EXPECT_TRUE(std::equal(ref_bytes.begin(), ref_bytes.end(), placed.written().begin(),
                               placed.written().end()))
            << what;
        EXPECT_EQ(sum->digest, ref_sum->digest) << what;
        EXPECT_EQ(sum->chunk_digests, digests ? expected_chunks : std::vector<Digest32>{}) << what;
        EXPECT_EQ(placed.digests, digests ? expected_chunks : std::vector<Digest32>{}) << what;

        for (bool into_place : {false, true}) {
          const std::string way = what + (into_place ? ", opened in place" : ", opened copied");
          // Opens the reference bytes and not those just sealed, so a fault in one direction
          // cannot cancel out in the other.
          EitherSource back(ref_bytes, lent);
          PlacingSink opened_placed(size);
          VectorSink opened_copied;
          ByteSink& sink = into_place ? static_cast<ByteSink&>(opened_placed) : opened_copied;
          auto o = open_stream(s, back.get(), sink, limits);
          ASSERT_TRUE(o) << way;
          const ByteView got = into_place ? opened_placed.written() : ByteView(opened_copied.bytes);
          EXPECT_TRUE(std::equal(plain.begin(), plain.end(), got.begin(), got.end())) << way;
          if (into_place) {
            EXPECT_EQ(opened_placed.copies, 0u) << way;
          }
          EXPECT_EQ(o->digest, ref_sum->digest) << way;
          EXPECT_EQ(o->chunks, chunks) << way;
          // When opening, the chunk digests are again those of the sealed chunks, hence the same
          // expected list as for sealing.
          EXPECT_EQ(o->chunk_digests, digests ? expected_chunks : std::vector<Digest32>{}) << way;
        }
      }
    }
  }
}

// A chunk whose tag fails while it is opened into the sink's place leaves zeros there, and the
// chunks before it were written; a place of the wrong size is not used, and the bytes are the
// same.
TEST(AttachmentStream, OpeningIntoAPlace) {
  const AttachmentStream s = stream_of(counting_key());
  const auto plain = pattern(4 * 1048576 + 9);
  SpanSource src{ByteView(plain)};
  VectorSink sealed;
  SealedByteWriter writer(sealed);
  ASSERT_TRUE(seal_stream(s, src, writer));

  auto bad = sealed.bytes;
  // Flips a bit in byte 100 of the third sealed chunk. Of the five chunks, two are good before it
  // and two after it.
  bad[2 * kStreamSealedChunkSize + 100] ^= 1;
  for (bool digests : {false, true}) {
    SpanSource back{ByteView(bad)};
    PlacingSink out(plain.size());
    EXPECT_EQ(open_stream(s, back, out, StreamLimits{UINT64_MAX, UINT64_MAX, digests}).error(),
              StreamError::of_crypto(CryptoError::Decryption));
    // The position stands after two chunks because the failed one was never passed to write.
    ASSERT_EQ(out.at, 2 * kStreamChunkSize);
    EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + out.at, out.out.begin()));
    const auto failed = ByteView(out.out).subspan(out.at, kStreamChunkSize);
    // The buffer began as 0xEE, so zeros prove that the place was used and then cleared, leaving
    // no unverified plaintext behind.
    EXPECT_TRUE(std::all_of(failed.begin(), failed.end(), [](auto b) { return b == 0; }));
    // The byte after the failed chunk still has its first value, so the fourth chunk was not
    // opened into the buffer.
    EXPECT_EQ(out.out[out.at + kStreamChunkSize], 0xEE);
  }

  SpanSource back{ByteView(sealed.bytes)};
  PlacingSink short_places(plain.size());
  short_places.short_by_one = true;
  ASSERT_TRUE(open_stream(s, back, short_places));
  // 4 MiB + 9 bytes make five chunks, and each is copied because its place is one byte short.
  EXPECT_EQ(short_places.copies, 5u);
  EXPECT_TRUE(std::equal(plain.begin(), plain.end(), short_places.written().begin(),
                         short_places.written().end()));
  SpanSource again{ByteView(plain)};
  PlacingSink short_sealed(sealed.bytes.size());
  short_sealed.short_by_one = true;
  ASSERT_TRUE(seal_stream(s, again, short_sealed));
  EXPECT_EQ(short_sealed.copies, 5u);
  EXPECT_TRUE(std::equal(sealed.bytes.begin(), sealed.bytes.end(), short_sealed.written().begin(),
                         short_sealed.written().end()));
}

TEST(AttachmentStream, InMemorySourceIsWiped) {
  auto data = pattern(3000);
  // Wiping needs the span to be mutable, as it overwrites the caller's own vector.
  SpanSource src(std::span<std::uint8_t>(data), /*wipe_on_end=*/true);
  RecordingSink sink;
  // A full budget makes the call refuse before it reads, so the zeros checked below show that the
  // wipe does not depend on the data having been consumed.
  AttachmentBudget budget{0, 100};
  EXPECT_FALSE(seal_attachment_file(sink, src, "a", "b", budget));
  EXPECT_EQ(data, std::vector<std::uint8_t>(3000, 0));
}

TEST(AttachmentStream, RandomFailureIsCrypto) {
  // Declared before the scoped guard so that it is destroyed after it.
  FailingRandomSource failing;
  ScopedRandomSource scoped(failing);
  ScriptedSource src;
  src.data = pattern(10);
  RecordingSink sink;
  AttachmentBudget budget;
  EXPECT_EQ(seal_attachment_file(sink, src, "a", "b", budget).error(),
            StreamError::of_crypto(CryptoError::Rng));
  EXPECT_TRUE(src.wiped);
}

// A synthetic payload: chunk j of 1 MiB is filled with one byte derived from j. Nothing is held.
struct SyntheticSource final : ByteSource {
  std::uint64_t size;
  std::uint64_t pos = 0;
  explicit SyntheticSource(std::uint64_t n) : size(n) {}
  static std::uint8_t byte_of_chunk(std::uint64_t j) {
    // Chunk 0 gets 7, chunk 1 gets 138 and chunk 2 gets 13, since 269 wraps past 256. As 131 is
    // odd, any 256 chunks in a row have different bytes.
    return static_cast<std::uint8_t>(j * 131 + 7);
  }
  std::expected<std::size_t, ReadFailure> read(std::span<std::uint8_t> out) override {
    std::size_t done = 0;
    while (done < out.size() && pos < size) {
      // Distance to the next chunk boundary, so that each pass stays within one chunk and a single
      // memset value is right. At pos 1048570 it is 6, and the next pass goes on with the byte of
      // chunk 1.
      const std::uint64_t in_chunk = kStreamChunkSize - pos % kStreamChunkSize;
      const std::size_t n = static_cast<std::size_t>(
          std::min<std::uint64_t>({in_chunk, size - pos, out.size() - done}));
      std::memset(out.data() + done, byte_of_chunk(pos / kStreamChunkSize), n);
      done += n;
      pos += n;
    }
    return done;
  }
};

// Checks a sample of the chunks as they pass and keeps the first and the last sealed chunk.
struct SamplingSink final : ChunkSink {
  std::size_t count = 0;
  std::size_t last_flags = 0;
  bool in_order = true;
  bool digests_match = true;
  std::vector<std::uint8_t> first, final_chunk;
  std::expected<void, int> put(const SealedChunk& c) override {
    // Once false, the flag stays false, so one check at the end covers every chunk.
    in_order = in_order && c.index == count;
    last_flags += c.last ? 1 : 0;
    // Hashes chunks 0, 256 and so on up to 1792, plus the last: 9 of 2048, which keeps the large
    // test affordable. A missing digest counts as a mismatch.
    if (count % 256 == 0 || c.last) {
      digests_match = digests_match && c.digest && *c.digest == blake3_hash(c.sealed);
    }
    if (count == 0) first.assign(c.sealed.begin(), c.sealed.end());
    if (c.last) final_chunk.assign(c.sealed.begin(), c.sealed.end());
    ++count;
    return {};
  }
};

TEST(AttachmentStreamSlow, TwoGibibyteFile) {
  SyntheticSource src(kAttachmentMaxBytes);
  SamplingSink sink;
  AttachmentBudget budget;
  auto m = seal_attachment_file(sink, src, "big.bin", "application/octet-stream", budget);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->size, kAttachmentMaxBytes);
  // 2 GiB divided into chunks of 1 MiB.
  EXPECT_EQ(m->chunk_digests.size(), 2048u);
  EXPECT_EQ(sink.count, 2048u);
  EXPECT_EQ(sink.last_flags, 1u);
  EXPECT_TRUE(sink.in_order);
  EXPECT_TRUE(sink.digests_match);
  EXPECT_EQ(m->chunk_digests.front(), blake3_hash(sink.first));
  EXPECT_EQ(m->chunk_digests.back(), blake3_hash(sink.final_chunk));

  // Hashes the same payload from a second source, one chunk buffer at a time, so that the file
  // digest is checked without holding 2 GiB. A read of 0 bytes ends the loop.
  Blake3Hasher whole;
  SyntheticSource again(kAttachmentMaxBytes);
  std::vector<std::uint8_t> buf(kStreamChunkSize);
  while (auto n = *again.read(buf)) whole.update(ByteView(buf).first(n));
  EXPECT_EQ(m->digest, whole.finalize());

  const AttachmentStream s = *attachment_stream_keys(m->key.view());
  auto first = attachment_stream_open_chunk(s, 0, false, sink.first);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)[0], SyntheticSource::byte_of_chunk(0));
  EXPECT_TRUE(attachment_stream_open_chunk(s, 2047, true, sink.final_chunk));
  EXPECT_EQ(attachment_stream_open_chunk(s, 2047, false, sink.final_chunk).error(),
            CryptoError::Decryption);

  // One byte over the limit. The source does not override known_size, so the excess comes to light
  // only by reading.
  SyntheticSource over(kAttachmentMaxBytes + 1);
  SamplingSink sink2;
  AttachmentBudget budget2;
  EXPECT_EQ(seal_attachment_file(sink2, over, "big.bin", "x", budget2).error().kind,
            Kind::AttachmentTooLarge);
  // No chunk went out flagged as last, so the chunks already written cannot pass for a complete
  // stream.
  EXPECT_EQ(sink2.last_flags, 0u);
  EXPECT_EQ(budget2, AttachmentBudget{});
}

}  // namespace
}  // namespace vantrel::crypto
