/*
 * Checks the stored unlock settings from the first write to the view shown to the user, and the
 * onboarding step that writes them. On a chip account the record holds a salt and verifier that
 * decide a check; on a passphrase account both stay empty and master.key decides. The cases share
 * one pattern: install an account, change its settings row, then load the row or check a secret
 * against it. The auto-lock delay can be changed alone once a record exists. Onboarding validates
 * its input, installs, then writes the record, and a failure in that last step removes the
 * installation.
 */
#include "vantrel/api/account/unlock_settings.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "unlock_row_fixture.hpp"
#include "vantrel/api/account/account_jobs.hpp"
#include "vantrel/api/account/account_rows.hpp"
#include "vantrel/api/account/install.hpp"
#include "vantrel/api/account/keyring.hpp"
#include "vantrel/api/account/unlock.hpp"
#include "vantrel/testing/account_fixture.hpp"
#include "vantrel/testing/alloc_probe.hpp"
#include "vantrel/testing/store_faults.hpp"
#include "vantrel/testing/testdata.hpp"

namespace vantrel::api {
namespace {

using proto::ErrorKind;
using proto::LockMethod;

// Installs the passphrase accounts and is later the text that the check must accept.
constexpr std::string_view kSettingsPass = "onboarding-passphrase";

class UnlockSettingsTest : public testing::AccountFixture {
 protected:
  Account passphrase_account(std::string_view name = "acct") {
    auto pending = confirmed_pending(name, "alice", kSettingsPass);
    auto account = install_new_account(pending);
    // A gtest ASSERT returns void, so it cannot be used in a helper that returns a value; throwing
    // fails the test instead.
    if (!account) throw std::runtime_error("install failed");
    return std::move(*account);
  }
};

// The secret and minute rules of the stored record on a chip account, then the checks against
// it: the verifier decides and master.key is never needed.
TEST_F(UnlockSettingsTest, ChipAccountRulesAndChecks) {
  VANTREL_SWTPM(tpm);
  use_tpm(tpm);
  auto pending = confirmed_pending("acct", "carol");
  auto account = install_new_account(pending);
  ASSERT_TRUE(account) << proto::error_code(account.error());
  ASSERT_TRUE(account_key_on_chip(*account));

  // Eight two-byte UTF-8 sequences, so the character count (8) and the byte count (16) differ.
  const std::string eight_in_sixteen =
      "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9";
  struct Case {
    const char* what;
    LockMethod method;
    std::optional<std::string> secret;
    std::uint16_t minutes;
    // Empty means that the settings are accepted.
    std::optional<ErrorKind> refused;
  };
  // Each refused row breaks one rule: the minutes rows carry a valid six-digit PIN, so the delay
  // alone is at fault. The accepted rows come last because the checks after the loop use the
  // record that the final row leaves. 45 minutes is refused here, where no policy names that
  // value.
  const std::vector<Case> cases = {
      {"pin of 5", LockMethod::Pin, "12345", 5, ErrorKind::WeakSecret},
      {"pin of 13", LockMethod::Pin, "1234567890123", 5, ErrorKind::WeakSecret},
      {"pin with a letter", LockMethod::Pin, "12345a", 5, ErrorKind::WeakSecret},
      {"no secret", LockMethod::Pin, std::nullopt, 5, ErrorKind::WeakSecret},
      {"password of 1,025 bytes", LockMethod::Password, std::string(1025, 'x'), 5,
       ErrorKind::WeakSecret},
      {"eight spaces", LockMethod::Password, std::string(8, ' '), 5, ErrorKind::WeakSecret},
      {"minutes 0", LockMethod::Pin, "123456", 0, ErrorKind::InvalidSetting},
      {"minutes 2", LockMethod::Pin, "123456", 2, ErrorKind::InvalidSetting},
      {"minutes 45", LockMethod::Pin, "123456", 45, ErrorKind::InvalidSetting},
      {"password of 8 characters in 16 bytes", LockMethod::Password, eight_in_sixteen, 30,
       std::nullopt},
      {"pin of 12", LockMethod::Pin, "123456789012", 15, std::nullopt},
  };
  for (const auto& c : cases) {
    // A refused call must leave the row as it was, so the bytes are taken before the call and
    // compared afterwards.
    const auto before = unlock_row_fixture::stored_unlock_row(*account);
    // Built by hand because the case owns a string while the call takes a view; the view stays
    // valid as long as the case does.
    std::optional<std::string_view> secret;
    if (c.secret) secret = *c.secret;
    auto r = set_unlock_secret(*account, c.method, secret, c.minutes);
    if (c.refused) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), *c.refused) << c.what;
      EXPECT_EQ(unlock_row_fixture::stored_unlock_row(*account), before) << c.what;
    } else {
      ASSERT_TRUE(r) << c.what << ": " << proto::error_code(r.error());
      auto loaded = load_unlock_settings(*account);
      ASSERT_TRUE(loaded && loaded->has_value()) << c.what;
      EXPECT_EQ((*loaded)->method, c.method) << c.what;
      EXPECT_EQ((*loaded)->auto_lock_minutes, c.minutes) << c.what;
      // The sizes are the same for a PIN and a password, since neither field holds the secret
      // itself.
      EXPECT_EQ((*loaded)->salt.size(), 16u) << c.what;
      EXPECT_EQ((*loaded)->verifier.size(), 32u) << c.what;
    }
  }

  // The last accepted record is the 12-digit PIN. With master.key gone the check still decides.
  auto plan = unlock_requirements(*account);
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->key_on_chip);
  ASSERT_TRUE(plan->settings);
  std::filesystem::remove(dir() / "master.key");
  rt::Runtime runtime{rt::workers(1)};
  // block_on waits for the job to finish, so the result can be tested like that of a plain call.
  const auto job = [&](std::string_view s) {
    return rt::block_on(runtime.handle(),
                        check_unlock_secret_job(*plan, crypto::SecretBytes(s.begin(), s.end())));
  };
  EXPECT_TRUE(job("123456789012"));
  // Differs from the stored PIN in the last digit alone.
  auto wrong = job("123456789013");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), ErrorKind::UnlockFailed);

  // Nothing stored and master.key unreadable: there is nothing to accept the secret against.
  UnlockRequirements empty_plan{dir(), std::nullopt, true, false};
  auto none = rt::block_on(runtime.handle(),
                           check_unlock_secret_job(empty_plan, crypto::SecretBytes(8, 'x')));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), ErrorKind::UnlockFailed);
}

