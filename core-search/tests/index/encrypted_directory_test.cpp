/*
 * Tests a Lucene directory whose files are kept encrypted in an account store. The fixture opens a
 * real store in a temporary directory and can close and reopen both layers, so a test can tell
 * what reached the disk from what was held in memory. The tests index generated sentences with
 * known hit counts, look for their plain text on disk, damage a stored chunk, and check lock
 * waiting and searches that run beside merges.
 */
#include "index/encrypted_directory.hpp"

#include <SerialMergeScheduler.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vantrel/store/store.hpp"
#include "vantrel/testing/store_fixture.hpp"

namespace vantrel::search {
namespace {

using namespace Lucene;
using proto::Bytes;

// The number makes the word differ for each `n`: 123 gives "zq974037marmot". It is all lower-case
// because a TermQuery is not analyzed and must equal the indexed term.
std::wstring word_of(int n) { return L"zq" + std::to_wstring(n * 7919) + L"marmot"; }
// Each sentence holds its own word and that of its last digit, so document 123 also contains
// word_of(3). Words for n below 10 thus match many documents, those from 10 up just one, and
// "harbour" matches all.
std::wstring sentence_of(int n) {
  return L"message number " + std::to_wstring(n) + L" about " + word_of(n) + L" and " +
         word_of(n % 10) + L" harbour";
}

std::string narrow(const String& s) { return StringUtils::toUTF8(s); }

// An account store in a temporary directory and the encrypted index directory over it.
class EncryptedDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = store::testing::make_temp_dir();
    reopen();
  }
  void TearDown() override {
    directory_.reset();
    store_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Also used in mid-test to read everything back from disk. The directory is released before the
  // store because it shares ownership of it; the old store has to be let go before the same path
  // is opened again.
  void reopen() {
    directory_.reset();
    store_.reset();
    auto s = store::open_store(dir_, store::testing::key_of(9).view());
    ASSERT_TRUE(s) << store::store_error_message(s.error());
    store_ = std::make_shared<mail::StoreLock>(std::move(*s));
    auto d = open_encrypted_directory(store_, 256);
    ASSERT_TRUE(d) << search_error_message(d.error());
    directory_ = *d;
  }

  // With `create` true the writer starts a new index; with false it continues the one already
  // there.
  IndexWriterPtr writer(bool create) {
    return newLucene<IndexWriter>(directory_,
                                  newLucene<StandardAnalyzer>(LuceneVersion::LUCENE_CURRENT),
                                  create, IndexWriter::MaxFieldLengthLIMITED);
  }
  static void add(const IndexWriterPtr& w, int n) {
    DocumentPtr doc = newLucene<Document>();
    doc->add(
        newLucene<Field>(L"id", std::to_wstring(n), Field::STORE_YES, Field::INDEX_NOT_ANALYZED));
    // Analyzed so that its words can be searched, and stored so that the sentence can be read back
    // from a hit.
    doc->add(newLucene<Field>(L"body", sentence_of(n), Field::STORE_YES, Field::INDEX_ANALYZED));
    w->addDocument(doc);
  }
  // totalHits counts every match, even beyond the 1000 results asked for.
  int32_t hits(const IndexSearcherPtr& searcher, const std::wstring& word) {
    return searcher->search(newLucene<TermQuery>(newLucene<Term>(L"body", word)), 1000)->totalHits;
  }

  std::filesystem::path dir_;
  std::shared_ptr<mail::StoreLock> store_;
  EncryptedDirectoryPtr directory_;
};

TEST_F(EncryptedDirectoryTest, LuceneWritesCommitsReopensAndSearches) {
  constexpr int kDocs = 400;
  {
    IndexWriterPtr w = writer(true);
    // Merges on this thread, as the search index runs them: a merge thread of the engine's
    // default scheduler can still hold the directory, and with it the store, after close.
    w->setMergeScheduler(newLucene<SerialMergeScheduler>());
    w->setMaxBufferedDocs(50);  // several segments, merged as they come
    for (int n = 0; n < kDocs; ++n) add(w, n);
    w->commit();
    // Merges the segments into one, so the index is read back from merged files and not just from
    // the flushed ones.
    w->optimize();
    w->close();
  }
  // Counted before the reopen, so the toString check below shows that the reopened directory finds
  // the same number of files.
  const std::size_t files = live_index_file_ids(*directory_).size();
  EXPECT_GT(files, 0u);
  reopen();
  EXPECT_EQ(narrow(directory_->toString()),
            "EncryptedDirectory { files: " + std::to_string(files) + " }");

  IndexReaderPtr reader = IndexReader::open(directory_, true);
  EXPECT_EQ(reader->numDocs(), kDocs);
  IndexSearcherPtr searcher = newLucene<IndexSearcher>(reader);
  EXPECT_EQ(hits(searcher, word_of(123)), 1);
  EXPECT_EQ(hits(searcher, word_of(3)), 40);  // every n with n % 10 = 3
  EXPECT_EQ(hits(searcher, L"harbour"), kDocs);
  TopDocsPtr top =
      searcher->search(newLucene<TermQuery>(newLucene<Term>(L"body", word_of(321))), 1);
  ASSERT_EQ(top->totalHits, 1);
  EXPECT_EQ(narrow(searcher->doc(top->scoreDocs[0]->doc)->get(L"body")), narrow(sentence_of(321)));
  searcher->close();
  reader->close();

  // Adding to the index that was reopened, without compound files this time.
  {
    // Adds documents 400 to 429 to the existing index, which makes 430 in all.
    IndexWriterPtr w = writer(false);
    w->setMergeScheduler(newLucene<SerialMergeScheduler>());
    w->setUseCompoundFile(false);
    for (int n = kDocs; n < kDocs + 30; ++n) add(w, n);
    w->close();
  }
  reader = IndexReader::open(directory_, true);
  EXPECT_EQ(reader->numDocs(), kDocs + 30);
  reader->close();

  // Nothing of the documents is anywhere under the account's directory in the clear.
  std::vector<std::string> needles = {"harbour", "message number", narrow(word_of(123)),
                                      narrow(word_of(kDocs + 5))};
  std::size_t scanned = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir_)) {
    if (!e.is_regular_file()) continue;
    ++scanned;
    const Bytes bytes = store::testing::read_file(e.path());
    const std::string text(bytes.begin(), bytes.end());
    for (const std::string& n : needles) {
      EXPECT_EQ(text.find(n), std::string::npos) << n << " in " << e.path();
    }
  }
  // Guards the search above: a walk that met no files would find no needles and pass.
  EXPECT_GT(scanned, files);
}

