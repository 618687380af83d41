#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <tuple>

#include "shared_world.hpp"
#include "vantrel/api/account/views.hpp"
#include "vantrel/api/records/app_state_rows.hpp"
#include "vantrel/api/session/errors.hpp"
#include "vantrel/api/session/own_devices.hpp"
#include "vantrel/api/session/policy/slot.hpp"
#include "vantrel/api/session/session.hpp"
#include "vantrel/api/session/session_load.hpp"
#include "vantrel/api/session/utilities.hpp"
#include "vantrel/crypto/delivery/rendezvous.hpp"
#include "vantrel/crypto/device/device_keys.hpp"
#include "vantrel/crypto/identity/user_digest.hpp"
#include "vantrel/crypto/keys/hybrid_keys.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/delivery/fetch_pass.hpp"
#include "vantrel/mail/delivery/senders.hpp"
#include "vantrel/mail/delivery/store_job.hpp"
#include "vantrel/mail/store/app_state.hpp"
#include "vantrel/mail/store/contact_book.hpp"
#include "vantrel/mail/store/mail_state.hpp"
#include "vantrel/mail/store/outbox_progress.hpp"
#include "vantrel/mail/store/outbox_queue.hpp"
#include "vantrel/mail/store/tables.hpp"
#include "vantrel/mail/sync/apply.hpp"
#include "vantrel/mail/sync/contact_sync.hpp"
#include "vantrel/mail/sync/sync_context.hpp"
#include "vantrel/proto/deployment/deployment.hpp"
#include "vantrel/proto/text/id_text.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/runtime/time.hpp"
#include "vantrel/store/transaction.hpp"
#include "vantrel/sync/merge.hpp"
#include "vantrel/sync/sync_op.hpp"
#include "vantrel/sync/sync_state.hpp"
#include "vantrel/testing/eventually.hpp"
#include "vantrel/testing/policy_states.hpp"

namespace vantrel::api {
namespace {

using proto::ErrorKind;
using testing::eventually;

// One world per test program: the installations are shared; every test unlocks its own account.
testing::SessionWorld& world() { return shared_session_world(); }

class LogCapture {
 public:
  LogCapture() : layer_(std::make_shared<rt::log::CaptureLayer>()) {
    rt::log::replace(rt::log::Filter::level(rt::log::Level::Info), {layer_});
  }
  ~LogCapture() { rt::log::replace(rt::log::Filter::level(rt::log::Level::Warn), {}); }
  std::vector<rt::log::CaptureLayer::Record> named(std::string_view e) const {
    return layer_->named(e);
  }
  std::vector<std::string> session_events() const {
    std::vector<std::string> out;
    for (const auto& r : layer_->records()) {
      if (r.target.starts_with("vantrel::api::session")) out.push_back(r.event);
    }
    return out;
  }
  static std::string field(const rt::log::CaptureLayer::Record& r, std::string_view key) {
    for (const auto& [k, v] : r.fields) {
      if (k == key) return v;
    }
    return {};
  }

 private:
  std::shared_ptr<rt::log::CaptureLayer> layer_;
};

void put_row(Account& account, std::uint8_t byte, proto::Bytes payload) {
  auto r = with_account_store(account, [&](store::Store& st) -> KindResult<void> {
    if (!mail::put_app_state(st, mail::app_state_row(byte), payload)) {
      return std::unexpected(ErrorKind::StorageFailed);
    }
    return {};
  });
  ASSERT_TRUE(r);
}

// A stored organisation policy state that the session can hold, its document `edit`ed from the
// default one.
proto::Bytes stored_policy_state(const std::function<void(proto::PolicyDocument&)>& edit = {}) {
  proto::PolicyDocument document;
  if (edit) edit(document);
  return proto::encode_policy_state(testing::applied_policy_state(std::move(document))).value();
}

std::uint16_t endpoint_port(const Session& session) {
  const auto addr = net::endpoint_own_addr(*session_engine(session)->endpoint);
  for (const auto& a : addr.direct) return a.port();
  return 0;
}

bool port_binds(std::uint16_t port) {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket s(io);
  boost::system::error_code ec;
  s.open(boost::asio::ip::udp::v4(), ec);
  if (ec) return false;
  s.bind({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

// A policy whose pass or sync fails, and which notes what the session held during the pass.
class FailingPolicy final : public SessionPolicy {
 public:
  bool fail_pass = false;
  bool fail_sync = false;
  std::uint16_t port = 0;
  std::size_t tasks_during_pass = 99;
  std::weak_ptr<mail::DeliveryEngine> engine;
  rt::awaitable<KindResult<void>> apply_pass(const std::shared_ptr<Session>& s) override {
    port = endpoint_port(*s);
    engine = session_engine(*s);
    {
      std::lock_guard lock(s->tasks_mutex);
      tasks_during_pass = s->tasks.size();
    }
    if (fail_pass) co_return std::unexpected(ErrorKind::PolicyRestricted);
    co_return KindResult<void>{};
  }
  rt::awaitable<KindResult<void>> sync(const std::shared_ptr<Session>&) override {
    if (fail_sync) co_return std::unexpected(ErrorKind::ServerUnreachable);
    co_return KindResult<void>{};
  }
};

struct PolicyInstall {
  explicit PolicyInstall(std::shared_ptr<SessionPolicy> p) { set_session_policy(std::move(p)); }
  ~PolicyInstall() { set_session_policy(nullptr); }
};

// ---- start ----------------------------------------------------------------------------------

TEST(SessionStartTest, AOneDeviceAccountStartsWithTheEngineTasksInOrderAndStopsInOrder) {
  LogCapture log;
  auto account = world().unlock("alice");
  auto session = world().start(account);
  ASSERT_TRUE(session) << proto::error_code(session.error());
  const auto& s = **session;
  EXPECT_EQ(s.engine->task_names(),
            (std::vector<std::string>{"accept_loop", "delivery_loop", "change_watch_task",
                                      "requests_task", "status_task"}));
  // One device: no own-device sync ran.
  EXPECT_TRUE(s.device_state.list.empty());
  EXPECT_TRUE(std::holds_alternative<std::shared_ptr<mail::StoreLock>>(account.store_slot));
  EXPECT_EQ(s.own_address.handle, "alice");
  EXPECT_EQ(log.named("session_started").size(), 1u);
  const auto port = endpoint_port(s);
  ASSERT_NE(port, 0);
  EXPECT_FALSE(port_binds(port));

  world().stop(*session);
  EXPECT_TRUE(session_engine(s)->stopping.load());
  EXPECT_TRUE(eventually([&] { return s.engine->tasks_finished(); }));
  EXPECT_TRUE(port_binds(port));
  EXPECT_EQ(log.session_events(), (std::vector<std::string>{"session_started", "session_stopped"}));
  // The store's lock is released: the account opens and starts again.
  session->reset();
  auto again = world().unlock("alice");
  auto second = world().start(again);
  ASSERT_TRUE(second) << proto::error_code(second.error());
  world().stop(*second);
}

TEST(SessionStartTest, ASecondStartFromTheSameAccountIsAlreadyInitialized) {
  struct Case {
    const char* name;
    bool first_fails;
  };
  for (const Case c : {Case{"after a start", false}, Case{"after a failed start", true}}) {
    SCOPED_TRACE(c.name);
    auto account = world().unlock("bob");
    if (c.first_fails) put_row(account, 0xA4, proto::Bytes{0x07, 0x07});
    auto first = world().start(account);
    EXPECT_EQ(first.has_value(), !c.first_fails);
    auto second = world().start(account);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), ErrorKind::AlreadyInitialized);
    if (first) world().stop(*first);
    if (c.first_fails) {
      // Put the row back to nothing for the next case.
      auto fresh = world().unlock("bob");
      auto r = with_account_store(fresh, [](store::Store& st) -> KindResult<bool> {
        auto d = store::store_delete_row(st, mail::kAppStateTable, mail::app_state_row(0xA4));
        if (!d) return std::unexpected(ErrorKind::StorageFailed);
        return *d;
      });
      ASSERT_TRUE(r);
    }
  }
}

TEST(SessionStartTest, TheLoadMapsStoreFailuresToTheirKinds) {
  using K = store::StoreError::Kind;
  struct Case {
    K kind;
    ErrorKind expected;
  };
  for (const Case c :
       {Case{K::WrongMasterKey, ErrorKind::UnlockFailed},
        Case{K::SchemaTooNew, ErrorKind::StoreTooNew}, Case{K::InUse, ErrorKind::AccountInUse},
        Case{K::Malformed, ErrorKind::StorageFailed},
        Case{K::Database, ErrorKind::StorageFailed}}) {
    store::StoreError e;
    e.kind = c.kind;
    EXPECT_EQ(session_load_error_kind(e), c.expected) << static_cast<int>(c.kind);
  }
}

TEST(SessionStartTest, ARowThatDoesNotDecodeFailsTheStartWithStorageFailedAndLeavesNothing) {
  LogCapture log;
  auto account = world().unlock("carol");
  put_row(account, 0xA4, proto::Bytes{0xFF, 0x01, 0x02});
  auto session = world().start(account);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error(), ErrorKind::StorageFailed);
  // A policy state whose document the policy checks refuse is not held either.
  auto held = world().unlock("uta");
  put_row(held, 0xA5, stored_policy_state([](proto::PolicyDocument& d) {
            d.security.max_devices_per_user = 0;
          }));
  auto refused = world().start(held);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ErrorKind::StorageFailed);
  EXPECT_TRUE(log.session_events().empty());
}

// The contact rows are decoded beside the engine's own load, after the store has moved on: a row
// of either table that does not decode still fails the start with storage_failed, logs nothing,
// and gives the store back, so the account opens again once the row is gone.
TEST(SessionStartTest, AContactRowThatDoesNotDecodeFailsTheStartAndGivesTheStoreBack) {
  store::RowId row{};
  row.fill(0x5A);
  for (const std::string_view table :
       {mail::tables::kContactKeys.name, mail::tables::kContact.name}) {
    SCOPED_TRACE(table);
    LogCapture log;
    auto account = world().unlock("rowan");
    const proto::Bytes garbage{0x01, 0xFF, 0xFF};
    auto put = with_account_store(account, [&](store::Store& st) -> KindResult<bool> {
      auto done =
          store::store_transaction(st, [&](store::StoreTxn& txn) -> store::StoreResult<void> {
            auto item = store::txn_create_item(txn);
            if (!item) return std::unexpected(std::move(item.error()));
            return store::txn_insert_row(txn, table, row, *item, garbage);
          });
      return done.has_value();
    });
    ASSERT_TRUE(put && *put);
    auto session = world().start(account);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error(), ErrorKind::StorageFailed);
    EXPECT_TRUE(log.session_events().empty());
    auto fresh = world().unlock("rowan");
    auto removed = with_account_store(fresh, [&](store::Store& st) -> KindResult<bool> {
      auto d = store::store_delete_row(st, table, row);
      if (!d) return std::unexpected(ErrorKind::StorageFailed);
      return *d;
    });
    ASSERT_TRUE(removed);
    EXPECT_TRUE(*removed);
    auto started = world().start(fresh);
    ASSERT_TRUE(started) << static_cast<int>(started.error());
    world().stop(*started);
  }
}

