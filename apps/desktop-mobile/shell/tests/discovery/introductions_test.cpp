// Introductions between running sessions: Ada introduces her contact Ben to her contact Cyril, and
// Cyril takes the introduction in as the interface hands it over.

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "shell/shell_fixture.hpp"
#include "vantrel/api/app/app_session.hpp"
#include "vantrel/api/contacts/contacts_service.hpp"
#include "vantrel/crypto/identity/contact_card.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/shell/discovery/discovery.hpp"
#include "vantrel/shell/mail/mail_source.hpp"
#include "vantrel/shell/startup/program.hpp"
#include "vantrel/testing/session_contacts.hpp"
#include "vantrel/testing/session_world.hpp"

namespace vantrel::shell {
namespace {

// One account's session as the shell holds it: the slot in a cell of its own, the states the
// discovery commands read.
struct Party {
  // Unlocks the account, starts its session and wires the states in that order. `cell` and `app`
  // already exist by then, because their default initializers run before this body.
  Party(vantrel::testing::SessionWorld& world, const std::string& name) {
    world.install_own(name, name);
    auto account = world.unlock(name);
    auto started = world.start(account, world.config(true));
    // A failed start leaves `session`, `slot` and `handle` null and registers no state.
    // SetUpTestSuite checks `session` before it goes on, so `ready_` stays false and no test body
    // uses a half-built party.
    if (!started) return;
    session = *started;
    slot = std::make_shared<api::SessionSlot>(
        world.dir(name), [&world](const api::Account&) { return world.config(true); }, nullptr);
    app_session = std::make_shared<api::AppSession>(
        std::move(account), session, std::make_shared<api::SettingsService>(proto::AppSettings{}),
        nullptr, 0);
    {
      std::unique_lock lock(slot->current_mutex);
      slot->current = app_session;
    }
    cell->set(slot);
    // Both of the handle's lambdas hold the session by value and don't look at the slot. Emptying
    // the slot therefore leaves the handle working, and a command that then reports no session has
    // learned it from the slot.
    handle = std::make_shared<ContactsHandle>(
        [s = session] { return api::session_contacts_service(s); });
    handle->set_session_provider([a = app_session] { return a; });
    app->states().add(std::make_shared<Slot>(Slot{cell}));
    app->states().add(handle);
  }
  std::string address() const { return vantrel::testing::session_address_text(*session); }
  // Clears only the slot's pointer. `app_session` still owns the session, so a test can put it
  // back afterwards.
  void leave_slot() {
    std::unique_lock lock(slot->current_mutex);
    slot->current.reset();
  }

