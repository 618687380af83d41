// Authenticator enrolment, removal and listing over keyrings written by the fixture; the
// platform authenticator on a software TPM with a scripted consent, security keys in software.

#include "vantrel/api/account/authenticators.hpp"
#include "vantrel/api/account/unlock_summary.hpp"

#include <gtest/gtest.h>

#include "keyring_fixture.hpp"
#include "vantrel/testing/soft_authenticator.hpp"

namespace vantrel::api {
namespace {

using proto::ErrorKind;
using testing::keyring_bytes;
using AuthTestPK = platform::PlatformKeyError::Kind;

// A platform authenticator that fails every call and counts them.
class CountingHello final : public platform::PlatformAuthenticator {
 public:
  std::string_view name() const noexcept override { return "counting"; }
  // Not counted, so a mere capability check would not disturb the zero that the refusal test
  // expects.
  bool supported() override { return false; }
  platform::PlatformResult<void> create_key(std::string_view) override {
    ++calls;
    return platform::platform_fail(platform::PlatformKeyError::of(AuthTestPK::Unsupported));
  }
  platform::PlatformResult<crypto::SecretBytes> sign(std::string_view,
                                                     platform::ByteView) override {
    ++calls;
    return platform::platform_fail(platform::PlatformKeyError::of(AuthTestPK::Unsupported));
  }
  // Reports success, unlike create_key and sign, but still counts as a call.
  platform::PlatformResult<void> delete_key(std::string_view) override {
    ++calls;
    return {};
  }
  // Sums key creation, signing and deletion; a value of zero proves that none of the three was
  // reached.
  int calls = 0;
};

// Gives the lower-case hex text by which the API names a slot, two digits per byte with the high
// half first: 0x3f becomes "3f". An id comes to 16 digits.
std::string id_text(const platform::UnlockSlot& slot) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (auto b : slot.id) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}

// The cast to unsigned char matters because toupper has undefined behaviour for negative char
// values. Digits pass through unchanged.
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

class AuthenticatorsTest : public testing::KeyringFixture {};

TEST_F(AuthenticatorsTest, RefusalsBeforeAnyPrompt) {
  auto account = open_copy();
  // The list starts with the secret slot and gains fourteen keys, fifteen slots in all, so the
  // limit reached is that of security keys and not of slots.
  std::vector<platform::NewUnlockSlot> fourteen = {secret_slot()};
  for (std::uint8_t i = 1; i <= 14; ++i) fourteen.push_back(security_key_slot(i));
  craft(account, fourteen);
  testing::SoftAuthenticator soft;
  auto key = soft.authenticator();
  CountingHello hello;

  struct Case {
    const char* name;
    // Held as a callable so that nothing runs while the table is being built; each call happens in
    // the loop, after the file has been captured.
    std::function<KindResult<void>()> call;
    ErrorKind want;
  };
  // The keyring is already full of keys for every row, yet the bad names still answer InvalidName,
  // so the name is checked before the number of keys.
  const std::vector<Case> cases = {
      {"the 15th security key",
       [&] { return enrol_security_key(account, key, "fifteen", std::nullopt, LockMode::Any); },
       ErrorKind::InvalidSetting},
      {"a 41-character name",
       [&] {
         return enrol_security_key(account, key, std::string(41, 'k'), std::nullopt, LockMode::Any);
       },
       ErrorKind::InvalidName},
      {"a control character",
       [&] { return enrol_security_key(account, key, "blue\x01key", std::nullopt, LockMode::Any); },
       ErrorKind::InvalidName},
      {"a DEL",
       [&] { return enrol_security_key(account, key, "blue\x7f", std::nullopt, LockMode::Any); },
       ErrorKind::InvalidName},
      {"the platform authenticator under security_key_only",
       [&] {
         return enrol_platform_unlock(account, hello, std::nullopt, LockMode::SecurityKeyOnly);
       },
       ErrorKind::PolicyRestricted},
  };
  // Raw bytes are compared rather than parsed slots, so even a rewrite that keeps the same slots
  // but changes the encoding would be noticed.
  const auto before = testing::keyring_file_bytes(account.directory / "master.key");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.call();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want);
  }
  // Checked once after all the rows, so a single request or device call from any of them fails the
  // test.
  EXPECT_TRUE(soft.requests().empty());
  EXPECT_EQ(hello.calls, 0);
  EXPECT_EQ(testing::keyring_file_bytes(account.directory / "master.key"), before);
}

