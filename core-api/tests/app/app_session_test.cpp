#include "vantrel/api/app/app_session.hpp"
#include "vantrel/crypto/identity/account_delete.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "vantrel/api/account/account_rows.hpp"
#include "vantrel/api/account/install.hpp"
#include "vantrel/api/account/unlock_guard.hpp"
#include "vantrel/api/account/unlock_settings.hpp"
#include "vantrel/api/app/lock.hpp"
#include "vantrel/api/app/open_app_session.hpp"
#include "vantrel/api/app/session_prefs.hpp"
#include "vantrel/api/app/session_search.hpp"
#include "vantrel/api/session/attachment_scans.hpp"
#include "vantrel/api/session/policy/slot.hpp"
#include "vantrel/crypto/device/device_keys.hpp"
#include "vantrel/crypto/org/policy_apply.hpp"
#include "vantrel/ipc/json/describe.hpp"
#include "vantrel/ipc/shell/shell.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/delivery/senders.hpp"
#include "vantrel/mail/store/content_records.hpp"
#include "vantrel/mail/store/mail_transaction.hpp"
#include "vantrel/mail/store/mailbox_commit.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/runtime/time.hpp"
#include "vantrel/testing/account_fixture.hpp"
#include "vantrel/testing/eventually.hpp"
#include "vantrel/testing/no_authenticators.hpp"
#include "vantrel/testing/org_world.hpp"

namespace vantrel::api {
namespace {

using proto::ErrorKind;
namespace log = rt::log;

constexpr std::string_view kAppPass = "app-session-pass";
constexpr std::uint64_t kStartMs = 1'800'000'000'000;

class AppLog {
 public:
  AppLog() : layer_(std::make_shared<log::CaptureLayer>()) {
    log::replace(log::Filter::level(log::Level::Info), {layer_});
  }
  ~AppLog() { log::uninstall(); }
  std::size_t count(std::string_view event) const { return layer_->named(event).size(); }

 private:
  std::shared_ptr<log::CaptureLayer> layer_;
};

// The endpoint bound on 127.0.0.1, no relays.
net::TransportOptions app_loopback_options() {
  auto o = net::transport_options_default();
  o.relays.clear();
  o.bind = {net::BindAddress::Kind::Address,
            net::udp::endpoint(net::asio::ip::make_address("127.0.0.1"), 0)};
  return o;
}

using NoAuthenticators = vantrel::testing::NoAuthenticators;

// A UDP port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_udp_port() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// A dial of 127.0.0.1:`port`: one datagram, then a wait of up to a second for the answer. True
// when the machine refused it (nothing listens there: the port-unreachable answer).
bool dial_refused(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool refused = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::uint8_t probe[32] = {0x40};
    if (::send(fd, probe, sizeof probe, 0) < 0) {
      refused = errno == ECONNREFUSED;
    } else {
      pollfd p{fd, POLLIN, 0};
      std::uint8_t reply[2048];
      if (::poll(&p, 1, 1000) > 0 && ::recv(fd, reply, sizeof reply, 0) < 0) {
        refused = errno == ECONNREFUSED;
      }
    }
  }
  ::close(fd);
  return refused;
}

// A passphrase account on a loopback endpoint, its session on a manual clock.
class AppSessionFixture : public testing::AccountFixture {
 protected:
  void SetUp() override {
    AccountFixture::SetUp();
    clock_ = std::make_shared<proto::ManualClock>(kStartMs);
    runtime_.emplace(rt::workers(2));
    slot_ = std::make_unique<SessionSlot>(
        dir(),
        [clock = clock_, port = &port_](const Account&) {
          EndpointSettings endpoint;
          endpoint.options = app_loopback_options();
          endpoint.options.bind.address =
              net::udp::endpoint(net::asio::ip::make_address("127.0.0.1"), port->load());
          auto config = session_config_new(std::move(endpoint), std::nullopt);
          config.clock = clock;
          config.directory_on = false;
          config.search_on = false;
          return config;
        },
        std::make_shared<NoAuthenticators>());
  }
  void TearDown() override {
    if (slot_) run(lock_all());
    for (std::size_t i = 0; i < kSessionTaskKinds; ++i) {
      set_session_task_starter(static_cast<SessionTaskKind>(i), {});
    }
    slot_.reset();
    runtime_.reset();
    AccountFixture::TearDown();
  }
  // An unlock command's refused unlock: counted under the command lock.
  ErrorKind guard_failure() {
    return run([](SessionSlot& slot) -> rt::awaitable<ErrorKind> {
      auto held = co_await slot.command_lock.lock();
      co_return co_await apply_unlock_guard(slot);
    }(*slot_));
  }
  rt::awaitable<bool> lock_all() {
    auto held = co_await slot_->command_lock.lock();
    co_return co_await lock_session(*slot_);
  }
  template <class T>
  T run(rt::awaitable<T> op) {
    return rt::block_on(runtime_->handle(), std::move(op));
  }
  Account installed(std::string_view name = "acct") {
    auto pending = confirmed_pending(name, "alice", kAppPass);
    auto account = install_new_account(pending);
    if (!account) throw std::runtime_error("install failed");
    return std::move(*account);
  }
  Account reopened(std::string_view name = "acct") {
    auto account = unlock_with_secret(dir(name), proto::as_bytes(kAppPass));
    if (!account) throw std::runtime_error("unlock failed");
    return std::move(*account);
  }
  AppSessionHandle open(Account account) {
    auto app = run(open_app_session(std::move(account), *slot_));
    if (!app) throw std::runtime_error(std::string(proto::error_code(app.error())));
    return *app;
  }
  void set_policy(AppSession& app, const proto::PolicyDocument& doc) {
    std::lock_guard lock(app.session->org_state->policy_mutex);
    app.session->org_state->document = doc;
  }
  // The organisation's applied policy orders this device's wipe.
  void order_wipe(AppSession& app) {
    static const testing::OrgWorld org;
    const auto& secrets = app.session->identity->device_secrets;
    const auto device = crypto::device_id(secrets);
    const std::uint64_t now = clock_->now_unix_secs();
    auto state = org.member_state(device, now);
    proto::PolicyDocument doc;
    doc.devices.wipe = decltype(doc.devices.wipe)::from({device}).value();
    ASSERT_TRUE(
        crypto::apply_bundle_entry(state, org.bundle_bytes(1, now, doc), secrets.identity, now));
    OrgPolicySlot(*app.session).set_org_state(std::move(state));
  }