  api::SessionHandle session;
  std::shared_ptr<api::SessionSlot> slot;
  api::AppSessionHandle app_session;
  std::shared_ptr<SessionCell> cell = std::make_shared<SessionCell>();
  std::shared_ptr<ContactsHandle> handle;
  std::shared_ptr<testing::FakeShellApp> app = std::make_shared<testing::FakeShellApp>();
};

// The world and its three parties live for the whole suite, while the runtime and the registry are
// new for each test. A clock set on a party or a slot emptied by one test is still that way for
// the next, so tests that need a given clock set it themselves.
class DiscoveryIntroductions : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    world_ = new vantrel::testing::SessionWorld();
    ada_ = new Party(*world_, "ada");
    ben_ = new Party(*world_, "ben");
    cy_ = new Party(*world_, "cyril");
    if (!ada_->session || !ben_->session || !cy_->session) return;
    // The order matters: account_card fails unless the contact record already exists, so the
    // contacts are made first, and `&&` stops at the first failure. Ada becomes a contact of both
    // others, but Ben and Cyril are not made contacts of each other, which is what leaves room for
    // an introduction.
    ready_ = world_->run(vantrel::testing::make_contacts(ada_->session, ben_->session)) &&
             world_->run(vantrel::testing::make_contacts(ada_->session, cy_->session)) &&
             account_card(*ada_, *ben_, "Ben") && account_card(*ada_, *cy_, "Cyril") &&
             account_card(*cy_, *ada_, "Ada");
  }
  // `at` holds the card `other`'s account identity signed, the one an introduction passes on.
  static bool account_card(Party& at, Party& other, const char* name) {
    const api::IdentityCell& id = *other.session->identity;
    if (!id.account_identity) return false;
    // The card is signed with the account identity of `other` and dated by that session's clock,
    // so it is `other`'s own statement and not something `at` made up.
    auto card = crypto::sign_contact_card(*id.account_identity, other.address(), name, std::nullopt,
                                          {}, api::session_now_secs(*other.session));
    if (!card) return false;
    // The write guard stays held until the return, so the iterator found below remains valid while
    // the card is moved in.
    auto state = at.session->contact_records->state.write_blocking();
    const auto it = state->contacts.find(other.address());
    if (it == state->contacts.end()) return false;
    it->second.card = std::move(*card);
    return true;
  }
  // Sessions are stopped through the world, and the world goes last because each party's slot
  // holds a lambda that refers to it. A party whose start failed has no session to stop but is
  // still deleted.
  static void TearDownTestSuite() {
    for (Party* p : {ada_, ben_, cy_}) {
      if (p && p->session) world_->stop(p->session);
      delete p;
    }
    delete world_;
  }
  // When the setup failed, the assertion here ends the test before its body runs.
  void SetUp() override {
    ASSERT_TRUE(ready_);
    add_discovery_commands(registry_);
  }
  std::string call(Party& p, std::string command, std::string body) {
    return testing::invoke(registry_, p.app, std::move(command), std::move(body));
  }
  // The arguments are pasted into the JSON without escaping, so they must not contain quotes or
  // backslashes.
  std::string introduce(const std::string& user, const std::string& to) {
    return call(*ada_, "discovery_introduce",
                R"({"userId":")" + user + R"(","to":")" + to + R"("})");
  }

  // The introduction commands run as tasks of this runtime.
  rt::Runtime runtime_{rt::workers(2)};
  // Declared after `runtime_` so that it is built after it and released before it. The test's
  // thread stays inside the runtime for the whole test.
  rt::Handle::EnterGuard entered_{runtime_.handle().enter()};
  CommandRegistry registry_;
  static inline vantrel::testing::SessionWorld* world_ = nullptr;
  static inline Party* ada_ = nullptr;
  static inline Party* ben_ = nullptr;
  static inline Party* cy_ = nullptr;
  static inline bool ready_ = false;
};

