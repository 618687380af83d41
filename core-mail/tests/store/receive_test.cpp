// The receive transaction and its jobs on real stores: Alice with one device, Bob with two, each
// device with its own store, mail state and keys; delivered messages handed straight to the
// arriving-message job.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/peer_accounts.hpp"
#include "vantrel/crypto/billing/sponsor_statement.hpp"
#include "vantrel/crypto/device/device_list.hpp"
#include "vantrel/crypto/sealing/attachment_lists_digest.hpp"
#include "vantrel/mail/delivery/receive_jobs.hpp"
#include "vantrel/mail/store/content_records.hpp"
#include "vantrel/mail/store/mail_state.hpp"
#include "vantrel/mail/store/mail_transaction.hpp"
#include "vantrel/mail/store/mailbox_commit.hpp"
#include "vantrel/testing/store_faults.hpp"

namespace vantrel::mail {
namespace {

using namespace testing;
using vantrel::testing::kT0;

// Equal n gives an equal id and different n a different one, since only the last byte varies.
// Tests lean on both: a fresh number for an unrelated message, the same number again for a repeat,
// a tombstone or a known entry.
proto::Id16 mid(std::uint8_t n) {
  proto::Id16 id{};
  id[0] = 0x22;
  id[15] = n;
  return id;
}

// The digests hold the seed in byte 0 and the index in byte 1, so they are distinct within one
// list up to 256 chunks. Size and chunk count are taken as given; a caller who wants a valid
// attachment has to pass a matching pair.
proto::AttachmentRef chunked_attachment(std::uint64_t size, std::size_t chunks, std::uint8_t seed) {
  proto::AttachmentRef a;
  a.name = proto::BoundedString<proto::kAttachmentNameMaxLen>::copy("a.bin").value();
  a.size = size;
  std::vector<proto::Digest32> d(chunks);
  for (std::size_t i = 0; i < chunks; ++i) {
    d[i][0] = seed;
    d[i][1] = static_cast<std::uint8_t>(i);
  }
  a.chunks = proto::BoundedList<proto::Digest32, proto::kAttachmentMaxChunks>::from(d).value();
  return a;
}

// The rows a receive may leave, by table, and the number of items.
struct Footprint {
  // Row ids under the table's name. Two footprints are equal when the same ids are present; the
  // contents of the rows are not compared.
  std::map<std::string, std::vector<store::RowId>> rows;
  // Counted apart from the rows, so that an item created for a message and then left without a row
  // in these tables still shows up as a difference.
  std::size_t items = 0;
  friend bool operator==(const Footprint&, const Footprint&) = default;
};
Footprint footprint(store::Store& s) {
  Footprint f;
  for (const MailTable* t :
       {&tables::kInbox, &tables::kMailItem, &tables::kSession, &tables::kSessionRx,
        &tables::kSessionReplay, &tables::kArchiveOut, &tables::kArchiveMeta}) {
    f.rows[std::string(t->name)] = store::store_list_row_ids(s, t->name).value();
  }
  f.items = s.item_count();
  return f;
}

// Fixture for one-way deliveries: account() opens a device, send() seals and delivers a message
// and notes its attachment digest, arrive() runs the receiving job on the other side. The digest
// lives in the fixture, not in the message, so a message has to arrive before another one with
// different attachments is sent.
class ReceiveTest : public PeerStores {
 protected:
  // A device together with the in-memory mail state opened on its store. The device is borrowed;
  // the job changes the state and the store side by side, and the tests check both.
  struct Box {
    Device* device;
    MailState state;
  };
  // A second call with the same address gives another device of that account with its own state,
  // which is how Bob gets two.
  Box& account(const std::string& address) {
    Device& d = device(address);
    auto state = open_mail_state(d.st(), std::nullopt, {});
    if (!state) store::testing::fail_current_test("open_mail_state failed");
    boxes_.push_back(std::make_unique<Box>(Box{&d, std::move(*state)}));
    return *boxes_.back();
  }

