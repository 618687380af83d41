/*
 * Checks the functions that write single account rows: which error they answer, and what the row
 * holds afterwards. A table of cases runs each write on a fresh store, after an optional setup
 * write, and reads the row back whether or not the write succeeded. The other tests cover what the
 * table cannot show: that replacing a row keeps the item it belongs to, and that a batch of spam
 * rows is stored completely or not at all.
 */
#include "vantrel/api/account/account_rows.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "vantrel/testing/store_faults.hpp"
#include "vantrel/testing/store_fixture.hpp"

namespace vantrel::api {
namespace {

using store::StoreError;
using store::testing::bytes_of;
using store::testing::row_of;
using store::testing::to_bytes;

class AccountRowsTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    open();
  }
  std::optional<proto::Bytes> row_payload(std::string_view table, const store::RowId& id) {
    auto r = store::store_get_row(*store_, table, id);
    if (!r) store::testing::fail_current_test("read: " + store::store_error_message(r.error()));
    if (!r->has_value()) return std::nullopt;
    return to_bytes((*r)->payload);
  }
  // Gives none both for a missing row and for a failed read, whereas row_payload reports a failed
  // read as a test failure.
  std::optional<store::ItemId> row_item(std::string_view table, const store::RowId& id) {
    auto r = store::store_get_row(*store_, table, id);
    if (!r || !r->has_value()) return std::nullopt;
    return (*r)->item;
  }
};

// One write of the table below: what it calls, the error it must answer (none: success), and the
// row it leaves behind.
struct RowCase {
  std::string name;
  // Puts the earlier row in place, or does nothing when the case starts from an empty store. It
  // must succeed, otherwise the whole test stops.
  std::function<store::StoreResult<void>(store::Store&, AccountRowsTest&)> setup;
  std::function<store::StoreResult<void>(store::Store&)> write;
  std::optional<StoreError::Kind> error;
  std::string_view table;
  store::RowId row;
  std::optional<std::string> left;  // the row's payload afterwards; none: no row
};