TEST_F(UnlockSettingsTest, PassphraseAccountUsesThePassphrase) {
  auto account = passphrase_account();
  EXPECT_FALSE(account_key_on_chip(account));
  // Both calls are refused for bringing a secret of their own, whatever its quality:
  // "long-enough-pw" has 14 characters, more than the 12 that an account without a chip asks for.
  auto pin = set_unlock_secret(account, LockMethod::Pin, "123456", 15);
  ASSERT_FALSE(pin);
  EXPECT_EQ(pin.error(), ErrorKind::WeakSecret);
  auto with_secret = set_unlock_secret(account, LockMethod::Password, "long-enough-pw", 15);
  ASSERT_FALSE(with_secret);
  EXPECT_EQ(with_secret.error(), ErrorKind::WeakSecret);
  // Without a secret the call is accepted, and the record then holds the method and the delay,
  // with salt and verifier left empty.
  ASSERT_TRUE(set_unlock_secret(account, LockMethod::Password, std::nullopt, 15));
  auto loaded = load_unlock_settings(account);
  ASSERT_TRUE(loaded && loaded->has_value());
  EXPECT_TRUE((*loaded)->salt.empty());
  EXPECT_TRUE((*loaded)->verifier.empty());

  // The check goes to master.key: the passphrase passes, anything else does not.
  auto plan = unlock_requirements(account);
  ASSERT_TRUE(plan);
  EXPECT_FALSE(plan->key_on_chip);
  // A record is stored by now, but it has no verifier to decide with, so the plan leaves it out
  // and the check turns to master.key.
  EXPECT_FALSE(plan->settings);
  EXPECT_TRUE(check_unlock_secret_with(*plan, unlock_row_fixture::text_bytes(kSettingsPass)));
  auto wrong =
      check_unlock_secret_with(*plan, unlock_row_fixture::text_bytes("not-the-passphrase"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), ErrorKind::UnlockFailed);

  // The delay: checked against the policy, written into the record.
  struct Minutes {
    std::uint16_t minutes;
    std::optional<std::uint16_t> max;
    std::optional<ErrorKind> refused;
  };
  // 30 is a standard choice. 60 is one too but lies over the maximum of 30, so the policy refuses
  // it. 7 is no choice at all. 45 is accepted because the policy's own maximum counts as a choice.
  // These calls need the record stored above; without one they would answer NotInitialized.
  for (const auto& m : std::vector<Minutes>{{30, std::nullopt, std::nullopt},
                                            {60, 30, ErrorKind::PolicyRestricted},
                                            {7, std::nullopt, ErrorKind::InvalidSetting},
                                            {45, 45, std::nullopt}}) {
    auto r = set_auto_lock_minutes(account, m.minutes, m.max);
    if (m.refused) {
      ASSERT_FALSE(r) << m.minutes;
      EXPECT_EQ(r.error(), *m.refused) << m.minutes;
    } else {
      ASSERT_TRUE(r) << m.minutes;
      EXPECT_EQ(load_unlock_settings(account).value()->auto_lock_minutes, m.minutes);
    }
  }
}