  // The arriving-message job on `to` for a message from `from`, as the inbound exchange hands it.
  ArrivalResult arrive(Box& to, const Device& from, const DeliveredMessage& m,
                       const std::function<void(ArrivingMessage&)>& adjust = {}) {
    // Builds the input from the two devices as an honest exchange would, then runs the job body
    // directly, without a queue.
    ArrivingMessage a;
    a.own = to.device->own;
    a.inputs.own_address = to.device->address;
    a.inputs.peer = from.as_peer();
    a.inputs.peer_address = from.address;
    a.inputs.delivered = m;
    a.inputs.now = kT0;
    a.inputs.arrival_time = kT0 + 1;
    // Read from the fixture, where the last send() left it. In arrive(b, x, send(...)) the send is
    // evaluated as an argument, so the digest is already in place here.
    a.inputs.expected_digest = digest_of(m, to);
    // Runs after the fields are filled, so a case can override any of them, the sender's address
    // and the expected digest included.
    if (adjust) adjust(a);
    auto body = store_arriving_message_job(std::move(a));
    auto r = body(to.state, to.device->st(), StoreJobEnv{to.device->id(), kT0});
    if (!r) {
      // An error of the job is turned into Declined with detail 999, a number the tests use for
      // this purpose alone. The error itself is kept in last_error_, which a later success does
      // not clear.
      last_error_ = r.error();
      return ArrivalResult{ReceiveOutcome{ReceiveKind::Declined, 999}, {}, {}};
    }
    return std::move(*r);
  }
  // The attachment digest the sender's frame carries (computed from the attachments it sealed).
  proto::Digest32 digest_of(const DeliveredMessage&, const Box&) { return expected_digest_; }

  // The recipients are what the sealed content names, while `to` is the device that gets the
  // delivery. They may differ: with {"dave"} the mail names Dave and still reaches Bob.
  DeliveredMessage send(Device& from, const Device& to, const std::string& body, std::uint8_t n,
                        std::vector<std::string> recipients = {},
                        std::vector<proto::AttachmentRef> attachments = {}, bool flag = false) {
    if (recipients.empty()) recipients = {to.address};
    // Has to come before the sealing, which moves the attachments away.
    expected_digest_ = crypto::attachment_lists_digest(attachments);
    auto sealed = seal_text(from, recipients, body, mid(n), std::move(attachments));
    return deliver(from, to, sealed, flag);
  }

  static ReceiveOutcome oc(ReceiveKind k, std::uint32_t d = 0) { return ReceiveOutcome{k, d}; }

  // A received entry of `sender` in the mailbox, with its item and no content.
  static void known_without_content(Box& box, const proto::Id16& id, const std::string& sender) {
    // Puts the entry into the in-memory mailbox only; no inbox row is written. The store item is
    // real, because content arriving later needs an owner.
    proto::MailItem item;
    item.id = item.message_id = id;
    item.sender = sender;
    mailbox_index_insert(box.state.mailbox, item);
    const store::ItemId owner = store::store_create_item_txn(box.device->st()).value();
    // The last field is the content id. Left empty, it marks the entry as known but without stored
    // content.
    box.state.mailbox.refs[id] = MailStoreRef{{}, sender, owner, std::nullopt};
  }

