/*
 * Account deletion and the check for a reset backend run here end to end, with a real account on
 * disk, a session in a slot, and doubles of the directory and billing servers. A shared fixture
 * builds these parts; open() installs the account and hands back its session, and has to come
 * first because it also fills in the user id that the tests type as confirmation. A test then
 * stores records, scripts replies or sets faults, and calls the operation through a blocking
 * runner. It judges the result by four traces: the outcome, the requests the doubles logged,
 * whether the slot still holds a session, and whether the account's directory still exists.
 */
#include "vantrel/api/account/deletion.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "vantrel/api/account/account_options.hpp"
#include "vantrel/api/account/authenticators.hpp"
#include "vantrel/api/account/backend_check.hpp"
#include "vantrel/api/account/install.hpp"
#include "vantrel/api/account/registration.hpp"
#include "vantrel/api/app/lock.hpp"
#include "vantrel/api/app/open_app_session.hpp"
#include "vantrel/api/app/session_security.hpp"
#include "vantrel/api/records/state_accessors.hpp"
#include "vantrel/api/session/session.hpp"
#include "vantrel/crypto/device/device_keys.hpp"
#include "vantrel/crypto/identity/account_delete.hpp"
#include "vantrel/crypto/identity/user_digest.hpp"
#include "vantrel/crypto/org/org_record.hpp"
#include "vantrel/net/account_directory.hpp"
#include "vantrel/net/directory_operations.hpp"
#include "vantrel/net/key_transparency.hpp"
#include "vantrel/proto/text/base64.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/testing/account_fixture.hpp"
#include "vantrel/testing/billing_double.hpp"
#include "vantrel/testing/directory_double.hpp"
#include "vantrel/testing/file_faults.hpp"
#include "vantrel/testing/fixed_identity.hpp"
#include "vantrel/testing/no_authenticators.hpp"
#include "vantrel/testing/org_records.hpp"
#include "vantrel/testing/soft_authenticator.hpp"

namespace vantrel::api {
namespace {

using proto::ErrorKind;
namespace log = rt::log;

// One passphrase serves the install, the security key enrolment and the deletion, so a right
// secret is this value everywhere. It views a string literal, so data() ends in a null byte, which
// the confirmation test relies on when it lists it as a const char*.
constexpr std::string_view kPass = "deletion-pass";

using testing::wall_secs;

net::TransportOptions loopback_options() {
  auto o = net::transport_options_default();
  o.relays.clear();
  o.bind = {net::BindAddress::Kind::Address,
            net::udp::endpoint(net::asio::ip::make_address("127.0.0.1"), 0)};
  return o;
}

// Captures log events from its construction until its destruction. Tests declare it before open(),
// so events from the whole life of the session are counted, and read count() while it is still
// installed.
class EventLog {
 public:
  EventLog() : layer_(std::make_shared<log::CaptureLayer>()) {
    log::replace(log::Filter::level(log::Level::Info), {layer_});
  }
  ~EventLog() { log::uninstall(); }
  std::size_t count(std::string_view event) const { return layer_->named(event).size(); }