  std::shared_ptr<proto::ManualClock> clock_;
  // The port the next session's endpoint binds (0: any).
  std::atomic<std::uint16_t> port_{0};
  std::optional<rt::Runtime> runtime_;
  std::unique_ptr<SessionSlot> slot_;
};

class AppSessionBringUpTest : public AppSessionFixture {};

TEST_F(AppSessionBringUpTest, OpensWithStartersInTableOrder) {
  std::vector<int> order;
  std::mutex order_mutex;
  auto starter = [&](int n) {
    return [&, n](const std::weak_ptr<AppSession>& weak, Session&, const Account& account) {
      std::lock_guard lock(order_mutex);
      order.push_back(n);
      std::vector<rt::TaskHandle<void>> out;
      // The reservation task runs only for an unregistered account.
      if (n == 5 && account_registered_flag(account)) return out;
      out.push_back(rt::spawn("starter_" + std::to_string(n),
                              [](std::weak_ptr<AppSession> w) -> rt::awaitable<void> {
                                while (w.lock()) co_await rt::sleep(std::chrono::milliseconds(5));
                              }(weak)));
      return out;
    };
  };
  set_session_task_starter(SessionTaskKind::HandleReservation, starter(5));
  set_session_task_starter(SessionTaskKind::PrekeyUpload, starter(1));
  set_session_task_starter(SessionTaskKind::EngineEvents, starter(4));
  auto app = open(installed());
  EXPECT_EQ(order, (std::vector<int>{1, 4, 5}));
  EXPECT_EQ(slot_current(*slot_), app);
  EXPECT_EQ(app->auto_lock_minutes.load(), 15);
  EXPECT_FALSE(app->can_change_secret);
  EXPECT_EQ(app->activity.last_activity_ms, kStartMs);
  EXPECT_TRUE(app->settings->pending_slot().has_value());
  // The session's own tasks come first; the app session's follow in spawn order: the tombstone
  // check, then the starters' tasks.
  std::vector<std::string> names;
  {
    std::lock_guard lock(app->session->tasks_mutex);
    for (const auto& task : app->session->tasks) names.push_back(task.name());
  }
  const std::vector<std::string> spawned{"tombstone_check", "starter_1", "starter_4", "starter_5"};
  ASSERT_GE(names.size(), spawned.size());
  EXPECT_EQ(std::vector<std::string>(names.end() - spawned.size(), names.end()), spawned);
  EXPECT_EQ(std::count(names.begin(), names.end(), "tombstone_check"), 1);

  // Auto-lock minutes under the policy.
  struct Case {
    std::uint16_t stored;
    std::optional<std::uint16_t> max;
    std::uint16_t effective;
  };
  for (const auto& c : std::vector<Case>{{60, 30, 30}, {60, 0, 1}, {5, std::nullopt, 5}}) {
    app->auto_lock_minutes.store(c.stored);
    proto::PolicyDocument doc;
    doc.security.max_auto_lock_minutes = c.max;
    set_policy(*app, doc);
    EXPECT_EQ(effective_auto_lock_minutes(*app), c.effective) << c.stored;
  }
}

TEST_F(AppSessionBringUpTest, StoredRecordAndFailedSettings) {
  {
    auto account = installed();
    ASSERT_TRUE(set_unlock_secret(account, proto::LockMethod::Password, std::nullopt, 60));
    // An app-settings row that does not read.
    ASSERT_TRUE(with_account_store(account, [](store::Store& s) -> KindResult<void> {
      EXPECT_TRUE(app_settings_put(s, proto::Bytes{0xFF, 0xFF, 0xFF}, false));
      return {};
    }));
  }
  port_ = free_udp_port();
  ASSERT_NE(port_.load(), 0);
  auto failed = run(open_app_session(reopened(), *slot_));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), ErrorKind::StorageFailed);
  EXPECT_EQ(slot_current(*slot_), nullptr);
  // The session started for it was stopped: nothing listens on its endpoint's port any more.
  EXPECT_TRUE(dial_refused(port_));

  // The store was closed with the stopped session: the account opens again.
  {
    auto account = reopened();
    ASSERT_TRUE(with_account_store(account, [](store::Store& s) -> KindResult<void> {
      EXPECT_TRUE(store::store_delete_row(s, kAppSettingsTable, kAppSettingsRow));
      return {};
    }));
  }
  auto app = open(reopened());
  EXPECT_EQ(app->auto_lock_minutes.load(), 60);
  // A running session's endpoint takes the dial; once locked, its port refuses it.
  EXPECT_FALSE(dial_refused(port_));
  EXPECT_TRUE(run(lock_all()));
  EXPECT_TRUE(dial_refused(port_));
}

