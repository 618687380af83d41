#include <gtest/gtest.h>

#include "vantrel/testing/store_fixture.hpp"

namespace vantrel::store::testing {
namespace {

using K = StoreError::Kind;

// What a failed transaction must not leave behind: rows, item keys, blob files.
class TransactionFailureTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    Store& s = open();
    kept_ = new_item();
    ASSERT_TRUE(store_insert_row(s, "t", row_of(1), kept_, bytes_of("kept")).has_value());
    auto blob = store_put_blob(s, kept_, bytes_of("kept blob"));
    ASSERT_TRUE(blob.has_value());
    kept_blob_ = *blob;
  }

  // A transaction that creates an item, writes a row and a blob and removes the kept blob.
  StoreResult<void> write_everything() {
    return store_transaction(*store_, [&](StoreTxn& txn) -> StoreResult<void> {
      auto item = txn_create_item(txn);
      if (!item) return std::unexpected(item.error());
      created_ = *item;
      if (auto r = txn_insert_row(txn, "t", row_of(2), *item, bytes_of("new")); !r) return r;
      auto blob = txn_put_blob(txn, *item, bytes_of("new blob"));
      if (!blob) return std::unexpected(blob.error());
      new_blob_file_ = txn.written_blob_files().back();
      EXPECT_TRUE(std::filesystem::exists(new_blob_file_));
      auto removed = txn_delete_blob(txn, kept_blob_);
      if (!removed || !*removed) return std::unexpected(StoreError::not_found());
      // Not shredded before COMMIT.
      EXPECT_TRUE(std::filesystem::exists(kept_blob_file()));
      if (fail_body_) return std::unexpected(StoreError::malformed("injected"));
      return {};
    });
  }

  std::filesystem::path kept_blob_file() const {
    return store_->blob_directory / proto::id16_to_hex(kept_blob_);
  }

  void expect_nothing_left() {
    Store& s = *store_;
    EXPECT_FALSE(s.connection.in_transaction());
    EXPECT_FALSE(store_get_row(s, "t", row_of(2))->has_value());
    EXPECT_FALSE(item_key(s, created_).has_value());
    EXPECT_FALSE(std::filesystem::exists(new_blob_file_));
    EXPECT_TRUE(std::filesystem::exists(kept_blob_file()));
    EXPECT_EQ(to_bytes(store_get_blob(s, kept_blob_)->value()), bytes_of("kept blob"));
    EXPECT_EQ(to_bytes(store_get_row(s, "t", row_of(1))->value().payload), bytes_of("kept"));
    // A reopen agrees: the created item's bucket never reached the file.
    close();
    Store& again = open();
    EXPECT_FALSE(item_key(again, created_).has_value());
    EXPECT_TRUE(item_key(again, kept_).has_value());
    EXPECT_EQ(store_files(again.blob_directory).size(), 1u);
  }

  // A deferred foreign-key violation raised after each `event` lets every statement pass and
  // fails the COMMIT, leaving the transaction open.
  void fail_commit_after(const std::string& event) {
    ASSERT_TRUE(execute_statement(store_->connection,
                                  "PRAGMA foreign_keys = ON;"
                                  "CREATE TEMP TABLE parent (id INTEGER PRIMARY KEY);"
                                  "CREATE TEMP TABLE child (p INTEGER REFERENCES parent (id) "
                                  "  DEFERRABLE INITIALLY DEFERRED);"
                                  "CREATE TEMP TRIGGER orphan AFTER " +
                                      event + " BEGIN INSERT INTO child VALUES (1); END;")
                    .has_value());
  }

  ItemId kept_;
  ItemId created_;
  BlobId kept_blob_{};
  std::filesystem::path new_blob_file_;
  bool fail_body_ = false;
};

TEST_F(TransactionFailureTest, CommitRemovesAndShredsOnlyAfterCommit) {
  ASSERT_TRUE(write_everything().has_value());
  EXPECT_FALSE(std::filesystem::exists(kept_blob_file()));
  EXPECT_TRUE(std::filesystem::exists(new_blob_file_));
  close();
  Store& again = open();
  EXPECT_TRUE(item_key(again, created_).has_value());
  EXPECT_EQ(to_bytes(store_get_row(again, "t", row_of(2))->value().payload), bytes_of("new"));
  EXPECT_FALSE(store_get_blob(again, kept_blob_)->has_value());
}

