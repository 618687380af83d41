// The contact book over a real store: round trips, saves that write only what differs (and
// nothing at all when nothing changed), removal in one transaction, the load's refusals, and the
// own-seen row's bounds.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>

#include "support/contact_builders.hpp"
#include "support/job_fixture.hpp"
#include "support/mail_fixture.hpp"
#include "vantrel/mail/store/contact_book.hpp"
#include "vantrel/mail/store/mail_state.hpp"

namespace vantrel::mail {
namespace {

using namespace testing;

// Saves and loads contact books on a real store and measures what each save really wrote, by
// SQLite's change counter, the size of the write-ahead log and the store's item count. A save may
// be given the payloads of the last committed rows, which it keeps up to date for the next save; a
// load can fill the same structure. Tests of refusals write rows directly, past the save, and
// expect the load to name the bad part. The job test at the end runs the save through the job
// queue, together with the outbox and the stored sessions.
class ContactBookTest : public MailStoreTest {
 protected:
  // SQLite counts the rows inserted, updated and deleted since the connection was opened, so only
  // differences taken on the same connection mean anything.
  std::int64_t changes() { return sqlite3_total_changes64(st().connection.handle()); }
  std::uintmax_t wal_size() {
    // With an error code the size query does not throw, and a log file that does not exist yet
    // counts as 0 bytes.
    std::error_code ec;
    const auto n = std::filesystem::file_size(db_path().string() + "-wal", ec);
    return ec ? 0 : n;
  }
  void save(const LoadedContactBook& b, CommittedContactRows* d = nullptr) {
    auto r = save_contact_book(st(), b.keys, b.state, d);
    ASSERT_TRUE(r) << describe(r.error());
  }
  LoadedContactBook load(CommittedContactRows* d = nullptr) {
    auto r = load_contact_book(st(), d);
    if (!r) store::testing::fail_current_test("load: " + describe(r.error()));
    return std::move(*r);
  }
  // If the load succeeds against expectation, the test has already failed and a default error is
  // returned, so error() is not called on a result that holds a value.
  MailStoreError load_error() {
    auto r = load_contact_book(st());
    EXPECT_FALSE(r.has_value());
    return r ? MailStoreError{} : r.error();
  }
};

TEST_F(ContactBookTest, SavedBookLoadsBackAndSurvivesReopening) {
  const auto book = contact_book_of(5);
  save(book);
  // Closing and opening again makes the load read from the database file, not from anything the
  // first store object held.
  close();
  open();
  const auto loaded = load();
  EXPECT_EQ(loaded.keys, book.keys);
  EXPECT_EQ(loaded.state, book.state);
}

TEST_F(ContactBookTest, NoRowsLoadAsAnEmptyState) {
  const auto loaded = load();
  EXPECT_TRUE(loaded.keys.empty());
  EXPECT_EQ(loaded.state, ContactsState{});
  // The empty book's bytes: the format and seven empty fields (the strangers' carried count 0).
  auto bytes = proto::encode_contact_book({});
  ASSERT_TRUE(bytes);
  EXPECT_EQ(Bytes(bytes->begin(), bytes->end()), (Bytes{5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

// With and without the kept committed payloads, a save without a change writes nothing.
TEST_F(ContactBookTest, SecondSaveWithoutChangeWritesNothing) {
  auto book = contact_book_of(20);
  CommittedContactRows committed;
  // The first save writes every row and fills committed, which the loop then uses for its first
  // pass.
  save(book, &committed);
  // The list needs one element type, and a bare nullptr has a type of its own, so it is cast to
  // the pointer type.
  for (CommittedContactRows* d : {&committed, static_cast<CommittedContactRows*>(nullptr)}) {
    const auto before = changes();
    const auto wal = wal_size();
    const auto items = st().item_count();
    save(book, d);
    EXPECT_EQ(changes(), before);
    EXPECT_EQ(wal_size(), wal);
    EXPECT_EQ(st().item_count(), items);
  }
  // One changed contact is one row written, also when its old bytes are a prefix of the new ones
  // or the reverse; loading again gives the payloads kept.
  auto& record = book.state.contacts.begin()->second;
  // The changes pile up on one contact, each saved before the next: the flag flips, a secret is
  // put in, and the same secret is taken out again. Each save is therefore compared with the row
  // left by the one before.
  for (const auto& change : std::vector<std::function<void()>>{
           [&] { record.verified ^= true; },
           [&] { record.pair_secret = proto::WipedArray<32>(proto::Digest32{7}); },
           [&] { record.pair_secret.reset(); }}) {
    change();
    const auto before = changes();
    save(book, &committed);
    // Exactly one more row change: neither the other 19 contacts nor the keys row of this one may
    // be written again.
    EXPECT_EQ(changes(), before + 1);
    EXPECT_EQ(load().state, book.state);
  }
  CommittedContactRows fresh;
  EXPECT_EQ(load(&fresh).state, book.state);
  // Payloads read by a load equal those kept through four saves, so either can serve as the base
  // for the next save.
  EXPECT_EQ(fresh.contacts, committed.contacts);
  EXPECT_EQ(fresh.keys, committed.keys);
}

TEST_F(ContactBookTest, RemovingAContactDeletesItsRowsAndItemsInTheSave) {
  for (bool with_committed : {false, true}) {
    SCOPED_TRACE(with_committed);
    // The framework sets the fixture up once per test, so each pass tears it down and sets it up
    // again by hand to start on an empty store.
    TearDown();
    SetUp();
    auto book = contact_book_of(3);
    CommittedContactRows committed;
    CommittedContactRows* d = with_committed ? &committed : nullptr;
    save(book, d);
    const auto items = st().item_count();
    const auto keys_ids = store::store_list_row_ids(st(), tables::kContactKeys.name);
    const auto gone_handle = book.keys.begin()->first;
    // Copied into a string because the address is a view into the entry that the next line erases.
    const auto gone_address = std::string(book.keys.begin()->second.address.view());
    book.keys.erase(gone_handle);
    // Keys are found by handle and contacts by address, so the contact has to be taken out of both
    // maps.
    book.state.contacts.erase(gone_address);
    save(book, d);
    // The contact had a row in each of two tables, each with an item of its own, so two items go.
    EXPECT_EQ(st().item_count(), items - 2);
    const auto after = store::store_list_row_ids(st(), tables::kContactKeys.name);
    ASSERT_TRUE(after && keys_ids);
    EXPECT_EQ(after->size(), keys_ids->size() - 1);
    const auto loaded = load();
    EXPECT_EQ(loaded.keys, book.keys);
    EXPECT_EQ(loaded.state.contacts, book.state.contacts);
  }
}

TEST_F(ContactBookTest, LoadRefusesRowsItDidNotWrite) {
  const std::string good = address_of("alice", 1);
  const auto entry = key_entry(good, 1);
  // Starting from valid rows lets most cases below change one thing, so that the refusal can be
  // traced to it.
  const auto keys_row = *encode_contact_keys_row(entry);
  const auto contact_row = *encode_contact_row(good, contact_record(good, 1));

  // A non-canonical address (an upper-case letter) under the hash of that very text.
  std::string upper = good;
  upper[0] = 'A';
  auto bad_entry = entry;
  bad_entry.address = address_text(upper);
  // Built by hand in the row's layout: the format byte, the handle, then the entry with the
  // upper-case address.
  Bytes bad_keys_row{0x01};
  ASSERT_TRUE(proto::encode_into(bad_keys_row, std::string("Alice")));
  ASSERT_TRUE(proto::encode_into(bad_keys_row, bad_entry));
  // The row is 1, the handle, the entry: another handle in front of alice's entry, another
  // format byte, a byte after the entry.
  Bytes foreign_handle{0x01};
  ASSERT_TRUE(proto::encode_into(foreign_handle, std::string("bob")));
  ASSERT_TRUE(proto::encode_into(foreign_handle, entry));
  Bytes format_two(keys_row.begin(), keys_row.end());
  format_two[0] = 2;
  Bytes extra_byte(keys_row.begin(), keys_row.end());
  extra_byte.push_back(0);

  // The word is the part the load must name in its error, which tells a refused keys row from a
  // refused contact or book row.
  struct Case {
    const char* name;
    std::vector<RowWrite> rows;
    std::string_view word;
  };
  const std::vector<Case> cases = {
      {"non-canonical address",
       {{tables::kContactKeys.name, contact_row_id(upper), bad_keys_row}},
       "keys"},
      {"keys row under another id",
       {{tables::kContactKeys.name, contact_row_id("other"),
         Bytes(keys_row.begin(), keys_row.end())}},
       "keys"},
      {"contact row under another id",
       {{tables::kContact.name, contact_row_id("other"),
         Bytes(contact_row.begin(), contact_row.end())}},
       "contact"},
      {"keys row under a foreign handle",
       {{tables::kContactKeys.name, contact_row_id(good), foreign_handle}},
       "keys"},
      {"keys row of format 2",
       {{tables::kContactKeys.name, contact_row_id(good), format_two}},
       "keys"},
      {"keys row with a byte after it",
       {{tables::kContactKeys.name, contact_row_id(good), extra_byte}},
       "keys"},
      {"keys row without its format byte",
       {{tables::kContactKeys.name, contact_row_id(good),
         Bytes(keys_row.begin() + 1, keys_row.end())}},
       "keys"},
      {"book of format 6", {{tables::kMailStateBook.name, kContactBookRow, Bytes{6}}}, "book"},
      {"book of format 4", {{tables::kMailStateBook.name, kContactBookRow, Bytes{4}}}, "book"},
      {"book with a trailing byte",
       {{tables::kMailStateBook.name, kContactBookRow,
         Bytes{5, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}}},
       "book"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    // Writes the rows as given, without the checks a save makes, so the load is the one that has
    // to refuse them.
    write_rows(c.rows);
    EXPECT_EQ(load_error(), MailStoreError::malformed(c.word));
  }
}

TEST_F(ContactBookTest, SaveRefusesANonCanonicalAddressAndWritesNothing) {
  auto book = contact_book_of(2);
  std::string upper(book.keys.begin()->second.address.view());
  upper[0] = 'C';
  book.keys.begin()->second.address = address_text(upper);
  // Loaded before the count is taken, so nothing this call might write can be mistaken for a write
  // of the save.
  ASSERT_TRUE(load_mail_state(st()));
  const auto before = changes();
  auto r = save_contact_book(st(), book.keys, book.state);
  ASSERT_FALSE(r);
  // The refusal names the same part as the load does for such an address, and the unchanged
  // counter shows that the valid contact was not written either.
  EXPECT_EQ(r.error(), MailStoreError::malformed("keys"));
  EXPECT_EQ(changes(), before);
}

TEST_F(ContactBookTest, OwnSeenKeepsSixtyFourEntriesAndTheirNewestStamps) {
  OwnSeenMap map;
  // Entry 0 is the newest with 1000 and entry 64 the oldest with 936, one entry more than the 64
  // that are kept.
  for (std::uint8_t i = 0; i < 65; ++i) map[id_of(0x10, i)] = OwnSeen{{}, 1000u - i};
  // Entries 63 and 64 tie at the cut: the smaller id stays.
  map[id_of(0x10, 64)].seen = map[id_of(0x10, 63)].seen;
  // 300 stamps in one entry: the 256 newest stay, in device order.
  auto& stamps = map[id_of(0x10, 0)].stamps;
  // Time and counter are chosen so that time * 2 + counter equals i: stamp 7 has time 3 and
  // counter 1. Pairs share a time, so the counter has to decide between them.
  for (std::uint32_t i = 0; i < 300; ++i) {
    proto::OwnSeenStamp s;
    s.device = id_of(0x20, static_cast<std::uint8_t>(i));
    // The cast cuts i to 8 bits, so stamps 0 and 256 would get the same device without the high
    // part in this byte.
    s.device[1] = static_cast<std::uint8_t>(i >> 8);
    s.time = i / 2;
    s.counter = i % 2;
    stamps.push_back(s);
  }
  ASSERT_TRUE(save_own_seen(st(), map));
  auto read = read_own_seen(st());
  ASSERT_TRUE(read) << describe(read.error());
  EXPECT_EQ(read->size(), 64u);
  EXPECT_TRUE(read->contains(id_of(0x10, 63)));
  EXPECT_FALSE(read->contains(id_of(0x10, 64)));
  const auto& kept = read->at(id_of(0x10, 0)).stamps;
  ASSERT_EQ(kept.size(), 256u);
  // The stamps are chosen by age but stored by device, so the order must be restored after the
  // cut.
  EXPECT_TRUE(std::ranges::is_sorted(kept, {}, &proto::OwnSeenStamp::device));
  // Of the numbers 0 to 299, the 256 newest are 44 to 299, and 300 - 256 is that lower end.
  for (const auto& s : kept) EXPECT_GE(s.time * 2 + s.counter, 300u - 256u);

  // One entry or none is stored as given.
  OwnSeenMap one{{id_of(1), OwnSeen{{stamps[3], stamps[1]}, 5}}};
  ASSERT_TRUE(save_own_seen(st(), one));
  // The two stamps come back in the order given, 3 before 1. The map also replaces the earlier one
  // entirely, as none of the 64 entries remain.
  EXPECT_EQ(*read_own_seen(st()), one);
  ASSERT_TRUE(save_own_seen(st(), {}));
  EXPECT_TRUE(read_own_seen(st())->empty());
}

class ContactBookJobTest : public MailJobTest {};

TEST_F(ContactBookJobTest, SaveJobKeepsOnlyTheSessionsOfTheKeepSet) {
  const Id16 kept = id_of(0xA1), dropped = id_of(0xA2);
  // The second pass gives an empty keep set, which means that no session stays, not that there is
  // no limit.
  for (bool empty_keep : {false, true}) {
    SCOPED_TRACE(empty_keep);
    TearDown();
    SetUp();
    for (const auto& d : {kept, dropped}) {
      write_rows({{tables::kSession.name, d, Bytes{1}}});
      write_rows({{tables::kSessionRx.name, d, Bytes{1}}});
    }
    // The session rows are written directly before the jobs start; from here on the test reaches
    // the state and the store through with_state and with_store.
    start_jobs();
    auto contacts = std::make_shared<SharedContacts>();
    auto book = contact_book_of(3);
    *contacts->keys.write_blocking() = book.keys;
    *contacts->state.write_blocking() = book.state;
    // One message delivered to a recipient whose other devices are still to be served.
    with_state([&](MailState& s) {
      OutboxEntry e;
      e.record.message_id = id_of(0x0B);
      e.record.content_key = proto::ContentKey{};
      proto::OutboxRecipient r;
      r.address = *decltype(r.address)::from(std::string("r.x"));
      r.status = proto::RecipientDelivered{5};
      e.recipients = {r};
      e.reaches.resize(1);
      // std::move is only a cast here, so the id is still intact when it is read as the key, and
      // the entry is emptied by the assignment after that.
      s.outbox[e.record.message_id] = std::move(e);
    });
    std::set<proto::DeviceId> keep;
    if (!empty_keep) keep.insert(kept);
    // The job gets the shared book, the devices whose sessions stay, and the address r.x with an
    // empty set beside it.
    auto r = await(save_contact_book_job(ctx_, contacts, keep, {{"r.x", {}}}));
    ASSERT_TRUE(r.outcome) << delivery_error_name(r.outcome.error());
    EXPECT_EQ(*r.outcome, std::vector<std::string>{"r.x"});
    // After the job commits, the shared payloads are marked valid, so they match the rows just
    // written.
    EXPECT_TRUE(contacts->committed.valid);
    with_store([&](store::Store& st) {
      auto peers = store::store_list_row_ids(st, tables::kSession.name);
      ASSERT_TRUE(peers);
      // With the keep set filled, one session row is left; with it empty, none, although both
      // devices had one.
      EXPECT_EQ(*peers, empty_keep ? std::vector<store::RowId>{} : std::vector<store::RowId>{kept});
      auto loaded = load_contact_book(st);
      ASSERT_TRUE(loaded);
      EXPECT_EQ(loaded->keys, book.keys);
    });
  }
}

}  // namespace
}  // namespace vantrel::mail
