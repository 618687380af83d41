#pragma once
// Failures injected into a real store through SQLite itself, for the tests of code that runs
// store transactions: a temporary trigger that fails the n-th row written to one table, one that
// fails every key-bucket save, a deferred foreign key that fails COMMIT, a counter of key-bucket
// saves, a second connection that holds the database's write lock, and a bound on how long the
// process's connections wait for a held lock. Temporary objects live only on the store's
// own connection and vanish when it closes.

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "vantrel/store/database.hpp"
#include "vantrel/store/log_vfs.hpp"

namespace vantrel::testing {

namespace detail {
inline void run_sql(store::Connection& c, const std::string& sql) {
  if (auto r = store::execute_statement(c, sql); !r) {
    throw std::runtime_error("store fault setup failed: " + r.error().text);
  }
}
}  // namespace detail

namespace detail {
// A temporary trigger named `name` before `event` (INSERT or UPDATE) on the rows of `table` that
// fails from its n-th firing on, counting in the table `counter`.
inline void fail_nth_row(store::Connection& c, std::string_view event, std::string_view name,
                         std::string_view counter, std::string_view table, int n) {
  std::string sql;
  for (std::string_view part :
       {std::string_view("CREATE TEMP TABLE IF NOT EXISTS "), counter,
        std::string_view(" (n INTEGER NOT NULL); DELETE FROM "), counter,
        std::string_view("; INSERT INTO "), counter,
        std::string_view(" VALUES (0); DROP TRIGGER IF EXISTS "), name,
        std::string_view("; CREATE TEMP TRIGGER "), name, std::string_view(" BEFORE "), event,
        std::string_view(" ON main.sealed_row WHEN NEW.tbl = '"), table,
        std::string_view("' BEGIN UPDATE "), counter,
        std::string_view(" SET n = n + 1; SELECT RAISE(ABORT, 'injected row failure') WHERE "
                         "(SELECT n FROM "),
        counter, std::string_view(") >= ")}) {
    sql.append(part);
  }
  sql.append(std::to_string(n));
  sql.append("; END;");
  run_sql(c, sql);
}
}  // namespace detail

// The n-th row (1 for the first) inserted into `table` from now on fails with "injected row
// failure" (trigger "fault_row").
inline void fail_nth_row_insert(store::Connection& c, std::string_view table, int n) {
  detail::fail_nth_row(c, "INSERT", "fault_row", "fault_rows", table, n);
}

// The n-th row of `table` whose payload is replaced from now on fails the same way (trigger
// "fault_update").
inline void fail_nth_row_update(store::Connection& c, std::string_view table, int n) {
  detail::fail_nth_row(c, "UPDATE", "fault_update", "fault_updates", table, n);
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

// While it lives, a statement of any of the process's connections that finds a lock held waits
// at most `ms` for it before it fails with SQLITE_BUSY (`store::set_busy_wait_ms`); with 0 it
// fails at once. The bound before is set again when it goes.
class BusyWaitBound {
 public:
  explicit BusyWaitBound(int ms) : was_(store::busy_wait_ms()) { store::set_busy_wait_ms(ms); }
  ~BusyWaitBound() { store::set_busy_wait_ms(was_); }
  BusyWaitBound(const BusyWaitBound&) = delete;
  BusyWaitBound& operator=(const BusyWaitBound&) = delete;

 private:
  int was_;
};

// A second connection to the database file holding its write lock ("BEGIN IMMEDIATE") until it
// is destroyed: the store's own BEGIN IMMEDIATE then fails at once (the process's connections do
// not wait for a held lock while it lives). Opened through the store's file layer, which keeps
// the locks of a store's index among the process's connections.
class WriteLockHolder {
 public:
  explicit WriteLockHolder(const std::filesystem::path& db) {
    if (sqlite3_open_v2(db.c_str(), &db_, SQLITE_OPEN_READWRITE, vantrel::store::log_vfs_name()) !=
            SQLITE_OK ||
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
  BusyWaitBound at_once_{0};
  sqlite3* db_ = nullptr;
};

}  // namespace vantrel::testing
