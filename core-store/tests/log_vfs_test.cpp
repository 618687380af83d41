#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "vantrel/store/database.hpp"
#include "vantrel/store/log_vfs.hpp"
#include "vantrel/store/transaction.hpp"
#include "vantrel/testing/store_faults.hpp"
#include "vantrel/testing/store_fixture.hpp"

namespace vantrel::store::testing {
namespace {

using LogVfsTest = StoreTest;

Bytes payload_of(std::uint32_t n) { return Bytes(6000, static_cast<std::uint8_t>(n * 7 + 1)); }

void expect_row(Store& s, std::uint32_t n) {
  auto row = store_get_row(s, "t", numbered_row(n));
  ASSERT_TRUE(row.has_value()) << n;
  ASSERT_TRUE(row->has_value()) << n;
  EXPECT_EQ(to_bytes((*row)->payload), payload_of(n)) << n;
}

TEST_F(LogVfsTest, EachCommitReachesTheLogAsOneWriteBeforeAnotherConnectionLooks) {
  ASSERT_NE(log_vfs_name(), nullptr);
  Store& s = open();
  auto other = Connection::open_file(db_path());
  ASSERT_TRUE(other.has_value());
  for (std::uint32_t n = 0; n < 20; ++n) {
    auto item = store_create_item_txn(s);
    ASSERT_TRUE(item.has_value());
    const std::uint64_t before = log_vfs_writes();
    // A row of two pages and its index entries: several frames, one commit.
    ASSERT_TRUE(store_insert_row(s, "t", numbered_row(n), *item, payload_of(n)).has_value());
    EXPECT_EQ(log_vfs_writes() - before, 1U) << n;
    // Another connection reads the log's frames from the file the moment the commit returned.
    auto count = other->prepare("SELECT count(*) FROM sealed_row WHERE tbl = 't'");
    ASSERT_TRUE(count.has_value());
    auto row = count->step();
    ASSERT_TRUE(row.has_value() && *row);
    EXPECT_EQ(count->column_int(0), static_cast<std::int64_t>(n) + 1);
  }
  ASSERT_TRUE(other->close().has_value());
  for (std::uint32_t n = 0; n < 20; ++n) expect_row(s, n);
}

// The index's locks are kept among the process's connections to one database file, whichever
// path reached it: a second connection's write transaction holds the store's writes back until
// it ends (also when it ends by closing), and a read transaction keeps its snapshot while the
// store goes on writing.
TEST_F(LogVfsTest, TheIndexLocksKeepOneWriterAmongTheConnectionsOfOneFile) {
  const vantrel::testing::BusyWaitBound refused_at_once{0};  // the layer's refusal, not the wait
  Store& s = open();
  const std::filesystem::path alias = root_ / "alias";
  std::filesystem::create_directory_symlink(dir_, alias);
  const ItemId item = new_item();
  std::uint32_t rows = 0;
  const auto write = [&] {
    return store_insert_row(s, "t", numbered_row(rows), item, payload_of(rows));
  };
  const auto count = [](Connection& c) -> std::int64_t {
    auto stmt = c.prepare("SELECT count(*) FROM sealed_row WHERE tbl = 't'");
    if (!stmt) return -1;
    auto row = stmt->step();
    return row && *row ? stmt->column_int(0) : -1;
  };
  for (const std::filesystem::path& path : {db_path(), alias / "store.db"}) {
    SCOPED_TRACE(path.string());
    auto other = Connection::open_file(path);
    ASSERT_TRUE(other.has_value());
    ASSERT_TRUE(execute_statement(*other, "BEGIN IMMEDIATE").has_value());
    EXPECT_FALSE(write().has_value());
    ASSERT_TRUE(execute_statement(*other, "ROLLBACK").has_value());
    ASSERT_TRUE(write().has_value());
    ++rows;

    ASSERT_TRUE(execute_statement(*other, "BEGIN").has_value());
    EXPECT_EQ(count(*other), rows);
    ASSERT_TRUE(write().has_value());
    ++rows;
    EXPECT_EQ(count(*other), rows - 1);
    ASSERT_TRUE(execute_statement(*other, "COMMIT").has_value());
    EXPECT_EQ(count(*other), rows);

    ASSERT_TRUE(execute_statement(*other, "BEGIN IMMEDIATE").has_value());
    ASSERT_TRUE(other->close().has_value());
    ASSERT_TRUE(write().has_value());
    ++rows;
  }
  for (std::uint32_t n = 0; n < rows; ++n) expect_row(s, n);
}

// One transaction of about 2.6 MB of pages, many times the log's buffer, as rows of two pages.
// With a cache of a few pages the transaction's pages go to the log before its commit, some are
// written again in place and read back from it while the transaction goes on. With a cache that
// holds the whole transaction its pages reach the log only at the commit, in the buffer's large
// writes. (SQLite's default cache, 2,000 KiB, is smaller than the transaction: pages it spills
// and then changes again are written in place, and the commit then writes the checksum of every
// later frame again, one read and one small write each, which no buffer can join.)
TEST_F(LogVfsTest, ATransactionLargerThanTheBufferReadsItsOwnPagesBackAndKeepsThem) {
  constexpr std::uint32_t kRows = 400;
  struct Case {
    int cache_size;  // SQLite's cache_size: pages, or KiB when negative
    std::uint32_t first_row;
  };
  for (const Case c : {Case{8, 0}, Case{-16384, kRows}}) {
    SCOPED_TRACE(c.cache_size);
    Store& s = open();
    ASSERT_TRUE(
        execute_statement(s.connection, "PRAGMA cache_size = " + std::to_string(c.cache_size))
            .has_value());
    const std::uint64_t before = log_vfs_writes();
    auto written = store_transaction(s, [&](StoreTxn& txn) -> StoreResult<void> {
      for (std::uint32_t n = c.first_row; n < c.first_row + kRows; ++n) {
        auto item = txn_create_item(txn);
        if (!item) return std::unexpected(item.error());
        if (auto r = txn_insert_row(txn, "t", numbered_row(n), *item, payload_of(n)); !r) return r;
        // An earlier row of the transaction, read inside it.
        if (n % 50 == 49) {
          const std::uint32_t earlier = c.first_row + (n - c.first_row) / 2;
          auto row = txn_get_row(txn, "t", numbered_row(earlier));
          if (!row) return std::unexpected(row.error());
          if (!*row || to_bytes((*row)->payload) != payload_of(earlier)) {
            return std::unexpected(StoreError::malformed("earlier row"));
          }
        }
      }
      return {};
    });
    ASSERT_TRUE(written.has_value()) << store_error_message(written.error());
    const std::uint64_t writes = log_vfs_writes() - before;
    EXPECT_GE(writes, 2U);  // the buffer was handed over before the commit
    if (c.cache_size < 0) {
      // The log's frames, two writes each without the buffer.
      const std::uintmax_t frames = log_size() / kLogFrameBytes;
      ASSERT_GT(frames, 0U);
      EXPECT_LT(writes * 8, frames);
    }
    for (const std::uint32_t n : {c.first_row, c.first_row + kRows / 2, c.first_row + kRows - 1}) {
      expect_row(s, n);
    }
    close();
    EXPECT_EQ(sqlite_shell(db_path(), "PRAGMA integrity_check;").find("ok"), 0U);
  }
  EXPECT_EQ(sqlite_shell(db_path(), "SELECT count(*) FROM sealed_row WHERE tbl = 't';"),
            std::to_string(2 * kRows) + "\n");
}

}  // namespace
}  // namespace vantrel::store::testing
