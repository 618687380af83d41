// The running session's authenticator view, the sensitive-action confirmations and the policy
// application after an unlock, over keyrings written by the keyring fixture.

#include "vantrel/api/app/session_security.hpp"

#include <gtest/gtest.h>

#include "keyring_fixture.hpp"
#include "vantrel/api/account/account_options.hpp"
#include "vantrel/api/account/account_rows.hpp"
#include "vantrel/api/session/session.hpp"

namespace vantrel::api {
namespace {

using proto::ErrorKind;

// Reports the platform authenticator as unsupported and security keys as supported, and both
// openers hand back null, so the code under test can ask for a device but never gets one.
class FixedAuthenticators final : public AuthenticatorPlatform {
 public:
  std::unique_ptr<platform::PlatformAuthenticator> open_platform() override {
    ++platform_asked;
    return nullptr;
  }
  std::unique_ptr<platform::SecurityKeyAuthenticator> open_security_key() override {
    return nullptr;
  }
  bool platform_supported() override { return false; }
  bool security_key_supported() override { return true; }
  // Raised only by open_platform, so a test can tell whether the view tried to open the platform
  // authenticator; the support queries leave it alone.
  int platform_asked = 0;
};

// Builds one session with a manual clock and an organisation state, then puts an AppSession on top
// for each account a test hands over.
class SecurityFixture : public testing::KeyringFixture {
 protected:
  void SetUp() override {
    KeyringFixture::SetUp();
    // The runtime comes first because the session is built from its handle.
    runtime_.emplace(rt::workers(1));
    // The session gets this same clock object, so advancing it in a test moves the time the
    // confirmations are measured against. It starts at 1,000,000 ms.
    clock_ = std::make_shared<proto::ManualClock>(1'000'000);
    session_ = std::make_shared<Session>(runtime_->handle(), new_change_channel());
    // policy() dereferences this cell without a check, so it has to exist before a test sets a
    // policy.
    session_->org_state = std::make_shared<OrgStateCell>();
    session_->clock = clock_;
    platforms_ = std::make_shared<FixedAuthenticators>();
  }
  void TearDown() override {
    // Released in the reverse order of construction: the app was built from the session and the
    // session from the runtime's handle.
    app_.reset();
    session_.reset();
    runtime_.reset();
    KeyringFixture::TearDown();
  }
  // Takes over the account and replaces app_. A reference returned by an earlier call must not be
  // used after the next one, since the fixture has dropped its handle to that AppSession.
  AppSession& app_with(Account account) {
    app_ = std::make_shared<AppSession>(std::move(account), session_,
                                        std::make_shared<SettingsService>(proto::AppSettings{}),
                                        platforms_, clock_->now_unix_millis());
    return *app_;
  }
  // Replaces the whole policy document, so every field but the lock type returns to its default.
  // The document lives in the session, so it stays in force when app_with swaps the app.
  void policy(proto::AppLockType type) {
    proto::PolicyDocument doc;
    doc.security.app_lock_type = type;
    std::lock_guard lock(session_->org_state->policy_mutex);
    session_->org_state->document = doc;
  }
  // Blocks the test thread until the awaitable has finished on the runtime, which lets the tests
  // check asynchronous calls in plain sequence.
  template <class T>
  T run(rt::awaitable<T> op) {
    return rt::block_on(runtime_->handle(), std::move(op));
  }
  // Writes the option straight into the account's settings. The failing ASSERT inside a helper
  // ends only the helper, not the test that called it.
  void set_confirm_flag(AppSession& app) {
    auto guard = app.account->lock_blocking();
    ASSERT_TRUE(settings_flag_put(**guard, true));
  }

