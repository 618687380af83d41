// The authenticator, confirmation and lock commands through the dispatcher, and the unlock with
// an authenticator, on a passphrase account whose machine has a software security key.

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "../onboarding/onboarding_fixture.hpp"
#include "vantrel/api/account/account_jobs.hpp"
#include "vantrel/api/account/install.hpp"
#include "vantrel/api/account/key_platform.hpp"
#include "vantrel/api/account/unlock_guard.hpp"
#include "vantrel/platform/tpm_chip.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/testing/account_fixture.hpp"
#include "vantrel/testing/soft_authenticator.hpp"
#include "vantrel/testing/swtpm.hpp"

namespace vantrel::shell::testing {
namespace {

// Drives the shell's commands as JSON text and compares the start of each answer, "ok:" or "err:"
// with a code. The fixture joins a software security key, a machine that hands it out, and an
// onboarding world that runs the commands. A test installs an account, unlocks it, and then
// enrols, confirms, locks or sets a policy; most commands need the unlocked session, and
// set_policy changes that session directly. Tests with a platform authenticator or a chip account
// call use_tpm before installing. Refusals are often checked twice, by the error code and by
// master.key keeping its bytes.
constexpr std::string_view kPass = "authenticator commands pass";

// The machine: the software key when it is plugged in; a platform authenticator only when a
// test gives one (`hello`).
class SoftKeyMachine final : public api::AuthenticatorPlatform {
 public:
  explicit SoftKeyMachine(::vantrel::testing::SoftAuthenticator& soft) : soft_(soft) {}
  // Counts the attempt even when there is nothing to open, so a test can prove that a command was
  // refused before it got this far.
  std::unique_ptr<platform::PlatformAuthenticator> open_platform() override {
    ++platform_opens;
    return hello ? hello() : nullptr;
  }
  std::unique_ptr<platform::SecurityKeyAuthenticator> open_security_key() override {
    ++key_opens;
    // Looked at on each opening, so a test can pull the key out or plug it in between two
    // commands.
    if (!soft_.plugged_in) return nullptr;
    return std::make_unique<platform::WebAuthnAuthenticator>(soft_.devices());
  }
  // Answers from whether `hello` is set, without opening anything, so platform_opens stays as it
  // was.
  bool platform_supported() override { return static_cast<bool>(hello); }
  bool security_key_supported() override { return soft_.plugged_in; }

  std::function<std::unique_ptr<platform::PlatformAuthenticator>()> hello;
  std::atomic<int> platform_opens{0};
  std::atomic<int> key_opens{0};

