#include "index/encrypted_directory.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "DateField.h"
#include "DocumentsWriter.h"
#include "FieldCache.h"
#include "IndexFileNameFilter.h"
#include "IndexFileNames.h"
#include "NumberTools.h"
#include "SegmentTermPositionVector.h"
#include "Similarity.h"
#include "SortField.h"
#include "StandardFilter.h"
#include "StandardTokenizer.h"
#include "StopAnalyzer.h"
#include "TermVectorOffsetInfo.h"
#include "Token.h"
#include "TopFieldCollector.h"
#include "index/analyzers.hpp"
#include "index/postings.hpp"
#include "vantrel/store/files.hpp"

namespace vantrel::search {

namespace {

[[noreturn]] void throw_io(const SearchError& e) {
  boost::throw_exception(Lucene::IOException(index::to_engine_text(search_error_message(e))));
}

// The error of one operation on one file, in Lucene's forms.
[[noreturn]] void throw_directory_failure(const IndexDirectoryError& e, std::string_view operation,
                                          const std::filesystem::path& path) {
  const std::string where = std::string(operation) + " " + path.string();
  switch (e.form) {
    case IndexDirectoryError::Form::NotFound:
      boost::throw_exception(
          Lucene::FileNotFoundException(index::to_engine_text(where + ": no such index file")));
    case IndexDirectoryError::Form::AlreadyExists:
      boost::throw_exception(
          Lucene::IOException(index::to_engine_text(where + ": already exists")));
    case IndexDirectoryError::Form::LockBusy:
      boost::throw_exception(
          Lucene::LockObtainFailedException(index::to_engine_text(where + ": lock busy")));
    case IndexDirectoryError::Form::Failed:
      break;
  }
  boost::throw_exception(
      Lucene::IOException(index::to_engine_text(where + ": " + search_error_message(e.cause))));
}

// What an input reads: a complete file's handle, or an atomic file's content.
struct InputSource {
  std::shared_ptr<IndexFileHandle> file;
  std::shared_ptr<const crypto::SecretBytes> atomic;

  int64_t length() const {
    return file ? static_cast<int64_t>(file->length()) : static_cast<int64_t>(atomic->size());
  }
};

// Lucene's buffered input over one file (whose buffer the postings readers decode directly);
// clones share the source, which lives until the last of them is dropped or closed.
class EncryptedInput : public index::VarintInput {
 public:
  EncryptedInput() = default;
  EncryptedInput(InputSource source, int32_t buffer_size)
      : index::VarintInput(buffer_size), source_(std::move(source)) {}
  using String = Lucene::String;  // for Lucene's class macro
  LUCENE_CLASS(EncryptedInput);

  int64_t length() override { return length_of(); }
  void close() override { source_ = {}; }
  String toString() override {
    if (source_.file) return index::to_engine_text(source_.file->debug_string());
    return index::to_engine_text("AtomicInput { len: " + std::to_string(length_of()) + " }");
  }
  Lucene::LuceneObjectPtr clone(const Lucene::LuceneObjectPtr& other) override {
    Lucene::LuceneObjectPtr made =
        index::VarintInput::clone(other ? other : Lucene::newLucene<EncryptedInput>());
    boost::static_pointer_cast<EncryptedInput>(made)->source_ = source_;
    return made;
  }

 protected:
  void readInternal(uint8_t* b, int32_t offset, int32_t length) override {
    const int64_t start = getFilePointer();
    if (!source_.file && !source_.atomic) {
      boost::throw_exception(Lucene::AlreadyClosedException(L"index input closed"));
    }
    if (length < 0 || start < 0 || start + length > length_of()) {
      boost::throw_exception(Lucene::IOException(L"read past EOF"));
    }
    const std::span<std::uint8_t> out(b + offset, static_cast<std::size_t>(length));
    if (source_.atomic) {
      std::memcpy(out.data(), source_.atomic->data() + start, out.size());
      return;
    }
    if (auto r = source_.file->read(static_cast<std::uint64_t>(start),
                                    static_cast<std::uint64_t>(start + length), out);
        !r) {
      throw_io(r.error());
    }
  }
  void seekInternal(int64_t) override {}

 private:
  int64_t length_of() const {
    if (!source_.file && !source_.atomic) return 0;
    return source_.length();
  }
  InputSource source_;
};

// The output of one bulk file: bytes go straight into the file's chunk buffer. Closing finishes
// the file; an output dropped unclosed abandons it.
class EncryptedOutput : public Lucene::IndexOutput {
 public:
  using String = Lucene::String;  // for Lucene's class macro
  // Takes the writer over (Lucene's factory passes its arguments by reference to const).
  explicit EncryptedOutput(IndexFileWriter* writer) : writer_(writer) {}
  LUCENE_CLASS(EncryptedOutput);

