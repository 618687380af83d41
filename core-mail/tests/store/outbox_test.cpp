// The outbox on a real store: queueing with its refusals, the row writers, pruning, delivery
// progress, reach merging, the edits, and failures injected through SQLite at every write, after
// which the map equals a fresh load.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "support/mail_fixture.hpp"
#include "support/power_loss.hpp"
#include "vantrel/mail/delivery/mail_store_jobs.hpp"
#include "vantrel/mail/store/content_records.hpp"
#include "vantrel/mail/store/mail_state.hpp"
#include "vantrel/mail/store/mailbox_commit.hpp"
#include "vantrel/mail/store/outbox_edits.hpp"
#include "vantrel/mail/store/outbox_envelope.hpp"
#include "vantrel/mail/store/outbox_progress.hpp"
#include "vantrel/mail/store/outbox_queue.hpp"
#include "vantrel/store/group_commit.hpp"
#include "vantrel/store/staged_blob.hpp"
#include "vantrel/testing/store_faults.hpp"

namespace vantrel::mail {
namespace {

using testing::id_of;
using testing::mail_item;

using testing::kMiB;
// Thirty days in seconds, 2,592,000. A message queued at 1000 with this window expires at
// 2,593,000.
constexpr std::uint64_t kWindow = 30 * 86400;

// Builds a sealed envelope with `bcc` blind parties. Tests call it a second time with the same
// arguments to get the envelope they expect back, so its result must depend on nothing but those
// arguments.
PreparedEnvelope sealed_of(const Id16& id, std::size_t ciphertext = 100, std::size_t bcc = 0) {
  PreparedEnvelope s = testing::queued_envelope_of(id, ciphertext);
  for (std::size_t i = 0; i < bcc; ++i) {
    proto::MailParty p;
    p.user_id = *proto::BoundedString<47>::from("b" + std::to_string(i) + "@example.org");
    s.bcc.push_back(std::move(p));
  }
  return s;
}

// The device id depends on `device` alone, so copy 0 of one recipient and copy 0 of another carry
// the same id. Tests use this to name a queued device without looking it up.
proto::DeviceCopy copy_for(std::uint8_t device) {
  proto::DeviceCopy c;
  c.device_id = id_of(0xE0, device);
  c.made_at = 5;
  return c;
}

// Recipient i gets the address r<i>@example.org and copies for devices 0 to `copies` - 1.
// OutboxProgressTest::address() spells the same form, and the two must change together.
std::vector<QueuedRecipient> recipients_of(std::size_t n, std::size_t copies = 1) {
  std::vector<QueuedRecipient> out;
  for (std::size_t i = 0; i < n; ++i) {
    QueuedRecipient r;
    r.address = "r" + std::to_string(i) + "@example.org";
    for (std::size_t c = 0; c < copies; ++c)
      r.copies.push_back(copy_for(static_cast<std::uint8_t>(c)));
    out.push_back(std::move(r));
  }
  return out;
}

// Attachment ids differ in their second argument, and the digests inside one attachment differ in
// their first byte. A lost or reordered digest therefore shows up in a comparison, as long as
// there are at most 256 of them.
std::vector<QueuedAttachment> attachments_of(std::size_t n, std::size_t digests = 2) {
  std::vector<QueuedAttachment> out;
  for (std::size_t i = 0; i < n; ++i) {
    QueuedAttachment a;
    a.attachment_id = id_of(0xA0, static_cast<std::uint8_t>(i));
    a.chunk_digests.assign(digests, proto::Digest32{});
    for (std::size_t d = 0; d < digests; ++d) a.chunk_digests[d][0] = static_cast<std::uint8_t>(d);
    out.push_back(std::move(a));
  }
  return out;
}

// Attachments are compared by what they point to, since a loaded entry does not share its list
// with the one in memory. An entry whose attachments pointer is null equals nothing, not even
// another such entry.
bool entries_equal(const OutboxEntry& a, const OutboxEntry& b) {
  return a.record == b.record && a.recipients == b.recipients && a.reaches == b.reaches &&
         a.attachments && b.attachments && *a.attachments == *b.attachments;
}

// Holds the in-memory map beside the real store. Outbox calls change both, so nearly every test
// ends by loading the store afresh and comparing it with the map.
class OutboxTest : public testing::MailStoreTest {
 public:
  // A failed read marks the test as failed and counts as 0, so a comparison with 0 after it cannot
  // hide the error.
  std::size_t rows(std::string_view table) {
    auto ids = store::store_list_row_ids(st(), table);
    EXPECT_TRUE(ids.has_value());
    return ids ? ids->size() : 0;
  }
  // A message with r recipients has 2 + 2r rows here: one message row, one attachment row even
  // without attachments, and a recipient and a reach row per recipient. One recipient gives 4,
  // three give 8. The envelope's row is counted apart.
  std::size_t outbox_rows() {
    return rows(tables::kOutboxMsg.name) + rows(tables::kOutboxAtt.name) +
           rows(tables::kOutboxRcpt.name) + rows(tables::kOutboxReach.name);
  }
  std::size_t blobs() { return store::testing::store_files(st().blob_directory).size(); }
  std::size_t envelope_rows() { return rows(kOutboxEnvelopeTable.name); }
  // The map equals what a fresh load reads.
  void expect_map_equals_store() {
    auto fresh = load_outbox(st());
    ASSERT_TRUE(fresh.has_value()) << describe(fresh.error());
    // With equal sizes, finding each id of the map in the fresh load proves that both hold the
    // same ids. The ASSERT macros leave this helper only, so the calling test goes on after a
    // mismatch.
    ASSERT_EQ(map.size(), fresh->size());
    for (const auto& [id, entry] : map) {
      auto it = fresh->find(id);
      ASSERT_NE(it, fresh->end());
      EXPECT_TRUE(entries_equal(entry, it->second));
    }
  }
  // Queues through the fixture's map and store. Tests that need a mailbox copy or a map of their
  // own call queue_outbox_message directly.
  MailResult<Id16> queue(const PreparedEnvelope& s, const std::vector<QueuedRecipient>& rs,
                         const std::vector<QueuedAttachment>& as = {},
                         std::uint64_t queued_at = 1000, std::uint64_t window = kWindow) {
    return queue_outbox_message(map, st(), s, rs, as, queued_at, window);
  }

