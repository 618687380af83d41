/*
 * Turns the contact key book, the contacts and the own-seen map into table rows and back, and
 * writes them to the mail store in transactions. A load reads the rows, decodes them and can fill
 * a cache of the committed payloads; a save encodes against that cache, so rows that still match
 * are neither built nor written, and a save with no difference opens no transaction. The cache
 * stands for the stored tables, so it is replaced after a commit and cleared after a failed one.
 * The two jobs run these saves through the store job runner; the contact job also deletes sessions
 * of peers outside a given set and prunes the outbox.
 */
#include "vantrel/mail/store/contact_book.hpp"

#include "vantrel/mail/store/contact_book_rows.hpp"

#include <algorithm>
#include <utility>

#include "stored_rows.hpp"
#include "vantrel/mail/store/mail_state.hpp"
#include "vantrel/mail/store/mail_transaction.hpp"
#include "vantrel/mail/store/sessions.hpp"
#include "vantrel/mail/store/tables.hpp"
#include "vantrel/mail/sync/local_ops.hpp"
#include "vantrel/proto/identity/user_address.hpp"

namespace vantrel::mail {

using detail::lift;

namespace {

// First byte of a contact row's payload. The decoder refuses any other value, so changing it makes
// rows already stored unreadable.
constexpr std::uint8_t kContactRowFormat = 0x01;
// The word of a failed write of a contact row or of the book.
constexpr std::string_view kContactsWriteWord = "contacts";

bool canonical_address(std::string_view text) {
  return proto::parse_canonical_user_address(text).has_value();
}

proto::WipedBytes copy_of(proto::ByteView payload) {
  return proto::WipedBytes(payload.begin(), payload.end());
}

// 0x01, the address text, the record; sized first so the buffer never grows.
template <class T>
MailResult<proto::WipedBytes> encode_prefixed(std::string_view address, const T& record,
                                              std::string_view word) {
  const std::string text(address);
  proto::SizeSink size;
  if (!proto::encode_value(size, text) || !proto::encode_value(size, record)) {
    return std::unexpected(MailStoreError::malformed(word));
  }
  proto::WipedBytes out;
  // The extra byte is the format byte, which the size sink has not counted.
  out.reserve(size.size() + 1);
  out.push_back(kContactRowFormat);
  proto::BasicBufferSink<proto::WipedBytes> sink(out);
  if (!proto::encode_value(sink, text) || !proto::encode_value(sink, record)) {
    return std::unexpected(MailStoreError::malformed(word));
  }
  return out;
}

// The reverse, with the canonical check (the record written again gives exactly the payload)
// and the address's: any failure is Malformed(word).
template <class T>
MailResult<std::pair<std::string, T>> decode_prefixed(proto::ByteView payload,
                                                      std::string_view word) {
  const auto bad = [&] { return std::unexpected(MailStoreError::malformed(word)); };
  // The empty test comes first: both the read of byte 0 and the `subspan(1)` after it need at
  // least one byte.
  if (payload.empty() || payload[0] != kContactRowFormat) return bad();
  proto::Reader r(payload.subspan(1));
  std::pair<std::string, T> out;
  // Bytes left over after the record are refused as well, so a payload holds exactly one address
  // and one record.
  if (!proto::decode_value(r, out.first) || !proto::decode_value(r, out.second) || !r.at_end()) {
    return bad();
  }
  // A second pass over the same bytes, now as the expected output of an encoder. It refuses a
  // payload that decodes well but was encoded in another way, which keeps byte comparison of
  // payloads a valid test for equal records.
  proto::ExpectReader check(payload.subspan(1));
  if (!proto::expect_value(check, out.first) || !proto::expect_value(check, out.second) ||
      !check.at_end()) {
    return bad();
  }
  if (!canonical_address(out.first)) return bad();
  return out;
}

// Compares what an encoder writes with committed bytes as it is written: nothing is built, and
// the first difference stops the encoder (the sink refuses further bytes).
class CompareSink {
 public:
  static constexpr bool is_check = false;
  explicit CompareSink(proto::ByteView expected) : expected_(expected) {}
  bool put(proto::ByteView b) {
    // `pos_` moves only after a match and so never exceeds the size, which keeps the subtraction
    // from wrapping. With 10 expected bytes and `pos_` at 8, a put of 3 bytes finds 2 left and is
    // a difference. The length test also guards the range that `std::equal` reads.
    if (expected_.size() - pos_ < b.size() ||
        !std::equal(b.begin(), b.end(), expected_.begin() + static_cast<std::ptrdiff_t>(pos_))) {
      differs_ = true;
      return false;
    }
    pos_ += b.size();
    return true;
  }
  bool put_byte(std::uint8_t b) {
    if (pos_ == expected_.size() || expected_[pos_] != b) {
      differs_ = true;
      return false;
    }
    ++pos_;
    return true;
  }
  bool differs() const noexcept { return differs_; }
  bool at_end() const noexcept { return pos_ == expected_.size(); }