  void writeByte(uint8_t b) override { writeBytes(&b, 0, 1); }
  void writeBytes(const uint8_t* b, int32_t offset, int32_t length) override {
    if (!writer_) boost::throw_exception(Lucene::IOException(L"writer closed"));
    proto::ByteView bytes(b + offset, static_cast<std::size_t>(length));
    const std::uint64_t end = writer_->length();
    if (pos_ < end) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), end - pos_));
      if (auto r = writer_->overwrite(pos_, bytes.first(n)); !r) throw_io(r.error());
      pos_ += n;
      bytes = bytes.subspan(n);
    }
    if (bytes.empty()) return;
    if (auto r = writer_->write(bytes); !r) throw_io(r.error());
    pos_ += bytes.size();
  }
  void flush() override {}
  void close() override {
    if (!writer_) return;
    if (auto r = writer_->finish(); !r) throw_io(r.error());
    writer_.reset();
  }
  int64_t getFilePointer() override { return static_cast<int64_t>(pos_); }
  void seek(int64_t pos) override {
    if (pos < 0 || !writer_ || static_cast<std::uint64_t>(pos) > writer_->length()) {
      boost::throw_exception(Lucene::IOException(L"seek past the end of an index file"));
    }
    pos_ = static_cast<std::uint64_t>(pos);
  }
  int64_t length() override { return writer_ ? static_cast<int64_t>(writer_->length()) : 0; }

 private:
  std::unique_ptr<IndexFileWriter> writer_;
  std::uint64_t pos_ = 0;
};

// The output of an atomic file: the content is gathered in memory (wiped when dropped) and stored
// as one record when the output is closed; nothing of it is visible before.
class AtomicOutput : public Lucene::IndexOutput {
 public:
  AtomicOutput(IndexDirectoryShared state, std::string name)
      : state_(std::move(state)), name_(std::move(name)) {}
  using String = Lucene::String;  // for Lucene's class macro
  LUCENE_CLASS(AtomicOutput);

  void writeByte(uint8_t b) override { writeBytes(&b, 0, 1); }
  void writeBytes(const uint8_t* b, int32_t offset, int32_t length) override {
    if (closed_) boost::throw_exception(Lucene::IOException(L"write after terminate"));
    const std::size_t end = pos_ + static_cast<std::size_t>(length);
    if (end > content_.size()) content_.resize(end);
    std::memcpy(content_.data() + pos_, b + offset, static_cast<std::size_t>(length));
    pos_ = end;
  }
  void flush() override {}
  void close() override {
    if (closed_) return;
    if (auto r = write_atomic_file(*state_, name_, content_); !r) throw_io(r.error());
    closed_ = true;
  }
  int64_t getFilePointer() override { return static_cast<int64_t>(pos_); }
  void seek(int64_t pos) override {
    if (pos < 0 || static_cast<std::size_t>(pos) > content_.size()) {
      boost::throw_exception(Lucene::IOException(L"seek past the end of an index file"));
    }
    pos_ = static_cast<std::size_t>(pos);
  }
  int64_t length() override { return static_cast<int64_t>(content_.size()); }

 private:
  IndexDirectoryShared state_;
  std::string name_;
  crypto::SecretBytes content_;
  std::size_t pos_ = 0;
  bool closed_ = false;
};

class EncryptedLock : public Lucene::Lock {
 public:
  EncryptedLock(IndexDirectoryShared state, std::string path)
      : state_(std::move(state)), path_(std::move(path)) {}
  using String = Lucene::String;  // for Lucene's class macro
  LUCENE_CLASS(EncryptedLock);

  bool obtain() override {
    if (guard_) return false;
    auto got = acquire_index_lock(state_, path_, false);
    if (!got) return false;
    guard_ = std::move(*got);
    return true;
  }
  void release() override { guard_.reset(); }
  bool isLocked() override { return guard_ != nullptr || index_lock_held(*state_, path_); }
  Lucene::String toString() override { return index::to_engine_text("EncryptedLock " + path_); }

 private:
  IndexDirectoryShared state_;
  std::string path_;
  std::unique_ptr<IndexLockGuard> guard_;
};

class EncryptedLockFactory : public Lucene::LockFactory {
 public:
  using String = Lucene::String;  // for Lucene's class macro
  explicit EncryptedLockFactory(IndexDirectoryShared state) : state_(std::move(state)) {}
  LUCENE_CLASS(EncryptedLockFactory);

  Lucene::LockPtr makeLock(const Lucene::String& name) override {
    return Lucene::newLucene<EncryptedLock>(state_, index::to_utf8(name));
  }
  // A lock lives in memory and goes with its holder, so none is ever left behind to clear.
  void clearLock(const Lucene::String&) override {}