TEST_F(UnlockSettingsTest, MalformedRowIsStorageFailed) {
  auto account = passphrase_account();
  // A new account has no row, and that is a successful load with an empty value, not an error.
  auto none = load_unlock_settings(account);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  // The delay lives inside the record, so there is nothing to change until a method has been set.
  auto minutes = set_auto_lock_minutes(account, 5, std::nullopt);
  ASSERT_FALSE(minutes);
  EXPECT_EQ(minutes.error(), ErrorKind::NotInitialized);
  // Two rows that the loader cannot accept, the second cut off after two bytes.
  for (const proto::Bytes& row :
       {proto::Bytes{0x02, 0x01, 0x05, 0x00, 0x00}, proto::Bytes{0x01, 0x01}}) {
    ASSERT_TRUE(with_account_store(account, [&](store::Store& s) -> KindResult<void> {
      auto existing = store::store_get_row(s, kSettingsTable, kUnlockSettingsRow);
      // The last argument says whether the row is already there: false in the first round, true in
      // the second, when the first bad row is replaced.
      EXPECT_TRUE(settings_put(s, row, existing && existing->has_value()));
      return {};
    }));
    auto loaded = load_unlock_settings(account);
    ASSERT_FALSE(loaded);
    // A damaged record must not load as an empty value, because that would look like an account
    // with no lock set.
    EXPECT_EQ(loaded.error(), ErrorKind::StorageFailed);
  }
}

// The record's operations read the secret where the caller keeps it, right or wrong: they make
// no copy of it on the heap (with secrets of 1,024 bytes the probe would see a block of that size;
// the test's own texts are made before it starts), so no copy can outlive them unwiped. The
// keyring's steps stay outside the probe: master.key's bytes and the chip's key blobs are blocks
// of that size too, wrapped, not secrets.
TEST_F(UnlockSettingsTest, SecretIsNeverCopiedRightOrWrong) {
  VANTREL_SWTPM(tpm);
  use_tpm(tpm);
  auto pending = confirmed_pending("acct", "erin");
  auto account = install_new_account(pending);
  ASSERT_TRUE(account) << proto::error_code(account.error());
  const std::string right(1024, 'r');
  const std::string wrong(1024, 'w');
  const std::string too_long(1025, 'x');
  // Makes a view of the caller's string, so the test's own calls allocate nothing for the probe to
  // count.
  const auto bytes = [](const std::string& s) { return unlock_row_fixture::text_bytes(s); };
  // The threshold equals the length of the right and wrong secrets, so a heap copy of either would
  // be counted. The strings have to exist before this line.
  testing::AllocProbe probe(1024);
  EXPECT_TRUE(validate_unlock_secret(LockMethod::Password, right, true));
  EXPECT_FALSE(validate_unlock_secret(LockMethod::Password, too_long, true));
  auto record = unlock_settings_with_secret(LockMethod::Password, bytes(right), 15);
  ASSERT_TRUE(record);
  ASSERT_TRUE(set_unlock_secret(*account, LockMethod::Password, right, 15));
  // The refused path is measured as well as the accepted one, since an early return could also
  // leave a copy behind.
  EXPECT_FALSE(set_unlock_secret(*account, LockMethod::Password, too_long, 15));
  auto matched = check_unlock_secret(*account, right);
  ASSERT_TRUE(matched);
  EXPECT_EQ(*matched, SecretCheck::Matches);
  auto refused = check_unlock_secret(*account, wrong);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ErrorKind::UnlockFailed);
  EXPECT_FALSE(change_lock(*account, LockMethod::Password, bytes(too_long), 30, std::nullopt,
                           LockMode::Any));
  // The first count is of large blocks allocated, the second of large blocks released without
  // being wiped.
  EXPECT_EQ(probe.large_allocated(), 0u);
  EXPECT_EQ(probe.large_released_dirty(), 0u);
}