  // Held by pointer so that the references account() has handed out stay valid when the vector
  // grows.
  std::vector<std::unique_ptr<Box>> boxes_;
  // Set by send(), or by hand where a test calls seal_text itself, and read by arrive() and by the
  // fetch test.
  proto::Digest32 expected_digest_{};
  std::optional<DeliveryError> last_error_;
};

TEST_F(ReceiveTest, TwoAccountsExchangeMailThroughTheJobs) {
  Box& a = account("alice");
  Box& b1 = account("bob");
  Box& b2 = account("bob");
  // Alice writes to both of Bob's devices: one sealed content, a key packet per device.
  expected_digest_ = crypto::attachment_lists_digest(std::span<const proto::AttachmentRef>{});
  // Sealed once and delivered twice, so both devices open the same content. seal_text is called
  // directly here, which is why the digest of the empty list is set by hand just before.
  const auto sealed = seal_text(*a.device, {"bob"}, "hello bob", mid(1));
  for (Box* b : {&b1, &b2}) {
    const DeliveredMessage m = deliver(*a.device, *b->device, sealed);
    const ArrivalResult r = arrive(*b, *a.device, m);
    ASSERT_EQ(r.outcome, oc(ReceiveKind::Inserted));
    ASSERT_NE(mailbox_find(b->state.mailbox, mid(1)), nullptr);
    // Goes through the mailbox entry to the stored row, so it covers the reference as well as the
    // content. The outer value says whether the read worked, the inner one whether there was a
    // record.
    auto record = load_message_record(b->state.mailbox, b->device->st(), mid(1));
    ASSERT_TRUE(record && *record);
    EXPECT_EQ((*record)->content.text_body.str(), "hello bob");
    EXPECT_TRUE((*record)->content_complete);
    // Handing in the very same delivery again is not an error: it would show as detail 999 if the
    // job failed on key material it had already used.
    EXPECT_EQ(arrive(*b, *a.device, m).outcome, oc(ReceiveKind::AlreadyStored));
  }
  // Bob answers from his second device; the answer opens on Alice's side.
  const DeliveredMessage reply = send(*b2.device, *a.device, "hi alice", 2);
  // Bob's second device has a session from Alice's message, so its answer carries no initial
  // message and Alice opens it with the session she started.
  EXPECT_FALSE(reply.key_message.initial_message);
  ASSERT_EQ(arrive(a, *b2.device, reply).outcome, oc(ReceiveKind::Inserted));
  const proto::MailItem* item = mailbox_find(a.state.mailbox, mid(2));
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->sender, std::optional<std::string>("bob"));
  // The stored record is the job's, and the mailbox entry survives a reopening of the store.
  auto reopened = open_mailbox(a.device->st());
  ASSERT_TRUE(reopened);
  EXPECT_NE(mailbox_find(*reopened, mid(2)), nullptr);
}

// The blocks share the three accounts and run in order. Most take a message number of their own so
// that an earlier result cannot answer for them; number 8 is used twice on purpose, first refused
// and later filled in.
TEST_F(ReceiveTest, OutcomeTable) {
  Box& a = account("alice");
  Box& b = account("bob");
  Box& c = account("carol");
  {
    SCOPED_TRACE("a sender differing in case");
    const DeliveredMessage m = send(*a.device, *b.device, "x", 1);
    // The sealed content comes from "alice" and the exchange reports "Alice". The names are
    // compared with case, and the mismatch is declined with detail 1.
    EXPECT_EQ(arrive(b, *a.device, m, [](ArrivingMessage& x) { x.inputs.peer_address = "Alice"; })
                  .outcome,
              oc(ReceiveKind::Declined, 1));
  }
  {
    SCOPED_TRACE("mail not for us, unless its key flag is set");
    // Detail 1 again: not being among the recipients is answered like a wrong sender.
    EXPECT_EQ(arrive(b, *a.device, send(*a.device, *b.device, "x", 2, {"dave"})).outcome,
              oc(ReceiveKind::Declined, 1));
    // The same recipients with the flag set, and the message is inserted although Bob is not
    // named.
    EXPECT_EQ(arrive(b, *a.device, send(*a.device, *b.device, "x", 3, {"dave"}, {}, true)).outcome,
              oc(ReceiveKind::Inserted));
  }
  {
    SCOPED_TRACE("tombstoned, while the same id from another sender is stored");
    // The tombstone is written to the store alone and the in-memory state is not told, so the job
    // has to look it up there.
    auto w = mail_store_transaction(b.device->st(), [&](store::StoreTxn& txn) -> MailResult<void> {
      return insert_tombstone_txn(txn, tombstone_row_id("alice", mid(4)),
                                  b.state.mailbox.mail_state_item, proto::Bytes{0});
    });
    ASSERT_TRUE(w);
    EXPECT_EQ(arrive(b, *a.device, send(*a.device, *b.device, "x", 4)).outcome,
              oc(ReceiveKind::NotStored));
    // The row id of a tombstone is made from sender and message id together. Alice's tombstone for
    // number 4 therefore does not stop Carol's message 4.
    EXPECT_EQ(arrive(b, *c.device, send(*c.device, *b.device, "x", 4)).outcome,
              oc(ReceiveKind::Inserted));
  }
  {
    SCOPED_TRACE("the drop flag");
    // The message itself is fine; the flag alone makes it NotStored, which differs from a refusal
    // with a detail number.
    EXPECT_EQ(arrive(b, *a.device, send(*a.device, *b.device, "x", 5),
                     [](ArrivingMessage& x) { x.inputs.drop = true; })
                  .outcome,
              oc(ReceiveKind::NotStored));
  }
  {
    SCOPED_TRACE("gate refusal");
    ArrivalGate gate;
    // The grant ended 3,000,000 seconds ago, beyond the 2,592,001 seconds that the gate's own
    // table below already counts as ended. The sender has an entry, so the gate does not pass her
    // as unsponsored and refuses with detail 6.
    gate.entries["alice"] = ArrivalGateEntry{kT0 - 3'000'000, false};
    EXPECT_EQ(arrive(b, *a.device, send(*a.device, *b.device, "x", 6),
                     [&](ArrivingMessage& x) { x.gate = gate; })
                  .outcome,
              oc(ReceiveKind::Declined, 6));
  }
  {
    SCOPED_TRACE("a wrong attachment list: new message, known entry");
    // A chunk digest given twice: the sender's bounds let it through, the receiving check not.
    proto::AttachmentRef twice = chunked_attachment(2 * 1'048'576, 2, 1);
    // Size and chunk count still fit each other; the repeated digest is the one thing wrong. The
    // digest over the list is computed from this same list, so the refusal does not come from a
    // digest mismatch.
    twice.chunks = proto::BoundedList<proto::Digest32, proto::kAttachmentMaxChunks>::from(
                       {twice.chunks[0], twice.chunks[0]})
                       .value();
    const std::vector<proto::AttachmentRef> miscounted{twice};
    // For a message the mailbox does not know, the bad list is declined with detail 4.
    EXPECT_EQ(arrive(b, *a.device, send(*a.device, *b.device, "x", 7, {}, miscounted)).outcome,
              oc(ReceiveKind::Declined, 4));
    // The mailbox holds a received entry of Alice's for message 8 without its content.
    known_without_content(b, mid(8), "alice");
    // The same bad list for a known entry gives detail 0 instead. The entry stays without content
    // and can still be filled by a good delivery, as a later block does.
    EXPECT_EQ(arrive(b, *a.device, send(*a.device, *b.device, "x", 8, {}, miscounted)).outcome,
              oc(ReceiveKind::Declined, 0));
  }
  {
    SCOPED_TRACE("a wrong digest");
    const DeliveredMessage m =
        send(*a.device, *b.device, "x", 9, {}, {chunked_attachment(10, 1, 2)});
    // The attachment list is valid and one bit of the expected digest is flipped, so the
    // comparison of the two is what declines the message.
    EXPECT_EQ(arrive(b, *a.device, m, [](ArrivingMessage& x) { x.inputs.expected_digest[0] ^= 1; })
                  .outcome,
              oc(ReceiveKind::Declined, 0));
  }
  {
    SCOPED_TRACE("a sent entry of the same id");
    proto::MailItem item;
    item.id = item.message_id = mid(10);
    item.origin = proto::MailOrigin::Sent;
    // The entry exists in the in-memory index alone, without a reference or a row. That is enough
    // for a received message with the id of a sent one to be turned away.
    mailbox_index_insert(b.state.mailbox, item);
    EXPECT_EQ(arrive(b, *a.device, send(*a.device, *b.device, "x", 10)).outcome,
              oc(ReceiveKind::NotStored));
  }
  {
    SCOPED_TRACE("content for a known entry is stored by the job");
    // Message 8 again, this time with an empty attachment list. The entry made above is still
    // waiting because the refused delivery left it as it was.
    const DeliveredMessage m = send(*a.device, *b.device, "late", 8, {}, {});
    const ArrivalResult r = arrive(b, *a.device, m);
    EXPECT_EQ(r.outcome, oc(ReceiveKind::StoreForItem));
    // The job fills in the content id of the in-memory reference too; without it the entry would
    // go on looking incomplete until the mailbox is reopened.
    EXPECT_TRUE(b.state.mailbox.refs.at(mid(8)).content_id);
    // Sealed and delivered anew, so this is not the same packet. It is recognised as stored by its
    // message id.
    EXPECT_EQ(arrive(b, *a.device, send(*a.device, *b.device, "late", 8)).outcome,
              oc(ReceiveKind::AlreadyStored));
  }
  {
    SCOPED_TRACE("a message no session opens");
    DeliveredMessage m = send(*a.device, *b.device, "x", 11);
    // One flipped bit makes the ciphertext fail to open.
    m.key_message.ciphertext[0] ^= 1;
    // Alice's start is unanswered: her initial message rides along, and it was taken before.
    EXPECT_EQ(arrive(b, *a.device, m).outcome, oc(ReceiveKind::Declined, 2));
  }
}

TEST_F(ReceiveTest, ArchivingAccountsQueueCopiesOfCompleteMessagesInTheSameTransaction) {
  Box& a = account("alice");
  Box& b = account("bob");
  const ArchiveNode node;
  // Passed as the adjust step of an arrival, so archiving is switched on per message and not for
  // the account as a whole.
  auto archiving = [&](ArrivingMessage& x) { x.archive = node.settings(); };
  const ArrivalResult plain =
      arrive(b, *a.device, send(*a.device, *b.device, "keep", 1), archiving);
  ASSERT_EQ(plain.outcome, oc(ReceiveKind::Inserted));
  ASSERT_TRUE(plain.archive_copy);
  // The first copy in this store gets sequence number 1.
  EXPECT_EQ(plain.archive_copy->seq, 1u);
  EXPECT_EQ(plain.archive_copy->message_id, mid(1));
  // Read back from the store by the id the outcome reports, which shows that the copy was written
  // and not merely announced.
  auto loaded = load_archive_copy(b.device->st(), plain.archive_copy->copy_id);
  ASSERT_TRUE(loaded && *loaded);
  auto opened =
      node.open((*loaded)->copy.header, (*loaded)->sealed, b.device->identity().public_key());
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->account, "bob");
  EXPECT_EQ(opened->folder, "inbox");
  // The copy names the device that sent the message, while the account and the folder are those of
  // the receiver.
  EXPECT_EQ(opened->device_id, a.device->id());
  EXPECT_EQ(opened->core.text_body.str(), "keep");
  // The core is the content as signed: the sender's signature verifies over it.
  EXPECT_TRUE(crypto::verify_hybrid_signature(a.device->identity().public_key(),
                                              crypto::message_sig_bytes(opened->core).value(),
                                              opened->core.signature));

