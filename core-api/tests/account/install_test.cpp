/*
 * Installs real accounts into temporary directories and checks what is on disk and in the store
 * afterwards, then opens them again by their secrets. Each test gets a pending account, has its
 * recovery words confirmed, and hands it to the installer; refusals along that path must leave the
 * directory as it was. An open account holds its store, so the tests drop one handle before they
 * unlock the same directory again.
 */
#include "vantrel/api/account/install.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "vantrel/api/account/account_rows.hpp"
#include "vantrel/api/account/unlock.hpp"
#include "vantrel/crypto/account/account_identity.hpp"
#include "vantrel/crypto/account/app_lock.hpp"
#include "vantrel/platform/master_key_file.hpp"
#include "vantrel/proto/account/recovery_check.hpp"
#include "vantrel/testing/account_fixture.hpp"
#include "vantrel/testing/testdata.hpp"

namespace vantrel::api {
namespace {

using proto::ErrorKind;

proto::Bytes file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return proto::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// master.key begins with the 22-byte length-prefixed chip key name "acct-" + 16 hex digits.
void expect_chip_key_prefix(const proto::Bytes& key_file) {
  // The 22 bytes are one length byte plus 21 characters: 5 for "acct-" and 16 hex digits. A fatal
  // assertion here leaves only this helper, which is enough to keep the reads below inside the
  // buffer.
  ASSERT_GE(key_file.size(), 22u);
  EXPECT_EQ(key_file[0], 21);
  const std::string name(key_file.begin() + 1, key_file.begin() + 22);
  EXPECT_EQ(name.substr(0, 5), "acct-");
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 5), std::string::npos) << name;
}

class AccountInstallTest : public testing::AccountFixture {};

TEST_F(AccountInstallTest, PassphraseAccountInstallsAndUnlocks) {
  auto pending = confirmed_pending("acct", "alice", "correct horse battery");
  auto account = install_new_account(pending);
  ASSERT_TRUE(account) << proto::error_code(account.error());
  EXPECT_EQ(account->own_device.device_list.devices.size(), 1u);
  EXPECT_EQ(account->own_device.device_list.version, 1u);
  EXPECT_EQ(account->own_device.device_list.devices[0].device_id,
            crypto::device_id(account->device_keys));
  EXPECT_EQ(account->own_device.device_list.devices[0].platform, proto::Platform::Linux);
  EXPECT_EQ(account->own_device.kind, proto::DeviceKind::Desktop);
  // Installing works locally: the account is complete and usable while its registered flag is
  // still unset.
  EXPECT_FALSE(account_registered_flag(*account));
  EXPECT_TRUE(account->passphrase);
  EXPECT_EQ(account->server, "https://dir.example");
  EXPECT_EQ(account->user_address.handle, "alice");
  // Copied out now because the due time below is counted from it.
  const std::uint64_t created = account->identity_row.created_at;

  // The rows as stored: identity row flag 1, recovery check due a week after the install.
  auto checked = with_account_store(*account, [&](store::Store& s) -> KindResult<void> {
    auto row = store::store_get_row(s, kIdentityTable, kIdentityRow);
    // The lambda returns a value, so the fatal ASSERT macros, which return nothing, cannot be used
    // inside it.
    EXPECT_TRUE(row && row->has_value());
    EXPECT_EQ((*row)->payload.at(0), 1);
    auto state = store::store_get_row(s, kRecoveryCheckTable, kRecoveryStateRow);
    EXPECT_TRUE(state && state->has_value());
    proto::Bytes bytes((*state)->payload.begin(), (*state)->payload.end());
    auto rc = proto::read_recovery_check_row(bytes);
    EXPECT_TRUE(rc);
    // 604'800 is 7 * 24 * 3600 seconds, so the check falls due exactly one week after created_at.
    EXPECT_EQ(rc->due_at, created + 604'800);
    auto kept = store::store_get_row(s, kRecoveryCheckTable, kRecoveryValueRow);
    EXPECT_TRUE(kept && kept->has_value());
    // The row keeps the root secret itself, and the pending account still holds its own after the
    // install, which makes this comparison possible.
    EXPECT_TRUE(crypto::constant_time_eq((*kept)->payload, pending.root_secret.view()));
    return {};
  });
  ASSERT_TRUE(checked);
  expect_chip_key_prefix(file_bytes(dir() / "master.key"));
  EXPECT_FALSE(std::filesystem::exists(dir() / kInstallingMarker));
  EXPECT_EQ(key_protection(dir()).value(), "passphrase");

  // Held open: a second open is refused; once released, the secret opens it and a wrong one not.
  const std::string right = "correct horse battery";
  // The secret is the right one, so the refusal can only come from the store being held by
  // `account`.
  auto held = unlock_with_secret(
      dir(), proto::ByteView(reinterpret_cast<const std::uint8_t*>(right.data()), right.size()));
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error(), ErrorKind::AccountInUse);
  // Assigning an error destroys the Account inside the expected and with it the hold on the store.
  // Without this step the next unlock would answer AccountInUse.
  account = std::unexpected(ErrorKind::Internal);
  auto again = unlock_with_secret_job_blocking(dir(), right);
  ASSERT_TRUE(again) << proto::error_code(again.error());
  EXPECT_EQ(again->identity_row.device_id, crypto::device_id(again->device_keys));
  EXPECT_EQ(again->user_id, proto::fmt_user_address(again->user_address));
  // Released again, so that the wrong secret below is judged as a secret and does not stop at
  // AccountInUse.
  again = std::unexpected(ErrorKind::Internal);
  auto wrong = unlock_with_secret_job_blocking(dir(), "correct horse battery!");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), ErrorKind::UnlockFailed);

  // An installed account stays installed.
  auto second = create_account(dir(), "bob", "https://dir.example");
  // The handle differs from the installed one: the refusal depends on the directory, not on who
  // asks.
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), ErrorKind::AlreadyInitialized);
}