 private:
  ::vantrel::testing::SoftAuthenticator& soft_;
};

// Reads the whole file as raw bytes. Tests take it before and after a refused command and compare
// the two texts.
std::string file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class AuthWorld : public ::testing::Test {
 protected:
  // A passphrase account with its lock record (password, 15 minutes), installed as onboarding
  // does.
  void install_account(proto::LockMethod method = proto::LockMethod::Password,
                       std::string_view secret = kPass, bool chip = false) {
    // The words must be confirmed before the install. A failed ASSERT here leaves this helper and
    // not the calling test, which is why callers go on to assert the unlock.
    auto pending = api::create_account(world_.account_dir(), "alice", "http://127.0.0.1:9");
    ASSERT_TRUE(pending);
    ASSERT_TRUE(confirm_asked_words(*pending));
    api::InstallLock lock;
    lock.method = method;
    lock.secret = crypto::SecretBytes(secret.begin(), secret.end());
    lock.minutes = 15;
    lock.chip = chip;
    auto account = api::install_pending_account(*pending, lock);
    ASSERT_TRUE(account) << account.error().code;
  }
  // The secret goes into the JSON as it stands, so it must hold no quote or backslash.
  std::string unlock(std::string_view secret = kPass) {
    return world_.call("session_unlock", R"({"secret":")" + std::string(secret) + R"("})");
  }
  // The secure chip and the platform authenticator (answering yes) on the software TPM.
  void use_tpm(const ::vantrel::testing::Swtpm& tpm) {
    // Both key directories lie beside the account directory, not in it, and are separate, so the
    // chip's keys and the platform authenticator's keys do not mix.
    const auto keys = world_.account_dir().parent_path() / "chip-keys";
    const auto hello_keys = world_.account_dir().parent_path() / "hello-keys";
    std::filesystem::create_directories(keys);
    std::filesystem::create_directories(hello_keys);
    const std::string tcti = tpm.tcti();
    // One consent object is shared by every authenticator that `hello` opens, so a later opening
    // goes on with the same script instead of starting a new one.
    auto consent = std::make_shared<::vantrel::testing::ScriptedConsent>(
        std::vector<platform::HelloConsentAnswer>{platform::HelloConsentAnswer::Ok});
    // This setting belongs to the process, not to the fixture, and replaces the key platform in
    // use. Its second opener gives no authenticator, because these tests supply theirs through
    // machine_->hello.
    api::set_key_platform(
        {[tcti, keys]() -> std::unique_ptr<platform::SecureChip> {
           auto chip = platform::open_secure_chip_at(tcti, keys);
           if (!chip) return nullptr;
           return std::make_unique<platform::TpmChip>(std::move(*chip));
         },
         []() -> std::unique_ptr<platform::PlatformAuthenticator> { return nullptr; }});
    // The texts and the consent are captured by value: the function outlives this call and runs
    // when a command opens the authenticator.
    machine_->hello = [tcti, hello_keys,
                       consent]() -> std::unique_ptr<platform::PlatformAuthenticator> {
      return std::make_unique<platform::WindowsHelloAuthenticator>(tcti, hello_keys, consent);
    };
  }
  // The outcome events logged from now on.
  std::shared_ptr<rt::log::CaptureLayer> capture_log() {
    // Replaces the process's logging, so a test that calls this ends the capture with
    // rt::log::uninstall(). Events below Info are filtered out.
    auto layer = std::make_shared<rt::log::CaptureLayer>();
    rt::log::replace(rt::log::Filter::level(rt::log::Level::Info), {layer});
    return layer;
  }
  // Sends kPass as the secret, so it fits accounts installed with the default secret.
  std::string enrol_key(std::string_view name) {
    return world_.call(
        "auth_enroll_security_key",
        R"({"name":")" + std::string(name) + R"(","secret":")" + std::string(kPass) + R"("})");
  }
  std::string first_id() {
    const std::string view = world_.call("auth_view");
    const auto at = view.find(R"("id":")");
    if (at == std::string::npos) return {};
    // The marker "id":" is 6 characters long, so at + 6 is the first digit of the id and the 16
    // characters from there are the whole of it. With several authenticators this is the first one
    // listed.
    return view.substr(at + 6, 16);
  }
  void lock_now() {
    rt::block_on(world_.handle(), [](api::SessionSlot& slot) -> rt::awaitable<bool> {
      // The slot's command lock is held until the coroutine ends, so the session is not locked in
      // the middle of a command that holds the same lock.
      auto held = co_await slot.command_lock.lock();
      co_return co_await api::lock_session(slot);
    }(world_.slot()));
  }

  // The running session's organisation policy.
  void set_policy(const proto::SecuritySection& security) {
    // Needs an unlocked session: without one there is no organisation state to write to.
    auto app = world_.slot().current;
    ASSERT_NE(app, nullptr);
    proto::PolicyDocument doc;
    doc.security = security;
    std::lock_guard lock(app->session->org_state->policy_mutex);
    // Replaces the whole document, not just its security section. Calling set_policy({}) therefore
    // goes back to the defaults. The mutex is held for the write because the session's own code
    // may read the policy on another thread.
    app->session->org_state->document = doc;
  }

  ::vantrel::testing::SoftAuthenticator soft_;
  // The order of these members matters: the machine keeps a reference to soft_, and the world is
  // given the machine. Members are destroyed in reverse, so the world goes first and the key last.
  std::shared_ptr<SoftKeyMachine> machine_ = std::make_shared<SoftKeyMachine>(soft_);
  OnboardingWorld world_{"http://127.0.0.1:9", false, machine_};
};

// These empty classes give the tests their suite names; the fixture is the same for all of them.
class AuthCommands : public AuthWorld {};
class ConfirmCommands : public AuthWorld {};
class LockCommands : public AuthWorld {};
class SessionUnlockCommandsAuthenticator : public AuthWorld {};

TEST_F(AuthCommands, NothingWithoutAnAccountOrASession) {
  // The unlock screen's options need an account, not a session.
  const std::vector<std::string> commands = {"unlock_options", "auth_view", "lock_view"};
  for (const auto& command : commands) {
    SCOPED_TRACE(command);
    EXPECT_TRUE(world_.call(command).starts_with(R"(err:{"code":"not_initialized")"));
  }
  install_account();
  // The software key is plugged in here, yet the count is 0: security_keys counts what the account
  // has enrolled, not what the machine has.
  EXPECT_EQ(world_.call("unlock_options"),
            R"(ok:{"secret":true,"platform":false,"security_keys":0})");
  EXPECT_TRUE(world_.call("auth_view").starts_with(R"(err:{"code":"not_initialized")"));
  EXPECT_TRUE(world_.call("lock_set_auto_lock", R"({"minutes":5})")
                  .starts_with(R"(err:{"code":"not_initialized")"));
}

// One account goes through the whole life of a key, and each part builds on the one before: the id
// from the enrolment serves the renames, and the last rename leaves the key in place for the
// removal.
TEST_F(AuthCommands, EnrolRenameAndRemoveUnderTheConfirmationRule) {
  install_account();
  ASSERT_TRUE(unlock().starts_with(R"(ok:{"accountExists":true,"unlocked":true)"));
  const std::string empty = world_.call("auth_view");
  ASSERT_TRUE(empty.starts_with(R"(ok:{"authenticators":[])")) << empty;

  const std::string enrolled = enrol_key("blue key");
  ASSERT_TRUE(enrolled.starts_with("ok:")) << enrolled;
  EXPECT_NE(enrolled.find(R"("kind":"security_key","name":"blue key")"), std::string::npos)
      << enrolled;
  // The credential was really made on the key, not just listed by the account.
  EXPECT_EQ(soft_.credential_count(), 1u);
  const std::string id = first_id();
  ASSERT_EQ(id.size(), 16u);
  EXPECT_EQ(world_.call("unlock_options"),
            R"(ok:{"secret":true,"platform":false,"security_keys":1})");

  // Renames: the name's rules, and no confirmation.
  struct Rename {
    std::string name;
    std::string want;
  };
  // The limit is 40 characters after trimming: 41 are refused, while 2 spaces, 40 letters and 1
  // space (43 in all) pass. In the second name the doubled backslash leaves \t in the JSON, which
  // the parser turns into a real tab.
  const std::vector<Rename> renames = {
      {std::string(41, 'n'), R"(err:{"code":"invalid_name")"},
      {"tab\\there", R"(err:{"code":"invalid_name")"},
      {"  " + std::string(40, 'n') + " ", "ok:"},
  };
  for (const auto& r : renames) {
    SCOPED_TRACE(r.name);
    const std::string got =
        world_.call("auth_rename", R"({"id":")" + id + R"(","name":")" + r.name + R"("})");
    EXPECT_TRUE(got.starts_with(r.want)) << got;
  }
  // The quote right after the 40th letter shows that the name was stored without its outer spaces.
  EXPECT_NE(world_.call("auth_view").find(R"("name":")" + std::string(40, 'n') + "\""),
            std::string::npos);
  // Ids: 16 hexadecimal digits, either case.
  std::string upper_id = id;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (auto& c : upper_id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct IdCase {
    std::string id;
    std::string want;
  };
  // Lengths 4, 15 and 17 miss the required 16 on both sides; the "g" case has the right length but
  // a character that is not hexadecimal. Malformed ids get the same not_found as an id nobody has.
  const std::vector<IdCase> ids = {
      {"0123", R"(err:{"code":"not_found")"},
      {id.substr(0, 15), R"(err:{"code":"not_found")"},
      {id + "0", R"(err:{"code":"not_found")"},
      {"g" + id.substr(1), R"(err:{"code":"not_found")"},
      {upper_id, "ok:"},
  };
  for (const auto& c : ids) {
    SCOPED_TRACE(c.id);
    const std::string got = world_.call(
        "auth_rename", R"({"id":")" + c.id + R"(","name":")" + std::string(40, 'n') + R"("})");
    EXPECT_TRUE(got.starts_with(c.want)) << got;
  }

  // With the rule on, a removal needs a fresh confirmation for change_unlock.
  const std::string on = world_.call("auth_set_require_confirmation", R"({"on":true})");
  ASSERT_NE(on.find(R"("require_confirmation":true)"), std::string::npos) << on;
  // Taken after the rule is switched on, so the comparison covers the refused removal alone.
  const auto before = file_bytes(world_.account_dir() / "master.key");
  EXPECT_TRUE(world_.call("auth_remove", R"({"id":")" + id + R"("})")
                  .starts_with(R"(err:{"code":"confirmation_required")"));
  EXPECT_EQ(file_bytes(world_.account_dir() / "master.key"), before);
  // A confirmation for another action does not pass.
  ASSERT_EQ(world_.call("security_confirm", R"({"action":"export_backup","with":"security_key"})"),
            "ok:null");
  EXPECT_TRUE(world_.call("auth_remove", R"({"id":")" + id + R"("})")
                  .starts_with(R"(err:{"code":"confirmation_required")"));
  // Confirmed anew for the right action, directly before the removal that needs it.
  ASSERT_EQ(world_.call("security_confirm", R"({"action":"change_unlock","with":"security_key"})"),
            "ok:null");
  const std::string removed = world_.call("auth_remove", R"({"id":")" + id + R"("})");
  ASSERT_TRUE(removed.starts_with(R"(ok:{"authenticators":[])")) << removed;
  // The last authenticator gone: the rule is off.
  EXPECT_NE(removed.find(R"("require_confirmation":false)"), std::string::npos) << removed;
  EXPECT_EQ(world_.call("unlock_options"),
            R"(ok:{"secret":true,"platform":false,"security_keys":0})");
}

// Covers three ways an authenticator can be missing: none enrolled, none built into the machine,
// and a key that is not plugged in. All three answer with the same code.
TEST_F(AuthCommands, MissingAuthenticatorsAreRefusedBeforeAnyWrite) {
  install_account();
  ASSERT_TRUE(unlock().starts_with("ok:"));
  // The rule cannot be switched on without an authenticator.
  EXPECT_TRUE(world_.call("auth_set_require_confirmation", R"({"on":true})")
                  .starts_with(R"(err:{"code":"authenticator_unavailable")"));
  // No platform authenticator on this machine.
  EXPECT_TRUE(world_.call("auth_enroll_platform", R"({"secret":")" + std::string(kPass) + "\"}")
                  .starts_with(R"(err:{"code":"authenticator_unavailable")"));
  soft_.plugged_in = false;
  const auto before = file_bytes(world_.account_dir() / "master.key");
  EXPECT_TRUE(enrol_key("gone").starts_with(R"(err:{"code":"authenticator_unavailable")"));
  EXPECT_EQ(file_bytes(world_.account_dir() / "master.key"), before);
  // The refused enrolment left nothing on the key either.
  EXPECT_EQ(soft_.credential_count(), 0u);
}

// This machine has no platform authenticator, so a command that looked for one first would answer
// authenticator_unavailable. Getting policy_restricted shows that the policy is asked before the
// machine.
TEST_F(AuthCommands, PolicyRefusesThePlatformBeforeAnyPrompt) {
  install_account();
  ASSERT_TRUE(unlock().starts_with("ok:"));
  proto::SecuritySection security;
  security.app_lock_type = proto::AppLockType::SecurityKeyOnly;
  set_policy(security);
  // Taken after the unlock and the policy change, so openings made by those steps do not count.
  const int opens = machine_->platform_opens.load();
  EXPECT_TRUE(world_.call("auth_enroll_platform", R"({"secret":")" + std::string(kPass) + "\"}")
                  .starts_with(R"(err:{"code":"policy_restricted")"));
  EXPECT_EQ(machine_->platform_opens.load(), opens);
}

