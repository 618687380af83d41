#include "vantrel/store/database.hpp"

#include "vantrel/store/log_vfs.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <utility>

namespace vantrel::store {

namespace {

// "file:" and the path with every byte outside the unreserved set and '/' percent-encoded, so
// that '?', '#' and '%' in a directory name cannot change what the URI names.
std::string file_uri(const std::filesystem::path& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  const std::string p = ec ? path.string() : abs.string();
  std::string uri = "file:";
  for (const unsigned char c : p) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      uri.push_back(static_cast<char>(c));
    } else {
      uri.push_back('%');
      uri.push_back(kHex[c >> 4]);
      uri.push_back(kHex[c & 0x0F]);
    }
  }
  return uri;
}

}  // namespace

StoreError database_error(sqlite3* db, int rc) {
  const char* msg = nullptr;
  if (db != nullptr && sqlite3_extended_errcode(db) == rc) msg = sqlite3_errmsg(db);
  if (msg == nullptr) msg = sqlite3_errstr(rc);
  return StoreError::database(rc, msg != nullptr ? msg : "unknown error");
}

Connection::~Connection() {
  finalize_all();
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Connection::Connection(Connection&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)), cache_(std::move(o.cache_)) {
  o.cache_.clear();
}

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    finalize_all();
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = std::exchange(o.db_, nullptr);
    cache_ = std::move(o.cache_);
    o.cache_.clear();
  }
  return *this;
}

namespace {

std::atomic<int> g_busy_wait_ms{kBusyWaitMs};

// SQLite's call while a lock it needs is held, `tries` counting the calls of one attempt from 0;
// answering 0 ends the wait with SQLITE_BUSY. The holds waited for are moments, so the first
// sleeps are short, each twice the last up to 10 ms, until `busy_wait_ms()` in all.
int wait_when_busy(void*, int tries) {
  constexpr std::int64_t kFirstUs = 50;
  constexpr std::int64_t kLongestUs = 10'000;
  const std::int64_t bound_us = std::int64_t{g_busy_wait_ms.load(std::memory_order_relaxed)} * 1000;
  std::int64_t slept = 0;
  std::int64_t next = kFirstUs;
  for (int i = 0; i < tries && slept < bound_us; ++i) {
    slept += next;
    next = std::min(next * 2, kLongestUs);
  }
  if (slept >= bound_us) return 0;
  std::this_thread::sleep_for(std::chrono::microseconds(std::min(next, bound_us - slept)));
  return 1;
}

}  // namespace

void set_busy_wait_ms(int ms) noexcept {
  g_busy_wait_ms.store(std::max(ms, 0), std::memory_order_relaxed);
}
int busy_wait_ms() noexcept { return g_busy_wait_ms.load(std::memory_order_relaxed); }

StoreResult<Connection> Connection::open_uri(const std::string& uri, int extra_flags) {
  // Without the memory statistics, SQLite's allocations take no process-wide mutex: every
  // connection of the process (each store, its readers) allocated under the same one. Set once,
  // before SQLite initialises; nothing here reads the statistics.
  static const int kNoMemoryStatus = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  (void)kNoMemoryStatus;
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                    SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE | extra_flags;
  // Files go through the layer that gathers the log's writes (log_vfs.hpp).
  const char* vfs = (extra_flags & SQLITE_OPEN_MEMORY) != 0 ? nullptr : log_vfs_name();
  const int rc = sqlite3_open_v2(uri.c_str(), &db, flags, vfs);
  if (rc != SQLITE_OK) {
    StoreError e = database_error(db, rc);
    sqlite3_close_v2(db);
    return std::unexpected(std::move(e));
  }
  sqlite3_extended_result_codes(db, 1);
  // Another connection of the process (a reader, the checkpoint thread) may hold a slot of the
  // log's index for a moment, the writer's among them while it checks the log's header: a write
  // that begins then waits for it instead of failing with SQLITE_BUSY. The store's lock file
  // keeps other processes out, so the wait is for this process's own connections and short.
  sqlite3_busy_handler(db, &wait_when_busy, nullptr);
  return Connection(db);
}

StoreResult<Connection> Connection::open_file(const std::filesystem::path& path) {
  return open_uri(file_uri(path), 0);
}

StoreResult<Connection> Connection::open_memory() {
  return open_uri(":memory:", SQLITE_OPEN_MEMORY);
}