// Rows of the mail-item table from id `first` on, all under one new item.
void put_mail_rows(Account& account, const std::vector<proto::Bytes>& rows,
                   std::uint8_t first = 0) {
  auto put = with_account_store(account, [&](store::Store& st) -> KindResult<bool> {
    auto done = store::store_transaction(st, [&](store::StoreTxn& txn) -> store::StoreResult<void> {
      auto item = store::txn_create_item(txn);
      if (!item) return std::unexpected(std::move(item.error()));
      for (std::size_t n = 0; n < rows.size(); ++n) {
        store::RowId id{};
        id[0] = 0x4D;
        id[1] = static_cast<std::uint8_t>(first + n);
        if (auto r = store::txn_insert_row(txn, mail::tables::kMailItem.name, id, *item, rows[n]);
            !r) {
          return r;
        }
      }
      return {};
    });
    return done.has_value();
  });
  ASSERT_TRUE(put && *put);
}

proto::Bytes mail_row(std::uint8_t n) {
  proto::MailRecord rec;
  rec.item.id[0] = 0x4D;
  rec.item.id[1] = n;
  rec.item.date = 1'700'000'000 + n;
  rec.item.folder = proto::FolderRef::of(proto::FolderRef::kInbox);
  rec.item.sender = "contact1.0000-0000-0000";
  return proto::encode_versioned(rec).value();
}

// The mail state is read on a second connection beside the session's own load; what that read
// cannot do is done on the store itself: a fresh account's mailbox record is written at its first
// start and kept, stored items reach the engine's mailbox, and an item row that does not decode
// still fails the start with storage_failed and gives the store back.
TEST(SessionStartTest, TheMailStateReadBesideTheLoadIsTheStoresOwn) {
  auto account = world().unlock("mira");
  auto first = world().start(account);
  ASSERT_TRUE(first) << static_cast<int>(first.error());
  const store::ItemId record =
      session_engine(**first)->mail_state->lock_blocking()->mailbox.mail_state_item;
  world().stop(*first);
  first->reset();

  auto filled = world().unlock("mira");
  put_mail_rows(filled, {mail_row(0), mail_row(1), mail_row(2)});
  auto second = world().start(filled);
  ASSERT_TRUE(second) << static_cast<int>(second.error());
  {
    auto state = session_engine(**second)->mail_state->lock_blocking();
    EXPECT_EQ(state->mailbox.mail_state_item, record);
    EXPECT_EQ(state->mailbox.count, 3u);
    for (std::uint8_t n = 0; n < 3; ++n) {
      proto::Id16 id{};
      id[0] = 0x4D;
      id[1] = n;
      EXPECT_NE(mail::mailbox_find(state->mailbox, id), nullptr) << int(n);
    }
  }
  world().stop(*second);
  second->reset();

  LogCapture log;
  auto bad = world().unlock("mira");
  put_mail_rows(bad, {proto::Bytes{0x01, 0xFF, 0xFF}}, 0x80);
  auto refused = world().start(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ErrorKind::StorageFailed);
  EXPECT_TRUE(log.session_events().empty());
  auto fresh = world().unlock("mira");
  auto removed = with_account_store(fresh, [&](store::Store& st) -> KindResult<bool> {
    store::RowId id{};
    id[0] = 0x4D;
    id[1] = 0x80;
    auto d = store::store_delete_row(st, mail::tables::kMailItem.name, id);
    if (!d) return std::unexpected(ErrorKind::StorageFailed);
    return *d;
  });
  ASSERT_TRUE(removed && *removed);
  auto started = world().start(fresh);
  ASSERT_TRUE(started) << static_cast<int>(started.error());
  EXPECT_EQ(session_engine(**started)->mail_state->lock_blocking()->mailbox.count, 3u);
  world().stop(*started);
}

// Every row of the contact tables and the contact book's row, with the item each sits under.
using StoredRow = std::tuple<std::string, store::RowId, store::ItemId, proto::Bytes>;
std::vector<StoredRow> contact_book_as_stored(Account& account) {
  auto read =
      with_account_store(account, [](store::Store& st) -> KindResult<std::vector<StoredRow>> {
        std::vector<StoredRow> out;
        for (const std::string_view table :
             {mail::tables::kContactKeys.name, mail::tables::kContact.name}) {
          auto listed = store::store_list_rows(
              st, table,
              [&](const store::RowId& id, const store::ItemId& item,
                  proto::ByteView payload) -> store::StoreResult<void> {
                out.emplace_back(std::string(table), id, item,
                                 proto::Bytes(payload.begin(), payload.end()));
                return {};
              });
          if (!listed) return std::unexpected(ErrorKind::StorageFailed);
        }
        auto book =
            store::store_get_row(st, mail::tables::kMailStateBook.name, mail::kContactBookRow);
        if (!book) return std::unexpected(ErrorKind::StorageFailed);
        if (*book) {
          out.emplace_back(std::string(mail::tables::kMailStateBook.name), mail::kContactBookRow,
                           (*book)->item,
                           proto::Bytes((*book)->payload.begin(), (*book)->payload.end()));
        }
        return out;
      });
  EXPECT_TRUE(read);
  return read ? std::move(*read) : std::vector<StoredRow>{};
}

// The start writes the contact book back only when there is something to write: a stored book
// comes out of the start row for row as it went in (same bytes, same items), and a book whose
// book row is missing gets that row written from the loaded (empty) book, its other rows kept.
TEST(SessionStartTest, TheStartWritesTheContactBookBackOnlyWhenItsBookRowIsMissing) {
  mail::ContactKeyBook keys;
  mail::ContactsState state;
  const auto address_of = [](const char* handle) {
    proto::UserAddress a;
    a.handle = handle;
    for (std::size_t i = 0; i < a.fingerprint.size(); ++i) {
      a.fingerprint[i] = proto::kFingerprintAlphabet[(i * 7) % 32];
    }
    return proto::fmt_user_address(a);
  };
  state.contacts.emplace(address_of("adele"), proto::ContactRecord{});
  state.contacts.emplace(address_of("boris"), proto::ContactRecord{});
  state.book.blocked.insert(address_of("cyril"));
  auto account = world().unlock("tove");
  auto saved = with_account_store(account, [&](store::Store& st) -> KindResult<bool> {
    auto r = mail::save_contact_book(st, keys, state);
    if (!r) return std::unexpected(ErrorKind::StorageFailed);
    return true;
  });
  ASSERT_TRUE(saved) << static_cast<int>(saved.error());
  const auto stored = contact_book_as_stored(account);
  ASSERT_EQ(stored.size(), 3u);

  auto first = world().start(account);
  ASSERT_TRUE(first) << static_cast<int>(first.error());
  world().stop(*first);
  first->reset();
  auto after = world().unlock("tove");
  EXPECT_EQ(contact_book_as_stored(after), stored);

  auto dropped = with_account_store(after, [](store::Store& st) -> KindResult<bool> {
    auto d = store::store_delete_row(st, mail::tables::kMailStateBook.name, mail::kContactBookRow);
    if (!d) return std::unexpected(ErrorKind::StorageFailed);
    return *d;
  });
  ASSERT_TRUE(dropped && *dropped);
  auto second = world().start(after);
  ASSERT_TRUE(second) << static_cast<int>(second.error());
  world().stop(*second);
  second->reset();
  auto last = world().unlock("tove");
  auto rewritten = contact_book_as_stored(last);
  ASSERT_EQ(rewritten.size(), stored.size());
  for (std::size_t n = 0; n + 1 < stored.size(); ++n) EXPECT_EQ(rewritten[n], stored[n]) << n;
  // No book row loads as an empty book, and that is what is written.
  const auto book = proto::encode_contact_book(proto::ContactBookRecord{}).value();
  EXPECT_EQ(std::get<3>(rewritten.back()), proto::Bytes(book.begin(), book.end()));
}