  // Optional so that SetUp can create the runtime and TearDown can end it before the base fixture
  // is taken down.
  std::optional<rt::Runtime> runtime_;
  std::shared_ptr<proto::ManualClock> clock_;
  SessionHandle session_;
  std::shared_ptr<FixedAuthenticators> platforms_;
  AppSessionHandle app_;
};

class AuthenticatorsViewTest : public SecurityFixture {};

TEST_F(AuthenticatorsViewTest, ComplianceAndPolicyApplication) {
  auto account = open_copy();
  // Three kinds of slot, of which a security-key-only policy allows just the last.
  craft(account, {secret_slot(), platform_slot(), security_key_slot(1)});
  auto& app = app_with(std::move(account));
  policy(proto::AppLockType::SecurityKeyOnly);
  auto view = run(authenticators_view(app));
  ASSERT_TRUE(view) << proto::error_code(view.error());
  // The secret slot is not counted as an authenticator; it shows up in secret_unlocks instead, so
  // three slots give two entries.
  EXPECT_EQ(view->authenticators.size(), 2u);
  EXPECT_TRUE(view->secret_unlocks);
  EXPECT_FALSE(view->compliant);
  EXPECT_FALSE(view->platform_available);
  EXPECT_EQ(platforms_->platform_asked, 0);  // not asked under security_key_only
  EXPECT_TRUE(view->security_key_supported);
  EXPECT_EQ(view->policy_requires, std::optional<std::string>("security_key_only"));
  EXPECT_FALSE(view->require_confirmation);

  // The master key copy is held: the excluded slots go and the view is compliant.
  run(unlock_policy_apply(app));
  // Of the three slots the secret and the platform one have been removed, leaving the single
  // security key.
  auto after = run(authenticators_view(app));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->authenticators.size(), 1u);
  EXPECT_FALSE(after->secret_unlocks);
  EXPECT_TRUE(after->compliant);

  // Locked: not_initialized.
  app.account->lock_blocking()->reset();
  // Resetting the optional behind the lock takes the account out of the app, which is what the
  // view reports as locked.
  auto locked = run(authenticators_view(app));
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error(), ErrorKind::NotInitialized);
}

TEST_F(AuthenticatorsViewTest, SecretOnlyAndLegacyFiles) {
  auto account = open_copy();
  craft(account, {secret_slot()});
  auto& app = app_with(std::move(account));
  // This policy admits a platform authenticator, so the view does ask for one, unlike under the
  // security-key-only policy. The null answer is not an error.
  policy(proto::AppLockType::PlatformOrSecurityKey);
  auto view = run(authenticators_view(app));
  ASSERT_TRUE(view);
  EXPECT_FALSE(view->compliant);
  EXPECT_EQ(platforms_->platform_asked, 1);
  run(unlock_policy_apply(app));  // nothing allowed: nothing removed
  // Kind 0 is the secret slot. Removing it would have left the keyring with no slot at all.
  EXPECT_EQ(kinds_of(on_disk(**app.account->lock_blocking())), std::vector<std::size_t>{0});

  // An older-format master.key: no entries, secret unlocks, no confirmation.
  auto legacy = open_copy("legacy");
  auto& old = app_with(std::move(legacy));
  // Set again because the session still carries the stricter policy from the first half of the
  // test.
  policy(proto::AppLockType::Any);
  auto old_view = run(authenticators_view(old));
  ASSERT_TRUE(old_view);
  EXPECT_TRUE(old_view->authenticators.empty());
  EXPECT_TRUE(old_view->secret_unlocks);
  EXPECT_FALSE(old_view->require_confirmation);
  EXPECT_TRUE(old_view->compliant);
}

class SensitiveConfirmationSessionTest : public SecurityFixture {};