  // A message with an attachment is inserted but gets no copy on arrival. The list still holding
  // one copy rules out a copy that was queued without being reported.
  const ArrivalResult with_files =
      arrive(b, *a.device,
             send(*a.device, *b.device, "files", 2, {}, {chunked_attachment(10, 1, 3)}), archiving);
  ASSERT_EQ(with_files.outcome, oc(ReceiveKind::Inserted));
  EXPECT_FALSE(with_files.archive_copy);
  EXPECT_EQ(list_archive_copies(b.device->st()).value().size(), 1u);
}

TEST_F(ReceiveTest, AFailureAtAnyWriteLeavesNothingOfTheReceive) {
  Box& a = account("alice");
  Box& b = account("bob");
  const ArchiveNode node;
  // One delivery serves for every round. That works only if a failed receive uses up neither the
  // session start nor the replay ids.
  const DeliveredMessage m = send(*a.device, *b.device, "first contact", 1);
  // Taken once, before the first arrival, so leftovers of any round would also show in the rounds
  // after it.
  const Footprint before = footprint(b.device->st());
  // One place to fail: `inject` installs a trigger in Bob's store and `drop` is the statement that
  // removes it again. The trigger's name depends on the kind of fault, so the two have to match.
  struct Fault {
    const char* name;
    std::function<void(store::Connection&)> inject;
    const char* drop;
  };
  // The row faults hit the first insert into the named table. Items are made to fail through the
  // saving of their bucket instead, which has its own trigger.
  const std::vector<Fault> faults{
      {"session", [](auto& c) { vantrel::testing::fail_nth_row_insert(c, "session", 1); },
       "DROP TRIGGER fault_row"},
      {"replay ids", [](auto& c) { vantrel::testing::fail_nth_row_insert(c, "session_replay", 1); },
       "DROP TRIGGER fault_row"},
      {"items", [](auto& c) { vantrel::testing::fail_bucket_saves(c); },
       "DROP TRIGGER fault_bucket"},
      {"inbox", [](auto& c) { vantrel::testing::fail_nth_row_insert(c, "inbox", 1); },
       "DROP TRIGGER fault_row"},
      {"mail_item", [](auto& c) { vantrel::testing::fail_nth_row_insert(c, "mail_item", 1); },
       "DROP TRIGGER fault_row"},
      {"archive copy", [](auto& c) { vantrel::testing::fail_nth_row_insert(c, "archive_out", 1); },
       "DROP TRIGGER fault_row"},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.name);
    f.inject(b.device->st().connection);
    // last_error_ keeps its value between arrivals. Without the reset, the error of the round
    // before would satisfy the check below even if this job had reported none.
    last_error_.reset();
    // Archiving is on in every round, because otherwise nothing would be written to archive_out
    // and the last fault would never fire.
    const ArrivalResult r =
        arrive(b, *a.device, m, [&](ArrivingMessage& x) { x.archive = node.settings(); });
    EXPECT_EQ(r.outcome.detail, 999u);
    ASSERT_TRUE(last_error_);
    // Whichever write fails, the job answers with the same error number.
    EXPECT_EQ(last_error_->number(), 11);
    EXPECT_EQ(footprint(b.device->st()), before);
    // Rolling back the store does not undo changes in memory, so the mailbox index is checked
    // separately: it must not list a message whose rows are gone.
    EXPECT_EQ(mailbox_find(b.state.mailbox, mid(1)), nullptr);
    // A trigger left in place would make the next round fail at the wrong write.
    ASSERT_TRUE(store::execute_statement(b.device->st().connection, f.drop));
  }
  // A store failure inside opening is the session failure.
  vantrel::testing::fail_nth_row_insert(b.device->st().connection, "session_replay", 1);
  arrive(b, *a.device, m);
  ASSERT_TRUE(last_error_);
  // The cause is a failed insert of a replay id, yet the error names the session as malformed:
  // what goes wrong in the store during opening is reported as a session error.
  EXPECT_EQ(last_error_->get<delivery_error::Storage>()->error,
            store::StoreError::malformed("session"));
  ASSERT_TRUE(store::execute_statement(b.device->st().connection, "DROP TRIGGER fault_row"));
  // Nothing was consumed: the same delivery is taken now, with its copy.
  const ArrivalResult r =
      arrive(b, *a.device, m, [&](ArrivingMessage& x) { x.archive = node.settings(); });
  EXPECT_EQ(r.outcome, oc(ReceiveKind::Inserted));
  EXPECT_TRUE(r.archive_copy);
}