// The program can end while an unlock brings the session up: the abort stops the started
// session, so nothing of it runs on and its store is free again.
TEST_F(AppSessionBringUpTest, AnAbortDuringTheBringUpStopsTheStartedSession) {
  std::promise<void> reached;
  std::promise<void> aborted;
  std::shared_future<void> abort_done = aborted.get_future().share();
  std::weak_ptr<mail::DeliveryEngine> engine;
  set_session_task_starter(SessionTaskKind::PrekeyUpload,
                           [&reached, &engine, abort_done](const std::weak_ptr<AppSession>&,
                                                           Session& session, const Account&) {
                             engine = session_engine(session);
                             reached.set_value();
                             abort_done.wait();
                             return std::vector<rt::TaskHandle<void>>{};
                           });
  auto task = runtime_->handle().spawn(
      "bring_up", [](Account account, SessionSlot& slot) -> rt::awaitable<void> {
        (void)co_await open_app_session(std::move(account), slot);
      }(installed(), *slot_));
  reached.get_future().wait();
  task.abort();
  aborted.set_value();
  ASSERT_TRUE(vantrel::testing::eventually([&] { return task.is_finished(); }));
  EXPECT_EQ(slot_current(*slot_), nullptr);
  // The session was stopped, not left to its tasks: its engine goes once its last task has seen
  // the stop (left running, it lived on until the runtime ended).
  EXPECT_TRUE(vantrel::testing::eventually([&] { return engine.expired(); }));

  // The store is free as soon as the aborted bring-up has ended, and the account opens again.
  set_session_task_starter(SessionTaskKind::PrekeyUpload, {});
  Account account = reopened();
  EXPECT_TRUE(with_account_store(account, [](store::Store&) -> KindResult<void> { return {}; }));
  auto app = open(std::move(account));
  EXPECT_EQ(slot_current(*slot_), app);
}