TEST_F(AuthenticatorsTest, SecurityKeyEnrolmentRecordsTheKeyAndItsName) {
  auto account = open_copy();
  craft(account, {secret_slot()});
  testing::SoftAuthenticator soft;
  auto key = soft.authenticator();
  // Forty characters fit, and so do 32 characters of two bytes each (the keyring's 64 bytes);
  // forty of those do not.
  const std::string forty(40, 'n');
  std::string wide;
  // Each turn adds one accented letter that takes two bytes in UTF-8, so 32 turns give exactly 64
  // bytes.
  for (int i = 0; i < 32; ++i) wide += "\xc3\xa9";
  // Now 33 characters, under the limit of 40, but 66 bytes, over the limit of 64. The refusal can
  // only come from the byte limit, and it comes before the key is asked.
  auto too_wide = enrol_security_key(account, key, wide + "\xc3\xa9", std::nullopt, LockMode::Any);
  ASSERT_FALSE(too_wide);
  EXPECT_EQ(too_wide.error(), ErrorKind::InvalidName);
  EXPECT_TRUE(soft.requests().empty());
  // The password-only mode does not stop a security key from being enrolled.
  ASSERT_TRUE(enrol_security_key(account, key, forty, std::nullopt, LockMode::PasswordOnly));
  const auto file = on_disk(account);
  // Kind 0 is the secret slot and kind 2 a security key; the new slot goes after the existing one.
  ASSERT_EQ(kinds_of(file), (std::vector<std::size_t>{0, 2}));
  EXPECT_EQ(file.slots[1].name, forty);
  EXPECT_EQ(soft.credential_count(), 1u);
  EXPECT_EQ(logged("security_key_enrolled"), 1u);
  // The crafted file already was a keyring, so the enrolment added to it and had none to create.
  EXPECT_EQ(logged("unlock_keyring_created"), 0u);
  // The new credential is in the exclude list of the next enrolment on the same key, which the
  // key refuses; the keyring stays as it was.
  auto again = enrol_security_key(account, key, "same key", std::nullopt, LockMode::Any);
  ASSERT_FALSE(again);
  EXPECT_EQ(on_disk(account), file);

  // A second device holds none of the listed credentials, so the exclude list does not stop it.
  // The same call also shows that a name of exactly 64 bytes is accepted and stored whole.
  testing::SoftAuthenticator other;
  auto other_key = other.authenticator();
  ASSERT_TRUE(enrol_security_key(account, other_key, wide, std::nullopt, LockMode::Any));
  EXPECT_EQ(on_disk(account).slots.back().name, wide);
}