 private:
  std::shared_ptr<log::CaptureLayer> layer_;
};

// A registered passphrase account ("ada") of a directory double, its session running in the
// slot, and a billing double.
class DeletionFixture : public testing::AccountFixture {
 protected:
  void SetUp() override {
    AccountFixture::SetUp();
    testing::DirectoryDouble::Options options;
    // The directory's clock starts at the same wall time that the tests use as issued_at when they
    // sign statements, so both sides are on one time scale.
    options.start_unix_secs = wall_secs();
    directory_.emplace(options);
    billing_.emplace();
    runtime_.emplace(rt::workers(2));
    // The slot calls this function for the configuration of the session it starts. The directory
    // must be on for registration and deletion to have a peer; search is off, as no test needs it.
    slot_ = std::make_unique<SessionSlot>(
        dir(),
        [](const Account&) {
          EndpointSettings endpoint;
          endpoint.options = loopback_options();
          auto config = session_config_new(std::move(endpoint), std::nullopt);
          config.directory_on = true;
          config.search_on = false;
          return config;
        },
        std::make_shared<testing::NoAuthenticators>());
  }
  // Locks the session first, then releases the parts in the reverse order of SetUp: the slot
  // before the runtime its work runs on, and the servers last. A test that already deleted its
  // account comes through here too, with an empty slot.
  void TearDown() override {
    if (slot_) {
      // The slot is a parameter and not a capture: parameters are kept in the coroutine's own
      // frame, while captures stay in the lambda object and would be lost with it.
      run([](SessionSlot& slot) -> rt::awaitable<bool> {
        // The lock object lives to the end of the coroutine, so the command lock is held until
        // lock_session has finished.
        auto held = co_await slot.command_lock.lock();
        co_return co_await lock_session(slot);
      }(*slot_));
    }
    slot_.reset();
    runtime_.reset();
    billing_.reset();
    directory_.reset();
    AccountFixture::TearDown();
  }
  // Blocks the test thread until the operation has finished on the runtime and returns its value.
  // It needs runtime_, so it works only between SetUp and TearDown.
  template <class T>
  T run(rt::awaitable<T> op) {
    return rt::block_on(runtime_->handle(), std::move(op));
  }
  // Installs, registers (when asked) and opens the account. `confirmed_actions`: a security key
  // (the software one) enrolled and the require-confirmation option on.
  AppSessionHandle open(bool registered = true, bool second_device = false,
                        bool confirmed_actions = false) {
    auto pending = confirmed_pending("acct", "ada", kPass, directory_->base_url());
    auto account = install_new_account(pending);
    // Failures throw because gtest's ASSERT macros only compile in functions that return void, and
    // this one returns the handle.
    if (!account) throw std::runtime_error("install failed");
    // Enrolment works on the account object directly, so it has to come before the account is
    // moved into the session below.
    if (confirmed_actions) {
      auto key = security_key_.authenticator();
      const proto::ByteView pass(reinterpret_cast<const std::uint8_t*>(kPass.data()), kPass.size());
      if (!enrol_security_key(*account, key, "desk key", pass, proto::AppLockType::Any) ||
          !settings_flag_put(*account, true))
        throw std::runtime_error("security key");
    }
    auto client = net::directory_client_new(directory_->base_url());
    if (!client) throw std::runtime_error("client");
    std::shared_ptr<net::AccountDirectory> layer;
    {
      // The registrant is needed only to build the layer and to supply the signing key and device
      // id; it is gone before the registration runs, which signs through layer->signer.
      AccountRegistrant registrant(*account);
      layer = registrant.account_directory(*client);
      layer->signer.emplace(net::SigningIdentity{registrant.signing_key(), registrant.device_id()});
    }
    // Without this step the account exists on disk only and the directory has no entry for it,
    // which is the starting point of the tests that call open(false).
    if (registered) {
      auto registered_now = run(register_account_once(*account, "", layer));
      if (!registered_now) {
        throw std::runtime_error(
            "register: " + std::string(proto::error_code(registered_now.error())) + " " +
            directory_->last_refusal());
      }
    }
    // The entry is added after the registration, so it is only in the local device list. Its keys
    // are dropped at the end of the block and no endpoint runs for it, so a notice to this device
    // can't be delivered.
    if (second_device) {
      auto keys = crypto::generate_device_key_set(1'700'000'000).value();
      proto::DeviceListEntry e;
      e.identity_key = keys.identity.public_key();
      e.device_id = crypto::device_id(keys);
      if (!account->own_device.device_list.devices.push(e)) throw std::runtime_error("list");
    }
    // As an opened account holds it: the signer named the account object before it moved.
    layer->signer.reset();
    account->directory_layer = layer;
    // Both values are read before the move below, after which the account object no longer holds
    // them.
    user_id_ = account_user_id(*account);
    address_ = account->user_address;
    auto app = run(open_app_session(std::move(*account), *slot_));
    if (!app) throw std::runtime_error(std::string(proto::error_code(app.error())));
    return *app;
  }
  // Gives an empty optional when the client can't be built, which delete_account receives in the
  // same form as a deletion without billing.
  std::optional<net::BillingClient> billing_client() {
    auto client =
        net::billing_client_new(billing_->base_url(), net::ServiceClientOptions{nullptr, {}, {}});
    if (!client) return std::nullopt;
    return std::move(*client);
  }
  // Runs one deletion attempt. `secret` is the passphrase and `typed` the confirmation text; both
  // vary independently so a test can get just one of them wrong. The outcome holds the result and,
  // apart from it, session_stopped, since an attempt can fail after the session has ended.
  DeletionOutcome remove(std::string_view secret, std::string typed, bool with_billing = true) {
    return run(delete_account(*slot_, crypto::SecretBytes(secret.begin(), secret.end()),
                              std::move(typed), with_billing ? billing_client() : std::nullopt));
  }
  // The account's deletion sent to the directory through the session's layer, as an attempt
  // that stopped before the local steps leaves it. `raise_to_latest`: the session's verifier
  // then takes the directory's latest epoch.
  rt::awaitable<bool> delete_at_directory(AppSession& a, bool raise_to_latest) {
    // The guard covers the whole exchange, because `account` below is a reference into what it
    // holds. Every failure on the way gives false, which the callers assert on.
    auto guard = co_await with_app_session(a);
    if (!guard) co_return false;
    Account& account = ***guard;
    auto s = crypto::sign_account_delete(*account.identity_key, account.user_address,
                                         account.own_device.device_list.version, wall_secs());
    if (!s) co_return false;
    // The signer is set on a copy of the layer, so the session's own layer object stays as it was.
    auto layer = std::make_shared<net::AccountDirectory>(*a.session->directory);
    layer->signer.emplace(
        net::SigningIdentity{account.device_keys.identity, crypto::device_id(account.device_keys)});
    if (!co_await net::account_delete_confirmed(layer, *s)) co_return false;
    if (!raise_to_latest) co_return true;
    const auto verifier = layer->client->get().verifier();
    // Read after the confirmed deletion, so the epoch is at least the one that holds the
    // tombstone. With no verifier the result is false and nothing is advanced.
    const std::uint64_t latest = directory_->with_kt([](auto& kt) { return kt.epoch(); });
    co_return verifier&& net::kt_verifier_advance(*verifier, latest).has_value();
  }
  mail::EngineHandle engine(AppSession& app) { return session_engine(*app.session); }
  template <class T>
  void save(AppSession& app, rt::awaitable<records::Answer<T>> op) {
    (void)app;
    // ASSERT leaves only this helper: a failed save marks the test as failed, but the test body
    // goes on. The caller has already used the session to build `op`, so `app` has no work left to
    // do here.
    ASSERT_TRUE(run(std::move(op)));
  }
  // The fill byte becomes the whole billing secret and later shows up as the bearer token of the
  // plan's close call: paid_plan(0xA1) is recognised by bearer(0xA1).
  static proto::PlanState paid_plan(std::uint8_t fill) {
    proto::PlanState plan;
    plan.has_account = true;
    proto::PlanSecret secret;
    secret.bytes.fill(fill);
    plan.billing_secret = secret;
    return plan;
  }
  // The fill byte goes into the family id, not the seed, and the family's close call is recognised
  // by it: organizer(0xB2) matches bearer(0xB2). The seed is the same for every organizer.
  static proto::FamilyState organizer(std::uint8_t fill) {
    proto::Organizer o;
    o.domain = *decltype(o.domain)::copy("family.example");
    proto::Bytes seed(64, 0x11);
    o.seed = *proto::FamilySeed::copy(seed);
    o.family_id.fill(fill);
    return proto::FamilyState(proto::FamilyRecord(std::move(o)));
  }
  // The fill byte becomes the seat token, which the release call presents under its own scheme:
  // member_business(0xC3) matches seat(0xC3).
  proto::BusinessState member_business(std::uint8_t seat) {
    auto member = testing::sample_member_state(false);
    member.membership.seat_token.fill(seat);
    return proto::BusinessState{proto::OrgStanding(std::move(member))};
  }
  // An administrator form whose admin list holds the account (an owner) and `others`.
  proto::BusinessState admin_business(std::vector<proto::OrgAdmin> others) {
    auto org = testing::sample_org_record();
    // The id is derived again from the record's own root key, so the two agree, and the sample's
    // admins are cleared so that the list holds just the entries pushed here.
    org.org_id = crypto::org_id_of(org.root_key);
    org.admins = {};
    proto::OrgAdmin self{testing::user_text(user_id_),
                         testing::filled_key(0x21),
                         testing::chip_key(0x41),
                         proto::AdminRole::Owner,
                         1,
                         std::nullopt};
    (void)org.admins.push(self);
    for (auto& a : others) (void)org.admins.push(a);
    auto admin = testing::sample_admin_state(org);
    // The state names the same user as the `self` entry, so the account is found in its own admin
    // list. This needs user_id_, hence a call to open() before.
    admin.user_id = testing::user_text(user_id_);
    return proto::BusinessState{proto::OrgStanding(std::move(admin))};
  }
  // The header value expected for a secret of 32 equal bytes. Comparing it with a logged call
  // shows which record the call was made for.
  static std::string bearer(std::uint8_t fill) {
    std::array<std::uint8_t, 32> b{};
    b.fill(fill);
    return "Bearer " + proto::base64url_encode(b);
  }
  // The same encoding as bearer() under another scheme name, so a seat release can't be mistaken
  // for a close call even with equal fill bytes.
  static std::string seat(std::uint8_t fill) {
    std::array<std::uint8_t, 32> b{};
    b.fill(fill);
    return "Seat " + proto::base64url_encode(b);
  }

  testing::SoftAuthenticator security_key_;
  // These are optional so that SetUp can build them in order and TearDown can release them one by
  // one, without depending on the order of the members.
  std::optional<testing::DirectoryDouble> directory_;
  std::optional<testing::BillingDouble> billing_;
  std::optional<rt::Runtime> runtime_;
  std::unique_ptr<SessionSlot> slot_;
  // Empty until open() has run; then the full user id, which is the handle a deletion asks the
  // user to type.
  std::string user_id_;
  proto::UserAddress address_;
};

TEST(AccountDeletionHandleTest, TypedHandleMatchesOnlyTheHandle) {
  struct Case {
    const char* typed;
    const char* handle;
    bool matches;
  };
  // White space is trimmed first, then a single leading at sign is dropped, then letters are
  // folded: " @ADA " becomes "@ADA", "ADA" and "ada". From "@@ada" one sign is left over, so it
  // fails, and "@" leaves an empty text, which matches nothing. The second row shows that Unicode
  // spaces are trimmed as well.
  const Case cases[] = {
      {" @ADA ", "ada", true},
      {"\u00a0\u2003Ada\n", "ada", true},
      {"ada1", "ada", false},
      {"", "ada", false},
      {"@", "ada", false},
      {"@@ada", "ada", false},
      {"\u00c9va", "\u00e9va", false},  // only A to Z fold
      {"\u00e9VA", "\u00e9va", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(typed_handle_matches(c.typed, c.handle), c.matches) << c.typed;
  }
}

TEST(AccountDeletionHandleTest, SoleOwnerOfTheAdministratorForm) {
  const std::string self = "ada.0000-0000-0000";
  // Builds an administrator form with just the given admins. All entries share the same keys, so
  // only the user and the role can make a difference to the answer.
  auto org_of = [&](std::vector<std::pair<std::string, proto::AdminRole>> admins) {
    auto org = testing::sample_org_record();
    org.admins = {};
    for (auto& [user, role] : admins) {
      (void)org.admins.push(proto::OrgAdmin{testing::user_text(user), testing::filled_key(1),
                                            testing::chip_key(1), role, 1, std::nullopt});
    }
    return std::optional<proto::BusinessState>(
        proto::BusinessState{proto::OrgStanding(testing::sample_admin_state(org))});
  };
  using Role = proto::AdminRole;
  // An empty admin list counts as sole ownership: what decides is that no other owner is listed,
  // not that the account itself is.
  EXPECT_TRUE(sole_owner(org_of({}), self));
  EXPECT_TRUE(sole_owner(org_of({{self, Role::Owner}}), self));
  // An auditor can't take over the organization, so the account still counts as the only owner; a
  // second entry with the owner role changes the answer.
  EXPECT_TRUE(
      sole_owner(org_of({{self, Role::Owner}, {"bob.cdef-ghjk-mnpq", Role::Auditor}}), self));
  EXPECT_FALSE(
      sole_owner(org_of({{self, Role::Owner}, {"bob.cdef-ghjk-mnpq", Role::Owner}}), self));
  // Without an administrator form there is nothing to hand over: no state at all, an empty state
  // and a plain membership all give false.
  EXPECT_FALSE(sole_owner(std::nullopt, self));
  EXPECT_FALSE(sole_owner(proto::BusinessState{}, self));
  EXPECT_FALSE(sole_owner(
      proto::BusinessState{proto::OrgStanding(testing::sample_member_state(false))}, self));
}

// Adds nothing to the fixture; it gives these tests a suite name of their own, apart from the
// backend tests that share the same base.
class AccountDeletionTest : public DeletionFixture {};

TEST_F(AccountDeletionTest, BillingCallsRunInOrderAndStopAtTheFirstFailure) {
  auto app = open();
  // Three records with different fill bytes, so each billing call in the log can be traced back to
  // the record that caused it.
  save(*app, records::save_plan_state(engine(*app), paid_plan(0xA1)));
  save(*app, records::save_family_state(engine(*app), organizer(0xB2)));
  save(*app, records::save_business_state(engine(*app), member_business(0xC3)));
  auto plan = run(deletion_plan(*app));
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->paid_plan);
  EXPECT_TRUE(plan->family_organizer);
  EXPECT_TRUE(plan->seat);
  EXPECT_EQ(plan->other_devices, 0u);
  EXPECT_FALSE(plan->blocked);

  // The second close fails: no release, the account stays registered, the session runs.
  billing_->script(
      std::string(testing::kBillingClosePath),
      {testing::BillingDouble::close_reply(true), testing::BillingDouble::refusal(409, 6)});
  auto refused = remove(kPass, user_id_);
  ASSERT_FALSE(refused.result);
  EXPECT_EQ(refused.result.error(), ErrorKind::RateLimited);
  EXPECT_FALSE(refused.session_stopped);
  // Two calls and no third: the plan's close succeeded, the family's close was refused, and the
  // seat release was not reached. The directory comes after billing, so the account is still
  // registered.
  auto calls = billing_->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].authorization, bearer(0xA1));
  EXPECT_EQ(calls[1].authorization, bearer(0xB2));
  EXPECT_EQ(directory_->account_count(), 1u);
  EXPECT_NE(slot_current(*slot_), nullptr);