  // Starts empty. A test that reopens the store has to load it again itself, as open() leaves it
  // alone.
  OutboxMap map;
};

// Each case breaks one bound by one step, and the refusal must come before anything is stored. The
// second half queues a message standing on the bounds, so that a limit set too low is noticed as
// well.
TEST_F(OutboxTest, QueueRefusals) {
  auto long_address = recipients_of(1);
  // 36 letters and the 12 bytes of @example.org make 48, one more than an address may have.
  long_address[0].address = std::string(36, 'a') + "@example.org";  // 48 bytes
  auto kind3 = recipients_of(2);
  // The bad kind sits on the second recipient, so checking the first one alone would let it
  // through.
  kind3[1].kind = 3;
  struct Case {
    const char* name;
    PreparedEnvelope sealed;
    std::vector<QueuedRecipient> recipients;
    std::vector<QueuedAttachment> attachments;
    MailStoreError error;
  };
  const MailStoreError invalid = MailStoreError::of(MailStoreError::Kind::InvalidMessage);
  std::vector<Case> cases;
  cases.push_back({"no recipient", sealed_of(id_of(1)), {}, {}, invalid});
  cases.push_back({"101 recipients", sealed_of(id_of(1)), recipients_of(101), {}, invalid});
  cases.push_back({"a 48-byte address", sealed_of(id_of(1)), long_address, {}, invalid});
  cases.push_back({"17 copies", sealed_of(id_of(1)), recipients_of(1, 17), {}, invalid});
  cases.push_back(
      {"101 attachments", sealed_of(id_of(1)), recipients_of(1), attachments_of(101, 1), invalid});
  cases.push_back({"kind 3", sealed_of(id_of(1)), kind3, {}, invalid});
  // Too many blind parties are answered with a store error naming the field, unlike the other
  // refusals, which share the InvalidMessage kind.
  cases.push_back({"101 bcc",
                   sealed_of(id_of(1), 10, 101),
                   recipients_of(1),
                   {},
                   MailStoreError(store::StoreError::too_large("bcc"))});
  // Taken before the first case, because the store may hold items of its own. The row, file and
  // map checks below can use plain zeros, since no case is accepted.
  const std::size_t items = st().item_count();
  for (const Case& c : cases) {
    auto r = queue(c.sealed, c.recipients, c.attachments);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    EXPECT_EQ(outbox_rows(), 0U) << c.name;
    EXPECT_EQ(blobs(), 0U) << c.name;
    EXPECT_EQ(envelope_rows(), 0U) << c.name;
    EXPECT_EQ(st().item_count(), items) << c.name;
    EXPECT_TRUE(map.empty()) << c.name;
  }

  // The bounds themselves are accepted: 100 recipients, 47 bytes, 16 copies, kind 2, 100 bcc.
  auto edge = recipients_of(100);
  edge[0].address = std::string(35, 'a') + "@example.org";
  // The recipient already has one copy for device 0, and the resize adds 15 more of the same
  // device. So sixteen copies are accepted even when their device ids repeat.
  edge[1].copies.resize(16, copy_for(0));
  edge[2].kind = 2;
  ASSERT_TRUE(queue(sealed_of(id_of(2), 10, 100), edge, attachments_of(100, 1)).has_value());
  // The number 2 given at queueing is stored as the BlindWithList kind.
  EXPECT_EQ(map.at(id_of(2)).recipients[2].kind, proto::RecipientKind::BlindWithList);
  expect_map_equals_store();
}

TEST_F(OutboxTest, QueuedRows) {
  // One recipient, no attachments: four rows and the envelope's row, no file; one waiting
  // recipient, one empty reach.
  auto id = queue(sealed_of(id_of(1)), recipients_of(1));
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(*id, id_of(1));
  EXPECT_EQ(outbox_rows(), 4U);
  EXPECT_EQ(envelope_rows(), 1U);
  EXPECT_EQ(blobs(), 0U);
  // An envelope of this size lives in its own row, so the record names no blob file.
  // load_outbox_envelope below has to find it without one.
  EXPECT_FALSE(map.at(id_of(1)).record.envelope_blob.has_value());
  const OutboxEntry& e = map.at(id_of(1));
  ASSERT_EQ(e.recipients.size(), 1U);
  EXPECT_TRUE(std::holds_alternative<proto::RecipientWaiting>(e.recipients[0].status));
  EXPECT_EQ(e.reaches, std::vector<proto::OutboxReach>{proto::OutboxReach{}});
  EXPECT_EQ(e.record.expires_at, 1000 + kWindow);
  auto env = load_outbox_envelope(map, st(), id_of(1));
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ(env->envelope, sealed_of(id_of(1)).envelope);

  // Row ids: two recipients differ; one id names a recipient's rcpt and reach rows.
  ASSERT_TRUE(queue(sealed_of(id_of(2)), recipients_of(2)).has_value());
  // The recipient's index is part of the row id. Without it the second recipient's rows would
  // overwrite the first one's.
  EXPECT_NE(recipient_row_id(id_of(2), 0), recipient_row_id(id_of(2), 1));
  for (std::uint32_t i = 0; i < 2; ++i) {
    for (const auto& t : {tables::kOutboxRcpt, tables::kOutboxReach}) {
      auto row = store::store_get_row(st(), t.name, recipient_row_id(id_of(2), i));
      ASSERT_TRUE(row.has_value() && row->has_value());
      // Recipient and reach rows belong to the same store item as the message record.
      EXPECT_EQ((*row)->item.bytes, map.at(id_of(2)).record.item_id);
    }
  }

  // Chunks: the content's started MiBs plus every attachment digest; expiry saturates.
  const std::pair<std::size_t, std::uint64_t> sizes[] = {{0, 0}, {kMiB, 1}, {kMiB + 1, 2}};
  // Ids from 0x10 upwards keep the three sized messages apart from messages 1 and 2 queued above.
  std::uint8_t n = 0x10;
  for (auto [len, chunks] : sizes) {
    // Three attachments of five digests add 15 chunks to each message, so the totals are 15, 16
    // and 17. The queueing time 7 plus a window of the maximum less 3 overflows: wrapped it would
    // be 3, a message expired from the start, so the expiry stops at the maximum instead.
    ASSERT_TRUE(queue(sealed_of(id_of(n), len), recipients_of(1), attachments_of(3, 5), 7,
                      ~std::uint64_t{0} - 3)
                    .has_value());
    EXPECT_EQ(map.at(id_of(n)).record.total_chunks, chunks + 15);
    EXPECT_EQ(map.at(id_of(n)).record.expires_at, ~std::uint64_t{0});
    ++n;
  }
  expect_map_equals_store();

  // Queueing an id again replaces its entry.
  ASSERT_TRUE(queue(sealed_of(id_of(1)), recipients_of(3)).has_value());
  // The first message 1 had one recipient. The comparison after this shows that its old rows do
  // not linger beside the new three.
  EXPECT_EQ(map.at(id_of(1)).recipients.size(), 3U);
  expect_map_equals_store();
  // And the store reopened reads the same outbox.
  close();
  open();
  expect_map_equals_store();
}

// A sent copy given with the queueing is written under the outbox message's own item, and the
// mailbox in memory is brought up to date by the same call.
TEST_F(OutboxTest, QueueWithMailboxCopy) {
  auto opened = open_mailbox(st());
  ASSERT_TRUE(opened.has_value());
  Mailbox box = std::move(*opened);
  auto item = mail_item(id_of(1));
  item.origin = proto::MailOrigin::Sent;
  item.folder = proto::initial_folder(item.origin);
  proto::MessageRecord sent;
  sent.message_id = id_of(1);
  sent.sender_device = id_of(0xDD);
  MailboxCopy copy{item, MailStoreRef{}, sent};
  auto id = queue_outbox_message(map, st(), sealed_of(id_of(1)), recipients_of(2), {}, 1000,
                                 kWindow, copy, &box);
  ASSERT_TRUE(id.has_value());
  // The item is read from the outbox record, and the mailbox row and the sent content are both
  // checked against it.
  const store::ItemId outbox_item{map.at(id_of(1)).record.item_id};
  for (const auto& t : {tables::kMailItem, tables::kSentContent}) {
    auto row = store::store_get_row(st(), t.name, id_of(1));
    ASSERT_TRUE(row.has_value() && row->has_value()) << t.name;
    EXPECT_EQ((*row)->item, outbox_item) << t.name;
  }
  EXPECT_EQ(box.refs.at(id_of(1)).item, outbox_item);
  // The outer dereference takes the result and the inner one the record found. The record must
  // come back exactly as it was passed in.
  EXPECT_EQ(**load_message_record(box, st(), id_of(1)), sent);
  auto fresh = open_mailbox(st());
  EXPECT_EQ(box.refs, fresh->refs);
}

// Each fault strikes a different write of one queueing. Neither the store nor the map may keep any
// of message 2, and message 1, stored beforehand, must survive.
TEST_F(OutboxTest, InjectedFailuresLeaveTheMapAsStored) {
  ASSERT_TRUE(queue(sealed_of(id_of(1)), recipients_of(1)).has_value());
  struct Fault {
    const char* name;
    std::function<void(store::Connection&)> arm;
  };
  // The recipient fault hits the second insert and the reach fault the third, which three
  // recipients are enough to reach. The rows written before the fault must then be rolled back, so
  // queueing fewer recipients would leave these cases without a failure.
  const std::vector<Fault> faults = {
      {"outbox_msg", [](auto& c) { vantrel::testing::fail_nth_row_insert(c, "outbox_msg", 1); }},
      {"outbox_att", [](auto& c) { vantrel::testing::fail_nth_row_insert(c, "outbox_att", 1); }},
      {"outbox_rcpt", [](auto& c) { vantrel::testing::fail_nth_row_insert(c, "outbox_rcpt", 2); }},
      {"outbox_reach",
       [](auto& c) { vantrel::testing::fail_nth_row_insert(c, "outbox_reach", 3); }},
      {"outbox_env", [](auto& c) { vantrel::testing::fail_nth_row_insert(c, "outbox_env", 1); }},
      {"key bucket", [](auto& c) { vantrel::testing::fail_bucket_saves(c); }},
      {"commit", [](auto& c) { vantrel::testing::fail_commit_after_insert(c, "outbox_reach"); }},
  };
  for (const Fault& f : faults) {
    // Closing also drops the map's link to the store's state, so the map is loaded again below
    // before the counts are taken.
    close();
    open();  // a fresh connection: no temporary trigger of the case before
    auto loaded = load_outbox(st());
    ASSERT_TRUE(loaded.has_value());
    map = std::move(*loaded);
    const std::size_t rows_before = outbox_rows();
    const std::size_t blobs_before = blobs();
    const std::size_t envelopes_before = envelope_rows();
    f.arm(st().connection);
    auto r = queue(sealed_of(id_of(2)), recipients_of(3));
    ASSERT_FALSE(r.has_value()) << f.name;
    // The kind is Store and not InvalidMessage: the message itself passed the checks and the
    // failure came from the write.
    EXPECT_EQ(r.error().kind, MailStoreError::Kind::Store) << f.name;
    EXPECT_FALSE(map.contains(id_of(2))) << f.name;
    EXPECT_EQ(outbox_rows(), rows_before) << f.name;
    EXPECT_EQ(blobs(), blobs_before) << f.name;
    EXPECT_EQ(envelope_rows(), envelopes_before) << f.name;
    expect_map_equals_store();
  }
  close();
  open();
  // Without a fault the very same message is accepted, so the failures above were not due to its
  // contents and left nothing that blocks the id.
  map = *load_outbox(st());
  ASSERT_TRUE(queue(sealed_of(id_of(2)), recipients_of(3)).has_value());
  expect_map_equals_store();
}

// Where each envelope goes by its encoded size, and the form an envelope staged as a file before
// the queueing transaction had (what every queued message had before rows held envelopes): each
// reads back after a reopen and goes when the message is settled. A row's sealed bytes are in no
// file of the store once it is settled and the store closed.
TEST_F(OutboxTest, AnEnvelopeIsARowUpToItsBoundAndAFileAboveIt) {
  // Measures the encoded envelope and not the ciphertext, since the encoded size decides between a
  // row and a file. The id has the same length for any message, so id 0 can stand for all of them.
  const auto encoded_size = [](std::size_t ciphertext) {
    return proto::encode_versioned(sealed_of(id_of(0), ciphertext).envelope)->size();
  };
  // Finds the ciphertext length whose encoding is exactly the bound. If 60,000 bytes encoded to
  // 500 less than the bound, the length would be 60,500. This holds while the overhead is the same
  // at both lengths, which the assertion below confirms.
  const std::size_t at_bound = 60000 + (kRowEnvelopeMax - encoded_size(60000));
  ASSERT_EQ(encoded_size(at_bound), kRowEnvelopeMax);
  struct Case {
    const char* name;
    std::size_t ciphertext;
    bool staged;
    bool row;
  };
  const Case cases[] = {{"1 KiB", 1024, false, true},
                        {"at the bound", at_bound, false, true},
                        {"one byte above it", at_bound + 1, false, false},
                        {"1 KiB staged as a file", 1024, true, false}};
  std::uint8_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Id16 id = id_of(++n);
    const PreparedEnvelope sealed = sealed_of(id, c.ciphertext);
    if (c.staged) {
      // Queueing done by hand in its separate steps: plan, stage the file, write the rows in a
      // transaction, then update the map.
      auto plan = plan_outbox_message(sealed, recipients_of(1), {}, 1000, kWindow);
      ASSERT_TRUE(plan.has_value());
      auto bytes = proto::encode_versioned(sealed.envelope);
      ASSERT_TRUE(bytes.has_value());
      auto staged = store::stage_blob(st().blob_directory, *bytes);
      ASSERT_TRUE(staged.has_value());
      // The plan keeps a pointer to the staged file, so `staged` has to outlive the transaction
      // that uses the plan.
      plan->staged_envelope = &*staged;
      auto queued = mail_store_transaction(
          st(), [&](store::StoreTxn& txn) { return queue_outbox_message_txn(txn, *plan); });
      ASSERT_TRUE(queued.has_value());
      // The staged file is marked as committed, and the map changed, only after the transaction
      // has succeeded. In the other order a failed transaction would leave the map with a message
      // the store does not have.
      staged->committed();
      apply_queued_outbox(map, std::move(*queued), st());
    } else {
      ASSERT_TRUE(queue(sealed, recipients_of(1)).has_value());
    }
    // Plain counts work because each case settles its message before the next starts, leaving no
    // envelope row or blob behind.
    EXPECT_EQ(envelope_rows(), c.row ? 1U : 0U);
    EXPECT_EQ(blobs(), c.row ? 0U : 1U);
    EXPECT_EQ(map.at(id).record.envelope_blob.has_value(), !c.row);
    std::string sealed_slice;
    if (c.row) {
      // Reads 48 of the stored bytes through the SQLite shell, from byte 200 on, as they lie in
      // the database. They are kept to search the store's files for once the message is settled.
      sealed_slice = store::testing::sqlite_shell(
          db_path(),
          "SELECT hex(substr(payload, 200, 48)) FROM sealed_row WHERE tbl = 'outbox_env'");
      ASSERT_EQ(sealed_slice.size(), 97U) << sealed_slice;  // 48 bytes in hex and a newline
    }

    close();
    open();
    // The reopened store has to give back the envelope by what the record says, so the map from
    // before the reopen is replaced too.
    auto loaded = load_outbox(st());
    ASSERT_TRUE(loaded.has_value());
    map = std::move(*loaded);
    auto env = load_outbox_envelope(map, st(), id);
    ASSERT_TRUE(env.has_value()) << describe(env.error());
    EXPECT_EQ(env->envelope, sealed.envelope);

    // Cancelled, the message is settled: its envelope goes with the content key.
    ASSERT_TRUE(outbox_record_progress(map, st(), id).has_value());
    EXPECT_FALSE(map.at(id).record.content_key.has_value());
    EXPECT_FALSE(map.at(id).record.envelope_blob.has_value());
    EXPECT_EQ(load_outbox_envelope(map, st(), id).error(), MailStoreError::no_envelope());
    EXPECT_EQ(envelope_rows(), 0U);
    // Removing a blob file can lag behind the commit that dropped it, so the files are counted
    // after this call has finished the work.
    st().group_commit->finish_shredding();
    EXPECT_EQ(blobs(), 0U);
    expect_map_equals_store();
    close();
    if (c.row) {
      proto::Bytes slice;
      // Two hex digits make one byte. The text has 97 characters, so the last pair starts at 94,
      // and the newline at 96 is never parsed.
      for (std::size_t i = 0; i + 1 < sealed_slice.size(); i += 2) {
        slice.push_back(
            static_cast<std::uint8_t>(std::stoi(sealed_slice.substr(i, 2), nullptr, 16)));
      }
      // Searches the whole store directory, not just the database file, as the bytes may also have
      // passed through the log.
      EXPECT_TRUE(store::testing::files_containing(dir_, slice).empty());
    }
    open();
  }
}

// Queueing in a deferred-sync scope, killed once its transaction is written and before the log's
// sync: nobody was answered. As the kill left the files (the kernel keeps written pages) the
// message is there whole; after a power loss (the log put back as its last sync left it) it
// is not there at all. Neither leaves a blob file, a part of its rows or a stray item.
TEST_F(OutboxTest, AKillBetweenTheQueueingsWriteAndItsSyncLeavesTheMessageWholeOrAbsent) {
  // The count before queueing is the base for both outcomes: one more if the message survived, the
  // same if it did not.
  const std::size_t items = st().item_count();
  // The store is closed before the fork, because a SQLite connection must not be carried into a
  // child process. The child opens its own.
  close();
  const auto synced_log = root_ / "synced_log";
  const auto answered = root_ / "answered";
  const PreparedEnvelope sealed = sealed_of(id_of(1), 1024);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    store::Store opened = testing::open_store_in_child(dir_, master_.view());
    testing::note_synced_log(opened, synced_log, 3);
    const auto group = opened.group_commit;
    // The hook runs before the log is synced and kills the process there. SIGKILL cannot be
    // caught, so no destructor or handler gets to tidy up.
    group->set_before_sync([](std::uint64_t) { ::raise(SIGKILL); });
    OutboxMap outbox;
    std::uint64_t mark = 0;
    {
      // Inside this scope queueing returns with its transaction written but the log not yet
      // synced. The mark taken at the end names the point that wait_durable then waits for.
      const store::DeferredSync deferred(opened);
      // The child leaves through _exit so that it does not run the test program's own exit work.
      // Status 4 means that queueing itself failed.
      if (!queue_outbox_message(outbox, opened, sealed, recipients_of(1), {}, 1000, kWindow)) {
        ::_exit(4);
      }
      mark = deferred.mark();
    }
    (void)store::wait_durable(group, mark);
    // Reached only if the wait returns, which means the kill did not happen. The file and status 5
    // then make the parent's checks fail.
    std::ofstream(answered) << 1;
    ::_exit(5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Any ordinary exit, such as 4 or 5, fails here with the raw status printed. What follows makes
  // sense only after the kill.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_FALSE(std::filesystem::exists(answered));
  const auto lost = root_ / "power";
  std::filesystem::create_directories(lost);
  // The copy is taken before the parent opens the original, since opening would work on the log
  // and change the files the kill left behind.
  for (const char* f : {"store.db", "store.db-wal", "blobs"}) {
    std::filesystem::copy(dir_ / f, lost / f, std::filesystem::copy_options::recursive);
  }
  testing::lose_unsynced_log(lost, synced_log);
  // A fatal failure inside the helper returns only from the helper, so it has to be looked for
  // here.
  if (HasFatalFailure()) return;

  {
    SCOPED_TRACE("as the kill left it");
    open();
    auto loaded = load_outbox(st());
    ASSERT_TRUE(loaded.has_value());
    map = std::move(*loaded);
    ASSERT_EQ(map.size(), 1U);
    EXPECT_EQ(map.at(id_of(1)).recipients.size(), 1U);
    EXPECT_EQ(map.at(id_of(1)).reaches.size(), 1U);
    auto env = load_outbox_envelope(map, st(), id_of(1));
    ASSERT_TRUE(env.has_value()) << describe(env.error());
    EXPECT_EQ(env->envelope, sealed.envelope);
    EXPECT_EQ(outbox_rows(), 4U);
    EXPECT_EQ(envelope_rows(), 1U);
    EXPECT_EQ(blobs(), 0U);
    // The message with all its rows and its envelope adds a single item to the store.
    EXPECT_EQ(st().item_count(), items + 1);
    close();
  }
  {
    SCOPED_TRACE("after a power loss");
    // open() uses `dir_`, so from here on the fixture works on the copy with the unsynced part of
    // the log taken away. The original was closed just before.
    dir_ = lost;
    open();
    auto loaded = load_outbox(st());
    ASSERT_TRUE(loaded.has_value());
    EXPECT_TRUE(loaded->empty());
    EXPECT_EQ(outbox_rows(), 0U);
    EXPECT_EQ(envelope_rows(), 0U);
    EXPECT_EQ(blobs(), 0U);
    EXPECT_EQ(st().item_count(), items);
    // Queued again, it is there once.
    map = std::move(*loaded);
    ASSERT_TRUE(queue(sealed, recipients_of(1)).has_value());
    expect_map_equals_store();
    EXPECT_EQ(envelope_rows(), 1U);
  }
}

// Copies for devices that are no longer known are dropped from waiting messages, in the store
// first and in the map only if that succeeded.
TEST_F(OutboxTest, PruneDevices) {
  auto rs = recipients_of(2, 3);
  ASSERT_TRUE(queue(sealed_of(id_of(1)), rs).has_value());
  // Starts with the complete list of devices, so that the first call has nothing to remove.
  DevicesByAddress known;
  for (const auto& r : rs) {
    for (const auto& c : r.copies) known[r.address].push_back(c.device_id);
  }
  // Every device known: no transaction runs.
  {
    // Another connection holds the write lock, so a transaction would fail. The call succeeding
    // proves that it did not start one.
    const vantrel::testing::WriteLockHolder lock(db_path());
    auto none = prune_outbox_devices(map, st(), known);
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(*none, 0U);
  }
  // Recipient 0 lost its middle device; recipient 1's address is unknown: all three go.
  known[rs[0].address].erase(known[rs[0].address].begin() + 1);
  known.erase(rs[1].address);
  // Kept to show that the call failing under the lock leaves the entry as it was.
  const OutboxMap before = map;
  {
    const vantrel::testing::WriteLockHolder lock(db_path());
    EXPECT_FALSE(prune_outbox_devices(map, st(), known).has_value());
  }
  EXPECT_TRUE(entries_equal(map.at(id_of(1)), before.at(id_of(1))));
  auto removed = prune_outbox_devices(map, st(), known);
  ASSERT_TRUE(removed.has_value());
  // One device of recipient 0 and all three of recipient 1 make four.
  EXPECT_EQ(*removed, 4U);
  const auto& devices = map.at(id_of(1)).recipients[0].devices;
  ASSERT_EQ(devices.size(), 2U);
  // Devices 0 and 2 remain in their old order, so the middle one was cut out without disturbing
  // the others.
  EXPECT_EQ(devices[0].device_id, rs[0].copies[0].device_id);
  EXPECT_EQ(devices[1].device_id, rs[0].copies[2].device_id);
  EXPECT_TRUE(map.at(id_of(1)).recipients[1].devices.empty());
  expect_map_equals_store();
}

// Every write to `table` (insert or update) fails until `clear_write_fault`.
void fail_writes_to(store::Connection& c, std::string_view table) {
  // Deletes are not covered, so an operation that only removes rows of this table still succeeds.
  // The trigger names do not contain the table, and with IF NOT EXISTS a second call before
  // clear_write_fault would leave the first table's triggers in place.
  for (const char* op : {"INSERT", "UPDATE"}) {
    std::string sql = "CREATE TEMP TRIGGER IF NOT EXISTS fault_write_";
    sql.append(op);
    sql.append(" BEFORE ");
    sql.append(op);
    // The store's tables share one SQL table and are told apart by the `tbl` column, hence the
    // condition on it.
    sql.append(" ON main.sealed_row WHEN NEW.tbl = '");
    sql.append(table);
    // ABORT undoes just the failing statement and leaves the transaction open, so it is up to the
    // code under test to roll back the rest.
    sql.append("' BEGIN SELECT RAISE(ABORT, 'injected write failure'); END;");
    ASSERT_TRUE(store::execute_statement(c, sql).has_value());
  }
}
void clear_write_fault(store::Connection& c) {
  // IF EXISTS lets this be called with no fault set, and since the names carry no table it clears
  // a fault on whichever table it was set.
  ASSERT_TRUE(store::execute_statement(c,
                                       "DROP TRIGGER IF EXISTS fault_write_INSERT;"
                                       "DROP TRIGGER IF EXISTS fault_write_UPDATE;")
                  .has_value());
}

// Adds short ways to queue a standard message, to look at one recipient or reach by index, and to
// prove that a call writes nothing.
class OutboxProgressTest : public OutboxTest {
 public:
  // A message of two recipients with two copies each (devices E0..00 and E0..01).
  Id16 queued(std::uint8_t n, std::uint64_t queued_at = 1000) {
    // Both recipients have copies for the same two device ids, so a test must name the recipient's
    // index as well as the device.
    auto id = queue(sealed_of(id_of(n)), recipients_of(2, 2), {}, queued_at);
    if (!id) store::testing::fail_current_test("queue: " + describe(id.error()));
    return *id;
  }
  const proto::OutboxRecipient& recipient(const Id16& id, std::uint32_t i) {
    return map.at(id).recipients.at(i);
  }
  const proto::OutboxReach& reach(const Id16& id, std::uint32_t i) {
    return map.at(id).reaches.at(i);
  }
  // Runs `f` while another connection holds the write lock: it must succeed without writing.
  template <class F>
  void expect_no_write(F&& f) {
    // The lock is held until `f` returns. If `f` tried to write, its call would fail and the
    // checks inside it would report that.
    const vantrel::testing::WriteLockHolder lock(db_path());
    f();
  }
  static std::string address(std::size_t i) { return "r" + std::to_string(i) + "@example.org"; }
  // Expires the message's open recipients at its own expiry time.
  std::vector<ExpiredRecipients> outbox_expire_due_at(const Id16& m) {
    // Expiry goes over the whole map and not just over `m`. Other messages with open recipients
    // that are due by then expire too and appear in the result.
    auto r = outbox_expire_due(map, st(), map.at(m).record.expires_at);
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::vector<ExpiredRecipients>{};
  }
};

// Follows recipients through receipts and cancels. A receipt moves a device from the recipient's
// open copies to its reach, and the content is kept until no recipient needs it any longer.
TEST_F(OutboxProgressTest, DeviceDeliveriesAndCancels) {
  const Id16 m = queued(1);
  const proto::DeviceId d0 = copy_for(0).device_id;
  const proto::DeviceId d1 = copy_for(1).device_id;

  // The first receipt delivers; the same device again writes nothing.
  auto first = outbox_record_device_delivery(map, st(), m, 0, d0, 50);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, proto::RecipientStatus{proto::RecipientDelivered{50}});
  EXPECT_EQ(recipient(m, 0).delivered_to, d0);
  ASSERT_EQ(recipient(m, 0).devices.size(), 1U);
  EXPECT_EQ(recipient(m, 0).devices[0].device_id, d1);
  EXPECT_EQ(reach(m, 0).devices.items(), std::vector<Id16>{d0});
  // The device is already in the reach and has no copy left, so there is nothing to store. The
  // time 60 is dropped and the delivery keeps 50.
  expect_no_write([&] {
    auto again = outbox_record_device_delivery(map, st(), m, 0, d0, 60);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, std::nullopt);
  });
  // A further device of a delivered recipient joins the reach and loses its copy.
  EXPECT_EQ(*outbox_record_device_delivery(map, st(), m, 0, d1, 70), std::nullopt);
  EXPECT_TRUE(recipient(m, 0).devices.empty());
  EXPECT_EQ(reach(m, 0).devices.size(), 2U);
  // The message has recipients 0 and 1, so index 5 is answered with an error and not ignored.
  EXPECT_EQ(outbox_record_device_delivery(map, st(), m, 5, d0, 1).error(),
            MailStoreError::not_available());
  expect_map_equals_store();

