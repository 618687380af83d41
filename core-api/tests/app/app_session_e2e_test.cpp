// The lock change in vantrel-account-host killed with SIGKILL by its PID at each pause point
// between its writes (after master.key was rewritten, after the settings row): the next unlock in
// this process keeps the file the row agrees with (the old secret's after the first, the new
// one's after the second), and a second lock change succeeds and leaves only its own secret; an
// authenticator removed in between stays removed when the old file comes back.

#include <gtest/gtest.h>

#include "../account/unlock_row_fixture.hpp"
#include "vantrel/api/account/account_jobs.hpp"
#include "vantrel/api/account/authenticators.hpp"
#include "vantrel/api/account/install.hpp"
#include "vantrel/api/account/keyring.hpp"
#include "vantrel/api/account/unlock.hpp"
#include "vantrel/api/account/unlock_settings.hpp"
#include "vantrel/testing/account_fixture.hpp"
#include "vantrel/testing/beside_test.hpp"
#include "vantrel/testing/child_process.hpp"
#include "vantrel/testing/soft_authenticator.hpp"
#include "vantrel/testing/testdata.hpp"

namespace vantrel::api {
namespace {

using namespace std::chrono_literals;
using proto::ErrorKind;
using proto::LockMethod;
using unlock_row_fixture::text_bytes;

constexpr std::string_view kE2eOldPin = "123456";
constexpr std::string_view kE2eKilledPassword = "killed-change-1";
constexpr std::string_view kE2eLastPassword = "second-change-22";

class AppSessionE2e : public testing::AccountFixture {};

TEST_F(AppSessionE2e, LockChangeKilledBetweenItsWritesLeavesAnAgreeingPair) {
  VANTREL_SWTPM(tpm);
  use_tpm(tpm);
  struct Case {
    const char* pause;
    std::string_view opens;    // the secret the row agrees with: it opens the account
    std::string_view refused;  // the other one
    LockMethod row_method;     // the method the row holds after the kill
  };
  const Case cases[] = {
      {"master_key_written", kE2eOldPin, kE2eKilledPassword, LockMethod::Pin},
      {"row_written", kE2eKilledPassword, kE2eOldPin, LockMethod::Password},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pause);
    const std::string name = "acct" + std::to_string(n++);
    {
      auto pending = confirmed_pending(name, "lena");
      auto installed = install_new_account(pending);
      ASSERT_TRUE(installed) << proto::error_code(installed.error());
      ASSERT_TRUE(set_unlock_secret(*installed, LockMethod::Pin, std::string(kE2eOldPin), 5));
      ASSERT_TRUE(ensure_unlock_keyring(*installed, text_bytes(kE2eOldPin)));
    }

    testing::ChildProcess host;
    ASSERT_TRUE(host.start({vantrel::testing::beside_test(VANTREL_ACCOUNT_HOST)}));
    const auto ask = [&](const std::string& line) { return host.ask(line, 60s); };
    ASSERT_EQ(ask("chip " + tpm.tcti() + " " + chip_keys().string()), "ok");
    ASSERT_EQ(ask(std::string("pause ") + c.pause), "ok");
    ASSERT_EQ(ask("lock-change " + dir(name).string() + " " + std::string(kE2eOldPin) + " " +
                  std::string(kE2eKilledPassword)),
              std::string("paused ") + c.pause);
    host.kill();
    ASSERT_FALSE(host.running());

    // The change left the old file beside the new one; the secret the row does not confirm is
    // refused and changes nothing, the one it confirms opens and settles the pair.
    EXPECT_TRUE(std::filesystem::exists(dir(name) / kLockChangeBackupName));
    auto other = unlock_with_secret(dir(name), text_bytes(c.refused));
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), ErrorKind::UnlockFailed);
    EXPECT_TRUE(std::filesystem::exists(dir(name) / kLockChangeBackupName));
    auto opened = unlock_with_secret(dir(name), text_bytes(c.opens));
    ASSERT_TRUE(opened) << proto::error_code(opened.error());
    EXPECT_FALSE(std::filesystem::exists(dir(name) / kLockChangeBackupName));
    auto stored = load_unlock_settings(*opened);
    ASSERT_TRUE(stored && stored->has_value());
    EXPECT_EQ((*stored)->method, c.row_method);