TEST(SessionStartTest, AFailingPolicyPassStopsTheEngineAndClosesTheEndpoint) {
  auto policy = std::make_shared<FailingPolicy>();
  policy->fail_pass = true;
  PolicyInstall installed(policy);
  LogCapture log;
  auto account = world().unlock("dave");
  put_row(account, 0xA5, stored_policy_state());
  auto session = world().start(account);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error(), ErrorKind::PolicyRestricted);
  EXPECT_EQ(policy->tasks_during_pass, 0u);
  ASSERT_NE(policy->port, 0);
  EXPECT_TRUE(port_binds(policy->port));
  // The engine's loop stop woke and every engine task ended, releasing the engine.
  EXPECT_TRUE(eventually([&] { return policy->engine.expired(); }));
  EXPECT_TRUE(log.named("session_stopped").empty());
  EXPECT_TRUE(log.named("session_started").empty());
  // The account keeps no handle on the engine's store: its slot is taken, so nothing reaches the
  // store through it and a second start is refused.
  EXPECT_TRUE(std::holds_alternative<StoreTaken>(account.store_slot));
  const auto through_slot =
      with_account_store(account, [](store::Store&) -> KindResult<bool> { return true; });
  ASSERT_FALSE(through_slot.has_value());
  EXPECT_EQ(through_slot.error(), ErrorKind::AccountInUse);
  const auto again = world().start(account);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), ErrorKind::AlreadyInitialized);
}

TEST(SessionStartTest, AFailingPolicySyncIsLoggedOnceAndTheSessionStarts) {
  auto policy = std::make_shared<FailingPolicy>();
  policy->fail_sync = true;
  PolicyInstall installed(policy);
  LogCapture log;
  auto account = world().unlock("erin");
  put_row(account, 0xA5, stored_policy_state());
  auto session = world().start(account);
  ASSERT_TRUE(session) << proto::error_code(session.error());
  // The start logs it once; the autosync task's first round runs the same sync after it and may
  // log it again.
  const auto failed = log.named("archive_proof_sync_failed");
  ASSERT_GE(failed.size(), 1u);
  for (const auto& f : failed) EXPECT_EQ(LogCapture::field(f, "code"), "server_unreachable");
  EXPECT_EQ(log.named("session_started").size(), 1u);
  world().stop(*session);
}

TEST(SessionStartTest, TheSavedRulePackIsReadOnlyWithTrustedKeysAndARefusalIsLoggedOnce) {
  struct Case {
    const char* name;
    bool keys;
    std::size_t refusals;
  };
  auto key = crypto::generate_identity_key().value().public_key();
  for (const Case c : {Case{"no trusted keys", false, 0}, Case{"a key that refuses", true, 1}}) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    config::Deployment deployment;
    if (c.keys) deployment.trust.rule_pack_keys.push_back(key);
    auto account = world().unlock(c.keys ? "frank" : "gina");
    put_row(account, 0xC8, proto::Bytes{0x01, 0x02, 0x03, 0x04});
    auto cfg = world().config();
    cfg.deployment = &deployment;
    auto session = world().start(account, std::move(cfg));
    ASSERT_TRUE(session) << proto::error_code(session.error());
    const auto refused = log.named("scan_rules_saved_refused");
    EXPECT_EQ(refused.size(), c.refusals);
    if (!refused.empty()) {
      EXPECT_EQ(LogCapture::field(refused[0], "code"), "verification_failed");
    }
    world().stop(*session);
  }
}

// ---- the own devices --------------------------------------------------------------------------

