#pragma once
// Failures injected into a real store through SQLite itself, for the tests of code that runs
// store transactions: a temporary trigger that fails the n-th row written to one table, one that
// fails every key-bucket save, a deferred foreign key that fails COMMIT, a counter of key-bucket
// saves, and a second connection that holds the database's write lock. Temporary objects live
// only on the store's own connection and vanish when it closes.

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "vantrel/store/database.hpp"

namespace vantrel::testing {

namespace detail {
inline void run_sql(store::Connection& c, const std::string& sql) {
  if (auto r = store::execute_statement(c, sql); !r) {
    throw std::runtime_error("store fault setup failed: " + r.error().text);
  }
}
}  // namespace detail

// The n-th row (1 for the first) inserted into `table` from now on fails with "injected row
// failure".
inline void fail_nth_row_insert(store::Connection& c, std::string_view table, int n) {
  std::string sql =
      "CREATE TEMP TABLE IF NOT EXISTS fault_rows (n INTEGER NOT NULL);"
      "DELETE FROM fault_rows; INSERT INTO fault_rows VALUES (0);"
      "DROP TRIGGER IF EXISTS fault_row;"
      "CREATE TEMP TRIGGER fault_row BEFORE INSERT ON main.sealed_row WHEN NEW.tbl = '";
  sql.append(table);
  sql.append(
      "' BEGIN UPDATE fault_rows SET n = n + 1;"
      " SELECT RAISE(ABORT, 'injected row failure') WHERE (SELECT n FROM fault_rows) >= ");
  sql.append(std::to_string(n));
  sql.append("; END;");
  detail::run_sql(c, sql);
}

// The n-th row of `table` whose payload is replaced from now on fails with "injected row
// failure".
inline void fail_nth_row_update(store::Connection& c, std::string_view table, int n) {
  std::string sql =
      "CREATE TEMP TABLE IF NOT EXISTS fault_updates (n INTEGER NOT NULL);"
      "DELETE FROM fault_updates; INSERT INTO fault_updates VALUES (0);"
      "DROP TRIGGER IF EXISTS fault_update;"
      "CREATE TEMP TRIGGER fault_update BEFORE UPDATE ON main.sealed_row WHEN NEW.tbl = '";
  sql.append(table);
  sql.append(
      "' BEGIN UPDATE fault_updates SET n = n + 1;"
      " SELECT RAISE(ABORT, 'injected row failure') WHERE (SELECT n FROM fault_updates) >= ");
  sql.append(std::to_string(n));
  sql.append("; END;");
  detail::run_sql(c, sql);
}

// Every key-bucket save fails with "injected bucket failure".
inline void fail_bucket_saves(store::Connection& c) {
  detail::run_sql(c,
                  "CREATE TEMP TRIGGER fault_bucket BEFORE INSERT ON main.key_bucket "
                  "BEGIN SELECT RAISE(ABORT, 'injected bucket failure'); END;");
}

// The next COMMIT after a row of `table` was inserted fails with a deferred foreign-key
// violation; every statement before it passes.
inline void fail_commit_after_insert(store::Connection& c, std::string_view table) {
  std::string sql =
      "PRAGMA foreign_keys = ON;"
      "CREATE TEMP TABLE fault_parent (id INTEGER PRIMARY KEY);"
      "CREATE TEMP TABLE fault_child (p INTEGER REFERENCES fault_parent (id) "
      "  DEFERRABLE INITIALLY DEFERRED);"
      "CREATE TEMP TRIGGER fault_commit AFTER INSERT ON main.sealed_row WHEN NEW.tbl = '";
  sql.append(table);
  sql.append("' BEGIN INSERT INTO fault_child VALUES (1); END;");
  detail::run_sql(c, sql);
}

// Counts the key-bucket saves from now on; `bucket_saves` reads the count of one bucket (or of
// all, with -1). The log rolls back with the transaction that wrote it.
inline void count_bucket_saves(store::Connection& c) {
  detail::run_sql(c,
                  "CREATE TEMP TABLE fault_bucket_log (idx INTEGER NOT NULL);"
                  "CREATE TEMP TRIGGER fault_bucket_count BEFORE INSERT ON main.key_bucket "
                  "BEGIN INSERT INTO fault_bucket_log VALUES (NEW.idx); END;");
}
inline std::int64_t bucket_saves(store::Connection& c, int idx = -1) {
  auto stmt = c.prepare(idx < 0 ? "SELECT count(*) FROM fault_bucket_log"
                                : "SELECT count(*) FROM fault_bucket_log WHERE idx = ?1");
  if (!stmt) throw std::runtime_error("bucket_saves: " + stmt.error().text);
  if (idx >= 0) (void)stmt->bind_int(1, idx);
  auto row = stmt->step();
  if (!row || !*row) throw std::runtime_error("bucket_saves: no row");
  return stmt->column_int(0);
}

// A second connection to the database file holding its write lock ("BEGIN IMMEDIATE") until it
// is destroyed: the store's own BEGIN IMMEDIATE then fails at once.
class WriteLockHolder {
 public:
  explicit WriteLockHolder(const std::filesystem::path& db) {
    if (sqlite3_open_v2(db.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
        sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
      const std::string why = db_ ? sqlite3_errmsg(db_) : "open failed";
      sqlite3_close(db_);
      throw std::runtime_error("write lock: " + why);
    }
  }
  ~WriteLockHolder() {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
  }
  WriteLockHolder(const WriteLockHolder&) = delete;
  WriteLockHolder& operator=(const WriteLockHolder&) = delete;

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace vantrel::testing
