/*
 * Checks wall time conversion, the system and manual clocks, and the error catalogue. Where real
 * time cannot be fixed, successive reads are compared with each other instead of with exact
 * values. The catalogue is tested twice: once against an included table, byte for byte, and once
 * against general rules that need no table. A new error kind therefore needs a row in the table as
 * well as texts that keep the rules.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "vantrel/proto/base/clock.hpp"
#include "vantrel/proto/base/error_kind.hpp"

namespace vantrel::proto {
namespace {

TEST(Clock, WallTimeConversion) {
  // One second before the epoch plus almost a whole second is still negative, so the result is
  // clamped to 0 instead of wrapping to a huge unsigned number.
  EXPECT_EQ(unix_millis_from_wall(-1, 999999999), 0u);  // 1969
  EXPECT_EQ(unix_millis_from_wall(1, 999000000), 1999u);
  EXPECT_EQ(unix_millis_from_wall(1, 999999999), 1999u);               // the remainder is dropped
  EXPECT_EQ(unix_millis_from_wall(INT64_MAX, 999999999), UINT64_MAX);  // saturates
  EXPECT_EQ(unix_millis_from_wall(1, 999000000) / 1000, 1u);
}

TEST(Clock, SystemClockIsMonotonicAndNamed) {
  auto clock = system_clock_new();
  const auto a = clock->elapsed();
  const auto b = clock->elapsed();
  EXPECT_LE(a, b);
  EXPECT_LT(a.secs, 5u);
  // The seconds read between two millisecond reads lie between them, even when a second
  // boundary passes in between.
  const std::uint64_t before = clock->now_unix_millis();
  const std::uint64_t secs = clock->now_unix_secs();
  const std::uint64_t after = clock->now_unix_millis();
  EXPECT_GT(before, 1700000000000u);
  // Reads of 1999 ms, 2 s and 2000 ms pass as 1 <= 2 <= 2, where a test for equality with the
  // first read would fail.
  EXPECT_GE(secs, before / 1000);
  EXPECT_LE(secs, after / 1000);
  const std::string d = clock->debug();
  EXPECT_NE(d.find("SystemClock"), std::string::npos);
  EXPECT_NE(d.find("origin"), std::string::npos);
}

TEST(Clock, ManualClockForTests) {
  ManualClock c(1999);
  EXPECT_EQ(c.now_unix_secs(), 1u);
  c.advance_millis(1);
  EXPECT_EQ(c.now_unix_secs(), 2u);
  // Elapsed time counts only the millisecond advanced, not the 1999 the clock started from.
  EXPECT_EQ(c.elapsed().nanos, 1000000u);
  c.set_unix_secs(42);
  EXPECT_EQ(c.now_unix_millis(), 42000u);
}

struct CatalogueRow {
  ErrorKind kind;
  const char* code;
  const char* message;
};
const CatalogueRow kCatalogue[] = {
#include "base/error_catalogue_table.inc"
};

TEST(ErrorCatalogue, CodesAndMessagesByteForByte) {
  // An assertion, so that a missing or extra row stops the test before the loop casts and compares
  // by index.
  ASSERT_EQ(std::size(kCatalogue), kErrorKindCount);
  for (std::size_t i = 0; i < std::size(kCatalogue); ++i) {
    const auto& row = kCatalogue[i];
    SCOPED_TRACE(row.code);
    EXPECT_EQ(static_cast<std::size_t>(row.kind), i);  // declaration order
    EXPECT_EQ(error_code(row.kind), row.code);
    EXPECT_EQ(error_message(row.kind), row.message);
  }
  EXPECT_EQ(error_message(ErrorKind::NotInitialized),
            "No account has been set up on this device yet.");
  EXPECT_EQ(error_message(ErrorKind::HardwareUnavailable),
            "The device's security chip is not available.");
  EXPECT_EQ(error_message(ErrorKind::AlreadySent), "Too late to undo: the message has been sent.");
}

TEST(ErrorCatalogue, TheCataloguesRules) {
  // The sets hold views, so the texts must outlive the loop step that inserts them.
  std::set<std::string_view> codes, messages;
  for (std::size_t i = 0; i < kErrorKindCount; ++i) {
    const auto k = static_cast<ErrorKind>(i);
    const auto code = error_code(k);
    const auto msg = error_message(k);
    SCOPED_TRACE(std::string(code));
    EXPECT_TRUE(codes.insert(code).second) << "repeated code";
    EXPECT_TRUE(messages.insert(msg).second) << "repeated message";
    EXPECT_LE(code.size(), 28u);
    for (char ch : code) EXPECT_TRUE((ch >= 'a' && ch <= 'z') || ch == '_');
    EXPECT_GE(msg.size(), 1u);
    EXPECT_LE(msg.size(), 192u);
    EXPECT_EQ(msg.back(), '.');
    for (char ch : msg) {
      // Without the cast, a byte such as 0xC3 is negative where char is signed and would pass as
      // ASCII.
      EXPECT_TRUE(static_cast<unsigned char>(ch) < 0x80 && ch != '"')
          << "plain ASCII, no double quotes";
    }
  }
}

TEST(ErrorCatalogue, DebugFormIsTheEnumeratorName) {
  EXPECT_EQ(error_kind_name(ErrorKind::TooManyRecipients), "TooManyRecipients");
  EXPECT_EQ(error_kind_name(ErrorKind::NotOnVantrel), "NotOnVantrel");
  EXPECT_EQ(error_kind_name(ErrorKind::SsoFailed), "SsoFailed");
  EXPECT_EQ(error_kind_name(ErrorKind::AlreadyInitialized), "AlreadyInitialized");
}

}  // namespace
}  // namespace vantrel::proto