// The same removal is tried twice with only the policy changed in between, so the policy alone
// decides the outcome. The confirmation rule was not switched on, so no security_confirm is
// needed.
TEST_F(AuthCommands, TheOnlyKeyStaysUnderAKeyOnlyPolicy) {
  install_account();
  ASSERT_TRUE(unlock().starts_with("ok:"));
  ASSERT_TRUE(enrol_key("only").starts_with("ok:"));
  const std::string id = first_id();
  proto::SecuritySection security;
  security.app_lock_type = proto::AppLockType::SecurityKeyOnly;
  set_policy(security);
  // The secret slot does not count where the policy asks for a security key.
  const auto before = file_bytes(world_.account_dir() / "master.key");
  EXPECT_TRUE(world_.call("auth_remove", R"({"id":")" + id + R"("})")
                  .starts_with(R"(err:{"code":"policy_restricted")"));
  EXPECT_EQ(file_bytes(world_.account_dir() / "master.key"), before);
  // Without the policy the secret slot remains to unlock with: removed.
  set_policy({});
  EXPECT_TRUE(world_.call("auth_remove", R"({"id":")" + id + R"("})")
                  .starts_with(R"(ok:{"authenticators":[])"));
}

// The software key is plugged in, so the refusal for security_key comes from the account having no
// slot for it.
TEST_F(ConfirmCommands, AnAuthenticatorTheAccountLacksConfirmsNothing) {
  install_account();
  ASSERT_TRUE(unlock().starts_with("ok:"));
  // No security-key slot yet, and no platform authenticator at all.
  const std::vector<std::string> bodies = {
      R"({"action":"change_unlock","with":"security_key"})",
      R"({"action":"change_unlock","with":"platform"})",
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    EXPECT_TRUE(world_.call("security_confirm", body)
                    .starts_with(R"(err:{"code":"authenticator_unavailable")"));
  }
  // A refused confirmation must leave nothing pending that a later command could use up.
  EXPECT_FALSE(world_.slot().current->pending_confirmation.pending());
  // An unknown action is the glue's refusal.
  EXPECT_TRUE(
      world_.call("security_confirm", R"({"action":"fly","with":"platform"})").starts_with("err:"));
}