  // Again: close (its flag true), close (false), release; then the directory and the erase.
  billing_->server().clear_log();
  billing_->script(
      std::string(testing::kBillingClosePath),
      {testing::BillingDouble::close_reply(true), testing::BillingDouble::close_reply(false)});
  // The confirmation accepts the same spaces and at sign as typed_handle_matches. The plan's close
  // is sent again although it succeeded in the first attempt, so a retry repeats the billing calls
  // from the start.
  auto deleted = remove(kPass, " @" + user_id_ + " ");
  ASSERT_TRUE(deleted.result) << proto::error_code(deleted.result.error()) << " "
                              << directory_->last_refusal();
  EXPECT_TRUE(deleted.session_stopped);
  // One reply with the flag is enough: the first close said true and the second false, and the
  // answer is true, so the last reply doesn't overwrite an earlier one.
  EXPECT_TRUE(deleted.result->cancel_in_store);
  EXPECT_GT(deleted.result->deleted_at, 0u);
  EXPECT_EQ(deleted.result->devices_notified, 0u);
  // clear_log() leaves this list alone, so the two calls of the first attempt are still at the
  // front. The second attempt is entries 2 to 4: plan close, family close, seat release.
  calls = billing_->calls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[2].path, testing::kBillingClosePath);
  EXPECT_EQ(calls[3].authorization, bearer(0xB2));
  EXPECT_EQ(calls[4].path, testing::kBillingSeatReleasePath);
  EXPECT_EQ(calls[4].authorization, seat(0xC3));
  EXPECT_EQ(directory_->account_count(), 0u);
  // The slot is emptied even though `app` still holds a handle to the session.
  EXPECT_EQ(slot_current(*slot_), nullptr);
  EXPECT_FALSE(std::filesystem::exists(dir()));
}