 private:
  IndexDirectoryShared state_;
};

// Lucene++ makes its process-wide objects (the default similarity and its norm table, the field
// cache and its parsers, the empty results, the rewrite methods, the tables of file names, the
// attribute factories, ...) on first use with a check and an assignment that no lock guards. Two
// engine threads that reach one first at the same moment (a merge and a reader closing its
// segments, the searches of two accounts) both assign it, and the shared pointer's count is
// corrupted: a double free later. They are all made here once, on one thread, before any engine
// object can exist; each of them is small.
// (Some of them are protected: derived classes, never made, reach them.)
struct EmptyTermPositions : Lucene::SegmentTermPositionVector {
  static void make() { (void)EMPTY_TERM_POS(); }
};
struct StandardTokenTypes : Lucene::StandardFilter {
  static void make() {
    (void)APOSTROPHE_TYPE();
    (void)ACRONYM_TYPE();
  }
};
struct EngineSingletons : Lucene::TopFieldCollector {
  static void make() {
    (void)Lucene::Similarity::getDefault();
    (void)Lucene::Similarity::getNormDecoder();
    (void)Lucene::FieldCache::DEFAULT();
    (void)Lucene::FieldCache::DEFAULT_BYTE_PARSER();
    (void)Lucene::FieldCache::DEFAULT_INT_PARSER();
    (void)Lucene::FieldCache::DEFAULT_LONG_PARSER();
    (void)Lucene::FieldCache::DEFAULT_DOUBLE_PARSER();
    (void)Lucene::FieldCache::NUMERIC_UTILS_INT_PARSER();
    (void)Lucene::FieldCache::NUMERIC_UTILS_LONG_PARSER();
    (void)Lucene::FieldCache::NUMERIC_UTILS_DOUBLE_PARSER();
    (void)Lucene::DocIdSet::EMPTY_DOCIDSET();
    (void)EMPTY_TOPDOCS();
    (void)EMPTY_SCOREDOCS();
    (void)Lucene::MultiTermQuery::CONSTANT_SCORE_FILTER_REWRITE();
    (void)Lucene::MultiTermQuery::SCORING_BOOLEAN_QUERY_REWRITE();
    (void)Lucene::MultiTermQuery::CONSTANT_SCORE_BOOLEAN_QUERY_REWRITE();
    (void)Lucene::MultiTermQuery::CONSTANT_SCORE_AUTO_REWRITE_DEFAULT();
    (void)Lucene::Sort::RELEVANCE();
    (void)Lucene::Sort::INDEXORDER();
    (void)Lucene::SortField::FIELD_DOC();
    (void)Lucene::SortField::FIELD_SCORE();
    (void)Lucene::AttributeFactory::DEFAULT_ATTRIBUTE_FACTORY();
    (void)Lucene::Token::TOKEN_ATTRIBUTE_FACTORY();
    (void)Lucene::DocumentsWriter::getDefaultIndexingChain();
    (void)Lucene::IndexFileNameFilter::getFilter();
    (void)Lucene::IndexFileNames::INDEX_EXTENSIONS();
    (void)Lucene::IndexFileNames::INDEX_EXTENSIONS_IN_COMPOUND_FILE();
    (void)Lucene::IndexFileNames::STORE_INDEX_EXTENSIONS();
    (void)Lucene::IndexFileNames::NON_STORE_INDEX_EXTENSIONS();
    (void)Lucene::IndexFileNames::COMPOUND_EXTENSIONS();
    (void)Lucene::IndexFileNames::VECTOR_EXTENSIONS();
    EmptyTermPositions::make();
    (void)Lucene::TermVectorOffsetInfo::EMPTY_OFFSET_INFO();
    (void)Lucene::StopAnalyzer::ENGLISH_STOP_WORDS_SET();
    StandardTokenTypes::make();
    (void)Lucene::StandardTokenizer::TOKEN_TYPES();
    (void)Lucene::DateField::MIN_DATE_STRING();
    (void)Lucene::DateField::MAX_DATE_STRING();
    (void)Lucene::NumberTools::MIN_STRING_VALUE();
    (void)Lucene::NumberTools::MAX_STRING_VALUE();
  }
};

std::once_flag engine_singletons_made;

}  // namespace

void make_engine_singletons() { std::call_once(engine_singletons_made, EngineSingletons::make); }

EncryptedDirectory::EncryptedDirectory(IndexDirectoryShared state) : state_(std::move(state)) {}
// The engine is done with the directory: the files it deleted last are written away.
EncryptedDirectory::~EncryptedDirectory() {
  (void)flush_index_store_work(*state_, IndexFlush::All);
}

