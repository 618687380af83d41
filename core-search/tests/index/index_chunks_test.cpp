/*
 * Checks the encodings of file and atomic records, then the sealed chunk files that hold index
 * data. The record tests compare encoder output with bytes built by hand and feed broken records
 * to the decoders, expecting an exact error text for each. The chunk tests share a fixture with a
 * fixed key and file id: content goes through the writer to a real file, and is read back through
 * a reader and a cache. Opening a reader needs the plaintext length, which the caller supplies.
 * Damage tests edit the file on disk between those two steps.
 */
#include "index/index_chunks.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/store/store.hpp"
#include "vantrel/testing/store_fixture.hpp"

namespace vantrel::search {
namespace {

using proto::Bytes;

// Most significant byte first: i = 0 shifts by 56 and i = 7 by 0, so 258 ends in the bytes 1, 2
// after six zeros.
Bytes be64(std::uint64_t v) {
  Bytes out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (56 - 8 * i)));
  return out;
}

// Builds the layout by hand, so the encoder is checked against something other than its own
// decoder: version, state, eight length bytes, one name length byte, name. The name length is
// passed apart from the name so that a case can make the two disagree, and nullopt leaves the byte
// out to give a record that ends after the length.
Bytes file_record(std::uint8_t version, std::uint8_t state, std::uint64_t length,
                  std::optional<std::uint8_t> name_length, std::string_view name) {
  Bytes r{version, state};
  const Bytes l = be64(length);
  r.insert(r.end(), l.begin(), l.end());
  if (name_length) r.push_back(*name_length);
  r.insert(r.end(), name.begin(), name.end());
  return r;
}

std::string error_text(const SearchError& e) { return search_error_message(e); }