TEST_F(AccountDeletionTest, RefusalsBeforeAnythingIsSent) {
  auto app = open();
  // The sole owner is refused before the typed handle is compared.
  save(*app, records::save_business_state(engine(*app), admin_business({})));
  struct Case {
    const char* name;
    std::string secret;
    std::string typed;
    ErrorKind expected;
  };
  const std::vector<Case> blocked{
      {"sole owner, wrong handle", std::string(kPass), "nobody", ErrorKind::TransferOrgFirst},
      {"sole owner", std::string(kPass), user_id_, ErrorKind::TransferOrgFirst},
  };
  for (const auto& c : blocked) {
    auto r = remove(c.secret, c.typed);
    ASSERT_FALSE(r.result) << c.name;
    EXPECT_EQ(r.result.error(), c.expected) << c.name;
  }
  auto preview = run(deletion_plan(*app));
  ASSERT_TRUE(preview);
  // The preview carries the block as text and the handle to type, so a caller can show both before
  // any attempt is made.
  EXPECT_EQ(deletion_preview_of(*preview).blocked, "transfer_org_first");
  EXPECT_EQ(deletion_preview_of(*preview).handle, user_id_);

  // A second owner lifts the block; the other checks then hold.
  save(*app,
       records::save_business_state(
           engine(*app), admin_business({proto::OrgAdmin{
                             testing::user_text(testing::kAuditorUser), testing::filled_key(0x22),
                             testing::chip_key(0x42), proto::AdminRole::Owner, 2, std::nullopt}})));
  // Each row has one thing wrong: the first three have the right passphrase and a bad
  // confirmation, the last a right confirmation and a bad passphrase.
  const std::vector<Case> refused{
      {"one more letter", std::string(kPass), user_id_ + "x", ErrorKind::ConfirmationMismatch},
      {"empty", std::string(kPass), "", ErrorKind::ConfirmationMismatch},
      {"at sign alone", std::string(kPass), "@", ErrorKind::ConfirmationMismatch},
      {"wrong secret", "not-the-pass", user_id_, ErrorKind::UnlockFailed},
  };
  for (const auto& c : refused) {
    auto r = remove(c.secret, c.typed);
    ASSERT_FALSE(r.result) << c.name;
    EXPECT_EQ(r.result.error(), c.expected) << c.name;
    EXPECT_FALSE(r.session_stopped) << c.name;
  }
  // Checked once for all six attempts above, two blocked and four refused: none of them reached
  // billing, the directory entry or the session.
  EXPECT_TRUE(billing_->calls().empty());
  EXPECT_EQ(directory_->account_count(), 1u);
  EXPECT_NE(slot_current(*slot_), nullptr);
}