TEST_F(LockCommands, ViewDelayAndSecretChange) {
  install_account();
  ASSERT_TRUE(unlock().starts_with("ok:"));
  const std::string view = world_.call("lock_view");
  ASSERT_TRUE(view.starts_with(R"(ok:{"method":"password","auto_lock_minutes":15,)")) << view;

  struct Case {
    std::string minutes;
    std::string want;
  };
  // The accepted value comes last, so the checks after the loop see 5 and not the installed 15. A
  // delay of 45 is refused here, where no policy is set.
  const std::vector<Case> cases = {
      {"45", R"(err:{"code":"invalid_setting")"},
      {"0", R"(err:{"code":"invalid_setting")"},
      {"5", R"(ok:{"method":"password","auto_lock_minutes":5,"effective_minutes":5,)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.minutes);
    const std::string got = world_.call("lock_set_auto_lock", R"({"minutes":)" + c.minutes + "}");
    EXPECT_TRUE(got.starts_with(c.want)) << got;
  }
  // The running session uses the new delay at once.
  EXPECT_EQ(world_.slot().current->auto_lock_minutes.load(), 5);
  // The effective delay is the one after the policy has had its say; with no policy it equals the
  // chosen one.
  EXPECT_EQ(api::effective_auto_lock_minutes(*world_.slot().current), 5);

  // A passphrase account's secret is its passphrase: it is not changed here, nothing written.
  const auto before = file_bytes(world_.account_dir() / "master.key");
  // A PIN of five digits would be weak_secret on a chip account. The answer invalid_setting shows
  // that the kind of account is checked before the secret.
  EXPECT_TRUE(world_.call("lock_change", R"({"method":"pin","secret":"12345","minutes":5})")
                  .starts_with(R"(err:{"code":"invalid_setting")"));
  EXPECT_EQ(file_bytes(world_.account_dir() / "master.key"), before);
  EXPECT_TRUE(
      world_.call("lock_change", R"({"method":"pin","secret":"123456"})").starts_with("err:"));
}

TEST_F(LockCommands, DelayUnderAPolicyMaximum) {
  install_account();
  ASSERT_TRUE(unlock().starts_with("ok:"));
  proto::SecuritySection security;
  security.max_auto_lock_minutes = 45;
  set_policy(security);
  struct Case {
    std::string minutes;
    std::string want;
  };
  // The policy's maximum is itself allowed, even though 45 is refused without a policy: 45 passes
  // and 60 lies above it.
  const std::vector<Case> cases = {
      {"60", R"(err:{"code":"policy_restricted")"},
      {"45", R"(ok:{"method":"password","auto_lock_minutes":45,"effective_minutes":45,)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.minutes);
    const std::string got = world_.call("lock_set_auto_lock", R"({"minutes":)" + c.minutes + "}");
    EXPECT_TRUE(got.starts_with(c.want)) << got;
  }
  EXPECT_EQ(world_.slot().current->auto_lock_minutes.load(), 45);
  EXPECT_EQ(api::effective_auto_lock_minutes(*world_.slot().current), 45);
}

// Follows one account through a refused unlock, a real one, a repeated one and the return of a
// background session. The pointer in `first` tells whether the session was kept or built again.
TEST_F(SessionUnlockCommandsAuthenticator, SecurityKeyUnlocksAndAdopts) {
  install_account();
  ASSERT_TRUE(unlock().starts_with("ok:"));
  // Without a key slot the key opens nothing and nothing is counted.
  ASSERT_TRUE(api::write_unlock_guard(world_.account_dir(), proto::UnlockGuard{3, 0}));
  ASSERT_TRUE(enrol_key("blue").starts_with("ok:"));
  // The enrolment needed an unlocked session; the attempts below need a locked one, or they would
  // not have to open the account.
  lock_now();

  soft_.plugged_in = false;
  EXPECT_TRUE(world_.call("session_unlock_with", R"({"with":"security_key"})")
                  .starts_with(R"(err:{"code":"authenticator_unavailable")"));
  // The guard was written with a 3 before the enrolment, so a 0 here means that the count was
  // cleared on the way and that the refused attempt added nothing.
  EXPECT_EQ(api::read_unlock_guard(world_.account_dir()).failed_unlocks, 0);
  EXPECT_TRUE(world_.call("session_unlock_with", R"({"with":"platform"})")
                  .starts_with(R"(err:{"code":"authenticator_unavailable")"));
  EXPECT_EQ(api::read_unlock_guard(world_.account_dir()).failed_unlocks, 0);

  soft_.plugged_in = true;
  const std::string opened = world_.call("session_unlock_with", R"({"with":"security_key"})");
  EXPECT_TRUE(opened.starts_with(R"(ok:{"accountExists":true,"unlocked":true)")) << opened;
  auto first = world_.slot().current;
  ASSERT_NE(first, nullptr);
  // Again while unlocked: the same session.
  EXPECT_TRUE(world_.call("session_unlock_with", R"({"with":"security_key"})")
                  .starts_with(R"(ok:{"accountExists":true,"unlocked":true)"));
  EXPECT_EQ(world_.slot().current, first);

  // A background session is adopted: the same object becomes the unlocked one.
  api::set_deliver_while_locked(world_.slot(), true);
  const std::string locked = world_.call("session_lock");
  ASSERT_NE(locked.find(R"("unlocked":false)"), std::string::npos) << locked;
  ASSERT_NE(locked.find(R"("deliveringWhileLocked":true)"), std::string::npos) << locked;
  const std::string adopted = world_.call("session_unlock_with", R"({"with":"security_key"})");
  EXPECT_NE(adopted.find(R"("unlocked":true)"), std::string::npos) << adopted;
  EXPECT_NE(adopted.find(R"("deliveringWhileLocked":false)"), std::string::npos) << adopted;
  // An equal pointer means that the unlock took over the running session and did not start a
  // second one beside it.
  EXPECT_EQ(world_.slot().current, first);
}

// The reverse of a key-only account: the slot is for the platform, while a key is plugged in
// without one. use_tpm comes before the install and the enrolment, so that the enrolment finds an
// authenticator to open.
TEST_F(ConfirmCommands, OnlyAPlatformSlotConfirmsWithThePlatformAlone) {
  VANTREL_SWTPM(tpm);
  use_tpm(tpm);
  install_account();
  ASSERT_TRUE(unlock().starts_with("ok:"));
  const std::string enrolled =
      world_.call("auth_enroll_platform", R"({"secret":")" + std::string(kPass) + "\"}");
  ASSERT_NE(enrolled.find(R"("kind":"platform")"), std::string::npos) << enrolled;
  EXPECT_EQ(world_.call("unlock_options"),
            R"(ok:{"secret":true,"platform":true,"security_keys":0})");

  // Capturing starts after the enrolment, so the events counted below come from the two
  // confirmations.
  auto log = capture_log();
  // The software key is plugged in, but the account has no security-key slot.
  EXPECT_TRUE(world_.call("security_confirm", R"({"action":"change_unlock","with":"security_key"})")
                  .starts_with(R"(err:{"code":"authenticator_unavailable")"));
  EXPECT_FALSE(world_.slot().current->pending_confirmation.pending());
  EXPECT_EQ(world_.call("security_confirm", R"({"action":"change_unlock","with":"platform"})"),
            "ok:null");
  EXPECT_TRUE(world_.slot().current->pending_confirmation.pending());
  // The events are taken out before the capture is removed.
  const auto confirmed = log->named("sensitive_action_confirmed");
  rt::log::uninstall();
  // Both attempts are logged, the refused one first. The whole field list is compared, so an added
  // field, such as the action, would fail the test.
  ASSERT_EQ(confirmed.size(), 2u);
  const std::vector<std::pair<std::string, std::string>> failed = {{"ok", "false"}};
  const std::vector<std::pair<std::string, std::string>> passed = {{"ok", "true"}};
  EXPECT_EQ(confirmed[0].fields, failed);
  EXPECT_EQ(confirmed[1].fields, passed);

  // The platform authenticator unlocks the locked account.
  lock_now();
  const std::string opened = world_.call("session_unlock_with", R"({"with":"platform"})");
  EXPECT_TRUE(opened.starts_with(R"(ok:{"accountExists":true,"unlocked":true)")) << opened;
}

// With chip set, the account is installed with a PIN that can be changed later, unlike a
// passphrase account. The chip opener from use_tpm must be in place before the install.
TEST_F(LockCommands, ChipAccountChangesItsPin) {
  VANTREL_SWTPM(tpm);
  use_tpm(tpm);
  install_account(proto::LockMethod::Pin, "123456", true);
  const std::string opened = unlock("123456");
  ASSERT_NE(opened.find(R"("keyProtection":"hardware")"), std::string::npos) << opened;
  const std::string view = world_.call("lock_view");
  ASSERT_TRUE(view.starts_with(R"(ok:{"method":"pin","auto_lock_minutes":15,)")) << view;
  ASSERT_NE(view.find(R"("can_change_secret":true)"), std::string::npos) << view;

  // Refused secrets write nothing.
  struct Case {
    std::string body;
    std::string want;
  };
  // In order: five digits, a letter among the digits, a password of seven characters, eight
  // spaces, and a good PIN with a delay that is not offered. The last one shows that a bad delay
  // stops the change of the secret as well.
  const std::vector<Case> cases = {
      {R"({"method":"pin","secret":"12345","minutes":5})", R"(err:{"code":"weak_secret")"},
      {R"({"method":"pin","secret":"12345a","minutes":5})", R"(err:{"code":"weak_secret")"},
      {R"({"method":"password","secret":"seven77","minutes":5})", R"(err:{"code":"weak_secret")"},
      {R"({"method":"password","secret":"        ","minutes":5})", R"(err:{"code":"weak_secret")"},
      {R"({"method":"pin","secret":"654321","minutes":45})", R"(err:{"code":"invalid_setting")"},
  };
  // Read once before the loop, so every refusal is compared with the same starting bytes.
  const auto before = file_bytes(world_.account_dir() / "master.key");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const std::string got = world_.call("lock_change", c.body);
    EXPECT_TRUE(got.starts_with(c.want)) << got;
    EXPECT_EQ(file_bytes(world_.account_dir() / "master.key"), before);
  }
  // The method and the delay are shown by lock_view, so this covers settings that the comparison
  // of master.key would not reveal.
  EXPECT_EQ(world_.call("lock_view"), view);

  const std::string changed =
      world_.call("lock_change", R"({"method":"pin","secret":"654321","minutes":5})");
  ASSERT_TRUE(changed.starts_with(R"(ok:{"method":"pin","auto_lock_minutes":5,)")) << changed;
  // The running session takes the new delay without being locked and opened again.
  EXPECT_EQ(world_.slot().current->auto_lock_minutes.load(), 5);

  // The chip's master.key has no unlock slots: the PIN lives in the lock record, and only the new
  // one opens the account.
  lock_now();
  EXPECT_TRUE(unlock("123456").starts_with(R"(err:{"code":"unlock_failed")"));
  EXPECT_TRUE(unlock("654321").starts_with(R"(ok:{"accountExists":true,"unlocked":true)"));
  // This session was opened after the lock, so the 5 comes from what lock_change saved, not from
  // the earlier session's memory.
  EXPECT_EQ(world_.slot().current->auto_lock_minutes.load(), 5);
}