TEST_F(AccountInstallTest, ChipAccountOnSwtpm) {
  VANTREL_SWTPM(tpm);
  use_tpm(tpm);
  // No passphrase is given here, so the key has to be protected by the chip alone.
  auto pending = confirmed_pending("acct", "carol");
  auto account = install_new_account(pending);
  ASSERT_TRUE(account) << proto::error_code(account.error());
  EXPECT_FALSE(account->passphrase);
  const auto key_file = file_bytes(dir() / "master.key");
  expect_chip_key_prefix(key_file);
  const std::string name(key_file.begin() + 1, key_file.begin() + 22);
  // The name in master.key leads to the chip's key file: the 21 characters after the length byte,
  // with "vantrel-" in front.
  EXPECT_TRUE(std::filesystem::exists(chip_keys() / ("vantrel-" + name)));
  EXPECT_EQ(key_protection(dir()).value(), "hardware");
  account = std::unexpected(ErrorKind::Internal);

  // No lock secret is stored: any secret opens; a confirmation needs an authenticator.
  auto opened = unlock_with_secret_job_blocking(dir(), "anything");
  ASSERT_TRUE(opened) << proto::error_code(opened.error());
  // Opening and confirming differ: the same text that opened the account is no proof here, because
  // there is no stored secret to compare it with.
  auto verified = verify_unlock(*opened, UnlockMethod::secret(std::string_view("anything")));
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error(), ErrorKind::ConfirmationRequired);
  // With no lock setting stored, the value shown falls back to 15 minutes.
  EXPECT_EQ(lock_setting_minutes_shown(read_lock_setting(*opened).value()), 15);

  // With a lock setting the secret is checked against it.
  auto record =
      crypto::make_app_lock_record(proto::LockMethod::Password, "lock-secret-9", 5, false);
  ASSERT_TRUE(record);
  const proto::Bytes encoded = proto::encode_engine_settings(*record);
  ASSERT_TRUE(with_account_store(*opened, [&](store::Store& s) -> KindResult<void> {
    EXPECT_TRUE(settings_put(s, encoded, false));
    return {};
  }));
  EXPECT_EQ(read_lock_setting(*opened).value()->minutes, 5);
  // The setting written through the open account counts at once, without a reopen.
  EXPECT_TRUE(verify_unlock(*opened, UnlockMethod::secret(std::string_view("lock-secret-9"))));
  auto bad = verify_unlock(*opened, UnlockMethod::secret(std::string_view("lock-secret-8")));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), ErrorKind::UnlockFailed);
  opened = std::unexpected(ErrorKind::Internal);
  // The same kind of call accepted "anything" earlier; now that a lock secret is stored, the
  // unlock itself refuses a wrong one.
  auto refused = unlock_with_secret_job_blocking(dir(), "lock-secret-8");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ErrorKind::UnlockFailed);
  EXPECT_TRUE(unlock_with_secret_job_blocking(dir(), "lock-secret-9"));
}

TEST_F(AccountInstallTest, NoChipAndNoPassphraseLeavesNothing) {
  auto pending = confirmed_pending("fresh", "dave");
  auto account = install_new_account(pending);
  ASSERT_FALSE(account);
  EXPECT_EQ(account.error(), ErrorKind::PassphraseRequired);
  // The refusal must also take back the directory, since it did not exist before the attempt.
  EXPECT_FALSE(std::filesystem::exists(dir("fresh")));

  // Into a directory that existed empty: it stays, empty.
  std::filesystem::create_directories(dir("empty"));
  auto p2 = confirmed_pending("empty", "dave");
  ASSERT_EQ(install_new_account(p2).error(), ErrorKind::PassphraseRequired);
  EXPECT_TRUE(std::filesystem::is_empty(dir("empty")));
}