TEST_F(DiscoveryIntroductions, AContactIsIntroducedForThirtyDaysAndTheOtherTakesItIn) {
  const std::string ben = ben_->address();
  const std::string cy = cy_->address();
  const std::uint64_t now = api::session_now_secs(*ada_->session);
  // The clock is pinned to one reading so that the expiry can be compared for equality, even if a
  // second passes during the test.
  ada_->handle->set_clock([now] { return now; });

  const struct {
    std::string user, to, code;
  } refused[] = {
      {ben, ben, "invalid_introduction"},
      // The same address in other letter case is still one address.
      {ben, "  " + std::string(1, char(std::toupper(ben[0]))) + ben.substr(1),
       "invalid_introduction"},
      {"ben", cy, "invalid_user_id"},
      {ben, "not an address", "invalid_user_id"},
      {ben, "dee.abcd-efgh-jkmn", "not_found"},
      {"dee.abcd-efgh-jkmn", cy, "not_found"},
  };
  {
    testing::WarnLog quiet;
    for (const auto& c : refused) {
      // `rfind(prefix, 0) == 0` asks whether the answer starts with the prefix. The closing quote
      // is part of the prefix, so the code must match in full, while the message after it is left
      // open.
      EXPECT_EQ(introduce(c.user, c.to).rfind(R"(err:{"code":")" + c.code + "\"", 0), 0u)
          << c.user << " to " << c.to;
    }
  }

  std::string made;
  std::size_t sent_events = 0;
  {
    testing::InfoLog info;
    made = introduce(ben, cy);
    // The events are counted inside the block, while `info` still exists; the answer and the count
    // are declared outside so that they outlive it.
    sent_events = info.layer->named("introduction_sent").size();
  }
  // This has to be fatal: the next line cuts off the three characters of `ok:` and parses the
  // rest, which would throw on an error answer.
  ASSERT_EQ(made.rfind("ok:", 0), 0u) << made;
  const auto view = nlohmann::json::parse(made.substr(3));
  EXPECT_EQ(view["user_id"], ben);
  EXPECT_EQ(view["to"], cy);
  // Thirty days of 86,400 seconds are 2,592,000 seconds.
  EXPECT_EQ(view["expires_at"].get<std::uint64_t>(), now + 2'592'000);
  const std::string text = view["text"].get<std::string>();
  EXPECT_EQ(text.rfind("vantrel-intro:", 0), 0u);
  EXPECT_EQ(sent_events, 1u);

  // Cyril pastes it: Ben, introduced by Ada, not yet asked.
  const std::string taken =
      call(*cy_, "discovery_receive_introduction", R"({"text":")" + text + "\"}");
  ASSERT_EQ(taken.rfind("ok:", 0), 0u) << taken;
  const auto received = nlohmann::json::parse(taken.substr(3));
  EXPECT_EQ(received["user_id"], ben);
  EXPECT_EQ(received["display_name"], "Ben");
  EXPECT_EQ(received["introducer_id"], ada_->address());
  EXPECT_EQ(received["introducer_name"], "Ada");
  EXPECT_EQ(received["expires_at"].get<std::uint64_t>(), now + 2'592'000);
  EXPECT_EQ(received["status"], "new");
  // Ben cannot take in an introduction addressed to Cyril.
  EXPECT_EQ(call(*ben_, "discovery_receive_introduction", R"({"text":")" + text + "\"}"),
            R"(err:{"code":"invalid_introduction","message":")" +
                std::string(proto::error_message(proto::ErrorKind::InvalidIntroduction)) + "\"}");

  // The request it allows checks its note and its addressee first.
  const std::string long_note(281, 'x');
  // Ben was just introduced to Cyril, so the addressee is fine and the refusal comes from the note
  // of 281 characters.
  EXPECT_EQ(call(*cy_, "discovery_send_introduced_request",
                 R"({"userId":")" + ben + R"(","note":")" + long_note + "\"}")
                .rfind(R"(err:{"code":"invalid_setting")", 0),
            0u);
  // Here the note is short and the address well formed, but no introduction names it, so the
  // addressee is what fails.
  EXPECT_EQ(call(*cy_, "discovery_send_introduced_request",
                 R"({"userId":"dee.abcd-efgh-jkmn","note":"hi"})"),
            R"(err:{"code":"not_found","message":"Not found."})");
}

// With the clock at the maximum less 100, adding 2,592,000 would wrap round to 2,591,899, an
// expiry far in the past. The answer must hold the maximum instead.
TEST_F(DiscoveryIntroductions, TheExpiryStopsAtTheLargestTime) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  ada_->handle->set_clock([max] { return max - 100; });
  const std::string made = introduce(ben_->address(), cy_->address());
  ASSERT_EQ(made.rfind("ok:", 0), 0u) << made;
  EXPECT_EQ(nlohmann::json::parse(made.substr(3))["expires_at"].get<std::uint64_t>(), max);
  // An empty clock replaces the pinned one, because Ada is shared with the tests that follow.
  ada_->handle->set_clock({});
}

TEST_F(DiscoveryIntroductions, WithoutASessionInTheSlotNothingIsIntroduced) {
  ada_->leave_slot();
  EXPECT_EQ(
      introduce(ben_->address(), cy_->address()),
      R"(err:{"code":"not_initialized","message":"No account has been set up on this device yet."})");
  // Puts the session back for later tests. The check above is an EXPECT, so this runs even when
  // that check fails.
  std::unique_lock lock(ada_->slot->current_mutex);
  ada_->slot->current = ada_->app_session;
}

}  // namespace
}  // namespace vantrel::shell