TEST(LockSettingsViewTest, ChoicesAndChecksUnderThePolicy) {
  struct Case {
    std::uint16_t minutes;
    std::optional<std::uint16_t> max;
    std::optional<ErrorKind> refused;
  };
  // The choice is tested before the policy: with a maximum of 0, 7 is InvalidSetting because it is
  // no choice, while 1 is a choice and so gets as far as PolicyRestricted. 45 passes only where
  // the maximum is 45 too.
  const std::vector<Case> cases = {
      {0, std::nullopt, ErrorKind::InvalidSetting},
      {7, std::nullopt, ErrorKind::InvalidSetting},
      {45, std::nullopt, ErrorKind::InvalidSetting},
      {45, 45, std::nullopt},
      {60, std::nullopt, std::nullopt},
      {60, 30, ErrorKind::PolicyRestricted},
      {1, 0, ErrorKind::PolicyRestricted},
      {7, 0, ErrorKind::InvalidSetting},
  };
  for (const auto& c : cases) {
    auto r = check_auto_lock_minutes(c.minutes, c.max);
    EXPECT_EQ(r.has_value(), !c.refused) << c.minutes;
    // Reading error() on a result that holds a value is undefined, so a wrongly accepted case
    // stops at the expectation above.
    if (c.refused && !r) {
      EXPECT_EQ(r.error(), *c.refused) << c.minutes;
    }
  }
  // A policy that names authenticators makes a lock required without limiting the method to a
  // password.
  proto::SecuritySection keys_only;
  keys_only.app_lock_type = proto::AppLockType::PlatformOrSecurityKey;
  const auto v = ipc::lock_view(std::nullopt, 0, true, keys_only);
  EXPECT_TRUE(v.policy.required);
  EXPECT_FALSE(v.policy.password_only);
  proto::SecuritySection zero;
  // A maximum of 0 leaves nothing to choose, yet the effective delay is 1 minute: neither 0 nor
  // the stored 60.
  zero.max_auto_lock_minutes = 0;
  const auto z = ipc::lock_view(LockMethod::Password, 60, true, zero);
  EXPECT_TRUE(z.choices.empty());
  EXPECT_EQ(z.effective_minutes, 1);
}

TEST_F(UnlockSettingsTest, LockViewReadsTheStoredRecord) {
  auto account = passphrase_account();
  proto::SecuritySection policy;
  policy.max_auto_lock_minutes = 10;
  auto empty = account_lock_view(account, false, policy);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->method);
  // With no record the view starts from 15 minutes, and the policy's 10 then caps the effective
  // value.
  EXPECT_EQ(empty->auto_lock_minutes, 15);
  EXPECT_EQ(empty->effective_minutes, 10);
  EXPECT_TRUE(empty->compliant);
  // This call takes no policy, so 60 is stored. Under a maximum of 30 the view still reports the
  // stored 60, shows 30 as effective and drops 60 from the choices.
  ASSERT_TRUE(set_unlock_secret(account, LockMethod::Password, std::nullopt, 60));
  policy.max_auto_lock_minutes = 30;
  auto stored = account_lock_view(account, false, policy);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->method, LockMethod::Password);
  EXPECT_EQ(stored->auto_lock_minutes, 60);
  EXPECT_EQ(stored->effective_minutes, 30);
  EXPECT_EQ(stored->choices, (std::vector<std::uint16_t>{1, 5, 15, 30}));
}

// The onboarding's checks come before anything is written; a lock step that fails after the
// installation takes the new directory with it.
class InstallAccountJobTest : public testing::AccountFixture {};

