/*
 * Runs the jobs for changing the lock, checking a secret and finding a proof of work on a
 * one-worker runtime, and compares their answers with the files and rows they leave behind. The
 * lock-change test takes one account through stages: refused changes, a change broken by an
 * injected row failure, a change that succeeds, and jobs on an empty holder. Each stage relies on
 * the state left by the one before, so their order matters. The jobs reach the account through a
 * shared holder, which the test also empties to close the account.
 */
#include "vantrel/api/account/account_jobs.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "unlock_row_fixture.hpp"
#include "vantrel/api/account/account_rows.hpp"
#include "vantrel/api/account/install.hpp"
#include "vantrel/api/account/keyring.hpp"
#include "vantrel/api/account/unlock.hpp"
#include "vantrel/crypto/directory/proof_of_work.hpp"
#include "vantrel/testing/account_fixture.hpp"
#include "vantrel/testing/store_faults.hpp"
#include "vantrel/testing/testdata.hpp"

namespace vantrel::api {
namespace {

using proto::ErrorKind;
using proto::LockMethod;

// Binary mode keeps the bytes as stored, which the byte-for-byte comparisons need. A file that
// cannot be opened gives an empty result, not an error.
proto::Bytes jobs_file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return proto::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

crypto::SecretBytes secret_of(std::string_view s) {
  return crypto::SecretBytes(s.begin(), s.end());
}

class UnlockJobsTest : public testing::AccountFixture {};

// A chip account whose master.key is a keyring with the secret slot of "123456".
TEST_F(UnlockJobsTest, LockChangeChecksFirstAndRestoresOnAFailedRow) {
  VANTREL_SWTPM(tpm);
  use_tpm(tpm);
  {
    // The block ends the life of the installed account before the same directory is opened again
    // with its secret.
    auto pending = confirmed_pending("acct", "dora");
    auto installed = install_new_account(pending);
    ASSERT_TRUE(installed) << proto::error_code(installed.error());
    ASSERT_TRUE(set_unlock_secret(*installed, LockMethod::Pin, "123456", 5));
    ASSERT_TRUE(ensure_unlock_keyring(*installed, unlock_row_fixture::text_bytes("123456")));
  }
  auto opened = unlock_with_secret(dir(), unlock_row_fixture::text_bytes("123456"));
  ASSERT_TRUE(opened) << proto::error_code(opened.error());
  auto holder = std::make_shared<AccountHolder>(std::optional<Account>(std::move(*opened)));
  rt::Runtime runtime{rt::workers(1)};
  // Waits for the job to finish, so files and rows can be compared as soon as it returns. Leaving
  // max out passes no policy limit on the minutes.
  const auto change = [&](std::string_view secret, LockMethod method, std::uint16_t minutes,
                          std::optional<std::uint16_t> max = std::nullopt) {
    return rt::block_on(runtime.handle(), lock_change_job(holder, secret_of(secret), method,
                                                          minutes, max, LockMode::Any));
  };
  const auto key_before = jobs_file_bytes(dir() / "master.key");
  // The lock lasts only for this statement, so it is free again when the jobs run. The reference
  // points into the holder and must not be used once the holder is reset.
  auto& account = **holder->lock_blocking();
  const auto row_before = unlock_row_fixture::stored_unlock_row(account);
  ASSERT_TRUE(row_before);

  // Each case breaks one rule and names the error for it. The last asks for 60 minutes under a
  // limit of 30, which is a policy refusal and not an invalid setting.
  struct Refusal {
    const char* what;
    std::string secret;
    LockMethod method;
    std::uint16_t minutes;
    std::optional<std::uint16_t> max;
    ErrorKind kind;
  };
  for (const auto& c : std::vector<Refusal>{
           {"weak pin", "12345", LockMethod::Pin, 5, std::nullopt, ErrorKind::WeakSecret},
           {"blank password", std::string(9, ' '), LockMethod::Password, 5, std::nullopt,
            ErrorKind::WeakSecret},
           {"minutes 2", "654321", LockMethod::Pin, 2, std::nullopt, ErrorKind::InvalidSetting},
           {"over the policy", "654321", LockMethod::Pin, 60, 30, ErrorKind::PolicyRestricted}}) {
    auto r = change(c.secret, c.method, c.minutes, c.max);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.kind) << c.what;
    // File and row are both compared after each refusal, since a check made too late could leave
    // either of them changed.
    EXPECT_EQ(jobs_file_bytes(dir() / "master.key"), key_before) << c.what;
    EXPECT_EQ(unlock_row_fixture::stored_unlock_row(account), row_before) << c.what;
  }

