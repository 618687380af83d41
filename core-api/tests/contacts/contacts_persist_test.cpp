/*
 * Checks how changes to a session's contact book reach the store and the engine's peer tables
 * through numbered background runs. A test changes the book with put_contact or through the
 * service, a run is started by save_hook or by the service itself, and wait_contact_runs_blocking
 * must return before the outcome is read. The peer tables are read directly, while the stored rows
 * are read by engine jobs. The sessions run in one shared world, and each is stopped at the end of
 * its use.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "../session/shared_world.hpp"
#include "vantrel/api/account/views.hpp"
#include "vantrel/api/contacts/contacts_ops.hpp"
#include "vantrel/api/contacts/contacts_service.hpp"
#include "vantrel/crypto/identity/org_binding.hpp"
#include "vantrel/mail/delivery/archive_proof.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/delivery/org_policy.hpp"
#include "vantrel/mail/delivery/peer_tables.hpp"
#include "vantrel/mail/store/app_state.hpp"
#include "vantrel/mail/store/archive_notices.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/testing/archive_node_double.hpp"
#include "vantrel/testing/fixed_identity.hpp"
#include "vantrel/testing/key_accounts.hpp"

namespace vantrel::api {
namespace {

// Each test unlocks an account name of its own in this shared world. That keeps one test's stored
// book out of another's, which the empty-book test depends on.
testing::SessionWorld& persist_world() { return shared_session_world(); }

// Replaces the process-wide log set-up for as long as it lives. The destructor sets level Warn
// with no layers; it does not bring back whatever was set before. Tests declare it first, so it is
// destroyed last and still captures what the session logs while stopping.
class PersistLog {
 public:
  PersistLog() : layer_(std::make_shared<rt::log::CaptureLayer>()) {
    rt::log::replace(rt::log::Filter::level(rt::log::Level::Info), {layer_});
  }
  ~PersistLog() { rt::log::replace(rt::log::Filter::level(rt::log::Level::Warn), {}); }
  std::size_t count(std::string_view e) const { return layer_->named(e).size(); }

 private:
  std::shared_ptr<rt::log::CaptureLayer> layer_;
};

// Puts `contact` (its two devices listed and confirmed, a pair secret so it is watched) into the
// session's book without a save.
void put_contact(Session& session, const mail::testing::KeyAccount& contact) {
  // Both locks are held until the function returns, so no run can read the keys without the
  // contact or the contact without its keys. The keys are locked before the state.
  auto keys = session.contact_records->keys.write_blocking();
  auto state = session.contact_records->state.write_blocking();
  // The two maps use different keys: the key book goes by handle, the contacts by full address
  // text. A contact needs an entry in both.
  keys->insert_or_assign(contact.handle, contact.key_entry(contact.list(1, {0, 1}), {0, 1}));
  proto::ContactRecord record;
  record.card.address = *proto::AddressText::from(contact.text);
  record.fp_digest = contact.digest;
  std::array<std::uint8_t, 32> secret{};
  secret.fill(0x42);
  record.pair_secret.emplace(std::span<const std::uint8_t, 32>(secret));
  state->contacts.insert_or_assign(contact.text, std::move(record));
}

// Looks in the engine's peer tables and not in the book, so a contact from put_contact shows here
// only after a run has carried it over. The match is by user digest, not by address.
bool watched(const Session& session, const mail::testing::KeyAccount& contact) {
  for (const auto& w : mail::presence_watch_list(*session_engine(session)->peer_tables)) {
    if (w.user_digest == contact.digest) return true;
  }
  return false;
}

// The number of the last finished run, copied out while the lock is held; the lock is let go when
// the statement ends.
std::uint64_t last_finished(ContactsState& state) { return *state.work.lock_blocking(); }

// Reads the book back from the store and not from the session's memory, so it shows what a restart
// would find. The load runs as an engine job, and a failure of the job or of the load comes back
// as StorageFailed.
KindResult<mail::LoadedContactBook> stored_book(const Session& session) {
  auto body =
      [](mail::MailState&, store::Store& st,
         const mail::StoreJobEnv&) -> std::expected<mail::LoadedContactBook, mail::DeliveryError> {
    auto loaded = mail::load_contact_book(st);
    if (!loaded) return std::unexpected(mail::DeliveryError::mail(std::move(loaded.error())));
    return std::move(*loaded);
  };
  auto r = persist_world().run(mail::engine_job(session_engine(session), std::move(body)));
  if (!r) return std::unexpected(proto::ErrorKind::StorageFailed);
  return std::move(*r);
}

// A run does its work only when its number is above that of the last finished run, so a late run
// cannot put an older book over a newer one.
TEST(ContactsPersistTest, RunsAreNumberedAndARunBehindTheLastFinishedDoesNothing) {
  auto account = persist_world().unlock("persist-runs");
  auto session = persist_world().start(account);
  ASSERT_TRUE(session) << proto::error_code(session.error());
  auto& s = **session;
  const auto bob = mail::testing::KeyAccount::make("bob", 2);
  put_contact(s, bob);
  const ContactsOps ops = contacts_ops_of(s);
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  {
    // Both runs wait for the lock; the second is taken as having finished first.
    auto held = s.contacts_state->work.lock_blocking();
    // Holding `work` keeps both runs from starting their work, yet save_hook still returns their
    // numbers at once. If they are 1 and 2, the last finished number is set to 2 before the lock
    // is let go; neither 1 nor 2 is above it, so both runs end without doing anything.
    const auto book = s.contact_records->state.read_blocking();
    first = ops.save_hook(*book);
    second = ops.save_hook(*book);
    *held = second;
  }
  EXPECT_EQ(second, first + 1);
  // The wait has to come after the block above: the runs need the `work` lock that the block
  // holds, so waiting inside it would never end.
  wait_contact_runs_blocking(*s.contacts_state);
  EXPECT_EQ(last_finished(*s.contacts_state), second);
  // Neither run rebuilt the peer tables from the changed book.
  EXPECT_FALSE(mail::label_keyed_lookup(*session_engine(s)->peer_tables, bob.text));
  std::uint64_t third = 0;
  {
    const auto book = s.contact_records->state.read_blocking();
    // This number is above the last finished one, so this run does the work the two before it
    // skipped, with the same book.
    third = ops.save_hook(*book);
  }
  wait_contact_runs_blocking(*s.contacts_state);
  EXPECT_EQ(third, second + 1);
  EXPECT_EQ(last_finished(*s.contacts_state), third);
  const auto entry = mail::label_keyed_lookup(*session_engine(s)->peer_tables, bob.text);
  ASSERT_TRUE(entry);
  // Two, because put_contact lists and confirms devices 0 and 1.
  EXPECT_EQ(entry->devices.size(), 2u);
  EXPECT_TRUE(watched(s, bob));
  auto stored = stored_book(s);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->state.contacts.contains(bob.text));
  persist_world().stop(*session);
}

// Follows one contact through unblock, block and disable, and waits after each so that the next
// check sees the finished run.
TEST(ContactsPersistTest, ChangesThroughTheServiceReachThePeerTablesAndTheStore) {
  PersistLog log;
  auto account = persist_world().unlock("persist-service");
  auto session = persist_world().start(account);
  ASSERT_TRUE(session) << proto::error_code(session.error());
  auto& s = **session;
  const auto bob = mail::testing::KeyAccount::make("bob", 2);
  put_contact(s, bob);
  auto service = session_contacts_service(*session);
  // Without presence the run skips the presence steps and still saves.
  ASSERT_EQ(session_engine(s)->presence, nullptr);
  // Bob is not blocked, so this changes nothing for him. It is used because it still starts a run,
  // and that run brings the contact added by put_contact into the peer tables.
  ASSERT_TRUE(service->contact_unblock(bob.text));
  wait_contact_runs_blocking(*s.contacts_state);
  EXPECT_TRUE(watched(s, bob));
  ASSERT_TRUE(service->contact_block(bob.text));
  wait_contact_runs_blocking(*s.contacts_state);
  EXPECT_FALSE(watched(s, bob));
  ASSERT_TRUE(service->contact_disable(bob.text));
  wait_contact_runs_blocking(*s.contacts_state);
  // Blocking and disabling take the contact off the watch list but do not remove its entry from
  // the peer tables; the entry stays and carries the marks.
  const auto entry = mail::label_keyed_lookup(*session_engine(s)->peer_tables, bob.text);
  ASSERT_TRUE(entry);
  EXPECT_TRUE(entry->on_hold);
  EXPECT_TRUE(entry->disabled);
  auto stored = stored_book(s);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->state.book.blocked.contains(bob.text));
  EXPECT_TRUE(stored->state.book.disabled.contains(bob.text));
  // A failed save would show only in the log, since the service calls have already returned by the
  // time the run is at work.
  EXPECT_EQ(log.count("contacts_not_saved"), 0u);
  persist_world().stop(*session);
}

TEST(ContactsPersistTest, AnEmptyBookSaves) {
  PersistLog log;
  auto account = persist_world().unlock("persist-empty");
  auto session = persist_world().start(account);
  ASSERT_TRUE(session) << proto::error_code(session.error());
  auto& s = **session;
  {
    const auto book = s.contact_records->state.read_blocking();
    (void)contacts_ops_of(s).save_hook(*book);
  }
  wait_contact_runs_blocking(*s.contacts_state);
  // `runs` is the last number given out. When it equals the last finished number, no run is
  // outstanding and none was skipped over.
  EXPECT_EQ(last_finished(*s.contacts_state), s.contacts_state->runs.load());
  auto stored = stored_book(s);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->state.contacts.empty());
  EXPECT_TRUE(stored->keys.empty());
  EXPECT_EQ(log.count("contacts_not_saved"), 0u);
  persist_world().stop(*session);
}

TEST(ContactsPersistTest, ABlockJustBeforeTheStopIsStoredByTheStop) {
  // Made outside the inner block because both sessions need it: the first stores the contact, the
  // second looks for the same address.
  const auto bob = mail::testing::KeyAccount::make("bob", 2);
  {
    auto account = persist_world().unlock("persist-stop");
    auto session = persist_world().start(account);
    ASSERT_TRUE(session) << proto::error_code(session.error());
    put_contact(**session, bob);
    // The stop follows at once, while the block's run may still be on its way.
    ASSERT_TRUE(session_contacts_service(*session)->contact_block(bob.text));
    // No wait comes before this stop, so the stop itself has to see the run through. The session
    // object can still be read afterwards, and its list of run tasks must then be empty.
    persist_world().stop(*session);
    EXPECT_TRUE((*session)->contacts_state->run_tasks.empty());
  }
  // The first account and session are gone by now, so what this session holds in its book was
  // loaded from the store.
  auto account = persist_world().unlock("persist-stop");
  auto session = persist_world().start(account);
  ASSERT_TRUE(session) << proto::error_code(session.error());
  {
    // The block lets go of the read lock before the session is stopped below.
    const auto state = (*session)->contact_records->state.read_blocking();
    EXPECT_TRUE(state->book.blocked.contains(bob.text));
    EXPECT_TRUE(state->contacts.contains(bob.text));
  }
  persist_world().stop(*session);
}

// The archive notices the store holds for delivery, by peer address.
std::multimap<std::string, proto::ArchiveNoticeOut> queued_notices(const Session& session) {
  // A multimap, because a contact has one notice for each of its devices and the address repeats.
  // The row ids are dropped.
  auto body = [](mail::MailState&, store::Store& st, const mail::StoreJobEnv&)
      -> std::expected<std::multimap<std::string, proto::ArchiveNoticeOut>, mail::DeliveryError> {
    auto rows = mail::list_archive_notices_out(st);
    if (!rows) return std::unexpected(mail::DeliveryError::mail(std::move(rows.error())));
    std::multimap<std::string, proto::ArchiveNoticeOut> out;
    for (auto& [id, notice] : *rows) out.emplace(std::string(notice.peer.view()), notice);
    return out;
  };
  return persist_world().run(mail::engine_job(session_engine(session), std::move(body))).value();
}

// A contact added while the account is archived is told so by the next persistence run, as the
// contacts the policy step found were: the policy binds the account to an archive node (the
// node double, on 127.0.0.1), and the run queues a signed notice for each device of the new
// contact.
TEST(ContactsPersistTest, AContactAddedWhileArchivedGetsItsArchiveNotice) {
  auto account = persist_world().unlock("persist-archived");
  auto session = persist_world().start(account);
  ASSERT_TRUE(session) << proto::error_code(session.error());
  auto& s = **session;
  const mail::EngineHandle engine = session_engine(s);
  // The same organisation id goes to the node double, the proof and the policy inputs, and is
  // looked for in the notices at the end.
  std::array<std::uint8_t, 32> org{};
  org.fill(0x2B);
  vantrel::testing::ArchiveNodeDouble::Options node_options;
  node_options.org_id = org;
  auto node = persist_world().run(vantrel::testing::ArchiveNodeDouble::start(node_options));
  ASSERT_TRUE(node);

  // The account's proof of membership, as the organisation countersigned it.
  static const crypto::IdentityKey org_key = vantrel::testing::fixed_identity(61);
  const proto::UserAddress address = own_user_fingerprint(account);
  // The binding is valid for a span of real time, so it is made around the system clock: from 100
  // seconds ago to 300 days ahead, which is 86,400 * 300 = 25,920,000 seconds.
  const std::uint64_t now =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  auto by_org = crypto::sign_org_binding(org_key, proto::MailAddress{"j.doe", "example.org"},
                                         address, now - 100, now + 86'400 * 300)
                    .value();
  // The organisation signs first and the account countersigns that result, so the two calls cannot
  // change places. The proof also carries the account's own public key and its device list.
  proto::ArchiveProof proof;
  proof.org_id = org;
  proof.archive_key = account.identity_key->public_key();
  proof.proof = proto::encode_versioned(crypto::countersign_org_binding(*account.identity_key,
                                                                        address, std::move(by_org))
                                            .value())
                    .value();
  proof.devices = account.own_device.device_list;
  const proto::Bytes proof_bytes = mail::archive_proof_to_bytes(proof).value();
  // The proof has to be in the store before the policy is applied below. The bytes are captured by
  // copy because the lambda runs later as an engine job.
  auto put = [proof_bytes](mail::MailState&, store::Store& st,
                           const mail::StoreJobEnv&) -> std::expected<bool, mail::DeliveryError> {
    if (!mail::put_app_state(st, mail::app_state_row(proto::kArchiveProofRowByte), proof_bytes))
      return std::unexpected(mail::DeliveryError::task_failed());
    return true;
  };
  ASSERT_TRUE(persist_world().run(mail::engine_job(engine, std::move(put))));
  mail::OrgPolicyInputs in;
  in.policy.emplace();
  in.org_id = org;
  in.org_name = "Example Org";
  in.own_address = s.user_id;
  in.policy->archive.enabled = true;
  in.policy->archive.node = node->card();
  in.policy->archive.keep_days = 90;
  ASSERT_TRUE(persist_world().run(mail::apply_org_policy(engine, in)));
  // The test stops here if the account was not bound to the node, because no notice would then be
  // due and the later counts would say nothing about new contacts.
  ASSERT_TRUE(engine->archive_binding.get_blocking());
  EXPECT_TRUE(queued_notices(s).empty());  // no contacts yet

  const auto bob = mail::testing::KeyAccount::make("bob", 2);
  put_contact(s, bob);
  {
    const auto book = s.contact_records->state.read_blocking();
    contacts_ops_of(s).save_hook(*book);
  }
  wait_contact_runs_blocking(*s.contacts_state);
  const auto notices = queued_notices(s);
  // One notice for each of Bob's two devices.
  ASSERT_EQ(notices.count(bob.text), 2u);
  // A set, so that two notices to the same device would collapse into one and fail the comparison
  // below, although the count of two had passed.
  std::set<proto::DeviceId> told;
  for (auto [it, end] = notices.equal_range(bob.text); it != end; ++it) {
    told.insert(it->second.peer_device);
    EXPECT_TRUE(it->second.notice.archived);
    EXPECT_EQ(it->second.notice.org_id, org);
    EXPECT_EQ(it->second.notice.keep_days, 90u);
  }
  EXPECT_EQ(told, (std::set<proto::DeviceId>{bob.id(0), bob.id(1)}));
  // A later run finds nothing more due.
  {
    // The book is unchanged, but the new run has a higher number and so does its work again. The
    // count has to stay at 2; if notices were queued anew by each run it would be 4.
    const auto book = s.contact_records->state.read_blocking();
    contacts_ops_of(s).save_hook(*book);
  }
  wait_contact_runs_blocking(*s.contacts_state);
  EXPECT_EQ(queued_notices(s).count(bob.text), 2u);
  persist_world().run(node->stop());
  persist_world().stop(*session);
}

}  // namespace
}  // namespace vantrel::api
