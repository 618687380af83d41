#include "index/postings.hpp"

#include <SegmentReader.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "index/search_index.hpp"
#include "vantrel/store/store.hpp"
#include "vantrel/testing/store_fixture.hpp"

namespace vantrel::search {
namespace {

using Lucene::newLucene;

// A generator of the same numbers on every run.
struct Draws {
  std::uint64_t seed;
  std::uint64_t below(std::uint64_t n) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return (seed >> 33) % n;
  }
};

// A few hundred messages over a small vocabulary: the first words in most documents, many times
// in each (runs of positions longer than the inputs' buffer, frequencies above one), the last in
// few; several commits (several segments), some documents deleted but not purged.
class PostingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = store::open_store(dir_ / "store", store::testing::key_of(4).view());
    ASSERT_TRUE(s) << store::store_error_message(s.error());
    auto opened = open_search_index(std::make_shared<mail::StoreLock>(std::move(*s)),
                                    search_limits().memory_budget, search_limits().cache_capacity);
    ASSERT_TRUE(opened) << search_error_message(opened.error());
    index_.emplace(std::move(*opened));
    Draws draw{77};
    for (std::uint16_t n = 0; n < 700; ++n) {
      IndexedMessage m;
      m.message_id[0] = static_cast<std::uint8_t>(n >> 8);
      m.message_id[1] = static_cast<std::uint8_t>(n);
      m.message_id[15] = 0x3C;
      m.date = 5'000 + n;
      const auto words = [&](std::uint64_t most) {
        std::string text;
        const auto count = 1 + draw.below(most);
        for (std::uint64_t i = 0; i < count; ++i) {
          // Word k comes about twice as often as word k + 1.
          std::uint64_t k = 0;
          while (k < 11 && draw.below(2) == 0) ++k;
          text += "w" + std::to_string(k) + " ";
        }
        return text;
      };
      m.subject = words(4);
      m.body = words(n % 50 == 0 ? 2'000 : 120);
      m.sender_address = "p" + std::to_string(n % 5) + "@x.org";
      ASSERT_TRUE(index_add_documents(*index_, m).has_value());
      if (n % 150 == 149) {
        ASSERT_TRUE(index_commit(*index_).has_value());
      }
    }
    ASSERT_TRUE(index_commit(*index_).has_value());
    for (std::uint16_t n = 3; n < 700; n += 9) {
      proto::Id16 id{};
      id[0] = static_cast<std::uint8_t>(n >> 8);
      id[1] = static_cast<std::uint8_t>(n);
      id[15] = 0x3C;
      ASSERT_TRUE(index_delete_message(*index_, id).has_value());
    }
    ASSERT_TRUE(index_commit(*index_).has_value());
  }
  void TearDown() override {
    index_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::filesystem::path dir_ = store::testing::make_temp_dir();
  std::optional<SearchIndex> index_;
};

// Every term of every segment read by `PositionsReader` over the encrypted directory's inputs and
// by the engine's own reader over a copy of the files in memory, under the same moves: the next
// document or a skip ahead, then none, some or all of the document's positions.
TEST_F(PostingsTest, APositionsReaderReadsWhatTheEnginesReaderReads) {
  const auto& impl = index_->impl();
  const auto copy = newLucene<Lucene::RAMDirectory>(impl.directory, false);
  const auto plain = Lucene::IndexReader::open(copy, true);
  const auto ours = impl.reader->getSequentialSubReaders();
  const auto theirs = plain->getSequentialSubReaders();
  ASSERT_GT(ours.size(), 2);
  ASSERT_EQ(ours.size(), theirs.size());
  Draws draw{5};
  std::size_t positions_read = 0;
  std::size_t deleted_seen = 0;
  for (std::int32_t s = 0; s < ours.size(); ++s) {
    const auto segment = boost::dynamic_pointer_cast<Lucene::SegmentReader>(ours[s]);
    ASSERT_TRUE(segment);
    ASSERT_EQ(segment->maxDoc(), theirs[s]->maxDoc());
    deleted_seen += static_cast<std::size_t>(segment->maxDoc() - segment->numDocs());
    const auto terms = segment->terms();
    while (terms->next()) {
      const auto term = terms->term();
      SCOPED_TRACE(Lucene::StringUtils::toUTF8(term->toString()));
      // Each term read twice: through every document, then skipping ahead.
      for (const bool skipping : {false, true}) {
        const auto mine = newLucene<index::PositionsReader>(segment);
        mine->seek(term);
        const auto engine = theirs[s]->termPositions(term);
        for (;;) {
          bool more = false;
          bool expected = false;
          if (skipping && draw.below(2) == 0) {
            const auto target =
                std::max(engine->doc(), 0) + 1 + static_cast<std::int32_t>(draw.below(40));
            more = mine->skipTo(target);
            expected = engine->skipTo(target);
          } else {
            more = mine->next();
            expected = engine->next();
          }
          ASSERT_EQ(more, expected);
          if (!more) break;
          ASSERT_EQ(mine->doc(), engine->doc());
          ASSERT_EQ(mine->freq(), engine->freq());
          const auto wanted = static_cast<std::int32_t>(
              draw.below(3) == 0 ? engine->freq()
                                 : draw.below(static_cast<std::uint64_t>(engine->freq()) + 1));
          for (std::int32_t p = 0; p < wanted; ++p) {
            ASSERT_EQ(mine->nextPosition(), engine->nextPosition());
            ++positions_read;
          }
        }
        mine->close();
        engine->close();
      }
    }
    terms->close();
  }
  plain->close();
  EXPECT_GT(deleted_seen, 0U);
  EXPECT_GT(positions_read, 20'000U);
}

// Integers read from the buffer (as 32- or 64-bit ones) are those the engine reads byte by byte,
// and passing over them lands where reading them does, from every place of a buffer and across
// its refills.
TEST_F(PostingsTest, IntegersReadAndSkippedFromTheBufferAreTheEnginesOwn) {
  const auto& impl = index_->impl();
  // The largest positions file: runs of one- and two-byte integers far longer than a buffer.
  Lucene::String largest;
  std::int64_t size = 0;
  for (const auto& name : impl.directory->listAll()) {
    if (!name.ends_with(L".prx") || impl.directory->fileLength(name) <= size) continue;
    size = impl.directory->fileLength(name);
    largest = name;
  }
  ASSERT_GT(size, 8 * Lucene::BufferedIndexInput::BUFFER_SIZE);
  const auto opened = [&] {
    auto input =
        boost::dynamic_pointer_cast<index::VarintInput>(impl.directory->openInput(largest));
    EXPECT_TRUE(input);
    return input;
  };
  const auto engine = opened();
  const auto reading = opened();
  const auto skipping = opened();
  ASSERT_TRUE(engine && reading && skipping);
  Draws draw{9};
  std::int64_t integers = 0;
  for (;;) {
    const auto count =
        static_cast<std::int64_t>(draw.below(3) == 0 ? draw.below(300) : draw.below(9));
    std::int64_t read = 0;
    while (read < count && engine->getFilePointer() < size) {
      // Read as the engine's 32- and 64-bit integers by turns (the same bytes for these values).
      const std::int64_t expected = engine->Lucene::IndexInput::readVInt();
      const std::int64_t got =
          (integers + read) % 2 == 0 ? reading->read_varint() : reading->readVLong();
      ASSERT_EQ(got, expected) << integers + read;
      ++read;
    }
    if (read < count) break;
    skipping->skip_varints(count);
    integers += count;
    ASSERT_EQ(reading->getFilePointer(), engine->getFilePointer()) << integers;
    ASSERT_EQ(skipping->getFilePointer(), engine->getFilePointer()) << integers;
  }
  EXPECT_GT(integers, 10'000);
  for (const auto& input : {engine, reading, skipping}) input->close();
}

}  // namespace
}  // namespace vantrel::search
