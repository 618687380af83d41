/*
 * Drives the mail purge and outbox commands by name with JSON bodies and compares the whole reply
 * text, so error codes, messages and counts are all pinned. A shared base fixture seeds mailbox
 * items and looks them up again; the purge tests add searchable text and a hold policy to it, and
 * the queued tests add a sent message with one delivered and one waiting recipient. Besides the
 * reply, the tests look at what the command left behind: items in the mailbox, search hits, status
 * events and stored delete requests. A test that checks events must subscribe before it invokes
 * the command, and reading the events uses them up.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <variant>
#include <vector>

#include "mail/mail_fixture.hpp"
#include "mail/mail_session_suite.hpp"
#include "vantrel/api/mail/mail_views.hpp"
#include "vantrel/api/session/session_index.hpp"
#include "vantrel/mail/delivery/engine.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/mailbox/item_actions.hpp"
#include "vantrel/mail/store/mail_state.hpp"
#include "vantrel/mail/store/mailbox.hpp"
#include "vantrel/mail/store/outbox_edits.hpp"
#include "vantrel/mail/store/outbox_progress.hpp"
#include "vantrel/mail/store/outbox_queue.hpp"
#include "vantrel/mail/store/pending_frames.hpp"

namespace vantrel::shell {
namespace {

using proto::FolderRef;
using testing::kNotFound;
using testing::mail_id;
using testing::mail_item;

// Also the reply when the outbox refuses a request, for example for a message it has no record of
// or a recipient that is not in a state to be retried.
const std::string kStorageFailed =
    R"(err:{"code":"storage_failed","message":"Could not read or write data on this device."})";
const std::string kNull = "ok:null";
const std::string kInvalidUserId =
    R"(err:{"code":"invalid_user_id","message":"That is not a valid user ID."})";

// Seeds and inspects the mailbox directly through `change`, so a test can set up a folder without
// going through the command it is testing.
class OutboxSuite : public testing::MailSessionSuite {
 protected:
  // Stores a conversation of one message, since the same id serves as message and conversation.
  // The counter has already moved on when the date is built: the first call uses mail_id(1) and
  // date 3'002, the second mail_id(2) and 3'003, so later items are newer. A test that needs a
  // separate id range passes its own tag.
  proto::Id16 put(FolderRef where, std::uint8_t tag = 0xC4) {
    const auto id = mail_id(next_++, tag);
    change([&](mail::Mailbox& m) { mail::put_item(m, mail_item(id, id, 3'000 + next_, where)); });
    return id;
  }
  // The closure writes into a local by reference, so the answer relies on `change` having run it
  // before returning.
  bool present(const proto::Id16& id) {
    bool out = false;
    change([&](mail::Mailbox& m) { out = mail::mailbox_find(m, id) != nullptr; });
    return out;
  }
  static std::string body(const proto::Id16& id) { return R"({"id":")" + api::id_text(id) + "\"}"; }
  std::uint32_t next_ = 1;
};

class MailPurgeCommands : public OutboxSuite {};

// Covers both ways into the trash, by command and by direct placement, with an empty trash before
// and after.
TEST_F(MailPurgeCommands, EmptyTrash) {
  EXPECT_EQ(w.invoke("mail_empty_trash", "{}"), R"(ok:{"deleted":0,"held":0})");
  const auto kept = put(FolderRef::of(FolderRef::kInbox));
  const auto a = put(FolderRef::of(FolderRef::kInbox));
  const auto b = put(FolderRef::of(FolderRef::kTrash));
  testing::store_text(*world_, session_, a, "platypusoboe trashed");
  // Trashed by the action, which writes its document.
  ASSERT_EQ(w.invoke("mail_action", R"({"target":{"conversations":[")" + api::id_text(a) +
                                        R"("]},"action":{"kind":"trash"}})"),
            "ok:1");
  // Without this hit beforehand, the empty search result after the purge would prove nothing.
  ASSERT_EQ(testing::found(session_, "platypusoboe"), std::set<proto::Id16>{a});
  // Two are deleted: `a`, moved by the action, and `b`, placed there directly. `kept` stays in the
  // inbox and is not counted.
  EXPECT_EQ(w.invoke("mail_empty_trash", "{}"), R"(ok:{"deleted":2,"held":0})");
  EXPECT_FALSE(present(a));
  EXPECT_FALSE(present(b));
  EXPECT_TRUE(present(kept));
  EXPECT_EQ(testing::found(session_, "platypusoboe"), std::set<proto::Id16>{});
  EXPECT_EQ(w.invoke("mail_empty_trash", "{}"), R"(ok:{"deleted":0,"held":0})");
}

// Held mail stays: with every message held nothing leaves the trash.
TEST_F(MailPurgeCommands, HeldMailStays) {
  // Switches the hold on or off in an engine job. There are two results to check: whether the job
  // ran, and inside it whether the policy was stored. The lambda returns nothing because
  // ASSERT_TRUE needs a void function.
  auto hold = [&](bool all) {
    auto set = [all](mail::MailState& state, store::Store& store,
                     const mail::StoreJobEnv& env) -> std::expected<bool, mail::DeliveryError> {
      mail::HoldPolicy policy;
      policy.hold_all = all;
      return mail::set_hold_policy(state.mailbox, store, policy, env.now).has_value();
    };
    auto r = world_->run(mail::engine_job(api::session_engine(*session_), std::move(set)));
    ASSERT_TRUE(r.has_value() && *r);
  };
  const auto a = put(FolderRef::of(FolderRef::kTrash));
  const auto b = put(FolderRef::of(FolderRef::kTrash));
  hold(true);
  EXPECT_EQ(w.invoke("mail_empty_trash", "{}"), R"(ok:{"deleted":0,"held":2})");
  // The counts cover the target alone: `b` is held as well, but only `a` is named, so held is 1
  // and not 2.
  EXPECT_EQ(
      w.invoke("mail_delete_forever", R"({"target":{"messages":[")" + api::id_text(a) + "\"]}}"),
      R"(ok:{"deleted":0,"held":1})");
  EXPECT_TRUE(present(a));
  EXPECT_TRUE(present(b));
  // With the hold lifted the same two messages go, which shows that it was the policy that kept
  // them.
  hold(false);
  EXPECT_EQ(w.invoke("mail_empty_trash", "{}"), R"(ok:{"deleted":2,"held":0})");
}

// A conversation target reaches its messages in whichever folder they lie, and the search text
// goes with them.
TEST_F(MailPurgeCommands, DeleteForever) {
  const auto thread = mail_id(0, 0xD9);
  std::vector<proto::Id16> ids;
  // Message 0 has the same id as the conversation. Messages 0 and 1 start in the inbox and message
  // 2 in the sent folder; message 1 is archived below, so the deletion has to cover three folders.
  change([&](mail::Mailbox& m) {
    for (std::uint32_t k = 0; k < 3; ++k) {
      ids.push_back(mail_id(k, 0xD9));
      mail::put_item(m, mail_item(ids.back(), thread, 4'000 + k,
                                  FolderRef::of(k == 2 ? FolderRef::kSent : FolderRef::kInbox)));
    }
  });
  const auto other = put(FolderRef::of(FolderRef::kInbox));
  testing::store_text(*world_, session_, ids[1], "echidnaharp");
  // The action runs after the text is stored, and the search finds the text afterwards. This gives
  // the empty result further down its meaning.
  ASSERT_EQ(w.invoke("mail_action", R"({"target":{"messages":[")" + api::id_text(ids[1]) +
                                        R"("]},"action":{"kind":"archive"}})"),
            "ok:1");
  ASSERT_EQ(testing::found(session_, "echidnaharp"), std::set<proto::Id16>{ids[1]});

  EXPECT_EQ(w.invoke("mail_delete_forever",
                     R"({"target":{"conversations":[")" + api::id_text(thread) + "\"]}}"),
            R"(ok:{"deleted":3,"held":0})");
  for (const auto& id : ids) EXPECT_FALSE(present(id));
  EXPECT_TRUE(present(other));
  EXPECT_EQ(testing::found(session_, "echidnaharp"), std::set<proto::Id16>{});

  // A well-formed id that was not stored is an error, not a success with zero deleted.
  EXPECT_EQ(w.invoke("mail_delete_forever",
                     R"({"target":{"messages":[")" + api::id_text(mail_id(77, 0xD9)) + "\"]}}"),
            kNotFound);
  // One valid id repeated 10'001 times. The list is refused although it names a single message, so
  // its length counts without folding duplicates, and the message must survive.
  std::string many;
  for (int i = 0; i < 10'001; ++i)
    many += std::string(i ? "," : "") + "\"" + api::id_text(other) + "\"";
  EXPECT_EQ(w.invoke("mail_delete_forever", R"({"target":{"messages":[)" + many + "]}}"),
            testing::kInvalidSetting);
  EXPECT_TRUE(present(other));
}

class MailOutboxCommands : public OutboxSuite {};

// Each row gives one command, its body and the refusal expected. A bad address on a message that
// the outbox does not know yields invalid_user_id, so the address is judged before the outbox
// record is looked for.
TEST_F(MailOutboxCommands, Refusals) {
  const auto received = put(FolderRef::of(FolderRef::kInbox));
  const auto sent = put(FolderRef::of(FolderRef::kSent));
  // Begins with the quote that closes the id, so it has to follow the id text directly.
  const std::string someone = R"(","recipient":"someone.abcd-efgh-jkmn"})";
  struct Case {
    std::string command;
    std::string body;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"mail_outbox_retry", R"({"id":"xyz","recipient":"someone.abcd-efgh-jkmn"})", kNotFound},
      {"mail_outbox_retry", R"({"id":")" + api::id_text(sent) + R"(","recipient":"no dot"})",
       kInvalidUserId},
      // A message the outbox does not know, in every spelling of a valid address.
      {"mail_outbox_retry", R"({"id":")" + api::id_text(sent) + someone, kStorageFailed},
      {"mail_outbox_retry",
       R"({"id":")" + api::id_text(sent) + R"(","recipient":"SOMEONE.ABCDEFGHJKMN"})",
       kStorageFailed},
      {"mail_outbox_cancel", R"({"id":"nope"})", kNotFound},
      {"mail_outbox_cancel", R"({"id":")" + api::id_text(sent) + R"(","recipient":""})",
       kInvalidUserId},
      {"mail_outbox_cancel", body(sent), kStorageFailed},
      {"mail_outbox_cancel", R"({"id":")" + api::id_text(sent) + someone, kStorageFailed},
      {"mail_remote_delete", R"({"id":"nope"})", kNotFound},
      {"mail_remote_delete", body(received), kNotFound},
      {"mail_remote_delete", body(mail_id(999, 0xEE)), kNotFound},
      // Sent, but with no outbox record to withdraw it from.
      {"mail_remote_delete", body(sent), kStorageFailed},
  };
  // The body is printed on a mismatch, since many rows share the same command and reply.
  for (const auto& c : cases) EXPECT_EQ(w.invoke(c.command, c.body), c.reply) << c.body;
}

// A sent message in the session's own outbox: its first recipient delivered to one device, the
// second still waiting.
class MailOutboxQueued : public OutboxSuite {
 protected:
  // These are the canonical spellings, lower case with dashes. Events and stored rows are compared
  // with them even where a test sends another spelling.
  static inline const std::string kDelivered = "alice.abcd-efgh-jkmn";
  static inline const std::string kWaiting = "bobby.mnpq-rstv-wxyz";

  // Puts a message in the sent folder, then queues it in the outbox and records one device
  // delivery within one engine job. Returns the message id that the commands take.
  proto::Id16 queue_sent() {
    const auto id = put(FolderRef::of(FolderRef::kSent), 0xE5);
    change([&](mail::Mailbox& m) {
      // Works on a copy of the item and stores it again under the same id, replacing the entry
      // that `put` made.
      auto it = *mail::mailbox_find(m, id);
      it.origin = proto::MailOrigin::Sent;
      mail::put_item(m, it);
    });
    // The same device id goes into the first recipient's copy and into the delivery record below;
    // the two must match for the delivery to concern that copy.
    const proto::Id16 took = mail_id(1, 0xE6);
    auto queue = [id, took](
                     mail::MailState& s, store::Store& st,
                     const mail::StoreJobEnv& env) -> std::expected<void, mail::DeliveryError> {
      mail::PreparedEnvelope e;
      e.envelope.message_id = id;
      e.envelope.sender_device = mail_id(2, 0xE6);
      e.envelope.content_nonce.fill(7);
      e.envelope.sealed_content =
          *proto::BoundedBytes<proto::kOutboxMaxSealedContent>::from(proto::Bytes(100, 0x5C));
      std::array<std::uint8_t, 32> key{};
      key.fill(0x4B);
      e.content_key = proto::ContentKey(key);
      std::vector<mail::QueuedRecipient> rs;
      // The order matters: the delivered address comes first and so gets index 0, which the
      // delivery record below refers to.
      for (const auto& [address, device] :
           {std::pair{kDelivered, took}, std::pair{kWaiting, mail_id(3, 0xE6)}}) {
        mail::QueuedRecipient r;
        r.address = address;
        proto::DeviceCopy c;
        c.device_id = device;
        c.made_at = 5;
        r.copies.push_back(c);
        rs.push_back(std::move(r));
      }
      // Queued at now - 60 with a lifetime of 86'400, so it runs out at now + 86'340. The delivery
      // at now - 30 falls inside that span.
      auto q = mail::queue_outbox_message(s.outbox, st, e, rs, {}, env.now - 60, 86'400);
      if (!q) return std::unexpected(mail::DeliveryError::mail(q.error()));
      auto d = mail::outbox_record_device_delivery(s.outbox, st, id, 0, took, env.now - 30);
      if (!d) return std::unexpected(mail::DeliveryError::mail(d.error()));
      return {};
    };
    auto r = world_->run(mail::engine_job(api::session_engine(*session_), std::move(queue)));
    // EXPECT and not ASSERT, because a function that returns a value cannot use the ASSERT macros.
    EXPECT_TRUE(r.has_value());
    return id;
  }
  // The recipients of the status events of `id` waiting in `events` that carry `State`.
  template <class State>
  static std::vector<std::string> told(mail::EngineEventReceiver& events, const proto::Id16& id) {
    // Drains the receiver until it is empty and drops whatever does not match, so a later call
    // sees just the events that arrived since. Asking for two states of the same batch would need
    // two receivers.
    std::vector<std::string> out;
    for (auto e = events.try_recv(); e; e = events.try_recv()) {
      const auto* status = std::get_if<mail::engine_event::Status>(&e->value);
      if (status != nullptr && status->item == id && std::holds_alternative<State>(status->status))
        out.push_back(status->peer);
    }
    return out;
  }
  // Reads the rows under the store lock, which is released on return so that the next command can
  // take it.
  std::vector<proto::PendingDelete> pending_deletes() {
    auto guard = api::session_engine(*session_)->store->lock_blocking();
    std::vector<proto::PendingDelete> out;
    const auto rows = mail::load_pending_deletes(*guard).value();
    for (const auto& [row, d] : rows) out.push_back(d);
    return out;
  }
};

TEST_F(MailOutboxQueued, CancelThenRetry) {
  const auto id = queue_sent();
  // The object is left open, so each call below adds a recipient or just the closing brace.
  const std::string msg = R"({"id":")" + api::id_text(id) + "\"";
  // Subscribed after queueing and before the command, so the receiver sees what the command
  // causes.
  auto events = mail::subscribe(*api::session_engine(*session_));
  // The waiting recipient, written in upper case and without its dashes, is found.
  EXPECT_EQ(w.invoke("mail_outbox_cancel", msg + R"(,"recipient":"BOBBY.MNPQRSTVWXYZ"})"), "ok:1");
  EXPECT_EQ(told<proto::RecipientCancelled>(events, id), std::vector<std::string>{kWaiting});
  // Cancelling a recipient who is already cancelled is no error; it counts zero changes. An
  // address that is not a recipient of the message, as with carol below, is an error.
  EXPECT_EQ(w.invoke("mail_outbox_cancel", msg + R"(,"recipient":"bobby.mnpq-rstv-wxyz"})"),
            "ok:0");
  // Every recipient final: nothing more to cancel.
  EXPECT_EQ(w.invoke("mail_outbox_cancel", msg + "}"), "ok:0");
  EXPECT_EQ(w.invoke("mail_outbox_cancel", msg + R"(,"recipient":"carol.abcd-efgh-jkmn"})"),
            kStorageFailed);
  // Neither a cancelled nor a delivered recipient can be retried.
  EXPECT_EQ(w.invoke("mail_outbox_retry", msg + R"(,"recipient":")" + kWaiting + "\"}"),
            kStorageFailed);
  EXPECT_EQ(w.invoke("mail_outbox_retry", msg + R"(,"recipient":")" + kDelivered + "\"}"),
            kStorageFailed);
  // The refused retries must not have announced anything; the events up to the cancellation were
  // drained above.
  EXPECT_TRUE(told<proto::RecipientWaiting>(events, id).empty());
}

TEST_F(MailOutboxQueued, RetryOfAnExpiredRecipient) {
  const auto id = queue_sent();
  // The message's lifetime passes: the waiting recipient expires.
  auto expire =
      [](mail::MailState& s, store::Store& st,
         const mail::StoreJobEnv& env) -> std::expected<std::size_t, mail::DeliveryError> {
    // Passes a time of now + 172'800 in place of the real one, well past the end at now + 86'340.
    // One recipient expires, since the delivered one is final already.
    auto r = mail::outbox_expire_due(s.outbox, st, env.now + 2 * 86'400);
    if (!r) return std::unexpected(mail::DeliveryError::mail(r.error()));
    return r->size();
  };
  auto expired = world_->run(mail::engine_job(api::session_engine(*session_), std::move(expire)));
  ASSERT_TRUE(expired.has_value() && *expired == 1u);
  const std::string msg = R"({"id":")" + api::id_text(id) + "\"";
  auto events = mail::subscribe(*api::session_engine(*session_));
  // A retry concerns one recipient and answers null, where a cancel answers a count.
  EXPECT_EQ(w.invoke("mail_outbox_retry", msg + R"(,"recipient":"Bobby.MNPQRSTVWXYZ"})"), kNull);
  EXPECT_EQ(told<proto::RecipientWaiting>(events, id), std::vector<std::string>{kWaiting});
  // Waiting again: a second retry is refused.
  EXPECT_EQ(w.invoke("mail_outbox_retry", msg + R"(,"recipient":")" + kWaiting + "\"}"),
            kStorageFailed);
}

// Remote deletion treats the two recipients differently: the one who has the message is asked to
// delete it, the other no longer gets it.
TEST_F(MailOutboxQueued, RemoteDelete) {
  const auto id = queue_sent();
  auto events = mail::subscribe(*api::session_engine(*session_));
  // One request, for the delivered recipient; the waiting one is cancelled, and told so.
  EXPECT_EQ(w.invoke("mail_remote_delete", body(id)), "ok:1");
  EXPECT_EQ(told<proto::RecipientCancelled>(events, id), std::vector<std::string>{kWaiting});
  // The request is kept in the store, so it can be read back there, and it names the delivered
  // recipient.
  const auto queued = pending_deletes();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].recipient.view(), kDelivered);
  // Both recipients are final after the remote deletion, so a cancel finds nothing left to change.
  EXPECT_EQ(w.invoke("mail_outbox_cancel", R"({"id":")" + api::id_text(id) + "\"}"), "ok:0");
}

}  // namespace
}  // namespace vantrel::shell