// A second device entry made from fresh keys (the list's signature is not checked here).
proto::DeviceListEntry other_entry() {
  auto keys = crypto::generate_device_key_set(1'700'000'000).value();
  proto::DeviceListEntry e;
  e.identity_key = keys.identity.public_key();
  e.device_id = crypto::device_id(keys);
  e.kind = proto::DeviceKind::Desktop;
  e.platform = proto::Platform::Linux;
  return e;
}

mail::PeerReach reach_of(std::uint8_t b) {
  mail::PeerReach r;
  r.relay = "https://relay" + std::to_string(b) + ".example";
  return r;
}

TEST(OwnDeviceSyncTest, WithTheDirectoryOffTheOwnRecordAloneIsSynced) {
  auto account = world().unlock("hana");
  const auto second = other_entry();
  ASSERT_TRUE(account.own_device.device_list.devices.push(second));
  auto session = world().start(account);
  ASSERT_TRUE(session) << proto::error_code(session.error());
  const auto own = session_engine(**session)->own_device;
  EXPECT_EQ((*session)->device_state.list, std::vector<proto::DeviceId>{own});
  EXPECT_TRUE(mail::own_device_ids(*session_engine(**session)->peer_tables).empty());
  // The sync state was created for the own device.
  bool synced = world().run([](mail::EngineHandle e) -> rt::awaitable<bool> {
    auto g = co_await e->mail_state->lock();
    co_return g->sync.has_value();
  }(session_engine(**session)));
  EXPECT_TRUE(synced);
  world().stop(*session);
}

TEST(OwnDeviceSyncTest, TheOpenedSyncStateRecordsThisDevicesChangesSignedForTheListedDevices) {
  auto account = world().unlock("hugo");
  auto session = world().start(account);
  ASSERT_TRUE(session) << proto::error_code(session.error());
  const auto engine = session_engine(**session);
  const auto own = account.own_device.device_list.devices[0];
  const auto second = other_entry();
  ASSERT_TRUE(world().run(sync_own_devices(
      *session, {ConfirmedDevice{own, std::nullopt}, ConfirmedDevice{second, std::nullopt}})));
  // Read receipts switched on by a mailbox job: recorded as an op of this device.
  auto made = world().run(mail::engine_job(
      engine,
      [](mail::MailState& state, store::Store& store,
         const mail::StoreJobEnv& env) -> std::expected<bool, mail::DeliveryError> {
        return mail::set_mail_privacy(state.mailbox, store, true, state.mailbox.privacy.attachments,
                                      env.now)
            .has_value();
      }));
  ASSERT_TRUE(made && *made);
  auto recorded = [&](const proto::DeviceId& device) {
    auto state = engine->mail_state->lock_blocking();
    if (!state->sync || !state->sync_context) return false;
    return state->sync_context->device_map.contains(device) &&
           mail::own_sync_stamp(*state->sync, engine->own_device).has_value();
  };
  EXPECT_TRUE(recorded(second.device_id));
  // A later list without the second device: the same state, its map follows the list.
  ASSERT_TRUE(world().run(sync_own_devices(*session, {ConfirmedDevice{own, std::nullopt}})));
  EXPECT_FALSE(recorded(second.device_id));
  world().stop(*session);
}

// A batch from a listed device goes through the applier with the context the session opened:
// its contact entry is verified under the device's key and lands in the session's own book.
// A second device of the session's account, listed beside its own: its keys and its entry.
struct ListedSecond {
  crypto::DeviceKeySet keys;
  proto::DeviceListEntry entry;
};
std::optional<ListedSecond> list_second_device(const Account& account,
                                               const SessionHandle& session) {
  ListedSecond out{crypto::generate_device_key_set(1'700'000'000).value(), {}};
  out.entry.identity_key = out.keys.identity.public_key();
  out.entry.device_id = crypto::device_id(out.keys);
  const auto own = account.own_device.device_list.devices[0];
  if (!world().run(sync_own_devices(
          session, {ConfirmedDevice{own, std::nullopt}, ConfirmedDevice{out.entry, std::nullopt}})))
    return std::nullopt;
  return out;
}

TEST(OwnDeviceSyncTest, ABatchFromAListedDeviceChangesTheSessionsContactBook) {
  auto account = world().unlock("xena");
  auto session = world().start(account);
  ASSERT_TRUE(session) << proto::error_code(session.error());
  const auto engine = session_engine(**session);
  const auto listed = list_second_device(account, *session);
  ASSERT_TRUE(listed);
  const auto& keys = listed->keys;

  const auto yuri = crypto::generate_identity_key().value();
  const std::string added =
      proto::fmt_user_address(crypto::user_fingerprint(yuri.public_key().view(), "yuri"));
  const auto encoded = mail::encode_contact_row(added, proto::ContactRecord{});
  ASSERT_TRUE(encoded.has_value());
  const auto& row = *encoded;
  auto sign = [&](const crypto::DeviceKeySet& by, std::uint32_t counter) {
    sync::change::ContactEntry entry{sync::SyncText::copy(added).value(),
                                     sync::sync_value_bytes(proto::ByteView(row)).value()};
    auto op = sync::sync_op_new(crypto::device_id(by), mail::engine_now(*engine), counter,
                                sync::SyncChange{std::move(entry)});
    auto signed_op = sync::sign_sync_op(op, by.identity);
    EXPECT_TRUE(signed_op.has_value()) << "sign";
    return signed_op ? std::make_shared<const sync::SyncOp>(std::move(*signed_op)) : nullptr;
  };
  // The same entry signed by a device the list does not name is refused and changes nothing.
  const auto stranger = crypto::generate_device_key_set(1'700'000'000).value();
  struct Case {
    const crypto::DeviceKeySet* by;
    bool accepted;
  };
  for (const Case& c : {Case{&stranger, false}, Case{&keys, true}}) {
    auto ops = std::make_shared<const std::vector<sync::SyncOpRef>>(1, sign(*c.by, 1));
    auto outcome = world().run(mail::engine_job(engine, mail::apply_synced_ops_job(ops)));
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->all_accepted, c.accepted);
    EXPECT_EQ(outcome->contacts_changed, c.accepted);
    auto book = (*session)->contact_records->state.read_blocking();
    EXPECT_EQ(book->contacts.contains(added), c.accepted);
  }
  world().stop(*session);
}

// The abuse-report counter sits in the sync context the session opened: a listed device's
// published report times reach it, and this device's own reports are published for the others.
TEST(OwnDeviceSyncTest, TheAbuseCounterCountsTheOtherDevicesReportsAndPublishesItsOwn) {
  auto account = world().unlock("abuse-olga");
  auto session = world().start(account);
  ASSERT_TRUE(session) << proto::error_code(session.error());
  const auto engine = session_engine(**session);
  const auto listed = list_second_device(account, *session);
  ASSERT_TRUE(listed);
  const auto& keys = listed->keys;
  const auto& second = listed->entry;
  std::shared_ptr<mail::SharedAbuseState> abuse;
  {
    auto state = engine->mail_state->lock_blocking();
    ASSERT_TRUE(state->sync_context);
    abuse = state->sync_context->abuse;
  }
  ASSERT_NE(abuse, nullptr);

  const std::uint64_t now = mail::engine_now(*engine);
  mail::AbuseRecord record;
  ASSERT_TRUE(record.times.push(now));
  const auto encoded = mail::encode_abuse_record(record).value();
  sync::change::PathValue entry{sync::SyncText::copy(std::string(mail::kAbuseSentPrefix) +
                                                     proto::id16_to_hex(second.device_id))
                                    .value(),
                                sync::sync_value_bytes(proto::ByteView(encoded)).value()};
  auto op = sync::sync_op_new(second.device_id, now, 1, sync::SyncChange{std::move(entry)});
  auto signed_op = sync::sign_sync_op(op, keys.identity);
  ASSERT_TRUE(signed_op);
  auto ops = std::make_shared<const std::vector<sync::SyncOpRef>>(
      1, std::make_shared<const sync::SyncOp>(std::move(*signed_op)));
  auto outcome = world().run(mail::engine_job(engine, mail::apply_synced_ops_job(ops)));
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->all_accepted);
  {
    std::lock_guard lock(abuse->lock);
    const auto& others = abuse->state.others;
    ASSERT_TRUE(others.contains(second.device_id));
    EXPECT_EQ(others.at(second.device_id), std::vector<std::uint64_t>{now});
  }

  // Ten reports of this device within the minute: the next job's recording publishes them.
  {
    std::lock_guard lock(abuse->lock);
    for (int i = 0; i < 10; ++i) abuse->state.note_report(now);
  }
  auto ran = world().run(mail::engine_job(
      engine,
      [](mail::MailState&, store::Store&,
         const mail::StoreJobEnv&) -> std::expected<void, mail::DeliveryError> { return {}; }));
  ASSERT_TRUE(ran);
  const std::string own_key =
      std::string(mail::kAbuseSentPrefix) + proto::id16_to_hex(engine->own_device);
  {
    auto state = engine->mail_state->lock_blocking();
    ASSERT_TRUE(state->sync);
    const sync::SyncOpRef published = sync::sync_state_get(
        *state->sync, sync::key::PathValue{sync::SyncText::copy(own_key).value()});
    EXPECT_NE(published, nullptr);
  }
  {
    std::lock_guard lock(abuse->lock);
    EXPECT_TRUE(abuse->state.published);
  }
  world().stop(*session);
}

TEST(OwnDeviceSyncTest, TheReachOfUnlistedDevicesGoesAndOverlappingCallsAgree) {
  auto account = world().unlock("ivan");
  auto session = world().start(account);
  ASSERT_TRUE(session) << proto::error_code(session.error());
  auto& s = **session;
  const auto own_id = session_engine(s)->own_device;
  const auto a = other_entry();
  const auto b = other_entry();
  {
    std::lock_guard lock(s.device_state_mutex);
    s.device_state.own_reach[a.device_id] = reach_of(1);
    s.device_state.own_reach[b.device_id] = reach_of(2);
  }
  // A list without this device: a's reach stays, b's goes.
  auto r = world().run(sync_own_devices(*session, {ConfirmedDevice{a, std::nullopt}}));
  ASSERT_TRUE(r);
  {
    std::lock_guard lock(s.device_state_mutex);
    EXPECT_EQ(s.device_state.own_reach.size(), 1u);
    EXPECT_TRUE(s.device_state.own_reach.contains(a.device_id));
  }
  EXPECT_EQ(mail::own_device_ids(*session_engine(s)->peer_tables),
            std::vector<proto::DeviceId>{a.device_id});

  // Two overlapping calls end with the table and the cache of the same list.
  proto::DeviceListEntry own_entry = account.own_device.device_list.devices[0];
  auto both = world().run([](SessionHandle sh, ConfirmedDevice x, ConfirmedDevice y,
                             ConfirmedDevice me) -> rt::awaitable<bool> {
    auto rt = *rt::Handle::current();
    auto t1 = rt.spawn("sync_one",
                       [](SessionHandle sh, std::vector<ConfirmedDevice> l) -> rt::awaitable<void> {
                         (void)co_await sync_own_devices(sh, std::move(l));
                       }(sh, {me, x}));
    auto t2 = rt.spawn("sync_two",
                       [](SessionHandle sh, std::vector<ConfirmedDevice> l) -> rt::awaitable<void> {
                         (void)co_await sync_own_devices(sh, std::move(l));
                       }(sh, {me, y}));
    auto j1 = co_await t1.join();
    auto j2 = co_await t2.join();
    co_return j1.has_value() && j2.has_value();
  }(*session, ConfirmedDevice{a, std::nullopt}, ConfirmedDevice{b, std::nullopt},
                                                 ConfirmedDevice{own_entry, std::nullopt}));
  ASSERT_TRUE(both);
  std::vector<proto::DeviceId> cached;
  {
    std::lock_guard lock(s.device_state_mutex);
    for (const auto& id : s.device_state.list) {
      if (id != own_id) cached.push_back(id);
    }
  }
  EXPECT_EQ(mail::own_device_ids(*session_engine(s)->peer_tables), cached);
  world().stop(*session);
}

// The clean-up's contact-book save fails on a contact whose address is not canonical: the sync
// still answers success with the table and the cache of the new list.
TEST(OwnDeviceSyncTest, AFailingCleanUpStillAnswersSuccess) {
  auto account = world().unlock("cleo");
  auto session = world().start(account);
  ASSERT_TRUE(session) << proto::error_code(session.error());
  auto& s = **session;
  const std::string bad = "not an address";
  {
    auto state = s.contact_records->state.write_blocking();
    state->contacts.insert_or_assign(bad, proto::ContactRecord{});
  }
  const auto own = account.own_device.device_list.devices[0];
  const auto other = other_entry();
  EXPECT_TRUE(world().run(sync_own_devices(
      *session, {ConfirmedDevice{own, std::nullopt}, ConfirmedDevice{other, std::nullopt}})));
  EXPECT_EQ(mail::own_device_ids(*session_engine(s)->peer_tables),
            std::vector<proto::DeviceId>{other.device_id});
  {
    std::lock_guard lock(s.device_state_mutex);
    EXPECT_EQ(s.device_state.list.size(), 2u);
  }
  // Nothing of the failed save reached the store.
  auto stored = world().run(mail::engine_job(
      session_engine(s),
      [bad](mail::MailState&, store::Store& st,
            const mail::StoreJobEnv&) -> std::expected<bool, mail::DeliveryError> {
        auto loaded = mail::load_contact_book(st);
        if (!loaded) return std::unexpected(mail::DeliveryError::mail(std::move(loaded.error())));
        return loaded->state.contacts.contains(bad);
      }));
  ASSERT_TRUE(stored);
  EXPECT_FALSE(*stored);
  {
    auto state = s.contact_records->state.write_blocking();
    state->contacts.erase(bad);
  }
  world().stop(*session);
}

TEST(OwnDeviceSyncTest, AFailingSyncStateJobAnswersItsKind) {
  auto account = world().unlock("sam");
  // A sync meta row that does not decode: the sync state cannot be loaded.
  auto put = with_account_store(account, [](store::Store& st) -> KindResult<void> {
    store::RowId meta{};
    meta[15] = 0x01;
    auto item = store::store_create_item_txn(st);
    if (!item) return std::unexpected(ErrorKind::StorageFailed);
    if (!store::store_insert_row(st, sync::kMetaTable, meta, *item, proto::Bytes{0xFF, 0xEE})) {
      return std::unexpected(ErrorKind::StorageFailed);
    }
    return {};
  });
  ASSERT_TRUE(put);
  auto session = world().start(account);
  ASSERT_TRUE(session) << proto::error_code(session.error());
  const auto other = other_entry();
  const auto before = mail::contact_directory(*session_engine(**session)->peer_tables);
  auto r = world().run(sync_own_devices(*session, {ConfirmedDevice{other, std::nullopt}}));
  ASSERT_FALSE(r);
  // A sync state that does not read is the sync layer's corruption, which the session maps to
  // internal (a store failure would be storage_failed).
  EXPECT_EQ(r.error(), ErrorKind::Internal);
  // The peer refresh did not run: the contact directory is the one from before.
  EXPECT_EQ(mail::contact_directory(*session_engine(**session)->peer_tables), before);
  world().stop(*session);
}

TEST(OwnDeviceSyncTest, TheConfirmationCountsOnlyBundlesThatVerifyInTheList) {
  auto account = world().unlock("judy");
  const auto& list = account.own_device.device_list;
  auto own = build_prekey_bundle(account, 1'700'000'000).value();
  auto forged = own;
  forged.signed_prekey_id ^= 1;
  auto stranger = own;
  stranger.device_id[0] ^= 0xFF;
  struct Case {
    const char* name;
    std::vector<proto::PreKeyBundle> bundles;
    std::size_t counted;
  };
  for (const auto& c : std::vector<Case>{{"own", {own}, 1},
                                         {"forged", {forged}, 0},
                                         {"not in the list", {stranger}, 0},
                                         {"none", {}, 0}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(enroll_confirm_check(list, c.bundles).size(), c.counted);
  }
}

// One message queued to `address` with a copy for each of two devices, of which the first
// received it: the recipient is delivered and its reach stays open while the second is owed it.
rt::awaitable<std::expected<proto::Id16, mail::DeliveryError>> queue_delivered_to(
    mail::EngineHandle engine, std::string address, proto::DeviceId first, proto::DeviceId second) {
  auto body = [address = std::move(address), first, second](
                  mail::MailState& state, store::Store& store,
                  const mail::StoreJobEnv&) -> std::expected<proto::Id16, mail::DeliveryError> {
    mail::PreparedEnvelope sealed;
    sealed.envelope.message_id[0] = 0x6D;
    sealed.envelope.content_nonce.fill(7);
    sealed.envelope.sealed_content =
        *proto::BoundedBytes<proto::kOutboxMaxSealedContent>::from(proto::Bytes(64, 0x5C));
    std::array<std::uint8_t, 32> key{};
    key.fill(0x4B);
    sealed.content_key = proto::ContentKey(key);
    mail::QueuedRecipient r{address, {{first, {}, 5}, {second, {}, 5}}, 0};
    const std::vector<mail::QueuedRecipient> rs{r};
    auto id = mail::queue_outbox_message(state.outbox, store, sealed, rs, {}, 1'000, 86'400);
    if (!id) return std::unexpected(mail::DeliveryError::mail(std::move(id.error())));
    if (auto d = mail::outbox_record_device_delivery(state.outbox, store, *id, 0, first, 1'100);
        !d) {
      return std::unexpected(mail::DeliveryError::mail(std::move(d.error())));
    }
    return *id;
  };
  co_return co_await mail::engine_job(std::move(engine), std::move(body));
}

TEST(OwnDeviceSyncTest, TheCleanUpSettlesTheRecipientsOwedAReach) {
  auto account = world().unlock("uma");
  auto session = world().start(account);
  ASSERT_TRUE(session) << proto::error_code(session.error());
  const auto engine = session_engine(**session);
  // A recipient that is no contact (any more): none of its devices is confirmed, so nothing
  // is owed to it once the pass knows that.
  const std::string gone = "gone.0000-0000-0000";
  auto queued = world().run(
      queue_delivered_to(engine, gone, other_entry().device_id, other_entry().device_id));
  ASSERT_TRUE(queued);
  auto fanout = [&] {
    auto state = engine->mail_state->lock_blocking();
    return mail::open_fanout_recipients(state->outbox);
  };
  auto content_held = [&] {
    auto state = engine->mail_state->lock_blocking();
    return state->outbox.at(*queued).record.content_key.has_value();
  };
  // The session's own passes reach the same recipients and may settle it before the clean-up
  // below runs; either way nothing is owed to it once the clean-up has run.
  const auto own_entry = account.own_device.device_list.devices[0];
  auto r = world().run(sync_own_devices(*session, {ConfirmedDevice{own_entry, std::nullopt}}));
  ASSERT_TRUE(r);
  // The reach is complete and, with every recipient finished, the sealed content is gone.
  EXPECT_TRUE(fanout().empty());
  EXPECT_FALSE(content_held());
  world().stop(*session);
}

// ---- stop -------------------------------------------------------------------------------------

// Sets its flag when the task's frame goes (it ended or was aborted).
struct EndFlag {
  std::shared_ptr<std::atomic<bool>> flag;
  ~EndFlag() {
    if (flag) flag->store(true);
  }
};

rt::awaitable<void> wait_forever(std::shared_ptr<std::atomic<bool>> ended,
                                 std::shared_ptr<std::atomic<bool>> started = nullptr) {
  EndFlag f{std::move(ended)};
  if (started) started->store(true);
  for (;;) co_await rt::sleep(std::chrono::hours(1));
}

rt::awaitable<void> panics() {
  co_await rt::sleep(std::chrono::milliseconds(0));
  throw std::runtime_error("task panicked");
}

TEST(SessionStopTest, TasksEndBeforeTheEngineAndAPanickedTaskIsAwaitedWithoutEffect) {
  LogCapture log;
  auto account = world().unlock("kim");
  auto session = world().start(account);
  ASSERT_TRUE(session) << proto::error_code(session.error());
  auto& s = **session;
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto h = world().handle();
  register_session_task(s, h.spawn("panics", panics()));
  register_session_task(s, h.spawn("waits", wait_forever(ended, started)));
  // The waiting task runs before the stop: a task aborted before its first step never made the
  // flag its end would set. The first one has panicked by then or is aborted: either way the stop
  // awaits it without effect.
  ASSERT_TRUE(eventually([&] { return started->load(); }));
  world().stop(*session);
  EXPECT_TRUE(ended->load());
  {
    std::lock_guard lock(s.tasks_mutex);
    EXPECT_TRUE(s.tasks.empty());
  }
  EXPECT_TRUE(session_engine(s)->stopping.load());
  EXPECT_EQ(log.named("session_stopped").size(), 1u);
  EXPECT_TRUE(log.named("store_close_failed").empty());

  // A task registered after the stop drained the list is aborted when the session goes.
  auto late = std::make_shared<std::atomic<bool>>(false);
  auto late_started = std::make_shared<std::atomic<bool>>(false);
  register_session_task(s, h.spawn("late", wait_forever(late, late_started)));
  ASSERT_TRUE(eventually([&] { return late_started->load(); }));
  EXPECT_EQ(session->use_count(), 1);
  session->reset();
  EXPECT_TRUE(eventually([&] { return late->load(); }));
}

rt::awaitable<void> waits_for_job(mail::EngineHandle engine,
                                  std::shared_ptr<std::atomic<bool>> started,
                                  std::shared_ptr<std::atomic<bool>> finished,
                                  std::shared_ptr<std::atomic<bool>> ended) {
  EndFlag f{std::move(ended)};
  auto body = [started, finished](
                  mail::MailState&, store::Store&,
                  const mail::StoreJobEnv&) -> std::expected<bool, mail::DeliveryError> {
    started->store(true);
    // A job that takes a while on the blocking pool.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    finished->store(true);
    return true;
  };
  (void)co_await mail::engine_job(std::move(engine), std::move(body));
}

TEST(SessionStopTest, ATaskWaitingForAStoreJobEndsAtItsAbortAndTheCloseWaitsForTheJob) {
  LogCapture log;
  auto account = world().unlock("ruth");
  auto session = world().start(account);
  ASSERT_TRUE(session) << proto::error_code(session.error());
  auto& s = **session;
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  register_session_task(
      s, world().handle().spawn("waits_for_job",
                                waits_for_job(session_engine(s), started, finished, ended)));
  ASSERT_TRUE(eventually([&] { return started->load(); }));
  world().stop(*session);
  EXPECT_TRUE(ended->load());
  // The close job ran after the job it waited for.
  EXPECT_TRUE(finished->load());
  EXPECT_TRUE(log.named("store_close_failed").empty());
  EXPECT_EQ(log.named("session_stopped").size(), 1u);
}

rt::awaitable<bool> start_sender(mail::EngineHandle engine, std::string peer) {
  co_return mail::ensure_sender(engine, peer);
}

// A sender's pass that is under way when the session stops reads the store after a while: it
// must find the store still open, and a stopped engine starts no further pass.
TEST(SessionStopTest, ARunningSenderEndsItsPassBeforeTheStoreClosesAndNoneStartsAfter) {
  LogCapture log;
  auto account = world().unlock("una");
  auto session = world().start(account);
  ASSERT_TRUE(session) << proto::error_code(session.error());
  const mail::EngineHandle engine = session_engine(**session);
  auto started = std::make_shared<std::atomic<int>>(0);
  auto read = std::make_shared<std::atomic<int>>(0);  // 1 the store answered, -1 it failed
  mail::set_send_pass(
      *engine,
      [started, read](mail::EngineHandle e,
                      std::string) -> rt::awaitable<std::expected<void, mail::DeliveryError>> {
        ++*started;
        co_await rt::sleep(std::chrono::milliseconds(200));
        auto body = [](mail::MailState&, store::Store& st,
                       const mail::StoreJobEnv&) -> std::expected<bool, mail::DeliveryError> {
          return records::read_org_pins_row(st).has_value();
        };
        auto job = mail::engine_job(std::move(e), std::move(body));
        auto r = co_await std::move(job);
        read->store(r && *r ? 1 : -1);
        co_return std::expected<void, mail::DeliveryError>{};
      });
  ASSERT_TRUE(world().run(start_sender(engine, "peer.0000-0000-0000")));
  ASSERT_TRUE(eventually([&] { return started->load() == 1; }));
  world().stop(*session);
  EXPECT_EQ(read->load(), 1);
  EXPECT_TRUE(log.named("senders_still_running").empty());
  EXPECT_TRUE(log.named("store_close_failed").empty());
  // Stopped: nothing starts, and nothing runs.
  EXPECT_FALSE(world().run(start_sender(engine, "peer.0000-0000-0000")));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(started->load(), 1);
  std::lock_guard lock(engine->sender_mutex);
  EXPECT_TRUE(engine->senders.empty());
}

rt::awaitable<bool> damage_and_throw(mail::EngineHandle engine) {
  // A mail record that does not decode, written by a job that then throws: the next job must
  // rebuild the mail state from the store first, and that fails.
  auto body = [](mail::MailState&, store::Store& st,
                 const mail::StoreJobEnv&) -> std::expected<bool, mail::DeliveryError> {
    auto item = store::store_create_item_txn(st);
    if (!item) return false;
    proto::Id16 id{};
    id.fill(0x5A);
    (void)store::store_insert_row(st, "mail_item", id, *item, proto::Bytes{0xFF});
    throw std::runtime_error("job failed in its body");
  };
  auto r = co_await mail::engine_job(std::move(engine), std::move(body));
  co_return !r.has_value();
}

TEST(SessionStopTest, AFailingCloseIsLoggedBeforeSessionStopped) {
  LogCapture log;
  // The test leaves a record that does not decode in the account's store: each run takes an
  // account of its own, so a repeated run starts from a sound store too.
  static int runs = 0;
  auto account = world().unlock("tara-" + std::to_string(runs++));
  auto session = world().start(account);
  ASSERT_TRUE(session) << proto::error_code(session.error());
  ASSERT_TRUE(world().run(damage_and_throw(session_engine(**session))));
  world().stop(*session);
  const auto events = log.session_events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2], "store_close_failed");
  EXPECT_EQ(events.back(), "session_stopped");
  const auto failed = log.named("store_close_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(LogCapture::field(failed[0], "code"), "storage_failed");
}

// ---- engine ------------------------------------------------------------------------------------

TEST(EngineStartTest, TheArrivalTaskHoldsTheFirstReceiverAndATakeIsAFreshSubscription) {
  auto account = world().unlock("lee");
  auto session = world().start(account);
  ASSERT_TRUE(session) << proto::error_code(session.error());
  auto& s = **session;
  const auto e = session_engine(s);
  mail::send_event(*e, mail::EngineEvent{mail::engine_event::Changed{}});
  // The first receiver went to the arrival task at the start: this one sees only what follows.
  auto later = take_engine_receiver(s);
  EXPECT_FALSE(later.try_recv());
  mail::send_event(*e, mail::EngineEvent{mail::engine_event::Changed{}});
  auto got = later.try_recv();
  ASSERT_TRUE(got);
  EXPECT_TRUE(std::holds_alternative<mail::engine_event::Changed>(got->value));
  world().stop(*session);
}

TEST(EngineStartTest, ReleasingTheEngineHandleWakesTheStopAndEndsItsTasks) {
  auto account = world().unlock("mia");
  auto cfg = world().config();
  auto session = world().start(account, std::move(cfg));
  ASSERT_TRUE(session) << proto::error_code(session.error());
  std::weak_ptr<mail::DeliveryEngine> engine = session_engine(**session);
  {
    auto e = engine.lock();
    ASSERT_TRUE(e);
    EXPECT_FALSE(e->stopping.load());
  }
  // The autosync task, a session task, holds the engine as long as it runs: it ends first, as
  // it does at a session stop.
  {
    std::lock_guard lock((*session)->tasks_mutex);
    for (auto& t : (*session)->tasks) t.abort();
  }
  (*session)->engine.reset();  // the only other holder of the engine handle
  // The loop stop woke and the tasks were aborted: they end and let the engine go.
  EXPECT_TRUE(eventually([&] { return engine.expired(); }));
}

// ---- the record --------------------------------------------------------------------------------

// The members the start fills, read back through the accessors: one clock, one contacts holder
// shared by the session and its engine, the identity values and this device's map entry.
TEST(SessionRecordTest, TheStartFillsTheRecordAndTheAccessorsReadIt) {
  auto account = world().unlock("rhea");
  auto cfg = world().config();
  auto clock = std::make_shared<proto::ManualClock>(1'800'000'000'500);
  cfg.clock = clock;
  auto session = world().start(account, std::move(cfg));
  ASSERT_TRUE(session) << proto::error_code(session.error());
  auto& s = **session;
  EXPECT_EQ(session_now_secs(s), 1'800'000'000u);
  clock->set_unix_secs(1'800'000'123);
  EXPECT_EQ(session_now_secs(s), 1'800'000'123u);
  const mail::EngineHandle& engine = session_engine(s);
  EXPECT_EQ(engine, s.engine->engine());
  EXPECT_EQ(engine->clock, s.clock);
  // One holder of the book: the session's two members and the engine's.
  ASSERT_NE(s.contact_records, nullptr);
  EXPECT_EQ(s.key_records, s.contact_records);
  EXPECT_EQ(engine->contacts, s.contact_records);
  EXPECT_NE(session_contacts(s), nullptr);
  // The identity values of the account.
  EXPECT_EQ(s.own_address, own_user_fingerprint(account));
  ASSERT_NE(s.identity, nullptr);
  EXPECT_EQ(s.identity->user_fp_digest, own_user_fp_digest(account));
  EXPECT_EQ(crypto::device_id(s.identity->device_secrets), engine->own_device);
  const auto rdv = crypto::rdv_own_key(account.identity_row.identity_seeds.view());
  ASSERT_TRUE(rdv);
  EXPECT_EQ(s.rendezvous_key, *rdv);
  {
    std::lock_guard lock(s.device_map_mutex);
    ASSERT_EQ(s.device_map.size(), 1u);
    EXPECT_EQ(s.device_map.begin()->first, engine->own_device);
  }
  // The own-addresses lock guards the organisation pins row as loaded (none stored here).
  {
    std::shared_lock lock(session_own_addresses(s));
    EXPECT_TRUE(s.own_addresses.empty());
  }
  world().stop(*session);
}

// ---- events -----------------------------------------------------------------------------------

TEST(SessionEventsTest, ALaggingSubscriberIsToldAndGetsTheLast256InOrder) {
  auto tx = new_change_channel();
  auto rx = tx.subscribe();
  for (std::uint32_t i = 0; i < 300; ++i) {
    ArrivalOutcome o;
    o.flag = static_cast<std::uint8_t>(i & 1);
    o.item[0] = static_cast<std::uint8_t>(i & 0xFF);
    o.item[1] = static_cast<std::uint8_t>(i >> 8);
    ASSERT_TRUE(tx.send(o));
  }
  auto later = tx.subscribe();
  auto first = rx.try_recv();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), rt::BroadcastTryRecvError::Lagged);
  for (std::uint32_t i = 44; i < 300; ++i) {
    auto r = rx.try_recv();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->item[0] | (r->item[1] << 8), static_cast<int>(i));
  }
  EXPECT_FALSE(rx.try_recv());
  EXPECT_FALSE(later.try_recv());
  // With no subscriber a publication is dropped without a failure to the caller.
  auto lone = new_change_channel();
  (void)lone.send(ArrivalOutcome{});
}

// ---- contacts state ---------------------------------------------------------------------------

TEST(ContactsStateRecordTest, TheRecordStartsEmptyAndItsChannelsBehave) {
  auto state = new_contacts_state(nullptr, world().handle());
  EXPECT_EQ(state->runs.load(), 0u);
  EXPECT_FALSE(request_state_of(*state, "alice.aaaa-bbbb-cccc"));
  {
    std::lock_guard lock(state->request_mutex);
    state->requests["alice.aaaa-bbbb-cccc"] = 3;
  }
  EXPECT_EQ(request_state_of(*state, "alice.aaaa-bbbb-cccc"), std::uint8_t{3});
  // Without a key-change source the receiver is closed at once.
  auto keys = key_change_channel(*state);
  auto closed = keys.try_recv();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), rt::BroadcastTryRecvError::Closed);
  // With one, a subscription sees what is sent after it.
  state->key_changes.emplace(rt::broadcast<KeyChange>(1).value().first);
  auto sub = key_change_channel(*state);
  KeyChange summary;
  summary.updated = {"bob"};
  (void)state->key_changes->send(summary);
  auto got = sub.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, summary);
  // Publishing with no subscriber is dropped; a receiver sees only what comes after it.
  publish_contact_change(*state, ContactChange{1, "alice", 3, std::nullopt});
  auto sub2 = contacts_change_receiver(*state);
  publish_contact_change(*state, ContactChange{0, "carol", std::nullopt, std::string("x")});
  auto change = sub2.try_recv();
  ASSERT_TRUE(change);
  EXPECT_EQ(change->text, "carol");
  EXPECT_EQ(sub2.try_recv().error(), rt::BroadcastTryRecvError::Empty);
  // 256 changes behind it still reads them all; one more and it is told it lagged.
  auto full = contacts_change_receiver(*state);
  auto behind = contacts_change_receiver(*state);
  for (int i = 0; i < 257; ++i) {
    if (i == 256) {
      for (int k = 0; k < 256; ++k) ASSERT_TRUE(full.try_recv());
    }
    publish_contact_change(*state, ContactChange{0, std::to_string(i), std::nullopt, std::nullopt});
  }
  EXPECT_EQ(behind.try_recv().error(), rt::BroadcastTryRecvError::Lagged);
  auto next = full.try_recv();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->text, "256");
  EXPECT_FALSE(service_token_copy().empty());
}

