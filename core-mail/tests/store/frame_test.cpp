// The mail store's write frame over a real store, with failures injected through SQLite: nothing
// of a failed transaction remains, and the error that stopped it comes back.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "support/mail_fixture.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/mail/store/mail_transaction.hpp"
#include "vantrel/mail/store/tables.hpp"
#include "vantrel/testing/store_faults.hpp"

namespace vantrel::mail {
namespace {

using namespace testing;
using store::StoreError;
using K = StoreError::Kind;

// Counts the regular files directly inside the store's blob directory, without descending into
// subdirectories. The iterator throws if the directory does not exist, so an empty directory gives
// 0 but an absent one ends the test.
std::size_t blob_files(const store::Store& s) {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(s.blob_directory))
    n += e.is_regular_file();
  return n;
}

// Adds nothing to the base fixture. It gives these tests their own suite name and is the type the
// injectors take, so they can reach the open store through st().
class MailFrameTest : public MailStoreTest {};

// One way for a transaction to fail. `inject` plants the fault before the transaction starts,
// `body_fails` makes the body give up after its last write, and `body_runs` says whether the body
// should be entered at all.
struct FaultCase {
  const char* name;
  std::function<void(MailFrameTest&)> inject;
  bool body_fails;
  bool body_runs;
  MailStoreError::Kind kind;
  // Compared only when `kind` is Store. In the case where the body itself fails, this value has no
  // effect.
  K store_kind;
  std::string text;  // in the store error's text
};

// Runs the same body against a fresh store per case and moves the point of failure: before the
// body, inside it, at a row write, at the bucket save and at COMMIT. The checks after the
// transaction are shared, so a new case needs only a row in the table.
TEST_F(MailFrameTest, FailuresLeaveNothingAndReturnTheStoppingError) {
  const std::vector<FaultCase> cases = {
      {"busy at BEGIN", nullptr, false, false, MailStoreError::Kind::Store, K::Database, "locked"},
      {"body after an item and a blob", nullptr, true, true, MailStoreError::Kind::NotAvailable,
       K::Database, ""},
      {"second row write",
       [](MailFrameTest& t) {
         // The body inserts two rows, so failing the second leaves one successful insert that the
         // rollback has to undo.
         vantrel::testing::fail_nth_row_insert(t.st().connection, "mail_item", 2);
       },
       false, true, MailStoreError::Kind::Store, K::Database, "injected row failure"},
      {"bucket save",
       [](MailFrameTest& t) { vantrel::testing::fail_bucket_saves(t.st().connection); }, false,
       true, MailStoreError::Kind::Store, K::Database, "injected bucket failure"},
      {"COMMIT",
       [](MailFrameTest& t) {
         // SQLite can hold a foreign key check back until COMMIT, so a fault planted on a row
         // insert surfaces after the body has returned its value. The caller must then get the
         // error, not the 7.
         vantrel::testing::fail_commit_after_insert(t.st().connection, "mail_item");
       },
       false, true, MailStoreError::Kind::Store, K::Database, "FOREIGN KEY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // gtest calls SetUp once before the test and TearDown once after it. Tearing down first and
    // setting up again keeps the pairs balanced and gives each case an empty store.
    TearDown();
    SetUp();
    // Declared outside the `if` so that the lock outlives the transaction below.
    std::optional<vantrel::testing::WriteLockHolder> lock;
    // Chosen by the case's name, so renaming that row of the table would run it without a lock.
    // The holder gets the database path, not the store's own connection.
    if (std::string(c.name) == "busy at BEGIN") lock.emplace(db_path());
    // Two cases have no injector, and calling an empty std::function would throw.
    if (c.inject) c.inject(*this);
    // `ran` and `created` live outside the body so they can be read after the rollback. `created`
    // means something only if the body ran, which is why the item checks below depend on
    // body_runs.
    bool ran = false;
    store::ItemId created;
    // Errors are returned and not asserted: gtest's ASSERT macros need a function returning void,
    // and the returned error is what the frame has to hand back.
    auto r = mail_store_transaction(st(), [&](store::StoreTxn& txn) -> MailResult<int> {
      ran = true;
      auto item = store::txn_create_item(txn);
      if (!item) return std::unexpected(MailStoreError(item.error()));
      created = *item;
      for (std::uint8_t i = 1; i <= 2; ++i) {
        auto w = upsert_mail_row(txn, tables::kMailItem.name, id_of(i), *item, bytes_of("row"));
        if (!w) return std::unexpected(w.error());
      }
      auto blob = store::txn_put_blob(txn, *item, bytes_of("blob"));
      if (!blob) return std::unexpected(MailStoreError(blob.error()));
      // Comes after the item, both rows and the blob, so this failure has one of everything to
      // undo.
      if (c.body_fails) return std::unexpected(MailStoreError::not_available());
      return 7;
    });
    ASSERT_FALSE(r.has_value());
    // Tells a failure at BEGIN, where the body must not be entered, from the failures that come
    // later.
    EXPECT_EQ(ran, c.body_runs);
    EXPECT_EQ(r.error().kind, c.kind) << describe(r.error());
    if (c.kind == MailStoreError::Kind::Store) {
      EXPECT_EQ(r.error().store.kind, c.store_kind);
      EXPECT_NE(r.error().store.text.find(c.text), std::string::npos) << r.error().store.text;
    }
    // SQLite allows one writer at a time, so the lock must go before write_rows below. Resetting
    // an empty optional does nothing in the other cases.
    lock.reset();
    // A transaction left open would make the next BEGIN on this connection fail, since SQLite does
    // not nest them.
    EXPECT_FALSE(st().connection.in_transaction());
    EXPECT_EQ(store::store_list_row_ids(st(), tables::kMailItem.name)->size(), 0u);
    // Blobs are files, which an SQLite rollback does not touch, so their absence is checked apart
    // from the rows.
    EXPECT_EQ(blob_files(st()), 0u);
    if (c.body_runs) {
      // The body was handed this item id, but after the rollback no key may be found under it.
      EXPECT_FALSE(store::item_key(st(), created).has_value());
    }
    // A reopen (which drops the injected triggers) agrees, and the store goes on working.
    close();
    // Reopening rules out an answer that was right only in the memory of the open store.
    open();
    EXPECT_EQ(store::store_list_row_ids(st(), tables::kMailItem.name)->size(), 0u);
    if (c.body_runs) {
      EXPECT_FALSE(store::item_key(st(), created).has_value());
    }
    write_rows({{tables::kMailItem.name, id_of(9), bytes_of("after")}});
    // Exactly one row: the new write took effect and neither of the two failed rows came back with
    // it.
    EXPECT_EQ(store::store_list_row_ids(st(), tables::kMailItem.name)->size(), 1u);
  }
}

// The counterpart of the failure cases: the body's value passes through the frame unchanged, and
// its row is still there after a reopen.
TEST_F(MailFrameTest, CommittedTransactionKeepsItsValueAndRows) {
  auto r = mail_store_transaction(st(), [&](store::StoreTxn& txn) -> MailResult<int> {
    auto item = store::txn_create_item(txn);
    if (!item) return std::unexpected(MailStoreError(item.error()));
    if (auto w = upsert_mail_row(txn, tables::kMailItem.name, id_of(1), *item, bytes_of("a")); !w)
      return std::unexpected(w.error());
    return 7;
  });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 7);
  close();
  open();
  EXPECT_EQ(to_bytes(store::store_get_row(st(), tables::kMailItem.name, id_of(1))->value().payload),
            bytes_of("a"));
}

// Creates items in one transaction until a bucket holds two of them, then checks that saves follow
// the number of buckets touched and not the number of items. Items in buckets 5, 9 and 5 would
// need two saves, not three.
TEST_F(MailFrameTest, ItemsSharingABucketSaveItOnce) {
  // The counter must be in place before the transaction, or its saves would go uncounted.
  vantrel::testing::count_bucket_saves(st().connection);
  std::map<std::uint16_t, int> created_per_bucket;
  auto r = mail_store_transaction(st(), [&](store::StoreTxn& txn) -> MailResult<void> {
    // Random ids: draw until two land in one bucket (within 200 draws but for a chance of e^-19).
    for (int i = 0; i < 200; ++i) {
      auto item = store::txn_create_item(txn);
      if (!item) return std::unexpected(MailStoreError(item.error()));
      // The pre-increment yields the count including this item, so the loop stops at the first
      // bucket to reach two.
      if (++created_per_bucket[store::bucket_index(*item)] == 2) break;
    }
    return {};
  });
  ASSERT_TRUE(r.has_value());
  bool shared = false;
  for (const auto& [bucket, n] : created_per_bucket) {
    shared = shared || n > 1;
    EXPECT_EQ(vantrel::testing::bucket_saves(st().connection, bucket), 1) << "bucket " << bucket;
  }
  // Without a shared bucket the counts above would hold trivially, so a run that found none has to
  // fail.
  EXPECT_TRUE(shared);
  // The total rules out saves of buckets in which no item was created.
  EXPECT_EQ(vantrel::testing::bucket_saves(st().connection),
            static_cast<std::int64_t>(created_per_bucket.size()));
}

TEST_F(MailFrameTest, UpsertInsertsThenReplacesKeepingTheItem) {
  const store::ItemId first = write_rows({{tables::kMailItem.name, id_of(1), bytes_of("one")}});
  const store::ItemId second = write_rows({{tables::kMailItem.name, id_of(1), bytes_of("two")}});
  // Each write_rows call returns an item of its own. The second one differs from the first, yet
  // the existing row does not move to it.
  EXPECT_NE(first, second);
  auto row = store::store_get_row(st(), tables::kMailItem.name, id_of(1));
  ASSERT_TRUE(row && row->has_value());
  EXPECT_EQ((*row)->item, first);
  EXPECT_EQ(to_bytes((*row)->payload), bytes_of("two"));
}

TEST_F(MailFrameTest, ListRowsScansInRowIdOrderOutsideATransaction) {
  // Written as 3, 1, 2 so that a scan in insertion order would be noticed. The payload repeats the
  // id's first byte, which lets the callback check that the two belong together.
  for (std::uint8_t i : {3, 1, 2}) write_rows({{tables::kInbox.name, id_of(i), Bytes{i}}});
  std::vector<std::uint8_t> seen;
  auto r = store::store_list_rows(st(), tables::kInbox.name,
                                  [&](const store::RowId& id, const store::ItemId&,
                                      proto::ByteView payload) -> store::StoreResult<void> {
                                    EXPECT_FALSE(st().connection.in_transaction());
                                    EXPECT_EQ(payload[0], id[0]);
                                    seen.push_back(id[0]);
                                    // An error from the callback ends the scan and comes back
                                    // unchanged: rows 1 and 2 are seen, row 3 is not.
                                    if (seen.size() == 2)
                                      return std::unexpected(StoreError::not_found());
                                    return {};
                                  });
  EXPECT_EQ(r.error(), StoreError::not_found());
  EXPECT_EQ(seen, (std::vector<std::uint8_t>{1, 2}));
  EXPECT_EQ(
      store::store_list_rows(st(), "Bad", [](auto&&...) -> store::StoreResult<void> { return {}; })
          .error(),
      StoreError::invalid_table_name());
}

TEST(MailTables, CatalogueNamesRowsAndWords) {
  // A set of (table, row id) pairs: two catalogue entries with the same pair would collapse into
  // one and make the size comparison below fail.
  std::set<std::pair<std::string_view, std::string_view>> rows;
  for (const MailTable& t : kMailTables) {
    EXPECT_TRUE(store::valid_table_name(t.name)) << t.name;
    EXPECT_FALSE(t.word.empty()) << t.name;
    rows.emplace(t.name, t.row_id);
  }
  EXPECT_EQ(rows.size(), kMailTables.size());
  // `written_word` can differ from `word`: kOutboxRcpt has "outbox record" for the one and "outbox
  // recipient" for the other.
  EXPECT_EQ(tables::kSentContent.written_word(), "inbox record");
  EXPECT_EQ(tables::kOutboxRcpt.written_word(), "outbox record");
  EXPECT_EQ(tables::kOutboxRcpt.word, "outbox recipient");

  const Id16 zero_one = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(kMailboxMetaRow, zero_one);
  EXPECT_EQ(kCardSelfRow, store::RowId{}.size() == 16 ? store::repeated_row_id(0xCA) : Id16{});
  for (auto b : kArchiveMetaRow) EXPECT_EQ(b, 0x5A);
}

// Recomputes the derived row ids by hand: the first 16 bytes of a BLAKE3 hash over the parts
// joined without separators or lengths. A changed derivation would leave rows already stored under
// ids that no lookup computes.
TEST(MailTables, DerivedRowIdsHashTheBarePartsInOrder) {
  const auto first16 = [](proto::ByteView bytes) {
    const auto d = crypto::blake3_hash(bytes);
    Id16 id{};
    std::copy_n(d.begin(), 16, id.begin());
    return id;
  };
  const Id16 msg = id_of(0xAB, 0xCD);
  Bytes m(msg.begin(), msg.end());
  Bytes with_index = m;
  // The index goes in as four bytes, most significant first: 258 is 0x0102, hence 00 00 01 02. An
  // index above 255 is used so that a wrong byte order shows.
  for (std::uint8_t b : {0x00, 0x00, 0x01, 0x02}) with_index.push_back(b);
  EXPECT_EQ(recipient_row_id(msg, 258), first16(with_index));

  const std::string address = "alice.0000-0000-0000";
  Bytes card = bytes_of("card-out" + address);
  EXPECT_EQ(card_out_row_id(address), first16(card));
  // The addresses are hashed in argument order, so swapping them gives a different row.
  Bytes intro = bytes_of("introduction" + address + "bob.1111-1111-1111");
  EXPECT_EQ(intro_out_row_id(address, "bob.1111-1111-1111"), first16(intro));
  Bytes tomb = bytes_of(address);
  tomb.insert(tomb.end(), msg.begin(), msg.end());
  EXPECT_EQ(tombstone_row_id(address, msg), first16(tomb));
  Bytes notice_in = bytes_of(address);
  // The same layout as the tombstone id, with sixteen zero bytes where the message id would stand.
  notice_in.insert(notice_in.end(), 16, 0);
  EXPECT_EQ(archive_notice_in_row_id(address), first16(notice_in));
  EXPECT_EQ(contact_row_id(address), first16(bytes_of(address)));
}

}  // namespace
}  // namespace vantrel::mail
