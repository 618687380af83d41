/*
 * Opens accounts by passphrase, platform authenticator and security key, and pins the error that
 * each kind of damage or mismatch gives. The suite installs one account and recovers its master
 * key; each case then changes a copy of that directory, often by sealing the same master key into
 * a new master.key with other slots. Because the master key stays the same, the copied store still
 * opens. An open account holds its store, so a case must let go of one before it opens the same
 * directory again. The last test maps platform errors to the kinds that callers see.
 */
#include "vantrel/api/account/unlock.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "vantrel/api/account/account_rows.hpp"
#include "vantrel/api/account/install.hpp"
#include "vantrel/crypto/account/app_lock.hpp"
#include "vantrel/platform/unlock_slots.hpp"
#include "vantrel/testing/account_fixture.hpp"
#include "vantrel/testing/soft_authenticator.hpp"
#include "vantrel/testing/store_fixture.hpp"
#include "vantrel/testing/testdata.hpp"

namespace vantrel::api {
namespace {

using proto::ErrorKind;
using PK = platform::PlatformKeyError::Kind;

// Protects the installed account and also the password slot, so the same text opens both forms of
// master.key.
constexpr std::string_view kPass = "unlock-pass-1";

// The view points into the caller's text, which has to outlive it.
proto::ByteView text_view(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

void put_bytes(const std::filesystem::path& p, const proto::Bytes& b) {
  // trunc drops the old content, so writing no bytes leaves a file of length 0.
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// A platform authenticator no case reaches: each of its calls fails.
class UnusedHello final : public platform::PlatformAuthenticator {
 public:
  std::string_view name() const noexcept override { return "unused"; }
  bool supported() override { return false; }
  platform::PlatformResult<void> create_key(std::string_view) override {
    return platform::platform_fail(PK::Unsupported);
  }
  platform::PlatformResult<crypto::SecretBytes> sign(std::string_view,
                                                     platform::ByteView) override {
    return platform::platform_fail(PK::Unsupported);
  }
  platform::PlatformResult<void> delete_key(std::string_view) override {
    return platform::platform_fail(PK::Unsupported);
  }
};

// One passphrase account installed for the suite; each case works on a copy of its directory.
class AccountUnlockTest : public testing::AccountFixture {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp replaces the XXXXXX in place, so it needs a writable string; the path is taken from
    // that string afterwards.
    std::string tmpl = (std::filesystem::temp_directory_path() / "vantrel-unlock-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    pristine_ = new std::filesystem::path(std::filesystem::path(tmpl) / "acct");
    // A factory that yields no chip makes the installation wrap the master key with the
    // passphrase.
    set_key_platform({[]() -> std::unique_ptr<platform::SecureChip> { return nullptr; }, nullptr});
    auto pending = create_account(*pristine_, "grace", "https://dir.example");
    ASSERT_TRUE(pending);
    std::vector<std::string> words;
    const auto all = split_words(text_field_view(*pending));
    // The positions count from 1 and the word list from 0.
    for (auto p : confirmation_positions(*pending)) words.push_back(all[p - 1]);
    ASSERT_TRUE(confirm_recovery_words(*pending, words));
    // Has to come before the installation, which wraps the master key with it.
    set_pending_passphrase(*pending, kPass);
    auto account = install_new_account(*pending);
    ASSERT_TRUE(account);
    auto file = platform::read_master_key_file(*pristine_);
    ASSERT_TRUE(file);
    // std::get throws if the file has another form, so this also pins that a new passphrase
    // account is written in the legacy form. The cases that need an unlock file have to write one
    // themselves.
    const auto& legacy = std::get<platform::LegacyKeyFile>(*file);
    auto key = platform::unwrap_master_key(legacy.wrap, nullptr, legacy.key_name, text_view(kPass));
    ASSERT_TRUE(key);
    // Kept so that the cases can seal it into other slots or open the store without going through
    // an unlock.
    master_ = new crypto::Key32(*key);
    set_key_platform({});
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    // The parent is the temporary directory made for the suite. With the error code given, a
    // failed removal does not throw.
    std::filesystem::remove_all(pristine_->parent_path(), ec);
    delete pristine_;
    delete master_;
  }

  // Each caller passes its own name, so damage done in one case reaches neither the suite's
  // account nor another case.
  std::filesystem::path copy_of(std::string_view name) {
    const auto d = dir(name);
    std::filesystem::copy(*pristine_, d, std::filesystem::copy_options::recursive);
    // The copy must not start with the lock file of the store it was made from.
    std::filesystem::remove(d / "store.lock");
    return d;
  }

  // master.key as an unlock file over the account's master key with these slots.
  static void write_unlock_file(const std::filesystem::path& d,
                                std::span<const platform::NewUnlockSlot> slots,
                                const std::array<std::uint8_t, 32>& prf_seed = {}) {
    // Sealing the suite's own master key keeps the new file matched to the copied store. A
    // security key's slot also needs prf_seed to be the seed used at its enrolment.
    auto sealed =
        platform::seal_unlock_slots("", platform::UnlockInner(*master_), prf_seed, {}, slots);
    ASSERT_TRUE(sealed) << platform::platform_key_error_message(sealed.error());
    auto bytes = platform::encode_unlock_file(sealed->file);
    ASSERT_TRUE(bytes);
    std::filesystem::remove(d / "master.key");
    ASSERT_TRUE(platform::write_master_key_file(d, *bytes));
  }
  // Derived once for the suite: each derivation costs a 256 MiB Argon2id run.
  static platform::NewUnlockSlot password_slot() {
    // A static local runs the lambda on the first call; later calls return copies of that slot.
    static const platform::NewUnlockSlot slot = [] {
      auto kind = platform::new_password_slot(false).value();
      // The key is derived from this very kind value, so the two must go into the slot together.
      auto key =
          platform::unlock_slot_password_key(platform::UnlockSlotKind(kind), text_view(kPass));
      return platform::NewUnlockSlot{"password", platform::UnlockSlotKind(kind), 1'700'000'000,
                                     std::move(*key)};
    }();
    return slot;
  }
  static platform::NewUnlockSlot hello_slot() {
    // The secret is random and no key is enrolled for it. That is enough for a case that needs
    // such a slot to be present but does not unlock with it.
    return {"hello", platform::UnlockSlotKind(platform::new_platform_slot().value()), 1'700'000'000,
            crypto::random_key32().value()};
  }

  static std::filesystem::path* pristine_;
  static crypto::Key32* master_;
};
std::filesystem::path* AccountUnlockTest::pristine_ = nullptr;
crypto::Key32* AccountUnlockTest::master_ = nullptr;

TEST_F(AccountUnlockTest, StatesTable) {
  UnusedHello hello;
  testing::SoftAuthenticator soft;
  auto key_auth = soft.authenticator();
  // The case names the method as a plain value; the loop builds the real one, which needs the
  // authenticators declared above.
  enum class M { Secret, Platform, SecurityKey };
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> setup;
    M method;
    ErrorKind want;
  };
  // Three bytes follow the 50, too few for a name of that length.
  const auto legacy_name_past_end = proto::Bytes{50, 'a', 'b', 'c'};
  // A missing file is told apart from a damaged one: NotInitialized against StorageFailed. A
  // method with no matching slot depends on the method: a secret gets UnlockFailed, like a wrong
  // secret, while an authenticator gets AuthenticatorUnavailable. The legacy row has an empty
  // setup because the copied master.key is already in that form.
  const std::vector<Case> cases = {
      {"master.key missing", [](const auto& d) { std::filesystem::remove(d / "master.key"); },
       M::Secret, ErrorKind::NotInitialized},
      {"master.key of 0 bytes", [](const auto& d) { put_bytes(d / "master.key", {}); }, M::Secret,
       ErrorKind::StorageFailed},
      {"the magic with a bad body",
       [](const auto& d) {
         put_bytes(d / "master.key", {0xFF, 'V', 'U', 'K', 1, 0x00, 0x07});
       },
       M::Secret, ErrorKind::StorageFailed},
      {"a legacy name past the end",
       [&](const auto& d) { put_bytes(d / "master.key", legacy_name_past_end); }, M::Secret,
       ErrorKind::StorageFailed},
      {"only authenticator slots and a secret",
       [](const auto& d) {
         const std::vector<platform::NewUnlockSlot> s = {hello_slot()};
         write_unlock_file(d, s);
       },
       M::Secret, ErrorKind::UnlockFailed},
      {"only a secret slot and the platform authenticator",
       [](const auto& d) {
         const std::vector<platform::NewUnlockSlot> s = {password_slot()};
         write_unlock_file(d, s);
       },
       M::Platform, ErrorKind::AuthenticatorUnavailable},
      {"only a secret slot and a security key",
       [](const auto& d) {
         const std::vector<platform::NewUnlockSlot> s = {password_slot()};
         write_unlock_file(d, s);
       },
       M::SecurityKey, ErrorKind::AuthenticatorUnavailable},
      {"legacy and the platform authenticator", [](const auto&) {}, M::Platform,
       ErrorKind::AuthenticatorUnavailable},
      {"identity row flag 0",
       [](const auto& d) {
         // Opens the store with the master key directly, so the passphrase stays right and the
         // changed row is the one thing wrong with the account.
         auto s = store::open_store(d, master_->view());
         ASSERT_TRUE(s);
         auto row = store::store_get_row(*s, kIdentityTable, kIdentityRow);
         ASSERT_TRUE(row && row->has_value());
         proto::Bytes p((*row)->payload.begin(), (*row)->payload.end());
         p[0] = 0;
         ASSERT_TRUE(store::store_update_row(*s, kIdentityTable, kIdentityRow, p));
         // The store has to be closed here, or the unlock that follows would find it in use.
         ASSERT_TRUE(store::close_store(*s));
       },
       M::Secret, ErrorKind::StorageFailed},
      {"a newer schema",
       [](const auto& d) {
         // Writes the schema number straight into the database file, past the store's own code.
         store::testing::sqlite_shell(d / "store.db", "PRAGMA user_version = 7");
       },
       M::Secret, ErrorKind::StoreTooNew},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter gives each case a directory of its own.
    const auto d = copy_of("case" + std::to_string(n++));
    c.setup(d);
    UnlockMethod method = c.method == M::Secret     ? UnlockMethod::secret(kPass)
                          : c.method == M::Platform ? UnlockMethod::platform(hello)
                                                    : UnlockMethod::security_key(key_auth);
    auto opened = unlock_with_method(d, method);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), c.want) << proto::error_code(opened.error());
  }