  // Cancels: an unknown address fails, the delivered one's address cancels nothing.
  EXPECT_EQ(outbox_record_progress(map, st(), m, "nobody@example.org").error(),
            MailStoreError::not_available());
  // An address that belongs to the message is no error even when nothing is left to cancel: the
  // answer is an empty list.
  EXPECT_TRUE(outbox_record_progress(map, st(), m, address(0))->empty());
  // A cancelled recipient keeps its reach and state on a late receipt; its copy goes.
  const Id16 c = queued(2);
  ASSERT_EQ(*outbox_record_progress(map, st(), c, address(1)),
            std::vector<std::string>{address(1)});
  EXPECT_TRUE(std::holds_alternative<proto::RecipientCancelled>(recipient(c, 1).status));
  EXPECT_TRUE(recipient(c, 1).devices.empty());
  EXPECT_TRUE(reach(c, 1).done);
  EXPECT_EQ(*outbox_record_device_delivery(map, st(), c, 1, d0, 9), std::nullopt);
  EXPECT_TRUE(reach(c, 1).devices.empty());
  expect_map_equals_store();

  // Cancelling the rest without an address finishes the message: its content goes, once.
  const std::size_t envelopes_before = envelope_rows();
  // Recipient 0 is already delivered, so the list names recipient 1 alone.
  auto rest = outbox_record_progress(map, st(), m);
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(*rest, std::vector<std::string>{address(1)});
  // Recipient 0 is delivered but its reach is not done: the content stays until it is.
  EXPECT_TRUE(map.at(m).record.content_key.has_value());
  // This marks the reach of recipient 0 as done. Recipient 1 was cancelled, so nothing needs the
  // content now and the key and envelope go in the same call.
  ASSERT_TRUE(outbox_apply_synced_progress(map, st(), m, 0).has_value());
  EXPECT_FALSE(map.at(m).record.content_key.has_value());
  EXPECT_FALSE(map.at(m).record.envelope_blob.has_value());
  // One less and not zero, since the second message still has a waiting recipient and keeps its
  // envelope.
  EXPECT_EQ(envelope_rows(), envelopes_before - 1);
  EXPECT_EQ(load_outbox_envelope(map, st(), m).error(), MailStoreError::no_envelope());
  expect_no_write([&] { ASSERT_TRUE(outbox_wipe_finished_content(map, st(), m).has_value()); });
  expect_no_write([&] { ASSERT_TRUE(outbox_apply_synced_progress(map, st(), m, 0).has_value()); });
  expect_map_equals_store();
}

