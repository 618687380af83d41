// Joining an existing account through the join commands: the joining device is the world's
// program (its commands through the dispatcher), the adding device an account of the same
// directory double enrolling it over QUIC on 127.0.0.1 in the same process.

#include "vantrel/shell/onboarding/join_commands.hpp"

#include <gtest/gtest.h>

#include "onboarding_fixture.hpp"
#include "vantrel/api/account/billing_restore.hpp"
#include "vantrel/api/account/registration.hpp"
#include "vantrel/api/devices/enrol_device.hpp"
#include "vantrel/proto/base/clock.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/testing/delivery_world.hpp"

namespace vantrel::shell {
namespace {

using namespace std::chrono_literals;
using proto::ErrorKind;
using testing::OnboardingWorld;

using testing::err_reply;

// Plays out a device join from both ends within one process. The joining end is driven by JSON
// command strings through the world's dispatcher, while the adding end calls the account API
// directly, and both block on the same runtime. A code string taken from the begin answer is what
// links the two: the enrolling side passes it to its transport while the joining side's wait
// command is outstanding. The tests then compare what the joining device reports, what the
// directory holds and what landed in the joined device's store. A second test covers refused input
// and cancelling.
constexpr const char* kBegin =
    R"({"method":"password","secret":"correct horse battery","autoLockMinutes":15})";

class JoinCommandsTest : public ::testing::Test {
 protected:
  // The fixture keeps its own pointer to the Joining object it hands to the world's states, so the
  // loopback options set here are the ones the join commands find there. The directory has to
  // exist first because the world is built from its URL.
  void SetUp() override {
    directory_ = testing::onboarding_directory();
    world_ = std::make_unique<OnboardingWorld>(directory_->base_url());
    joining_ = std::make_shared<Joining>();
    joining_->options = vantrel::testing::loopback_options();
    world_->states().add(joining_);
    add_join_commands(world_->registry());
  }
  // The adding account goes first because its folder lies under the world's root and its calls ran
  // on the world's runtime. The directory goes last, once nothing that talks to it is left.
  void TearDown() override {
    adding_.reset();
    world_.reset();
    directory_.reset();
  }

  // The adding device: an account of its own folder, registered with the same directory.
  api::Account& adding() {
    // Built on first use and reused afterwards, so a test can call adding() repeatedly and stay on
    // one account and one user id. The checks inside are EXPECT because ASSERT can't be used in a
    // function that returns a value.
    if (adding_) return *adding_;
    auto pending = api::create_account(world_->root() / "adding", "alice", directory_->base_url());
    EXPECT_TRUE(pending);
    EXPECT_TRUE(testing::confirm_asked_words(*pending));
    api::set_pending_passphrase(*pending, std::string_view("adding device secret"));
    auto account = api::install_new_account(*pending);
    EXPECT_TRUE(account);
    adding_.emplace(std::move(*account));
    auto registered = rt::block_on(world_->handle(), api::register_account_once(*adding_, ""));
    EXPECT_TRUE(registered);
    return *adding_;
  }
  // Blocks the test thread until the enrolment ends, so the joining side's wait must already have
  // been sent by then. The two 5 s limits bound the connection steps when no joining device
  // responds.
  api::KindResult<ipc::DeviceView> enrol(const std::string& code) {
    mail::EnrollTransport t;
    t.options = vantrel::testing::loopback_options();
    t.options.connect_timeout = 5s;
    t.options.handshake_timeout = 5s;
    return rt::block_on(world_->handle(), api::enrol_device(adding(), {}, std::move(t), {}, code));
  }
  static std::string field(const std::string& json, const std::string& key) {
    const auto at = json.find("\"" + key + "\":\"");
    if (at == std::string::npos) return {};
    // The 4 counts the two quotes around the key, the colon and the value's opening quote. For the
    // key text the match is 8 characters long, so the value starts 8 after the match. It ends at
    // the next quote, so this suits values without escaped quotes.
    const auto start = at + key.size() + 4;
    return json.substr(start, json.find('"', start) - start);
  }