TEST_F(TransactionFailureTest, BodyErrorLeavesNothing) {
  fail_body_ = true;
  auto r = write_everything();
  EXPECT_EQ(r.error(), StoreError::malformed("injected"));
  expect_nothing_left();
}

TEST_F(TransactionFailureTest, BucketSaveFailureLeavesNothing) {
  ASSERT_TRUE(execute_statement(store_->connection,
                                "CREATE TEMP TRIGGER fail_bucket BEFORE INSERT ON main.key_bucket "
                                "BEGIN SELECT RAISE(ABORT, 'injected bucket failure'); END;")
                  .has_value());
  auto r = write_everything();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, K::Database);
  EXPECT_NE(r.error().text.find("injected bucket failure"), std::string::npos);
  expect_nothing_left();
}

TEST_F(TransactionFailureTest, CommitFailureLeavesNothing) {
  fail_commit_after("INSERT ON main.sealed_row");
  auto r = write_everything();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, K::Database);
  EXPECT_NE(r.error().text.find("FOREIGN KEY"), std::string::npos) << r.error().text;
  expect_nothing_left();
}

TEST_F(TransactionFailureTest, BeginFailureRunsNothing) {
  ASSERT_TRUE(execute_statement(store_->connection, "BEGIN").has_value());
  bool ran = false;
  auto r = store_transaction(*store_, [&](StoreTxn&) -> StoreResult<void> {
    ran = true;
    return {};
  });
  EXPECT_EQ(r.error().kind, K::Database);
  EXPECT_FALSE(ran);
  ASSERT_TRUE(execute_statement(store_->connection, "ROLLBACK").has_value());
}

TEST_F(TransactionFailureTest, DeleteItemsCommitFailureKeepsTheItem) {
  // The epoch change fails at COMMIT: the item, its rows and its key must all stay usable.
  const std::uint64_t epoch = store_->epoch();
  fail_commit_after("UPDATE ON main.key_store");
  const ItemId ids[] = {kept_};
  auto r = delete_items(*store_, ids);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text.find("FOREIGN KEY"), std::string::npos) << r.error().text;
  EXPECT_EQ(store_->epoch(), epoch);
  EXPECT_TRUE(item_key(*store_, kept_).has_value());
  EXPECT_TRUE(std::filesystem::exists(kept_blob_file()));
  close();
  Store& again = open();
  EXPECT_EQ(again.epoch(), epoch);
  EXPECT_EQ(to_bytes(store_get_row(again, "t", row_of(1))->value().payload), bytes_of("kept"));
  EXPECT_EQ(to_bytes(store_get_blob(again, kept_blob_)->value()), bytes_of("kept blob"));
}

TEST_F(TransactionFailureTest, DroppedTransactionRollsBack) {
  {
    StoreTxn txn(*store_);
    ASSERT_TRUE(txn.begin().has_value());
    auto item = txn_create_item(txn);
    ASSERT_TRUE(item.has_value());
    created_ = *item;
    ASSERT_TRUE(txn_insert_row(txn, "t", row_of(2), *item, bytes_of("x")).has_value());
    auto got = txn_get_row(txn, "t", row_of(2));
    ASSERT_TRUE(got.has_value() && got->has_value());
    EXPECT_EQ(txn_list_row_ids(txn, "t")->size(), 2u);
  }
  EXPECT_FALSE(store_->connection.in_transaction());
  EXPECT_FALSE(store_get_row(*store_, "t", row_of(2))->has_value());
  EXPECT_FALSE(item_key(*store_, created_).has_value());
}

TEST_F(TransactionFailureTest, RandomnessFailureIsCrypto) {
  crypto::FailingRandomSource failing;
  crypto::ScopedRandomSource scoped(failing);
  EXPECT_EQ(store_create_item_txn(*store_).error(),
            StoreError::crypto_error(crypto::CryptoError::Rng));
  EXPECT_EQ(store_put_blob(*store_, kept_, bytes_of("x")).error().kind, K::Crypto);
  EXPECT_EQ(store_insert_row(*store_, "t", row_of(3), kept_, bytes_of("x")).error().kind,
            K::Crypto);
  EXPECT_FALSE(store_get_row(*store_, "t", row_of(3))->has_value());
}

}  // namespace
}  // namespace vantrel::store::testing