// A reach holds at most sixteen devices. Ids beyond that are dropped from it, but their copies are
// removed all the same.
TEST_F(OutboxProgressTest, ReachIsCutAtSixteen) {
  const Id16 m = queued(1);
  std::vector<proto::DeviceId> sixteen;
  for (std::uint8_t i = 0; i < 16; ++i) sixteen.push_back(id_of(0xF0, i));
  // Fourteen known, three merged: the first two fit, the copies of all three go.
  const std::vector<proto::DeviceId> fourteen(sixteen.begin(), sixteen.begin() + 14);
  ASSERT_TRUE(*outbox_merge_reached_devices(map, st(), m, 0, fourteen));
  const std::vector<proto::DeviceId> three{copy_for(0).device_id, copy_for(1).device_id,
                                           id_of(0xF9)};
  ASSERT_TRUE(*outbox_merge_reached_devices(map, st(), m, 0, three));
  // Fourteen and three would make seventeen, so the third id, F9, finds no room. The order of
  // arrival is kept, which puts the first two at 14 and 15.
  ASSERT_EQ(reach(m, 0).devices.size(), 16U);
  EXPECT_EQ(reach(m, 0).devices[14], three[0]);
  EXPECT_EQ(reach(m, 0).devices[15], three[1]);
  EXPECT_TRUE(recipient(m, 0).devices.empty());
  // Nothing new, or a done reach, or a cancelled recipient: false.
  EXPECT_FALSE(*outbox_merge_reached_devices(map, st(), m, 0, fourteen));
  // A 17th device's receipt keeps the sixteen (the list is not emptied) and writes no reach.
  auto r = outbox_record_device_delivery(map, st(), m, 0, id_of(0xFA), 5);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(reach(m, 0).devices.size(), 16U);
  ASSERT_TRUE(outbox_record_progress(map, st(), m, address(1)).has_value());
  EXPECT_FALSE(*outbox_merge_reached_devices(map, st(), m, 1, fourteen));
  ASSERT_TRUE(outbox_apply_synced_progress(map, st(), m, 0).has_value());
  EXPECT_FALSE(*outbox_merge_reached_devices(map, st(), m, 0, three));
  // A merged id repeated is added twice while there is room; one without a copy leaves the
  // recipient row alone.
  const Id16 n = queued(2);
  const std::vector<proto::DeviceId> twice{id_of(0xF1), id_of(0xF1)};
  ASSERT_TRUE(*outbox_merge_reached_devices(map, st(), n, 0, twice));
  EXPECT_EQ(reach(n, 0).devices.size(), 2U);
  // F1 is not one of the devices the message was queued for, so both copies are still waiting.
  EXPECT_EQ(recipient(n, 0).devices.size(), 2U);
  expect_map_equals_store();
}