// With an authenticator enrolled and the option on, the deletion needs a fresh confirmation:
// without one nothing is sent or stopped (the secret is not even checked); one confirmation
// serves one deletion.
TEST_F(AccountDeletionTest, ARequiredConfirmationComesBeforeTheSecret) {
  auto app = open(true, false, true);
  // Counts deletion requests by target; the comparison adds 1 for a match and 0 otherwise. It
  // covers the whole test, as the log isn't cleared.
  auto deletes = [&] {
    std::size_t n = 0;
    for (const auto& req : directory_->server().requests()) n += req.target == "/v1/account/delete";
    return n;
  };
  // The wrong and the right passphrase get the same error, which shows that the confirmation is
  // looked at before the secret.
  for (const char* secret : {"not-the-pass", kPass.data()}) {
    auto r = remove(secret, user_id_);
    ASSERT_FALSE(r.result) << secret;
    EXPECT_EQ(r.result.error(), ErrorKind::ConfirmationRequired) << secret;
    EXPECT_FALSE(r.session_stopped);
  }
  EXPECT_EQ(deletes(), 0u);
  EXPECT_EQ(directory_->account_count(), 1u);
  EXPECT_NE(slot_current(*slot_), nullptr);

  // A confirmation of another action does not count; one of the deletion does, once.
  record_confirmation(*app, SensitiveAction::ExportBackup);
  auto other = remove(kPass, user_id_);
  ASSERT_FALSE(other.result);
  EXPECT_EQ(other.result.error(), ErrorKind::ConfirmationRequired);
  record_confirmation(*app, SensitiveAction::DeleteAccount);
  // The confirmation is spent by the attempt and not by its success: this one fails on the
  // passphrase, so the next attempt with the right passphrase is refused for want of a new
  // confirmation.
  auto wrong = remove("not-the-pass", user_id_);
  ASSERT_FALSE(wrong.result);
  EXPECT_EQ(wrong.result.error(), ErrorKind::UnlockFailed);
  auto spent = remove(kPass, user_id_);
  ASSERT_FALSE(spent.result);
  EXPECT_EQ(spent.result.error(), ErrorKind::ConfirmationRequired);
  // Recorded before the handle is dropped, as record_confirmation needs the session.
  record_confirmation(*app, SensitiveAction::DeleteAccount);
  app.reset();
  auto deleted = remove(kPass, user_id_);
  ASSERT_TRUE(deleted.result) << proto::error_code(deleted.result.error());
  // One request in total: the five refused attempts before sent none.
  EXPECT_EQ(deletes(), 1u);
  EXPECT_EQ(directory_->account_count(), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir()));
}

TEST_F(AccountDeletionTest, NoPlanNeedsNoBillingClientAndAnUnregisteredAccountHasNoTimes) {
  EventLog events;
  auto app = open(false);
  app.reset();
  auto r = remove(kPass, user_id_, false);
  ASSERT_TRUE(r.result) << proto::error_code(r.result.error());
  // The answer is all zeros and false: the directory holds no account, so there is no receipt to
  // take times from, no subscription to cancel and no other device to notify.
  EXPECT_EQ(*r.result, (ipc::AccountDeleted{0, 0, false, 0}));
  for (const auto& req : directory_->server().requests()) {
    EXPECT_NE(req.target, "/v1/account/delete");
  }
  EXPECT_TRUE(billing_->calls().empty());
  EXPECT_FALSE(std::filesystem::exists(dir()));
  EXPECT_EQ(events.count("account_deleted"), 1u);
}