// ---- utilities --------------------------------------------------------------------------------

TEST(SessionUtilitiesTest, TrimTrailingSlashesTakesOnlySecureOrLoopbackAddresses) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  const std::string long_host(257 - std::string("https://").size(), 'a');
  const std::string exact_host(256 - std::string("https://").size(), 'b');
  for (const auto& c : std::vector<Case>{
           {"https://policy.example//", "https://policy.example"},
           {"  https://policy.example/  ", "https://policy.example"},
           {"https://" + long_host, std::nullopt},
           {"https://" + exact_host + "///", "https://" + exact_host},
           {"ftp://policy.example", std::nullopt},
           {"///", std::nullopt},
           {"", std::nullopt},
           {"http://example.org", std::nullopt},
           {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
           {"http://127.9.9.9", "http://127.9.9.9"},
           {"http://localhost:9000", "http://localhost:9000"},
           {"http://[::1]:9000/", "http://[::1]:9000"},
           {"http://128.0.0.1", std::nullopt},
           {"http://127.0.0.1.example.org", std::nullopt},
       }) {
    SCOPED_TRACE(c.in);
    auto r = trim_trailing_slashes(c.in);
    if (c.out) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, *c.out);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), ErrorKind::InvalidSettings);
    }
  }
}

TEST(SessionUtilitiesTest, ServiceErrorCodesMapByVariantAndReason) {
  struct Case {
    std::uint8_t variant;
    std::uint8_t reason;
    ErrorKind kind;
  };
  for (const Case c :
       {Case{1, 10, ErrorKind::ServerUnreachable}, Case{1, 6, ErrorKind::RateLimited},
        Case{1, 11, ErrorKind::RateLimited}, Case{1, 2, ErrorKind::ServerRejected},
        Case{1, 20, ErrorKind::ServerRejected}, Case{1, 3, ErrorKind::FamilyFull},
        Case{1, 4, ErrorKind::PaymentRequired}, Case{0, 7, ErrorKind::ServerUnreachable},
        Case{3, 0, ErrorKind::VerificationFailed}, Case{2, 0, ErrorKind::ServerRejected}}) {
    const auto code = static_cast<std::uint16_t>(c.variant | (c.reason << 8));
    EXPECT_EQ(service_error_code(code), c.kind) << int(c.variant) << "/" << int(c.reason);
  }
}