    // A second change goes through and leaves its own secret only.
    auto holder = std::make_shared<AccountHolder>(std::optional<Account>(std::move(*opened)));
    {
      rt::Runtime runtime{rt::workers(1)};
      auto changed = rt::block_on(
          runtime.handle(),
          lock_change_job(holder,
                          crypto::SecretBytes(kE2eLastPassword.begin(), kE2eLastPassword.end()),
                          LockMethod::Password, 15, std::nullopt, LockMode::Any));
      ASSERT_TRUE(changed) << proto::error_code(changed.error());
    }
    holder.reset();
    for (auto refused : {kE2eOldPin, kE2eKilledPassword}) {
      auto r = unlock_with_secret(dir(name), text_bytes(refused));
      ASSERT_FALSE(r) << refused;
      EXPECT_EQ(r.error(), ErrorKind::UnlockFailed) << refused;
    }
    auto last = unlock_with_secret(dir(name), text_bytes(kE2eLastPassword));
    ASSERT_TRUE(last) << proto::error_code(last.error());
    auto row = load_unlock_settings(*last);
    ASSERT_TRUE(row && row->has_value());
    EXPECT_EQ((*row)->method, LockMethod::Password);
    EXPECT_EQ((*row)->auto_lock_minutes, 15);
  }
}

// A change cut short after master.key was written, then an unlock with a security key (which
// cannot tell which secret the row holds, so both files stay), and that key removed: the old
// secret still opens the account and settles the pair, and the removed key stays removed.
TEST_F(AppSessionE2e, AKeyRemovedAfterACutShortChangeStaysRemovedWhenTheOldFileComesBack) {
  VANTREL_SWTPM(tpm);
  use_tpm(tpm);
  const std::string name = "keyed";
  testing::SoftAuthenticator soft;
  auto key = soft.authenticator();
  {
    auto pending = confirmed_pending(name, "lena");
    auto installed = install_new_account(pending);
    ASSERT_TRUE(installed) << proto::error_code(installed.error());
    ASSERT_TRUE(set_unlock_secret(*installed, LockMethod::Pin, std::string(kE2eOldPin), 5));
    ASSERT_TRUE(ensure_unlock_keyring(*installed, text_bytes(kE2eOldPin)));
    ASSERT_TRUE(enrol_security_key(*installed, key, "blue", std::nullopt, LockMode::Any));
  }
  {
    testing::ChildProcess host;
    ASSERT_TRUE(host.start({vantrel::testing::beside_test(VANTREL_ACCOUNT_HOST)}));
    const auto ask = [&](const std::string& line) { return host.ask(line, 60s); };
    ASSERT_EQ(ask("chip " + tpm.tcti() + " " + chip_keys().string()), "ok");
    ASSERT_EQ(ask("pause master_key_written"), "ok");
    ASSERT_EQ(ask("lock-change " + dir(name).string() + " " + std::string(kE2eOldPin) + " " +
                  std::string(kE2eKilledPassword)),
              "paused master_key_written");
    host.kill();
  }
  {
    auto by_key = unlock_with_method(dir(name), UnlockMethod::security_key(key));
    ASSERT_TRUE(by_key) << proto::error_code(by_key.error());
    EXPECT_TRUE(std::filesystem::exists(dir(name) / kLockChangeBackupName));
    auto listed = list_unlock_slots(*by_key);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->authenticators.size(), 1u);
    ASSERT_TRUE(
        remove_authenticator(*by_key, listed->authenticators[0].id, nullptr, LockMode::Any));
  }
  auto gone = unlock_with_method(dir(name), UnlockMethod::security_key(key));
  EXPECT_FALSE(gone);

  {
    auto opened = unlock_with_secret(dir(name), text_bytes(kE2eOldPin));
    ASSERT_TRUE(opened) << proto::error_code(opened.error());
    EXPECT_FALSE(std::filesystem::exists(dir(name) / kLockChangeBackupName));
    auto listed = list_unlock_slots(*opened);
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->authenticators.empty());
    EXPECT_TRUE(listed->has_secret_slot);
    auto stored = load_unlock_settings(*opened);
    ASSERT_TRUE(stored && stored->has_value());
    EXPECT_EQ((*stored)->method, LockMethod::Pin);
  }

  auto again = unlock_with_method(dir(name), UnlockMethod::security_key(key));
  EXPECT_FALSE(again);
  auto other = unlock_with_secret(dir(name), text_bytes(kE2eKilledPassword));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), ErrorKind::UnlockFailed);
  auto reopened = unlock_with_secret(dir(name), text_bytes(kE2eOldPin));
  EXPECT_TRUE(reopened) << proto::error_code(reopened.error());
}

}  // namespace
}  // namespace vantrel::api