TEST_F(AccountDeletionTest, PaidPlanWithoutBillingClientIsUnreachable) {
  auto app = open();
  save(*app, records::save_plan_state(engine(*app), paid_plan(0xA1)));
  auto r = remove(kPass, user_id_, false);
  // The missing client matters only because a plan is stored; without one the same call succeeds.
  // Billing comes before the directory, so the account stays registered.
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error(), ErrorKind::ServerUnreachable);
  EXPECT_EQ(directory_->account_count(), 1u);
}

// A receipt of another statement (another user, or the digest of a different statement) is not
// a deletion: verification_failed, the account and its session stay.
TEST_F(AccountDeletionTest, AReceiptThatDoesNotMatchKeepsTheAccount) {
  auto app = open();
  auto other_address = proto::parse_user_address(testing::kOwnerUser);
  ASSERT_TRUE(other_address);
  // Two statements that each differ in one way: the first names another user, the second names the
  // right user but has an issued_at of 1, so its digest is that of a different statement.
  proto::AccountDeleteStatement other_user;
  other_user.address = *decltype(other_user.address)::copy(testing::kOwnerUser);
  other_user.issued_at = wall_secs();
  proto::AccountDeleteStatement other_digest;
  other_digest.address = *decltype(other_digest.address)::copy(user_id_);
  other_digest.issued_at = 1;
  // The directory's own prover makes both receipts, so they are refused for what they state and
  // not for a foreign key.
  for (const auto& statement : {other_user, other_digest}) {
    auto receipt =
        directory_->with_kt([&](testing::KtProver& kt) { return kt.receipt(statement); });
    auto body = proto::encode_versioned(receipt);
    ASSERT_TRUE(body);
    // The fault answers in place of the directory, so the account stays registered there. The last
    // attempt depends on that, since it expects the times of a fresh receipt.
    directory_->set_fault(
        "/v1/account/delete",
        testing::TestReply::with_body(200, testing::ByteString(body->begin(), body->end())));
    auto r = remove(kPass, user_id_);
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error(), ErrorKind::VerificationFailed);
    EXPECT_FALSE(r.session_stopped);
    EXPECT_NE(slot_current(*slot_), nullptr);
    // master.key still being there shows that the erase has not begun.
    EXPECT_TRUE(std::filesystem::exists(dir() / "master.key"));
  }
  // Without a fault the same deletion goes through (the directory's key, taken on loopback
  // without an anchor, verifies the receipt).
  directory_->clear_faults();
  auto r = remove(kPass, user_id_);
  ASSERT_TRUE(r.result) << proto::error_code(r.result.error());
  EXPECT_GT(r.result->handle_free_at, 0u);
}

// The directory accepted the statement but the device stopped before the erase: the next
// attempt finds the verified tombstone and finishes the local steps.
TEST_F(AccountDeletionTest, ADeletionTheDirectoryAlreadyAcceptedFinishesLocally) {
  auto app = open();
  ASSERT_TRUE(run(delete_at_directory(*app, false)));
  ASSERT_EQ(directory_->account_count(), 0u);
  app.reset();
  auto r = remove(kPass, user_id_);
  ASSERT_TRUE(r.result) << proto::error_code(r.result.error());
  // Both times are zero because this attempt ends on the tombstone and not on a receipt of its
  // own, yet it counts as a success and erases the local data.
  EXPECT_EQ(r.result->deleted_at, 0u);
  EXPECT_EQ(r.result->handle_free_at, 0u);
  EXPECT_FALSE(std::filesystem::exists(dir()));
}

// The same after the session has seen a newer epoch of the log than the tombstone's (the
// directory publishes again after the tombstone, and any answer at the latest epoch raises the
// session's position, as a background task's may before the next attempt): the tombstone is
// proven at the latest epoch, not refused as a rollback.
TEST_F(AccountDeletionTest, ADeletionTheDirectoryAcceptedBeforeANewerEpochFinishesLocally) {
  auto app = open();
  // The true moves the session's verifier on to the directory's latest epoch, the only difference
  // from the test before.
  ASSERT_TRUE(run(delete_at_directory(*app, true)));
  app.reset();
  auto r = remove(kPass, user_id_);
  ASSERT_TRUE(r.result) << proto::error_code(r.result.error());
  EXPECT_FALSE(std::filesystem::exists(dir()));
}

// A deletion notice from the own-device sync must be this account's statement: one signed by
// another account for its own address is refused and logged, and sets no mark.
TEST_F(AccountDeletionTest, ANoticeNamingAnotherAccountChangesNothing) {
  EventLog events;
  auto app = open();
  // A different key signs a well-formed statement for its own address, so the notice decodes and
  // the one thing wrong is whose account it names.
  const crypto::IdentityKey other = testing::fixed_identity(31);
  auto other_statement = crypto::sign_account_delete(
      other, crypto::user_fingerprint(other.public_key().view(), "bob"), 1, wall_secs());
  ASSERT_TRUE(other_statement);
  auto other_notice = proto::encode_account_delete(*other_statement);
  ASSERT_TRUE(other_notice);
  mark_account_deleted(app->session, *other_notice);
  EXPECT_EQ(events.count("account_deletion_notice_refused"), 1u);
  EXPECT_FALSE(deleted_by_notice(*app->session));
  EXPECT_NE(slot_current(*slot_), nullptr);

  // The session goes on: the next periodic check neither locks nor erases.
  EXPECT_FALSE(run(periodic_lock_check(*slot_)).has_value());
  EXPECT_NE(slot_current(*slot_), nullptr);
  EXPECT_TRUE(std::filesystem::exists(dir() / "master.key"));
}