// The flag of settings_put says whether the caller believes the row exists. A wrong belief is an
// error and changes nothing: told present without a row gives NotFound, told absent with one gives
// AlreadyExists. For identity_put the flag has the opposite sense, true meaning new.
TEST_F(AccountRowsTest, WritesTable) {
  const proto::Bytes a = bytes_of("first");
  const proto::Bytes b = bytes_of("second");
  // The two values differ in every byte, so the payload left after a refused second insert shows
  // that the first one survived.
  const proto::Bytes v32(32, 0x11);
  const proto::Bytes w32(32, 0x22);
  auto ok = [](store::Store&, AccountRowsTest&) -> store::StoreResult<void> { return {}; };
  // The lambdas capture the payloads above by reference, so those must live as long as this table
  // does.
  const std::vector<RowCase> cases = {
      {"settings put told absent on a fresh store", ok,
       [&](store::Store& s) { return settings_put(s, a, false); }, std::nullopt, kSettingsTable,
       kUnlockSettingsRow, "first"},
      {"settings put told present on a fresh store", ok,
       [&](store::Store& s) { return settings_put(s, a, true); }, StoreError::Kind::NotFound,
       kSettingsTable, kUnlockSettingsRow, std::nullopt},
      {"settings put told absent when the row exists",
       [&](store::Store& s, AccountRowsTest&) { return settings_put(s, a, false); },
       [&](store::Store& s) { return settings_put(s, b, false); }, StoreError::Kind::AlreadyExists,
       kSettingsTable, kUnlockSettingsRow, "first"},
      {"settings replace without the row", ok,
       [&](store::Store& s) { return settings_replace(s, a); }, StoreError::Kind::NotFound,
       kSettingsTable, kUnlockSettingsRow, std::nullopt},
      {"settings replace of the row",
       [&](store::Store& s, AccountRowsTest&) { return settings_put(s, a, false); },
       [&](store::Store& s) { return settings_replace(s, b); }, std::nullopt, kSettingsTable,
       kUnlockSettingsRow, "second"},
      {"option put", ok, [&](store::Store& s) { return option_put(s, a, false); }, std::nullopt,
       kSettingsTable, kAccountOptionRow, "first"},
      {"recovery state put then replaced",
       [&](store::Store& s, AccountRowsTest&) { return recovery_state_put(s, a, false); },
       [&](store::Store& s) { return recovery_state_put(s, b, true); }, std::nullopt,
       kRecoveryCheckTable, kRecoveryStateRow, "second"},
      {"recovery value inserted twice",
       [&](store::Store& s, AccountRowsTest&) { return recovery_value_insert(s, v32); },
       [&](store::Store& s) { return recovery_value_insert(s, w32); },
       StoreError::Kind::AlreadyExists, kRecoveryCheckTable, kRecoveryValueRow,
       std::string(32, '\x11')},
      {"backup seed inserted twice",
       [&](store::Store& s, AccountRowsTest&) { return backup_seed_insert(s, v32); },
       [&](store::Store& s) { return backup_seed_insert(s, w32); }, StoreError::Kind::AlreadyExists,
       kBackupSeedTable, kBackupSeedRow, std::string(32, '\x11')},
      {"identity put new twice",
       [&](store::Store& s, AccountRowsTest&) { return identity_put(s, a, true); },
       [&](store::Store& s) { return identity_put(s, b, true); }, StoreError::Kind::AlreadyExists,
       kIdentityTable, kIdentityRow, "first"},
      {"identity put not new replaces",
       [&](store::Store& s, AccountRowsTest&) { return identity_put(s, a, true); },
       [&](store::Store& s) { return identity_put(s, b, false); }, std::nullopt, kIdentityTable,
       kIdentityRow, "second"},
      {"pin put without an earlier row", ok,
       [&](store::Store& s) { return pin_put(s, a, std::nullopt); }, std::nullopt, kKtTable,
       kKtPinRow, "first"},
      {"app settings put", ok, [&](store::Store& s) { return app_settings_put(s, a, false); },
       std::nullopt, kAppSettingsTable, kAppSettingsRow, "first"},
      {"draft put with an unknown item", ok,
       [&](store::Store& s) {
         // This id was never created in the store. A row must not refer to such an item, so the
         // write is refused and no row appears.
         store::ItemId unknown;
         unknown.bytes.fill(0xEE);
         return draft_row_put(s, row_of(0x31), unknown, a);
       },
       StoreError::Kind::UnknownItem, kAppDraftTable, row_of(0x31), std::nullopt},
      {"sent insert with an unknown item", ok,
       [&](store::Store& s) {
         store::ItemId unknown;
         unknown.bytes.fill(0xEF);
         return sent_row_insert(s, row_of(0x32), unknown, a);
       },
       StoreError::Kind::UnknownItem, kAppSentTable, row_of(0x32), std::nullopt},
      {"support put twice replaces",
       [&](store::Store& s, AccountRowsTest&) { return support_row_put(s, row_of(0x33), a); },
       [&](store::Store& s) { return support_row_put(s, row_of(0x33), b); }, std::nullopt,
       kAppSupportTable, row_of(0x33), "second"},
      {"support put of a payload over 64 MiB", ok,
       [&](store::Store& s) {
         // One byte over the limit, the smallest payload that must be refused.
         return support_row_put(s, row_of(0x34), proto::Bytes(store::kMaxPayload + 1, 0));
       },
       StoreError::Kind::TooLarge, kAppSupportTable, row_of(0x34), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case on a fresh store of its own.
    close();
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    open();
    ASSERT_TRUE(c.setup(*store_, *this).has_value());
    const auto r = c.write(*store_);
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, *c.error) << store::store_error_message(r.error());
    } else {
      EXPECT_TRUE(r.has_value()) << store::store_error_message(r.error());
    }
    // Read back after errors too: a refused write has to leave the earlier payload, or no row if
    // there was none.
    const auto left = row_payload(c.table, c.row);
    if (c.left) {
      ASSERT_TRUE(left.has_value());
      EXPECT_EQ(*left, bytes_of(*c.left));
    } else {
      EXPECT_FALSE(left.has_value());
    }
  }
}