TEST_F(EncryptedDirectoryTest, DamagedFileFailsAloneAndRefusalsHaveLucenesForms) {
  // Writes `n` equal bytes, so a later read can tell which file its data came from. 100'000 bytes
  // fill more than one chunk.
  const auto put = [&](const String& name, std::size_t n, uint8_t fill) {
    IndexOutputPtr out = directory_->createOutput(name);
    std::vector<uint8_t> bytes(n, fill);
    out->writeBytes(bytes.data(), 0, static_cast<int32_t>(n));
    out->close();
  };
  put(L"_a.bin", 100'000, 1);
  put(L"_b.bin", 100'000, 2);
  EXPECT_TRUE(directory_->fileExists(L"_a.bin"));
  EXPECT_EQ(directory_->fileLength(L"_a.bin"), 100'000);
  EXPECT_EQ(directory_->listAll().size(), 2);

  // One byte of _a's second chunk changed on disk.
  std::optional<store::ItemId> a_id;
  {
    // The file table is shared state read under its mutex. The id is copied out so that the lock
    // is gone before the file on disk is touched.
    const std::shared_lock lock(directory_->state()->files_mutex);
    a_id = directory_->state()->files.at("_a.bin").id;
  }
  const auto path = directory_->state()->chunk_path(*a_id);
  {
    // Goes around the directory and changes the stored bytes directly, as damage on disk would.
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    uint8_t b = 0;
    ASSERT_EQ(::pread(fd, &b, 1, 70'000), 1);
    // Flipping one bit changes the byte whatever its value was.
    b ^= 0x40;
    ASSERT_EQ(::pwrite(fd, &b, 1, 70'000), 1);
    ::close(fd);
  }
  // Opening succeeds despite the damage, since a chunk is checked when it is read. Only the read
  // at 80'000, which falls in the changed chunk, may fail.
  IndexInputPtr a = directory_->openInput(L"_a.bin");
  std::vector<uint8_t> buf(10);
  a->readBytes(buf.data(), 0, 10);  // the first chunk is sound
  EXPECT_EQ(buf[0], 1);
  a->seek(80'000);
  try {
    a->readBytes(buf.data(), 0, 10);
    ADD_FAILURE() << "a damaged chunk was read";
  } catch (const IOException& e) {
    EXPECT_EQ(narrow(e.getError()), "index chunk does not authenticate");
  }
  IndexInputPtr b = directory_->openInput(L"_b.bin");
  // The clone must go on working after the input it came from is closed.
  IndexInputPtr b2 = boost::dynamic_pointer_cast<IndexInput>(b->clone());
  b->close();
  // Reads the last ten bytes, 99'990 to 99'999. The buffer held 1s from the first file, so the 2
  // can only come from this read.
  b2->seek(99'990);
  b2->readBytes(buf.data(), 0, 10);
  EXPECT_EQ(buf[9], 2);

  EXPECT_THROW(directory_->openInput(L"_missing"), FileNotFoundException);
  EXPECT_THROW(directory_->deleteFile(L"_missing"), FileNotFoundException);
  // An ordinary file cannot be created over an existing one, unlike segments.gen below. Names with
  // a slash are refused, also when they begin like a segments file.
  EXPECT_THROW(directory_->createOutput(L"_b.bin"), IOException);
  EXPECT_THROW(directory_->createOutput(L"a/b"), IOException);
  EXPECT_THROW(directory_->createOutput(L"segments_x/y"), IOException);
  directory_->sync(L"_b.bin");

  // An atomic file is visible once it is closed, and rewritten whole.
  IndexOutputPtr gen = directory_->createOutput(L"segments.gen");
  gen->writeInt(7);
  EXPECT_FALSE(directory_->fileExists(L"segments.gen"));
  gen->close();
  EXPECT_EQ(directory_->fileLength(L"segments.gen"), 4);
  EXPECT_EQ(directory_->openInput(L"segments.gen")->readInt(), 7);
  gen = directory_->createOutput(L"segments.gen");
  gen->writeLong(9);
  gen->close();
  // Eight bytes are read where the first version had four, so this also shows that the new content
  // replaced the old.
  EXPECT_EQ(directory_->openInput(L"segments.gen")->readLong(), 9);
  // Deleting works on the damaged file too.
  directory_->deleteFile(L"_a.bin");
  EXPECT_FALSE(directory_->fileExists(L"_a.bin"));
}

TEST_F(EncryptedDirectoryTest, LocksWaitForTheirHolder) {
  const auto& state = directory_->state();
  // The last argument chooses between waiting for the holder (true) and failing at once with
  // LockBusy (false).
  auto first = acquire_index_lock(state, "write.lock", true);
  ASSERT_TRUE(first);
  EXPECT_EQ(acquire_index_lock(state, "write.lock", false).error().form,
            IndexDirectoryError::Form::LockBusy);
  // Lucene's lock of the same name must see the holder that took it through the function above.
  LockPtr lucene_lock = directory_->makeLock(L"write.lock");
  EXPECT_TRUE(lucene_lock->isLocked());
  EXPECT_FALSE(lucene_lock->obtain());

  std::atomic<bool> got{false};
  std::thread waiter([&] {
    auto second = acquire_index_lock(state, "write.lock", true);
    got = second.has_value();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Cannot fail through slow scheduling, because the first lock is still held; the sleep only
  // gives the waiter time to start waiting.
  EXPECT_FALSE(got.load());
  first->reset();
  // The waiter's own lock ends with its lambda, so after the join the name is free for Lucene's
  // lock to obtain.
  waiter.join();
  EXPECT_TRUE(got.load());
  EXPECT_TRUE(lucene_lock->obtain());
  lucene_lock->release();
  EXPECT_FALSE(lucene_lock->isLocked());
}

TEST_F(EncryptedDirectoryTest, ReadersSearchWhileMergesRun) {
  IndexWriterPtr w = writer(true);
  w->setMaxBufferedDocs(20);
  w->setMergeFactor(2);  // a merge after nearly every flush, on the merge scheduler's threads
  for (int n = 0; n < 40; ++n) add(w, n);
  // Committed before any reader starts, so every snapshot a reader opens has at least 40 documents
  // with "harbour", and fewer hits count as a failure.
  w->commit();

  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!done.load()) {
        try {
          IndexReaderPtr r = IndexReader::open(directory_, true);
          IndexSearcherPtr s = newLucene<IndexSearcher>(r);
          if (s->search(newLucene<TermQuery>(newLucene<Term>(L"body", L"harbour")), 10)->totalHits <
              40) {
            ++failures;
          }
          s->close();
          r->close();
        } catch (const LuceneException&) {
          ++failures;
        }
      }
    });
  }
  for (int n = 40; n < 240; ++n) {
    add(w, n);
    // Commits at 40, 80, 120, 160 and 200, so the readers meet new commits while segments are
    // being merged.
    if (n % 40 == 0) w->commit();
  }
  w->commit();
  w->close();
  // Set only after the writer has closed, which keeps the readers searching through the last
  // commit and the close.
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(failures.load(), 0);

  IndexReaderPtr r = IndexReader::open(directory_, true);
  EXPECT_EQ(r->numDocs(), 240);
  r->close();
}

}  // namespace
}  // namespace vantrel::search
