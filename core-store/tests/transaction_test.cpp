#include <gtest/gtest.h>

#include "vantrel/store/staged_blob.hpp"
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

namespace vantrel::store::testing {
namespace {

// Several write transactions inside one joined transaction: one commit, a failed step undone
// alone, nothing on disk before the commit.
class JoinedTransactionTest : public StoreTest {
 protected:
  // A step that creates an item and writes one row under it; `fail` ends it with an error after
  // the write.
  StoreResult<ItemId> step(std::uint8_t row, bool fail = false) {
    return store_transaction(*store_, [&](StoreTxn& txn) -> StoreResult<ItemId> {
      auto item = txn_create_item(txn);
      if (!item) return std::unexpected(item.error());
      if (auto r = txn_insert_row(txn, "t", row_of(row), *item, bytes_of("step")); !r) {
        return std::unexpected(r.error());
      }
      if (fail) return std::unexpected(StoreError::malformed("injected"));
      return *item;
    });
  }
  bool has_row(std::uint8_t row) { return store_get_row(*store_, "t", row_of(row))->has_value(); }
};

TEST_F(JoinedTransactionTest, StepsCommitOnceAndAFailedStepIsUndoneAlone) {
  Store& s = open();
  const std::uint64_t before = s.group_commit->committed();
  JoinedTransaction joined(s);
  ASSERT_TRUE(joined.begin().has_value());
  auto first = step(1);
  ASSERT_TRUE(first.has_value());
  ItemId failed_item{};
  auto failed = store_transaction(s, [&](StoreTxn& txn) -> StoreResult<void> {
    auto item = txn_create_item(txn);
    if (!item) return std::unexpected(item.error());
    failed_item = *item;
    return std::unexpected(StoreError::malformed("injected"));
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_FALSE(item_key(s, failed_item).has_value());
  auto third = step(3);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(s.group_commit->committed(), before);  // nothing committed yet
  ASSERT_TRUE(joined.commit().has_value());
  EXPECT_EQ(s.group_commit->committed(), before + 1);
  EXPECT_FALSE(s.connection.in_transaction());
  close();
  Store& again = open();
  EXPECT_TRUE(has_row(1));
  EXPECT_TRUE(has_row(3));
  EXPECT_TRUE(item_key(again, *first).has_value());
  EXPECT_TRUE(item_key(again, *third).has_value());
  EXPECT_FALSE(item_key(again, failed_item).has_value());
}

TEST_F(JoinedTransactionTest, AnEndedScopeRollsEveryStepBack) {
  Store& s = open();
  ItemId created{};
  {
    JoinedTransaction joined(s);
    ASSERT_TRUE(joined.begin().has_value());
    auto made = step(1);
    ASSERT_TRUE(made.has_value());
    created = *made;
    EXPECT_TRUE(has_row(1));  // the connection reads its own steps
  }
  EXPECT_EQ(s.joined, nullptr);
  EXPECT_FALSE(has_row(1));
  EXPECT_FALSE(item_key(s, created).has_value());
  // The store goes on with plain transactions.
  ASSERT_TRUE(step(2).has_value());
  close();
  open();
  EXPECT_FALSE(has_row(1));
  EXPECT_TRUE(has_row(2));
}

TEST_F(JoinedTransactionTest, ItemsDeletedInTwoStepsShareOneEpochChange) {
  Store& s = open();
  const ItemId a = new_item();
  const ItemId b = new_item();
  const ItemId keep = new_item();
  ASSERT_TRUE(store_insert_row(s, "t", row_of(9), keep, bytes_of("keep")).has_value());
  const std::uint64_t epoch = s.epoch();
  JoinedTransaction joined(s);
  ASSERT_TRUE(joined.begin().has_value());
  for (const ItemId& id : {a, b}) {
    auto r = store_transaction(s, [&](StoreTxn& txn) { return txn_delete_item(txn, id); });
    ASSERT_TRUE(r.has_value());
  }
  ASSERT_TRUE(joined.commit().has_value());
  EXPECT_EQ(s.epoch(), epoch + 1);
  close();
  Store& again = open();
  EXPECT_FALSE(item_key(again, a).has_value());
  EXPECT_FALSE(item_key(again, b).has_value());
  EXPECT_EQ(to_bytes(store_get_row(again, "t", row_of(9))->value().payload), bytes_of("keep"));
}

TEST_F(JoinedTransactionTest, AFailedCommitUndoesEveryStep) {
  Store& s = open();
  ASSERT_TRUE(execute_statement(s.connection,
                                "PRAGMA foreign_keys = ON;"
                                "CREATE TEMP TABLE parent (id INTEGER PRIMARY KEY);"
                                "CREATE TEMP TABLE child (p INTEGER REFERENCES parent (id) "
                                "  DEFERRABLE INITIALLY DEFERRED);"
                                "CREATE TEMP TRIGGER orphan AFTER INSERT ON main.sealed_row "
                                "BEGIN INSERT INTO child VALUES (1); END;")
                  .has_value());
  JoinedTransaction joined(s);
  ASSERT_TRUE(joined.begin().has_value());
  auto made = step(1);
  ASSERT_TRUE(made.has_value());
  auto r = joined.commit();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, StoreError::Kind::Database);
  EXPECT_FALSE(s.connection.in_transaction());
  EXPECT_FALSE(item_key(s, *made).has_value());
  EXPECT_FALSE(has_row(1));
}

TEST_F(JoinedTransactionTest, OnlyOneOpensAtATime) {
  Store& s = open();
  JoinedTransaction joined(s);
  ASSERT_TRUE(joined.begin().has_value());
  JoinedTransaction second(s);
  EXPECT_EQ(second.begin().error().kind, StoreError::Kind::Database);
  EXPECT_TRUE(joined.open());
  ASSERT_TRUE(joined.commit().has_value());
}

// An upsert inserts under the given item when the row is absent; over a present row it replaces
// the payload and the row keeps its own item, also when the old payload no longer opens (it is
// not read) and when the given item is another or unknown; an absent row under an item the store
// does not know is UnknownItem.
TEST_F(StoreTest, AnUpsertReplacesThePayloadAndKeepsTheRowsItem) {
  Store& s = open();
  const ItemId owner = new_item();
  const ItemId other = new_item();
  const auto upsert = [&](std::uint8_t row, const ItemId& item, std::string_view text) {
    return store_transaction(
        s, [&](StoreTxn& txn) { return upsert_row(txn, "t", row_of(row), item, bytes_of(text)); });
  };
  const auto read = [&](std::uint8_t row) { return store_get_row(s, "t", row_of(row)); };
  ASSERT_TRUE(upsert(1, owner, "first").has_value());
  ASSERT_TRUE(upsert(1, other, "second").has_value());
  ASSERT_TRUE(read(1).has_value() && read(1)->has_value());
  EXPECT_EQ(read(1)->value().item, owner);
  EXPECT_EQ(to_bytes(read(1)->value().payload), bytes_of("second"));

  ASSERT_TRUE(
      execute_statement(s.connection, "UPDATE sealed_row SET payload = X'00' WHERE tbl = 't'")
          .has_value());
  EXPECT_EQ(read(1).error(), StoreError::tampered("row"));
  ASSERT_TRUE(upsert(1, owner, "third").has_value());
  EXPECT_EQ(to_bytes(read(1)->value().payload), bytes_of("third"));

  ItemId unknown{};
  unknown.bytes.fill(0x77);
  EXPECT_EQ(upsert(2, unknown, "none").error().kind, K::UnknownItem);
  EXPECT_FALSE(read(2)->has_value());
  // A present row takes its payload under its owner's key whatever item is given.
  ASSERT_TRUE(upsert(1, unknown, "fourth").has_value());
  EXPECT_EQ(read(1)->value().item, owner);
  EXPECT_EQ(to_bytes(read(1)->value().payload), bytes_of("fourth"));
}

// A blob staged outside any transaction: adopted by one that commits it is the store's like any
// other; adopted by one that fails, its item is forgotten and its file goes with the staged blob;
// a file left by a crash before its commit is removed by the sweep at the next open.
TEST_F(StoreTest, AStagedBlobIsKeptOnlyByACommittedAdoption) {
  Store& s = open();
  const std::filesystem::path dir = s.blob_directory;
  BlobId kept{};
  ItemId kept_item{};
  {
    auto staged = stage_blob(dir, bytes_of("staged"));
    ASSERT_TRUE(staged.has_value());
    EXPECT_EQ(store_files(dir).size(), 1u);
    ASSERT_TRUE(store_transaction(s, [&](StoreTxn& txn) {
                  return txn_adopt_staged_blob(txn, *staged);
                }).has_value());
    staged->committed();
    kept = staged->id();
    kept_item = staged->item();
  }
  EXPECT_EQ(to_bytes(store_get_blob(s, kept)->value()), bytes_of("staged"));
  // A second adoption of the same item is refused; once committed it is the store's alone.
  {
    auto again = stage_blob(dir, bytes_of("again"));
    ASSERT_TRUE(again.has_value());
    const auto adopt = [&] {
      return store_transaction(s,
                               [&](StoreTxn& txn) { return txn_adopt_staged_blob(txn, *again); });
    };
    ASSERT_TRUE(adopt().has_value());
    EXPECT_EQ(adopt().error().kind, K::AlreadyExists);
    again->committed();
    EXPECT_EQ(adopt().error().kind, K::NotFound);
  }

  {
    auto failed = stage_blob(dir, bytes_of("failed"));
    ASSERT_TRUE(failed.has_value());
    auto r = store_transaction(s, [&](StoreTxn& txn) -> StoreResult<void> {
      if (auto a = txn_adopt_staged_blob(txn, *failed); !a) return a;
      return std::unexpected(StoreError::malformed("injected"));
    });
    EXPECT_FALSE(r.has_value());
    EXPECT_FALSE(item_key(s, failed->item()).has_value());
    EXPECT_FALSE(store_get_blob(s, failed->id())->has_value());
  }
  EXPECT_EQ(store_files(dir).size(), 2u);  // the two committed ones

  auto crashed = stage_blob(dir, bytes_of("crashed"));
  ASSERT_TRUE(crashed.has_value());
  crashed->committed();  // as a crash would leave it: the file, and no row
  EXPECT_EQ(store_files(dir).size(), 3u);
  close();
  Store& reopened = open();
  EXPECT_EQ(store_files(dir).size(), 2u);
  EXPECT_TRUE(item_key(reopened, kept_item).has_value());
  EXPECT_EQ(to_bytes(store_get_blob(reopened, kept)->value()), bytes_of("staged"));
}

// An item staged outside any transaction enters the store with the key it was made with, once:
// a failed adoption forgets it, a committed one keeps it across a reopen.
TEST_F(StoreTest, AStagedItemKeepsItsKey) {
  Store& s = open();
  auto staged = stage_item();
  auto other = stage_item();
  ASSERT_TRUE(staged.has_value() && other.has_value());
  EXPECT_NE(staged->item, other->item);
  EXPECT_FALSE(staged->key == other->key);
  const auto adopt = [&](const StagedItem& item, bool fail) {
    return store_transaction(s, [&](StoreTxn& txn) -> StoreResult<void> {
      if (auto a = txn_adopt_staged_item(txn, item); !a) return a;
      if (fail) return std::unexpected(StoreError::malformed("injected"));
      return {};
    });
  };
  EXPECT_FALSE(adopt(*staged, true).has_value());
  EXPECT_FALSE(item_key(s, staged->item).has_value());
  ASSERT_TRUE(adopt(*staged, false).has_value());
  EXPECT_EQ(adopt(*staged, false).error().kind, K::AlreadyExists);
  close();
  Store& reopened = open();
  const auto key = item_key(reopened, staged->item);
  ASSERT_TRUE(key.has_value());
  EXPECT_TRUE(*key == staged->key);
  EXPECT_FALSE(item_key(reopened, other->item).has_value());
}

}  // namespace
}  // namespace vantrel::store::testing