Lucene::HashSet<Lucene::String> EncryptedDirectory::listAll() {
  auto out = Lucene::HashSet<Lucene::String>::newInstance();
  for (const std::string& name : list_index_files(*state_)) out.add(index::to_engine_text(name));
  return out;
}

bool EncryptedDirectory::fileExists(const Lucene::String& name) {
  return index_file_exists(*state_, index::to_utf8(name));
}

uint64_t EncryptedDirectory::fileModified(const Lucene::String& name) {
  const std::string n = index::to_utf8(name);
  if (!index_file_length(*state_, n)) {
    throw_directory_failure({IndexDirectoryError::Form::NotFound, {}}, "modified",
                            state_->folder / n);
  }
  // Atomic files keep no time; a chunk file's is its own.
  std::optional<store::ItemId> id;
  {
    const std::shared_lock lock(state_->files_mutex);
    if (const auto it = state_->files.find(n); it != state_->files.end()) id = it->second.id;
  }
  struct stat st {};
  if (!id || ::stat(state_->chunk_path(*id).c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000 +
         static_cast<uint64_t>(st.st_mtim.tv_nsec / 1'000'000);
}

void EncryptedDirectory::touchFile(const Lucene::String& name) {
  const std::string n = index::to_utf8(name);
  if (!index_file_length(*state_, n)) {
    throw_directory_failure({IndexDirectoryError::Form::NotFound, {}}, "touch", state_->folder / n);
  }
}

void EncryptedDirectory::deleteFile(const Lucene::String& name) {
  const std::string n = index::to_utf8(name);
  if (auto r = delete_index_file(*state_, n); !r)
    throw_directory_failure(r.error(), "delete", state_->folder / n);
}

int64_t EncryptedDirectory::fileLength(const Lucene::String& name) {
  const std::string n = index::to_utf8(name);
  const auto length = index_file_length(*state_, n);
  if (!length)
    throw_directory_failure({IndexDirectoryError::Form::NotFound, {}}, "length",
                            state_->folder / n);
  return static_cast<int64_t>(*length);
}

Lucene::IndexOutputPtr EncryptedDirectory::createOutput(const Lucene::String& name) {
  ensureOpen();
  const std::string n = index::to_utf8(name);
  if (is_atomic_index_file(n)) {
    if (auto c = check_index_file_name(n); !c) {
      throw_directory_failure({IndexDirectoryError::Form::Failed, c.error()}, "open for writing",
                              state_->folder / n);
    }
    return Lucene::newLucene<AtomicOutput>(state_, n);
  }
  auto writer = create_index_file(state_, n);
  if (!writer) throw_directory_failure(writer.error(), "open for writing", state_->folder / n);
  return Lucene::newLucene<EncryptedOutput>(writer->release());
}

Lucene::IndexInputPtr EncryptedDirectory::openInput(const Lucene::String& name) {
  return openInput(name, Lucene::BufferedIndexInput::BUFFER_SIZE);
}

Lucene::IndexInputPtr EncryptedDirectory::openInput(const Lucene::String& name,
                                                    int32_t buffer_size) {
  ensureOpen();
  const std::string n = index::to_utf8(name);
  InputSource source;
  if (auto atomic = read_atomic_file(*state_, n)) {
    source.atomic = std::move(*atomic);
  } else {
    auto file = open_index_file(state_, n);
    if (!file) throw_directory_failure(file.error(), "open for reading", state_->folder / n);
    source.file = std::move(*file);
  }
  return Lucene::newLucene<EncryptedInput>(std::move(source),
                                           index_file_read_buffer(n, buffer_size));
}

// The files of a commit are flushed to disk, with the folder, by the write of its commit point,
// before that point is stored (write_atomic_file): a file deleted before then is never flushed.
void EncryptedDirectory::sync(const Lucene::String&) {}

void EncryptedDirectory::close() { isOpen = false; }

Lucene::String EncryptedDirectory::getLockID() {
  return index::to_engine_text("EncryptedDirectory@" + state_->folder.string());
}

Lucene::String EncryptedDirectory::toString() {
  return index::to_engine_text(
      "EncryptedDirectory { files: " + std::to_string(complete_index_file_count(*state_)) + " }");
}

IndexResult<EncryptedDirectoryPtr> open_encrypted_directory(std::shared_ptr<mail::StoreLock> store,
                                                            std::size_t cache_capacity) {
  make_engine_singletons();
  auto state = load_index_directory(std::move(store), cache_capacity);
  if (!state) return std::unexpected(state.error());
  auto directory = Lucene::newLucene<EncryptedDirectory>(*state);
  directory->setLockFactory(Lucene::newLucene<EncryptedLockFactory>(*state));
  return directory;
}

std::set<store::ItemId> live_index_file_ids(const EncryptedDirectory& directory) {
  return live_index_file_ids(*directory.state());
}

}  // namespace vantrel::search