TEST_F(ReceiveTest, FetchedContentAndHandedOverMessages) {
  Box& a = account("alice");
  Box& b = account("bob");
  known_without_content(b, mid(8), "alice");
  // Takes the message number and the sender the caller expects. Delivery always comes from Alice,
  // so a different expected name tests the comparison.
  auto fetch = [&](std::uint8_t n, const std::string& expected) {
    FetchedContent f;
    // Has to stay ahead of the line that reads expected_digest_, since send() is what sets it.
    f.delivered = send(*a.device, *b.device, "fetched", n);
    f.peer = a.device->as_peer();
    f.own = b.device->own;
    f.own_address = "bob";
    f.expected_sender = expected;
    f.accepted = {"alice"};  // a contact
    f.expected_digest = expected_digest_;
    return store_fetched_content_job(std::move(f))(b.state, b.device->st(),
                                                   StoreJobEnv{b.device->id(), kT0});
  };
  EXPECT_EQ(fetch(8, "Alice").error().number(), 4);  // compared byte for byte
  {
    // Built by hand because `accepted` must stay empty. The expected sender is right here, so the
    // same error number 4 now comes from the missing acceptance.
    FetchedContent stranger;
    stranger.delivered = send(*a.device, *b.device, "x", 8);
    stranger.peer = a.device->as_peer();
    stranger.own = b.device->own;
    stranger.own_address = "bob";
    stranger.expected_sender = "alice";
    stranger.expected_digest = expected_digest_;
    auto r = store_fetched_content_job(std::move(stranger))(b.state, b.device->st(), StoreJobEnv{});
    EXPECT_EQ(r.error().number(), 4);  // not accepted: no list names her
  }
  // Fetched content only completes an existing entry; for number 9 there is none, and the job does
  // not create one.
  EXPECT_EQ(fetch(9, "alice").error().number(), 10);  // not in the mailbox
  // The refused attempts on message 8 changed nothing, so the entry can still take its content.
  auto stored = fetch(8, "alice");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->content.text_body.str(), "fetched");
  EXPECT_TRUE(b.state.mailbox.refs.at(mid(8)).content_id);

  // A sent message of Alice's is handed over with its record; a received one is not.
  proto::MessageRecord sent;
  sent.message_id = mid(20);
  sent.sender_device = a.device->id();
  sent.content.text_body = proto::MailBody::copy("mine").value();
  const store::ItemId sent_item = store::store_create_item_txn(a.device->st()).value();
  // Writes the record under its own item. The index entry and the reference that follow are set by
  // hand, since no queueing job runs here.
  ASSERT_TRUE(write_sent_record_txn(a.device->st(), sent_item, sent));
  proto::MailItem mine;
  mine.id = mine.message_id = mid(20);
  mine.origin = proto::MailOrigin::Sent;
  mailbox_index_insert(a.state.mailbox, mine);
  // A sent entry has no sender and here no content id; the handover still finds the record.
  a.state.mailbox.refs[mid(20)] = MailStoreRef{{}, std::nullopt, sent_item, std::nullopt};
  auto handed = handover_sent_message_job(mid(20))(a.state, a.device->st(), StoreJobEnv{});
  ASSERT_TRUE(handed && *handed);
  EXPECT_EQ((*handed)->record.content.text_body.str(), "mine");
  EXPECT_TRUE((*handed)->attachments.empty());
  // The job succeeds and returns an empty answer, so a received message is not treated as an
  // error.
  EXPECT_FALSE(*handover_sent_message_job(mid(8))(b.state, b.device->st(), StoreJobEnv{}));
}