TEST(SessionUtilitiesTest, SeatCommandsReadAFullServiceAsSeatsFull) {
  using K = net::BillingError::Kind;
  struct Case {
    net::BillingError error;
    ErrorKind service;
    ErrorKind seats;
  };
  for (const Case& c :
       {Case{{K::Rejected, 3, 0}, ErrorKind::FamilyFull, ErrorKind::SeatsFull},
        Case{{K::Rejected, 4, 0}, ErrorKind::PaymentRequired, ErrorKind::PaymentRequired},
        Case{{K::Status, 0, 409}, ErrorKind::ServerRejected, ErrorKind::ServerRejected},
        Case{{K::Invalid, 0, 0}, ErrorKind::VerificationFailed, ErrorKind::VerificationFailed},
        Case{{K::Unreachable, 0, 0}, ErrorKind::ServerUnreachable, ErrorKind::ServerUnreachable}}) {
    EXPECT_EQ(service_error_code(c.error), c.service) << int(c.error.kind);
    EXPECT_EQ(billing_error_kind(c.error), c.seats) << int(c.error.kind);
  }
}

class ScriptedHub final : public HubProvider {
 public:
  ScriptedHub(bool second_flag, std::uint8_t first, std::uint8_t state, bool ok,
              std::uint64_t amount)
      : second_(second_flag), first_(first), state_(state), ok_(ok), amount_(amount) {}
  std::pair<std::uint8_t, bool> flags() const override { return {first_, second_}; }
  std::uint8_t state() const override { return state_; }
  std::pair<bool, std::uint64_t> amount(const std::string&) const override {
    return {ok_, amount_};
  }