TEST(IndexRecords, FileRecordRoundTripAndRefusals) {
  // The largest allowed length is accepted here, and one more is refused further down, which pins
  // the limit from both sides.
  auto enc = encode_file_record("_0.cfs", kMaxIndexFileLength, IndexFileState::Complete);
  ASSERT_TRUE(enc);
  EXPECT_EQ(*enc, file_record(0, 1, kMaxIndexFileLength, 6, "_0.cfs"));
  auto dec = decode_file_record(*enc);
  ASSERT_TRUE(dec);
  EXPECT_EQ(dec->name, "_0.cfs");
  EXPECT_EQ(dec->length, kMaxIndexFileLength);
  EXPECT_EQ(dec->state, IndexFileState::Complete);

  EXPECT_EQ(error_text(encode_file_record("", 0, IndexFileState::Writing).error()),
            "malformed file name");
  // The name length is stored in one byte, so 255 is the longest name that fits; 256 has to be
  // refused, as the byte would wrap to 0.
  EXPECT_EQ(
      error_text(encode_file_record(std::string(256, 'a'), 0, IndexFileState::Writing).error()),
      "malformed file name");
  EXPECT_EQ(error_text(
                encode_file_record("a", kMaxIndexFileLength + 1, IndexFileState::Complete).error()),
            "malformed file length");

  const std::string long_name(255, 'n');
  struct Case {
    const char* what;
    Bytes record;
    const char* error;  // nullptr: accepted
  };
  // Each record departs from a valid one in a single respect where it can. The version must be 0
  // and the state 0 or 1, a record in state 0 must carry length 0, and the name must fill the
  // record exactly: name length 1 with "ab" leaves a byte over, and 2 with "a" runs past the end.
  // An empty name is well formed as a record, so it gets the name error instead.
  const std::vector<Case> cases = {
      {"one byte", {0}, "malformed file record"},
      {"version 1", file_record(1, 1, 3, 1, "a"), "malformed file record"},
      {"state 2", file_record(0, 2, 3, 1, "a"), "malformed file record"},
      {"no length", {0, 1, 0, 0}, "malformed file record"},
      {"length past 2^40", file_record(0, 1, kMaxIndexFileLength + 1, 1, "a"),
       "malformed file record"},
      {"state 0 with a length", file_record(0, 0, 1, 1, "a"), "malformed file record"},
      {"state 0 without one", file_record(0, 0, 0, 1, "a"), nullptr},
      {"no name length", file_record(0, 1, 3, std::nullopt, ""), "malformed file record"},
      {"name length too long", file_record(0, 1, 3, 2, "a"), "malformed file record"},
      {"bytes after the name", file_record(0, 1, 3, 1, "ab"), "malformed file record"},
      {"invalid UTF-8", file_record(0, 1, 3, 1, "\xff"), "malformed file record"},
      {"empty name", file_record(0, 1, 3, 0, ""), "malformed file name"},
      {"255-byte name", file_record(0, 1, 3, 255, long_name), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = decode_file_record(c.record);
    if (c.error == nullptr) {
      EXPECT_TRUE(r);
    } else {
      // Must be an ASSERT: calling error() on a result that holds a value is undefined, so the
      // test has to stop here first.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, SearchError::Kind::Malformed);
      EXPECT_EQ(error_text(r.error()), c.error);
    }
  }
}

TEST(IndexRecords, AtomicRecordRoundTripAndRefusals) {
  const Bytes content = store::testing::bytes_of("commit point");
  const crypto::SecretBytes enc = encode_atomic_record("segments_1", content);
  auto dec = decode_atomic_record(enc);
  ASSERT_TRUE(dec);
  EXPECT_EQ(dec->name, "segments_1");
  EXPECT_EQ(Bytes(dec->content.begin(), dec->content.end()), content);
  // Empty content is valid and must decode as empty, not be taken for a truncated record.
  auto empty = decode_atomic_record(encode_atomic_record("segments.gen", {}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->content.empty());

  struct Case {
    Bytes record;
    const char* error;
  };
  // In order: a record cut after the version, version 1, a name length of 3 with two bytes left, a
  // name that is not UTF-8, and an empty name. Only the last one parses as a record, hence its
  // different error.
  for (const Case& c : std::vector<Case>{{{0}, "malformed atomic record"},
                                         {{1, 1, 'a'}, "malformed atomic record"},
                                         {{0, 3, 'a', 'b'}, "malformed atomic record"},
                                         {{0, 1, 0xff}, "malformed atomic record"},
                                         {{0, 0, 'x'}, "malformed file name"}}) {
    auto r = decode_atomic_record(c.record);
    ASSERT_FALSE(r);
    EXPECT_EQ(error_text(r.error()), c.error);
  }
  // The row id is the BLAKE3 prefix of the name.
  const auto digest = crypto::blake3_hash(proto::as_bytes(std::string_view("segments.gen")));
  // This form of std::equal takes its count from the first range alone, so the row id must hold at
  // least 16 bytes.
  EXPECT_TRUE(
      std::equal(digest.begin(), digest.begin() + 16, atomic_row_id("segments.gen").begin()));
}

// A directory with chunk files written through the writer and opened through the reader.
class IndexChunks : public ::testing::Test {
 protected:
  // The fixed file id also names the file on disk, through path(), so writer, reader and damage
  // helpers all meet at the same place.
  void SetUp() override {
    dir_ = store::testing::make_temp_dir();
    std::array<std::uint8_t, 32> k{};
    k.fill(0x5a);
    key_ = std::make_shared<const crypto::Key32>(crypto::Key32::take(k));
    file_.bytes.fill(0x11);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path path() const { return dir_ / store::to_string(file_); }

  // Writes `content` (in pieces of `piece` bytes) as a chunk file of chunks of `chunk` bytes.
  void write(const Bytes& content, std::size_t piece = 1000,
             std::uint64_t chunk = kIndexChunkSize) {
    // The header byte is written before the descriptor moves into the writer, because fd is empty
    // afterwards. Header and writer must be given the same chunk size, since the reader learns the
    // size from the file. The default piece of 1000 bytes does not divide a chunk, so appends
    // straddle chunk boundaries. With empty content the loop is skipped and finish() alone
    // produces the single empty chunk.
    IndexFd fd(::open(path().c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    const std::uint8_t header = index_chunk_header(chunk);
    ASSERT_EQ(::pwrite(fd.get(), &header, 1, 0), 1);
    ChunkWriter w(std::move(fd), key_, file_, chunk);
    for (std::size_t at = 0; at < content.size(); at += piece) {
      const std::size_t n = std::min(piece, content.size() - at);
      ASSERT_TRUE(w.append(proto::ByteView(content).subspan(at, n)));
    }
    ASSERT_TRUE(w.finish());
    EXPECT_FALSE(w.open());
  }

  // `length` is the plaintext length, not the size on disk; a test can pass a wrong one to see it
  // refused.
  IndexResult<ChunkReader> reader(std::uint64_t length) const {
    return open_chunk_reader(IndexFd(::open(path().c_str(), O_RDONLY | O_CLOEXEC)), key_, file_,
                             length);
  }

  static Bytes pattern(std::size_t n) {
    Bytes b(n);
    // The i / 251 term keeps chunks distinct. i * 7 alone repeats every 256 bytes, so all chunks
    // would be equal and a read from the wrong one would pass. With it, chunk 0 starts with 0 and
    // chunk 1 with 5 (65'536 / 251 = 261, cut to a byte).
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    return b;
  }

  std::filesystem::path dir_;
  IndexFileKey key_;
  store::ItemId file_;
};

TEST_F(IndexChunks, SizesAndRanges) {
  struct Case {
    std::size_t length;
    std::uint64_t size;
    std::uint64_t chunks;
    std::uint64_t chunk = kIndexChunkSize;
  };
  // Size on disk is one header byte, the content, and 40 bytes for each chunk. 65'537 bytes need
  // two large chunks: 1 + 65'537 + 80 = 65'618. 200'000 bytes in chunks of 1'024 need 196: 1 +
  // 200'000 + 7'840 = 207'841. An empty file still has one chunk, hence 41.
  for (const Case& c : std::vector<Case>{{0, 41, 1},
                                         {1, 42, 1},
                                         {65'536, 65'577, 1},
                                         {65'537, 65'618, 2},
                                         {200'000, 200'161, 4},
                                         {0, 41, 1, 4'096},
                                         {4'096, 4'137, 1, 4'096},
                                         {4'097, 4'178, 2, 4'096},
                                         {200'000, 201'961, 49, 4'096},
                                         {1'024, 1'065, 1, 1'024},
                                         {1'025, 1'106, 2, 1'024},
                                         {200'000, 207'841, 196, 1'024}}) {
    SCOPED_TRACE(std::to_string(c.length) + " in chunks of " + std::to_string(c.chunk));
    const Bytes content = pattern(c.length);
    write(content, 1000, c.chunk);
    EXPECT_EQ(std::filesystem::file_size(path()), c.size);
    auto r = reader(c.length);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->chunk_count(), c.chunks);
    EXPECT_EQ(r->chunk_size(), c.chunk);
    ChunkCache cache(0);
    auto all = open_index_chunk(*r, cache, 0, c.length);
    ASSERT_TRUE(all);
    EXPECT_EQ(*all, content);
    // Ranges are half open, so one that starts and ends at the file's length is valid and empty;
    // an end one byte further is refused.
    EXPECT_TRUE(open_index_chunk(*r, cache, c.length, c.length)->empty());
    EXPECT_EQ(error_text(open_index_chunk(*r, cache, 0, c.length + 1).error()),
              "malformed read range");
  }
}

TEST_F(IndexChunks, CachePolicy) {
  const Bytes content = pattern(5 * 65'536);
  // Pieces longer than a chunk make a single append cross a chunk boundary.
  write(content, 70'000);
  auto r = reader(content.size());
  ASSERT_TRUE(r);
  ChunkCache cache(256);
  // Two chunks spanned: both enter the cache.
  auto cross = open_index_chunk(*r, cache, 65'530, 65'540);
  ASSERT_TRUE(cross);
  EXPECT_EQ(*cross, Bytes(content.begin() + 65'530, content.begin() + 65'540));
  EXPECT_TRUE(cache.contains(file_, 0));
  EXPECT_TRUE(cache.contains(file_, 1));
  // Three or more chunks spanned: read, but nothing added.
  auto wide_read = open_index_chunk(*r, cache, 100, 4 * 65'536 + 5);
  ASSERT_TRUE(wide_read);
  EXPECT_EQ(*wide_read, Bytes(content.begin() + 100, content.begin() + 4 * 65'536 + 5));
  EXPECT_EQ(cache.size(), 2u);

  // Capacity 2: A, B, C evict A; A is read from disk again (and evicts B).
  ChunkCache small(2);
  for (std::uint64_t i : {0, 1, 2})
    ASSERT_TRUE(open_index_chunk(*r, small, i * 65'536, i * 65'536 + 1));
  EXPECT_FALSE(small.contains(file_, 0));
  EXPECT_TRUE(small.contains(file_, 1));
  EXPECT_TRUE(small.contains(file_, 2));
  ASSERT_TRUE(open_index_chunk(*r, small, 0, 1));
  EXPECT_TRUE(small.contains(file_, 0));
  EXPECT_FALSE(small.contains(file_, 1));

  store::ItemId other;
  other.bytes.fill(0x22);
  small.put(other, 0, std::make_shared<const crypto::SecretBytes>(3, 1));
  // Purging goes by file id: the entry of the other file stays although it has chunk index 0 too.
  small.purge(file_);
  EXPECT_EQ(small.size(), 1u);
  EXPECT_TRUE(small.contains(other, 0));
  ChunkCache off(0);
  ASSERT_TRUE(open_index_chunk(*r, off, 0, 1));
  EXPECT_EQ(off.size(), 0u);

  // The capacity counts bytes: one large chunk's place holds sixteen small chunks, and a large
  // chunk put in evicts them.
  write(pattern(20 * 4'096), 1000, kSmallIndexChunkSize);
  auto s = reader(20 * 4'096);
  ASSERT_TRUE(s);
  ChunkCache one(1);
  for (std::uint64_t i = 0; i < 16; ++i)
    ASSERT_TRUE(open_index_chunk(*s, one, i * 4'096, i * 4'096 + 1));
  EXPECT_EQ(one.size(), 16u);
  EXPECT_TRUE(one.contains(file_, 0));
  // Sixteen chunks of 4'096 bytes fill the 65'536 bytes exactly, so the seventeenth pushes out the
  // first and the count stays at 16.
  ASSERT_TRUE(open_index_chunk(*s, one, 16 * 4'096, 16 * 4'096 + 1));
  EXPECT_EQ(one.size(), 16u);
  EXPECT_FALSE(one.contains(file_, 0));
  one.put(other, 0, std::make_shared<const crypto::SecretBytes>(65'536, 1));
  EXPECT_EQ(one.size(), 1u);
  EXPECT_TRUE(one.contains(other, 0));
}

TEST_F(IndexChunks, DamageIsDetected) {
  // Four chunks, the last with only 10 bytes. A full chunk takes 65'576 bytes on disk, so chunk n
  // starts at 1 + n * 65'576; the offsets below are built from this.
  const Bytes content = pattern(3 * 65'536 + 10);
  write(content);
  const Bytes good = store::testing::read_file(path());
  const auto put = [&](const Bytes& bytes) {
    std::filesystem::remove(path());
    IndexFd fd(::open(path().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_EQ(::pwrite(fd.get(), bytes.data(), bytes.size(), 0),
              static_cast<ssize_t>(bytes.size()));
  };
  // Returns one string for both stages: opening the reader reports header, size and length errors,
  // and reading reports chunks that do not authenticate. The cache of capacity 0 makes each call
  // read the chunks from disk.
  const auto read_all = [&](std::uint64_t length) -> std::string {
    auto r = reader(length);
    if (!r) return error_text(r.error());
    ChunkCache cache(0);
    auto b = open_index_chunk(*r, cache, 0, length);
    return b ? "ok" : error_text(b.error());
  };
  ASSERT_EQ(read_all(content.size()), "ok");

  // The first two offsets lie in chunk 0, the third in chunk 1 and the last in the short final
  // chunk.
  for (std::size_t at :
       {std::size_t{1}, std::size_t{30}, std::size_t{1 + 65'576 + 100}, good.size() - 1}) {
    Bytes flipped = good;
    flipped[at] ^= 0x01;
    put(flipped);
    EXPECT_EQ(read_all(content.size()), "index chunk does not authenticate") << at;
  }
  // A read over a sound chunk and a damaged one caches neither.
  {
    Bytes flipped = good;
    flipped[1 + 65'576 + 100] ^= 0x01;
    put(flipped);
    auto r = reader(content.size());
    ASSERT_TRUE(r);
    ChunkCache cache(256);
    EXPECT_FALSE(open_index_chunk(*r, cache, 65'530, 65'540));
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_TRUE(open_index_chunk(*r, cache, 0, 10));  // the file stays readable elsewhere
    EXPECT_TRUE(cache.contains(file_, 0));
  }
  // Chunks 0 and 1 swapped.
  Bytes swapped = good;
  // Both chunks are full and equally long, so the file size still fits and only the chunk index
  // bound into each seal can reveal the swap.
  std::swap_ranges(swapped.begin() + 1, swapped.begin() + 1 + 65'576, swapped.begin() + 1 + 65'576);
  put(swapped);
  EXPECT_EQ(read_all(content.size()), "index chunk does not authenticate");
  // Cut by one chunk: the size no longer matches; read as a file of that size, the new last
  // chunk was not sealed as the last one.
  put(Bytes(good.begin(), good.begin() + 1 + 3 * 65'576));
  EXPECT_EQ(read_all(content.size()), "malformed index file size");
  EXPECT_EQ(read_all(3 * 65'536), "index chunk does not authenticate");
  Bytes header = good;
  header[0] = 3;
  put(header);
  EXPECT_EQ(read_all(content.size()), "malformed index file header");
  // Read as a file of small chunks, the size no longer fits.
  for (const std::uint8_t small : {1, 2}) {
    header[0] = small;
    put(header);
    EXPECT_EQ(read_all(content.size()), "malformed index file size");
  }
  put(good);
  // The length limit is checked ahead of the file size, which does not match here either; the
  // error text shows which check came first.
  EXPECT_EQ(read_all(kMaxIndexFileLength + 1), "malformed file length");

  // The same chunk under another file id, index or last flag does not open.
  const Bytes plain = pattern(100);
  auto sealed = seal_index_chunk(*key_, file_, 4, false, plain);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), plain.size() + 40);
  store::ItemId other = file_;
  other.bytes[15] ^= 1;
  // The arguments change only how the chunk is sealed. read_all() still opens it as chunk 0 of
  // file_, flagged last, so just the case sealed that way can succeed.
  const auto opens = [&](const store::ItemId& id, std::uint64_t index, bool last) {
    // A one-chunk file holds chunk 0 flagged last: each case is such a file.
    auto s = seal_index_chunk(*key_, id, index, last, plain);
    Bytes file_bytes{0};
    file_bytes.insert(file_bytes.end(), s->begin(), s->end());
    put(file_bytes);
    return read_all(plain.size());
  };
  EXPECT_EQ(opens(file_, 0, true), "ok");
  EXPECT_EQ(opens(other, 0, true), "index chunk does not authenticate");
  EXPECT_EQ(opens(file_, 1, true), "index chunk does not authenticate");
  EXPECT_EQ(opens(file_, 0, false), "index chunk does not authenticate");
  EXPECT_EQ(error_text(seal_index_chunk(*key_, file_, 0, true, Bytes(65'537)).error()),
            "malformed chunk length");
}

TEST_F(IndexChunks, WriterRewritesOnlyUnsealedBytes) {
  IndexFd fd(::open(path().c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  // Header value 0 stands for the default chunk size, which the writer below uses as no size is
  // passed to it.
  const std::uint8_t header = 0;
  ASSERT_EQ(::pwrite(fd.get(), &header, 1, 0), 1);
  ChunkWriter w(std::move(fd), key_, file_);
  Bytes content = pattern(3 * 65'536 + 7);
  ASSERT_TRUE(w.append(content));
  // The first chunk is held back and the last is in the buffer; the middle ones are sealed.
  ASSERT_TRUE(w.overwrite(4, Bytes(8, 0xee)));
  // Offsets decide the outcome: 4 is in chunk 0, 3 * 65'536 + 1 is in the 7 buffered bytes, and
  // 65'536 + 3 is in chunk 1, already sealed and so refused.
  ASSERT_TRUE(w.overwrite(3 * 65'536 + 1, Bytes(2, 0xdd)));
  EXPECT_EQ(error_text(w.overwrite(65'536 + 3, Bytes(1, 0)).error()),
            "io: seek into a sealed chunk: Input/output error");
  // Two bytes from the last offset would end one past the content. Overwriting cannot extend the
  // file, and accepted() stays as it was.
  EXPECT_FALSE(w.overwrite(content.size() - 1, Bytes(2, 0)));
  EXPECT_EQ(w.accepted(), content.size());
  ASSERT_TRUE(w.finish());
  // Repeats the two accepted overwrites on the expected content; the refused ones must leave no
  // trace in the file.
  std::fill_n(content.begin() + 4, 8, 0xee);
  std::fill_n(content.begin() + 3 * 65'536 + 1, 2, 0xdd);
  auto r = reader(content.size());
  ASSERT_TRUE(r);
  ChunkCache cache(4);
  EXPECT_EQ(*open_index_chunk(*r, cache, 0, content.size()), content);
  EXPECT_FALSE(w.finish());  // the file is closed
}

}  // namespace
}  // namespace vantrel::search