  // A store another open holds.
  const auto held = copy_of("held");
  // first stays in scope to the end of the test, and that keeps the store held while the second
  // open is tried with the same right passphrase.
  auto first = unlock_with_secret(held, text_view(kPass));
  ASSERT_TRUE(first) << proto::error_code(first.error());
  auto second = unlock_with_secret(held, text_view(kPass));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), ErrorKind::AccountInUse);
}

TEST_F(AccountUnlockTest, UnlockFileSlots) {
  // A password slot and a security key's slot over the same master key.
  testing::SoftAuthenticator soft;
  auto key_auth = soft.authenticator();
  std::array<std::uint8_t, 32> prf_seed{};
  // The salt used at enrolment comes from this seed, and the same seed goes into the file below.
  // With another seed the key would give another secret at unlock and its slot would not open.
  prf_seed.fill(0x3C);
  const std::array<std::uint8_t, 32> user{7};
  auto enrolled = platform::enroll_security_key_slot(key_auth, user, "grace",
                                                     platform::security_key_prf_salt(prf_seed), {});
  ASSERT_TRUE(enrolled) << platform::platform_key_error_message(enrolled.error());
  soft.clear_log();
  const std::vector<platform::NewUnlockSlot> slots = {
      password_slot(), {"key", enrolled->kind, 1'700'000'001, enrolled->secret}};
  const auto d = copy_of("slots");
  write_unlock_file(d, slots, prf_seed);
  // The password slot decides the answer here, although a security key's slot stands beside it.
  EXPECT_EQ(key_protection(d).value(), "passphrase");

  auto by_key = unlock_with_method(d, UnlockMethod::security_key(key_auth));
  ASSERT_TRUE(by_key) << proto::error_code(by_key.error());
  EXPECT_TRUE(by_key->slot_set_key.has_value());
  // Checks the passphrase against the other slot while the account is open. A second unlock could
  // not do this, since the store is held.
  EXPECT_TRUE(verify_unlock(*by_key, UnlockMethod::secret(kPass)));
  auto wrong = verify_unlock(*by_key, UnlockMethod::secret(std::string_view("nope")));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), ErrorKind::UnlockFailed);
  // Replacing the result with an error destroys the open account and frees the store. Without this
  // the later unlocks of the same directory would meet AccountInUse.
  by_key = std::unexpected(ErrorKind::Internal);

  // The slot is right and the key is present, so the user's answer alone makes this fail. It is
  // set back to Touch afterwards.
  soft.answer = testing::SoftAuthenticator::UserAnswer::Cancel;
  auto cancelled = unlock_with_method(d, UnlockMethod::security_key(key_auth));
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), ErrorKind::VerificationCancelled);
  soft.answer = testing::SoftAuthenticator::UserAnswer::Touch;

  // A second authenticator that has none of the file's credentials gives AuthenticatorUnknown,
  // which a caller can tell from a cancelled prompt.
  testing::SoftAuthenticator other;
  auto other_auth = other.authenticator();
  auto unknown = unlock_with_method(d, UnlockMethod::security_key(other_auth));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), ErrorKind::AuthenticatorUnknown);

  auto by_secret = unlock_with_secret_job_blocking(d, kPass);
  ASSERT_TRUE(by_secret) << proto::error_code(by_secret.error());
  // Frees the store again for the attempts below.
  by_secret = std::unexpected(ErrorKind::Internal);
  auto bad = unlock_with_secret(d, text_view("wrong"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), ErrorKind::UnlockFailed);
  // With no secret given the answer is PassphraseRequired, not UnlockFailed, so a caller can tell
  // a missing passphrase from a wrong one.
  EXPECT_EQ(open_with_master_key(d, std::nullopt).error(), ErrorKind::PassphraseRequired);
}

