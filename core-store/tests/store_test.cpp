/*
 * Drives the store end to end on real directories: rows, blobs, item keys, deletion, limits,
 * refusals, readers and waiting for the writer slot. A typical test opens the store, creates an
 * item, writes rows or blobs owned by it, and then reads them back, often after a close and reopen
 * so that the answer has to come from disk. A directory admits one open store at a time, so a test
 * that reopens must close first. Results are also checked from outside the store, through
 * sqlite_shell and the blob files themselves. Two further tests cover the envelope format and the
 * file helpers without a store.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "store_internal.hpp"
#include "vantrel/store/blob_read.hpp"
#include "vantrel/store/files.hpp"
#include "vantrel/store/sealed_envelope.hpp"
#include "vantrel/store/store_reader.hpp"
#include "vantrel/testing/store_faults.hpp"
#include "vantrel/testing/store_fixture.hpp"

namespace vantrel::store::testing {
namespace {

using K = StoreError::Kind;

TEST_F(StoreTest, RowsAndBlobsSurviveCloseAndReopen) {
  Store& s = open();
  const ItemId item = new_item();
  // Inserted in the order 2, 1, 3, so the sorted id list after the reopen cannot be mere insertion
  // order.
  ASSERT_TRUE(store_insert_row(s, "mail_item", row_of(2), item, bytes_of("second")).has_value());
  ASSERT_TRUE(store_insert_row(s, "mail_item", row_of(1), item, bytes_of("first")).has_value());
  // A row is identified by table and id together: this one neither collides with row 1 of
  // mail_item nor appears in that table's id list.
  ASSERT_TRUE(store_insert_row(s, "other", row_of(1), item, bytes_of("elsewhere")).has_value());
  ASSERT_TRUE(store_insert_row(s, "mail_item", row_of(3), item, {}).has_value());
  auto blob = store_put_blob(s, item, bytes_of("blob bytes"));
  ASSERT_TRUE(blob.has_value());
  close();

  Store& again = open();
  auto row = store_get_row(again, "mail_item", row_of(1));
  ASSERT_TRUE(row.has_value() && row->has_value());
  EXPECT_EQ((*row)->item, item);
  EXPECT_EQ(to_bytes((*row)->payload), bytes_of("first"));
  // An empty payload is still a row. It must come back as present with no bytes, which differs
  // from the absent row 9 below.
  auto empty = store_get_row(again, "mail_item", row_of(3));
  ASSERT_TRUE(empty.has_value() && empty->has_value());
  EXPECT_TRUE((*empty)->payload.empty());
  auto ids = store_list_row_ids(again, "mail_item");
  ASSERT_TRUE(ids.has_value());
  EXPECT_EQ(*ids, (std::vector<RowId>{row_of(1), row_of(2), row_of(3)}));
  auto b = store_get_blob(again, *blob);
  ASSERT_TRUE(b.has_value() && b->has_value());
  EXPECT_EQ(to_bytes(**b), bytes_of("blob bytes"));
  EXPECT_TRUE(item_key(again, item).has_value());
  // An id that was never stored is a successful call with an empty optional, not an error, for
  // rows and blobs alike.
  EXPECT_FALSE(store_get_row(again, "mail_item", row_of(9))->has_value());
  EXPECT_FALSE(store_get_blob(again, row_of(9))->has_value());
}

// A blob located under the owner's lock is read and opened with no store at all (the store is
// closed here); once the blob is deleted its file is gone, the read answers Io and locating it
// again finds nothing. A changed byte of the file is Tampered, as through store_get_blob.
TEST_F(StoreTest, ALocatedBlobIsReadWithoutTheStoreUntilItIsDeleted) {
  Store& s = open();
  const ItemId item = new_item();
  auto blob = store_put_blob(s, item, bytes_of("located bytes"));
  ASSERT_TRUE(blob.has_value());
  EXPECT_FALSE(locate_blob(s, row_of(9))->has_value());
  auto located = locate_blob(s, *blob);
  ASSERT_TRUE(located.has_value() && located->has_value());
  // A copy that outlives the store it came from: it is read after close() and again beside the
  // reopened store.
  const LocatedBlob at = **located;
  close();
  auto read = read_located_blob(at);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(to_bytes(*read), bytes_of("located bytes"));

  Store& again = open();
  {
    auto bytes = read_whole_file(at.path, 1 << 20);
    ASSERT_TRUE(bytes.has_value());
    (*bytes)[bytes->size() / 2] ^= 1;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the reads below look at the file. The length is unchanged; only one bit in the middle
    // differs.
    std::ofstream(at.path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes->data()),
               static_cast<std::streamsize>(bytes->size()));
    EXPECT_EQ(read_located_blob(at).error(), StoreError::tampered("blob"));
    EXPECT_EQ(store_get_blob(again, *blob).error(), StoreError::tampered("blob"));
  }
  // The delete succeeds although the blob no longer opens: removing it does not depend on its
  // contents being intact.
  ASSERT_EQ(store_delete_blob(again, *blob), StoreResult<bool>(true));
  EXPECT_EQ(read_located_blob(at).error().kind, K::Io);
  EXPECT_FALSE(locate_blob(again, *blob)->has_value());
  // An item whose key is gone: its blob cannot be located.
  auto other = store_put_blob(again, item, bytes_of("other"));
  ASSERT_TRUE(other.has_value());
  // Only the key goes. The blob's row is still there, so the lookup gets as far as the missing key
  // and answers UnknownItem, not the empty result of a deleted blob.
  forget_item_key(detail::item_keys(again), item);
  EXPECT_EQ(locate_blob(again, *other).error().kind, K::UnknownItem);
}

TEST_F(StoreTest, OpenRefusals) {
  open();
  // A second open of the same directory, in this process or another.
  auto second = open_store(dir_, master_.view());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind, K::InUse);
  // The child reports through its exit status, since a gtest failure recorded there would not
  // reach the parent. It leaves with _exit so that no destructor or exit handler runs on its
  // inherited copy of the open store.
  const pid_t child = ::fork();
  if (child == 0) {
    auto s = open_store(dir_, master_.view());
    ::_exit(!s && s.error().kind == K::InUse ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child killed by a signal has no exit code to read, so both conditions are needed.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close();

  // Tried only after close(), so that the lock held by an open store cannot be the reason for the
  // refusal.
  const crypto::Key32 wrong = key_of(0x43);
  auto bad = open_store(dir_, wrong.view());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, K::WrongMasterKey);

  sqlite_shell(db_path(), "PRAGMA user_version = 7");
  auto newer = open_store(dir_, master_.view());
  ASSERT_FALSE(newer.has_value());
  // The error carries the version found first and the supported one second, and the message prints
  // them in that order.
  EXPECT_EQ(newer.error(), StoreError::schema_too_new(7, 1));
  EXPECT_EQ(store_error_message(newer.error()), "store schema too new: found 7, supported 1");
  // The refused open wrote nothing and released the lock.
  EXPECT_EQ(sqlite_shell(db_path(), "PRAGMA user_version"), "7\n");
  // With the version put back the same directory opens, so neither the wrong key nor the refused
  // schema damaged it.
  sqlite_shell(db_path(), "PRAGMA user_version = 1");
  open();
}

TEST_F(StoreTest, RowOperationErrors) {
  Store& s = open();
  const ItemId item = new_item();
  const ItemId unknown{row_of(0x77)};
  ASSERT_TRUE(store_insert_row(s, "t", row_of(1), item, bytes_of("a")).has_value());

  // One refused call: result is the finished outcome, not a call still to be made.
  struct Case {
    const char* name;
    StoreResult<void> result;
    K want;
  };
  // The calls run while the array is built, from top to bottom, so all of them have happened
  // before the first check. They rely on row 1 of "t" existing for the duplicate case and on row 5
  // being absent for the update.
  const Case cases[] = {
      {"empty table", store_insert_row(s, "", row_of(1), item, {}), K::InvalidTableName},
      {"upper case", store_insert_row(s, "Mail", row_of(1), item, {}), K::InvalidTableName},
      {"digit first", store_insert_row(s, "1mail", row_of(1), item, {}), K::InvalidTableName},
      {"quote", store_insert_row(s, "t'; DROP TABLE sealed_row; --", row_of(1), item, {}),
       K::InvalidTableName},
      {"65 chars", store_insert_row(s, std::string(65, 'a'), row_of(1), item, {}),
       K::InvalidTableName},
      {"unknown item", store_insert_row(s, "t", row_of(2), unknown, {}), K::UnknownItem},
      {"duplicate", store_insert_row(s, "t", row_of(1), item, {}), K::AlreadyExists},
      {"update absent", store_update_row(s, "t", row_of(5), bytes_of("x")), K::NotFound},
      {"update bad name", store_update_row(s, "T", row_of(1), bytes_of("x")), K::InvalidTableName},
  };
  for (const auto& c : cases) {
    // Stops the test if a call succeeded, because error() on a result that holds a value is
    // undefined.
    ASSERT_FALSE(c.result.has_value()) << c.name;
    EXPECT_EQ(c.result.error().kind, c.want) << c.name;
  }
  // The accepted side of the name rule: 64 characters are taken where 65 were refused, and a digit
  // or underscore is fine after the first letter.
  EXPECT_TRUE(store_insert_row(s, std::string(64, 'a'), row_of(1), item, {}).has_value());
  EXPECT_TRUE(store_insert_row(s, "a_1", row_of(1), item, {}).has_value());
  // Reads check the table name as well, so a bad name is an error and not just an absent row or an
  // empty list.
  EXPECT_EQ(store_get_row(s, "Bad", row_of(1)).error().kind, K::InvalidTableName);
  EXPECT_EQ(store_list_row_ids(s, "").error().kind, K::InvalidTableName);

  // Update keeps the owner; delete answers whether a row went.
  ASSERT_TRUE(store_update_row(s, "t", row_of(1), bytes_of("b")).has_value());
  EXPECT_EQ(to_bytes(store_get_row(s, "t", row_of(1))->value().payload), bytes_of("b"));
  EXPECT_EQ(store_delete_row(s, "t", row_of(1)), StoreResult<bool>(true));
  EXPECT_EQ(store_delete_row(s, "t", row_of(1)), StoreResult<bool>(false));
  EXPECT_EQ(store_delete_blob(s, row_of(1)), StoreResult<bool>(false));
  // A blob needs a known owner just as a row does.
  EXPECT_EQ(store_put_blob(s, unknown, bytes_of("x")).error().kind, K::UnknownItem);
}

TEST_F(StoreTest, PayloadAndBlobLimits) {
  Store& s = open();
  const ItemId item = new_item();
  ASSERT_TRUE(store_insert_row(s, "big", row_of(1), item, bytes_of("small")).has_value());
  // One byte more than the largest size. The limit itself is allowed, which StoreLimitsSlow
  // checks.
  const Bytes over(kMaxPayload + 1, 0x5A);
  auto row = store_insert_row(s, "big", row_of(2), item, over);
  EXPECT_EQ(row.error(), StoreError::too_large("payload"));
  EXPECT_EQ(store_error_message(row.error()), "too large: payload");
  EXPECT_EQ(store_update_row(s, "big", row_of(1), over).error(), StoreError::too_large("payload"));
  EXPECT_EQ(store_put_blob(s, item, over).error(), StoreError::too_large("blob"));
  // A refused insert leaves no row behind, and a refused update leaves the earlier payload in
  // place.
  EXPECT_FALSE(store_get_row(s, "big", row_of(2))->has_value());
  EXPECT_EQ(to_bytes(store_get_row(s, "big", row_of(1))->value().payload), bytes_of("small"));
}

// Writing and reading 64 MiB takes seconds under the sanitizers.
class StoreLimitsSlow : public StoreTest {};

// The bound is inclusive: exactly kMaxPayload bytes are stored and read back, for a row and for a
// blob.
TEST_F(StoreLimitsSlow, PayloadAndBlobOfExactly64MiB) {
  Store& s = open();
  const ItemId item = new_item();
  const Bytes big(kMaxPayload, 0x5A);
  ASSERT_TRUE(store_insert_row(s, "big", row_of(1), item, big).has_value());
  auto blob = store_put_blob(s, item, big);
  ASSERT_TRUE(blob.has_value());
  auto read = store_get_row(s, "big", row_of(1));
  ASSERT_TRUE(read.has_value() && read->has_value());
  // The four-iterator form compares the lengths too, so a payload cut short fails here instead of
  // being read past its end.
  EXPECT_TRUE(std::equal(big.begin(), big.end(), (*read)->payload.begin(), (*read)->payload.end()));
  auto read_blob = store_get_blob(s, *blob);
  ASSERT_TRUE(read_blob.has_value() && read_blob->has_value());
  EXPECT_TRUE(std::equal(big.begin(), big.end(), (*read_blob)->begin(), (*read_blob)->end()));
}

TEST_F(StoreTest, DeleteItemsRemovesRowsBlobsAndKeysUnlessHeld) {
  Store& s = open();
  const ItemId a = new_item();
  const ItemId b = new_item();
  ASSERT_TRUE(store_insert_row(s, "t", row_of(1), a, bytes_of("a")).has_value());
  ASSERT_TRUE(store_insert_row(s, "t", row_of(2), b, bytes_of("b")).has_value());
  auto blob = store_put_blob(s, a, bytes_of("blob of a"));
  ASSERT_TRUE(blob.has_value());
  // A blob's file is named by its id in hex, which lets the test watch the file itself and not
  // only the store's answer.
  const auto blob_file = s.blob_directory / proto::id16_to_hex(*blob);
  ASSERT_TRUE(std::filesystem::exists(blob_file));
  const std::uint64_t epoch = s.epoch();

  held_items(s) = {b};
  // One held item refuses the whole batch. Here a comes before the held b, so a's row still being
  // readable, with the epoch unchanged, shows that nothing was deleted before the hold was found.
  const ItemId both[] = {a, b, a};
  EXPECT_EQ(delete_items(s, both).error(), StoreError::held());
  EXPECT_EQ(store_error_message(StoreError::held()), "item is under hold");
  EXPECT_TRUE(store_get_row(s, "t", row_of(1))->has_value());
  EXPECT_EQ(s.epoch(), epoch);

  held_items(s).clear();
  // A repeated id counts once: the call succeeds and the epoch rises by one for the batch, not by
  // one per entry.
  const ItemId twice[] = {a, a};
  ASSERT_TRUE(delete_items(s, twice).has_value());
  EXPECT_EQ(s.epoch(), epoch + 1);
  EXPECT_FALSE(store_get_row(s, "t", row_of(1))->has_value());
  EXPECT_FALSE(store_get_blob(s, *blob)->has_value());
  EXPECT_FALSE(std::filesystem::exists(blob_file));
  EXPECT_FALSE(item_key(s, a).has_value());
  // b was in the refused batch but not in this one, so its row has to survive.
  EXPECT_TRUE(store_get_row(s, "t", row_of(2))->has_value());
  close();

  // The new epoch and the remaining item open after a restart.
  Store& again = open();
  EXPECT_EQ(again.epoch(), epoch + 1);
  EXPECT_EQ(to_bytes(store_get_row(again, "t", row_of(2))->value().payload), bytes_of("b"));
  // The deleted key must be gone from disk as well as from memory, or a restart would bring it
  // back.
  EXPECT_FALSE(item_key(again, a).has_value());
}

TEST_F(StoreTest, ListRowsVisitsInIdOrderAndStopsAtTheFirstError) {
  Store& s = open();
  const ItemId item = new_item();
  // Row i holds i bytes, so the visitor can match a payload to its id by length. The insertion
  // order 3, 1, 2 differs from the id order expected below.
  for (std::uint8_t i : {3, 1, 2}) {
    ASSERT_TRUE(store_insert_row(s, "t", row_of(i), item, Bytes(i, i)).has_value());
  }
  std::vector<RowId> seen;
  auto all = store_transaction(s, [&](StoreTxn& txn) {
    return txn_list_rows(txn, "t", [&](const RowId& id, const ItemId& owner, ByteView payload) {
      EXPECT_EQ(owner, item);
      EXPECT_EQ(payload.size(), id[0]);
      seen.push_back(id);
      return StoreResult<void>{};
    });
  });
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(seen, (std::vector<RowId>{row_of(1), row_of(2), row_of(3)}));

  // Three rows are present, so a count of 1 means the walk ended at the visitor's first error.
  // That error then passes through txn_list_rows and becomes the transaction's own result.
  int calls = 0;
  auto stopped = store_transaction(s, [&](StoreTxn& txn) {
    return txn_list_rows(txn, "t", [&](const RowId&, const ItemId&, ByteView) -> StoreResult<void> {
      ++calls;
      return std::unexpected(StoreError::malformed("inbox record"));
    });
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(store_error_message(stopped.error()), "malformed inbox record");
}

TEST_F(StoreTest, EraseStoreLeavesNothingThatOpens) {
  Store& s = open();
  const ItemId item = new_item();
  ASSERT_TRUE(store_insert_row(s, "t", row_of(1), item, bytes_of("x")).has_value());
  auto blob = store_put_blob(s, item, bytes_of("y"));
  ASSERT_TRUE(blob.has_value());
  // A hold makes delete_items refuse, but erase_store goes ahead regardless and empties the held
  // set too.
  held_items(s) = {item};
  ASSERT_TRUE(erase_store(s).has_value());
  EXPECT_TRUE(s.held.empty());
  EXPECT_FALSE(item_key(s, item).has_value());
  EXPECT_FALSE(std::filesystem::exists(s.blob_directory / proto::id16_to_hex(*blob)));
  // Rows and key buckets are gone. key_wrap still has content, but a single distinct wrap value is
  // left in it.
  EXPECT_EQ(sqlite_shell(db_path(),
                         "SELECT count(*) FROM sealed_row; SELECT count(*) FROM key_bucket;"
                         " SELECT count(DISTINCT wrap) FROM key_wrap;"),
            "0\n0\n1\n");
  // From here the right master key is refused as well, both by the object that is still open and
  // by a fresh open after close(). The close comes first because an open store would answer InUse.
  EXPECT_EQ(store_create_item_txn(s).error().kind, K::WrongMasterKey);
  close();
  EXPECT_EQ(open_store(dir_, master_.view()).error().kind, K::WrongMasterKey);
}

TEST_F(StoreTest, ItemLimitAndIdForms) {
  Store& s = open();
  // The bound is 16,777,215 items; a smaller capacity shows the refusal without filling memory.
  EXPECT_EQ(detail::item_keys(s).capacity(), 16'777'215u);
  // With room for two, the third item is refused and the count stays at 2. Deleting one then makes
  // room for another, so the limit applies to the items present, not to those ever created.
  detail::item_keys(s).set_capacity(2);
  const ItemId first = new_item();
  new_item();
  auto refused = store_create_item_txn(s);
  EXPECT_EQ(refused.error(), StoreError::too_large("key store"));
  EXPECT_EQ(s.item_count(), 2u);
  const ItemId one[] = {first};
  ASSERT_TRUE(delete_items(s, one).has_value());
  EXPECT_TRUE(store_create_item_txn(s).has_value());

  ItemId id;
  // Byte i becomes i * 17, giving 0x00, 0x11 and so on up to 0xFF, so bytes printed out of order
  // would show in the text.
  for (std::uint8_t i = 0; i < 16; ++i) id.bytes[i] = static_cast<std::uint8_t>(i * 17);
  EXPECT_EQ(to_string(id), "00112233445566778899aabbccddeeff");
  EXPECT_EQ(debug_string(id), "ItemId(00112233445566778899aabbccddeeff)");
  // Only the top two bits of the second byte count: 0x11 >> 6 is 0, so the bucket is 0. For the id
  // below, 0xFF * 4 + (0xC0 >> 6) = 1020 + 3 = 1023.
  EXPECT_EQ(bucket_index(id), 0x00 * 4 + (0x11 >> 6));
  ItemId top;
  top.bytes[0] = 0xFF;
  top.bytes[1] = 0xC0;
  EXPECT_EQ(bucket_index(top), 1023);
}

TEST(StoreErrorTest, DisplayTextsAndNames) {
  const std::pair<StoreError, const char*> cases[] = {
      {StoreError::malformed("business"), "malformed business"},
      {StoreError::too_large("bcc"), "too large: bcc"},
      {StoreError::held(), "item is under hold"},
      {StoreError::already_exists(), "row already exists"},
      {StoreError::unknown_item(), "unknown item"},
      {StoreError::not_found(), "not found"},
      {StoreError::invalid_table_name(), "invalid table name"},
      {StoreError::wrong_master_key(), "wrong master key"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(store_error_message(e), text);
  EXPECT_EQ(store_error_name(K::WrongMasterKey), "WrongMasterKey");
  EXPECT_EQ(store_error_name(K::Io), "Io");
  // Kinds count from 0 with Io last, so its value is the count less one. A kind added before Io
  // without raising the count fails here.
  EXPECT_EQ(static_cast<int>(K::Io), kStoreErrorCount - 1);
}

TEST(StoreFilesTest, ShredOverwritesAndDeletes) {
  const auto dir = make_temp_dir();
  const auto path = dir / "f";
  ASSERT_TRUE(write_new_file(path, bytes_of("secret secret")).has_value());
  // write_new_file does not replace an existing file; a path already taken is an Io error.
  EXPECT_EQ(write_new_file(path, bytes_of("again")).error().kind, K::Io);
  // A second name for the same file outlives the unlink and shows what the shred left in it.
  const auto witness = dir / "witness";
  std::filesystem::create_hard_link(path, witness);
  ASSERT_TRUE(shred_blob_file(path).has_value());
  EXPECT_FALSE(std::filesystem::exists(path));
  std::ifstream in(witness, std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string left((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(left, std::string(13, '\0'));          // every byte of "secret secret", overwritten
  EXPECT_TRUE(shred_blob_file(path).has_value());  // missing counts as done
  flush_path_to_disk(dir / "absent");              // ignored
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vantrel::store::testing

namespace vantrel::store::testing {
namespace {

TEST_F(StoreTest, OpenShredsBlobFilesThatNoRowNames) {
  Store& s = open();
  const ItemId item = new_item();
  auto kept = store_put_blob(s, item, bytes_of("kept"));
  ASSERT_TRUE(kept.has_value());
  // A copy taken before close(), since s is not used after it.
  const auto blobs = s.blob_directory;
  close();
  // What a crash leaves: a written file whose transaction never committed, and a removed file
  // whose shredding never ran. A file that is not a blob name is not the store's.
  ASSERT_TRUE(
      write_new_file(blobs / "00112233445566778899aabbccddeeff", bytes_of("stray")).has_value());
  ASSERT_TRUE(write_new_file(blobs / "notes.txt", bytes_of("other")).has_value());
  // The sweep is part of opening, so the checks follow with no other call. It must take the stray
  // file and spare both the foreign name and the blob that a row still names.
  Store& again = open();
  EXPECT_FALSE(std::filesystem::exists(blobs / "00112233445566778899aabbccddeeff"));
  EXPECT_TRUE(std::filesystem::exists(blobs / "notes.txt"));
  EXPECT_EQ(to_bytes(store_get_blob(again, *kept)->value()), bytes_of("kept"));
}

TEST(SealedEnvelopeTest, FormAndRefusals) {
  const crypto::Key32 key = key_of(3);
  const Bytes ad = bytes_of("vantrel/v1/test");
  auto sealed = seal_envelope(key.view(), ad, bytes_of("hello"));
  ASSERT_TRUE(sealed.has_value());
  // The layout is a format byte at 0, the nonce at 1 to 24, the length at 25, then the ciphertext
  // with its 16-byte tag. For "hello" that makes 1 + 24 + 1 + 21 = 47 bytes.
  ASSERT_EQ(sealed->size(), sealed_envelope_size(5));
  EXPECT_EQ((*sealed)[0], 0);
  EXPECT_EQ((*sealed)[25], 5 + 16);  // the varint length after the nonce
  EXPECT_EQ(to_bytes(*open_envelope(key.view(), ad, *sealed)), bytes_of("hello"));

  // The owned form (whose first field is the format byte) encodes to the same bytes.
  auto record = proto::decode_canonical<SealedEnvelope>(*sealed);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(proto::encode(*record), *sealed);
  EXPECT_EQ(to_bytes(*open_envelope_record(key.view(), ad, *record)), bytes_of("hello"));

  Bytes long_len = *sealed;  // the length written in two bytes
  // The length 21 becomes 0x95 0x00, which still decodes to 21. Only the longer spelling is wrong;
  // accepting it would give one envelope two encodings.
  long_len[25] |= 0x80;
  long_len.insert(long_len.begin() + 26, 0x00);
  Bytes wrong_format = *sealed;
  wrong_format[0] = 1;
  Bytes trailing = *sealed;
  trailing.push_back(0);
  const Bytes cut(sealed->begin(), sealed->end() - 1);
  // Its length byte says 15 and 15 bytes follow, so the lengths agree, but that is one byte less
  // than the tag alone needs.
  const Bytes short_ct = [] {
    Bytes b(1 + 24, 0);
    b.push_back(15);
    b.resize(b.size() + 15);
    return b;
  }();
  // parse_envelope refuses each form, and open_envelope reports them with the same Decryption
  // error as a failed authentication, so callers have one error to handle.
  for (const Bytes& bad : {long_len, wrong_format, trailing, cut, short_ct}) {
    EXPECT_FALSE(parse_envelope(bad).has_value());
    EXPECT_EQ(open_envelope(key.view(), ad, bad).error(), crypto::CryptoError::Decryption);
  }
  // The associated data is not stored in the envelope but is bound to it: the right key with other
  // data does not open it.
  EXPECT_EQ(open_envelope(key.view(), bytes_of("vantrel/v1/other"), *sealed).error(),
            crypto::CryptoError::Decryption);
}

}  // namespace
}  // namespace vantrel::store::testing

namespace vantrel::store::testing {
namespace {

TEST_F(StoreTest, DirectoryNamesAreNotReadAsUriParts) {
  // '?' would start URI parameters (mode=memory, vfs=...) and '#' a fragment.
  dir_ = dir_ / "a?mode=memory#b%20c";
  Store& s = open();
  ASSERT_TRUE(store_insert_row(s, "t", row_of(1), new_item(), bytes_of("x")).has_value());
  close();
  // Had mode=memory been obeyed, no file would exist here. Finding it under the exact name also
  // shows that %20 was not decoded to a space.
  EXPECT_TRUE(std::filesystem::exists(dir_ / "store.db"));
  EXPECT_EQ(to_bytes(store_get_row(open(), "t", row_of(1))->value().payload), bytes_of("x"));
}

}  // namespace
}  // namespace vantrel::store::testing

namespace vantrel::store::testing {
namespace {

TEST_F(StoreTest, CloseWipesKeysAndReleasesTheLock) {
  Store& s = open();
  const ItemId item = new_item();
  ASSERT_TRUE(store_insert_row(s, "t", row_of(1), item, bytes_of("x")).has_value());
  // Called directly on the store so that the closed object can still be inspected below.
  ASSERT_TRUE(close_store(s).has_value());
  EXPECT_FALSE(item_key(s, item).has_value());
  EXPECT_EQ(s.item_count(), 0u);
  EXPECT_EQ(detail::master_key(s), crypto::Key32());
  EXPECT_EQ(detail::epoch_keys(s).epoch_key, crypto::Key32());
  // The closed store answers from an empty in-memory database; the directory opens again.
  EXPECT_EQ(store_get_row(s, "t", row_of(1)).error().kind, StoreError::Kind::Database);
  // The closed object s still exists here, so this open shows that close_store itself released the
  // lock, without waiting for the destructor.
  auto again = open_store(dir_, master_.view());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(to_bytes(store_get_row(*again, "t", row_of(1))->value().payload), bytes_of("x"));
  EXPECT_TRUE(close_store(s).has_value());  // a second close does nothing harmful
}

TEST_F(StoreTest, AReaderReadsBesideTheOwnerAndWritesNothing) {
  Store& s = open();
  const ItemId item = new_item();
  for (std::uint8_t i : {1, 2}) {
    ASSERT_TRUE(store_insert_row(s, "t", row_of(i), item, Bytes(i, i)).has_value());
  }
  auto opened = open_store_reader(s);
  ASSERT_TRUE(opened.has_value());
  Store& reader = *opened;
  EXPECT_EQ(to_bytes(store_get_row(reader, "t", row_of(2))->value().payload), Bytes(2, 2));

  // Rows the owner commits later are seen when their item's key was copied; a later item's are
  // not opened.
  ASSERT_TRUE(store_insert_row(s, "t", row_of(3), item, Bytes(3, 3)).has_value());
  const ItemId later = new_item();
  ASSERT_TRUE(store_insert_row(s, "u", row_of(1), later, bytes_of("later")).has_value());
  EXPECT_EQ(store_list_row_ids(reader, "t").value(),
            (std::vector<RowId>{row_of(1), row_of(2), row_of(3)}));
  // The row is found, but its item was created after the reader copied the keys, so the answer is
  // UnknownItem and not an absent row.
  EXPECT_EQ(store_get_row(reader, "u", row_of(1)).error().kind, K::UnknownItem);

  // Nothing is written through it: transactions are refused before they begin, other writes by
  // SQLite.
  EXPECT_EQ(store_insert_row(reader, "t", row_of(4), item, bytes_of("x")).error().kind,
            K::WrongMasterKey);
  EXPECT_EQ(store_delete_row(reader, "t", row_of(1)).error().kind, K::WrongMasterKey);
  EXPECT_EQ(store_create_item_txn(reader).error().kind, K::WrongMasterKey);
  // Sent straight to the connection, past the transaction check that answered above, so that
  // SQLite's own refusal is what gets tested.
  EXPECT_EQ(execute_statement(reader.connection, "DELETE FROM sealed_row").error().kind,
            K::Database);

  // A reader on another thread lists rows while the owner writes.
  std::vector<std::size_t> counts;
  // Until the join only this thread touches reader and counts, so neither needs a lock. The owner
  // writes to "v", which leaves "t" at three rows; a listing that fails is recorded as 0 and so
  // cannot pass for a good one.
  std::thread reads([&] {
    for (int n = 0; n < 50; ++n) {
      std::size_t rows = 0;
      auto listed = store_list_rows(reader, "t", [&](const RowId&, const ItemId&, ByteView) {
        ++rows;
        return StoreResult<void>{};
      });
      counts.push_back(listed ? rows : 0);
    }
  });
  std::vector<std::string> failed;  // checked once the reads are joined
  // An ASSERT in this loop could return while the thread is still joinable, and destroying it then
  // would end the process. Failures are collected instead.
  for (std::uint8_t i = 10; i < 60; ++i) {
    auto put = store_insert_row(s, "v", row_of(i), item, Bytes(1, i));
    if (!put) failed.push_back(put.error().text);
  }
  reads.join();
  EXPECT_EQ(failed, std::vector<std::string>{});
  EXPECT_EQ(counts, std::vector<std::size_t>(50, 3));

  // Dropping the reader leaves the owner's store as it was; it closes and opens again.
  opened = std::unexpected(StoreError::malformed("dropped"));
  // reader refers into opened and dangles once that is assigned an error, so only the owner is
  // used from here on.
  EXPECT_TRUE(store_insert_row(s, "t", row_of(4), item, bytes_of("x")).has_value());
  close();
  Store& again = open();
  // Rows 1 to 3 and the one just added: the reader's refused insert and deletes changed nothing.
  // The row in "u" that the reader could not open is there for the owner too.
  EXPECT_EQ(store_list_row_ids(again, "t")->size(), 4u);
  EXPECT_EQ(store_list_row_ids(again, "u")->size(), 1u);
}

// Another connection of the process holds the log's writer slot for a moment (a reader does so
// while it checks the log's header): the owner's write waits for it and then commits, where it
// used to fail at once with SQLITE_BUSY.
TEST_F(StoreTest, AWriteWaitsForAnotherConnectionsHoldOfTheWriterSlot) {
  Store& s = open();
  const ItemId item = new_item();
  auto other = Connection::open_file(db_path());
  ASSERT_TRUE(other.has_value());
  // IMMEDIATE takes the writer slot now; a plain BEGIN would not take it until its first write.
  ASSERT_TRUE(execute_statement(*other, "BEGIN IMMEDIATE").has_value());
  const auto held = std::chrono::milliseconds(300);
  // Read before the sleeping thread is started. The sleep lasts at least the full 300 ms, so a
  // write that really waited cannot measure less than that.
  const auto start = std::chrono::steady_clock::now();
  std::thread release([&] {
    std::this_thread::sleep_for(held);
    EXPECT_TRUE(execute_statement(*other, "ROLLBACK").has_value());
  });
  auto put = store_insert_row(s, "t", row_of(1), item, bytes_of("x"));
  const auto waited = std::chrono::steady_clock::now() - start;
  // Joined before the assertion, which may return, and before other is used again on this thread.
  release.join();
  ASSERT_TRUE(put.has_value()) << put.error().text;
  EXPECT_GE(waited, held);  // it committed only once the other let the slot go
  EXPECT_EQ(to_bytes(store_get_row(s, "t", row_of(1))->value().payload), bytes_of("x"));

  // Held past the wait's bound, the write fails with SQLite's busy error once the bound passed.
  StoreResult<void> refused;
  // Declared outside the block so that the checks can run after the shorter bound has gone and the
  // slot is free.
  std::chrono::steady_clock::duration took{};
  {
    // The bound is in milliseconds and covers only this block. The slot is not released until the
    // write has returned, so the write has to run into the bound.
    const vantrel::testing::BusyWaitBound short_wait{200};
    ASSERT_TRUE(execute_statement(*other, "BEGIN IMMEDIATE").has_value());
    const auto from = std::chrono::steady_clock::now();
    refused = store_insert_row(s, "t", row_of(2), item, bytes_of("y"));
    took = std::chrono::steady_clock::now() - from;
    EXPECT_TRUE(execute_statement(*other, "ROLLBACK").has_value());
  }
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, K::Database);
  EXPECT_EQ(refused.error().code, 5);  // SQLITE_BUSY
  // The lower limit shows that the write waited its whole bound before failing. The upper one is
  // loose enough for a slow machine and still shows that the wait ends.
  EXPECT_GE(took, std::chrono::milliseconds(200));
  EXPECT_LT(took, std::chrono::seconds(3));
  // The write that timed out left nothing behind to be committed later.
  EXPECT_FALSE(store_get_row(s, "t", row_of(2))->has_value());
}

}  // namespace
}  // namespace vantrel::store::testing