TEST(ArrivalGateTest, Table) {
  const crypto::IdentityKey signer = vantrel::testing::fixed_identity(7);
  const crypto::IdentityKey other = vantrel::testing::fixed_identity(8);
  const proto::Digest32 sponsor{1, 2, 3};
  const proto::Id16 conversation{9};  // the first message's id
  const proto::Id16 reply_id{10};
  const std::uint64_t now = kT0;
  // A reply within the conversation: it answers the first message and lists it.
  auto content_with = [&](std::optional<proto::ReplyToken> token) {
    // The content refers to the conversation both ways, through in_reply_to and through the
    // references, so the two cannot disagree about which conversation a token must name.
    proto::MessageContent c;
    c.message_id = reply_id;
    c.in_reply_to = conversation;
    c.references = proto::MailIdList::from({conversation}).value();
    c.options.reply_token = std::move(token);
    return c;
  };
  // By default the token names id 9, the conversation. The cases that pass another id check that
  // neither a foreign conversation nor the reply's own id is accepted.
  auto token = [&](std::uint64_t expires, const crypto::IdentityKey& key,
                   const proto::Id16& names = proto::Id16{9}) {
    return crypto::make_reply_token(key, names, sponsor, expires).value();
  };
  ArrivalGate gate;
  // The sponsor value that a token has to carry to count for this gate.
  gate.token_value = sponsor;
  // Four senders around now: a grant with 100 seconds left, one that ended 100 seconds ago, one
  // that ended 30 days and a second ago (2,592,000 + 1), and a running one with the flag that lets
  // its sender through without a token.
  gate.entries["granted"] = ArrivalGateEntry{now + 100, false};
  gate.entries["grace"] = ArrivalGateEntry{now - 100, false};
  gate.entries["ended"] = ArrivalGateEntry{now - 2'592'001, false};
  gate.entries["always"] = ArrivalGateEntry{now + 100, true};
  // The signer stands second, so a token passes only if the gate tries more than the first key.
  const std::vector<proto::HybridPublicKey> keys{other.public_key(), signer.public_key()};
  proto::ReplyToken other_sponsor = token(now + 10, signer);
  // Differs from the gate's sponsor value in one bit, while expiry, signer and conversation stay
  // as in the accepted case.
  other_sponsor.sponsor_id[0] ^= 1;
  struct Case {
    const char* what;
    const char* sender;
    std::optional<proto::ReplyToken> token;
    // Whether the conversation already has an author other than the sender. Without one, even a
    // good token is refused.
    bool conversation;
    GateVerdict verdict;
  };
  // A sender without an entry is allowed, so the gate restricts sponsored senders alone. Once the
  // grant and its grace are over, a good token no longer helps. Expiry is strict: a token ending
  // at now is refused, one ending at now + 1 is allowed.
  const std::vector<Case> cases{
      {"not sponsored", "stranger", std::nullopt, false, GateVerdict::Allow},
      {"grant ended", "ended", token(now + 10, signer), true, GateVerdict::Refuse},
      {"always allowed", "always", std::nullopt, false, GateVerdict::Allow},
      {"no token", "granted", std::nullopt, true, GateVerdict::Refuse},
      {"the conversation's token", "granted", token(now + 10, signer), true, GateVerdict::Allow},
      {"in grace", "grace", token(now + 10, signer), true, GateVerdict::Allow},
      {"no other author", "granted", token(now + 10, signer), false, GateVerdict::Refuse},
      {"expires now", "granted", token(now, signer), true, GateVerdict::Refuse},
      {"expires a second later", "granted", token(now + 1, signer), true, GateVerdict::Allow},
      {"signed by no key", "granted", token(now + 10, vantrel::testing::fixed_identity(9)), true,
       GateVerdict::Refuse},
      {"another sponsor", "granted", other_sponsor, true, GateVerdict::Refuse},
      {"another conversation", "granted", token(now + 10, signer, proto::Id16{11}), true,
       GateVerdict::Refuse},
      {"the reply's own id", "granted", token(now + 10, signer, reply_id), true,
       GateVerdict::Refuse},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(arrival_gate(gate, c.sender, content_with(c.token), now, c.conversation, keys),
              c.verdict)
        << c.what;
  }
}