 private:
  bool second_;
  std::uint8_t first_, state_;
  bool ok_;
  std::uint64_t amount_;
};

TEST(SessionUtilitiesTest, HubProfilePacksTheProvidersAnswers) {
  auto account = world().unlock("nora");
  auto session = world().start(account);
  ASSERT_TRUE(session) << proto::error_code(session.error());
  auto& s = **session;
  const auto own = session_engine(s)->own_device;
  EXPECT_EQ(hub_profile(s), 2u);  // no configuration
  set_hub_state(s, HubConfig{"hub", 0}, std::make_shared<ScriptedHub>(false, 7, 2, true, 0));
  EXPECT_EQ(hub_profile(s), 2u);  // this device is not in the list
  auto word = [](std::uint64_t b0, std::uint64_t b1, std::uint64_t b2, std::uint64_t b3,
                 std::uint64_t b4) { return b0 | b1 << 8 | b2 << 16 | b3 << 24 | b4 << 32; };
  struct Case {
    const char* name;
    std::uint8_t role;
    bool second_flag;
    std::uint8_t state;
    bool ok;
    std::uint64_t amount;
    std::uint8_t option;
    std::uint64_t expected;
  };
  for (const auto& c : {
           Case{"role 0", 0, false, 2, true, std::uint64_t{1} << 38, 1, word(1, 1, 7, 1, 255)},
           Case{"role 0, second flag", 0, true, 4, true, (std::uint64_t{1} << 30) - 1, 0,
                word(0, 0, 7, 2, 0)},
           Case{"role 1", 1, false, 3, true, std::uint64_t{5} << 30, 1, word(1, 0, 7, 4, 5)},
           Case{"role 2", 2, false, 0, false, std::uint64_t{5} << 30, 1, word(0, 0, 7, 3, 0)},
           Case{"role 3", 3, false, 1, true, std::uint64_t{1} << 40, 1, word(1, 1, 7, 0, 255)},
       }) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(s.device_list_mutex);
      s.own_device_list = {OwnDeviceEntry{own, c.role}};
    }
    set_hub_option(s, c.option);
    set_hub_state(s, HubConfig{"hub", 0},
                  std::make_shared<ScriptedHub>(c.second_flag, 7, c.state, c.ok, c.amount));
    EXPECT_EQ(hub_profile(s), c.expected);
  }
  world().stop(*session);
}

