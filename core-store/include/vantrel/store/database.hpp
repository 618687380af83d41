#pragma once
// The store's SQLite connection: one connection per store, opened read-write and create with a
// URI name and no internal mutex; prepared statements with numbered parameters (?1, ?2, ...),
// prepared once per connection and reused.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "vantrel/store/store_error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace vantrel::store {

template <class T>
using StoreResult = std::expected<T, StoreError>;

// How long a statement waits in all for a lock of the database that another connection of the
// process holds, before it fails with SQLITE_BUSY: `kBusyWaitMs` unless set otherwise, for every
// connection of the process at once (a test that holds a store's lock on purpose sets 0 while it
// does, so the writes it makes fail at once).
inline constexpr int kBusyWaitMs = 5000;
void set_busy_wait_ms(int ms) noexcept;
int busy_wait_ms() noexcept;

class Statement;

class Connection {
 public:
  Connection() = default;
  ~Connection();
  Connection(Connection&& o) noexcept;
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens (and creates) the database file at `path`.
  static StoreResult<Connection> open_file(const std::filesystem::path& path);
  // An empty in-memory database.
  static StoreResult<Connection> open_memory();

  // Closes the connection (finalising its statements); Database when SQLite refuses.
  StoreResult<void> close();

  // The prepared statement of `sql`, prepared on first use and kept; it is reset and its
  // parameters cleared when the returned Statement goes out of scope.
  StoreResult<Statement> cached(std::string_view sql);
  // A statement of its own, finalised when the Statement goes out of scope.
  StoreResult<Statement> prepare(std::string_view sql);

  // True while a transaction is open on the connection.
  bool in_transaction() const noexcept;
  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const noexcept;
  sqlite3* handle() const noexcept { return db_; }
  bool is_open() const noexcept { return db_ != nullptr; }

  // The Database error of the connection's last failure.
  StoreError last_error() const;

 private:
  explicit Connection(sqlite3* db) noexcept : db_(db) {}
  static StoreResult<Connection> open_uri(const std::string& uri, int extra_flags);
  void finalize_all() noexcept;

  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, sqlite3_stmt*, Hash, std::equal_to<>> cache_;
};

// Executes one or more statements without results ("BEGIN IMMEDIATE", "COMMIT", "ROLLBACK",
// pragmas); success or Database.
StoreResult<void> execute_statement(Connection& connection, std::string_view text);

// A prepared statement in use. Binding indexes start at 1. Blobs and texts are bound without a
// copy: the bound bytes must outlive the step that uses them.
class Statement {
 public:
  ~Statement();
  Statement(Statement&& o) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;

  StoreResult<void> bind_blob(int index, std::span<const std::uint8_t> bytes);
  StoreResult<void> bind_text(int index, std::string_view text);
  StoreResult<void> bind_int(int index, std::int64_t value);

  // True when a row is available, false when the statement is done, or Database.
  StoreResult<bool> step();
  // Steps to completion, for statements without results.
  StoreResult<void> run();

  std::span<const std::uint8_t> column_blob(int index) const noexcept;
  std::string_view column_text(int index) const noexcept;
  std::int64_t column_int(int index) const noexcept;
  bool column_is_null(int index) const noexcept;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt, bool owned) noexcept
      : db_(db), stmt_(stmt), owned_(owned) {}
  StoreResult<void> check(int rc);
  sqlite3* db_;
  sqlite3_stmt* stmt_;
  bool owned_;
};

// The Database error for result code `rc` on `db` (its message when `db` has one).
StoreError database_error(sqlite3* db, int rc);

}  // namespace vantrel::store
