#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "vantrel/store/log_checkpoint.hpp"
#include "vantrel/testing/store_fixture.hpp"

namespace vantrel::store::testing {
namespace {

using LogCheckpointTest = StoreTest;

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

}  // namespace
}  // namespace vantrel::store::testing