// Each row crafts its own keyring, removes one slot by id text, and checks the answer, the log and
// the slots left on disk.
TEST_F(AuthenticatorsTest, RemovalTable) {
  struct Case {
    const char* name;
    std::vector<platform::NewUnlockSlot> slots;  // empty: the legacy file
    LockMode mode;
    // The id text from the crafted file.
    std::function<std::string(const platform::UnlockFile&)> id;
    // False drops the slot set key before the call, as if the account no longer held it.
    bool cached;
    // Empty means the removal must succeed.
    std::optional<ErrorKind> want;
    // Slot kinds in file order: 0 for the secret, 1 for the platform authenticator, 2 for a
    // security key. A refused removal must leave the crafted list as it was.
    std::vector<std::size_t> kinds_after;
  };
  // Indexes slot 1 without a check, so it suits only the rows that craft at least two slots.
  const auto second = [](const platform::UnlockFile& f) { return id_text(f.slots[1]); };
  const std::vector<Case> cases = {
      {"mode 0: the platform slot goes",
       {secret_slot(), platform_slot()},
       LockMode::Any,
       second,
       true,
       std::nullopt,
       {0}},
      {"upper-case id",
       {secret_slot(), security_key_slot(1)},
       LockMode::Any,
       [](const auto& f) { return upper(id_text(f.slots[1])); },
       true,
       std::nullopt,
       {0}},
      {"15 digits",
       {secret_slot(), platform_slot()},
       LockMode::Any,
       [](const auto& f) { return id_text(f.slots[1]).substr(1); },
       true,
       ErrorKind::NotFound,
       {0, 1}},
      {"17 digits",
       {secret_slot(), platform_slot()},
       LockMode::Any,
       [](const auto& f) { return id_text(f.slots[1]) + "0"; },
       true,
       ErrorKind::NotFound,
       {0, 1}},
      {"not hex",
       {secret_slot(), platform_slot()},
       LockMode::Any,
       [](const auto&) { return std::string("zz00000000000000"); },
       true,
       ErrorKind::NotFound,
       {0, 1}},
      {"unknown id",
       {secret_slot(), platform_slot()},
       LockMode::Any,
       [](const auto& f) {
         // Changes the first digit, to '1' if it was '0' and to '0' otherwise, so the id keeps its
         // valid form but no longer names the platform slot.
         auto s = id_text(f.slots[1]);
         s[0] = s[0] == '0' ? '1' : '0';
         return s;
       },
       true,
       ErrorKind::NotFound,
       {0, 1}},
      {"the secret slot",
       {secret_slot(), platform_slot()},
       LockMode::Any,
       [](const auto& f) { return id_text(f.slots[0]); },
       true,
       ErrorKind::NotFound,
       {0, 1}},
      {"no cached key",
       {secret_slot(), platform_slot()},
       LockMode::Any,
       second,
       false,
       ErrorKind::ConfirmationRequired,
       {0, 1}},
      {"mode 2: the only allowed slot",
       {secret_slot(), platform_slot()},
       LockMode::PlatformOrSecurityKey,
       second,
       true,
       ErrorKind::PolicyRestricted,
       {0, 1}},
      {"mode 3: one of two keys",
       {security_key_slot(1), security_key_slot(2)},
       LockMode::SecurityKeyOnly,
       second,
       true,
       std::nullopt,
       {2}},
      {"mode 3: the last key",
       {security_key_slot(1)},
       LockMode::SecurityKeyOnly,
       [](const auto& f) { return id_text(f.slots[0]); },
       true,
       ErrorKind::PolicyRestricted,
       {2}},
      {"legacy file",
       {},
       LockMode::Any,
       [](const auto&) { return std::string(16, '0'); },
       true,
       ErrorKind::NotFound,
       {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A separate directory for each row keeps one row's removal from reaching the next.
    auto account = open_copy("acct" + std::to_string(n++));
    // Stays empty for the legacy row, whose id function ignores its argument.
    platform::UnlockFile file;
    if (!c.slots.empty()) file = craft(account, c.slots);
    if (!c.cached) account.slot_set_key.reset();
    // Cleared after crafting, so the count below covers the removal alone.
    log_->clear();
    // No platform authenticator is passed, so these rows concern the keyring's slot and not a key
    // held by the device.
    auto r = remove_authenticator(account, c.id(file), nullptr, c.mode);
    if (c.want) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.want);
    } else {
      ASSERT_TRUE(r) << proto::error_code(r.error());
    }
    // A success is logged exactly once and a refusal not at all.
    EXPECT_EQ(logged("authenticator_removed"), c.want ? 0u : 1u);
    // The legacy row has no crafted slots to compare.
    if (!c.slots.empty()) {
      EXPECT_EQ(kinds_of(on_disk(account)), c.kinds_after);
    }
  }
}