// Steps of the bring-up that hand the slot's state on and take the settings over: the hook,
// directory and marker, the deliver-while-locked choice, the card profile, the spam purge.
TEST_F(AppSessionBringUpTest, HandsOnTheSlotAndTakesOverTheSettings) {
  AppLog events;
  auto hook = std::make_shared<int>(7);
  {
    std::unique_lock lock(slot_->session_hook_mutex);
    slot_->session_hook = hook;
  }
  slot_->account_dir_flag = 3;
  set_deliver_while_locked(*slot_, true);
  auto app = open(installed());
  {
    std::lock_guard lock(app->session->account_dir_mutex);
    EXPECT_EQ(app->session->account_dir_hook, hook);
    EXPECT_EQ(app->session->account_dir, dir());
    EXPECT_EQ(app->session->account_dir_flag, 3);
  }
  EXPECT_TRUE(app->session->deliver_while_locked.load());

  // The card profile follows the identity record.
  {
    std::lock_guard lock(app->session->identity_mutex);
    app->session->identity_record.display_name = "Alice Example";
    app->session->identity_record.avatar = proto::Bytes{1, 2, 3};
  }
  run(copy_profile_to_account(*app));
  {
    auto held = run(with_app_session(*app));
    ASSERT_TRUE(held);
    EXPECT_EQ((***held).profile.display_name, "Alice Example");
    EXPECT_EQ((***held).profile.avatar, (proto::Bytes{1, 2, 3}));
  }

  // The spam purge: the stored 30 days at bring-up, then what the settings say.
  const mail::EngineHandle& engine = session_engine(*app->session);
  const auto purge = [&]() {
    auto r = run(
        mail::engine_job(engine,
                         [](mail::MailState& state, store::Store&, const mail::StoreJobEnv&)
                             -> std::expected<std::pair<bool, std::uint64_t>, mail::DeliveryError> {
                           return std::pair{state.mailbox.retention.spam_purge,
                                            state.mailbox.retention.spam_purge_age};
                         }));
    return r ? *r : std::pair<bool, std::uint64_t>{false, 1};
  };
  EXPECT_EQ(purge(), (std::pair<bool, std::uint64_t>{true, 2'592'000}));
  auto same = run(mail::engine_job(engine, spam_purge_job(true, 30)));
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);
  struct Case {
    bool filter;
    std::optional<std::uint32_t> days;
    std::pair<bool, std::uint64_t> stored;
  };
  // The purge follows the days alone; the filter switch is the session's own.
  for (const auto& c : std::vector<Case>{{true, 1, {true, 86'400}},
                                         {true, 0, {true, 0}},
                                         {true, std::nullopt, {false, 0}},
                                         {false, 5, {true, 432'000}},
                                         {false, std::nullopt, {false, 0}}}) {
    ASSERT_TRUE(app->settings->update([&](proto::AppSettings& s) -> KindResult<bool> {
      s.sections.safety.spam_filter = c.filter;
      s.sections.safety.spam_purge_days = c.days;
      return true;
    }));
    run(apply_spam_settings(*app));
    EXPECT_EQ(purge(), c.stored) << c.filter << " " << c.days.value_or(99);
    EXPECT_EQ(app->session->spam_filter.load(), c.filter);
  }
  EXPECT_EQ(events.count("spam_purge_not_set"), 0u);

  // Once locked, the account is gone: copying the profile writes nothing and fails nothing.
  EXPECT_TRUE(run(lock_all()));
  run(copy_profile_to_account(*app));
  EXPECT_FALSE(run(with_app_session(*app)).has_value());
}

// The receive limits reach the engine's inbound limiter: the default for every sender, a custom
// limit or "unlimited" for one contact, no default at all.
TEST_F(AppSessionBringUpTest, SafetySettingsSetTheEnginesReceiveLimits) {
  auto app = open(installed());
  mail::DeliveryEngine& engine = *session_engine(*app->session);
  const std::string a = "alice@one.example", b = "bob@two.example", c = "carol@three.example";
  // One message from each sender, then the question whether a second may come now.
  for (const auto& who : {a, b, c}) mail::record_inbound(engine, who);
  const auto held = [&](const std::string& who) {
    return mail::check_inbound_limit(engine, who).has_value();
  };
  // The defaults (100 an hour, nothing custom): nobody is held after one message.
  EXPECT_FALSE(held(a) || held(b) || held(c));
  struct Case {
    std::optional<std::uint32_t> receive_default;
    std::map<std::string, std::optional<std::uint32_t>> custom;
    bool a_held, b_held, c_held;
  };
  for (const auto& k : std::vector<Case>{
           {1, {}, true, true, true},
           {1, {{b, 5}, {c, std::nullopt}}, true, false, false},
           {std::nullopt, {{b, 1}}, false, true, false},
           {std::nullopt, {}, false, false, false},
       }) {
    ASSERT_TRUE(app->settings->update([&](proto::AppSettings& s) -> KindResult<bool> {
      s.sections.safety.receive_default = k.receive_default;
      s.sections.safety.custom_limits = k.custom;
      return true;
    }));
    run(apply_spam_settings(*app));
    EXPECT_EQ(held(a), k.a_held) << k.receive_default.value_or(0) << " " << k.custom.size();
    EXPECT_EQ(held(b), k.b_held) << k.receive_default.value_or(0) << " " << k.custom.size();
    EXPECT_EQ(held(c), k.c_held) << k.receive_default.value_or(0) << " " << k.custom.size();
  }
}

// A known-bad list that counts the questions it is asked.
class CountingDigests final : public scan::rules::DigestLookup {
 public:
  std::optional<std::vector<scan::rules::Digest>> listed(
      std::span<const std::uint8_t, 4>) override {
    asked.fetch_add(1);
    return digests;
  }
  std::vector<scan::rules::Digest> digests;
  std::atomic<int> asked{0};
};

// The reputation look-ups follow the settings' content flag under the policy's toggle: stored on,
// a new session starts with them on; the policy forces either way; and the session's scanner
// asks the list, and blocks a listed attachment, only while they are on.
TEST_F(AppSessionBringUpTest, ContentSettingSwitchesTheReputationLookUps) {
  const auto set_content = [](AppSession& app, bool on) {
    ASSERT_TRUE(app.settings->update([&](proto::AppSettings& s) -> KindResult<bool> {
      s.sections.content.on = on;
      return true;
    }));
  };
  {
    auto first = open(installed());
    EXPECT_FALSE(session_scan_rules(*first->session)->extra_source_enabled());
    set_content(*first, true);
    EXPECT_TRUE(run(lock_all()));
  }
  auto app = open(reopened());
  EXPECT_TRUE(session_scan_rules(*app->session)->extra_source_enabled());

  const auto with_toggle = [&](proto::PolicyToggle toggle) {
    proto::PolicyDocument doc;
    doc.content.threat_intel = toggle;
    set_policy(*app, doc);
  };
  struct Case {
    bool user;
    proto::PolicyToggle toggle;
    bool effective;
  };
  for (const auto& c : std::vector<Case>{{false, proto::PolicyToggle::Unset, false},
                                         {true, proto::PolicyToggle::Unset, true},
                                         {false, proto::PolicyToggle::On, true},
                                         {true, proto::PolicyToggle::On, true},
                                         {true, proto::PolicyToggle::Off, false},
                                         {false, proto::PolicyToggle::Off, false}}) {
    set_content(*app, c.user);
    with_toggle(c.toggle);
    EXPECT_EQ(apply_content_setting(*app), c.effective)
        << c.user << " " << static_cast<int>(c.toggle);
    EXPECT_EQ(session_scan_rules(*app->session)->extra_source_enabled(), c.effective);
  }

  // The scanner with a list that knows one attachment.
  auto lookup = std::make_shared<CountingDigests>();
  const std::string_view listed_text = "a harmless looking text the list knows";
  const proto::Bytes bad(listed_text.begin(), listed_text.end());
  lookup->digests.push_back(scan::rules::attachment_digest(bad));
  app->session->scanning->rules = scan::rules::new_rule_state(lookup);
  auto& rules = *session_scan_rules(*app->session);
  proto::Id16 id{};
  id.fill(0x5c);
  const auto scan = [&] {
    auto v = scan::rules::scan_attachment_cached(rules, id, 0, bad, "note.txt", {});
    return v ? v->level : scan::rules::RiskLevel::Normal;
  };
  with_toggle(proto::PolicyToggle::Unset);
  set_content(*app, false);
  EXPECT_FALSE(apply_content_setting(*app));
  EXPECT_EQ(scan(), scan::rules::RiskLevel::Normal);
  EXPECT_EQ(lookup->asked.load(), 0);
  EXPECT_EQ(scan::rules::attachment_reputation(rules, id, 0), std::nullopt);
  set_content(*app, true);
  EXPECT_TRUE(apply_content_setting(*app));
  EXPECT_EQ(scan(), scan::rules::RiskLevel::Blocked);
  EXPECT_EQ(lookup->asked.load(), 1);
  EXPECT_EQ(scan::rules::attachment_reputation(rules, id, 0),
            std::optional<std::uint8_t>(scan::rules::kReputationKnownBad));
  // Forced off by the policy: the verdict made with the list is no longer shown.
  with_toggle(proto::PolicyToggle::Off);
  EXPECT_FALSE(apply_content_setting(*app));
  EXPECT_EQ(scan::rules::attachment_reputation(rules, id, 0), std::nullopt);
  EXPECT_EQ(scan(), scan::rules::RiskLevel::Normal);
  EXPECT_EQ(lookup->asked.load(), 1);
}

// A stored background mode that lacks a key reads it as these defaults; the contacts state is the
// session's own reference, not a copy.
TEST_F(AppSessionBringUpTest, SmallOperationsOfTheSession) {
  for (std::string_view text : {"{}", R"({"closeToTray":false})", R"({"startAtLogin":true})"}) {
    auto read = ipc::from_json_text<ipc::VantrelMode>(text);
    ASSERT_TRUE(read) << text;
    const ipc::VantrelMode d = default_background_prefs();
    EXPECT_EQ(read->deliver_while_locked, d.deliver_while_locked) << text;
    if (text == "{}") {
      EXPECT_EQ(*read, d);
    }
  }
  EXPECT_EQ(default_background_prefs(), (ipc::VantrelMode{true, false, true}));
  auto app = open(installed());
  EXPECT_EQ(session_contact_request_state(*app->session), app->session->contacts_state);
  EXPECT_NE(session_contact_request_state(*app->session), nullptr);
}

// The running session's search handle: of the scanning form (the engine keeps no index), a new
// one at every call, searching the session's own mailbox with the contents in its store.
TEST_F(AppSessionBringUpTest, ServiceHandleScansTheSessionsMailbox) {
  auto app = open(installed());
  const auto handle = session_service_handle(*app);
  ASSERT_NE(handle, nullptr);
  EXPECT_FALSE(handle->indexed());
  EXPECT_NE(session_service_handle(*app), handle);
  EXPECT_FALSE(session_search_handle(*app->session)->indexed());

  const auto engine = session_engine(*app->session);
  const auto id = [](std::uint8_t n) {
    proto::Id16 i{};
    i[0] = 0xE0;
    i[1] = n;
    return i;
  };
  // Two received messages, the first with its content stored, the second listed without it.
  auto stored = run(mail::engine_job(
      engine,
      [&](mail::MailState& state, store::Store& store,
          const mail::StoreJobEnv&) -> std::expected<bool, mail::DeliveryError> {
        for (const std::uint8_t n : {1, 2}) {
          proto::MailItem item;
          item.id = id(n);
          item.message_id = id(n);
          item.date = 1000 + n;
          item.sender = "alice@one.example";
          auto ref = mail::mail_store_transaction(
              store, [&](store::StoreTxn& txn) -> mail::MailResult<mail::MailStoreRef> {
                mail::MailStoreRef r;
                auto own = store::txn_create_item(txn);
                if (!own) return std::unexpected(mail::MailStoreError(own.error()));
                r.item = *own;
                if (auto w = mail::insert_mail_item_row(txn, item, r); !w)
                  return std::unexpected(w.error());
                return r;
              });
          if (!ref) return false;
          mail::mailbox_index_message(state.mailbox, item, *ref);
        }
        proto::MessageRecord record;
        record.message_id = id(1);
        record.sender = *decltype(record.sender)::copy("alice@one.example");
        record.content.message_id = id(1);
        record.content.subject = *proto::MailSubject::copy("Quarterly Report");
        auto put = mail::store_message_content(state.mailbox, store, record);
        return put && *put;
      }));
  ASSERT_TRUE(stored && *stored);

  const auto search = [&](std::string query) {
    auto r = run(mail::engine_job(
        engine,
        [&handle, query](mail::MailState& state, store::Store& store, const mail::StoreJobEnv&)
            -> std::expected<std::vector<proto::Id16>, mail::DeliveryError> {
          proto::SearchRequest request;
          request.query = query;
          auto ids = handle->search(search::MailboxSource(state.mailbox, &store), request, 201);
          return ids ? *ids : std::vector<proto::Id16>{};
        }));
    return r ? *r : std::vector<proto::Id16>{id(0)};
  };
  using Ids = std::vector<proto::Id16>;
  // Filters alone find both, newest first; a word only the message whose content is stored.
  EXPECT_EQ(search("in:inbox"), (Ids{id(2), id(1)}));
  EXPECT_EQ(search("REPORT is:unread"), Ids{id(1)});
  EXPECT_EQ(search("tag:missing"), Ids{});
}

class SessionLockPathsTest : public AppSessionFixture {};

TEST_F(SessionLockPathsTest, FullLockStopsBothSessions) {
  AppLog events;
  EXPECT_FALSE(run(lock_all()));
  auto first = open(installed());
  ASSERT_TRUE(move_to_background(*slot_));
  EXPECT_TRUE(run(lock_all()));  // only a background session: true
  EXPECT_EQ(events.count("background_session_stopped"), 1u);
  EXPECT_FALSE(run(with_app_session(*first)).has_value());

  auto background = open(reopened());
  ASSERT_TRUE(move_to_background(*slot_));
  auto current = open(installed("second"));
  std::weak_ptr<AppSession> weak = current;
  auto watcher = runtime_->handle().spawn("weak_watcher",
                                          [](std::weak_ptr<AppSession> w) -> rt::awaitable<void> {
                                            while (w.lock())
                                              co_await rt::sleep(std::chrono::milliseconds(5));
                                          }(weak));
  EXPECT_TRUE(run(lock_all()));
  EXPECT_EQ(events.count("locked"), 1u);
  EXPECT_FALSE(run(with_app_session(*background)).has_value());
  EXPECT_FALSE(run(with_app_session(*current)).has_value());
  EXPECT_FALSE(account_present(*current));
  EXPECT_EQ(slot_current(*slot_), nullptr);
  EXPECT_FALSE(has_background_session(*slot_));
  first.reset();
  background.reset();
  current.reset();
  EXPECT_TRUE(testing::eventually([&] { return watcher.is_finished(); }));
}

class BackgroundSessionTest : public AppSessionFixture {};

TEST_F(BackgroundSessionTest, LockNowStaysReachableAndResumes) {
  AppLog events;
  port_ = free_udp_port();
  ASSERT_NE(port_.load(), 0);
  auto app = open(installed());
  const std::uint16_t app_port = port_.exchange(0);
  set_deliver_while_locked(*slot_, true);
  EXPECT_TRUE(has_running_session(*slot_));
  EXPECT_EQ(run(lock_or_stay_reachable(*slot_)), "locked_reachable");
  EXPECT_EQ(events.count("locked_reachable"), 1u);
  EXPECT_EQ(slot_current(*slot_), nullptr);
  EXPECT_EQ(background_session(*slot_), app);
  EXPECT_TRUE(account_present(*app));

  clock_->advance_millis(1'000);
  auto resumed = resume_background_session(*slot_);
  EXPECT_EQ(resumed, app);
  EXPECT_EQ(slot_current(*slot_), app);
  EXPECT_FALSE(has_background_session(*slot_));
  EXPECT_EQ(app->activity.last_activity_ms, kStartMs + 1'000);

  // An older background session is dropped by a newer move, and stopped with it: nothing can
  // reach it any more, and left to itself its engine and endpoint would run on.
  ASSERT_TRUE(move_to_background(*slot_));
  EXPECT_FALSE(dial_refused(app_port));
  const std::weak_ptr<AppSession> older = app;
  app.reset();
  resumed.reset();
  auto second = open(installed("second"));
  EXPECT_EQ(run(lock_or_stay_reachable(*slot_)), "locked_reachable");
  EXPECT_EQ(background_session(*slot_), second);
  EXPECT_TRUE(testing::eventually([&] { return dial_refused(app_port); }));
  EXPECT_TRUE(testing::eventually([&] { return older.expired(); }));

  set_deliver_while_locked(*slot_, false);
  auto third = open(installed("third"));
  (void)third;
  EXPECT_EQ(run(lock_or_stay_reachable(*slot_)), "locked");
  EXPECT_EQ(events.count("locked"), 1u);
  EXPECT_EQ(run(lock_or_stay_reachable(*slot_)), "");
}

class PeriodicLockCheckTest : public AppSessionFixture {};

TEST(PeriodicLockCheckWindow, ThresholdsTable) {
  struct Case {
    std::uint16_t minutes;
    std::uint64_t idle_ms;
    ActivityState state;
  };
  for (const auto& c : std::vector<Case>{{5, 299'999, ActivityState::Active},
                                         {5, 300'000, ActivityState::Idle},
                                         {0, 59'999, ActivityState::Active},
                                         {0, 60'000, ActivityState::Idle},
                                         {1, 60'000, ActivityState::Idle},
                                         {10, 600'000, ActivityState::Idle}}) {
    auto w = activity_window_new(0);
    // Rounds every 5 s, no activity.
    ActivityState s = ActivityState::Active;
    for (std::uint64_t t = 5'000; t < c.idle_ms; t += 5'000)
      s = activity_window_check(w, t, c.minutes);
    EXPECT_EQ(s, ActivityState::Active) << c.minutes << " " << c.idle_ms;
    EXPECT_EQ(activity_window_check(w, c.idle_ms, c.minutes), c.state)
        << c.minutes << " " << c.idle_ms;
  }
  auto w = activity_window_new(0);
  EXPECT_EQ(activity_window_check(w, 30'000, 60), ActivityState::Active);
  EXPECT_EQ(activity_window_check(w, 60'001, 60), ActivityState::Suspended);
}

TEST_F(PeriodicLockCheckTest, RoundsOnTheSessionClock) {
  AppLog events;
  // Idle under a policy maximum of 10 with the user's 30: locked after 10 minutes.
  auto app = open(installed());
  app->auto_lock_minutes.store(30);
  proto::PolicyDocument doc;
  doc.security.max_auto_lock_minutes = 10;
  set_policy(*app, doc);
  for (int i = 0; i < 119; ++i) {
    clock_->advance_millis(5'000);
    ASSERT_FALSE(run(periodic_lock_check(*slot_)).has_value()) << i;
  }
  clock_->advance_millis(5'000);
  EXPECT_EQ(run(periodic_lock_check(*slot_)), LockOutcome::Idle);
  EXPECT_EQ(slot_current(*slot_), nullptr);
  app.reset();

  // A gap of 30,001 ms locks fully even with deliver-while-locked on.
  set_deliver_while_locked(*slot_, true);
  app = open(reopened());
  clock_->advance_millis(30'001);
  EXPECT_EQ(run(periodic_lock_check(*slot_)), LockOutcome::Suspended);
  EXPECT_EQ(slot_current(*slot_), nullptr);
  EXPECT_FALSE(has_background_session(*slot_));
  app.reset();

  // A background session ends when the flag goes off (slept false) and after a gap (slept true).
  app = open(reopened());
  ASSERT_TRUE(move_to_background(*slot_));
  clock_->advance_millis(5'000);
  EXPECT_FALSE(run(periodic_lock_check(*slot_)).has_value());
  EXPECT_TRUE(has_background_session(*slot_));
  set_deliver_while_locked(*slot_, false);
  EXPECT_FALSE(run(periodic_lock_check(*slot_)).has_value());
  EXPECT_FALSE(has_background_session(*slot_));
  set_deliver_while_locked(*slot_, true);
  app = open(reopened());
  ASSERT_TRUE(move_to_background(*slot_));
  clock_->advance_millis(40'000);
  EXPECT_FALSE(run(periodic_lock_check(*slot_)).has_value());
  EXPECT_FALSE(has_background_session(*slot_));
  EXPECT_EQ(events.count("background_session_ended"), 2u);
  app.reset();

  // A notice that does not verify sets no mark; an accepted one ends the session; nothing is
  // erased.
  app = open(reopened());
  mark_account_deleted(app->session, proto::Bytes{1});
  EXPECT_FALSE(deleted_by_notice(*app->session));
  EXPECT_FALSE(run(periodic_lock_check(*slot_)).has_value());
  {
    auto notice = run([](AppSession& a) -> rt::awaitable<std::optional<proto::Bytes>> {
      auto guard = co_await with_app_session(a);
      if (!guard) co_return std::nullopt;
      const Account& account = ***guard;
      auto statement = crypto::sign_account_delete(*account.identity_key, account.user_address,
                                                   account.own_device.device_list.version, 1);
      if (!statement) co_return std::nullopt;
      auto bytes = proto::encode_account_delete(*statement);
      if (!bytes) co_return std::nullopt;
      co_return std::move(*bytes);
    }(*app));
    ASSERT_TRUE(notice);
    mark_account_deleted(app->session, *notice);
  }
  EXPECT_TRUE(deleted_by_notice(*app->session));
  EXPECT_EQ(run(periodic_lock_check(*slot_)), LockOutcome::Deleted);
  EXPECT_EQ(lock_outcome_json(LockOutcome::Deleted), R"({"kind":"deleted"})");
  EXPECT_EQ(slot_current(*slot_), nullptr);
  EXPECT_TRUE(std::filesystem::exists(dir() / "master.key"));
}

TEST_F(PeriodicLockCheckTest, PolicyLimitAndWipe) {
  auto app = open(installed());
  // A changed limit is written once; a failed write is tried again at the next round.
  proto::PolicyDocument doc;
  doc.security.wipe_after_failed_unlocks = 4;
  set_policy(*app, doc);
  std::filesystem::create_directory(dir() / std::string(kUnlockGuardTemp));  // blocks the write
  EXPECT_FALSE(run(periodic_lock_check(*slot_)).has_value());
  EXPECT_NE(read_unlock_guard(dir()).wipe_after, std::optional<std::uint8_t>(4));
  std::filesystem::remove(dir() / std::string(kUnlockGuardTemp));
  EXPECT_FALSE(run(periodic_lock_check(*slot_)).has_value());
  EXPECT_EQ(read_unlock_guard(dir()).wipe_after, std::optional<std::uint8_t>(4));
  const auto written = std::filesystem::last_write_time(dir() / std::string(kUnlockGuardFile));
  EXPECT_FALSE(run(periodic_lock_check(*slot_)).has_value());
  EXPECT_EQ(std::filesystem::last_write_time(dir() / std::string(kUnlockGuardFile)), written);

  // A changed required method runs the policy job once and is remembered after it succeeded.
  doc.security.app_lock_type = proto::AppLockType::SecurityKeyOnly;
  set_policy(*app, doc);
  EXPECT_FALSE(run(periodic_lock_check(*slot_)).has_value());
  {
    std::lock_guard lock(app->seen_lock_type_mutex);
    EXPECT_EQ(app->seen_app_lock_type, 3);
  }
  doc.security.app_lock_type = proto::AppLockType::Any;

  // A wipe order for this device in the organisation's applied policy, the erase failing first:
  // cause idle, then the next round wipes once the fault is lifted.
  order_wipe(*app);
  // master.key turned into a folder cannot be overwritten (also not by root).
  std::filesystem::rename(dir() / "master.key", dir() / "master.key.aside");
  std::filesystem::create_directory(dir() / "master.key");
  EXPECT_EQ(run(periodic_lock_check(*slot_)), LockOutcome::Idle);
  EXPECT_TRUE(slot_->wipe_pending.load());
  EXPECT_TRUE(std::filesystem::exists(dir() / std::string(kWipePendingFile)));
  EXPECT_EQ(slot_current(*slot_), nullptr);
  EXPECT_TRUE(std::filesystem::exists(dir() / "master.key.aside"));
  std::filesystem::remove(dir() / "master.key");
  std::filesystem::rename(dir() / "master.key.aside", dir() / "master.key");
  EXPECT_EQ(run(periodic_lock_check(*slot_)), LockOutcome::Wiped);
  EXPECT_FALSE(std::filesystem::exists(dir()));
  EXPECT_FALSE(slot_->wipe_pending.load());
}

TEST_F(PeriodicLockCheckTest, PendingWipeMarkerErasesAtUnlock) {
  { auto account = installed(); }
  std::ofstream(dir() / std::string(kWipePendingFile)) << "1";
  auto r = erase_if_wipe_pending(dir());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrorKind::DataWiped);
  EXPECT_FALSE(std::filesystem::exists(dir()));
  EXPECT_TRUE(erase_if_wipe_pending(dir()));
}

class UnlockGuardCountTest : public AppSessionFixture {};

TEST_F(UnlockGuardCountTest, CountsAgainstTheLimit) {
  AppLog events;
  { auto account = installed(); }
  struct Step {
    std::optional<std::uint8_t> limit;
    int failures;
    ErrorKind last;
    std::uint8_t count;
  };
  // Limit 0 never erases; no limit counts up.
  ASSERT_TRUE(write_unlock_guard(dir(), proto::UnlockGuard{0, 0}));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(guard_failure(), ErrorKind::UnlockFailed);
  EXPECT_EQ(read_unlock_guard(dir()).failed_unlocks, 5);
  ASSERT_TRUE(write_unlock_guard(dir(), proto::UnlockGuard{std::nullopt, 254}));
  EXPECT_EQ(guard_failure(), ErrorKind::UnlockFailed);
  EXPECT_EQ(guard_failure(), ErrorKind::UnlockFailed);
  EXPECT_EQ(read_unlock_guard(dir()).failed_unlocks, 255);

  // Two failures and a success: the count is 0 again.
  ASSERT_TRUE(write_unlock_guard(dir(), proto::UnlockGuard{3, 0}));
  EXPECT_EQ(guard_failure(), ErrorKind::UnlockFailed);
  EXPECT_EQ(guard_failure(), ErrorKind::UnlockFailed);
  auto app = open(reopened());
  proto::PolicyDocument doc;
  doc.security.wipe_after_failed_unlocks = 3;
  set_policy(*app, doc);
  unlock_guard_refresh(*slot_, *app);
  EXPECT_EQ(read_unlock_guard(dir()), (proto::UnlockGuard{3, 0}));
  EXPECT_EQ(app->unlock_guard_policy, std::optional<std::uint8_t>(3));

  // Limit 3: the third wrong secret stops the session and erases the directory.
  EXPECT_EQ(guard_failure(), ErrorKind::UnlockFailed);
  EXPECT_EQ(guard_failure(), ErrorKind::UnlockFailed);
  EXPECT_EQ(guard_failure(), ErrorKind::DataWiped);
  EXPECT_EQ(slot_current(*slot_), nullptr);
  EXPECT_FALSE(account_present(*app));
  EXPECT_FALSE(std::filesystem::exists(dir()));
  EXPECT_EQ(events.count("wiped_after_failed_unlocks"), 1u);
}

TEST_F(UnlockGuardCountTest, FailedEraseIsTriedAtTheNextFailure) {
  AppLog events;
  { auto account = installed(); }
  ASSERT_TRUE(write_unlock_guard(dir(), proto::UnlockGuard{2, 1}));
  std::filesystem::rename(dir() / "master.key", dir() / "master.key.aside");
  std::filesystem::create_directory(dir() / "master.key");
  EXPECT_EQ(guard_failure(), ErrorKind::UnlockFailed);
  EXPECT_EQ(events.count("wipe_failed"), 1u);
  EXPECT_EQ(read_unlock_guard(dir()).failed_unlocks, 2);
  std::filesystem::remove(dir() / "master.key");
  std::filesystem::rename(dir() / "master.key.aside", dir() / "master.key");
  EXPECT_EQ(guard_failure(), ErrorKind::DataWiped);
  EXPECT_FALSE(std::filesystem::exists(dir()));
}

// Two writers of different sections at once: each update reads, changes and saves under the
// service's write lock, so neither change is lost; an unchanged or refused update writes nothing.
TEST(SettingsServiceUpdate, WritersOfDifferentSectionsKeepBothChanges) {
  SettingsService service(proto::AppSettings{});
  std::atomic<int> saves{0};
  proto::AppSettings stored;
  service.set_saver([&](const proto::AppSettings& s) -> KindResult<void> {
    std::this_thread::sleep_for(std::chrono::microseconds(50));  // a store write takes a while
    stored = s;
    ++saves;
    return {};
  });
  constexpr int kRounds = 200;
  std::thread notify([&] {
    for (int i = 0; i < kRounds; ++i)
      ASSERT_TRUE(service.update([&](proto::AppSettings& s) -> KindResult<bool> {
        s.sections.notify.enabled = !s.sections.notify.enabled;
        return true;
      }));
  });
  std::thread code([&] {
    for (int i = 0; i < kRounds; ++i)
      ASSERT_TRUE(service.update([&](proto::AppSettings& s) -> KindResult<bool> {
        s.sections.personal_code.generation += 1;
        return true;
      }));
  });
  notify.join();
  code.join();
  EXPECT_EQ(saves.load(), 2 * kRounds);
  const proto::AppSettings now = service.current();
  EXPECT_EQ(now.sections.personal_code.generation, std::uint32_t{kRounds});
  EXPECT_FALSE(now.sections.notify.enabled);  // toggled an even number of times
  EXPECT_EQ(stored.sections.personal_code.generation, now.sections.personal_code.generation);

  EXPECT_TRUE(service.update([](proto::AppSettings&) -> KindResult<bool> { return false; }));
  EXPECT_EQ(service
                .update([](proto::AppSettings& s) -> KindResult<bool> {
                  s.sections.notify.enabled = true;
                  return std::unexpected(ErrorKind::InvalidSettings);
                })
                .error(),
            ErrorKind::InvalidSettings);
  EXPECT_EQ(saves.load(), 2 * kRounds);
  EXPECT_FALSE(service.current().sections.notify.enabled);
}

// The change listener runs after the write lock is released: a writer on another thread gets
// through while the listener still runs. The listener hears the changes in the order they were
// saved.
TEST(SettingsServiceUpdate, TheListenerRunsAfterTheWriteLockIsReleasedInSaveOrder) {
  SettingsService service(proto::AppSettings{});
  std::mutex m;
  std::vector<std::uint32_t> saved_order;
  std::vector<std::uint32_t> told_order;
  service.set_saver([&](const proto::AppSettings& s) -> KindResult<void> {
    std::lock_guard lock(m);
    saved_order.push_back(s.sections.personal_code.generation);
    return {};
  });
  std::atomic<bool> first_told{false};
  std::atomic<bool> other_writer_through{false};
  service.set_change_listener([&](const proto::AppSettings&, const proto::AppSettings& after) {
    {
      std::lock_guard lock(m);
      told_order.push_back(after.sections.personal_code.generation);
    }
    if (first_told.exchange(true)) return;
    // A writer that changes nothing needs only the write lock.
    auto other = std::async(std::launch::async, [&] {
      return service.update([](proto::AppSettings&) -> KindResult<bool> { return false; });
    });
    if (other.wait_for(std::chrono::seconds(60)) == std::future_status::ready &&
        other.get().has_value())
      other_writer_through = true;
  });
  ASSERT_TRUE(service.update([](proto::AppSettings& s) -> KindResult<bool> {
    s.sections.personal_code.generation = 1;
    return true;
  }));
  EXPECT_TRUE(other_writer_through.load());

  constexpr std::uint32_t kWriters = 4;
  constexpr std::uint32_t kRounds = 50;
  std::vector<std::thread> writers;
  for (std::uint32_t w = 0; w < kWriters; ++w) {
    writers.emplace_back([&] {
      for (std::uint32_t i = 0; i < kRounds; ++i)
        EXPECT_TRUE(service.update([](proto::AppSettings& s) -> KindResult<bool> {
          s.sections.personal_code.generation += 1;
          return true;
        }));
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(told_order.size(), std::size_t{1 + kWriters * kRounds});
  EXPECT_EQ(told_order, saved_order);
}

}  // namespace
}  // namespace vantrel::api
