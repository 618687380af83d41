/*
 * Checks how an app lock record is made, stored and tested against a secret. The quick tests cover
 * refused input, the record that defers to the passphrase, and the row format. The slow one
 * recomputes a stored verifier independently, then tries the right secret, a wrong one and a
 * damaged verifier.
 */
#include <gtest/gtest.h>

#include "vantrel/crypto/account/app_lock.hpp"
#include "vantrel/crypto/primitives/password_key.hpp"

namespace vantrel::crypto {
namespace {

using proto::ErrorKind;
using proto::LockMethod;

// The rules that refuse a secret before any key derivation runs.
TEST(AppLockRules, SecretsAndMinutes) {
  // The rows hold string views, so the long password needs a named string that outlives them; a
  // temporary would leave its view dangling.
  static const std::string long_password(1025, 'p');
  struct Row {
    const char* what;
    LockMethod method;
    std::optional<std::string_view> secret;
    std::uint16_t minutes;
    bool passphrase;
    ErrorKind error;
  };
  // The blank password has ten spaces, so length alone would not refuse it, and 0xFF cannot occur
  // in UTF-8. With the passphrase flag set, even an otherwise acceptable secret is refused.
  const Row rows[] = {
      {"minutes 2", LockMethod::Pin, "123456", 2, false, ErrorKind::InvalidSetting},
      {"minutes 0", LockMethod::Pin, "123456", 0, false, ErrorKind::InvalidSetting},
      {"pin of 5", LockMethod::Pin, "12345", 5, false, ErrorKind::WeakSecret},
      {"pin of 13", LockMethod::Pin, "1234567890123", 5, false, ErrorKind::WeakSecret},
      {"pin with a letter", LockMethod::Pin, "12345a", 5, false, ErrorKind::WeakSecret},
      {"password of 7", LockMethod::Password, "abcdefg", 5, false, ErrorKind::WeakSecret},
      {"blank password", LockMethod::Password, "          ", 5, false, ErrorKind::WeakSecret},
      {"password not utf-8", LockMethod::Password, "abcdefg\xFF", 5, false, ErrorKind::WeakSecret},
      {"password of 1,025 bytes", LockMethod::Password, long_password, 5, false,
       ErrorKind::WeakSecret},
      {"no secret", LockMethod::Pin, std::nullopt, 5, false, ErrorKind::WeakSecret},
      {"passphrase-protected with a secret", LockMethod::Password, "abcdefgh", 5, true,
       ErrorKind::WeakSecret},
      {"passphrase-protected with pin", LockMethod::Pin, std::nullopt, 5, true,
       ErrorKind::WeakSecret},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto r = make_app_lock_record(row.method, row.secret, row.minutes, row.passphrase);
    // Stops before error() is read, since calling it on a result that holds a value is undefined.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), row.error);
  }
}

TEST(AppLockRules, PassphraseProtectedRecordHasNoVerifier) {
  auto r = make_app_lock_record(LockMethod::Password, std::nullopt, 30, true);
  ASSERT_TRUE(r);
  // The third byte is the 30 minutes, and with no secret given the salt and verifier stay empty.
  EXPECT_EQ(proto::encode_engine_settings(*r), (proto::Bytes{1, 1, 30, 0, 0}));
  // With no verifier to compare against, the answer is UsePassphrase whatever was typed; it is a
  // successful result, not an error.
  EXPECT_EQ(*check_app_lock_secret(*r, "anything"), AppLockCheck::UsePassphrase);
  EXPECT_EQ(check_app_lock_secret(std::nullopt, "x").error(), ErrorKind::NotInitialized);
}

TEST(AppLockRules, RowFormat) {
  EXPECT_TRUE(read_app_lock_row(proto::Bytes{1, 1, 30, 0, 0}));
  EXPECT_EQ(read_app_lock_row(proto::Bytes{2, 1, 30, 0, 0}).error(), ErrorKind::StorageFailed);
  EXPECT_EQ(read_app_lock_row(proto::Bytes{1, 7}).error(), ErrorKind::StorageFailed);
}

// Each verifier costs one Argon2id run at 256 MiB, so these are few and labelled slow.
TEST(AppLockSlow, VerifierAcceptsOnlyItsSecret) {
  // A password of 8 characters in 9 bytes is long enough.
  auto rec = make_app_lock_record(LockMethod::Password, "pässword", 15, false);
  ASSERT_TRUE(rec);
  ASSERT_EQ(rec->salt.size(), 16u);
  ASSERT_EQ(rec->verifier.size(), 32u);
  // The verifier is Argon2id with 256 MiB, 3 passes, one lane, over the secret and the salt.
  const std::string_view secret = "pässword";
  // The memory cost is in KiB: 262144 / 1024 = 256 MiB. Changing the cost used for new records
  // makes this comparison fail.
  auto expected =
      derive_password_key(proto::as_bytes(secret), rec->salt, PasswordHashParams{262144, 3, 1});
  ASSERT_TRUE(expected);
  EXPECT_TRUE(std::equal(rec->verifier.begin(), rec->verifier.end(), expected->bytes().begin()));

  EXPECT_EQ(*check_app_lock_secret(*rec, "pässword"), AppLockCheck::Accepted);
  EXPECT_EQ(check_app_lock_secret(*rec, "passw0rd").error(), ErrorKind::UnlockFailed);

  // A verifier of another length never matches.
  auto odd = *rec;
  // Leaves 31 of the 32 bytes, so even the correct password gets the same UnlockFailed as a wrong
  // one.
  odd.verifier.pop_back();
  EXPECT_EQ(check_app_lock_secret(odd, "pässword").error(), ErrorKind::UnlockFailed);
}

}  // namespace
}  // namespace vantrel::crypto
