#include "vantrel/store/log_checkpoint.hpp"

#include <sqlite3.h>

#include <cstdlib>
#include <exception>
#include <string_view>
#include <utility>

#include "vantrel/store/database.hpp"
#include "vantrel/store/files.hpp"
#include "vantrel/store/log_vfs.hpp"

namespace vantrel::store {

bool reserve_log_file(const std::filesystem::path& wal, std::int64_t page_size) noexcept {
  if (page_size <= 0) return false;
  const std::int64_t frames =
      std::int64_t{LogCheckpointer::kDefaultFrames} * LogCheckpointer::kInlineFactor;
  return extend_file_with_zeros(
      wal,
      static_cast<std::uint64_t>(kLogHeaderBytes + frames * (page_size + kLogFrameHeaderBytes)));
}

bool log_reserve_wanted() noexcept {
  const char* v = std::getenv("VANTREL_STORE_LOG_RESERVE");
  return v == nullptr || std::string_view(v) != "0";
}

LogCheckpointer::LogCheckpointer(std::filesystem::path database, int frames)
    : database_(std::move(database)), frames_(frames), next_wake_(frames) {}

LogCheckpointer::~LogCheckpointer() { stop(); }

void LogCheckpointer::attach(sqlite3* writer) noexcept {
  (void)sqlite3_wal_hook(writer, &LogCheckpointer::on_commit, this);
}

void LogCheckpointer::detach(sqlite3* writer) noexcept {
  (void)sqlite3_wal_autocheckpoint(writer, kDefaultFrames);
}

void LogCheckpointer::stop() noexcept {
  {
    const std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

std::unique_lock<std::mutex> LogCheckpointer::pause() { return std::unique_lock(run_mutex_); }

int LogCheckpointer::on_commit(void* self, sqlite3* db, const char* name, int frames) {
  auto& c = *static_cast<LogCheckpointer*>(self);
  // A checkpoint on the committing thread, as SQLite's own hook makes it; its failure is not the
  // commit's.
  const auto checkpoint_here = [&c, db, name] {
    if (sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr) ==
        SQLITE_OK) {
      c.inline_checkpoints_.fetch_add(1);
    }
  };
  // A log shorter than at the last commit started again from its beginning.
  if (frames < c.last_frames_) c.next_wake_ = c.frames_;
  c.last_frames_ = frames;
  if (frames < c.next_wake_) return SQLITE_OK;
  // One checkpoint per `frames_` new frames, not one per commit while the log is long.
  c.next_wake_ = frames + c.frames_;
  if (frames >= c.frames_ * kInlineFactor) {
    // The log restarts only after a checkpoint that found no newer frame; a writer that never
    // pauses leaves the thread's checkpoints always one commit behind. Made here, with no commit
    // beside it, the checkpoint copies the few frames the thread has not and the log restarts.
    std::unique_lock running(c.run_mutex_, std::try_to_lock);
    if (running.owns_lock()) checkpoint_here();
    return SQLITE_OK;
  }
  {
    std::unique_lock lock(c.mutex_);
    if (c.stopped_) return SQLITE_OK;
    if (!c.failed_) {
      if (c.wanted_) return SQLITE_OK;
      c.wanted_ = true;
      if (c.thread_.joinable()) {
        lock.unlock();
        c.wake_.notify_one();
        return SQLITE_OK;
      }
      try {
        c.thread_ = std::thread([&c] { c.run(); });
        return SQLITE_OK;
      } catch (const std::exception&) {
        c.failed_ = true;
      }
    }
  }
  // No thread.
  checkpoint_here();
  return SQLITE_OK;
}

void LogCheckpointer::run() {
  auto conn = Connection::open_file(database_);
  // A connection opens the log at its first read; a checkpoint on one that has not read yet may
  // find no log and copy nothing.
  // Its checkpoints sync the log before they write the database and the database after, the
  // rule that lets the writer start the log again: set here, whatever the library's default.
  bool read = false;
  if (conn && execute_statement(*conn, "PRAGMA synchronous = FULL")) {
    auto first = conn->prepare("SELECT count(*) FROM sqlite_schema");
    read = first && first->step().has_value();
  }
  std::unique_lock lock(mutex_);
  if (!read) {
    // The next commit past the size checkpoints on its own thread.
    failed_ = true;
    wanted_ = false;
    return;
  }
  for (;;) {
    wake_.wait(lock, [this] { return wanted_ || stopped_; });
    if (stopped_) break;
    lock.unlock();
    {
      // Busy when the writer's own checkpoint runs: the next wake-up copies what this one left.
      const std::lock_guard running(run_mutex_);
      int log = -1;
      int copied = -1;
      // Counted when it copied frames (a log of -1: the connection has not opened the log).
      if (sqlite3_wal_checkpoint_v2(conn->handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &log,
                                    &copied) == SQLITE_OK &&
          log >= 0 && copied > 0) {
        checkpoints_.fetch_add(1);
      }
    }
    lock.lock();
    wanted_ = false;
  }
  lock.unlock();
  (void)conn->close();
}

}  // namespace vantrel::store