void Connection::finalize_all() noexcept {
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  cache_.clear();
}

StoreResult<void> Connection::close() {
  if (db_ == nullptr) return {};
  finalize_all();
  const int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) return std::unexpected(database_error(db_, rc));
  db_ = nullptr;
  return {};
}

StoreResult<Statement> Connection::cached(std::string_view sql) {
  if (auto it = cache_.find(sql); it != cache_.end()) return Statement(db_, it->second, false);
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                    SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(database_error(db_, rc));
  if (stmt == nullptr)
    return std::unexpected(StoreError::database(SQLITE_MISUSE, "empty statement"));
  cache_.emplace(std::string(sql), stmt);
  return Statement(db_, stmt, false);
}

StoreResult<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc =
      sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), 0, &stmt, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(database_error(db_, rc));
  if (stmt == nullptr)
    return std::unexpected(StoreError::database(SQLITE_MISUSE, "empty statement"));
  return Statement(db_, stmt, true);
}

bool Connection::in_transaction() const noexcept {
  return db_ != nullptr && sqlite3_get_autocommit(db_) == 0;
}

std::int64_t Connection::changes() const noexcept {
  return db_ != nullptr ? sqlite3_changes64(db_) : 0;
}

StoreError Connection::last_error() const {
  return database_error(db_, db_ != nullptr ? sqlite3_extended_errcode(db_) : SQLITE_MISUSE);
}

StoreResult<void> execute_statement(Connection& connection, std::string_view text) {
  if (!connection.is_open()) return std::unexpected(StoreError::database(SQLITE_MISUSE, "closed"));
  const std::string sql(text);
  char* err = nullptr;
  const int rc = sqlite3_exec(connection.handle(), sql.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    StoreError e = StoreError::database(
        sqlite3_extended_errcode(connection.handle()),
        err != nullptr ? std::string_view(err) : std::string_view(sqlite3_errstr(rc)));
    sqlite3_free(err);
    return std::unexpected(std::move(e));
  }
  return {};
}

Statement::~Statement() {
  if (stmt_ == nullptr) return;
  if (owned_) {
    sqlite3_finalize(stmt_);
  } else {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
}

Statement::Statement(Statement&& o) noexcept
    : db_(o.db_), stmt_(std::exchange(o.stmt_, nullptr)), owned_(o.owned_) {}

StoreResult<void> Statement::check(int rc) {
  if (rc == SQLITE_OK) return {};
  return std::unexpected(database_error(db_, rc));
}

StoreResult<void> Statement::bind_blob(int index, std::span<const std::uint8_t> bytes) {
  // A zero-length blob is still a blob, not NULL.
  static const std::uint8_t kEmpty = 0;
  const void* data = bytes.empty() ? &kEmpty : bytes.data();
  return check(sqlite3_bind_blob64(stmt_, index, data, bytes.size(), SQLITE_STATIC));
}

StoreResult<void> Statement::bind_text(int index, std::string_view text) {
  return check(sqlite3_bind_text64(stmt_, index, text.empty() ? "" : text.data(), text.size(),
                                   SQLITE_STATIC, SQLITE_UTF8));
}

StoreResult<void> Statement::bind_int(int index, std::int64_t value) {
  return check(sqlite3_bind_int64(stmt_, index, value));
}

StoreResult<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(database_error(db_, rc));
}

StoreResult<void> Statement::run() {
  for (;;) {
    auto r = step();
    if (!r) return std::unexpected(r.error());
    if (!*r) return {};
  }
}

std::span<const std::uint8_t> Statement::column_blob(int index) const noexcept {
  const void* p = sqlite3_column_blob(stmt_, index);
  const int n = sqlite3_column_bytes(stmt_, index);
  if (p == nullptr || n <= 0) return {};
  return {static_cast<const std::uint8_t*>(p), static_cast<std::size_t>(n)};
}

std::string_view Statement::column_text(int index) const noexcept {
  const unsigned char* p = sqlite3_column_text(stmt_, index);
  const int n = sqlite3_column_bytes(stmt_, index);
  if (p == nullptr || n <= 0) return {};
  return {reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)};
}

std::int64_t Statement::column_int(int index) const noexcept {
  return sqlite3_column_int64(stmt_, index);
}

bool Statement::column_is_null(int index) const noexcept {
  return sqlite3_column_type(stmt_, index) == SQLITE_NULL;
}

}  // namespace vantrel::store