TEST_F(AuthenticatorsTest, SecurityKeyOnlyKeepsTheLastKey) {
  auto account = open_copy();
  // There is no secret slot, so the two keys are the only ways in. The first removal leaves one
  // allowed slot and passes; the second would leave none.
  const auto file = craft(account, {security_key_slot(1), security_key_slot(2)});
  ASSERT_TRUE(
      remove_authenticator(account, id_text(file.slots[0]), nullptr, LockMode::SecurityKeyOnly));
  auto last =
      remove_authenticator(account, id_text(file.slots[1]), nullptr, LockMode::SecurityKeyOnly);
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error(), ErrorKind::PolicyRestricted);
  const auto after = on_disk(account);
  ASSERT_EQ(after.slots.size(), 1u);
  // The surviving slot keeps its id although it moves from index 1 to index 0, which is why an id
  // read from the crafted file still works after a removal.
  EXPECT_EQ(after.slots[0].id, file.slots[1].id);
}

TEST_F(AuthenticatorsTest, ListingAndViews) {
  auto legacy = open_copy("legacy");
  // An older file has no slots to list, yet it is reported as having a secret because the secret
  // is what opens it.
  auto empty = list_unlock_slots(legacy);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->authenticators.empty());
  EXPECT_TRUE(empty->has_secret_slot);

  auto account = open_copy("keyring");
  // The secret sits between the others on purpose, to show that leaving it out does not disturb
  // the order of the rest.
  const auto file =
      craft(account, {platform_slot(), secret_slot(), security_key_slot(3), security_key_slot(4)});
  auto listed = list_unlock_slots(account);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->has_secret_slot);
  // Slots 0, 2 and 3 in file order. The platform entry has an empty name, and the keys carry the
  // values the fixture derives from their numbers, such as 1'700'000'103 for key 3.
  const std::vector<ipc::AuthenticatorView> want = {
      {id_text(file.slots[0]), ipc::AuthenticatorKind::Platform, "", 1'700'000'001, true},
      {id_text(file.slots[2]), ipc::AuthenticatorKind::SecurityKey, "key 3", 1'700'000'103, false},
      {id_text(file.slots[3]), ipc::AuthenticatorKind::SecurityKey, "key 4", 1'700'000'104, true},
  };
  EXPECT_EQ(listed->authenticators, want);
  // Slot 1 is the secret, for which there is no authenticator view.
  EXPECT_FALSE(authenticator_view(file.slots[1]));

  auto only_keys = open_copy("keys");
  craft(only_keys, {security_key_slot(5)});
  auto keys = list_unlock_slots(only_keys);
  ASSERT_TRUE(keys);
  EXPECT_FALSE(keys->has_secret_slot);
  EXPECT_EQ(keys->authenticators.size(), 1u);
}

// The unlock screens' summary: the security keys counted, the secret, and the platform slot only
// while the platform authenticator is there to ask.
TEST_F(AuthenticatorsTest, TheUnlockSummaryNamesThePlatformSlotOnlyWithItsProvider) {
  auto legacy = open_copy("legacy");
  // The summary reads as number of security keys, secret present, platform slot offered. The
  // provider is there in this call, but a legacy file has no platform slot to offer.
  EXPECT_EQ(unlock_slot_summary(legacy.directory, true).value(),
            (UnlockSlotSummary{0, true, false}));
  auto account = open_copy("keyring");
  craft(account, {platform_slot(), secret_slot(), security_key_slot(3), security_key_slot(4)});
  EXPECT_EQ(unlock_slot_summary(account.directory, true).value(),
            (UnlockSlotSummary{2, true, true}));
  // The same keyring as in the check before, with the provider absent: only the last value
  // changes, so the count and the secret do not depend on it.
  EXPECT_EQ(unlock_slot_summary(account.directory, false).value(),
            (UnlockSlotSummary{2, true, false}));
  auto only_keys = open_copy("keys");
  craft(only_keys, {security_key_slot(5)});
  // A provider without a platform slot does not make the summary offer one.
  EXPECT_EQ(unlock_slot_summary(only_keys.directory, true).value(),
            (UnlockSlotSummary{1, false, false}));
  // A directory that does not exist is an error of its own, not a summary of zeros.
  const auto missing = unlock_slot_summary(account.directory / "nothing-here", true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ErrorKind::NotInitialized);
}

TEST_F(AuthenticatorsTest, PlatformAuthenticatorOnSwtpm) {
  VANTREL_SWTPM(tpm);
  // The answers are given in order, so the first enrolment below must be the one that is declined;
  // moving another prompt ahead of it would take the Cancel.
  auto consent =
      std::make_shared<testing::ScriptedConsent>(std::vector<platform::HelloConsentAnswer>{
          platform::HelloConsentAnswer::Cancel, platform::HelloConsentAnswer::Ok});
  // Has to come before the authenticator is opened, so that it works on the software TPM and the
  // scripted consent.
  use_tpm(tpm, consent);
  auto hello = open_account_hello();
  ASSERT_TRUE(hello);
  auto account = open_copy();
  craft(account, {secret_slot()});
  // Reads the directory anew on each call, so the same helper serves before and after every step.
  const auto hello_key_files = [&] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(hello_keys())) ++n;
    return n;
  };

  // A declined prompt: nothing enrolled and no key left behind.
  auto declined = enrol_platform_unlock(account, *hello, std::nullopt, LockMode::Any);
  ASSERT_FALSE(declined);
  EXPECT_EQ(declined.error(), ErrorKind::VerificationCancelled);
  EXPECT_EQ(hello_key_files(), 0u);
  EXPECT_EQ(kinds_of(on_disk(account)), (std::vector<std::size_t>{0}));

  ASSERT_TRUE(enrol_platform_unlock(account, *hello, std::nullopt, LockMode::Any));
  EXPECT_EQ(logged("platform_unlock_enrolled"), 1u);
  EXPECT_EQ(kinds_of(on_disk(account)), (std::vector<std::size_t>{0, 1}));
  // Only a lower bound, so the test does not depend on how many files one key takes.
  EXPECT_GE(hello_key_files(), 1u);

  // A keyring holds at most one platform slot, so a second enrolment is refused even though the
  // first one worked with the same device.
  auto twice = enrol_platform_unlock(account, *hello, std::nullopt, LockMode::Any);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), ErrorKind::AlreadyEnrolled);

  // The platform authenticator opens the keyring.
  EXPECT_TRUE(verify_with_authenticator(account.directory, UnlockMethod::platform(*hello)));

  // Removed with the authenticator given: its key goes too.
  const auto listed = list_unlock_slots(account).value();
  // The keyring has two slots at this point, but the secret is not listed.
  ASSERT_EQ(listed.authenticators.size(), 1u);
  ASSERT_TRUE(
      remove_authenticator(account, listed.authenticators[0].id, hello.get(), LockMode::Any));
  EXPECT_EQ(kinds_of(on_disk(account)), (std::vector<std::size_t>{0}));
  // Back to zero files: passing the authenticator removes the key it kept as well as the slot.
  EXPECT_EQ(hello_key_files(), 0u);
}