TEST(ConversationTest, TheIdAndItsOtherAuthors) {
  const proto::Id16 first{1};
  const proto::Id16 second{2};
  // The sender decides the origin: with a name the item is a received one, without it is our own.
  // The origin is set first because the sender is moved out afterwards.
  auto item = [](std::uint8_t id, std::optional<proto::Id16> answers, std::vector<proto::Id16> refs,
                 std::optional<std::string> sender) {
    proto::MailItem i;
    i.id = i.message_id = proto::Id16{id};
    i.in_reply_to = answers;
    i.references = std::move(refs);
    i.origin = sender ? proto::MailOrigin::Received : proto::MailOrigin::Sent;
    i.sender = std::move(sender);
    return i;
  };
  // The first of the references, else the message answered, else the message itself.
  EXPECT_EQ(conversation_id_of(item(3, second, {first, second}, std::nullopt)), first);
  EXPECT_EQ(conversation_id_of(item(3, second, {}, std::nullopt)), second);
  EXPECT_EQ(conversation_id_of(item(3, std::nullopt, {}, std::nullopt)), proto::Id16{3});
  proto::MessageContent c;
  c.message_id = proto::Id16{4};
  c.in_reply_to = second;
  // Message content follows the same rule as a mailbox item: with no references, the answered
  // message 2 gives the id.
  EXPECT_EQ(conversation_id_of(c), second);

  const Mailbox only_bob = new_mailbox({}, {item(1, std::nullopt, {}, "bob")});
  // Bob wrote the one message there is, so from his side nobody else has taken part; for Carol,
  // Bob is the other author.
  EXPECT_FALSE(conversation_has_other_author(only_bob, first, "bob"));
  EXPECT_TRUE(conversation_has_other_author(only_bob, first, "carol"));
  // Our own message of the conversation has no sender: another author for anybody.
  const Mailbox with_ours =
      new_mailbox({}, {item(1, std::nullopt, {}, std::nullopt), item(5, first, {first}, "bob")});
  EXPECT_TRUE(conversation_has_other_author(with_ours, first, "bob"));
  // No item belongs to conversation 2, and an empty conversation has no other author for anybody.
  EXPECT_FALSE(conversation_has_other_author(with_ours, second, "carol"));
}