  // The row write fails after master.key was rewritten: master.key goes back byte for byte.
  ASSERT_TRUE(with_account_store(account, [](store::Store& s) -> KindResult<void> {
    // Makes the first update of the settings table fail. The fault is a trigger in the database,
    // so it stays until it is dropped by name below.
    testing::fail_nth_row_update(s.connection, kSettingsTable, 1);
    return {};
  }));
  std::vector<std::string> steps;
  set_lock_change_hook([&](std::string_view step) { steps.emplace_back(step); });
  auto failed = change("654321", LockMethod::Pin, 15);
  // The hook refers to the local steps vector. It is cleared before the assertions because a
  // failing ASSERT leaves the test at once, and the hook would then outlive the vector.
  set_lock_change_hook({});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), ErrorKind::StorageFailed);
  // This step shows that the job got as far as rewriting the file, so the equal bytes below come
  // from restoring it.
  EXPECT_EQ(steps, std::vector<std::string>{"master_key_written"});
  EXPECT_EQ(jobs_file_bytes(dir() / "master.key"), key_before);
  EXPECT_EQ(unlock_row_fixture::stored_unlock_row(account), row_before);
  ASSERT_TRUE(with_account_store(account, [](store::Store& s) -> KindResult<void> {
    EXPECT_TRUE(store::execute_statement(s.connection, "DROP TRIGGER fault_update"));
    return {};
  }));

  // Now it goes through: the new secret opens, the old one no longer does.
  ASSERT_TRUE(change("password-of-mine", LockMethod::Password, 30));
  // Closes the account before its directory is opened again, and leaves the holder empty for the
  // last checks.
  holder->lock_blocking()->reset();
  auto old_secret = unlock_with_secret(dir(), unlock_row_fixture::text_bytes("123456"));
  ASSERT_FALSE(old_secret);
  EXPECT_EQ(old_secret.error(), ErrorKind::UnlockFailed);
  auto reopened = unlock_with_secret(dir(), unlock_row_fixture::text_bytes("password-of-mine"));
  ASSERT_TRUE(reopened) << proto::error_code(reopened.error());
  // 30 in place of the first 5 shows that the settings row changed together with the key file.
  EXPECT_EQ(load_unlock_settings(*reopened).value()->auto_lock_minutes, 30);

  // Without an account every account-context job answers not_initialized.
  auto none = change("password-of-mine", LockMethod::Password, 30);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), ErrorKind::NotInitialized);
  auto policy =
      rt::block_on(runtime.handle(), unlock_policy_job(holder, LockMode::SecurityKeyOnly));
  ASSERT_FALSE(policy);
  EXPECT_EQ(policy.error(), ErrorKind::NotInitialized);
  // With no account there is nothing to compare the secret with, so the answer is not
  // unlock_failed.
  auto secret = rt::block_on(runtime.handle(), secret_check_job(secret_of("x"), holder));
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error(), ErrorKind::NotInitialized);
}

// The holder takes the freshly installed account directly, with no unlock in between. A wrong
// secret comes back as an error, not as a false value.
TEST_F(UnlockJobsTest, SecretCheckJobAgainstTheHeldAccount) {
  auto pending = confirmed_pending("acct", "erin", std::string_view("held-account-pass"));
  auto installed = install_new_account(pending);
  ASSERT_TRUE(installed);
  auto holder = std::make_shared<AccountHolder>(std::optional<Account>(std::move(*installed)));
  rt::Runtime runtime{rt::workers(1)};
  EXPECT_TRUE(
      rt::block_on(runtime.handle(), secret_check_job(secret_of("held-account-pass"), holder)));
  auto wrong = rt::block_on(runtime.handle(), secret_check_job(secret_of("other-pass"), holder));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), ErrorKind::UnlockFailed);
}

TEST(SupportPowJobTest, SearchesTwentyBitsAndRefusesAboveTwentySix) {
  proto::ContactCard card;
  card.address = *proto::AddressText::copy("alice.0123-4567-89ab");
  card.created_at = 1'700'000'000;
  const auto target = *proto::parse_user_address("support.0123-4567-89ab");
  rt::Runtime runtime{rt::workers(1)};
  // Asking for 10 bits still gives a proof of at least 20. A search that stopped at 10 would pass
  // the check below only about once in 1,024 runs, as ten more zero bits would have to turn up by
  // chance.
  auto counter = rt::block_on(runtime.handle(), support_pow_job(card, "help", target, 10));
  ASSERT_TRUE(counter);
  const auto digest = *crypto::request_digest(card, "help");
  // Rebuilds the hash from the same card, message and address text, so the counter is checked
  // apart from the job that found it.
  const auto hash = crypto::request_pow_hash(digest, proto::fmt_user_address(target), *counter);
  EXPECT_GE(crypto::pow_leading_zero_bits(hash), 20u);
  auto refused = rt::block_on(runtime.handle(), support_pow_job(card, "help", target, 27));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), crypto::RequestProofError::InvalidProof);
}

}  // namespace
}  // namespace vantrel::api