TEST_F(SensitiveConfirmationSessionTest, OneConfirmationOneStep) {
  // The option on without an authenticator cannot be set; without it nothing is needed.
  auto plain = open_copy("plain");
  auto& unconfirmed = app_with(std::move(plain));
  // This copy never had the flag written, so no confirmation is needed and the delete goes through
  // with none recorded.
  EXPECT_FALSE(run(confirmation_needed(unconfirmed)).value());
  EXPECT_TRUE(run(ensure_confirmed(unconfirmed, SensitiveAction::DeleteAccount)));

  auto account = open_copy();
  craft(account, {secret_slot(), security_key_slot(1)});
  auto& app = app_with(std::move(account));
  set_confirm_flag(app);
  EXPECT_TRUE(run(confirmation_needed(app)).value());
  auto missing = run(ensure_confirmed(app, SensitiveAction::DeleteAccount));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ErrorKind::ConfirmationRequired);

  // A confirmation covers one action and one attempt. Asking for ChangeUnlock fails and also uses
  // up the DeleteAccount confirmation, so the matching request after it fails too.
  record_confirmation(app, SensitiveAction::DeleteAccount);
  EXPECT_FALSE(run(ensure_confirmed(app, SensitiveAction::ChangeUnlock)));
  EXPECT_FALSE(run(ensure_confirmed(app, SensitiveAction::DeleteAccount)));  // gone too

  record_confirmation(app, SensitiveAction::ExportBackup);
  // The limit is inclusive: recorded at 1,000,000 and used at 1,120,000, exactly 120,000 ms later,
  // the confirmation still counts. The second request fails because the first consumed it.
  clock_->advance_millis(120'000);
  EXPECT_TRUE(run(ensure_confirmed(app, SensitiveAction::ExportBackup)));
  EXPECT_FALSE(run(ensure_confirmed(app, SensitiveAction::ExportBackup)));
  record_confirmation(app, SensitiveAction::ExportBackup);
  // Recorded at 1,120,000 and used at 1,240,001, one millisecond past the limit. No use came
  // between, so age alone refuses it.
  clock_->advance_millis(120'001);
  EXPECT_FALSE(run(ensure_confirmed(app, SensitiveAction::ExportBackup)));

  app.account->lock_blocking()->reset();
  auto locked = run(confirmation_needed(app));
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error(), ErrorKind::NotInitialized);
}

class AccountOptionRowsRenameTest : public testing::KeyringFixture {};

TEST_F(AccountOptionRowsRenameTest, RenamesAnAuthenticatorSlot) {
  auto account = open_copy();
  const auto file = craft(account, {secret_slot(), security_key_slot(1)});
  static constexpr char kHexDigits[] = "0123456789abcdef";
  std::string id;
  // Writes each id byte as two lower-case hex digits, high half first, so 0xA7 becomes "a7". This
  // is the form the rename call takes.
  for (auto b : file.slots[1].id) {
    id.push_back(kHexDigits[b >> 4]);
    id.push_back(kHexDigits[b & 0x0F]);
  }
  struct Case {
    std::string id;
    std::string name;
    ErrorKind kind;
  };
  // The first id has the right length but ends in two characters that are not hex, the second is
  // well formed but matches no slot, and the third is real with a name one character over the
  // limit of 40.
  for (const auto& c : std::vector<Case>{{"00000000000000zz", "desk key", ErrorKind::NotFound},
                                         {"0000000000000000", "desk key", ErrorKind::NotFound},
                                         {id, std::string(41, 'n'), ErrorKind::InvalidName}}) {
    auto r = authenticator_rename_slot(account, c.id, c.name);
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error(), c.kind) << c.id;
  }
  // Surrounding spaces are trimmed before the name is stored, while the space inside it stays.
  ASSERT_TRUE(authenticator_rename_slot(account, id, "  desk key  "));
  EXPECT_EQ(on_disk(account).slots[1].name, "desk key");
  // The id and the new name are both valid here, so the missing slot set key is the sole cause of
  // the refusal, and the name on disk must not change.
  account.slot_set_key.reset();
  auto locked = authenticator_rename_slot(account, id, "other");
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error(), ErrorKind::ConfirmationRequired);
  EXPECT_EQ(on_disk(account).slots[1].name, "desk key");
}

}  // namespace
}  // namespace vantrel::api