TEST_F(InstallAccountJobTest, ValidatesFirst) {
  struct Case {
    const char* what;
    LockMethod method;
    std::string secret;
    std::uint16_t minutes;
    bool chip;
    ErrorKind kind;
  };
  // The minutes rows carry a one-character secret that would be refused as well, so their
  // InvalidSetting shows that the delay is checked before the secret. The other rows have a valid
  // delay.
  const std::vector<Case> cases = {
      {"minutes 0", LockMethod::Password, "x", 0, false, ErrorKind::InvalidSetting},
      {"minutes 10", LockMethod::Password, "x", 10, false, ErrorKind::InvalidSetting},
      {"minutes 120", LockMethod::Password, "x", 120, false, ErrorKind::InvalidSetting},
      {"pin without a chip", LockMethod::Pin, "123456", 5, false, ErrorKind::WeakSecret},
      {"11 characters without a chip", LockMethod::Password, "abcdefghijk", 5, false,
       ErrorKind::WeakSecret},
      {"1,025 bytes", LockMethod::Password, std::string(1025, 'p'), 5, false,
       ErrorKind::WeakSecret},
      {"twelve spaces", LockMethod::Password, std::string(12, ' '), 5, false,
       ErrorKind::WeakSecret},
  };
  rt::Runtime runtime{rt::workers(1)};
  for (const auto& c : cases) {
    // A new pending account for each case, held by a shared pointer because the job takes a share
    // in it.
    auto pending = std::make_shared<PendingAccount>(confirmed_pending("acct", "alice"));
    InstallLock lock{c.method, crypto::SecretBytes(c.secret.begin(), c.secret.end()), c.minutes,
                     c.chip};
    auto r = rt::block_on(runtime.handle(), install_account_job(pending, std::move(lock)));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().code, proto::error_code(c.kind)) << c.what;
    // No master.key means that the refusal came before the installation wrote its key.
    EXPECT_FALSE(std::filesystem::exists(dir() / "master.key")) << c.what;
    // Clears the directory so that the next round can prepare the same account name again.
    std::filesystem::remove_all(dir());
  }
  // The pure rules: a PIN with a chip, the password lengths on either side.
  EXPECT_TRUE(validate_unlock_secret(LockMethod::Pin, "123456", true));
  // Without a chip 12 characters are enough, where 11 were refused above; with a chip 8 will do.
  // 1,024 bytes is the upper bound, one below the refused 1,025.
  EXPECT_TRUE(validate_unlock_secret(LockMethod::Password, "abcdefghijkl", false));
  EXPECT_TRUE(validate_unlock_secret(LockMethod::Password, "abcdefgh", true));
  EXPECT_TRUE(validate_unlock_secret(LockMethod::Password, std::string(1024, 'p'), false));

  // A valid passphrase installs and the job answers the account.
  auto pending = std::make_shared<PendingAccount>(confirmed_pending("acct", "alice"));
  // Exactly 12 characters, the shortest passphrase accepted without a chip.
  const std::string pass = "twelve-chars";
  auto ok = rt::block_on(
      runtime.handle(),
      install_account_job(
          pending, InstallLock{LockMethod::Password, crypto::SecretBytes(pass.begin(), pass.end()),
                               15, false}));
  ASSERT_TRUE(ok) << ok.error().code;
  EXPECT_TRUE(ok->passphrase);
  // The job also wrote the settings row, so no separate call is needed to set the delay.
  EXPECT_EQ(load_unlock_settings(*ok).value()->auto_lock_minutes, 15);
}

TEST_F(InstallAccountJobTest, FailedLockStepErasesTheInstallation) {
  auto pending = confirmed_pending("acct", "alice");
  const std::string pass = "twelve-chars";
  InstallLock lock{LockMethod::Password, crypto::SecretBytes(pass.begin(), pass.end()), 5, false};
  // The hook gets the installed account before its settings row is written and makes the first
  // insert into that table fail, so the error falls after the installation and inside the lock
  // step.
  set_install_lock_hook([](Account& account) {
    (void)with_account_store(account, [](store::Store& s) -> KindResult<void> {
      testing::fail_nth_row_insert(s.connection, kSettingsTable, 1);
      return {};
    });
  });
  auto r = install_pending_account(pending, lock);
  // Cleared before the assertions: a failed ASSERT leaves the test at once, and the hook would
  // stay set for later cases. The repeat below needs it gone too.
  set_install_lock_hook({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, proto::error_code(ErrorKind::StorageFailed));
  EXPECT_FALSE(std::filesystem::exists(dir()));
  // Onboarding can be repeated: the same pending account installs now.
  auto again = install_pending_account(pending, lock);
  ASSERT_TRUE(again) << again.error().code;
}

}  // namespace
}  // namespace vantrel::api