// Another device of the account that no connection reaches: the notice is queued for it, the
// answer still succeeds, with no device counted.
TEST_F(AccountDeletionTest, AnOtherDeviceThatIsNotReachedCountsZero) {
  auto app = open(true, true);
  auto plan = run(deletion_plan(*app));
  ASSERT_TRUE(plan);
  // The account's own device isn't counted: the list has two entries and the plan reports one.
  EXPECT_EQ(plan->other_devices, 1u);
  app.reset();
  const auto began = std::chrono::steady_clock::now();
  auto r = remove(kPass, user_id_);
  ASSERT_TRUE(r.result) << proto::error_code(r.result.error());
  EXPECT_EQ(r.result->devices_notified, 0u);
  // The wait for unreachable devices is bounded by the notice window; the extra ten seconds leave
  // room for the other steps on a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - began,
            kDeletionNoticeWindow + std::chrono::seconds(10));
  EXPECT_FALSE(std::filesystem::exists(dir()));
}

// master.key cannot be replaced: storage_failed after the session was stopped, which the
// caller must still report as locked; the directory stays for the next start.
TEST_F(AccountDeletionTest, AnEraseFailureStillReportsTheStoppedSession) {
  // Unregistered, so the local steps alone decide the outcome and the only failure is the one set
  // up on the file.
  auto app = open(false);
  app.reset();
  if (!::vantrel::testing::set_file_unwritable(dir() / "master.key", true))
    GTEST_SKIP() << "master.key cannot be made unwritable on this file system";
  auto r = remove(kPass, user_id_);
  // Made writable again before the outcome is checked, because a failing assertion would leave the
  // test and the file would stay locked against the cleanup.
  ASSERT_TRUE(::vantrel::testing::set_file_unwritable(dir() / "master.key", false));
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error(), ErrorKind::StorageFailed);
  EXPECT_TRUE(r.session_stopped);
  EXPECT_EQ(slot_current(*slot_), nullptr);
  EXPECT_TRUE(std::filesystem::exists(dir() / "master.key"));
}

// ---- the backend check and start afresh -------------------------------------------------------

class BackendCheckTest : public DeletionFixture {
 protected:
  // The directory's key after a rotation to these seeds.
  crypto::KtKey rotated(std::uint8_t signer_seed, std::uint8_t vrf_seed) {
    // Changes the key on the directory's side only; a verifier established earlier keeps the old
    // one, and that difference is what the check looks for. The new key is read back in wire form,
    // as a client would get it.
    directory_->rotate_kt_key(signer_seed, vrf_seed);
    auto wire = directory_->with_kt([](testing::KtProver& kt) { return kt.key_answer(); });
    auto key = crypto::kt_key_from_wire(wire);
    if (!key) throw std::runtime_error("key");
    return *key;
  }
  // A key from a prover unrelated to the directory, for a pin that can't match.
  static crypto::KtKey prover_key(std::uint8_t seed) {
    testing::KtProver other(seed);
    return crypto::KtKey{other.kt_key(), other.vrf_key()};
  }
  // The account's verifier established (as every directory exchange of the account does).
  void establish_verifier(AppSession& app) {
    // Must run before rotated(): the verifier takes the key that the directory has at that moment,
    // and after a rotation that would already be the new one.
    ASSERT_TRUE(run([](AppSession& a) -> rt::awaitable<bool> {
      if (!a.session->directory) co_return false;
      auto v = co_await net::account_kt_verifier(a.session->directory);
      co_return v.has_value();
    }(app)));
  }
  // One check of the session against the directory. `trust` holds the list of accepted keys and an
  // optional pinned key; an empty one accepts no changed key.
  KindResult<BackendStatus> check(AppSession& app, BackendTrust trust) {
    return run(check_backend_environment(app, std::move(trust)));
  }
};

TEST_F(BackendCheckTest, WithoutAVerifierNothingIsAsked) {
  auto app = open(false);
  // Drops the requests made while opening, so the loop below sees only those of the check.
  directory_->server().clear_log();
  auto status = check(*app, {});
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, BackendStatus::Same);
  for (const auto& r : directory_->server().requests()) {
    EXPECT_NE(r.target, "/v1/environment");
    EXPECT_NE(r.target, "/v1/kt/key");
  }
}

