#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "vantrel/store/log_checkpoint.hpp"
#include "vantrel/testing/scoped_env.hpp"
#include "vantrel/testing/store_fixture.hpp"

namespace vantrel::store::testing {
namespace {

using LogCheckpointTest = StoreTest;

using ::vantrel::testing::ScopedEnv;

// The log at the size it reaches before the checkpoints start it again, as the store reserves it.
constexpr std::uintmax_t kFullLogBytes =
    kLogHeaderBytes + std::uintmax_t{LogCheckpointer::kDefaultFrames} *
                          LogCheckpointer::kInlineFactor * kLogFrameBytes;

// Rows of a few pages each, committed one transaction after another with no pause between them.
void write_rows(Store& s, std::uint32_t from, std::uint32_t count) {
  for (std::uint32_t n = from; n < from + count; ++n) {
    auto item = store_create_item_txn(s);
    ASSERT_TRUE(item.has_value());
    const Bytes payload(6000, static_cast<std::uint8_t>(n));
    ASSERT_TRUE(store_insert_row(s, "t", numbered_row(n), *item, payload).has_value()) << n;
  }
}

TEST_F(LogCheckpointTest, AWriterThatNeverPausesKeepsTheLogBoundedAndItsRows) {
  constexpr std::uint32_t kRows = 6000;  // several times the checkpoint size in frames
  Store& s = open();
  ASSERT_NE(s.checkpointer, nullptr);
  write_rows(s, 0, kRows);
  // The log file keeps its largest size: what it is now is the most it ever held.
  const std::uintmax_t bound = static_cast<std::uintmax_t>(LogCheckpointer::kInlineFactor + 2) *
                               LogCheckpointer::kDefaultFrames * kLogFrameBytes;
  EXPECT_LE(log_size(), bound);
  EXPECT_GT(s.checkpointer->checkpoints(), 0U);  // made on the checkpointer's thread
  close();

  Store& again = open();
  for (const std::uint32_t n : {0U, kRows / 2, kRows - 1}) {
    auto row = store_get_row(again, "t", numbered_row(n));
    ASSERT_TRUE(row.has_value());
    ASSERT_TRUE(row->has_value()) << n;
    EXPECT_EQ(to_bytes((*row)->payload), Bytes(6000, static_cast<std::uint8_t>(n)));
  }
  EXPECT_EQ(sqlite_shell(db_path(), "PRAGMA integrity_check;").find("ok"), 0U);
}

TEST_F(LogCheckpointTest, TheMaintenancesTruncatingCheckpointEmptiesTheLogBesideTheThread) {
  Store& s = open();
  // Enough for the thread to be woken, and likely still copying, when the maintenance starts.
  write_rows(s, 0, 1500);
  ASSERT_TRUE(run_store_maintenance(s).has_value());
  EXPECT_EQ(log_size(), 0U);
  // The store goes on after it, and the next commits are checkpointed again.
  write_rows(s, 1500, 1500);
  EXPECT_GT(s.checkpointer->checkpoints() + s.checkpointer->inline_checkpoints(), 0U);
  close();
  EXPECT_EQ(sqlite_shell(db_path(), "SELECT count(*) FROM sealed_row WHERE tbl = 't';"), "3000\n");
}

// The log starts at the size it reaches before it starts again, so commits overwrite it instead
// of growing it. The zeros after its last frame are no frames: the store's files copied while it
// is open, as a crash leaves them (frames of commits no checkpoint copied yet, then zeros), open
// with every committed row. Without the reservation the commits grow the log.
TEST_F(LogCheckpointTest, TheLogStartsAtItsFullSizeAndItsZerosAreNoFrames) {
  for (const bool reserved : {true, false}) {
    SCOPED_TRACE(reserved ? "reserved" : "not reserved");
    const ScopedEnv setting("VANTREL_STORE_LOG_RESERVE", reserved ? "1" : "0");
    dir_ = root_ / (reserved ? "reserved" : "grown");
    Store& s = open();
    if (reserved) {
      EXPECT_EQ(log_size(), kFullLogBytes);
    }
    const std::uintmax_t before = log_size();
    write_rows(s, 0, 60);  // fewer frames than a checkpoint waits for
    EXPECT_EQ(s.checkpointer->checkpoints() + s.checkpointer->inline_checkpoints(), 0U);
    if (reserved) {
      EXPECT_EQ(log_size(), kFullLogBytes);
      const std::filesystem::path copy = root_ / "copy";
      std::filesystem::create_directories(copy);
      for (const auto& f : {db_path(), log_path()}) {
        std::filesystem::copy_file(f, copy / f.filename());
      }
      close();
      auto crashed = open_store(copy, master_.view());
      ASSERT_TRUE(crashed.has_value());
      for (const std::uint32_t n : {0U, 30U, 59U}) {
        auto row = store_get_row(*crashed, "t", numbered_row(n));
        ASSERT_TRUE(row.has_value());
        ASSERT_TRUE(row->has_value()) << n;
        EXPECT_EQ(to_bytes((*row)->payload), Bytes(6000, static_cast<std::uint8_t>(n)));
      }
      ASSERT_TRUE(close_store(*crashed).has_value());
      EXPECT_EQ(sqlite_shell(copy / "store.db", "SELECT count(*) FROM sealed_row WHERE tbl = 't';"),
                "60\n");
      EXPECT_EQ(sqlite_shell(copy / "store.db", "PRAGMA integrity_check;").find("ok"), 0U);
    } else {
      EXPECT_LT(before, kFullLogBytes);
      EXPECT_GT(log_size(), before);
      close();
    }
  }
}

// A log already as long is left as it is; no log or no page size, nothing is written.
TEST_F(LogCheckpointTest, ReservingTheLogLeavesALongerOneAndNeedsOne) {
  const std::filesystem::path longer = root_ / "longer-wal";
  const std::uintmax_t size = kFullLogBytes + kLogFrameBytes;
  std::ofstream(longer, std::ios::binary) << std::string(static_cast<std::size_t>(size), 'x');
  EXPECT_TRUE(reserve_log_file(longer, 4096));
  EXPECT_EQ(std::filesystem::file_size(longer), size);
  EXPECT_FALSE(reserve_log_file(root_ / "none-wal", 4096));
  EXPECT_FALSE(std::filesystem::exists(root_ / "none-wal"));
  EXPECT_FALSE(reserve_log_file(longer, 0));
}

}  // namespace
}  // namespace vantrel::store::testing