// Each case gets a message of its own, but the messages of earlier cases stay in the map. Since
// expiry covers the whole map, a case must not leave a recipient that a later case's expiry would
// pick up.
TEST_F(OutboxProgressTest, EditTransitions) {
  const proto::DeviceId d0 = copy_for(0).device_id;
  const proto::DeviceId d1 = copy_for(1).device_id;
  struct Case {
    const char* name;
    std::function<void(OutboxProgressTest&, const Id16&)> run;
  };
  const std::vector<Case> cases = {
      {"receipt when expired",
       [&](OutboxProgressTest& t, const Id16& m) {
         ASSERT_EQ(t.outbox_expire_due_at(m).size(), 1U);
         EXPECT_TRUE(std::holds_alternative<proto::RecipientExpired>(t.recipient(m, 0).status));
         auto r = outbox_record_device_delivery(t.map, t.st(), m, 0, d1, 77);
         // An expired recipient can still be delivered: a late receipt counts as a first one and
         // gives the new status.
         EXPECT_EQ(*r, proto::RecipientStatus{proto::RecipientDelivered{77}});
         EXPECT_EQ(t.recipient(m, 0).delivered_to, d1);
       }},
      {"expiry at expires_at, not a second before",
       [&](OutboxProgressTest& t, const Id16& m) {
         // The bound is inclusive. One second earlier nothing is due and nothing is written, and a
         // second run at the same time finds both recipients expired already.
         const std::uint64_t at = t.map.at(m).record.expires_at;
         t.expect_no_write([&] { EXPECT_TRUE(outbox_expire_due(t.map, t.st(), at - 1)->empty()); });
         auto due = outbox_expire_due(t.map, t.st(), at);
         ASSERT_TRUE(due.has_value());
         const std::vector<ExpiredRecipients> want{{m, {address(0), address(1)}}};
         EXPECT_EQ(*due, want);
         t.expect_no_write([&] { EXPECT_TRUE(outbox_expire_due(t.map, t.st(), at)->empty()); });
       }},
      {"expiry completes a finished reach first",
       [&](OutboxProgressTest& t, const Id16& m) {
         // Device 0 has received the message while the copy for device 1 is still open. At expiry
         // such a recipient is not reported as expired; its reach is closed and the leftover copy
         // removed.
         ASSERT_TRUE(outbox_record_device_delivery(t.map, t.st(), m, 0, d0, 5).has_value());
         auto due = outbox_expire_due(t.map, t.st(), t.map.at(m).record.expires_at);
         const std::vector<ExpiredRecipients> want{{m, {address(1)}}};
         EXPECT_EQ(*due, want);
         EXPECT_TRUE(t.reach(m, 0).done);
         EXPECT_TRUE(t.recipient(m, 0).devices.empty());
       }},
      {"retry",
       [&](OutboxProgressTest& t, const Id16& m) {
         EXPECT_EQ(outbox_retry_recipient(t.map, t.st(), m, address(0), 10, 20).error(),
                   MailStoreError::not_available());  // waiting
         ASSERT_EQ(t.outbox_expire_due_at(m).size(), 1U);
         // 5000 plus the largest window overflows and stops at the maximum. It also keeps this
         // reopened recipient from coming due in the cases that follow.
         ASSERT_TRUE(outbox_retry_recipient(t.map, t.st(), m, address(0), 5000, ~std::uint64_t{0})
                         .has_value());
         EXPECT_EQ(t.map.at(m).record.expires_at, ~std::uint64_t{0});
         EXPECT_TRUE(std::holds_alternative<proto::RecipientWaiting>(t.recipient(m, 0).status));
         // The new expiry belongs to the whole message, but only the recipient that was named
         // starts waiting again.
         EXPECT_TRUE(std::holds_alternative<proto::RecipientExpired>(t.recipient(m, 1).status));
         EXPECT_EQ(outbox_retry_recipient(t.map, t.st(), m, "x@example.org", 1, 1).error(),
                   MailStoreError::not_available());
       }},
      {"retry whose record write fails changes nothing",
       [&](OutboxProgressTest& t, const Id16& m) {
         ASSERT_EQ(t.outbox_expire_due_at(m).size(), 1U);
         const OutboxEntry before = t.map.at(m);
         // A retry changes the recipient and also the message record with its expiry. Failing the
         // record's write checks that the recipient's change does not stay behind on its own.
         fail_writes_to(t.st().connection, "outbox_msg");
         auto r = outbox_retry_recipient(t.map, t.st(), m, address(0), 5000, 10);
         // Cleared before the assertions, as one that fails leaves the case at once and the
         // triggers would remain for the next one.
         clear_write_fault(t.st().connection);
         ASSERT_FALSE(r.has_value());
         EXPECT_EQ(r.error().kind, MailStoreError::Kind::Store);
         EXPECT_TRUE(entries_equal(t.map.at(m), before));
       }},
      {"read only from delivered_to, once",
       [&](OutboxProgressTest& t, const Id16& m) {
         // Device 0 is the one that delivered, so a read reported by device 1 counts for nothing.
         // The first read at 9 stands, and the later one at 12 is ignored without a write.
         ASSERT_TRUE(outbox_record_device_delivery(t.map, t.st(), m, 1, d0, 5).has_value());
         t.expect_no_write(
             [&] { EXPECT_EQ(*outbox_mark_read(t.map, t.st(), m, d1, 9), std::nullopt); });
         auto read = outbox_mark_read(t.map, t.st(), m, d0, 9);
         ASSERT_TRUE(read.has_value() && read->has_value());
         EXPECT_EQ((*read)->first, address(1));
         EXPECT_EQ((*read)->second, proto::RecipientStatus{proto::RecipientRead{9}});
         t.expect_no_write(
             [&] { EXPECT_EQ(*outbox_mark_read(t.map, t.st(), m, d0, 12), std::nullopt); });
         EXPECT_EQ(t.recipient(m, 1).status, proto::RecipientStatus{proto::RecipientRead{9}});
       }},
      {"read_receipts off",
       [&](OutboxProgressTest& t, const Id16& m) {
         ASSERT_TRUE(outbox_record_device_delivery(t.map, t.st(), m, 0, d0, 5).has_value());
         MailState state;
         // The job works on the state's own copy of the map. The result is copied back at the end
         // so that the comparison after the case sees the changes.
         state.outbox = t.map;
         // Read receipts are off in a fresh state, so the job answers nothing and leaves the store
         // alone.
         t.expect_no_write(
             [&] { EXPECT_EQ(*outbox_mark_read_job(state, t.st(), m, d0, 9), std::nullopt); });
         state.mailbox.privacy.read_receipts = true;
         EXPECT_TRUE(outbox_mark_read_job(state, t.st(), m, d0, 9)->has_value());
         t.map = state.outbox;
       }},
      {"delivering 40 to 40 and 41",
       [&](OutboxProgressTest& t, const Id16& m) {
         const proto::RecipientStatus d40{proto::RecipientDelivering{40}};
         const proto::RecipientStatus d41{proto::RecipientDelivering{41}};
         EXPECT_TRUE(*outbox_set_recipient_state(t.map, t.st(), m, 0, d40));
         t.expect_no_write(
             [&] { EXPECT_FALSE(*outbox_set_recipient_state(t.map, t.st(), m, 0, d40)); });
         EXPECT_TRUE(*outbox_set_recipient_state(t.map, t.st(), m, 0, d41));
         // An index out of range answers false here, whereas a device delivery reports an error
         // for it.
         EXPECT_FALSE(*outbox_set_recipient_state(t.map, t.st(), m, 9, d41));
         ASSERT_TRUE(outbox_record_device_delivery(t.map, t.st(), m, 0, d0, 5).has_value());
         // Delivery progress cannot take a delivered recipient back to delivering.
         EXPECT_FALSE(*outbox_set_recipient_state(t.map, t.st(), m, 0, d40));
       }},
  };
  std::uint8_t n = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Id16 m = queued(n++);
    c.run(*this, m);
    expect_map_equals_store();
  }
}

