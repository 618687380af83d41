#pragma once
// Checkpoints of the store's write-ahead log on a thread of their own. SQLite's automatic
// checkpoint runs inside the COMMIT that takes the log past its size, on the committing thread,
// which holds the store's lock meanwhile: every job queued for the store waited for the copy of
// the log's pages into the database and its two syncs. Attached to the store's connection, the
// checkpointer replaces that automatic checkpoint: a commit that leaves the log at `frames`
// frames or more only wakes the checkpointer, which makes a passive checkpoint on a connection of
// its own while the writer goes on (the log admits one checkpointer beside the writer). What is
// durable when is unchanged: a checkpoint copies only committed frames and syncs the log before
// it writes the database.
//
// The thread is woken once per `frames` new frames of the log. The log starts again from its
// beginning only at a write transaction that finds every frame copied, which a writer that
// commits during each of the thread's checkpoints never finds: a commit that leaves the log at
// `kInlineFactor` times the size checkpoints on the committing thread, as SQLite would have,
// copying only the frames the thread has not, and the log restarts. The thread and its
// connection start with the first checkpoint asked for; when either cannot start, commits
// checkpoint on their own thread.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <thread>

struct sqlite3;

namespace vantrel::store {

// Writes zeros after the end of the log at `wal` up to the size the log reaches before the
// checkpoints start it again (`LogCheckpointer::kDefaultFrames` times `kInlineFactor` frames of
// `page_size`-byte pages, about 32 MiB), and syncs them; a log already that long is left alone.
// Call only while no connection writes the log (the store does at open, before its first
// commit, under its lock file). A sync after a commit that grew the log also writes the file's
// new size through the file system's journal: on this machine's disk an `fdatasync` after a
// 40 KiB append takes about twice one after an overwrite (231 to 276 beside 112 to 122 µs), so a
// log that starts at its full size makes every commit an overwrite. The zeros are never read as
// frames: SQLite stops reading a log at the first frame whose salts and checksum do not follow
// its header's. False when the log could not be opened or written (the commits then grow it).
bool reserve_log_file(const std::filesystem::path& wal, std::int64_t page_size) noexcept;

// Whether stores reserve their log at open: yes, unless the environment variable
// VANTREL_STORE_LOG_RESERVE is "0" (the tests' runs set it: the log's full size written at each
// open of their thousands of short-lived stores took the normal suite from 132 to 173 s when it
// was 16 MiB).
bool log_reserve_wanted() noexcept;

class LogCheckpointer {
 public:
  // SQLite's own automatic checkpoint size, in frames of the log.
  static constexpr int kDefaultFrames = 1000;
  // A log this many times the size is checkpointed by the committing thread itself. That
  // checkpoint copies the whole log, and SQLite syncs the database only at such a one: its sync
  // writes out every page the thread's checkpoints copied since the last one (7 to 13 ms on this
  // disk at 6,000 frames), under the store's lock. Twice the 4,000 frames it was, it comes half
  // as often for what each message writes.
  static constexpr int kInlineFactor = 8;

  explicit LogCheckpointer(std::filesystem::path database, int frames = kDefaultFrames);
  ~LogCheckpointer();
  LogCheckpointer(const LogCheckpointer&) = delete;
  LogCheckpointer& operator=(const LogCheckpointer&) = delete;

  // Makes this the log hook of `writer` (in place of its automatic checkpoint).
  void attach(sqlite3* writer) noexcept;
  // Gives `writer` back its automatic checkpoint; call before the checkpointer goes.
  static void detach(sqlite3* writer) noexcept;

  // Ends the thread after the checkpoint it is making; later commits ask for none.
  void stop() noexcept;
  // While the returned lock is held no checkpoint of this checkpointer runs (a truncating
  // checkpoint of the writer's own runs alone).
  std::unique_lock<std::mutex> pause();

  // Checkpoints that copied frames, made on the thread so far; and those the committing thread
  // made itself (at `kInlineFactor` times the size, or every one when the thread could not run).
  std::uint64_t checkpoints() const noexcept { return checkpoints_.load(); }
  std::uint64_t inline_checkpoints() const noexcept { return inline_checkpoints_.load(); }

 private:
  static int on_commit(void* self, sqlite3* db, const char* name, int frames);
  void run();

  const std::filesystem::path database_;
  const int frames_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool wanted_ = false;
  bool stopped_ = false;
  bool failed_ = false;
  // Held while a checkpoint runs.
  std::mutex run_mutex_;
  // The writer's: read and set only by the hook, under the store's lock.
  int last_frames_ = 0;
  int next_wake_;
  std::atomic<std::uint64_t> checkpoints_{0};
  std::atomic<std::uint64_t> inline_checkpoints_{0};
  std::thread thread_;
};

}  // namespace vantrel::store
