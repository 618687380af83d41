// Ratchet sessions in real stores: two devices exchange mail through the session operations,
// with replays, simultaneous starts, the replay bound, damaged rows and injected failures.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/peer_accounts.hpp"
#include "vantrel/crypto/base/compare.hpp"
#include "vantrel/mail/delivery/session_jobs.hpp"
#include "vantrel/mail/store/mail_state.hpp"
#include "vantrel/mail/store/mail_transaction.hpp"
#include "vantrel/testing/store_faults.hpp"

namespace vantrel::mail {
namespace {

using namespace testing;
using vantrel::testing::kT0;

using Rows = std::map<std::string, std::optional<std::vector<std::uint8_t>>>;

// The three rows of a peer device, as stored (plaintext).
Rows session_rows(store::Store& s, const proto::DeviceId& peer) {
  Rows out;
  for (const MailTable* t : {&tables::kSession, &tables::kSessionRx, &tables::kSessionReplay}) {
    auto row = store::store_get_row(s, t->name, peer);
    if (!row) store::testing::fail_current_test("store_get_row failed");
    // A missing row is kept as nullopt under its table name, so comparing two snapshots checks
    // which rows exist as well as their bytes. The payload is copied, so a snapshot does not
    // follow later writes.
    out[std::string(t->name)] = *row ? std::optional(std::vector<std::uint8_t>(
                                           (*row)->payload.begin(), (*row)->payload.end()))
                                     : std::nullopt;
  }
  return out;
}

// The number goes big-endian into the last four bytes, so different numbers give different ids:
// 258 ends in 00 00 01 02.
proto::Id16 message_id(std::uint32_t n) {
  proto::Id16 id{};
  id[0] = 0x11;
  id[12] = static_cast<std::uint8_t>(n >> 24);
  id[13] = static_cast<std::uint8_t>(n >> 16);
  id[14] = static_cast<std::uint8_t>(n >> 8);
  id[15] = static_cast<std::uint8_t>(n);
  return id;
}

// Opens a delivered message on `to` from `from`; the opened text or the refusal code.
std::string open_text(Device& to, const Device& from, const DeliveredMessage& m, std::uint64_t now,
                      const PeerDeviceKeys* peer = nullptr) {
  // The result has two layers: the outer one fails when the store does, the inner one when the
  // message is refused. The "store: " and "refused " prefixes keep them apart for the callers.
  // `peer` lets a test present altered keys for the same device.
  auto r = open_delivered_message(to.st(), to.own, peer ? *peer : from.as_peer(), m, now);
  if (!r) return "store: " + describe(r.error());
  if (!*r) return "refused " + std::to_string(static_cast<int>(r->error()));
  return r->value().content.text_body.str();
}

std::vector<crypto::ReplayTag> stored_tags(store::Store& s, const proto::DeviceId& peer) {
  auto row = store::store_get_row(s, tables::kSessionReplay.name, peer);
  // A missing row and a failed read both give an empty list, so a test that expects tags also
  // proves that the row is there. A list that does not decode ends in value() on an error.
  if (!row || !*row) return {};
  return decode_replay_ids(proto::ByteView((*row)->payload.data(), (*row)->payload.size())).value();
}

// Puts any bytes in a peer's row, under a new item and in one transaction. The payload is not
// checked here, so tests can plant damaged rows as well as valid ones.
void write_row(store::Store& s, const MailTable& t, const proto::DeviceId& peer,
               const proto::Bytes& payload) {
  auto r = mail_store_transaction(s, [&](store::StoreTxn& txn) -> MailResult<void> {
    auto item = store::txn_create_item(txn);
    if (!item) return std::unexpected(MailStoreError(item.error()));
    return upsert_mail_row(txn, t.name, peer, *item, payload);
  });
  if (!r) store::testing::fail_current_test("write_row failed");
}

class SessionsTest : public PeerStores {};

TEST_F(SessionsTest, FirstContactThenFiftyMessagesBothWaysEachOpenedOnce) {
  Device& a = device("alice");
  Device& b = device("bob");
  // Runs of messages in one direction, then the other; an hour apart, so that the daily KEM
  // step comes round.
  const std::vector<int> runs{1, 3, 1, 7, 2, 9, 1, 4, 12, 2, 5, 3};
  // Counts through all runs and serves as message id, body and hour at once: message 49, the last,
  // is sealed 49 hours after kT0.
  std::uint32_t n = 0;
  bool kem_steps = false;
  bool a_sends = true;
  std::optional<DeliveredMessage> last;
  Device* last_from = nullptr;
  Device* last_to = nullptr;
  for (int run : runs) {
    for (int i = 0; i < run; ++i, ++n) {
      Device& from = a_sends ? a : b;
      Device& to = a_sends ? b : a;
      const std::uint64_t now = kT0 + n * 3600;
      const std::string body = "message " + std::to_string(n);
      auto sealed = seal_text(from, {to.address}, body, message_id(n));
      DeliveredMessage m = deliver(from, to, sealed, false, now);
      kem_steps = kem_steps || m.key_message.header.kem_step.has_value();
      // The first run is a single message, so Bob has opened it and answered before Alice seals
      // again. Message 0 is thus the only one that may carry the initial message.
      EXPECT_EQ(m.key_message.initial_message.has_value(), n == 0);
      ASSERT_EQ(open_text(to, from, m, now), body) << n;
      // Moved only after the opening above has used it. The two pointers record the direction too,
      // since `from` and `to` end with this pass.
      last = std::move(m);
      last_from = &from;
      last_to = &to;
    }
    a_sends = !a_sends;
  }
  EXPECT_EQ(n, 50u);
  EXPECT_TRUE(kem_steps);
  // The last message again: the session refuses it and nothing changes.
  const Rows before = session_rows(last_to->st(), last_from->id());
  EXPECT_EQ(open_text(*last_to, *last_from, *last, kT0 + n * 3600), "refused 0");
  // All three rows are compared, so a refused message may neither advance a session nor add a tag.
  EXPECT_EQ(session_rows(last_to->st(), last_from->id()), before);
}

TEST_F(SessionsTest, AReplayedInitialMessageIsRefusedAlsoAfterItsSessionWasReplaced) {
  Device& a = device("alice");
  Device& b = device("bob");
  const DeliveredMessage first = deliver(a, b, seal_text(a, {"bob"}, "one", message_id(1)));
  ASSERT_EQ(open_text(b, a, first, kT0), "one");
  EXPECT_EQ(stored_tags(b.st(), a.id()).size(), 1u);
  // The first opening recorded a tag for the initial message, and the same message now meets it.
  EXPECT_EQ(open_text(b, a, first, kT0), "refused 1");

  // Alice starts over: Bob's session is replaced by the new one, the old initial stays refused.
  ASSERT_TRUE(delete_peer_sessions(a.st(), b.id()));
  // With her rows for Bob gone, Alice cannot continue the old session, so this seal starts a new
  // one with its own initial message.
  const DeliveredMessage second = deliver(a, b, seal_text(a, {"bob"}, "two", message_id(2)));
  ASSERT_EQ(open_text(b, a, second, kT0 + 10), "two");
  // The new session took the place of the old one in `session`; it was not put beside it.
  EXPECT_FALSE(session_rows(b.st(), a.id())["session_rx"]);
  EXPECT_EQ(open_text(b, a, first, kT0 + 20), "refused 1");
  // One tag for each accepted initial message. The tag of the first outlives its session, and the
  // refusals added none.
  EXPECT_EQ(stored_tags(b.st(), a.id()).size(), 2u);
}

TEST_F(SessionsTest, SimultaneousStartTheLowerIdKeepsItsSession) {
  Device& a = device("alice");
  Device& b = device("bob");
  // The ids come from the fixture, so the roles are worked out here rather than tied to Alice or
  // Bob.
  const bool a_lower = crypto::lesser_id16(a.id(), b.id()) == a.id();
  Device& low = a_lower ? a : b;
  Device& high = a_lower ? b : a;

  // Both start before either has heard from the other; the higher sends twice.
  const DeliveredMessage from_low =
      deliver(low, high, seal_text(low, {high.address}, "l1", message_id(1)));
  const DeliveredMessage from_high1 =
      deliver(high, low, seal_text(high, {low.address}, "h1", message_id(2)));
  const DeliveredMessage from_high2 =
      deliver(high, low, seal_text(high, {low.address}, "h2", message_id(3)));
  // Taken after all three messages are sealed, because sealing writes session rows too.
  // Differences found later then come from opening alone.
  const Rows low_before = session_rows(low.st(), high.id());
  const Rows high_before = session_rows(high.st(), low.id());

  // The lower device accepts the other's session without giving up its own: `session` keeps the
  // one it started and `session_rx` takes the accepted one.
  ASSERT_EQ(open_text(low, high, from_high1, kT0), "h1");
  Rows low_after = session_rows(low.st(), high.id());
  EXPECT_EQ(low_after["session"], low_before.at("session"));  // its own start stays
  EXPECT_TRUE(low_after["session_rx"]);

  // The higher device yields: the accepted session overwrites its own start in `session`, so it
  // needs no `session_rx`.
  ASSERT_EQ(open_text(high, low, from_low, kT0), "l1");
  Rows high_after = session_rows(high.st(), low.id());
  EXPECT_NE(high_after["session"], high_before.at("session"));  // switched to the accepted one
  EXPECT_FALSE(high_after["session_rx"]);

  // The second message of the higher one's own start opens with session_rx, which alone changes.
  ASSERT_EQ(open_text(low, high, from_high2, kT0), "h2");
  Rows low_rx = session_rows(low.st(), high.id());
  EXPECT_EQ(low_rx["session"], low_after["session"]);
  EXPECT_NE(low_rx["session_rx"], low_after["session_rx"]);

  // From now on both seal with the lower one's session.
  const DeliveredMessage reply =
      deliver(high, low, seal_text(high, {low.address}, "h3", message_id(4)));
  // The higher device now seals with a session it accepted, so there is no start of its own left
  // to announce.
  EXPECT_FALSE(reply.key_message.initial_message);
  ASSERT_EQ(open_text(low, high, reply, kT0), "h3");
  // An unchanged `session_rx` shows that "h3" was opened with `session`, the lower device's own
  // start.
  EXPECT_EQ(session_rows(low.st(), high.id())["session_rx"], low_rx["session_rx"]);
  const DeliveredMessage answer =
      deliver(low, high, seal_text(low, {high.address}, "l2", message_id(5)));
  // The lower device has had an answer on its session, so it stops sending the initial message
  // along.
  EXPECT_FALSE(answer.key_message.initial_message);
  ASSERT_EQ(open_text(high, low, answer, kT0), "l2");
}

TEST_F(SessionsTest, TheReplayListKeepsTheNewestHundredThousandTags) {
  Device& a = device("alice");
  Device& b = device("bob");
  std::vector<crypto::ReplayTag> tags(crypto::kReplaySetBound);
  // Each tag holds its index in three bytes, lowest first, after the marker 0xEE: index 70000
  // (0x011170) gives EE 70 11 01. The tags are thus distinct and show their place in the list.
  for (std::size_t i = 0; i < tags.size(); ++i) {
    tags[i][0] = 0xEE;
    tags[i][1] = static_cast<std::uint8_t>(i);
    tags[i][2] = static_cast<std::uint8_t>(i >> 8);
    tags[i][3] = static_cast<std::uint8_t>(i >> 16);
  }
  // The list is planted full, so the next accepted initial message has to push a tag out.
  write_row(b.st(), tables::kSessionReplay, a.id(), encode_replay_ids(tags));
  const DeliveredMessage m = deliver(a, b, seal_text(a, {"bob"}, "hi", message_id(1)));
  ASSERT_EQ(open_text(b, a, m, kT0), "hi");
  const auto after = stored_tags(b.st(), a.id());
  ASSERT_EQ(after.size(), crypto::kReplaySetBound);
  // The list runs from oldest to newest. tags[0] was dropped to make room, so tags[1] is now first
  // and the new tag is last.
  EXPECT_EQ(after.front(), tags[1]);
  EXPECT_EQ(after.back(), crypto::initial_message_replay_tag(*m.key_message.initial_message));

  // A list one tag longer does not read.
  tags.push_back(tags.back());
  // Makes the added tag differ from the one it was copied from, so that the length is what gets
  // refused and not a repeated tag.
  tags.back()[5] = 1;
  // The encoder writes a list of any length given here; the bound is enforced on reading.
  EXPECT_FALSE(decode_replay_ids(encode_replay_ids(tags)));
  proto::Bytes padded = encode_replay_ids({tags[0]});
  padded[1] = 0x81;  // the count written with a needless second byte
  // 81 00 still means 1: the first byte gives 1 and says that another follows, the second adds
  // nothing. Only the shortest form may decode, so that a list has one encoding.
  padded.insert(padded.begin() + 2, 0x00);
  EXPECT_FALSE(decode_replay_ids(padded));
}

TEST_F(SessionsTest, AnInitialMessageNamingAnotherIdentityKeyIsRefusedUnread) {
  Device& a = device("alice");
  Device& b = device("bob");
  const DeliveredMessage m = deliver(a, b, seal_text(a, {"bob"}, "hi", message_id(1)));
  // Serves as a probe: an opening that gets as far as the replay list ends in a store error
  // instead of a refusal.
  write_row(b.st(), tables::kSessionReplay, a.id(), proto::Bytes{9, 9, 9});  // would not read
  PeerDeviceKeys other = a.as_peer();
  // One flipped bit is enough. The device id stays the same, so the same rows would be looked up.
  other.identity_dh_key.bytes[0] ^= 1;
  EXPECT_EQ(open_text(b, a, m, kT0, &other), "refused 0");
  // With the right key the damaged list is read and fails the whole opening.
  EXPECT_EQ(open_text(b, a, m, kT0), "store: Store: malformed replay ids");
  // The failed opening must not leave a session behind without its tag.
  EXPECT_FALSE(session_rows(b.st(), a.id())["session"]);
}

TEST_F(SessionsTest, ASessionRowNotStartingWithOneFailsEvenWhenSessionRxWouldOpen) {
  Device& a = device("alice");
  Device& b = device("bob");
  // Both halves of a session are made outside the stores, so the test decides which row holds
  // Bob's half.
  vantrel::testing::SessionPair pair = vantrel::testing::agree(*a.party, *b.party);
  auto rx = crypto::encode_ratchet_session(pair.b).value();
  write_row(b.st(), tables::kSessionRx, a.id(), proto::Bytes(rx.begin(), rx.end()));
  const auto sealed = seal_text(a, {"bob"}, "hi", message_id(1));
  auto packet = crypto::seal_key_record(sealed, proto::RecipientKind::Visible, pair.a, kT0).value();
  const DeliveredMessage m{sealed.envelope, packet, std::nullopt};
  proto::Bytes bad(rx.begin(), rx.end());
  // An encoded session starts with 1. The rest stays valid, so the first byte alone causes the
  // failure.
  bad[0] = 2;
  write_row(b.st(), tables::kSession, a.id(), bad);
  // `session` is read first, and damage there ends the opening. Falling back to `session_rx` would
  // hide the broken row.
  EXPECT_EQ(open_text(b, a, m, kT0), "store: Store: malformed session");
  auto raw = open_peer_message(b.st(), b.own, a.as_peer(), packet, kT0);
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().store, store::StoreError::malformed("session"));
  // Without the damaged row, session_rx opens it and alone is rewritten.
  ASSERT_TRUE(store::store_delete_row(b.st(), tables::kSession.name, a.id()));
  const Rows before = session_rows(b.st(), a.id());
  EXPECT_EQ(open_text(b, a, m, kT0), "hi");
  Rows after = session_rows(b.st(), a.id());
  EXPECT_FALSE(after["session"]);
  EXPECT_NE(after["session_rx"], before.at("session_rx"));
  // The packet belongs to a session already in place, so no initial message is accepted and no tag
  // is recorded.
  EXPECT_FALSE(after["session_replay"]);
}

TEST_F(SessionsTest, PreKeysDecideWhetherASessionCanBeStarted) {
  Device& a = device("alice");
  Device& b = device("bob");
  PeerDeviceKeys no_kem = b.as_peer();
  no_kem.kem_prekey.reset();
  PeerDeviceKeys other_fp = b.as_peer();
  other_fp.prekeys_fingerprint[31] ^= 1;
  PeerDeviceKeys bad_kem = b.as_peer();
  bad_kem.kem_prekey->bytes.fill(0xFF);
  // The KEM pre-key is absent, the fingerprint does not fit the keys, or the KEM key is present
  // but unusable. Callers get the same kind of error for all three.
  for (const PeerDeviceKeys* p : {&no_kem, &other_fp, &bad_kem}) {
    auto r = seal_for_peer(a.st(), a.own, *p, vantrel::testing::text("x"), kT0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, SessionStartError::Kind::NoPreKeys);
  }
  // The failed starts must leave no half-made session for a later seal to pick up.
  EXPECT_FALSE(session_rows(a.st(), b.id())["session"]);

  // A peer without a KEM pre-key can still start one with us.
  PeerDeviceKeys a_without_kem = a.as_peer();
  a_without_kem.kem_prekey.reset();
  const DeliveredMessage m = deliver(a, b, seal_text(a, {"bob"}, "hi", message_id(1)));
  EXPECT_EQ(open_text(b, a, m, kT0, &a_without_kem), "hi");

  // Raw sealing and opening.
  auto sealed = seal_for_peer(b.st(), b.own, a.as_peer(), vantrel::testing::text("raw"), kT0);
  ASSERT_TRUE(sealed);
  auto opened = open_peer_message(a.st(), a.own, b.as_peer(), *sealed, kT0);
  ASSERT_TRUE(opened && *opened);
  EXPECT_EQ(vantrel::testing::as_text(**opened), "raw");
  auto again = open_peer_message(a.st(), a.own, b.as_peer(), *sealed, kT0);
  // The outer result succeeds and the inner one does not: a replay is an answer about the message,
  // not a store failure.
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

TEST_F(SessionsTest, AFailedWriteLeavesNoTagAndNoSession) {
  Device& a = device("alice");
  Device& b = device("bob");
  const DeliveredMessage m = deliver(a, b, seal_text(a, {"bob"}, "hi", message_id(1)));
  // Accepting an initial message inserts into both tables, so each pass breaks one of the two
  // inserts.
  for (const MailTable* t : {&tables::kSessionReplay, &tables::kSession}) {
    vantrel::testing::fail_nth_row_insert(b.st().connection, t->name, 1);
    EXPECT_EQ(open_text(b, a, m, kT0).rfind("store: ", 0), 0u) << t->name;
    const Rows rows = session_rows(b.st(), a.id());
    // Tag and session are stored together or not at all. A tag alone would make the retry look
    // like a replay; a session alone would leave the initial message unrecorded.
    for (const auto& [name, row] : rows) EXPECT_FALSE(row) << t->name << " " << name;
    // The trigger lives in the database and would go on failing inserts in the next pass and in
    // the retry below.
    ASSERT_TRUE(store::execute_statement(b.st().connection, "DROP TRIGGER fault_row"));
  }
  EXPECT_EQ(open_text(b, a, m, kT0), "hi");
  // An advanced session that cannot be written back: the message stays unopened.
  const DeliveredMessage next = deliver(a, b, seal_text(a, {"bob"}, "next", message_id(2)));
  const Rows before = session_rows(b.st(), a.id());
  // The session row exists by now, so it is an update that has to fail here, not an insert.
  vantrel::testing::fail_nth_row_update(b.st().connection, tables::kSession.name, 1);
  EXPECT_EQ(open_text(b, a, next, kT0).rfind("store: ", 0), 0u);
  EXPECT_EQ(session_rows(b.st(), a.id()), before);
  ASSERT_TRUE(store::execute_statement(b.st().connection, "DROP TRIGGER fault_update"));
  // The stored session did not advance, so it can still open the message on a second try.
  EXPECT_EQ(open_text(b, a, next, kT0), "next");
}

TEST_F(SessionsTest, PeersAreListedOnceAndDeletedWithTheirItems) {
  Device& a = device("alice");
  Device& b = device("bob");
  Device& c = device("carol");
  ASSERT_EQ(open_text(b, a, deliver(a, b, seal_text(a, {"bob"}, "1", message_id(1))), kT0), "1");
  // Carol gets an empty replay list and no session; a row in any one of the tables makes a peer.
  write_row(b.st(), tables::kSessionReplay, c.id(), encode_replay_ids({}));
  auto peers = list_session_peers(b.st());
  ASSERT_TRUE(peers);
  // Alice has rows in two tables and still appears once.
  EXPECT_EQ(*peers, (std::vector<proto::DeviceId>{a.id(), c.id()}));
  const std::size_t items = b.st().item_count();
  ASSERT_TRUE(delete_peer_sessions(b.st(), a.id()));
  EXPECT_EQ(b.st().item_count(), items - 2);          // the session and replay rows' items
  ASSERT_TRUE(delete_peer_sessions(b.st(), a.id()));  // nothing left: nothing to do
  EXPECT_EQ(*list_session_peers(b.st()), std::vector<proto::DeviceId>{c.id()});
}

TEST_F(SessionsTest, JobsAnswerTheirEngineErrors) {
  Device& a = device("alice");
  Device& b = device("bob");
  auto state = open_mail_state(a.st(), std::nullopt, {});
  ASSERT_TRUE(state);
  StoreJobContext ctx;
  ctx.mail_state = std::make_shared<MailStateLock>(std::move(*state));
  // The store moves into the job context, so from here on Alice's rows are reached through `ctx`
  // and no longer through a.st().
  ctx.store = std::make_shared<StoreLock>(std::move(*a.store));
  a.store.reset();
  ctx.own_device = a.id();
  // The clock takes milliseconds, while the direct calls in these tests pass seconds.
  ctx.clock = std::make_shared<proto::ManualClock>(kT0 * 1000);

  PeerDeviceKeys no_kem = b.as_peer();
  no_kem.kem_prekey.reset();
  auto no_session =
      seal_for_peer_job(a.own, no_kem, crypto::to_secret_bytes(vantrel::testing::text("x")));
  auto r = run_store_job_blocking(ctx, no_session);
  ASSERT_FALSE(r.outcome);
  ASSERT_TRUE(r.outcome.error().is<delivery_error::SessionStart>());
  EXPECT_EQ(r.outcome.error().get<delivery_error::SessionStart>()->error.kind,
            SessionStartError::Kind::NoPreKeys);

  auto seal =
      seal_for_peer_job(a.own, b.as_peer(), crypto::to_secret_bytes(vantrel::testing::text("job")));
  auto sealed = run_store_job_blocking(ctx, seal);
  ASSERT_TRUE(sealed.outcome);
  auto opened = open_peer_message(b.st(), b.own, a.as_peer(), *sealed.outcome, kT0);
  ASSERT_TRUE(opened && *opened);

  auto open = open_peer_message_job(a.own, b.as_peer(), *sealed.outcome);  // not for Alice
  auto refused = run_store_job_blocking(ctx, open);
  ASSERT_FALSE(refused.outcome);
  // A job has a single error layer, so the refusal becomes an error itself: kind number 2, with
  // the session's code 1 kept inside.
  EXPECT_EQ(refused.outcome.error().number(), 2);
  EXPECT_EQ(refused.outcome.error().get<delivery_error::Refused>()->code, 1u);
}

}  // namespace
}  // namespace vantrel::mail
