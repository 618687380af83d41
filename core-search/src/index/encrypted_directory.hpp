#pragma once
// The directory through which Lucene++ keeps the full-text index: every file it writes is kept
// encrypted (index_files.hpp). Lucene's small files that it rewrites whole ("segments_N" and
// "segments.gen") are atomic records in the store; every other file is a sealed chunk file in the
// store's "search" folder with its record in the store. Locks live in memory and hold within this
// process. Every call may come from any of the engine's threads (its merges run on their own).
//
// Failures reach Lucene as its exceptions: a missing file as FileNotFoundException, a busy lock
// as LockObtainFailedException (from obtain with a timeout), everything else as IOException with
// the operation, the path and the error's text.

#include <cstddef>
#include <memory>
#include <set>

#include "LuceneHeaders.h"
// (after it: these need its declarations)
#include "BufferedIndexInput.h"
#include "Lock.h"
#include "LockFactory.h"
#include "index/index_files.hpp"
#include "vantrel/mail/delivery/store_job.hpp"
#include "vantrel/search/search_error.hpp"

namespace vantrel::search {

class EncryptedDirectory : public Lucene::Directory {
 public:
  using String = Lucene::String;  // for Lucene's class macro
  explicit EncryptedDirectory(IndexDirectoryShared state);
  ~EncryptedDirectory() override;
  LUCENE_CLASS(EncryptedDirectory);

  Lucene::HashSet<Lucene::String> listAll() override;
  bool fileExists(const Lucene::String& name) override;
  uint64_t fileModified(const Lucene::String& name) override;
  void touchFile(const Lucene::String& name) override;
  void deleteFile(const Lucene::String& name) override;
  int64_t fileLength(const Lucene::String& name) override;
  Lucene::IndexOutputPtr createOutput(const Lucene::String& name) override;
  Lucene::IndexInputPtr openInput(const Lucene::String& name) override;
  Lucene::IndexInputPtr openInput(const Lucene::String& name, int32_t buffer_size) override;
  // Flushes the "search" folder; never fails (every chunk file is flushed when it is finished).
  void sync(const Lucene::String& name) override;
  // Nothing is flushed or removed: the state lives on while any input, output or lock does.
  void close() override;
  Lucene::String getLockID() override;
  // "EncryptedDirectory { files: N }", N the number of complete files.
  Lucene::String toString() override;

  const IndexDirectoryShared& state() const noexcept { return state_; }

 private:
  IndexDirectoryShared state_;
};
using EncryptedDirectoryPtr = boost::shared_ptr<EncryptedDirectory>;

// Opens the index directory of the account whose store the handle holds, over the "search"
// folder of the store's directory, with a cache of `cache_capacity` decrypted chunks (512 for the
// search index; 0 turns it off). Leftovers of a crash (unfinished files, stray chunk files) are
// removed first. Store, Io or Malformed; no directory is made then.
IndexResult<EncryptedDirectoryPtr> open_encrypted_directory(std::shared_ptr<mail::StoreLock> store,
                                                            std::size_t cache_capacity);

// Makes the engine's process-wide objects, once (opening a directory does it first): the engine
// makes each on first use without a lock, so two of its threads must not be the first at once.
void make_engine_singletons();

// The ids of all complete index files, at one moment.
std::set<store::ItemId> live_index_file_ids(const EncryptedDirectory& directory);

}  // namespace vantrel::search