  std::unique_ptr<vantrel::testing::DirectoryDouble> directory_;
  std::unique_ptr<OnboardingWorld> world_;
  std::shared_ptr<Joining> joining_;
  std::optional<api::Account> adding_;
};

TEST_F(JoinCommandsTest, ACodeIsShownAndTheJoinedDeviceIsInstalledAndUnlocked) {
  // Read before the command so that it is a true lower bound for the expiry checked below.
  const std::uint64_t before = proto::system_clock_new()->now_unix_secs();
  const std::string begun = world_->call("onboarding_join_begin", kBegin);
  ASSERT_TRUE(begun.starts_with(R"(ok:{"code":{"text":"vantrel://device#)")) << begun;
  const std::string text = field(begun, "text");
  const auto expires = begun.find("\"expires_at\":");
  ASSERT_NE(expires, std::string::npos);
  // 13 is the length of the searched key with its quotes and colon. stoull stops at the first
  // character that isn't a digit, so the rest of the JSON does no harm.
  const std::uint64_t expires_at = std::stoull(begun.substr(expires + 13));
  // The code lives 600 seconds, bracketed by clock readings on either side of the call. If the
  // clock read 1000 before and 1001 after, an expiry from 1600 to 1601 passes, so a second ticking
  // over mid-call doesn't fail the test.
  EXPECT_GE(expires_at, before + 600);
  EXPECT_LE(expires_at, proto::system_clock_new()->now_unix_secs() + 600);
  EXPECT_NE(begun.find(R"("qr":{"size":)"), std::string::npos);

  // This first call to adding() creates and registers the account, so it is in the directory
  // before any enrolment starts.
  const std::string user_id = adding().user_id;
  // The adding device's billing credential travels with the package.
  proto::BillingCredentials billing;
  billing.personal.emplace();
  // A non-zero fill gives the final comparison something that a default-constructed credential
  // wouldn't match.
  billing.personal->bytes.fill(0x5C);
  ASSERT_TRUE(api::with_account_store(adding(), [&](store::Store& s) -> api::KindResult<void> {
    if (!api::write_credentials_row(s, billing)) return std::unexpected(ErrorKind::StorageFailed);
    return {};
  }));
  // Sent without collecting the answer, because enrol below occupies this thread and both ends
  // have to be active at once. The answer is picked up afterwards by polling.
  world_->send("onboarding_join_wait", "{}");
  auto added = enrol(text);
  ASSERT_TRUE(added) << proto::error_code(added.error());
  std::optional<std::string> joined;
  ASSERT_TRUE(vantrel::testing::eventually(
      [&] {
        // Stored in the outer variable because polling stops at the first value, and the checks
        // below need that same answer.
        joined = world_->answer();
        return joined.has_value();
      },
      60s));
  // The user id is the adding account's, which shows that the device joined that account and
  // didn't make a new one. The protection and lock time come from the begin request.
  ASSERT_TRUE(
      joined->starts_with(R"(ok:{"userId":")" + user_id +
                          R"(","keyProtection":"passphrase","autoLockMinutes":15,"devices":[)"))
      << *joined;
  EXPECT_NE(joined->find(R"("this_device":true)"), std::string::npos);
  // The device the adding side enrolled is this one.
  const auto own = joined->find(R"("this_device":true)");
  // Searches backwards from the this_device flag, so it finds the start of the same list entry
  // even when another device is listed before it. This relies on device_id being the entry's first
  // field. The 14 skips that opening text, and the next 32 characters are compared as the id.
  const auto entry = joined->rfind(R"({"device_id":")", own);
  ASSERT_NE(entry, std::string::npos);
  EXPECT_EQ(joined->substr(entry + 14, 32), added->device_id);

  // The directory holds the new list and both devices' pre-keys.
  const auto held = directory_->account(user_id);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->device_list.version, 2u);
  EXPECT_EQ(held->prekeys.size(), 2u);
  EXPECT_EQ(world_->call("session_status"),
            R"(ok:{"accountExists":true,"unlocked":true,"keyProtection":"passphrase",)"
            R"("attemptsLeft":null,"deliveringWhileLocked":false})");
  EXPECT_TRUE(
      world_->call("onboarding_join_begin", kBegin).starts_with(err_reply("already_initialized")));
  // The joined device holds the handed-over credential in its own store.
  auto app = api::slot_current(world_->slot());
  ASSERT_TRUE(app);
  // The session is a parameter and not a capture, and block_on returns once the coroutine has
  // finished, so the reference to *app stays valid throughout.
  auto credentials = rt::block_on(
      world_->handle(),
      [](api::AppSession& session) -> rt::awaitable<std::optional<proto::BillingCredentials>> {
        auto guard = co_await api::with_app_session(session);
        if (!guard || !**guard) co_return std::nullopt;
        // The pointer is good while guard lives. The guard stays in this coroutine's frame across
        // the await, so the account is still held while the blocking store read uses it.
        api::Account* account = &***guard;
        auto read = co_await rt::spawn_blocking([account] {
          return api::with_account_store(
              *account, [](store::Store& s) -> api::KindResult<proto::BillingCredentials> {
                auto row = api::read_credentials_row(s);
                if (!row || !*row) return std::unexpected(ErrorKind::NotFound);
                return std::move(**row);
              });
        });
        if (!read) co_return std::nullopt;
        co_return std::move(*read);
      }(*app));
  // Each failing step above yields an empty optional, which compares unequal here, so a locked
  // session or a missing row fails the test too.
  EXPECT_EQ(credentials, std::optional(billing));
}

TEST_F(JoinCommandsTest, ValidationCancelAndAWaitWithNothingPending) {
  // Each of the two requests has one bad value and the rest as in kBegin, so the code in the
  // answer points at that value.
  EXPECT_TRUE(world_
                  ->call("onboarding_join_begin",
                         R"({"method":"password","secret":"short","autoLockMinutes":15})")
                  .starts_with(err_reply("weak_secret")));
  EXPECT_TRUE(
      world_
          ->call("onboarding_join_begin",
                 R"({"method":"password","secret":"correct horse battery","autoLockMinutes":7})")
          .starts_with(err_reply("invalid_setting")));
  // Cancelling with nothing pending still succeeds. The wait after it answers not_found, which
  // also shows that the two refused begins left no join behind.
  EXPECT_EQ(world_->call("onboarding_join_cancel"), "ok:null");
  EXPECT_TRUE(world_->call("onboarding_join_wait").starts_with(err_reply("not_found")));

  // A begun join cancelled: its endpoint closed, nothing pending any more.
  ASSERT_TRUE(world_->call("onboarding_join_begin", kBegin).starts_with("ok:"));
  EXPECT_EQ(world_->call("onboarding_join_cancel"), "ok:null");
  EXPECT_TRUE(world_->call("onboarding_join_wait").starts_with(err_reply("not_found")));
  // A cancelled join must leave no key file, or the folder could be taken for an account.
  EXPECT_FALSE(std::filesystem::exists(world_->account_dir() / "master.key"));
}

}  // namespace
}  // namespace vantrel::shell
