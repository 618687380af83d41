/*
 * Checks what the store's files reveal or accept when they are handled from outside the store's
 * own API. One group of tests closes the store, edits the database through the SQLite shell or
 * rewrites a blob file, reopens it and expects a specific error from the open or the read. The
 * other copies keys and sealed records into memory as needles, then searches the files under the
 * store directory for their raw bytes before and after deletion, erasure and closing. Needles have
 * to be collected before the step that destroys them, since afterwards there is nothing left to
 * read them from.
 */
#include <gtest/gtest.h>

#include "store_internal.hpp"
#include "vantrel/store/files.hpp"
#include "vantrel/testing/store_fixture.hpp"

namespace vantrel::store::testing {
namespace {

using K = StoreError::Kind;

// Reads one line of SQLite hex() output and stops at the newline, so a second result row would be
// ignored. Only digits and upper-case letters decode properly, which is what hex() prints: "4F"
// gives 4 << 4 | 15 = 0x4F. No output gives an empty result.
Bytes from_hex(std::string_view hex) {
  Bytes out;
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'A' + 10; };
  for (std::size_t i = 0; i + 1 < hex.size() && hex[i] != '\n'; i += 2) {
    out.push_back(static_cast<std::uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  }
  return out;
}

// Returns a copy, so the bytes stay available as a needle after the store has dropped the key. A
// missing key fails the test but does not stop it, and yields an empty result.
Bytes key_bytes(const Store& s, const ItemId& item) {
  const auto key = item_key(s, item);
  EXPECT_TRUE(key.has_value());
  return key ? Bytes(key->bytes().begin(), key->bytes().end()) : Bytes{};
}

// Formats 16 bytes as an SQL blob literal. It also serves for an item's bytes, not just for row
// ids.
std::string hex_literal(const RowId& id) { return "X'" + proto::id16_to_hex(id) + "'"; }

// A single-digit n gives 8 * 18 = 144 bytes. The semicolon after the number keeps marker(1) from
// matching inside a marker numbered 10 or above.
Bytes marker(int n) {
  std::string m;
  for (int i = 0; i < 8; ++i) m += "QUENVALE-MARKER-" + std::to_string(n) + ";";
  return bytes_of(m);
}

class TamperTest : public StoreTest {};

TEST_F(TamperTest, RowsMovedSwappedOrChangedOpenAsTampered) {
  Store& s = open();
  const ItemId a = new_item();
  const ItemId b = new_item();
  ASSERT_TRUE(store_insert_row(s, "t", row_of(1), a, bytes_of("one")).has_value());
  ASSERT_TRUE(store_insert_row(s, "t", row_of(2), a, bytes_of("two")).has_value());
  ASSERT_TRUE(store_insert_row(s, "t", row_of(3), a, bytes_of("three")).has_value());
  ASSERT_TRUE(store_insert_row(s, "u", row_of(4), b, bytes_of("four")).has_value());
  ASSERT_TRUE(store_insert_row(s, "t", row_of(5), b, bytes_of("five")).has_value());
  auto blob = store_put_blob(s, a, bytes_of("blob"));
  ASSERT_TRUE(blob.has_value());
  close();

  // Rows 1 and 2 exchange their sealed payloads; row 3 moves to table "v"; row 4 claims
  // item a; row 5 gets a flipped byte. Row 6 is row 3's payload copied under a new id.
  int status = -1;
  // The order of statements matters. The temp table keeps the payloads as they were, so the second
  // half of the swap does not read back the payload the first half just wrote. Row 6 is copied
  // while row 3 is still in "t", so it lands there and differs from its source in the id alone.
  // For row 5, substr counts from 1: bytes 1 to 40 stay, byte 41 becomes 01 if it was 00 and 00
  // otherwise, and the rest follows from byte 42.
  const std::string out = sqlite_shell(
      db_path(),
      "CREATE TEMP TABLE s AS SELECT id, payload FROM sealed_row;"
      "UPDATE sealed_row SET payload = (SELECT payload FROM s WHERE s.id = " +
          hex_literal(row_of(2)) + ") WHERE id = " + hex_literal(row_of(1)) +
          ";"
          "UPDATE sealed_row SET payload = (SELECT payload FROM s WHERE s.id = " +
          hex_literal(row_of(1)) + ") WHERE id = " + hex_literal(row_of(2)) +
          ";"
          "INSERT INTO sealed_row SELECT tbl, " +
          hex_literal(row_of(6)) +
          ", item, payload FROM sealed_row"
          " WHERE id = " +
          hex_literal(row_of(3)) +
          ";"
          "UPDATE sealed_row SET tbl = 'v' WHERE id = " +
          hex_literal(row_of(3)) +
          ";"
          "UPDATE sealed_row SET item = " +
          hex_literal(a.bytes) + " WHERE id = " + hex_literal(row_of(4)) +
          ";"
          "UPDATE sealed_row SET payload = substr(payload, 1, 40) || CASE WHEN substr(payload, 41, 1) = X'00'"
          " THEN X'01' ELSE X'00' END || substr(payload, 42)"
          " WHERE id = " +
          hex_literal(row_of(5)) + ";",
      &status);
  ASSERT_EQ(status, 0) << out;
  {
    // A flipped byte in the blob file.
    const auto path = dir_ / "blobs" / proto::id16_to_hex(*blob);
    Bytes raw = read_file(path);
    raw[raw.size() / 2] ^= 0x01;
    std::filesystem::remove(path);
    ASSERT_TRUE(write_new_file(path, raw).has_value());
  }

  Store& again = open();
  // Rows are looked up where the edits left them: row 3 under "v", the copy under "t".
  const std::pair<const char*, RowId> rows[] = {{"t", row_of(1)}, {"t", row_of(2)},
                                                {"v", row_of(3)}, {"u", row_of(4)},
                                                {"t", row_of(5)}, {"t", row_of(6)}};
  for (const auto& [table, id] : rows) {
    auto r = store_get_row(again, table, id);
    ASSERT_FALSE(r.has_value()) << table << " " << int(id[0]);
    EXPECT_EQ(r.error(), StoreError::tampered("row"));
  }
  EXPECT_EQ(store_get_blob(again, *blob).error(), StoreError::tampered("blob"));
  // The callback accepts whatever it is given, so the error has to come from the listing itself.
  auto listing = store_transaction(again, [](StoreTxn& txn) {
    return txn_list_rows(txn, "t",
                         [](const RowId&, const ItemId&, ByteView) { return StoreResult<void>{}; });
  });
  EXPECT_EQ(listing.error(), StoreError::tampered("row"));
}

TEST_F(TamperTest, ChangedKeyRecordsAreRefusedAtOpen) {
  Store& s = open();
  ASSERT_TRUE(store_insert_row(s, "t", row_of(1), new_item(), bytes_of("x")).has_value());
  close();
  struct Case {
    const char* name;
    std::string sql;
    StoreError want;
  };
  // Each change flips a byte for certain: a random byte that already held the new value would
  // otherwise leave the record untouched.
  const Case cases[] = {
      {"bucket byte",
       "UPDATE key_bucket SET record = substr(record, 1, 30) || "
       "CASE WHEN substr(record, 31, 1) = X'00' THEN X'01' ELSE X'00' END || substr(record, 32)",
       StoreError::tampered("key bucket")},
      {"bucket moved", "UPDATE key_bucket SET idx = (idx + 1) % 1024",
       StoreError::tampered("key bucket")},
      {"key store byte",
       "UPDATE key_store SET record = substr(record, 1, 40) || "
       "CASE WHEN substr(record, 41, 1) = X'00' THEN X'01' ELSE X'00' END || substr(record, 42)",
       StoreError::tampered("key store")},
      {"key store gone", "DELETE FROM key_store", StoreError::tampered("key store")},
      {"wraps gone", "DELETE FROM key_wrap", StoreError::wrong_master_key()},
  };
  // Taken once the store is closed and written back after each case, so the changes do not add up
  // and each expected error belongs to a single edit.
  const Bytes pristine = read_file(db_path());
  for (const auto& c : cases) {
    int status = -1;
    sqlite_shell(db_path(), c.sql, &status);
    ASSERT_EQ(status, 0) << c.name;
    auto r = open_store(dir_, master_.view());
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name << ": " << store_error_message(r.error());
    std::filesystem::remove(db_path());
    // The stream is a temporary: it is flushed and closed at the end of this statement, before the
    // next case runs the shell on the file.
    std::ofstream(db_path(), std::ios::binary)
        .write(reinterpret_cast<const char*>(pristine.data()),
               static_cast<std::streamsize>(pristine.size()));
  }
  // The restored file must open and give its row, which shows that the refusals came from the
  // edits and not from the restoring.
  Store& again = open();
  EXPECT_TRUE(store_get_row(again, "t", row_of(1))->has_value());
}

// The raw files must never hold a payload in the clear, and after a deletion no copy of what
// could recover a deleted key: the key itself, or the old sealed bucket, key-store record and
// wrap that held it.
class CryptoErasureTest : public StoreTest {
 protected:
  // Gives one line per needle and file, such as "needle 1 in" and the file, so a failed comparison
  // shows which secret was found and where. An empty list means no match.
  std::vector<std::string> leaks(const std::vector<Bytes>& needles) {
    std::vector<std::string> found;
    for (std::size_t i = 0; i < needles.size(); ++i) {
      for (const auto& f : files_containing(dir_, needles[i])) {
        found.push_back("needle " + std::to_string(i) + " in " + f);
      }
    }
    return found;
  }
  Bytes shell_hex(const std::string& sql) { return from_hex(sqlite_shell(db_path(), sql)); }
};

TEST_F(CryptoErasureTest, DeletedKeysAndPlaintextLeaveNoTrace) {
  Store& s = open();
  std::vector<ItemId> items;
  std::vector<Bytes> markers;
  for (int i = 0; i < 6; ++i) {
    items.push_back(new_item());
    markers.push_back(marker(i));
    auto rows = store_transaction(s, [&](StoreTxn& txn) -> StoreResult<void> {
      for (std::uint8_t r = 0; r < 20; ++r) {
        RowId id = row_of(r);
        // Puts the item's number in the last byte, so that the same r under two items gives two
        // different ids.
        id[15] = static_cast<std::uint8_t>(i);
        if (auto w = txn_insert_row(txn, "mail_item", id, items[i], markers[i]); !w) return w;
      }
      return {};
    });
    ASSERT_TRUE(rows.has_value());
    ASSERT_TRUE(store_put_blob(s, items[i], markers[i]).has_value());
  }
  EXPECT_EQ(leaks(markers), std::vector<std::string>{});

  // What an attacker holding the master key would need to recover items 0 and 1.
  std::vector<Bytes> secrets;
  // Adds three needles per item: its key, the start of its sealed bucket and part of one sealed
  // row. With the two added after the loop, index 1 is item 0's bucket and the last is the current
  // wrap.
  for (int i = 0; i < 2; ++i) {
    secrets.push_back(key_bytes(s, items[i]));
    secrets.push_back(shell_hex("SELECT hex(substr(record, 1, 48)) FROM key_bucket WHERE idx = " +
                                std::to_string(bucket_index(items[i]))));
    secrets.push_back(shell_hex("SELECT hex(substr(payload, 2, 40)) FROM sealed_row WHERE item = " +
                                hex_literal(items[i].bytes) + " LIMIT 1"));
  }
  secrets.push_back(shell_hex("SELECT hex(substr(record, 1, 48)) FROM key_store"));
  secrets.push_back(
      shell_hex("SELECT hex(wrap) FROM key_wrap WHERE slot = " + std::to_string(s.wrap_slot)));
  // A query that matched nothing would give an empty needle, and the searches below would then
  // prove nothing about it.
  for (const auto& n : secrets) ASSERT_GE(n.size(), 32u);
  // The old ciphertexts are on disk now (after a checkpoint), so the scan can see them.
  ASSERT_TRUE(run_store_maintenance(s).has_value());
  // Shows that the search can find at least one of these records while it exists, which gives the
  // empty results after the deletion their meaning.
  EXPECT_FALSE(leaks({secrets[1], secrets.back()}).empty());

  const ItemId doomed[] = {items[0], items[1]};
  // Nothing runs between the deletion and the search, so the old copies must be gone by the time
  // the call returns.
  ASSERT_TRUE(delete_items(s, doomed).has_value());
  EXPECT_EQ(leaks(secrets), std::vector<std::string>{});
  EXPECT_EQ(leaks(markers), std::vector<std::string>{});

  // Erase: every remaining key and the current key records go too.
  std::vector<Bytes> remaining;
  for (int i = 2; i < 6; ++i) {
    remaining.push_back(key_bytes(s, items[i]));
  }
  // Read afresh, because the wrap held in secrets belongs to the state before the deletion and
  // must already be gone.
  remaining.push_back(
      shell_hex("SELECT hex(wrap) FROM key_wrap WHERE slot = " + std::to_string(s.wrap_slot)));
  remaining.push_back(shell_hex("SELECT hex(substr(record, 1, 48)) FROM key_bucket WHERE idx = " +
                                std::to_string(bucket_index(items[2]))));
  remaining.push_back(Bytes(detail::epoch_keys(s).epoch_key.bytes().begin(),
                            detail::epoch_keys(s).epoch_key.bytes().end()));
  ASSERT_TRUE(erase_store(s).has_value());
  EXPECT_EQ(leaks(remaining), std::vector<std::string>{});
  EXPECT_EQ(leaks(markers), std::vector<std::string>{});
  // Searches again after closing, in case closing writes something back to the files.
  close();
  EXPECT_EQ(leaks(remaining), std::vector<std::string>{});
  EXPECT_EQ(leaks(markers), std::vector<std::string>{});
  const Bytes master(master_.bytes().begin(), master_.bytes().end());
  EXPECT_EQ(leaks({master}), std::vector<std::string>{});
}

TEST_F(CryptoErasureTest, NothingInTheClearAfterClose) {
  Store& s = open();
  const ItemId item = new_item();
  ASSERT_TRUE(store_insert_row(s, "t", row_of(1), item, marker(1)).has_value());
  ASSERT_TRUE(store_put_blob(s, item, marker(2)).has_value());
  // The item is not deleted here, so this covers a live key: it must not appear unsealed in the
  // files either.
  const Bytes key = key_bytes(s, item);
  close();
  EXPECT_EQ(leaks({marker(1), marker(2), key}), std::vector<std::string>{});
}

}  // namespace
}  // namespace vantrel::store::testing