 private:
  proto::ByteView expected_;
  std::size_t pos_ = 0;
  bool differs_ = false;
};

// Whether `encode_prefixed` would write exactly `committed`, found without writing it. An
// encoding failure counts as a difference: the encoding that follows reports it.
template <class T>
bool same_prefixed(std::string_view prefix, const T& record, proto::ByteView committed) {
  const std::string text(prefix);
  CompareSink sink(committed);
  // The format byte goes through the same sink as the rest, in the order `encode_prefixed` writes
  // them; the chain stops at the first part that fails.
  const bool written = sink.put_byte(kContactRowFormat) && proto::encode_value(sink, text) &&
                       proto::encode_value(sink, record);
  // `at_end` catches committed bytes that go on after the new encoding: a record whose encoding is
  // a mere prefix of the old one has changed.
  return written && !sink.differs() && sink.at_end();
}

// The encoded form of a whole save. A row marked unchanged has an empty payload, so its bytes can
// only be taken from the committed cache; the book's bytes are encoded on every save.
struct BookRows {
  std::vector<TableRow> keys;
  std::vector<TableRow> contacts;
  proto::WipedBytes book;
};

// One row: with committed payloads, unchanged when it encodes to its committed bytes, and
// otherwise encoded. `prefix` is the text after the format byte: the address for contacts, its
// handle for keys.
template <class T>
MailResult<TableRow> book_row(std::string_view address, std::string_view prefix, const T& record,
                              std::string_view word, const CommittedPayloads* known) {
  // The address is checked even when the prefix is a handle, because the row id is derived from
  // the address in both tables.
  if (!canonical_address(address)) return std::unexpected(MailStoreError::malformed(word));
  TableRow row{contact_row_id(address), {}, false};
  if (known != nullptr) {
    const auto it = known->find(row.row_id);
    // On a match the row goes back with an empty payload and the flag set. Whoever writes it has
    // to test the flag before using the payload, as `replace_table_rows` does when it is given the
    // cache.
    if (it != known->end() && same_prefixed(prefix, record, it->second)) {
      row.unchanged = true;
      return row;
    }
  }
  auto payload = encode_prefixed(prefix, record, word);
  if (!payload) return std::unexpected(std::move(payload.error()));
  row.payload = std::move(*payload);
  return row;
}

// The handle of a canonical address text; none for any other text.
std::optional<std::string> handle_of(std::string_view address) {
  auto parsed = proto::parse_canonical_user_address(address);
  if (!parsed) return std::nullopt;
  return std::move(parsed->handle);
}

// The handle written into the row is taken from the entry's own address, not from the key the book
// files it under, so the row's prefix and its record agree.
MailResult<TableRow> key_row(const proto::ContactKeyEntry& entry, const CommittedPayloads* known) {
  const auto handle = handle_of(entry.address.view());
  if (!handle) return std::unexpected(MailStoreError::malformed(tables::kContactKeys.word));
  return book_row(entry.address.view(), *handle, entry, tables::kContactKeys.word, known);
}

MailResult<BookRows> encode_book_rows(const ContactKeyBook& keys, const ContactsState& state,
                                      const CommittedContactRows* known) {
  // An invalid cache counts as no cache: every row is then encoded in full and none is marked
  // unchanged.
  const bool use_known = known != nullptr && known->valid;
  BookRows rows;
  rows.keys.reserve(keys.size());
  for (const auto& [handle, entry] : keys) {
    auto row = key_row(entry, use_known ? &known->keys : nullptr);
    if (!row) return std::unexpected(std::move(row.error()));
    rows.keys.push_back(std::move(*row));
  }
  rows.contacts.reserve(state.contacts.size());
  for (const auto& [address, record] : state.contacts) {
    auto row = book_row(address, address, record, kContactsWriteWord,
                        use_known ? &known->contacts : nullptr);
    if (!row) return std::unexpected(std::move(row.error()));
    rows.contacts.push_back(std::move(*row));
  }
  // The book is a single row, encoded without a look at the cache; whether it differs is decided
  // later by comparing bytes.
  auto book = proto::encode_contact_book(state.book);
  if (!book) return std::unexpected(MailStoreError::malformed(kContactsWriteWord));
  rows.book = std::move(*book);
  return rows;
}

// Nothing differs from what was last committed: every row unchanged, none removed, the book
// equal.
bool nothing_changed(const BookRows& rows, const CommittedContactRows& known) {
  const auto unchanged = [](const std::vector<TableRow>& r) {
    return std::ranges::all_of(r, [](const TableRow& row) { return row.unchanged; });
  };
  // The size tests find removals, which the row flags cannot show. With a, b and c committed and
  // only a and b left, both rows are unchanged, but 2 is not 3, so the save must run to delete c.
  // Without a committed book row the answer is no, so that the book gets written.
  return known.valid && known.has_book && unchanged(rows.keys) && unchanged(rows.contacts) &&
         rows.keys.size() == known.keys.size() && rows.contacts.size() == known.contacts.size() &&
         std::ranges::equal(rows.book, known.book);
}

// What is committed once the save's transaction is: unchanged rows keep their bytes (moved out
// of `known`), the others take the new ones.
CommittedPayloads committed_after(std::vector<TableRow>& rows, CommittedPayloads& known) {
  CommittedPayloads out;
  for (TableRow& r : rows) {
    proto::WipedBytes bytes;
    if (r.unchanged) {
      // `at` finds the id: a row is marked unchanged only after it was found in this same cache.
      bytes = std::move(known.at(r.row_id));
    } else {
      bytes = std::move(r.payload);
    }
    // The end is just a hint for the insertion. Rows come in handle or address order, not by row
    // id, and the map sorts them all the same.
    out.emplace_hint(out.end(), r.row_id, std::move(bytes));
  }
  return out;
}

// The transaction of a save: both tables, the book row when its bytes differ, and the items of
// the rows that went, deleted with them.
MailResult<void> contact_book_txn(store::Store& store, const BookRows& rows,
                                  const store::ItemId& mail_state_item,
                                  std::vector<store::ItemId>& removed,
                                  const CommittedContactRows* known) {
  // Has to come out as it did in `encode_book_rows` for the same cache: rows marked unchanged
  // carry no payload, and without the cache `replace_table_rows` would compare and write that
  // empty payload.
  const bool use_known = known != nullptr && known->valid;
  return mail_store_transaction(store, [&](store::StoreTxn& txn) -> MailResult<void> {
    // Starts the list afresh on each run of the body, so ids from an earlier run are never mixed
    // in.
    removed.clear();
    if (auto r = replace_table_rows(txn, tables::kContactKeys.name, rows.keys, removed,
                                    use_known ? &known->keys : nullptr);
        !r) {
      return r;
    }
    // Appends to the same list as the keys table, so the items of both tables are deleted together
    // at the end.
    if (auto r = replace_table_rows(txn, tables::kContact.name, rows.contacts, removed,
                                    use_known ? &known->contacts : nullptr);
        !r) {
      return r;
    }
    bool book_same = false;
    // With a valid cache the comparison needs no read; a cache that saw no book row makes the book
    // count as different, and it is written. Without the cache the stored row is read within this
    // transaction.
    if (use_known) {
      book_same = known->has_book && std::ranges::equal(known->book, rows.book);
    } else {
      auto stored = lift(store::txn_get_row(txn, tables::kMailStateBook.name, kContactBookRow));
      if (!stored) return std::unexpected(std::move(stored.error()));
      book_same = stored->has_value() && std::ranges::equal((*stored)->payload, rows.book);
    }
    if (!book_same) {
      if (auto r = put_mail_state_row(txn, mail_state_item, kContactBookRow, rows.book); !r) {
        return r;
      }
    }
    // Runs after both tables are done, when the rows that named these items have been deleted. A
    // failure here fails the whole transaction, the row changes included.
    for (const auto& item : removed) {
      if (auto r = lift(store::txn_delete_item(txn, item)); !r) return r;
    }
    return {};
  });
}

}  // namespace

// Writes the handle of the entry's address ahead of the record. An address that is not canonical
// and a record that does not encode give the same Malformed error with the key table's word.
MailResult<proto::WipedBytes> encode_contact_keys_row(const proto::ContactKeyEntry& entry) {
  // A row the next load would refuse is never written.
  const auto handle = handle_of(entry.address.view());
  if (!handle) return std::unexpected(MailStoreError::malformed(tables::kContactKeys.word));
  auto row = encode_contact_key_record(*handle, entry);
  if (!row) return std::unexpected(MailStoreError::malformed(tables::kContactKeys.word));
  return std::move(*row);
}

MailResult<proto::ContactKeyEntry> decode_contact_keys_row(proto::ByteView payload) {
  auto row = decode_contact_key_record(payload);
  if (!row) return std::unexpected(MailStoreError::malformed(tables::kContactKeys.word));
  // Only the entry is passed on; the prefix text is dropped, since a caller can get the handle
  // from the entry's address.
  return std::move(row->second);
}

MailResult<proto::WipedBytes> encode_contact_row(std::string_view address,
                                                 const proto::ContactRecord& record) {
  // With no cache given, the row cannot come back unchanged, so its payload is always filled in
  // here.
  auto row = book_row(address, address, record, kContactsWriteWord, nullptr);
  if (!row) return std::unexpected(std::move(row.error()));
  return std::move(row->payload);
}

MailResult<std::pair<std::string, proto::ContactRecord>> decode_contact_row(
    proto::ByteView payload) {
  return decode_prefixed<proto::ContactRecord>(payload, tables::kContact.word);
}

// Only reads and copies: nothing is decoded or checked here, which leaves that work to
// `decode_contact_book_rows`, a function that needs no store.
MailResult<ContactBookRows> read_contact_book_rows(store::Store& store) {
  ContactBookRows out;
  const auto read_table = [&](std::string_view table, auto& rows) -> MailResult<void> {
    auto listed = store::store_list_rows(store, table,
                                         [&](const store::RowId& id, const store::ItemId&,
                                             proto::ByteView payload) -> store::StoreResult<void> {
                                           rows.emplace_back(id, copy_of(payload));
                                           return {};
                                         });
    if (!listed) return std::unexpected(MailStoreError(std::move(listed.error())));
    return {};
  };
  if (auto r = read_table(tables::kContactKeys.name, out.keys); !r) {
    return std::unexpected(std::move(r.error()));
  }
  if (auto r = read_table(tables::kContact.name, out.contacts); !r) {
    return std::unexpected(std::move(r.error()));
  }
  auto book = lift(store::store_get_row(store, tables::kMailStateBook.name, kContactBookRow));
  if (!book) return std::unexpected(std::move(book.error()));
  // A store without a book row is no error: `out.book` stays empty, and decoding then leaves the
  // book at its default value.
  if (book->has_value()) out.book = copy_of((*book)->payload);
  return out;
}

// Takes the rows by value so that their payloads can move into the cache instead of being copied.
// `committed` may be null; it is assigned only after every row has decoded, so a failed load
// leaves the caller's cache as it was.
MailResult<LoadedContactBook> decode_contact_book_rows(ContactBookRows rows,
                                                       CommittedContactRows* committed) {
  LoadedContactBook out;
  CommittedContactRows seen;
  const auto malformed_keys = [] {
    return std::unexpected(MailStoreError::malformed(tables::kContactKeys.word));
  };
  for (auto& [id, payload] : rows.keys) {
    auto entry = decode_contact_keys_row(payload);
    // The id must be the one derived from the address inside the payload. A row filed under
    // another id is refused, since later saves find rows by the derived id.
    if (!entry || contact_row_id(entry->address.view()) != id) return malformed_keys();
    auto address = proto::parse_canonical_user_address(entry->address.view());
    if (!address) return malformed_keys();
    // Handles are unique in the directory: two rows for one handle are not a book we wrote.
    if (!out.keys.emplace(std::move(address->handle), std::move(*entry)).second) {
      return malformed_keys();
    }
    // Moved only now that the decoding is done; the cache keeps the exact stored bytes, which
    // `same_prefixed` later compares with.
    if (committed != nullptr) seen.keys.emplace_hint(seen.keys.end(), id, std::move(payload));
  }
  for (auto& [id, payload] : rows.contacts) {
    auto row = decode_contact_row(payload);
    if (!row || contact_row_id(row->first) != id) {
      return std::unexpected(MailStoreError::malformed(tables::kContact.word));
    }
    out.state.contacts.emplace(std::move(row->first), std::move(row->second));
    if (committed != nullptr) {
      seen.contacts.emplace_hint(seen.contacts.end(), id, std::move(payload));
    }
  }
  // When the row is missing, `has_book` stays false, and the next save with this cache writes the
  // book even if nothing else has changed.
  if (rows.book) {
    auto decoded = proto::decode_contact_book(*rows.book);
    if (!decoded) return std::unexpected(MailStoreError::malformed(tables::kMailStateBook.word));
    out.state.book = std::move(*decoded);
    seen.book = std::move(*rows.book);
    seen.has_book = true;
  }
  if (committed != nullptr) {
    seen.valid = true;
    *committed = std::move(seen);
  }
  return out;
}

MailResult<LoadedContactBook> load_contact_book(store::Store& store,
                                                CommittedContactRows* committed) {
  auto rows = read_contact_book_rows(store);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return decode_contact_book_rows(std::move(*rows), committed);
}

// `committed` may be null, and then each row is compared with a read inside the transaction.
// Encoding comes before the transaction, so a record that cannot be encoded ends the save before
// either contact table is touched, and the cache stays valid.
MailResult<void> save_contact_book(store::Store& store, const ContactKeyBook& keys,
                                   const ContactsState& state, CommittedContactRows* committed) {
  auto item = load_mail_state(store);
  if (!item) return std::unexpected(std::move(item.error()));
  auto rows = encode_book_rows(keys, state, committed);
  if (!rows) return std::unexpected(std::move(rows.error()));
  // Nothing differs from what was last committed: no transaction at all.
  if (committed != nullptr && nothing_changed(*rows, *committed)) return {};

  std::vector<store::ItemId> removed;
  if (auto r = contact_book_txn(store, *rows, *item, removed, committed); !r) {
    // What was committed before is unknown now: compare by reading at the next save.
    if (committed != nullptr) committed->clear();
    return r;
  }
  if (committed != nullptr) {
    // Built after the commit, because `committed_after` moves payloads out of the old cache. Doing
    // it earlier would leave a half-emptied cache behind a failed transaction. If the old cache
    // was not valid, no row is marked unchanged and all bytes come from the new rows.
    CommittedContactRows next;
    next.valid = true;
    next.has_book = true;
    next.keys = committed_after(rows->keys, committed->keys);
    next.contacts = committed_after(rows->contacts, committed->contacts);
    next.book = std::move(rows->book);
    *committed = std::move(next);
  }
  // The rows and their items are gone; the maintenance only returns their space.
  if (!removed.empty()) (void)store::run_store_maintenance(store);
  return {};
}

// Makes the table hold exactly `rows`. With A, B and C stored and B, C and D wanted, A is deleted
// and its item added to `removed`, B and C are updated if their bytes differ, and D gets a new
// item and is inserted. A given `known` is taken as the table's content in place of reads, so it
// must match what is stored. Deleting the removed items is left to the caller.
MailResult<void> replace_table_rows(store::StoreTxn& txn, std::string_view table,
                                    std::span<const TableRow> rows,
                                    std::vector<store::ItemId>& removed,
                                    const CommittedPayloads* known) {
  std::set<store::RowId> wanted;
  for (const auto& r : rows) wanted.insert(r.row_id);

  std::vector<store::RowId> stored_ids;
  if (known != nullptr) {
    for (const auto& [id, payload] : *known) stored_ids.push_back(id);
  } else {
    auto ids = lift(store::txn_list_row_ids(txn, table));
    if (!ids) return std::unexpected(std::move(ids.error()));
    stored_ids = std::move(*ids);
  }
  for (const auto& id : stored_ids) {
    if (wanted.contains(id)) continue;
    auto row = lift(store::txn_get_row(txn, table, id));
    if (!row) return std::unexpected(std::move(row.error()));
    // An id from the list whose row is not there counts as already gone: nothing to delete and no
    // item to report.
    if (!row->has_value()) continue;
    // The item id is known only through the row, so it is read and noted before the row is
    // deleted.
    removed.push_back((*row)->item);
    if (auto d = lift(store::txn_delete_row(txn, table, id)); !d) {
      return std::unexpected(std::move(d.error()));
    }
  }

  for (const auto& r : rows) {
    if (known != nullptr) {
      const auto it = known->find(r.row_id);
      if (it != known->end()) {
        // Must come before the update: an unchanged row has an empty payload, which would
        // overwrite the stored one.
        if (r.unchanged) continue;
        // An update passes no item, unlike the insert below; new items are created just for rows
        // that did not exist.
        if (auto u = lift(store::txn_update_row(txn, table, r.row_id, r.payload)); !u) return u;
        continue;
      }
    } else {
      auto row = lift(store::txn_get_row(txn, table, r.row_id));
      if (!row) return std::unexpected(std::move(row.error()));
      if (row->has_value()) {
        // Equal bytes mean equal records, so the write is skipped; this is the cacheless
        // counterpart of the unchanged flag.
        if (std::ranges::equal((*row)->payload, r.payload)) continue;
        if (auto u = lift(store::txn_update_row(txn, table, r.row_id, r.payload)); !u) return u;
        continue;
      }
    }
    // Reached by rows that are in neither the cache nor, without one, the table. The item is
    // created first because the insert needs its id.
    auto item = lift(store::txn_create_item(txn));
    if (!item) return std::unexpected(std::move(item.error()));
    if (auto i = lift(store::txn_insert_row(txn, table, r.row_id, *item, r.payload)); !i) return i;
  }
  return {};
}

// Inserts or replaces a single row under the mail state's item, which the caller passes in; the
// contact book row and the own-seen row both go through here and create no item of their own.
MailResult<void> put_mail_state_row(store::StoreTxn& txn, const store::ItemId& item,
                                    const store::RowId& row_id, proto::ByteView payload) {
  return upsert_mail_row(txn, tables::kMailStateBook.name, row_id, item, payload);
}

MailResult<OwnSeenMap> read_own_seen(store::Store& store) {
  auto record = detail::get_stored<proto::OwnSeenRecord>(
      store, tables::kMailStateOwnSeen.name, kOwnSeenRow, tables::kMailStateOwnSeen.word);
  if (!record) return std::unexpected(std::move(record.error()));
  OwnSeenMap out;
  // No stored record yet is a normal state and gives an empty map; a failed read is an error.
  if (!record->has_value()) return out;
  for (const auto& e : (*record)->entries.items()) {
    out[e.id] = OwnSeen{e.stamps.items(), e.seen};
  }
  return out;
}

namespace {

// The newest stamps first (time, then counter; the smaller device id at a tie), cut to the bound,
// then in device-id order.
std::vector<proto::OwnSeenStamp> cut_stamps(std::vector<proto::OwnSeenStamp> stamps) {
  // A list within the bound goes back in the order it came in; the sorting below is for lists that
  // must be cut.
  if (stamps.size() <= proto::kOwnSeenMaxStamps) return stamps;
  // Time decides before the counter: (time 5, counter 2) comes before (5, 1), and both before (3,
  // 9). With room for two, the stamp of time 3 is dropped despite its higher counter.
  std::ranges::sort(stamps, [](const auto& a, const auto& b) {
    if (a.time != b.time) return a.time > b.time;
    if (a.counter != b.counter) return a.counter > b.counter;
    return a.device < b.device;
  });
  stamps.resize(proto::kOwnSeenMaxStamps);
  // Being stable, this keeps several stamps of one device in the newest-first order of the sort
  // above.
  std::ranges::stable_sort(stamps,
                           [](const auto& a, const auto& b) { return a.device < b.device; });
  return stamps;
}

}  // namespace

// Applies both bounds, stamps per entry and entries per record, before encoding, so a map that has
// grown too large is cut instead of refused. The stored record is replaced as a whole; entries
// missing from `map` do not survive.
MailResult<void> save_own_seen(store::Store& store, const OwnSeenMap& map) {
  const auto malformed = [] {
    return std::unexpected(MailStoreError::malformed(tables::kMailStateOwnSeen.word));
  };
  std::vector<proto::OwnSeenEntry> entries;
  entries.reserve(map.size());
  for (const auto& [id, value] : map) {
    auto stamps = decltype(proto::OwnSeenEntry::stamps)::from(cut_stamps(value.stamps));
    if (!stamps) return malformed();
    entries.push_back({id, std::move(*stamps), value.seen});
  }
  if (entries.size() >= 2) {
    // Highest `seen` first, so the cut drops the entries with the lowest values. The id breaks
    // ties, which makes the choice depend on the content alone and not on the map's order. With
    // seen values 9, 7 and 7 and room for two, the 9 stays along with the 7 of the smaller id.
    std::ranges::sort(entries, [](const auto& a, const auto& b) {
      if (a.seen != b.seen) return a.seen > b.seen;
      return a.id < b.id;
    });
    if (entries.size() > proto::kOwnSeenMaxEntries) entries.resize(proto::kOwnSeenMaxEntries);
    // Back to id order once the cut is made, so the written list does not reflect how the entries
    // were ranked.
    std::ranges::sort(entries, [](const auto& a, const auto& b) { return a.id < b.id; });
  }
  auto list = decltype(proto::OwnSeenRecord::entries)::from(std::move(entries));
  if (!list) return malformed();
  auto payload =
      detail::encode_stored(proto::OwnSeenRecord{std::move(*list)}, tables::kMailStateOwnSeen.word);
  if (!payload) return std::unexpected(std::move(payload.error()));
  // The state item is asked for after the encoding has succeeded; a malformed record returns
  // before the store is used.
  auto item = load_mail_state(store);
  if (!item) return std::unexpected(std::move(item.error()));
  return own_seen_txn(store, *item, *payload);
}

MailResult<void> own_seen_txn(store::Store& store, const store::ItemId& item,
                              proto::ByteView payload) {
  return mail_store_transaction(store, [&](store::StoreTxn& txn) -> MailResult<void> {
    return put_mail_state_row(txn, item, kOwnSeenRow, payload);
  });
}

// Collects through a set, so an address open in several outbox entries is listed once, and the
// result is in sorted order.
std::vector<std::string> open_fanout_recipients(const OutboxMap& outbox) {
  std::set<std::string> out;
  for (const auto& [id, entry] : outbox) {
    for (std::size_t i = 0; i < entry.recipients.size(); ++i) {
      if (fanout_open(entry, i)) out.emplace(entry.recipients[i].address.view());
    }
  }
  return {out.begin(), out.end()};
}

// The job owns the map: it is moved into the body, so the caller's copy may change or go away
// while the job waits to run.
rt::awaitable<StoreJobResult<void>> save_own_seen_job(StoreJobContext ctx, OwnSeenMap map) {
  auto body = [map = std::move(map)](MailState&, store::Store& store,
                                     const StoreJobEnv&) -> std::expected<void, DeliveryError> {
    if (auto r = save_own_seen(store, map); !r)
      return std::unexpected(detail::job_error(r.error()));
    return {};
  };
  co_return co_await run_store_job(std::move(ctx), std::move(body));
}

// Saves the shared book first, then removes what no longer belongs to it: sessions of peers
// outside `keep`, then outbox devices judged by `devices_by_address`. The answer is the addresses
// that still have an open fanout after that. The first failing step ends the job, and later steps
// do not run.
rt::awaitable<StoreJobResult<std::vector<std::string>>> save_contact_book_job(
    StoreJobContext ctx, std::shared_ptr<SharedContacts> contacts, std::set<proto::DeviceId> keep,
    DevicesByAddress devices_by_address) {
  auto body = [contacts = std::move(contacts), keep = std::move(keep),
               devices = std::move(devices_by_address)](
                  MailState& state, store::Store& store,
                  const StoreJobEnv&) -> std::expected<std::vector<std::string>, DeliveryError> {
    {
      // Both values are held for the whole save, so keys and contacts are written from one state;
      // the block ends before the session and outbox work, which does not need them.
      const auto keys = contacts->keys.read_blocking();
      const auto book = contacts->state.read_blocking();
      if (auto r = save_contact_book(store, *keys, *book, &contacts->committed); !r) {
        return std::unexpected(detail::job_error(std::move(r.error())));
      }
    }
    // The job's recording stages the saved book for the account's other devices.
    mark_contacts_dirty(state);
    auto peers = list_session_peers(store);
    if (!peers) return std::unexpected(DeliveryError::storage(std::move(peers.error())));
    for (const auto& peer : *peers) {
      if (keep.contains(peer)) continue;
      if (auto d = delete_peer_sessions(store, peer); !d) {
        return std::unexpected(DeliveryError::storage(std::move(d.error())));
      }
    }
    if (auto p = prune_outbox_devices(state.outbox, store, devices); !p) {
      return std::unexpected(DeliveryError::mail(std::move(p.error())));
    }
    // Read after the pruning, so recipients whose fanout the pruning closed are not reported.
    return open_fanout_recipients(state.outbox);
  };
  co_return co_await run_store_job(std::move(ctx), std::move(body));
}

}  // namespace vantrel::mail