// The jobs run on a MailState, which holds the outbox and the mailbox side by side, and the
// fixture's map is copied in and out around them.
TEST_F(OutboxProgressTest, PeerReachAndFiling) {
  // Two messages to one peer, delivered: completing with all devices known finishes them.
  const Id16 a = queued(1, 20);
  const Id16 b = queued(2, 10);
  const proto::DeviceId d0 = copy_for(0).device_id;
  const proto::DeviceId d1 = copy_for(1).device_id;
  for (const Id16& m : {a, b}) {
    ASSERT_TRUE(outbox_record_device_delivery(map, st(), m, 0, d0, 5).has_value());
    // With recipient 1 cancelled, the open reach of recipient 0 is all that still holds the
    // content of both messages.
    ASSERT_TRUE(outbox_record_progress(map, st(), m, address(1)).has_value());
  }
  MailState state;
  state.outbox = map;
  // A confirmed device missing from the reach leaves them alone.
  const std::vector<proto::DeviceId> both{d0, d1};
  // Device 1 is confirmed for the peer but has not received the messages, so the reach is
  // incomplete and the content must stay for it.
  ASSERT_TRUE(peer_reach_complete_job(state, st(), address(0), both).has_value());
  EXPECT_TRUE(state.outbox.at(a).record.content_key.has_value());
  const std::vector<proto::DeviceId> one{d0};
  ASSERT_TRUE(peer_reach_complete_job(state, st(), address(0), one).has_value());
  EXPECT_FALSE(state.outbox.at(a).record.content_key.has_value());
  EXPECT_FALSE(state.outbox.at(b).record.content_key.has_value());
  map = state.outbox;
  expect_map_equals_store();

  // Filing: the call that delivers moves the sent copy from outbox to sent; later ones do not.
  auto opened = open_mailbox(st());
  ASSERT_TRUE(opened.has_value());
  // The mailbox is loaded only now, as the first half did not need one. Filing needs it, because
  // the sent copy is moved there.
  state.mailbox = std::move(*opened);
  auto item = mail_item(id_of(3));
  item.origin = proto::MailOrigin::Sent;
  item.folder = proto::initial_folder(item.origin);
  proto::MessageRecord sent;
  sent.message_id = id_of(3);
  ASSERT_TRUE(queue_outbox_message(state.outbox, st(), sealed_of(id_of(3)), recipients_of(2, 2), {},
                                   1000, kWindow, MailboxCopy{item, {}, sent}, &state.mailbox)
                  .has_value());
  auto filed = device_delivery_filing_job(state, st(), id_of(3), 0, d0, 5, 2000);
  ASSERT_TRUE(filed.has_value() && filed->has_value());
  EXPECT_EQ(mailbox_find(state.mailbox, id_of(3))->folder.number, proto::FolderRef::kSent);
  auto reopened = open_mailbox(st());
  // Checked in a freshly opened mailbox too, so the move is in the store and not just in memory.
  EXPECT_EQ(mailbox_find(*reopened, id_of(3))->folder.number, proto::FolderRef::kSent);
  // Replaying a delivery for the other recipient through the mailbox path.
  auto node =
      mailbox_node_store(st(), state.mailbox, state.outbox, id_of(3), address(1), d1, 6, 2001);
  ASSERT_TRUE(node.has_value() && node->has_value());
  EXPECT_EQ((*node)->first, address(1));
  // An address that is not among the recipients gives an empty answer and not an error, so a
  // replay can pass over it.
  EXPECT_EQ(*mailbox_node_store(st(), state.mailbox, state.outbox, id_of(3), "x@example.org", d1, 6,
                                2001),
            std::nullopt);
  map = state.outbox;
  expect_map_equals_store();
}

