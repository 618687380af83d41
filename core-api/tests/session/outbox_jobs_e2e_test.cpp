// The remote delete and the retry between two accounts' engines over QUIC on 127.0.0.1: a
// withdrawn message leaves the contact's device that took it, and an expired recipient retried
// is delivered once its devices are reachable.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "own_devices_world.hpp"
#include "vantrel/api/mail/mail_jobs.hpp"
#include "vantrel/api/session/mail_jobs.hpp"
#include "vantrel/mail/delivery/blocking_jobs.hpp"
#include "vantrel/mail/delivery/connections.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/delivery/send_entry.hpp"
#include "vantrel/mail/delivery/send_pass.hpp"
#include "vantrel/mail/store/outbox_edits.hpp"
#include "vantrel/mail/store/pending_frames.hpp"
#include "vantrel/mail/store/tables.hpp"
#include "vantrel/testing/delivery_world.hpp"
#include "vantrel/testing/eventually.hpp"
#include "vantrel/testing/store_faults.hpp"

namespace vantrel::api {
namespace {

using namespace std::chrono_literals;
using proto::Id16;
using testing::DeliveryWorld;
using testing::Dev;

proto::MailParty party(const std::string& address) {
  proto::MailParty p;
  p.user_id = *proto::BoundedString<47>::from(address);
  return p;
}

// A1's message to B, queued through the send entry.
Id16 queue_to_b(DeliveryWorld& w, const std::string& text, bool read_receipt = false) {
  // The list has a single recipient, which is why the tests read recipients.at(0). The address
  // given is B1's, yet either of B's devices may take the message.
  crypto::OutgoingMessage m;
  m.content.options.read_receipt = read_receipt;
  m.content.from = party(w.address(Dev::A1));
  m.content.to = *proto::MailPartyList::from({party(w.address(Dev::B1))});
  m.content.text_body = *proto::MailBody::copy(text);
  auto queued = w.run(mail::enqueue_outgoing_message(w.engine(Dev::A1), std::move(m), {},
                                                     std::nullopt, w.address(Dev::A1)));
  // The streamed text is evaluated only when the check fails, so error() is not called on a
  // successful result.
  EXPECT_TRUE(queued.has_value()) << mail::delivery_error_name(queued.error());
  // After a failure the test goes on with an all-zero id, and the failed check above has already
  // been recorded.
  return queued.value_or(Id16{});
}

// A1's outbox entry of the message, if it is there.
std::optional<mail::OutboxEntry> a1_entry(DeliveryWorld& w, const Id16& id) {
  // The entry is returned as a copy made under the lock, so callers can examine it while the
  // engine goes on changing the outbox.
  auto state = w.engine(Dev::A1)->mail_state->lock_blocking();
  auto it = state->outbox.find(id);
  if (it == state->outbox.end()) return std::nullopt;
  return it->second;
}

// A missing entry counts as not delivered, so this can be polled without a separate check. Once
// the status moves on to read, it answers false again.
bool delivered(DeliveryWorld& w, const Id16& id) {
  auto e = a1_entry(w, id);
  return e && std::holds_alternative<proto::RecipientDelivered>(e->recipients.at(0).status);
}

// The items the device's engine reported stored from A1.
struct Arrivals {
  // The subscription must exist before the message is queued. Items collect over repeated drains,
  // so a poll that comes early loses nothing.
  mail::EngineEventReceiver events;
  std::vector<Id16> items;
  void drain() {
    // Takes what is waiting without blocking and drops events of other kinds.
    while (auto e = events.try_recv()) {
      if (const auto* r = e->get<mail::engine_event::Received>()) items.push_back(r->item);
    }
  }
};

// The lookup's pointer is compared while the state is locked and does not leave the function.
bool holds(DeliveryWorld& w, Dev d, const Id16& item) {
  auto state = w.engine(d)->mail_state->lock_blocking();
  return mail::mailbox_find(state->mailbox, item) != nullptr;
}

// Each test gets a fresh world in which the devices cannot yet reach each other; calling
// reach_everyone() is what makes delivery possible, and the retry test puts it off on purpose.
class OutboxJobsE2e : public ::testing::Test {
 protected:
  void reach_everyone() {
    w.learn_all();
    for (Dev d : {Dev::B1, Dev::B2}) {
      // A1's engine is also told directly where each of B's devices listens, as A1 is the one that
      // sends.
      mail::note_reached_reach(*w.engine(Dev::A1), w.address(d), w.key(d), w.reach(d));
    }
  }
  DeliveryWorld w{own_devices_world_options()};
};

TEST_F(OutboxJobsE2e, RemoteDeleteJobRemovesTheCopyFromTheDeviceThatTookIt) {
  for (Dev d : testing::kAllDevs) mail::install_send_pass(*w.engine(d));
  reach_everyone();
  // Both of B's devices are watched from before the send, because which one takes the message is
  // not known in advance.
  Arrivals b1{mail::subscribe(*w.engine(Dev::B1)), {}};
  Arrivals b2{mail::subscribe(*w.engine(Dev::B2)), {}};
  const Id16 id = queue_to_b(w, "withdrawn soon");
  ASSERT_TRUE(testing::eventually([&] { return delivered(w, id); }, 60s));

  const auto entry = a1_entry(w, id);
  ASSERT_TRUE(entry && entry->recipients.at(0).delivered_to);
  // Anything that is not B1 is mapped to B2 here, so the next check is needed to prove that the id
  // really is B2's and not some third device's.
  const Dev took = *entry->recipients.at(0).delivered_to == w.id(Dev::B1) ? Dev::B1 : Dev::B2;
  ASSERT_EQ(w.id(took), *entry->recipients.at(0).delivered_to);
  Arrivals& log = took == Dev::B1 ? b1 : b2;
  ASSERT_TRUE(testing::eventually([&] {
    log.drain();
    return !log.items.empty();
  }));
  // Two ids are in play: the item id from the event names the copy in the receiver's mailbox,
  // while the id from queue_to_b names A1's outbox entry.
  const Id16 item = log.items.front();
  ASSERT_TRUE(holds(w, took, item));

  // The answer of 1 comes back on A1's side. The copy disappears only once the other device has
  // handled the withdrawal, so that part is polled.
  EXPECT_EQ(w.run(remote_delete_message(w.engine(Dev::A1), id)), 1u);
  EXPECT_TRUE(testing::eventually([&] { return !holds(w, took, item); }, 60s))
      << "the device that took the copy still holds it";
}

TEST_F(OutboxJobsE2e, OutboxRetryOfAnExpiredRecipientIsDeliveredOnceThePeerIsReachable) {
  for (Dev d : testing::kAllDevs) mail::install_send_pass(*w.engine(d));
  // Nobody knows where B's devices listen: the message waits, then expires.
  const Id16 id = queue_to_b(w, "late but there");
  // Expiry is forced by passing the message's own expiry time as the current time, so the test
  // does not wait. It runs as an engine job, which provides the outbox and the store together.
  auto expired = w.run(mail::engine_job(
      w.engine(Dev::A1),
      [id](mail::MailState& s, store::Store& st,
           const mail::StoreJobEnv&) -> std::expected<void, mail::DeliveryError> {
        auto e = mail::outbox_expire_due(s.outbox, st, s.outbox.at(id).record.expires_at);
        if (!e) return std::unexpected(mail::DeliveryError::mail(e.error()));
        return {};
      }));
  ASSERT_TRUE(expired.has_value());
  const auto entry = a1_entry(w, id);
  ASSERT_TRUE(entry);
  // Makes sure the retry below starts from an expired recipient and not from one still waiting.
  ASSERT_TRUE(std::holds_alternative<proto::RecipientExpired>(entry->recipients.at(0).status));

  // The devices become reachable before the retry, so the renewed send has somewhere to go.
  reach_everyone();
  const std::string address(entry->recipients.at(0).address.view());
  // An address that is not among the message's recipients is refused, and the valid retry after it
  // still works.
  EXPECT_EQ(w.run(retry_outbox_recipient(w.engine(Dev::A1), id, "someone.else")),
            std::unexpected(proto::ErrorKind::NotFound));
  ASSERT_TRUE(w.run(retry_outbox_recipient(w.engine(Dev::A1), id, address)).has_value());
  EXPECT_TRUE(testing::eventually([&] { return delivered(w, id); }, 60s));
}

// Whether the device's mailbox holds the item read, seen by a job (which first reloads a state a
// failed job left behind).
std::optional<bool> read_on(DeliveryWorld& w, Dev d, const Id16& item) {
  // An empty result means that the item is missing or the job failed. Comparing with
  // optional(false) therefore also proves that the message is still there.
  auto r = w.run(mail::engine_job(
      w.engine(d),
      [item](mail::MailState& s, store::Store&,
             const mail::StoreJobEnv&) -> std::expected<std::optional<bool>, mail::DeliveryError> {
        const auto* found = mail::mailbox_find(s.mailbox, item);
        if (found == nullptr) return std::nullopt;
        return found->read;
      }));
  return r.value_or(std::nullopt);
}

// Counts the rows in the store and not a state in memory, so a receipt left behind by a failed job
// would be seen.
std::size_t pending_receipts(DeliveryWorld& w, Dev d) {
  auto guard = w.engine(d)->store->lock_blocking();
  return mail::load_pending_receipts(*guard).value().size();
}

// The receipt and the read mark are stored together: a failure of either leaves the message
// unread with no receipt queued, and the next opening sends the receipt.
TEST_F(OutboxJobsE2e, OpenConversationWhoseReceiptOrReadMarkFailsTriesAgainNextTime) {
  for (Dev d : testing::kAllDevs) mail::install_send_pass(*w.engine(d));
  for (Dev d : testing::kAllDevs) {
    // Set on all devices before anything is sent; the message itself also asks for a receipt
    // through the last argument of queue_to_b.
    ASSERT_TRUE(w.run(mail::set_privacy_flags(w.engine(d), true, proto::AttachmentPolicy::All)));
  }
  reach_everyone();
  Arrivals b1{mail::subscribe(*w.engine(Dev::B1)), {}};
  Arrivals b2{mail::subscribe(*w.engine(Dev::B2)), {}};
  const Id16 id = queue_to_b(w, "tell me you read it", true);
  ASSERT_TRUE(testing::eventually([&] { return delivered(w, id); }, 60s));
  // The sender counts the receipt of the device that took the copy: that one opens it.
  const auto entry = a1_entry(w, id);
  ASSERT_TRUE(entry && entry->recipients.at(0).delivered_to);
  const Dev b = *entry->recipients.at(0).delivered_to == w.id(Dev::B1) ? Dev::B1 : Dev::B2;
  Arrivals& log = b == Dev::B1 ? b1 : b2;
  ASSERT_TRUE(testing::eventually([&] {
    log.drain();
    return !log.items.empty();
  }));
  const Id16 item = log.items.front();
  ASSERT_EQ(read_on(w, b, item), std::optional<bool>(false));

  struct Fault {
    const char* what;
    std::string_view table;
  };
  // Each round breaks one of the two writes. Whichever comes first, the read mark round shows that
  // a receipt does not survive alone, and the receipt round that a read mark does not.
  for (const Fault& f : {Fault{"receipt", mail::tables::kReceiptOut.name},
                         Fault{"read mark", mail::tables::kMailItem.name}}) {
    SCOPED_TRACE(f.what);
    {
      // The first insert and the first update on the table are both made to fail, so the test need
      // not know which kind of write the job uses. The block releases the store's lock before the
      // job runs, which needs the store itself.
      auto guard = w.engine(b)->store->lock_blocking();
      testing::fail_nth_row_insert(guard->connection, f.table, 1);
      testing::fail_nth_row_update(guard->connection, f.table, 1);
    }
    EXPECT_EQ(w.run(open_conversation_read(w.engine(b), item)),
              std::unexpected(proto::ErrorKind::StorageFailed));
    {
      auto guard = w.engine(b)->store->lock_blocking();
      // The triggers are removed before the state is examined, and the second round can then
      // create them again under the same names.
      ASSERT_TRUE(store::execute_statement(guard->connection,
                                           "DROP TRIGGER fault_row; DROP TRIGGER fault_update;"));
    }
    // After each failure both halves must be as before: no receipt row and the item still unread.
    // With only one of them kept, a later opening would either skip the receipt or queue it twice.
    EXPECT_EQ(pending_receipts(w, b), 0u);
    EXPECT_EQ(read_on(w, b, item), std::optional<bool>(false));
  }

  // With the faults gone the same call marks one message, which shows that the two failed attempts
  // left nothing in the way.
  EXPECT_EQ(w.run(open_conversation_read(w.engine(b), item)), 1u);
  EXPECT_EQ(read_on(w, b, item), std::optional<bool>(true));
  EXPECT_TRUE(testing::eventually(
      [&] {
        // The status holds one alternative at a time, so reaching RecipientRead means that the
        // receipt has replaced the delivered status at A1.
        auto e = a1_entry(w, id);
        return e && std::holds_alternative<proto::RecipientRead>(e->recipients.at(0).status);
      },
      60s))
      << "the read receipt did not reach the sender";
  // Opened again: nothing more is marked or queued, and the sent receipt's row goes.
  EXPECT_EQ(w.run(open_conversation_read(w.engine(b), item)), 0u);
  // The row is removed some time after the receipt was sent, not by the opening itself, so the
  // count is polled.
  EXPECT_TRUE(testing::eventually([&] { return pending_receipts(w, b) == 0; }));
}

}  // namespace
}  // namespace vantrel::api
