// Opening an account's mail state from a real store: the mail-state row and item, the mailbox
// rows and records, the outbox tables and envelopes, and the copy-on-write mailbox.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/mail_fixture.hpp"
#include "vantrel/crypto/sealing/attachment_lists_digest.hpp"
#include "vantrel/mail/store/mail_state.hpp"
#include "vantrel/testing/hex.hpp"

namespace vantrel::mail {
namespace {

using namespace testing;
using proto::OutboxRecipient;
using proto::RecipientStatus;

// Its length of 20 enters the byte offsets that OutboxLoadFailures computes.
const std::string kAlice = "alice.0000-0000-0000";
const std::string kBob = "bob.1111-1111-1111";

// Describes one recipient for queue() to write. The defaults make an empty {} a waiting, visible
// recipient at kAlice without a stored reach, which is what the short calls such as queue(id,
// {{}}) rely on.
struct Recipient {
  Recipient(std::string a = kAlice, RecipientStatus st = proto::RecipientWaiting{},
            std::optional<Id16> to = {}, proto::RecipientKind k = proto::RecipientKind::Visible,
            std::optional<proto::OutboxReach> r = {})
      : address(std::move(a)), status(st), delivered_to(to), kind(k), reach(std::move(r)) {}
  std::string address;
  RecipientStatus status;
  std::optional<Id16> delivered_to;
  proto::RecipientKind kind;
  std::optional<proto::OutboxReach> reach;  // none: no outbox_reach row
  bool missing = false;                     // no outbox_rcpt row at all
};

// Writes outbox rows straight through a transaction, so a test can set up any status, leave rows
// out or store broken bytes, and then see what loading makes of them.
class MailStateTest : public MailStoreTest {
 public:
  // Queues one message with its rows and, unless `wiped`, its envelope blob.
  proto::OutboxMessage queue(const Id16& id, std::vector<Recipient> recipients,
                             std::uint64_t queued_at = 100, bool wiped = false,
                             std::size_t attachments = 0) {
    // Filled inside the transaction and returned, so a test can compare what it loads with what
    // was written.
    proto::OutboxMessage record;
    // One transaction for the whole message: if any write fails, none of its rows remain.
    auto r = mail_store_transaction(st(), [&](store::StoreTxn& txn) -> MailResult<void> {
      auto item = store::txn_create_item(txn);
      if (!item) return std::unexpected(MailStoreError(item.error()));
      record.message_id = id;
      record.item_id = item->bytes;
      record.queued_at = queued_at;
      // Counts recipients marked `missing` too. That is what makes the gap detectable: the record
      // promises three rows and only two exist.
      record.recipient_count = static_cast<std::uint32_t>(recipients.size());
      record.bcc = *proto::BoundedList<proto::MailParty, 100>::from(
          {proto::MailParty{*proto::BoundedString<47>::copy(kBob), {}, {}}});
      // A wiped message leaves both the blob id and the content key unset; its rows are written as
      // usual.
      if (!wiped) {
        proto::OutboxEnvelope env;
        env.message_id = id;
        env.sender_device = id_of(0xDD);
        // Fifty bytes of 7. EnvelopeReads checks for this length after loading.
        env.sealed_content =
            *proto::BoundedBytes<proto::kOutboxMaxSealedContent>::from(Bytes(50, 7));
        // The blob has to be stored before the record is written, because the record carries the
        // blob's id.
        auto blob = store::txn_put_blob(txn, *item, versioned(env));
        if (!blob) return std::unexpected(MailStoreError(blob.error()));
        record.envelope_blob = *blob;
        record.content_key = proto::ContentKey(std::array<std::uint8_t, 32>{9});
      }
      std::vector<MailResult<void>> writes;
      // Puts every row of the message under the message's one item.
      auto put = [&](const MailTable& t, const store::RowId& row, const Bytes& payload) {
        return upsert_mail_row(txn, t.name, row, *item, payload);
      };
      // Encodes the record as it stands at this point, so the blob id and the content key must
      // already be set.
      if (auto w = put(tables::kOutboxMsg, id, versioned(record)); !w) return w;
      if (attachments > 0) {
        std::vector<proto::OutboxAttachment> list(attachments);
        for (std::size_t i = 0; i < attachments; ++i)
          list[i].attachment_id = id_of(0xA0, static_cast<std::uint8_t>(i));
        proto::OutboxAttachments att{*proto::BoundedList<proto::OutboxAttachment, 100>::from(list)};
        if (auto w = put(tables::kOutboxAtt, id, versioned(att)); !w) return w;
      }
      for (std::uint32_t i = 0; i < recipients.size(); ++i) {
        const Recipient& rc = recipients[i];
        // Skips the write but not the index, so the recipients after a gap keep their own
        // positions and row ids.
        if (rc.missing) continue;
        auto made = proto::make_outbox_recipient(i, rc.address, {});
        if (!made) return std::unexpected(MailStoreError::not_available());
        // make_outbox_recipient sets up the index and the address; the status, delivery and kind a
        // test asked for are laid over that.
        made->status = rc.status;
        made->delivered_to = rc.delivered_to;
        made->kind = rc.kind;
        if (auto w = put(tables::kOutboxRcpt, recipient_row_id(id, i), versioned(*made)); !w)
          return w;
        // The reach uses the same row id as its recipient, in another table. Without this row the
        // loader has to derive a reach from the status.
        if (rc.reach) {
          if (auto w = put(tables::kOutboxReach, recipient_row_id(id, i), versioned(*rc.reach)); !w)
            return w;
        }
      }
      return {};
    });
    // The helper returns a value, so it cannot use ASSERT. It marks the test as failed and still
    // returns the record.
    if (!r) store::testing::fail_current_test("queue: " + describe(r.error()));
    return record;
  }
  // Stores the bytes as given, with no encoding or version byte added, so a test can plant rows
  // that a proper writer would not produce.
  void write_raw(const MailTable& t, const store::RowId& row, const Bytes& payload) {
    write_rows({{t.name, row, payload}});
  }
};

// Opening an empty store has a side effect: it writes the mail-state row and creates the item that
// row belongs to. The test checks that row, then the defaults in memory, then that a later load
// finds the same item.
TEST_F(MailStateTest, NewAccountCreatesTheMetaRowAndItsItem) {
  auto first = open_mail_state(st());
  ASSERT_TRUE(first) << describe(first.error());
  auto row = store::store_get_row(st(), tables::kMailStateMeta.name, kMailboxMetaRow);
  ASSERT_TRUE(row && row->has_value());
  EXPECT_EQ(to_bytes((*row)->payload), vantrel::testing::from_hex("020000000000"));
  // The item in memory and the one that owns the row must be the same, or later writes would go
  // under a different item.
  EXPECT_EQ((*row)->item, first->mailbox.mail_state_item);
  EXPECT_TRUE(store::item_key(st(), (*row)->item).has_value());
  // Defaults for the absent rows, 256 empty shards, nothing pending, journal off.
  const Mailbox& m = first->mailbox;
  EXPECT_EQ(m.count, 0u);
  for (const auto& shard : m.shards) {
    // Shard pointers are set even for empty shards, so a lookup can follow them without a null
    // check.
    ASSERT_NE(shard, nullptr);
    EXPECT_TRUE(shard->empty());
  }
  EXPECT_EQ(*m.meta, proto::MailboxMeta{});
  EXPECT_EQ(m.retention, RetentionState{});
  EXPECT_EQ(m.privacy, proto::MailPrivacy{});
  EXPECT_EQ(m.pending, PendingChanges{});
  EXPECT_FALSE(m.journal.on);
  EXPECT_FALSE(m.last_attachment_sweep.has_value());
  EXPECT_TRUE(first->outbox.empty());
  // No replica id was passed to the open, so there is no sync state. The next test passes one and
  // gets an empty state.
  EXPECT_FALSE(first->sync.has_value());
  // Opening again keeps the item.
  close();
  open();
  auto again = load_mail_state(st());
  ASSERT_TRUE(again);
  // `first` outlives the store it came from, which allows the comparison across the reopen. A
  // different id would mean that the second load had made another item.
  EXPECT_EQ(*again, first->mailbox.mail_state_item);
}

// Stores one received and one sent item and checks the reference kept beside each: the owning
// item, the delete key, the content id and the attachment items.
TEST_F(MailStateTest, MailItemsLoadWithTheirStoreRefs) {
  proto::MailItem received = mail_item(id_of(0x10, 1));
  received.sender = kAlice;
  proto::MailItem sent = mail_item(id_of(0x10, 2));
  sent.origin = proto::MailOrigin::Sent;
  sent.sender = kAlice;  // not a delete key on a sent item
  proto::MailRecord rec{received, id_of(0xC0), {}};
  rec.attachment_items = *proto::BoundedList<Id16, 100>::from({id_of(0xA1), id_of(0xA2)});
  // write_rows returns the item it created for the row, which the loaded reference must name as
  // the owner.
  const store::ItemId owner = write_rows({{tables::kMailItem.name, received.id, versioned(rec)}});
  write_mail_item(sent);
  proto::RetentionRecord ret;
  ret.org_min_age = 86'400;
  // The retention row has an encoder of its own instead of versioned(), and the encoder returns a
  // result that is dereferenced here.
  write_raw(tables::kMailStateRetention, kRetentionRow, *proto::encode_retention_record(ret));
  write_raw(tables::kMailStatePrivacy, kPrivacyRow,
            versioned(proto::MailPrivacy{true, proto::AttachmentPolicy::OnDemand}));

  // kAlice is not empty, so the condition picks the replica id, and with it the open sets up a
  // sync state.
  auto state = open_mail_state(st(), kAlice.empty() ? std::nullopt : std::optional(id_of(0x0D)));
  ASSERT_TRUE(state) << describe(state.error());
  const Mailbox& m = state->mailbox;
  EXPECT_EQ(m.count, 2u);
  ASSERT_NE(mailbox_find(m, received.id), nullptr);
  EXPECT_EQ(*mailbox_find(m, received.id), received);
  const MailStoreRef& ref = m.refs.at(received.id);
  EXPECT_EQ(ref.item, owner);
  // For a received item the delete key is the sender.
  EXPECT_EQ(ref.delete_key, kAlice);
  EXPECT_EQ(ref.content_id, id_of(0xC0));
  // The attachment items keep the order in which the record lists them.
  EXPECT_EQ(ref.attachments, (std::vector<store::ItemId>{{id_of(0xA1)}, {id_of(0xA2)}}));
  EXPECT_FALSE(m.refs.at(sent.id).delete_key.has_value());
  EXPECT_EQ(m.retention.record, ret);
  EXPECT_TRUE(m.privacy.read_receipts);
  ASSERT_TRUE(state->sync.has_value());  // an empty sync state of the own replica
  EXPECT_TRUE(sync::sync_state_is_empty(*state->sync));
}

// One bad row is enough to fail the whole open; it is neither skipped nor replaced by defaults.
// The error carries the word for the kind of row, so these words are part of what callers see.
TEST_F(MailStateTest, BadRowsFailTheOpenWithTheirWord) {
  struct Case {
    const char* name;
    std::function<void(MailStateTest&)> write;
    std::string word;
  };
  const std::vector<Case> cases = {
      {"privacy attachments 3",
       [](MailStateTest& t) {
         t.write_raw(tables::kMailStatePrivacy, kPrivacyRow, vantrel::testing::from_hex("000003"));
       },
       "privacy"},
      {"meta format 3",
       [](MailStateTest& t) {
         // A well-formed row starts with 02, as the new-account test shows. Only that first byte
         // differs here.
         t.write_raw(tables::kMailStateMeta, kMailboxMetaRow,
                     vantrel::testing::from_hex("030000000000"));
       },
       "mailbox meta"},
      {"retention without its format byte",
       [](MailStateTest& t) {
         t.write_raw(tables::kMailStateRetention, kRetentionRow, vantrel::testing::from_hex("00"));
       },
       "retention"},
      {"record id differs from its row",
       [](MailStateTest& t) {
         // The record is well formed by itself; the fault shows only when its id, ending the pair
         // with 1, is compared with the row id made with 2.
         proto::MailRecord rec{mail_item(id_of(0x20, 1)), {}, {}};
         t.write_raw(tables::kMailItem, id_of(0x20, 2), versioned(rec));
       },
       "mail record"},
      {"101 references",
       [](MailStateTest& t) {
         // The write goes through, so this limit is met when the record is loaded.
         proto::MailItem item = mail_item(id_of(0x20, 3));
         item.references.resize(101);
         t.write_mail_item(item);
       },
       "mail record"},
      {"record of version 1",
       [](MailStateTest& t) { t.write_raw(tables::kMailItem, id_of(0x20, 4), Bytes{0x01}); },
       "mail record"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh store, because the bad row of the case before would fail the open
    // first.
    TearDown();
    SetUp();
    c.write(*this);
    auto r = open_mail_state(st());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), MailStoreError::malformed(c.word)) << describe(r.error());
  }
}

// Three recipients have no stored reach, so the loader derives one. Delivered gives the delivery
// device and done, waiting gives no device and not done, cancelled gives no device but done.
TEST_F(MailStateTest, OutboxLoadsRecipientsAndDefaultReaches) {
  const Id16 dev = id_of(0xEE, 1);
  proto::OutboxReach stored;
  // Uses a device other than `dev`, the one this recipient was delivered to, so a derived reach
  // could not be mistaken for the stored one.
  stored.devices = *proto::BoundedList<Id16, 16>::from({id_of(0xEE, 7)});
  queue(id_of(1),
        {{kAlice, proto::RecipientDelivered{50}, dev},
         {kAlice, proto::RecipientWaiting{}},
         {kBob, proto::RecipientCancelled{}},
         {kBob, proto::RecipientRead{60}, dev, proto::RecipientKind::BlindWithList, stored}},
        100, false, 2);
  // A message without recipients or attachments must still load as an entry with empty lists.
  queue(id_of(2), {});
  auto map = load_outbox(st());
  ASSERT_TRUE(map) << describe(map.error());
  ASSERT_EQ(map->size(), 2u);
  const OutboxEntry& e = map->at(id_of(1));
  ASSERT_EQ(e.recipients.size(), 4u);
  ASSERT_EQ(e.reaches.size(), 4u);
  EXPECT_EQ(e.reaches[0].devices.items(), std::vector<Id16>{dev});
  EXPECT_TRUE(e.reaches[0].done);
  EXPECT_TRUE(e.reaches[1].devices.empty());
  EXPECT_FALSE(e.reaches[1].done);
  EXPECT_TRUE(e.reaches[2].devices.empty());
  EXPECT_TRUE(e.reaches[2].done);
  EXPECT_EQ(e.reaches[3], stored);  // a stored reach is taken as it is
  EXPECT_EQ(e.recipients[3].kind, proto::RecipientKind::BlindWithList);
  ASSERT_EQ(e.attachments->size(), 2u);
  // Compares pointers, not contents: the lookup hands out the entry's own list.
  EXPECT_EQ(outbox_attachments(*map, id_of(1)).get(), e.attachments.get());  // shared, not copied
  // An unknown message gives an empty list and not a null pointer, so the result can be
  // dereferenced without a check.
  EXPECT_TRUE(outbox_attachments(*map, id_of(9))->empty());
  const OutboxEntry& empty = map->at(id_of(2));
  EXPECT_TRUE(empty.recipients.empty());
  EXPECT_TRUE(empty.attachments->empty());
  outbox_forget(*map, id_of(2));
  // Forgetting an id that is already gone does nothing.
  outbox_forget(*map, id_of(2));
  EXPECT_EQ(map->count(id_of(2)), 0u);
}

// A single bad row fails the load of the whole outbox. A gap among the recipients is reported as
// malformed, while bytes that do not decode come back as the codec's error.
TEST_F(MailStateTest, OutboxLoadFailures) {
  struct Case {
    const char* name;
    std::function<void(MailStateTest&)> write;
    MailStoreError error;
  };
  // Returns a writer that queues a proper message, changes one byte of its recipient row and
  // stores the row again. Just that byte is wrong, so the error can be traced to it.
  const auto with_byte = [](std::size_t at, std::uint8_t b) {
    // Captures by value, because the returned function runs long after with_byte has ended.
    return [at, b](MailStateTest& t) {
      t.queue(id_of(3), {{}});
      auto row =
          store::store_get_row(t.st(), tables::kOutboxRcpt.name, recipient_row_id(id_of(3), 0));
      Bytes payload = to_bytes((*row)->payload);
      payload[at] = b;
      t.write_raw(tables::kOutboxRcpt, recipient_row_id(id_of(3), 0), payload);
    };
  };
  // version, index, address (1 + 20 bytes), then kind, then the status index.
  const std::size_t kind_at = 3 + kAlice.size();
  const std::vector<Case> cases = {
      {"recipient row 2 missing",
       [](MailStateTest& t) {
         // An intact message is stored beside the broken one, and the load must fail all the same.
         t.queue(id_of(1), {{}});
         Recipient missing;
         missing.missing = true;
         t.queue(id_of(2), {{}, {}, missing});
       },
       MailStoreError::malformed("outbox recipient")},
      {"state 6", with_byte(kind_at + 1, 6),
       MailStoreError::codec(proto::ProtoError::wire_error(proto::WireErrorKind::Custom))},
      {"kind 3", with_byte(kind_at, 3),
       MailStoreError::codec(proto::ProtoError::wire_error(proto::WireErrorKind::Custom))},
      {"record of version 1",
       [](MailStateTest& t) { t.write_raw(tables::kOutboxMsg, id_of(4), Bytes{0x01}); },
       MailStoreError::codec(proto::ProtoError::unsupported_version(1))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.write(*this);
    auto r = load_outbox(st());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error) << describe(r.error());
  }
}

// Separates three answers: no_envelope for a wiped message, not_available for an unknown one, and
// malformed when the record promises an envelope that cannot be found.
TEST_F(MailStateTest, EnvelopeReads) {
  const auto record = queue(id_of(1), {{}});
  queue(id_of(2), {{}}, 100, /*wiped=*/true);
  auto map = load_outbox(st());
  ASSERT_TRUE(map);
  auto prepared = load_outbox_envelope(*map, st(), id_of(1));
  ASSERT_TRUE(prepared) << describe(prepared.error());
  EXPECT_EQ(prepared->envelope.message_id, id_of(1));
  // The digest is recomputed from the loaded envelope, so it has to describe the very envelope
  // returned with it.
  EXPECT_EQ(prepared->envelope_digest, crypto::envelope_digest(prepared->envelope));
  EXPECT_EQ(prepared->content_key, *record.content_key);
  EXPECT_EQ(prepared->bcc, record.bcc.items());
  EXPECT_EQ(load_outbox_envelope_record(*map, st(), id_of(1))->sealed_content.size(), 50u);

  EXPECT_EQ(load_outbox_envelope(*map, st(), id_of(2)).error(), MailStoreError::no_envelope());
  EXPECT_EQ(load_outbox_envelope_record(*map, st(), id_of(2)).error(),
            MailStoreError::no_envelope());
  // This id was not queued, which is a different answer from a message whose envelope was wiped.
  EXPECT_EQ(load_outbox_envelope(*map, st(), id_of(9)).error(), MailStoreError::not_available());
  // A blob id that names no blob.
  map->at(id_of(1)).record.envelope_blob = id_of(0x77);
  EXPECT_EQ(load_outbox_envelope(*map, st(), id_of(1)).error(),
            MailStoreError::malformed("outbox envelope"));
  // No blob named while the content key stays: the envelope is the message's row, and it has none.
  map->at(id_of(1)).record.envelope_blob.reset();
  EXPECT_EQ(load_outbox_envelope(*map, st(), id_of(1)).error(),
            MailStoreError::malformed("outbox envelope"));
  // Names a blob that does not exist, so that the next check can tell which test comes first: with
  // the key gone as well, the answer is no_envelope and not malformed. The key is looked at before
  // the blob.
  map->at(id_of(1)).record.envelope_blob = id_of(0x77);
  // The content key alone wiped.
  map->at(id_of(1)).record.content_key.reset();
  EXPECT_EQ(load_outbox_envelope(*map, st(), id_of(1)).error(), MailStoreError::no_envelope());
}

// Queues six messages, of which three qualify for kAlice. The three that do not are queued
// earliest, at 100, so one let through by mistake would appear at the front.
TEST_F(MailStateTest, PeerFanoutPendingSelectsAndOrders) {
  const Id16 dev = id_of(0xEE, 1);
  queue(id_of(0x30), {{kAlice, proto::RecipientDelivered{5}, dev}}, 200);
  queue(id_of(0x20), {{kAlice, proto::RecipientRead{5}, dev}, {kBob, proto::RecipientRead{5}, dev}},
        200);
  queue(id_of(0x10), {{kAlice, proto::RecipientDelivered{5}, dev}}, 300);
  queue(id_of(0x05), {{kAlice, proto::RecipientWaiting{}}}, 100);                // not accepted
  queue(id_of(0x06), {{kAlice, proto::RecipientCancelled{}, dev}}, 100);         // reach done
  queue(id_of(0x07), {{kAlice, proto::RecipientDelivered{5}, dev}}, 100, true);  // wiped
  auto map = load_outbox(st());
  ASSERT_TRUE(map);
  // Delivered recipients without a reach row have done reaches: open them as a sender would.
  for (auto& [id, e] : *map) {
    // Leaves only message 0x06 done. Message 0x05 is opened too, so it can be left out solely
    // because its recipient is still waiting.
    for (auto& reach : e.reaches) reach.done = id == id_of(0x06);
  }
  auto items = peer_fanout_pending(*map, kAlice);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].message_id, id_of(0x20));  // queued 200, smaller id first
  EXPECT_EQ(items[1].message_id, id_of(0x30));
  EXPECT_EQ(items[2].message_id, id_of(0x10));  // queued 300
  // The device comes from the reach derived at load, as no reach row was stored.
  EXPECT_EQ(items[0].reached, std::vector<Id16>{dev});
  // kBob is a recipient of message 0x20 alone, so the selection goes by recipient and not by
  // message.
  EXPECT_EQ(peer_fanout_pending(*map, kBob).size(), 1u);
  EXPECT_TRUE(peer_fanout_pending(*map, "carol.2222-2222-2222").empty());
}