// The walk has to follow the map however its entries are changed: erased, edited in place,
// assigned by index, or copied as a whole.
TEST_F(OutboxProgressTest, ThePeerWalkFollowsTheMapsEntries) {
  const Id16 a = queued(1);
  const Id16 b = queued(2);
  const proto::DeviceId d0 = copy_for(0).device_id;
  for (const Id16& m : {a, b}) {
    ASSERT_TRUE(outbox_record_device_delivery(map, st(), m, 0, d0, 5).has_value());
  }
  // Collects the ids in the order of the walk, so the comparisons check the order as well as the
  // set.
  const auto visited = [&](std::string_view peer) {
    std::vector<Id16> ids;
    for_each_peer_fanout(
        map, peer, [&](const OutboxEntry& e, std::size_t) { ids.push_back(e.record.message_id); });
    return ids;
  };
  EXPECT_EQ(visited(address(0)), (std::vector<Id16>{a, b}));
  EXPECT_TRUE(visited(address(1)).empty());  // not delivered yet: nothing to fan out
  EXPECT_TRUE(visited("x@example.org").empty());
  map.erase(a);
  EXPECT_EQ(visited(address(0)), std::vector<Id16>{b});
  // A message whose content was wiped in place leaves the walk.
  const OutboxEntry held = map.at(b);
  // The key is cleared directly in the entry, with no call that could tell the map about it. The
  // walk must therefore look at the entry's present state.
  map.at(b).record.content_key.reset();
  EXPECT_TRUE(visited(address(0)).empty());
  // An entry put back another way than insert_or_assign is found again.
  map[b] = held;
  EXPECT_EQ(visited(address(0)), std::vector<Id16>{b});
  // A copied map has to find its own entries by peer, just as the one it came from does.
  const OutboxMap copied = map;
  std::size_t in_copy = 0;
  for_each_peer_fanout(copied, address(0), [&](const OutboxEntry&, std::size_t) { ++in_copy; });
  EXPECT_EQ(in_copy, 1u);
}