TEST_F(BackendCheckTest, ABadEnvironmentAnswerFallsBackToTheKeyAnswer) {
  auto app = open();
  establish_verifier(*app);
  auto long_name = directory_->with_kt([](testing::KtProver& kt) { return kt.environment("x"); });
  auto body = proto::encode_versioned(long_name);
  ASSERT_TRUE(body);
  testing::ByteString named(body->begin(), body->end());
  // The name's length byte follows the version and the flag: 33 letters instead of one.
  ASSERT_EQ(named[2], 1);
  named[2] = 33;
  // The 32 letters go in front of the existing "x", which makes the 33 that the length byte now
  // states. The bytes stay well-formed, so only the length of the name can be refused.
  named.insert(named.begin() + 3, 32, 'a');
  // Three kinds of bad answer: a body one byte over 1 MiB (1,048,577 bytes), a name that is too
  // long, and an error status without a body.
  const std::vector<testing::TestReply> faults{
      testing::TestReply::with_body(200, testing::ByteString((1u << 20) + 1, 0)),
      testing::TestReply::with_body(200, named),
      testing::TestReply::with_body(503, {}),
  };
  for (const auto& fault : faults) {
    directory_->set_fault("/v1/environment", fault);
    directory_->server().clear_log();
    auto status = check(*app, {});
    ASSERT_TRUE(status) << proto::error_code(status.error());
    EXPECT_EQ(*status, BackendStatus::Same);
    std::vector<std::string> asked;
    for (const auto& r : directory_->server().requests()) {
      if (r.target == "/v1/environment" || r.target == "/v1/kt/key") asked.push_back(r.target);
    }
    // Compares order and number: the environment is asked first and the key once after it, with no
    // repeated request to either.
    EXPECT_EQ(asked, (std::vector<std::string>{"/v1/environment", "/v1/kt/key"}));
  }
  // Both failing: the key fetch's kind (a connection closed without an answer).
  directory_->set_fault("/v1/kt/key",
                        testing::TestReply::raw_bytes("", testing::TestReply::After::Close));
  // The last environment fault of the loop, the 503, is still set, so both requests fail in this
  // check.
  auto status = check(*app, {});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), ErrorKind::ServerUnreachable);
}

TEST_F(BackendCheckTest, AChangedKeyIsResetOnlyWhenTrustedAndTheAccountIsGone) {
  EventLog events;
  auto app = open();
  establish_verifier(*app);
  // The rotation comes after the verifier was established, so the session now holds a key that
  // differs from the directory's.
  const auto new_key = rotated(7, 7);
  struct Case {
    const char* name;
    BackendTrust trust;
    bool forget;
    BackendStatus expected;
  };
  std::vector<Case> cases;
  // This row has to stay first: forget_accounts() isn't undone between rows, so it is the only one
  // in which the directory still knows the account. A listed key alone is not enough for a reset.
  cases.push_back({"listed, still known", BackendTrust{{new_key}, std::nullopt}, false,
                   BackendStatus::Untrusted});
  cases.push_back({"no list and no pin", BackendTrust{}, true, BackendStatus::Untrusted});
  cases.push_back(
      {"pinned another key", BackendTrust{{}, prover_key(42)}, true, BackendStatus::Untrusted});
  cases.push_back({"pinned", BackendTrust{{}, new_key}, true, BackendStatus::Reset});
  cases.push_back({"listed", BackendTrust{{new_key}, std::nullopt}, true, BackendStatus::Reset});
  // All rows run against one session. The last two both give a reset, so the check only reports:
  // it neither adopts the new key nor erases anything.
  for (const auto& c : cases) {
    if (c.forget) directory_->forget_accounts();
    auto status = check(*app, c.trust);
    ASSERT_TRUE(status) << c.name << ": " << proto::error_code(status.error());
    EXPECT_EQ(*status, c.expected) << c.name;
  }
  // One event for each check: the last two rows are resets and the first three untrusted.
  EXPECT_EQ(events.count("backend_reset"), 2u);
  EXPECT_EQ(events.count("backend_untrusted"), 3u);
}

TEST_F(BackendCheckTest, OnlyTheVrfHalfChangedCountsAsChanged) {
  auto app = open();
  establish_verifier(*app);
  // The double's first key is of seed 1; only its VRF half changes.
  const auto new_key = rotated(1, 9);
  directory_->forget_accounts();
  auto status = check(*app, BackendTrust{{new_key}, std::nullopt});
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, BackendStatus::Reset);
}

TEST_F(BackendCheckTest, StartAfreshErasesOnlyAfterAReset) {
  auto app = open();
  establish_verifier(*app);
  app.reset();
  // The key hasn't changed, so there is no reset to recover from: the request is refused and the
  // session keeps running.
  auto same = run(start_fresh_after_reset(*slot_, BackendTrust{}));
  ASSERT_FALSE(same.result);
  EXPECT_EQ(same.result.error(), ErrorKind::VerificationFailed);
  EXPECT_FALSE(same.session_stopped);
  EXPECT_NE(slot_current(*slot_), nullptr);
  const auto new_key = rotated(5, 5);
  directory_->forget_accounts();
  // Now all three conditions hold: the key differs, it is on the trusted list, and the directory
  // has no such account. The session is stopped and the local data erased.
  auto fresh = run(start_fresh_after_reset(*slot_, BackendTrust{{new_key}, std::nullopt}));
  ASSERT_TRUE(fresh.result) << proto::error_code(fresh.result.error());
  EXPECT_TRUE(fresh.session_stopped);
  EXPECT_EQ(slot_current(*slot_), nullptr);
  EXPECT_FALSE(std::filesystem::exists(dir()));
  // The slot is empty after the erase, so a second request finds no session to check and reports
  // that instead of a verification failure.
  auto none = run(start_fresh_after_reset(*slot_, BackendTrust{}));
  ASSERT_FALSE(none.result);
  EXPECT_EQ(none.result.error(), ErrorKind::NotInitialized);
}

}  // namespace
}  // namespace vantrel::api
