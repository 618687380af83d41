/*
 * Checks which sync changes come out when the contact book and the abuse reports are compared with
 * the log. A test plants ops of another device or edits the shared book, records, and looks at the
 * changes returned. Only differences from the log may appear, so a second recording with nothing
 * edited has to be empty. Contacts are compared only while contacts_dirty is set, which the
 * fixture's helper does before each recording.
 */
#include "vantrel/mail/sync/contact_sync.hpp"

#include <gtest/gtest.h>

#include <variant>

#include "support/contact_builders.hpp"
#include "support/sync_fixture.hpp"
#include "vantrel/proto/text/id_text.hpp"

namespace vantrel::mail {
namespace {

using testing::changes_of;
using testing::id_of;
using testing::path_key_of;
namespace change = sync::change;

// An empty optional makes an op without a value, which is how a key is removed; that differs from
// a value of zero bytes.
sync::SyncChange path_change(std::string_view key, std::optional<proto::Bytes> value) {
  std::optional<sync::SyncValue> v;
  if (value) v = sync::sync_value_bytes(*value).value();
  return change::PathValue{sync::SyncText::copy(key).value(), std::move(v)};
}

// Gives empty bytes both for an absent value and for one of zero length, so a test for a removal
// must ask has_value() itself.
proto::Bytes value_of(const sync::SyncChange& c) {
  const auto& v = std::get<change::PathValue>(c).value;
  return v ? proto::Bytes(v->view().begin(), v->view().end()) : proto::Bytes{};
}

class SyncContactListsTest : public testing::SyncedMailTest {
 protected:
  void from_other_device(sync::SyncChange c) {
    // Static, so that ops sharing the same device id and time still differ by their counter.
    static std::uint32_t counter = 0;
    auto op = std::make_shared<sync::SyncOp>();
    op->body =
        sync::sync_op_new(id_of(0xEE, 0xEE), testing::kSyncNow + 100, counter++, std::move(c));
    sync::sync_apply_op(log(), op);
  }
  std::vector<sync::SyncChange> record_contacts_now(std::uint64_t now = testing::kSyncNow) {
    // Recording clears the flag again, so it has to be set before every call that should look at
    // the contacts.
    ctx().contacts_dirty = true;
    return record(now);
  }
  // The write lock is held while f runs, so f must not take the state's lock again.
  template <class F>
  void edit_book(F&& f) {
    auto guard = contacts->state.write_blocking();
    f(guard->book);
  }
};

TEST_F(SyncContactListsTest, ListsAgainstTheirKeys) {
  const std::string blocked = "contacts/blocked/bob@example.org";
  const std::string unblocked = "contacts/blocked/carol@example.org";
  const std::string deleted = "contacts/deleted/dan@example.org";
  // Three ways for key and list to disagree: bob is blocked but his key holds 0x02, so 0x01 is
  // written; carol's key says blocked but she is not in the list, so it is removed; dan is in the
  // deleted list but his key has no value, so one is written.
  from_other_device(path_change(blocked, proto::Bytes{0x02}));
  from_other_device(path_change(unblocked, proto::Bytes{0x01}));
  from_other_device(path_change(deleted, std::nullopt));
  edit_book([](proto::ContactBookRecord& b) {
    b.blocked = {"bob@example.org"};
    b.deleted = {{"dan@example.org", 0x0102030405060708ull}};
  });
  auto got = record_contacts_now();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(path_key_of(got[0]), blocked);
  EXPECT_EQ(value_of(got[0]), proto::Bytes{0x01});
  EXPECT_EQ(path_key_of(got[1]), unblocked);
  EXPECT_FALSE(std::get<change::PathValue>(got[1]).value.has_value());
  EXPECT_EQ(path_key_of(got[2]), deleted);
  // The number is written as eight bytes with the highest first.
  EXPECT_EQ(value_of(got[2]), (proto::Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_TRUE(record_contacts_now().empty());
  // Without the flag nothing is compared.
  edit_book([](proto::ContactBookRecord& b) { b.blocked.clear(); });
  EXPECT_TRUE(record().empty());
}

TEST_F(SyncContactListsTest, StrangersWriteTheLowestSixtyFour) {
  std::set<Id16> ids;
  // Goes in from 0xF0 down to 0xAB, and the set sorts the ids. Of these 70 the lowest 64 are
  // expected, so six are left out, whatever the order of insertion.
  for (std::uint8_t i = 0; i < 70; ++i) ids.insert(id_of(0xF0 - i, i));
  edit_book([&](proto::ContactBookRecord& b) {
    b.strangers.day = 42;
    b.strangers.own = ids;
  });
  auto got = record_contacts_now();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(path_key_of(got[0]), "contacts/strangers/" + proto::id16_to_hex(own));
  auto rec = decode_strangers_record(value_of(got[0]));
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->day, 42u);
  EXPECT_EQ(rec->ids.items(), std::vector<Id16>(ids.begin(), std::next(ids.begin(), 64)));
}

TEST_F(SyncContactListsTest, LongAddressIsOversize) {
  proto::ContactBookRecord book;
  // The prefix contacts/blocked/ takes 17 characters, so 111 more give a key of 128, which still
  // fits; with 112 the key has 129 and is refused.
  book.blocked = {std::string(111, 'a')};
  SyncChangeList changes;
  EXPECT_TRUE(stage_contact_lists(log(), book, own, changes).has_value());
  book.blocked = {std::string(112, 'a')};
  auto r = stage_contact_lists(log(), book, own, changes);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, sync::SyncError::Kind::Oversize);
}

TEST_F(SyncContactListsTest, AbuseReportsPublishAboveNineAndOneEmptyListAfter) {
  ctx().abuse = std::make_shared<SharedAbuseState>();
  const std::string key = "abuse/sent/" + proto::id16_to_hex(own);
  const std::uint64_t t0 = testing::kSyncNow + 1000;
  for (std::uint64_t i = 0; i < 10; ++i) {
    {
      // The inner block releases the lock before record() runs, which reads the same state.
      std::lock_guard g(ctx().abuse->lock);
      ctx().abuse->state.note_report(t0 + i);
    }
    auto got = record(t0 + i);
    if (i < 9) {
      EXPECT_TRUE(got.empty()) << i;
    } else {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(path_key_of(got[0]), key);
      EXPECT_EQ(decode_abuse_record(value_of(got[0]))->times.size(), 10u);
    }
  }
  // The first report ages out: nine remain, one empty list, then nothing.
  auto aged = record(t0 + 60);
  ASSERT_EQ(aged.size(), 1u);
  EXPECT_EQ(decode_abuse_record(value_of(aged[0]))->times.size(), 0u);
  EXPECT_TRUE(record(t0 + 61).empty());
  // Nine reports never published publish nothing, even as they age out.
  AbuseReportState fresh;
  // Nine reports are one short of publishing. At t0 + 30 all are still held and at t0 + 100 all
  // have aged out, but with no earlier publication there is nothing to withdraw.
  for (std::uint64_t i = 0; i < 9; ++i) fresh.note_report(t0 + i);
  fresh.prune(t0 + 30);
  EXPECT_FALSE(fresh.take_publication().has_value());
  fresh.prune(t0 + 100);
  EXPECT_FALSE(fresh.take_publication().has_value());
}

TEST_F(SyncContactListsTest, ContactRowsAreRecordedOnceAndRemovedWithAnAbsentValue) {
  LoadedContactBook loaded = testing::contact_book_of(2);
  const std::string address = loaded.state.contacts.begin()->first;
  const std::string handle = loaded.keys.begin()->first;
  *contacts->keys.write_blocking() = loaded.keys;
  contacts->state.write_blocking()->contacts = loaded.state.contacts;
  auto got = record_contacts_now();
  auto entries = changes_of<change::ContactEntry>(got);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].key.view(), address);
  auto row = decode_contact_row(entries[0].value->view());
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->first, address);
  auto keys = changes_of<change::ContactKeysEntry>(got);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].key.view(), handle);
  EXPECT_EQ(decode_contact_keys_row(keys[0].value->view()).value(), loaded.keys.begin()->second);
  EXPECT_TRUE(record_contacts_now().empty());

  // Keys and contacts are separate maps with separate sync keys, so each erase yields its own
  // change, the contact's first.
  contacts->keys.write_blocking()->erase(handle);
  contacts->state.write_blocking()->contacts.erase(address);
  auto gone = record_contacts_now();
  ASSERT_EQ(gone.size(), 2u);
  EXPECT_EQ(std::get<change::ContactEntry>(gone[0]), (change::ContactEntry{entries[0].key, {}}));
  EXPECT_EQ(std::get<change::ContactKeysEntry>(gone[1]),
            (change::ContactKeysEntry{keys[0].key, {}}));
}

}  // namespace
}  // namespace vantrel::mail
