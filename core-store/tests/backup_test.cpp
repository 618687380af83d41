/*
 * Exercises the backup path end to end: a store is written to a file, the file is verified, and
 * its bytes are imported into a newly opened, empty store whose contents are then compared. The
 * fixture keeps the backup outside the store's own directory, so a test can delete the store and
 * still read the file. Failure tests alter the file's bytes, a stored row, the read-back step or
 * the process's file-size limit, then check the error and that the earlier backup or the receiving
 * store is untouched. Switching stores follows a fixed order: close, remove the directory, open.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include "vantrel/crypto/sealing/attachment_stream.hpp"
#include "vantrel/store/backup.hpp"
#include "vantrel/store/files.hpp"
#include "vantrel/testing/store_fixture.hpp"

namespace vantrel::store::testing {
namespace {

using K = StoreError::Kind;

class BackupTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // Kept apart from dir_, so that remove_all(dir_) drops the store but not the backup, and a
    // listing of this directory shows backup output alone.
    out_dir_ = make_temp_dir();
    target_ = out_dir_ / "mail-backup.vtbackup";
    auto key = backup_key(key_of(0x11).view());
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with key_ unset.
    ASSERT_TRUE(key.has_value());
    key_ = *key;
  }
  void TearDown() override {
    StoreTest::TearDown();
    std::filesystem::remove_all(out_dir_);
  }

  // Two items with rows in two tables and blobs (one of them over a chunk), one empty item.
  void fill() {
    // The ASSERT macros need a function that returns void, so the new ids go back to the test
    // through members.
    Store& s = open();
    a_ = new_item();
    b_ = new_item();
    empty_ = new_item();
    ASSERT_TRUE(store_insert_row(s, "mail_item", row_of(1), a_, bytes_of("first")).has_value());
    ASSERT_TRUE(store_insert_row(s, "mail_item", row_of(2), b_, Bytes(3000, 7)).has_value());
    ASSERT_TRUE(store_insert_row(s, "app_state", row_of(0xA5), a_, bytes_of("policy")).has_value());
    // A row with an empty payload must come back as a present row, not as a missing one.
    ASSERT_TRUE(store_insert_row(s, "app_state", row_of(0xA6), b_, {}).has_value());
    auto small = store_put_blob(s, a_, bytes_of("small blob"));
    Bytes large((1 << 20) + 4096, 0);  // the stream spans two chunks
    // The byte pattern repeats every 256 positions, since 31 is odd: index 9 gives 279, stored as
    // 23. Misplaced data therefore shows up in the comparison unless it moved by a multiple of
    // 256.
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i * 31);
    auto big = store_put_blob(s, b_, large);
    ASSERT_TRUE(small.has_value() && big.has_value());
    small_ = *small;
    big_ = *big;
    large_ = large;
  }

  // Reads through the ids kept by fill(), which must have run first; the import therefore has to
  // preserve item and blob ids, not just contents.
  void expect_restored(Store& s) {
    EXPECT_EQ(to_bytes(store_get_row(s, "mail_item", row_of(1))->value().payload),
              bytes_of("first"));
    EXPECT_EQ(store_get_row(s, "mail_item", row_of(1))->value().item, a_);
    EXPECT_EQ(to_bytes(store_get_row(s, "mail_item", row_of(2))->value().payload), Bytes(3000, 7));
    EXPECT_EQ(to_bytes(store_get_row(s, "app_state", row_of(0xA5))->value().payload),
              bytes_of("policy"));
    EXPECT_TRUE(store_get_row(s, "app_state", row_of(0xA6))->value().payload.empty());
    EXPECT_EQ(to_bytes(store_get_blob(s, small_)->value()), bytes_of("small blob"));
    EXPECT_EQ(to_bytes(store_get_blob(s, big_)->value()), large_);
    // This item owns no row or blob, so its key is what shows that it was carried over.
    EXPECT_TRUE(item_key(s, empty_).has_value());
  }

  std::filesystem::path out_dir_, target_;
  crypto::Key32 key_;
  ItemId a_, b_, empty_;
  BlobId small_{}, big_{};
  Bytes large_;
};

TEST_F(BackupTest, WriteVerifyImportRoundTrip) {
  fill();
  auto written = backup_to_file(*store_, key_.view(), 1'766'000'000, target_);
  ASSERT_TRUE(written.has_value()) << store_error_message(written.error());
  // The item without content counts too. The four rows are two in each table.
  EXPECT_EQ(written->items, 3u);
  EXPECT_EQ(written->rows, 4u);
  EXPECT_EQ(written->blobs, 2u);
  EXPECT_EQ(written->created_at, 1'766'000'000u);
  EXPECT_EQ(std::vector<std::filesystem::path>{target_},
            store_files(out_dir_));  // no temporary left

  const Bytes file = read_file(target_);
  ASSERT_GT(file.size(), kBackupHeaderSize);
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 9), bytes_of("VTBACKUP\x01"));
  EXPECT_TRUE(files_containing(out_dir_, bytes_of("small blob")).empty());

  auto verified = verify_backup_file(target_, key_.view());
  ASSERT_TRUE(verified.has_value()) << store_error_message(verified.error());
  // The verifier gets just a path and a key, so an equal summary also shows that the creation time
  // is read from the file.
  EXPECT_EQ(*verified, *written);

  // Into a new, empty store under another master key.
  close();
  std::filesystem::remove_all(dir_);
  // With the old directory gone and another master key in use, the restored data must be readable
  // without anything from the first store.
  master_ = key_of(0x99);
  Store& fresh = open();
  auto imported = backup_import(fresh, key_.view(), file);
  ASSERT_TRUE(imported.has_value()) << store_error_message(imported.error());
  EXPECT_EQ(*imported, *written);
  expect_restored(fresh);
  // Reopening shows that the import reached the disk and does not depend on state held by the open
  // store.
  close();
  expect_restored(open());

  // A store that holds anything refuses an import.
  EXPECT_EQ(backup_import(*store_, key_.view(), file).error().kind, K::AlreadyExists);
}

TEST_F(BackupTest, EmptyStoreRoundTrip) {
  open();
  auto written = backup_to_file(*store_, key_.view(), 5, target_);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(written->items + written->rows + written->blobs, 0u);
  // Written is known to hold a value here, so equality also requires the verification to succeed,
  // with the time 5.
  EXPECT_EQ(verify_backup_file(target_, key_.view()), written);
}

TEST_F(BackupTest, DamagedFilesAndWrongKeysAreRefused) {
  fill();
  ASSERT_TRUE(backup_to_file(*store_, key_.view(), 9, target_).has_value());
  close();
  std::filesystem::remove_all(dir_);
  // The store must be empty: one with content answers AlreadyExists, which would hide the error
  // that the damage causes.
  open();
  const Bytes good = read_file(target_);
  const auto damaged = out_dir_ / "damaged";
  // Runs the same bytes through the file verifier and the in-memory import and expects the same
  // error kind from both. All cases share one store, so anything left behind by a refused import
  // would turn the next answer into AlreadyExists.
  auto check = [&](const Bytes& bytes, const std::string& what, const crypto::Key32& key) {
    // Removing a file that does not exist is no error, so the first call works as well.
    std::filesystem::remove(damaged);
    ASSERT_TRUE(write_new_file(damaged, bytes).has_value());
    auto v = verify_backup_file(damaged, key.view());
    EXPECT_FALSE(v.has_value()) << what;
    auto i = backup_import(*store_, key.view(), bytes);
    EXPECT_FALSE(i.has_value()) << what;
    if (!v || !i) {
      EXPECT_EQ(v.error().kind, i.error().kind) << what;
    }
  };

  // A flipped bit in the magic, the version, the nonce, the sealed key, and at both ends of
  // each of the body's two chunks.
  const std::size_t second_chunk = kBackupHeaderSize + crypto::kStreamSealedChunkSize;
  // Holds because fill() stores a blob larger than a chunk. With a shorter file, the positions
  // below would index past its end.
  ASSERT_GT(good.size(), second_chunk);
  const std::size_t positions[] = {
      0, 8, 9, 33, 80, kBackupHeaderSize, second_chunk - 1, second_chunk, good.size() - 1};
  for (const std::size_t p : positions) {
    Bytes b = good;
    // Changes exactly one bit; the version byte 0x01, for instance, becomes 0x05.
    b[p] ^= 0x04;
    check(b, "flip at " + std::to_string(p), key_);
  }
  // The cut at second_chunk leaves the first chunk whole, so the refusal has to come from noticing
  // that the stream ends too early.
  for (const std::size_t len : {std::size_t{0}, std::size_t{40}, kBackupHeaderSize,
                                kBackupHeaderSize + 10, second_chunk, good.size() - 1}) {
    check(Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(len)),
          "cut at " + std::to_string(len), key_);
  }
  // Trailing data counts as damage even though everything before it is intact.
  Bytes longer = good;
  longer.push_back(0);
  check(longer, "one byte more", key_);
  check(good, "wrong key", key_of(0x12));
  EXPECT_EQ(verify_backup_file(target_, key_of(0x12).view()).error(),
            StoreError::crypto_error(crypto::CryptoError::Decryption));
  EXPECT_EQ(verify_backup_file(out_dir_ / "absent", key_.view()).error().kind, K::Io);
  // Nothing of a refused import stayed.
  EXPECT_EQ(store_->item_count(), 0u);
  EXPECT_TRUE(store_files(store_->blob_directory).empty());
  EXPECT_TRUE(store_list_row_ids(*store_, "mail_item")->empty());
}

TEST_F(BackupTest, FailedWriteKeepsThePreviousFile) {
  fill();
  ASSERT_TRUE(backup_to_file(*store_, key_.view(), 1, target_).has_value());
  const Bytes before = read_file(target_);

  // A row that no longer opens stops the writer half-way.
  ASSERT_TRUE(store_insert_row(*store_, "mail_item", row_of(3), a_, bytes_of("x")).has_value());
  // Replaces byte 31 of the payload, as substr counts from 1: 00 becomes 01 and anything else
  // becomes 00. The byte therefore changes whatever its value was, and the length stays the same.
  ASSERT_TRUE(
      execute_statement(store_->connection,
                        "UPDATE sealed_row SET payload = substr(payload, 1, 30) || CASE WHEN "
                        "substr(payload, 31, 1) = X'00' THEN X'01' ELSE X'00' END || "
                        "substr(payload, 32) WHERE id = X'03030303030303030303030303030303'")
          .has_value());
  auto failed = backup_to_file(*store_, key_.view(), 2, target_);
  EXPECT_EQ(failed.error(), StoreError::tampered("row"));
  EXPECT_EQ(read_file(target_), before);
  EXPECT_EQ(store_files(out_dir_), std::vector<std::filesystem::path>{target_});

  auto no_parent = backup_to_file(*store_, key_.view(), 2, out_dir_ / "missing" / "b.vtbackup");
  ASSERT_FALSE(no_parent.has_value());
  EXPECT_EQ(no_parent.error().kind, K::Io);
  EXPECT_NE(no_parent.error().text.find("no parent folder"), std::string::npos);
  // The time is still 1, from the first backup, and not 2 from either failed attempt.
  EXPECT_EQ(verify_backup_file(target_, key_.view())->created_at, 1u);
}

// The verified writer renames only a file that reads back with the writer's summary; a reader
// that fails or answers another summary leaves the previous backup byte-equal and no temporary.
TEST_F(BackupTest, VerifiedWriteReplacesOnlyAfterAGoodReadBack) {
  fill();
  auto first = backup_to_file_verified(*store_, key_.view(), 1, target_);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(verify_backup_file(target_, key_.view()).value(), *first);
  EXPECT_EQ(first->items, 3u);
  const Bytes before = read_file(target_);
  // The store now differs from the first backup, so a wrongly replaced target would show in the
  // byte comparison.
  ASSERT_TRUE(store_insert_row(*store_, "mail_item", row_of(4), a_, bytes_of("new")).has_value());

  // The reader takes the place of the read-back step, and error is what the writer must then
  // return.
  struct Case {
    std::string what;
    BackupReader reader;
    StoreError error;
  };
  const std::vector<Case> cases = {
      {"reader fails",
       [](const std::filesystem::path&, crypto::KeyView) -> StoreResult<BackupSummary> {
         return std::unexpected(StoreError::crypto_error(crypto::CryptoError::Decryption));
       },
       StoreError::crypto_error(crypto::CryptoError::Decryption)},
      {"summary differs",
       [](const std::filesystem::path& p, crypto::KeyView k) -> StoreResult<BackupSummary> {
         auto r = verify_backup_file(p, k);
         // The file itself is good and the read succeeds; the row count, off by one, is enough to
         // refuse it.
         if (r) r->rows += 1;
         return r;
       },
       StoreError::malformed("backup read-back")},
      {"file damaged before the read",
       [](const std::filesystem::path& p, crypto::KeyView k) -> StoreResult<BackupSummary> {
         Bytes b = read_file(p);
         b[b.size() / 2] ^= 0x01;
         // The temporary stream is destroyed at the end of this statement, which flushes and
         // closes the file before it is verified. The path is not target_, whose bytes must stay
         // as they were.
         std::ofstream(p, std::ios::binary | std::ios::trunc)
             .write(reinterpret_cast<const char*>(b.data()),
                    static_cast<std::streamsize>(b.size()));
         return verify_backup_file(p, k);
       },
       StoreError::crypto_error(crypto::CryptoError::Decryption)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto failed = backup_to_file_verified(*store_, key_.view(), 2, target_, c.reader);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), c.error);
    EXPECT_EQ(read_file(target_), before);
    EXPECT_EQ(store_files(out_dir_), std::vector<std::filesystem::path>{target_});
  }

  auto second = backup_to_file_verified(*store_, key_.view(), 3, target_);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->rows, first->rows + 1);
  EXPECT_EQ(verify_backup_file(target_, key_.view()).value(), *second);
}

// A stream many chunks long, so that each half of the writer and of the reader runs ahead of the
// other as far as it may: it round-trips; a file write that fails while the records keep coming
// (a 3 MiB file-size limit) and a damaged chunk near the end each end with their error, leave
// no temporary and import nothing.
TEST_F(BackupTest, LongStreamsRoundTripAndFailCleanly) {
  Store& s = open();
  const ItemId item = new_item();
  Bytes blob(1 << 20);
  for (std::uint8_t n = 0; n < 12; ++n) {
    // Adding n makes the blobs differ: the first starts 0, 7, 14 and the second 1, 8, 15.
    for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<std::uint8_t>(i * 7 + n);
    ASSERT_TRUE(store_put_blob(s, item, blob).has_value());
  }
  auto written = backup_to_file(s, key_.view(), 7, target_);
  ASSERT_TRUE(written.has_value()) << store_error_message(written.error());
  EXPECT_EQ(written->blobs, 12u);
  EXPECT_EQ(verify_backup_file(target_, key_.view()), written);
  const Bytes good = read_file(target_);
  ASSERT_GT(good.size(), 12 * crypto::kStreamSealedChunkSize);

  {
    // EFBIG instead of SIGXFSZ past the limit, for this write only.
    struct Limit {
      rlimit before{};
      void (*handler)(int) = SIG_DFL;
      Limit() {
        ::getrlimit(RLIMIT_FSIZE, &before);
        // The signal is ignored before the limit drops, and the destructor undoes the two in
        // reverse, so the limit is never in force with the old handler. The destructor also runs
        // when an ASSERT leaves the test early.
        handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = before;
        // 3145728 bytes, well short of the twelve 1 MiB blobs, so the write fails mid-stream.
        // Lowering just the soft limit lets the process raise it again.
        small.rlim_cur = 3 << 20;
        ::setrlimit(RLIMIT_FSIZE, &small);
      }
      ~Limit() {
        ::setrlimit(RLIMIT_FSIZE, &before);
        std::signal(SIGXFSZ, handler);
      }
    } limit;
    auto full = backup_to_file(s, key_.view(), 8, out_dir_ / "full.vtbackup");
    ASSERT_FALSE(full.has_value());
    EXPECT_EQ(full.error().kind, K::Io);
  }
  EXPECT_EQ(store_files(out_dir_), std::vector<std::filesystem::path>{target_});
  EXPECT_EQ(read_file(target_), good);

  close();
  std::filesystem::remove_all(dir_);
  Store& fresh = open();
  Bytes damaged = good;
  // More than eleven sealed chunks precede this byte, so the import has read much good data before
  // it fails, and the item count of 0 below covers that data too.
  damaged[good.size() - crypto::kStreamSealedChunkSize / 2] ^= 0x10;
  EXPECT_EQ(backup_import(fresh, key_.view(), damaged).error(),
            StoreError::crypto_error(crypto::CryptoError::Decryption));
  EXPECT_EQ(fresh.item_count(), 0u);
  // The same store now accepts the good file, which it would refuse if the failed import had left
  // content.
  auto imported = backup_import(fresh, key_.view(), good);
  ASSERT_TRUE(imported.has_value()) << store_error_message(imported.error());
  EXPECT_EQ(*imported, *written);
  EXPECT_EQ(fresh.item_count(), 1u);
}

TEST(BackupKeyTest, HkdfOfTheSeed) {
  // HKDF-SHA256, empty salt, info "vantrel/v1/backup", of 32 bytes 0x11.
  auto a = backup_key(key_of(0x11).view());
  auto b = backup_key(key_of(0x11).view());
  auto c = backup_key(key_of(0x12).view());
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, *b);
  EXPECT_FALSE(*a == *c);
  // Repeats the derivation by hand to pin its inputs. Changing the info string or the salt would
  // give another key for the same seed, and existing backups would no longer open with it.
  auto direct = crypto::hkdf_sha256_32(std::nullopt, key_of(0x11).view(),
                                       proto::as_bytes("vantrel/v1/backup"));
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(*a, *direct);
}

}  // namespace
}  // namespace vantrel::store::testing