TEST(SmallRoutines, VerificationStampsAreUsedOnce) {
  constexpr std::uint64_t now = 1'700'000'000'000;
  const struct {
    const char* name;
    // Holds the last millisecond at which the stamp counts, then the method it was given for.
    VerificationStamp stamp;
    std::uint8_t asked;
    bool fresh;
  } cases[] = {
      {"fresh", {now + 60'000, 1}, 1, true},
      {"until now", {now, 1}, 1, true},
      {"one millisecond ago", {now - 1, 1}, 1, false},
      {"another method", {now + 60'000, 2}, 1, false},
      {"empty", {}, kNoVerification, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The call changes the stamp it is given, so each row works on its own copy.
    VerificationStamp slot = c.stamp;
    // The end time is inclusive: a stamp until now passes and one until now - 1 does not. Asking
    // for kNoVerification against an empty stamp is also refused, so two absent values do not
    // count as a match.
    EXPECT_EQ(take_fresh_verification(slot, c.asked, now), c.fresh);
    EXPECT_EQ(slot, VerificationStamp{});  // consumed whatever the answer
    // The stamp has just been emptied, so the same question fails even in the rows that passed the
    // first time.
    EXPECT_FALSE(take_fresh_verification(slot, c.asked, now));
  }
}

}  // namespace
}  // namespace vantrel::api