TEST_F(AccountInstallTest, RecoveryWordsTable) {
  auto pending = create_account(dir(), "erin", "https://dir.example");
  ASSERT_TRUE(pending);
  // Positions count from 1, are strictly ascending and lie within 1 to 24, so the three are
  // distinct places even where the words at them are equal.
  const auto& pos = confirmation_positions(*pending);
  EXPECT_LT(pos[0], pos[1]);
  EXPECT_LT(pos[1], pos[2]);
  EXPECT_GE(pos[0], 1u);
  EXPECT_LE(pos[2], 24u);
  const auto words = split_words(text_field_view(*pending));
  ASSERT_EQ(words.size(), 24u);
  // Turns a position counted from 1 into an index counted from 0: position 24 reads words[23].
  auto w = [&](std::size_t i) { return words[pos[i] - 1]; };
  std::string upper = w(1);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The phrase may hold one word at two places: the wrong order is the first order that differs
  // from the right one as typed, and the other position's word the first after the third
  // position's that differs from it.
  const std::vector<std::string> right = {w(0), w(1), w(2)};
  // If the chosen words were "a", "a", "b", swapping the first two would change nothing and the
  // phrase would be rightly accepted. The search then takes the next order, "a", "b", "a".
  std::vector<std::string> reordered;
  for (const auto& order :
       {std::vector<std::string>{w(1), w(0), w(2)}, std::vector<std::string>{w(0), w(2), w(1)},
        std::vector<std::string>{w(2), w(1), w(0)}}) {
    if (order != right) {
      reordered = order;
      break;
    }
  }
  if (reordered.empty()) GTEST_SKIP() << "the three confirmation words are one word";
  std::string other = w(2);
  // pos[2] counts from 1, so as an index it already names the following word. For position 24 and
  // k = 0, (24 + 0) % 24 is 0, and the search wraps to the first word.
  for (std::size_t k = 0; k < words.size() && other == w(2); ++k) other = words[(pos[2] + k) % 24];
  struct Case {
    const char* name;
    std::vector<std::string> typed;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"two words", {w(0), w(1)}, false},
      {"four words", {w(0), w(1), w(2), w(2)}, false},
      {"wrong order", reordered, false},
      {"a word of another position", {w(0), w(1), other}, false},
      {"blanks and capitals", {"  " + w(0) + "\t", upper, w(2) + " "}, true},
  };
  // Installing before the words are confirmed is refused, and no directory is made.
  ASSERT_EQ(install_new_account(*pending).error(), ErrorKind::PhraseMismatch);
  EXPECT_FALSE(std::filesystem::exists(dir()));
  // The accepted row must stay last: once the words are confirmed, later calls succeed whatever is
  // typed, as the empty list below shows. The refused rows also prove that failed attempts do not
  // use up the pending account.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(confirm_recovery_words(*pending, c.typed).has_value(), c.ok);
  }
  EXPECT_TRUE(recovery_words_confirmed(*pending));
  // Confirming clears the phrase text, so `words` had to be split from it beforehand.
  EXPECT_TRUE(text_field_view(*pending).empty());
  const std::vector<std::string> none;
  EXPECT_TRUE(confirm_recovery_words(*pending, none));  // already confirmed

  auto reserved = create_account(dir(), "admin", "https://dir.example");
  ASSERT_FALSE(reserved);
  EXPECT_EQ(reserved.error(), ErrorKind::HandleUnavailable);
  EXPECT_EQ(create_account(dir(), "1abc", "x").error(), ErrorKind::InvalidHandle);
}

TEST_F(AccountInstallTest, InterruptedInstallationIsTakenOver) {
  // What a crash after master.key leaves: the marker, master.key, part of a store.
  std::filesystem::create_directories(dir());
  std::ofstream(dir() / kInstallingMarker).put('\0');
  std::ofstream(dir() / "master.key") << "half an installation";
  // The marker is what allows the removal: with it present, the whole directory goes, master.key
  // included.
  ASSERT_TRUE(prepare_install_directory(dir()));
  EXPECT_FALSE(std::filesystem::exists(dir()));
  // The call above removed the leftovers, so they are laid out again to show that the installer
  // clears them on its own.
  std::filesystem::create_directories(dir());
  std::ofstream(dir() / kInstallingMarker).put('\0');
  std::ofstream(dir() / "master.key") << "half an installation";
  auto pending = confirmed_pending("acct", "frank", "a passphrase");
  auto account = install_new_account(pending);
  ASSERT_TRUE(account) << proto::error_code(account.error());
  EXPECT_FALSE(std::filesystem::exists(dir() / kInstallingMarker));
}

}  // namespace
}  // namespace vantrel::api