// A copied mailbox shares its shards and meta with the original until a write. Each change made to
// the copy is checked from both sides: the copy shows it and the original does not.
TEST(MailboxIndex, CopiesShareShardsUntilOneChanges) {
  std::vector<proto::MailItem> items;
  // The first byte runs over 0, 17 and so on to 255, 16 values with three ids each. That makes 48
  // items spread over 16 of the 256 shards.
  for (int first = 0; first < 256; first += 17) {
    for (std::uint8_t last = 0; last < 3; ++last) {
      items.push_back(mail_item(id_of(static_cast<std::uint8_t>(first), last)));
    }
  }
  items.push_back(mail_item(id_of(0, 0), 4242));  // a repeated id replaces, counted once
  const Mailbox original = new_mailbox({}, items);
  // 49 items went in, one of them a repeat, so 48 are counted.
  EXPECT_EQ(original.count, items.size() - 1);
  EXPECT_EQ(mailbox_find(original, id_of(0, 0))->date, 4242u);
  // The first id byte picks the shard: ids starting with 17 are in shard 17.
  EXPECT_EQ(original.shards[17]->begin()->first, id_of(17, 0));  // ordered by the other bytes
  // No item starts with 1, so this looks into an empty shard and finds nothing.
  EXPECT_EQ(mailbox_find(original, id_of(1, 0)), nullptr);

  Mailbox copy = original;
  // A separate value, not a reference into the shard. Writing through the shared shard would
  // change the original as well.
  proto::MailItem changed = *mailbox_find(copy, id_of(34, 1));
  changed.read = true;
  mailbox_index_insert(copy, changed);
  std::size_t copied = 0;
  // Compares the shard pointers and adds up the differences, so 1 means that a single shard was
  // cloned and 255 are still shared.
  for (std::size_t i = 0; i < kMailboxShards; ++i) copied += copy.shards[i] != original.shards[i];
  EXPECT_EQ(copied, 1u);
  EXPECT_NE(copy.shards[34], original.shards[34]);
  EXPECT_FALSE(mailbox_find(original, id_of(34, 1))->read);
  EXPECT_TRUE(mailbox_find(copy, id_of(34, 1))->read);
  // The insert replaced an item with the same id, so the count must stay.
  EXPECT_EQ(copy.count, original.count);

  // The meta is copied on its first write too.
  meta_for_write(copy).node_counter = 5;
  EXPECT_EQ(original.meta->node_counter, 0u);
  EXPECT_TRUE(copy.pending.meta_dirty);

  // Taking ids out: absent ones change nothing; the pending sets move.
  copy.pending.changed.insert(id_of(51, 2));
  // The second id is absent, since 52 is not a multiple of 17; the other two exist.
  const std::vector<Id16> ids{id_of(51, 2), id_of(52, 0), id_of(68, 0)};
  // Despite its name this takes the ids out of the mailbox, and it returns those it found, in the
  // order given. The count goes from 48 to 46.
  EXPECT_EQ(mailbox_range(copy, ids), (std::vector<Id16>{id_of(51, 2), id_of(68, 0)}));
  EXPECT_EQ(copy.count, original.count - 2);
  // The removed item leaves the changed set, so one id is not pending both as a change and as a
  // removal.
  EXPECT_TRUE(copy.pending.changed.empty());
  ASSERT_EQ(copy.pending.removed.size(), 2u);
  EXPECT_EQ(copy.pending.removed.begin()->first, id_of(51, 2));
  // The removed set maps each id to a value that still carries the item's id, so something of the
  // item is kept after it has left its shard.
  EXPECT_EQ(copy.pending.removed.rbegin()->second.id, id_of(68, 0));
  EXPECT_NE(mailbox_find(original, id_of(51, 2)), nullptr);
}