// Uses a state of its own and leaves the fixture's map empty, so the usual comparison with the
// store would not hold here.
TEST_F(OutboxProgressTest, ReadJobs) {
  MailState state;
  EXPECT_EQ(sync_clock_snapshot_job(state), std::nullopt);
  // With sync present the snapshot is an empty version vector, which is a different answer from
  // having no sync at all.
  state.sync.emplace();
  EXPECT_EQ(sync_clock_snapshot_job(state),
            std::optional<sync::VersionVector>{sync::VersionVector{}});

  auto missing = outbox_envelope_job(state, st(), id_of(1));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().number(), 10);
  EXPECT_EQ(missing.error().get<delivery_error::MailError>()->error,
            MailStoreError::not_available());

  // An empty ciphertext without attachments has no chunk: reported as 1.
  ASSERT_TRUE(queue_outbox_message(state.outbox, st(), sealed_of(id_of(1), 0), recipients_of(1), {},
                                   1000, kWindow)
                  .has_value());
  auto env = outbox_envelope_job(state, st(), id_of(1));
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ(env->total_chunks, 1U);
  EXPECT_EQ(env->envelope, sealed_of(id_of(1), 0).envelope);

  const proto::DeviceId d0 = copy_for(0).device_id;
  ASSERT_TRUE(device_delivery_job(state, st(), id_of(1), 0, d0, 5).has_value());
  EXPECT_TRUE(device_reached_job(state, id_of(1), 0, d0));
  EXPECT_FALSE(device_reached_job(state, id_of(1), 1, d0));
  EXPECT_EQ(peer_fanout_job(state, address(0)).size(), 1U);
  // Message 2 was never queued, and forgetting an unknown id does no harm.
  const std::vector<Id16> forget{id_of(1), id_of(2)};
  outbox_forget_job(state, forget);
  EXPECT_TRUE(state.outbox.empty());
  EXPECT_EQ(outbox_rows(), 4U);  // forgetting touches no table
}

// A blob's envelope located under the lock is read after it, with no store; once its blob is
// gone the read fails and the answer under the lock is the one that holds. A row's envelope is
// read under the lock itself.
TEST_F(OutboxProgressTest, AnEnvelopeLocatedUnderTheLockIsReadAfterItUntilItsBlobGoes) {
  EXPECT_EQ(locate_outbox_envelope(map, st(), id_of(1)).error(), MailStoreError::not_available());
  // The ciphertext alone is as long as the bound, so with its encoding around it the envelope is
  // over it and goes to a file.
  ASSERT_TRUE(queue(sealed_of(id_of(1), kRowEnvelopeMax), recipients_of(1)).has_value());
  auto located = locate_outbox_envelope(map, st(), id_of(1));
  ASSERT_TRUE(located.has_value());
  ASSERT_TRUE(std::holds_alternative<store::LocatedBlob>(*located));
  // Copied out of the result, since the blob's place is used again after the file has been
  // deleted.
  const store::LocatedBlob blob = std::get<store::LocatedBlob>(*located);
  auto read = read_outbox_envelope(LocatedEnvelope{blob});
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, sealed_of(id_of(1), kRowEnvelopeMax).envelope);
  EXPECT_EQ(load_outbox_envelope_record(map, st(), id_of(1)), read);

  // The file is removed behind the record's back, so the record still names it. The read without
  // the lock sees a plain Io error, while the one with the store can tell that the outbox itself
  // is damaged.
  ASSERT_TRUE(store::store_delete_blob(st(), blob.id).has_value());
  auto gone = read_outbox_envelope(LocatedEnvelope{blob});
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().store.kind, store::StoreError::Kind::Io);
  EXPECT_EQ(load_outbox_envelope_record(map, st(), id_of(1)).error(),
            MailStoreError::malformed("outbox envelope"));

  ASSERT_TRUE(queue(sealed_of(id_of(2), 3), recipients_of(1)).has_value());
  auto row = locate_outbox_envelope(map, st(), id_of(2));
  ASSERT_TRUE(row.has_value());
  // For a row the answer already holds the decoded envelope, so no second read is needed.
  ASSERT_TRUE(std::holds_alternative<proto::OutboxEnvelope>(*row));
  EXPECT_EQ(std::get<proto::OutboxEnvelope>(*row), sealed_of(id_of(2), 3).envelope);
  // Its row gone, the record still holding its content key: malformed, as a missing blob is.
  ASSERT_TRUE(store::store_delete_row(st(), kOutboxEnvelopeTable.name, id_of(2)).has_value());
  EXPECT_EQ(locate_outbox_envelope(map, st(), id_of(2)).error(),
            MailStoreError::malformed("outbox envelope"));
}

TEST_F(OutboxProgressTest, RandomOperationsWithInjectedFailures) {
  // The standard fixes the output of mt19937 for a given seed, and the draws use plain remainders,
  // so the sequence is the same on every platform. Adding or removing a draw changes all the steps
  // after it.
  std::mt19937 rng(38);
  const char* tables[] = {"outbox_msg", "outbox_att", "outbox_rcpt", "outbox_reach", "outbox_env"};
  std::vector<Id16> ids;
  std::uint8_t next = 1;
  int failures = 0;
  int successes = 0;
  // Failures include ordinary refusals, such as an index out of range, beside the injected ones.
  // Queueing steps are not counted on either side.
  const auto note = [&](bool ok) { ++(ok ? successes : failures); };
  for (int step = 0; step < 300; ++step) {
    SCOPED_TRACE(step);
    const bool fault = rng() % 3 == 0;
    if (fault) fail_writes_to(st().connection, tables[rng() % 5]);
    // Until a message exists every step queues one. After that 0 to 8 pick the cases below and 9
    // falls to the default.
    const std::uint32_t op = ids.empty() ? 0 : rng() % 10;
    const Id16 m = ids.empty() ? Id16{} : ids[rng() % ids.size()];
    const std::uint32_t i = rng() % 3;  // 2 is out of range
    // Messages are queued with devices 0 and 1, so device 2 stands for one that has no copy.
    const proto::DeviceId d = copy_for(static_cast<std::uint8_t>(rng() % 3)).device_id;
    // Times cover two windows from 1000 on, so they fall on both sides of the expiry of many
    // messages.
    const std::uint64_t now = 1000 + rng() % (2 * kWindow);
    switch (op) {
      case 0:
        if (next < 0xF0) {
          if (queue(sealed_of(id_of(next)), recipients_of(2, 2), {}, now).has_value()) {
            ids.push_back(id_of(next));
          }
          // The number moves on after a failed queueing too, so an id is never tried twice.
          ++next;
        }
        break;
      case 1:
        note(outbox_record_device_delivery(map, st(), m, i, d, now).has_value());
        break;
      case 2:
        note(outbox_record_progress(map, st(), m,
                                    rng() % 2 ? std::optional<std::string_view>{} : address(i))
                 .has_value());
        break;
      case 3:
        note(outbox_apply_synced_progress(map, st(), m, i).has_value());
        break;
      case 4:
        note(
            outbox_set_recipient_state(
                map, st(), m, i, proto::RecipientDelivering{static_cast<std::uint8_t>(rng() % 100)})
                .has_value());
        break;
      case 5:
        note(outbox_mark_read(map, st(), m, d, now).has_value());
        break;
      case 6:
        note(outbox_retry_recipient(map, st(), m, address(i), now, kWindow).has_value());
        break;
      case 7:
        note(outbox_expire_due(map, st(), now).has_value());
        break;
      case 8: {
        // One device may have a copy and the other is mostly new. The step is cut to a byte, so
        // ids repeat from step 256 on.
        const std::vector<proto::DeviceId> devices{d, id_of(0xF0, static_cast<std::uint8_t>(step))};
        note(outbox_merge_reached_devices(map, st(), m, i, devices).has_value());
        break;
      }
      default: {
        // Only device 0 of r0 is known, so this removes all other open copies from every message
        // in the map at once.
        DevicesByAddress known{{address(0), {copy_for(0).device_id}}};
        note(prune_outbox_devices(map, st(), known).has_value());
        break;
      }
    }
    if (fault) clear_write_fault(st().connection);
    expect_map_equals_store();
    // Stops at the first mismatch, since later steps would build on a map that already differs and
    // bury the step that caused it.
    if (HasFailure()) return;
  }
  // The sequence met both outcomes.
  EXPECT_GT(failures, 20);
  // These floors guard the test itself: a change that made nearly every call fail, or none, would
  // leave the comparisons passing while proving little.
  EXPECT_GT(successes, 100);
}

}  // namespace
}  // namespace vantrel::mail