TEST(SessionUtilitiesTest, DevicesHubViewShowsTheEnginesHubAndWhetherToAsk) {
  auto account = world().unlock("vera");
  // Without the autosync task: its hub step would rewrite the hub record each case sets.
  auto config = world().config();
  config.autosync_period.reset();
  auto session = world().start(account, std::move(config));
  ASSERT_TRUE(session) << proto::error_code(session.error());
  auto& s = **session;
  auto& engine = *session_engine(s);
  const auto own = engine.own_device;
  // No hub known: no ids, no flags.
  EXPECT_EQ(devices_hub_view(s), DevicesHubView{});
  proto::DeviceId hub{};
  hub.fill(0xAB);
  std::string hub_hex;
  for (int i = 0; i < 16; ++i) hub_hex += "ab";
  proto::Id16 standby{};
  standby[15] = 0x01;
  struct Case {
    const char* name;
    bool hub_flag;
    bool profile;  // a hub configuration is set
    std::uint8_t role;
    bool second_flag;
    bool ask;
  };
  for (const auto& c : {
           Case{"role 0 (code 1)", true, true, 0, false, true},
           Case{"role 0, second flag (code 2)", true, true, 0, true, true},
           Case{"role 1 (code 4)", true, true, 1, false, false},
           Case{"role 3 (code 0)", true, true, 3, false, false},
           Case{"no hub flag", false, true, 0, false, false},
           Case{"no profile", true, false, 0, false, false},
       }) {
    SCOPED_TRACE(c.name);
    mail::AutosyncRecord record;
    record.hub.device = hub;
    record.hub.second = standby;
    record.hub_flag = c.hub_flag;
    (void)mail::set_autosync_state(engine, record);
    {
      std::lock_guard lock(s.device_list_mutex);
      s.own_device_list = {OwnDeviceEntry{own, c.role}};
    }
    {
      std::lock_guard lock(s.hub_mutex);
      s.hub.reset();
    }
    if (c.profile) {
      set_hub_state(s, HubConfig{"hub", 0},
                    std::make_shared<ScriptedHub>(c.second_flag, 7, 0, true, 0));
    }
    const auto view = devices_hub_view(s);
    EXPECT_EQ(view.hub_device_id, hub_hex);
    EXPECT_EQ(view.standby_device_id, std::string("00000000000000000000000000000001"));
    EXPECT_EQ(view.hub_flag, c.hub_flag);
    EXPECT_EQ(view.ask_start_at_login, c.ask);
  }
  world().stop(*session);
}

TEST(SessionUtilitiesTest, TheSettingsCopiesReachTheSessionsStoreAndEngine) {
  auto account = world().unlock("wade");
  put_row(account, 0xA2, proto::Bytes{1, 2, 3});
  auto session = world().start(account);
  ASSERT_TRUE(session) << proto::error_code(session.error());
  auto& s = **session;
  auto reach = session_reach_copy(s);
  EXPECT_EQ(reach->label(), s.identity_key);
  using Visit = ValueVisit<proto::Bytes>;
  const Visit groups_row =
      [](store::Store& st,
         const std::function<void(proto::Bytes)>& emit) -> std::optional<ErrorKind> {
    auto r = records::read_raw_row(st, 0xA2);
    if (!r) return ErrorKind::StorageFailed;
    if (*r) emit(std::move(**r));
    return std::nullopt;
  };
  struct Case {
    const char* name;
    Visit visit;
    KindResult<proto::Bytes> expected;
  };
  for (const auto& c : std::vector<Case>{
           {"one value", groups_row, proto::Bytes{1, 2, 3}},
           {"the kind answered",
            [](store::Store&,
               const std::function<void(proto::Bytes)>& emit) -> std::optional<ErrorKind> {
              emit(proto::Bytes{9});
              return ErrorKind::NotFound;
            },
            std::unexpected(ErrorKind::NotFound)},
           {"no value",
            [](store::Store&, const std::function<void(proto::Bytes)>&)
                -> std::optional<ErrorKind> { return std::nullopt; },
            std::unexpected(ErrorKind::Internal)},
           {"two values",
            [](store::Store&,
               const std::function<void(proto::Bytes)>& emit) -> std::optional<ErrorKind> {
              emit(proto::Bytes{1});
              emit(proto::Bytes{2});
              return std::nullopt;
            },
            std::unexpected(ErrorKind::Internal)},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_single_value(*reach, c.visit), c.expected);
  }
  // The summary holds the session's engine and clock: its privacy read is a job of that engine.
  auto summary = session_summary_copy(s);
  const auto before = session_now_secs(s);
  const auto now = summary->now_secs();
  EXPECT_LE(before, now);
  EXPECT_LE(now, session_now_secs(s));
  auto privacy = summary->read_privacy();
  ASSERT_TRUE(privacy);
  {
    auto state = session_engine(s)->mail_state->lock_blocking();
    EXPECT_EQ(*privacy, state->mailbox.privacy);
  }
  world().stop(*session);
}

TEST(SessionUtilitiesTest, PolicyQuestionsReadTheSnapshot) {
  auto account = world().unlock("omar");
  auto session = world().start(account);
  ASSERT_TRUE(session) << proto::error_code(session.error());
  auto& s = **session;
  EXPECT_EQ(session_policy_snapshot(s), proto::PolicyDocument{});
  EXPECT_TRUE(own_lists_copy(s).contacts.empty());
  EXPECT_FALSE(app_locked_by_version(s));
  EXPECT_FALSE(policy_watch_running(s));
  proto::PolicyDocument doc;
  ASSERT_TRUE(doc.content.blocked_types.push(static_cast<proto::AttachmentClass>(0)));
  ASSERT_TRUE(doc.content.blocked_types.push(static_cast<proto::AttachmentClass>(5)));
  doc.content.max_attachment_bytes = 1000;
  doc.security.min_app_version = proto::AppVersion{0, 2, 0};
  {
    std::lock_guard lock(s.org_state->policy_mutex);
    s.org_state->document = doc;
  }
  const auto r = policy_restrictions(s);
  EXPECT_EQ(r.blocked_types, (1u << 0) | (1u << 5));
  EXPECT_EQ(r.attachment_limit, 1000u);
  EXPECT_TRUE(app_locked_by_version(s));
  EXPECT_EQ(send_policy_check(s), ErrorKind::PolicyLocked);
  EXPECT_EQ(app_version_check(doc, "0.2.0"), std::nullopt);
  world().stop(*session);
}

// The send check and the restricted flag follow the device's lock verdict over the held state:
// a wipe order or a revocation of this device, or a policy left unconfirmed for more than 7 days
// under `lock_when_out_of_date`, locks sending; the same lists naming another device do not.
TEST(SessionUtilitiesTest, ALockedDeviceCannotSend) {
  auto account = world().unlock("lena");
  auto cfg = world().config();
  constexpr std::uint64_t kNow = 1'800'000'000;
  auto clock = std::make_shared<proto::ManualClock>(kNow * 1000);
  cfg.clock = clock;
  auto session = world().start(account, std::move(cfg));
  ASSERT_TRUE(session) << proto::error_code(session.error());
  auto& s = **session;
  proto::DeviceId other{};
  other.fill(0x33);
  constexpr std::uint64_t kEightDays = 8 * 86'400;
  struct Case {
    const char* name;
    std::function<void(proto::PolicyDocument&, const proto::DeviceId& own)> edit;
    std::uint64_t unconfirmed_for;
    std::optional<ErrorKind> expected;
  };
  const std::vector<Case> cases = {
      {"nothing locks", {}, 0, std::nullopt},
      {"this device revoked",
       [](proto::PolicyDocument& d, const proto::DeviceId& own) {
         ASSERT_TRUE(d.devices.revoked.push(own));
       },
       0, ErrorKind::PolicyLocked},
      {"this device ordered wiped",
       [](proto::PolicyDocument& d, const proto::DeviceId& own) {
         ASSERT_TRUE(d.devices.wipe.push(own));
       },
       0, ErrorKind::PolicyLocked},
      {"another device revoked and wiped",
       [&](proto::PolicyDocument& d, const proto::DeviceId&) {
         ASSERT_TRUE(d.devices.revoked.push(other));
         ASSERT_TRUE(d.devices.wipe.push(other));
       },
       0, std::nullopt},
      {"unconfirmed for 8 days", {}, kEightDays, ErrorKind::PolicyLocked},
      {"unconfirmed for 7 days", {}, 7 * 86'400, std::nullopt},
      {"unconfirmed for 8 days without the lock",
       [](proto::PolicyDocument& d, const proto::DeviceId&) {
         d.security.lock_when_out_of_date = false;
       },
       kEightDays, std::nullopt},
  };
  const proto::DeviceId own = crypto::device_id(s.identity->device_secrets);
  OrgPolicySlot slot(s);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    proto::PolicyDocument document;
    if (c.edit) c.edit(document, own);
    auto state = testing::applied_policy_state(std::move(document));
    state.device_id = own;
    state.confirmed_at = kNow - c.unconfirmed_for;
    slot.set_org_state(std::move(state));
    EXPECT_EQ(send_policy_check(s), c.expected);
    EXPECT_EQ(slot.effective_policy(kNow).restricted, c.expected.has_value());
    EXPECT_EQ(unlock_policy_checks(s), c.expected);
  }
  // Without an organisation nothing locks.
  slot.set_org_state(std::nullopt);
  EXPECT_EQ(send_policy_check(s), std::nullopt);
  world().stop(*session);
}

}  // namespace
}  // namespace vantrel::api