// Builds a received and a sent item from the same content and record, with sizes and times chosen
// so that plain addition would wrap around.
TEST(MailboxIndex, NewItemsOfAMessage) {
  proto::MessageContent content;
  content.message_id = id_of(0x44);
  content.time = 1000;
  content.subject = *proto::MailSubject::copy("hello");
  content.options.disappear_after_secs = UINT64_MAX;
  proto::MessageRecord record;
  // Differs from the content's message id on purpose: the item takes its own id from the record
  // and its message_id from the content.
  record.message_id = id_of(0x45);
  record.sender = *proto::BoundedString<47>::copy(kAlice);
  std::vector<proto::AttachmentRef> atts(2);
  // This size and the 5 of the next attachment exceed 64 bits when added, so the total must stop
  // at UINT64_MAX and not wrap to a small number.
  atts[0].size = UINT64_MAX;
  atts[1].size = 5;
  const auto received = new_mail_item(content, record, 2000, atts, proto::MailOrigin::Received);
  EXPECT_EQ(received.id, id_of(0x45));
  EXPECT_EQ(received.message_id, id_of(0x44));
  // The date is the content's own time, 1000, and not the 2000 passed in.
  EXPECT_EQ(received.date, 1000u);
  EXPECT_EQ(received.folder, proto::FolderRef::of(proto::FolderRef::kInbox));
  EXPECT_FALSE(received.read);
  EXPECT_TRUE(received.has_attachments);
  EXPECT_EQ(received.size, UINT64_MAX);
  EXPECT_EQ(received.sender, kAlice);
  // The expiry stops at the maximum as well. A wrapped sum would lie in the past and make the
  // message look expired at once.
  EXPECT_EQ(received.expires_at, UINT64_MAX);
  const auto sent = new_mail_item(content, record, 2000, {}, proto::MailOrigin::Sent);
  EXPECT_EQ(sent.folder, proto::FolderRef::of(proto::FolderRef::kOutbox));
  EXPECT_TRUE(sent.read);
  // A sent item gets no sender even though the record names one.
  EXPECT_FALSE(sent.sender.has_value());
  // With no attachments what remains is the five bytes of the subject "hello", so the size covers
  // the content as well as the attachments.
  EXPECT_EQ(sent.size, 5u);
}

}  // namespace
}  // namespace vantrel::mail
