/*
 * Checks how values in a sync log become local state: folder and label trees, mail items,
 * retention rules, delivery records, contacts and abuse lists. The tests fill a log with unsigned
 * ops, hand either its state or a few of its ops to the function under test, and then inspect what
 * changed locally. Several functions return whether they changed anything, and that result is
 * checked as closely as the data. Undecodable, incomplete or unmatched values are a main concern,
 * since they must leave local state as it was.
 */
#include <gtest/gtest.h>

#include "support/contact_people.hpp"
#include "support/mail_fixture.hpp"
#include "support/replica_fixture.hpp"
#include "vantrel/mail/mailbox/retention_rules.hpp"
#include "vantrel/mail/sync/apply_contacts.hpp"
#include "vantrel/mail/sync/apply_delivery.hpp"
#include "vantrel/mail/sync/key_space.hpp"
#include "vantrel/mail/sync/synced_items.hpp"
#include "vantrel/mail/sync/synced_trees.hpp"

namespace vantrel::mail {
namespace {

using testing::id_of;
using testing::path_op;
namespace change = sync::change;

// Writes two lower-case digits for each byte, high half first, so 0x4F becomes "4f" and a 16-byte
// id becomes 32 characters. The abuse list keys below end in this form.
std::string hex_of(const Id16& id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t b : id) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// A log that takes ops without signatures, as the merge leaves it.
struct Log {
  sync::SyncState state;
  // Ops from one log share their id and time, so the rising counter is what makes a later put on
  // the same key the newer one.
  std::uint32_t counter = 0;
  // Applies the op to the state and also returns it, because some functions take the ops just
  // merged beside the state.
  sync::SyncOpRef put(sync::SyncChange c) {
    auto op = std::make_shared<sync::SyncOp>();
    op->body = sync::sync_op_new(id_of(0xEE, 0xEE), 1'700'000'000, counter++, std::move(c));
    sync::sync_apply_op(state, op);
    return op;
  }
  // Passing no value still puts an op on the key, which is not the same as a key the log has never
  // seen.
  void path(const std::string& key, std::optional<proto::Bytes> value) {
    put(path_op(key, std::move(value)));
  }
};

proto::Bytes folder_value(std::string name, std::optional<std::uint32_t> tag = std::nullopt) {
  // Encoding does not judge the name, so a test can store a blank one and leave its rejection to
  // the reader.
  return encode_synced_folder(SyncedFolder{std::move(name), tag}).value();
}
proto::Bytes label_value(std::string name, std::optional<std::string> color = std::nullopt) {
  return encode_synced_label(SyncedLabel{std::move(name), std::move(color)}).value();
}

TEST(SyncedTrees, NodesFromTheirKeys) {
  Log log;
  log.path("mail/folder/1", folder_value("Deleted anyway"));
  log.path("mail/folder/1/deleted", proto::Bytes{1});
  log.path("mail/folder/2", folder_value("Tagged", 40));    // label 40 exists nowhere
  log.path("mail/folder/3", folder_value("Tagged ok", 5));  // label 5 is synced
  log.path("mail/label/5", label_value("Blue", "#0000ff"));
  log.path("mail/folder/4", folder_value("Odd parent"));
  // These bytes do not decode as a parent. Only the parent is lost: folder 4 keeps its name and
  // stands at the top level.
  log.path("mail/folder/4/parent", proto::Bytes{0xFF, 0xFF});
  log.path("mail/folder/6", folder_value("Child"));
  log.path("mail/folder/6/parent", encode_synced_parent(SyncedParent{3}).value());
  log.path("mail/label/7", label_value("Bad colour", "#00zz00"));
  log.path("mail/folder/8", folder_value("   "));
  // "colour" is no known suffix, so this key says nothing about folder 9 and the local entry of
  // that number remains.
  log.path("mail/folder/9/colour", folder_value("Not a node key"));
  log.path("mail/folder/10", std::nullopt);  // present without a value

  proto::MailboxMeta local;
  // Local entries fill in only the numbers on which the log is silent. Folders 1 and 10 have ops,
  // a deletion and an empty record, so their local versions are dropped, while 9, 11 and label 12
  // are kept.
  local.folders.emplace(1, proto::FolderEntry{"Local one", std::nullopt, std::nullopt});
  local.folders.emplace(9, proto::FolderEntry{"Local nine", std::nullopt, std::nullopt});
  local.folders.emplace(10, proto::FolderEntry{"Local ten", std::nullopt, std::nullopt});
  local.folders.emplace(11, proto::FolderEntry{"Never synced", std::nullopt, 5});
  local.labels.emplace(12, proto::LabelEntry{"Local label", std::nullopt, std::nullopt});

  const SyncedTrees t = read_synced_folders_labels(log.state, local);
  std::vector<std::uint32_t> folders, labels;
  for (const auto& [id, f] : t.folders) folders.push_back(id);
  for (const auto& [id, l] : t.labels) labels.push_back(id);
  // 1 deleted (its local namesake not added back), 8 blank, 10 without a record; 9 stays local.
  EXPECT_EQ(folders, (std::vector<std::uint32_t>{2, 3, 4, 6, 9, 11}));
  EXPECT_EQ(labels, (std::vector<std::uint32_t>{5, 12}));  // 7's colour is no colour
  // A tag is checked against the labels that survive. Label 40 does not exist, so folder 2 stays
  // but loses its tag, while folder 3 keeps its tag for the synced label 5.
  EXPECT_EQ(t.folders.at(2).auto_tag, std::nullopt);
  EXPECT_EQ(t.folders.at(3).auto_tag, 5u);
  EXPECT_EQ(t.folders.at(4).parent, std::nullopt);
  EXPECT_EQ(t.folders.at(4).name, "Odd parent");
  EXPECT_EQ(t.folders.at(6).parent, 3u);
  EXPECT_EQ(t.folders.at(9).name, "Local nine");
  EXPECT_EQ(t.labels.at(5).color, "#0000ff");
}

// Leaves sender, references and other fields at their defaults, so the tests vary only id, origin
// and size.
change::ItemMeta meta_of(const Id16& id, sync::ItemOrigin origin, std::uint64_t size) {
  change::ItemMeta m;
  m.item_id = id;
  m.message_id = id;
  m.date = 1000;
  m.origin = origin;
  m.size = size;
  return m;
}

TEST(SyncedItems, ItemsRebuiltFromTheirKeys) {
  const Id16 orphan = id_of(0x20, 1), local = id_of(0x20, 2), sent = id_of(0x20, 3);
  proto::MailItem held = testing::mail_item(local);
  // Size and labels differ from the values synced below, so that an unwanted overwrite would be
  // visible.
  held.size = 500;
  held.labels = {3, 4};
  Mailbox mailbox = new_mailbox({}, {held});
  Log log;

  // Flag keys without meta or item.
  log.put(change::ItemFlag{orphan, sync::FlagKind::Starred, true});
  // Without a meta there is too little to build an item from, so a flag for an id the mailbox
  // lacks creates nothing.
  EXPECT_FALSE(apply_synced_item_state(mailbox, log.state, orphan));
  EXPECT_EQ(mailbox_find(mailbox, orphan), nullptr);

  // Only the size differs: not rewritten.
  log.put(meta_of(local, sync::ItemOrigin::Received, 999));
  // The log says 999 and the held item 500. The local size wins for an item already held, and
  // leaving the item out of the pending changes avoids a needless write.
  EXPECT_FALSE(apply_synced_item_state(mailbox, log.state, local));
  EXPECT_TRUE(mailbox.pending.changed.empty());

  // An empty labels list clears the labels.
  log.put(change::ItemLabels{local, {}});
  EXPECT_TRUE(apply_synced_item_state(mailbox, log.state, local));
  EXPECT_TRUE(mailbox_find(mailbox, local)->labels.empty());
  EXPECT_EQ(mailbox_find(mailbox, local)->size, 500u);

  // A meta of origin sent: filed in sent, read, no labels.
  log.put(meta_of(sent, sync::ItemOrigin::Sent, 10));
  // The item is not held yet, so it is built from its meta and takes the size from there. With no
  // flag, folder or label ops, the defaults of a sent item fill the rest.
  EXPECT_TRUE(apply_synced_item_state(mailbox, log.state, sent));
  const proto::MailItem* made = mailbox_find(mailbox, sent);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->folder, proto::FolderRef::of(proto::FolderRef::kSent));
  EXPECT_TRUE(made->read);
  EXPECT_TRUE(made->labels.empty());
  EXPECT_EQ(made->size, 10u);
}

TEST(SyncedItems, RetentionRules) {
  RetentionState retention;
  proto::RetentionEntry entry;
  entry.enabled = true;
  const proto::Bytes value = testing::versioned(entry);
  apply_synced_retention_rule(retention, 7, value);
  ASSERT_TRUE(retention.record.rules.contains(7));
  EXPECT_TRUE(retention.record.rules.at(7).enabled);
  apply_synced_retention_rule(retention, 8, proto::Bytes{0x00, 0xFF, 0xFF});  // does not decode
  EXPECT_FALSE(retention.record.rules.contains(8));
  // No value removes the rule, whereas the undecodable value above merely failed to add one.
  apply_synced_retention_rule(retention, 7, std::nullopt);
  EXPECT_FALSE(retention.record.rules.contains(7));
}

class SyncApplyDeliveryTest : public testing::MailStoreTest {};

TEST_F(SyncApplyDeliveryTest, ValuesForMessagesNotHeld) {
  Log log;
  const Id16 message = id_of(0x30, 1);
  Mailbox mailbox = new_mailbox({}, {testing::mail_item(message)});
  OutboxMap outbox;

  // A status for a message (and so an address) the outbox lacks changes nothing.
  std::vector<SyncedStatusEvent> events;
  // The message is in the mailbox but the outbox map is empty, and statuses are matched against
  // the outbox.
  const auto status = log.put(change::RecipientStatus{
      message, sync::SyncText::copy("bob@example.org").value(), id_of(0x31), 5});
  ASSERT_TRUE(apply_recipient_statuses(st(), mailbox, outbox, log.state, {&status, 1}, 10, events));
  EXPECT_TRUE(events.empty());

  // Reach records: a repeated device is ignored, one for a message not held is reported.
  ReachRecord record;
  record.message_id = id_of(0x32, 1);
  record.address = *proto::BoundedString<kReachAddressMax>::copy("bob@example.org");
  record.devices =
      *proto::BoundedList<proto::DeviceId, kReachDevicesMax>::from({id_of(1), id_of(2)});
  // The untouched encoding is kept because the same record is sent again below, after its damaged
  // copy.
  const proto::Bytes good = encode_reach_record(record).value();
  proto::Bytes repeated = good;
  // The two device ids are the last 32 bytes; make the second equal the first.
  std::copy(repeated.end() - 32, repeated.end() - 16, repeated.end() - 16);
  ASSERT_FALSE(decode_reach_record(repeated).has_value());
  // The result object is shared by both calls, so the unknown-message flag has to be still false
  // here for the later check to mean anything. The damaged record is dropped before its message is
  // looked up.
  const auto twice = log.put(path_op(fanout_key(record.message_id, 0), repeated));
  ReachApplied reach;
  apply_reach_values(st(), outbox, log.state, {&twice, 1}, reach);
  EXPECT_FALSE(reach.reach_for_unknown_message);
  const auto unknown = log.put(path_op(fanout_key(record.message_id, 0), good));
  apply_reach_values(st(), outbox, log.state, {&unknown, 1}, reach);
  EXPECT_TRUE(reach.reach_for_unknown_message);
  // Since the message is not in the outbox, the record is reported as unknown and none of its
  // addresses is marked as reached.
  EXPECT_TRUE(reach.addresses.empty());

  // A sent copy of a message already in the mailbox is not filed; one of another message is.
  SentCopyValue copy;
  // An empty copy is enough, because what decides here is whether the mailbox already holds the
  // message id.
  const proto::Bytes copy_bytes = testing::versioned(copy);
  const auto held = log.put(change::SentCopy{message, sync::sync_value_bytes(copy_bytes).value()});
  const auto other =
      log.put(change::SentCopy{id_of(0x33, 1), sync::sync_value_bytes(copy_bytes).value()});
  const std::vector<sync::SyncOpRef> copies{held, other};
  const auto filed = collect_sent_copies(mailbox, outbox, log.state, copies);
  ASSERT_EQ(filed.size(), 1u);
  EXPECT_EQ(filed[0].message_id, id_of(0x33, 1));
}

TEST(SyncApplyContacts, EntriesListsAndAbuse) {
  SharedContacts contacts;
  Log log;
  const proto::DeviceId own = id_of(0x40, 1);
  const auto bob = testing::Person::make("bob");
  const auto carol = testing::Person::make("carol");
  const auto dave = testing::Person::make("dave");
  const auto bob_row = encode_contact_row(bob.text, proto::ContactRecord{}).value();
  const auto carol_row = encode_contact_row(carol.text, proto::ContactRecord{}).value();
  // Without a value the entry is written as a removal of that contact.
  auto entry = [&](std::string_view key, std::optional<proto::ByteView> v) {
    std::optional<sync::SyncValue> value;
    if (v) value = sync::sync_value_bytes(*v).value();
    return log.put(change::ContactEntry{sync::SyncText::copy(key).value(), std::move(value)});
  };
  std::vector<sync::SyncOpRef> ops{
      entry(bob.text, proto::ByteView(bob_row)),
      entry(dave.text, proto::ByteView(carol_row)),  // names another key: not stored
      log.put(path_op("contacts/blocked/" + bob.text, proto::Bytes{1})),
      log.put(path_op("contacts/deleted/" + carol.text, proto::Bytes{1, 2, 3, 4, 5, 6, 7})),
  };
  // The four ops are judged one by one: Bob's entry and block take effect although Dave's entry is
  // refused for naming Carol in its row.
  EXPECT_TRUE(apply_contact_changes(contacts, ops, own));
  {
    // The inner scope ends the read lock before the next apply_contact_changes, which has to
    // modify the same contacts.
    auto state = contacts.state.read_blocking();
    EXPECT_TRUE(state->contacts.contains(bob.text));
    EXPECT_FALSE(state->contacts.contains(dave.text));
    EXPECT_FALSE(state->contacts.contains(carol.text));
    EXPECT_TRUE(state->book.blocked.contains(bob.text));
    // The seven-byte value for Carol is not accepted as a deletion record, so no deletion is noted
    // for her.
    EXPECT_TRUE(state->book.deleted.empty());
  }
  // Removed on another device.
  std::vector<sync::SyncOpRef> removal{entry(bob.text, std::nullopt)};
  EXPECT_TRUE(apply_contact_changes(contacts, removal, own));
  EXPECT_FALSE(contacts.state.read_blocking()->contacts.contains(bob.text));

  // Abuse lists: the own key is ignored, another device's list is kept while in the window.
  SharedAbuseState abuse;
  // Both times lie shortly before the 100 passed as the last argument, so neither has aged out and
  // the list is kept complete.
  const proto::Bytes times =
      encode_abuse_record(
          AbuseRecord{*proto::BoundedList<std::uint64_t, kAbuseTimesMax>::from({95, 99})})
          .value();
  const proto::DeviceId other = id_of(0x41, 1);
  // This device's own list can come back through the log. Counting it among the others would count
  // its sends twice, so a key ending in the own id is skipped.
  apply_abuse_list(&abuse, std::string(kAbuseSentPrefix) + hex_of(own), times, own, 100);
  EXPECT_TRUE(abuse.state.others.empty());
  apply_abuse_list(&abuse, std::string(kAbuseSentPrefix) + hex_of(other), times, own, 100);
  ASSERT_TRUE(abuse.state.others.contains(other));
  EXPECT_EQ(abuse.state.others.at(other), (std::vector<std::uint64_t>{95, 99}));
}

}  // namespace
}  // namespace vantrel::mail