class SessionStatusCommandsTray : public AuthWorld {};

// Runs the tray's lock task twice, first with no session and then with an unlocked one, and
// expects one window event and one log entry in total.
TEST_F(SessionStatusCommandsTray, LockNowLocksAndTellsTheWindowsOnce) {
  std::vector<std::pair<std::string, std::string>> events;
  // The sink may be called on the runtime's thread, so the list is filled under a mutex. The test
  // reads it after block_on has returned.
  std::mutex m;
  EventSink sink = [&](std::string_view name, std::string payload) {
    std::lock_guard lock(m);
    events.emplace_back(std::string(name), std::move(payload));
  };
  auto log = capture_log();
  // Nothing runs: nothing to tell or log.
  rt::block_on(world_.handle(), tray_lock_task(&world_.onboarding(), world_.slot(), sink));
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(log->named("locked_from_tray").empty());

  install_account();
  ASSERT_TRUE(unlock().starts_with("ok:"));
  // With delivery off, locking ends the session altogether, so both the current session and the
  // background session must be gone.
  api::set_deliver_while_locked(world_.slot(), false);
  rt::block_on(world_.handle(), tray_lock_task(&world_.onboarding(), world_.slot(), sink));
  EXPECT_EQ(world_.slot().current, nullptr);
  EXPECT_FALSE(api::has_background_session(world_.slot()));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "session_locked");
  // The payload gives the cause as "idle"; it is the log event locked_from_tray that names the
  // tray as the source.
  EXPECT_EQ(events[0].second, R"({"kind":"locked","cause":"idle"})");
  // The capture has run since before the first call, so a count of 1 also confirms that the call
  // without a session logged nothing.
  EXPECT_EQ(log->named("locked_from_tray").size(), 1u);
  rt::log::uninstall();
}

}  // namespace
}  // namespace vantrel::shell::testing