TEST(PeerDeviceTest, TheLatestVerifiedBundleGivesThePreKeys) {
  const vantrel::testing::Party p = vantrel::testing::Party::make("erin");
  proto::DeviceListEntry entry;
  entry.device_id = p.device_id;
  entry.identity_key = p.keys.identity.public_key();
  entry.dh_identity = p.dh_identity;
  auto bundle = [&](std::uint64_t at) {
    return crypto::sign_prekey_bundle(p.keys, p.digest, at).value();
  };
  proto::PreKeyBundle first = bundle(kT0);
  proto::PreKeyBundle second = bundle(kT0);
  second.signed_prekey_id = first.signed_prekey_id;  // same keys, same time: the later one wins
  // Signed 50 seconds later than the good ones, so it would win by time if its signature were not
  // checked before the times are compared.
  proto::PreKeyBundle forged = bundle(kT0 + 50);
  forged.kem_prekey_id += 1;  // no longer what was signed
  // Newer still, but for a different device id, so it must not supply keys for this entry.
  proto::PreKeyBundle stranger = bundle(kT0 + 60);
  stranger.device_id[0] ^= 1;
  // The order matters for the tie: `second` has the same time as `first` and stands after it.
  const std::vector<proto::PreKeyBundle> bundles{first, second, forged, stranger};
  auto peer = build_peer_device(entry, p.digest, bundles);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->kem_prekey);
  EXPECT_EQ(peer->kem_prekey_id, second.kem_prekey_id);
  EXPECT_EQ(peer->prekeys_fingerprint, p.digest);

  // Without a usable bundle the peer is still built, only without pre-keys; callers have to check
  // kem_prekey before using it.
  auto without = build_peer_device(entry, p.digest, std::vector<proto::PreKeyBundle>{forged});
  ASSERT_TRUE(without);
  EXPECT_FALSE(without->kem_prekey);
  proto::DeviceListEntry broken = entry;
  // Unlike a missing bundle, a bad identity key yields no peer at all, even though good bundles
  // are given.
  broken.identity_key.bytes.fill(0);
  EXPECT_FALSE(build_peer_device(broken, p.digest, bundles));

  const vantrel::testing::Party q = vantrel::testing::Party::make("fay");
  const std::vector<proto::HybridPublicKey> keys{p.keys.identity.public_key(),
                                                 q.keys.identity.public_key()};
  // The input is public keys alone, so the device ids used as map keys are derived from them.
  const auto map = device_key_map(keys);
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at(p.device_id), keys[0]);
  // Iteration goes by ascending device id, whatever the order of the input keys.
  EXPECT_LT(map.begin()->first, std::next(map.begin())->first);
}

}  // namespace
}  // namespace vantrel::mail