TEST(AccountUnlockErrors, PlatformErrorKindTable) {
  struct Row {
    PK kind;
    ErrorKind general;
    ErrorKind hello;
  };
  // The two columns differ in four rows: Unavailable, NotFound, NotHardwareBacked and
  // HelloDeclined. A NotFound, for example, is StorageFailed in general, but on the platform
  // authenticator's path it becomes AuthenticatorUnavailable. A HelloDeclined goes from
  // UnlockFailed to VerificationCancelled there.
  const std::vector<Row> rows = {
      {PK::Unsupported, ErrorKind::AuthenticatorUnavailable, ErrorKind::AuthenticatorUnavailable},
      {PK::Cancelled, ErrorKind::VerificationCancelled, ErrorKind::VerificationCancelled},
      {PK::UnknownCredential, ErrorKind::AuthenticatorUnknown, ErrorKind::AuthenticatorUnknown},
      {PK::AuthenticatorMalformed, ErrorKind::AuthenticatorUnavailable,
       ErrorKind::AuthenticatorUnavailable},
      {PK::AuthenticatorRejected, ErrorKind::UnlockFailed, ErrorKind::UnlockFailed},
      {PK::WebAuthn, ErrorKind::AuthenticatorUnavailable, ErrorKind::AuthenticatorUnavailable},
      {PK::Unavailable, ErrorKind::HardwareUnavailable, ErrorKind::AuthenticatorUnavailable},
      {PK::NotFound, ErrorKind::StorageFailed, ErrorKind::AuthenticatorUnavailable},
      {PK::AlreadyExists, ErrorKind::StorageFailed, ErrorKind::StorageFailed},
      {PK::InvalidName, ErrorKind::StorageFailed, ErrorKind::StorageFailed},
      {PK::NotHardwareBacked, ErrorKind::HardwareUnavailable, ErrorKind::AuthenticatorUnavailable},
      {PK::SecretRequired, ErrorKind::PassphraseRequired, ErrorKind::PassphraseRequired},
      {PK::WrongSecret, ErrorKind::UnlockFailed, ErrorKind::UnlockFailed},
      {PK::WrongMethod, ErrorKind::UnlockFailed, ErrorKind::UnlockFailed},
      {PK::HelloDeclined, ErrorKind::UnlockFailed, ErrorKind::VerificationCancelled},
      {PK::Malformed, ErrorKind::StorageFailed, ErrorKind::StorageFailed},
      {PK::Store, ErrorKind::StorageFailed, ErrorKind::StorageFailed},
      {PK::PlatformCall, ErrorKind::StorageFailed, ErrorKind::StorageFailed},
      {PK::Crypto, ErrorKind::StorageFailed, ErrorKind::StorageFailed},
  };
  // Ties the table to the number of kinds, so raising that number without adding a row here fails
  // the test.
  ASSERT_EQ(rows.size(), platform::kPlatformKeyErrorCount);
  for (const auto& r : rows) {
    SCOPED_TRACE(platform::platform_key_error_name(r.kind));
    const auto e = platform::PlatformKeyError::of(r.kind);
    EXPECT_EQ(platform_error_kind(e), r.general);
    // The path argument selects the second column; the call above leaves it out and gets the
    // general mapping.
    EXPECT_EQ(platform_error_kind(e, PlatformPath::PlatformAuthenticator), r.hello);
  }
}

}  // namespace
}  // namespace vantrel::api