// Replacing a row changes its payload but not its item. The draft write is given the item by the
// caller, while the support write has to find the existing one by itself.
TEST_F(AccountRowsTest, PutTwiceKeepsTheFirstItem) {
  const store::ItemId item = new_item();
  ASSERT_TRUE(write_draft_row(*store_, row_of(0x41), item, bytes_of("one")).has_value());
  ASSERT_TRUE(write_draft_row(*store_, row_of(0x41), item, bytes_of("two")).has_value());
  EXPECT_EQ(row_payload(kAppDraftTable, row_of(0x41)), bytes_of("two"));
  EXPECT_EQ(row_item(kAppDraftTable, row_of(0x41)), item);

  ASSERT_TRUE(support_row_put(*store_, row_of(0x42), bytes_of("one")).has_value());
  const auto first = row_item(kAppSupportTable, row_of(0x42));
  // Counted after the first write, which may create an item; only the second must not.
  const std::size_t items = store_->item_count();
  ASSERT_TRUE(support_row_put(*store_, row_of(0x42), bytes_of("two")).has_value());
  EXPECT_EQ(row_item(kAppSupportTable, row_of(0x42)), first);
  EXPECT_EQ(store_->item_count(), items);  // no second item for the same row

  // The sent copy of a message sent again replaces the first; the insert-only member refuses.
  ASSERT_TRUE(sent_row_insert(*store_, row_of(0x43), item, bytes_of("one")).has_value());
  // Refused although the item is the same: the row id alone decides.
  const auto again = sent_row_insert(*store_, row_of(0x43), item, bytes_of("two"));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, StoreError::Kind::AlreadyExists);
  ASSERT_TRUE(write_sent_copy_row(*store_, row_of(0x43), item, bytes_of("two")).has_value());
  EXPECT_EQ(row_payload(kAppSentTable, row_of(0x43)), bytes_of("two"));
}

TEST_F(AccountRowsTest, SpamRowsAllOrNothing) {
  const std::vector<SpamRowEntry> none;
  // An empty batch is a success, not an error.
  EXPECT_TRUE(spam_rows_put(*store_, none).has_value());

  const std::vector<SpamRowEntry> three = {
      {row_of(0x51), bytes_of("a")}, {row_of(0x52), bytes_of("b")}, {row_of(0x53), bytes_of("c")}};
  // Taken before the failing batch, so that items created for rows that were then undone would
  // show up as a difference.
  const std::size_t items = store_->item_count();
  // The fault hits the second of three inserts, when one row is already in. That row has to
  // disappear again, which a fault on the first insert would not test.
  testing::fail_nth_row_insert(store_->connection, kAppSpamTable, 2);
  const auto failed = spam_rows_put(*store_, three);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, StoreError::Kind::Database);
  // All three are looked up: the one inserted before the fault, the one that failed and the one
  // never reached.
  for (const auto& [id, payload] : three) EXPECT_FALSE(row_payload(kAppSpamTable, id).has_value());
  EXPECT_EQ(store_->item_count(), items);  // the created items were forgotten

  // The trigger stays in the database after the rollback and would make the retry fail in the same
  // way.
  ASSERT_TRUE(store::execute_statement(store_->connection, "DROP TRIGGER fault_row").has_value());
  ASSERT_TRUE(spam_rows_put(*store_, three).has_value());
  // A later batch replaces the rows it names and leaves the others alone: after "B" for 0x52, the
  // rows 0x51 and 0x53 still hold "a" and "c".
  const std::vector<SpamRowEntry> again = {{row_of(0x52), bytes_of("B")}};
  ASSERT_TRUE(spam_rows_put(*store_, again).has_value());
  EXPECT_EQ(row_payload(kAppSpamTable, row_of(0x51)), bytes_of("a"));
  EXPECT_EQ(row_payload(kAppSpamTable, row_of(0x52)), bytes_of("B"));
  EXPECT_EQ(row_payload(kAppSpamTable, row_of(0x53)), bytes_of("c"));
}

}  // namespace
}  // namespace vantrel::api
