// The unlock keyring: made from a legacy master.key, rewritten, re-sealed under the lock mode,
// moved to a fresh chip key on a hardware account, and the unlock secret changed.

#include "vantrel/api/account/keyring.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "keyring_fixture.hpp"
#include "vantrel/api/account/account_rows.hpp"
#include "vantrel/api/account/authenticators.hpp"
#include "vantrel/crypto/account/app_lock.hpp"
#include "vantrel/testing/soft_authenticator.hpp"

namespace vantrel::api {
namespace {

using proto::ErrorKind;
using testing::keyring_bytes;
using testing::keyring_file_bytes;
using testing::kKeyringPass;

// The suite adds nothing to its fixture. In these tests craft writes a keyring holding the given
// slots and returns it, on_disk reads the file back, and kinds_of gives one number per slot in
// file order: 0 for a secret slot, 1 for a platform slot, 2 for a security key.
class UnlockKeyringTest : public testing::KeyringFixture {};

// The test walks one account through three calls in a fixed order: enrolment without a passphrase,
// conversion with a wrong one, then enrolment with the right one. The first two must leave a file
// that the third can still convert.
TEST_F(UnlockKeyringTest, FirstEnrolmentTurnsThePassphraseFileIntoAKeyring) {
  auto account = open_copy();
  testing::SoftAuthenticator soft;
  auto key = soft.authenticator();
  // Taken before any call, so that the refused enrolment can be shown to leave the legacy file
  // byte for byte as it was.
  const auto before = keyring_file_bytes(account.directory / "master.key");

  auto refused = enrol_security_key(account, key, "Blue key", std::nullopt, LockMode::Any);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ErrorKind::PassphraseRequired);
  EXPECT_EQ(keyring_file_bytes(account.directory / "master.key"), before);
  // The missing passphrase is noticed before the authenticator is asked for anything, so a person
  // is not made to touch a key for an enrolment that cannot finish.
  EXPECT_EQ(soft.user_requests(), 0u);

  auto wrong = ensure_unlock_keyring(account, keyring_bytes("not the pass"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), ErrorKind::UnlockFailed);

  ASSERT_TRUE(
      enrol_security_key(account, key, "  Blue key ", keyring_bytes(kKeyringPass), LockMode::Any));
  const auto file = on_disk(account);
  // One call did two things: the passphrase became slot 0, and the new key was appended behind it
  // as slot 1.
  EXPECT_EQ(kinds_of(file), (std::vector<std::size_t>{0, 2}));
  // The name was passed with spaces around it and is stored trimmed.
  EXPECT_EQ(file.slots[1].name, "Blue key");
  // This account has no chip, so the file names no chip key. The chip suite below expects a name
  // here instead.
  EXPECT_TRUE(file.key_name.empty());
  EXPECT_EQ(logged("unlock_keyring_created"), 1u);
  EXPECT_EQ(logged("security_key_enrolled"), 1u);
  EXPECT_FALSE(std::filesystem::exists(account.directory / "master.tmp"));
  // The keyring's secret slot opens the same master key.
  EXPECT_TRUE(verify_unlock_secret(keyring_bytes(kKeyringPass), account));
  // Opening takes two steps: a method opens its slot, and what the slot yields then opens the
  // master key held in the same file. Comparing with master_ shows that conversion kept the master
  // key and did not make a new one.
  auto opened = open_slot_with_method(file, UnlockMethod::secret(kKeyringPass));
  ASSERT_TRUE(opened);
  auto master = open_master_key(account.directory, file, *opened);
  ASSERT_TRUE(master);
  EXPECT_EQ(*master, master_);
}

// Enrolment also applies the lock mode it is given. The passphrase is needed to convert the legacy
// file, yet its slot is already gone when the call returns.
TEST_F(UnlockKeyringTest, SecurityKeyUnderMode2DropsTheSecretSlotInTheSameCall) {
  testing::SoftAuthenticator soft;
  auto key = soft.authenticator();
  {
    // The inner scope ends this account before the same directory is unlocked again below, so the
    // second half works from what is on disk and not from keys held in memory.
    auto account = open_copy();
    ASSERT_TRUE(enrol_security_key(account, key, "", keyring_bytes(kKeyringPass),
                                   LockMode::PlatformOrSecurityKey));
    EXPECT_EQ(kinds_of(on_disk(account)), (std::vector<std::size_t>{2}));
    EXPECT_EQ(logged("unlock_slots_removed_by_policy"), 1u);
    EXPECT_TRUE(unlock_policy_compliant(account, LockMode::PlatformOrSecurityKey));
    // A file with nothing but a security key satisfies the stricter mode too, although the
    // enrolment asked only for mode 2.
    EXPECT_TRUE(unlock_policy_compliant(account, LockMode::SecurityKeyOnly));
  }
  // The key alone opens the account now; the secret no longer does.
  auto by_key = unlock_with_method(dir(), UnlockMethod::security_key(key));
  ASSERT_TRUE(by_key) << proto::error_code(by_key.error());
  // Unlocking through a slot also caches the slot-set key, which later rewrites of the keyring
  // depend on.
  EXPECT_TRUE(by_key->slot_set_key.has_value());
  auto by_secret = verify_unlock_secret(keyring_bytes(kKeyringPass), *by_key);
  ASSERT_FALSE(by_secret);
  EXPECT_EQ(by_secret.error(), ErrorKind::UnlockFailed);
}

// Each row crafts a keyring, applies one mode and compares four results: the returned flag, the
// log count, the slots left on disk and the compliance answer.
TEST_F(UnlockKeyringTest, PolicyTable) {
  enum class Cached : bool { No, Yes };
  struct Case {
    const char* name;
    std::vector<platform::NewUnlockSlot> slots;  // empty: the legacy file
    LockMode mode;
    Cached cached;
    // Expected both as the return value of apply_unlock_policy and as the presence of one log
    // event, so the two cannot drift apart.
    bool removed;
    std::vector<std::size_t> kinds_after;
    bool compliant_after;
  };
  // The first row is the lockout guard: mode 3 permits security keys alone, the file has none, and
  // dropping both slots would leave no way in. The call therefore succeeds, removes nothing, and
  // the account stays non-compliant. In the third row a security key exists, so {0, 1, 2} shrinks
  // to {2}.
  const std::vector<Case> cases = {
      {"mode 3 over secret and platform",
       {secret_slot(), platform_slot()},
       LockMode::SecurityKeyOnly,
       Cached::Yes,
       false,
       {0, 1},
       false},
      {"mode 2 over secret and security key",
       {secret_slot(), security_key_slot(1)},
       LockMode::PlatformOrSecurityKey,
       Cached::Yes,
       true,
       {2},
       true},
      {"mode 3 over secret, platform, key",
       {secret_slot(), platform_slot(), security_key_slot(1)},
       LockMode::SecurityKeyOnly,
       Cached::Yes,
       true,
       {2},
       true},
      {"mode 2 without a cached key",
       {secret_slot(), platform_slot()},
       LockMode::PlatformOrSecurityKey,
       Cached::No,
       false,
       {0, 1},
       false},
      {"mode 0 keeps everything",
       {secret_slot(), platform_slot()},
       LockMode::Any,
       Cached::Yes,
       false,
       {0, 1},
       true},
      {"mode 1 keeps everything",
       {secret_slot(), security_key_slot(2)},
       LockMode::PasswordOnly,
       Cached::Yes,
       false,
       {0, 2},
       true},
      {"legacy file", {}, LockMode::SecurityKeyOnly, Cached::No, false, {}, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row gets a directory of its own, acct0, acct1 and so on, because a removal is written
    // to disk and would otherwise carry over into the next row.
    auto account = open_copy("acct" + std::to_string(n++));
    if (!c.slots.empty()) craft(account, c.slots);
    // Without the cached slot-set key the file cannot be rewritten. The policy step treats that as
    // nothing done, not as an error, so the disallowed slot stays and the mode is reported as not
    // met.
    if (c.cached == Cached::No) account.slot_set_key.reset();
    // Clearing comes after crafting and before the call under test, so the count below belongs to
    // this row alone.
    log_->clear();
    auto applied = apply_unlock_policy(account, c.mode);
    ASSERT_TRUE(applied) << proto::error_code(applied.error());
    EXPECT_EQ(*applied, c.removed);
    EXPECT_EQ(logged("unlock_slots_removed_by_policy"), c.removed ? 1u : 0u);
    // The legacy file has no slots to list, so its row checks just the flag, the log and
    // compliance.
    if (!c.slots.empty()) {
      EXPECT_EQ(kinds_of(on_disk(account)), c.kinds_after);
    }
    EXPECT_EQ(unlock_policy_compliant(account, c.mode), c.compliant_after);
  }
}

// disallowed_unlock_slots only computes which ids a mode would remove. The same modes are tried on
// two files to show that the answer depends on which slots would remain.
TEST_F(UnlockKeyringTest, DisallowedSlotsNeverEmptyTheKeyring) {
  auto account = open_copy();
  const auto file = craft(account, {secret_slot(), platform_slot(), security_key_slot(3)});
  struct Case {
    LockMode mode;
    std::vector<platform::SlotId> want;
  };
  // Modes 0 and 1 disallow nothing. Mode 2 names the secret slot, and mode 3 names the secret and
  // platform slots, since the security key at index 2 is left to open the account.
  const std::vector<Case> cases = {
      {LockMode::Any, {}},
      {LockMode::PasswordOnly, {}},
      {LockMode::PlatformOrSecurityKey, {file.slots[0].id}},
      {LockMode::SecurityKeyOnly, {file.slots[0].id, file.slots[1].id}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(disallowed_unlock_slots(file, c.mode), c.want) << static_cast<int>(c.mode);
  }
  const auto two = craft(account, {secret_slot(), platform_slot()});
  // Here mode 3 would disallow both slots, and removing them would empty the keyring, so the list
  // comes back empty. Mode 2 still names the secret slot of the same file, because the platform
  // slot remains.
  EXPECT_TRUE(disallowed_unlock_slots(two, LockMode::SecurityKeyOnly).empty());
  EXPECT_EQ(disallowed_unlock_slots(two, LockMode::PlatformOrSecurityKey),
            (std::vector<platform::SlotId>{two.slots[0].id}));
  EXPECT_FALSE(uses_authenticator(LockMode::PasswordOnly));
  EXPECT_TRUE(uses_authenticator(LockMode::PlatformOrSecurityKey));
}

// Both writers need the cached slot-set key even when the caller already holds the parsed file.
// Callers have to check for the key first, as its absence comes back as Internal and not as
// something a user could answer.
TEST_F(UnlockKeyringTest, RewriteWithoutACachedKeyIsInternal) {
  auto account = open_copy();
  const auto file = craft(account, {secret_slot()});
  account.slot_set_key.reset();
  // A named object is needed because std::span(&extra, 1) points at it for the length of the call.
  const auto extra = platform_slot();
  auto r = rewrite_unlock_file(account, file, {}, std::span(&extra, 1), LockMode::Any);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrorKind::Internal);
  auto s = reseal_unlock_file(account, file, {}, {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), ErrorKind::Internal);
}

TEST_F(UnlockKeyringTest, AStaleTempFileIsOverwrittenByTheNextWrite) {
  auto account = open_copy();
  const auto file = craft(account, {secret_slot()});
  {
    // The block closes the stream, so the stale bytes are on disk before the rewrite starts.
    std::ofstream stale(account.directory / "master.tmp", std::ios::binary);
    stale << "left over by a write that was cut short";
  }
  const auto extra = platform_slot();
  auto written = rewrite_unlock_file(account, file, {}, std::span(&extra, 1), LockMode::Any);
  ASSERT_TRUE(written) << proto::error_code(written.error());
  // A leftover temporary file neither blocks the write nor survives it.
  EXPECT_FALSE(std::filesystem::exists(account.directory / "master.tmp"));
  // The returned file must equal the stored one, as callers go on working with the returned value
  // without reading the disk again.
  EXPECT_EQ(on_disk(account), *written);
  EXPECT_EQ(kinds_of(*written), (std::vector<std::size_t>{0, 1}));
  // The rewrite cached the new slot-set key: the file's seal opens with it.
  EXPECT_TRUE(platform::open_unlock_seal(*written, *account.slot_set_key));
}

// Four independent blocks, each with its own directory, cover the ways a change of secret can end:
// nothing to do, forbidden by the mode, lacking the cached key, and done.
TEST_F(UnlockKeyringTest, ChangeSecretTable) {
  {
    SCOPED_TRACE("legacy file: nothing written");
    auto account = open_copy("legacy");
    const auto before = keyring_file_bytes(account.directory / "master.key");
    // Success here does not mean that master.key was rewritten: on a legacy file the call returns
    // without error and leaves the bytes alone.
    ASSERT_TRUE(change_unlock_secret(account, proto::LockMethod::Password,
                                     keyring_bytes("new secret"), LockMode::Any));
    EXPECT_EQ(keyring_file_bytes(account.directory / "master.key"), before);
  }
  {
    SCOPED_TRACE("mode 2 with an allowed authenticator slot");
    auto account = open_copy("mode2");
    craft(account, {secret_slot(), platform_slot()});
    auto r = change_unlock_secret(account, proto::LockMethod::Password, keyring_bytes("new secret"),
                                  LockMode::PlatformOrSecurityKey);
    ASSERT_FALSE(r);
    // Mode 2 does not permit a secret slot, and the platform slot can open the account, so a new
    // secret is refused.
    EXPECT_EQ(r.error(), ErrorKind::PolicyRestricted);
  }
  {
    SCOPED_TRACE("no cached key");
    auto account = open_copy("uncached");
    craft(account, {secret_slot(), platform_slot()});
    account.slot_set_key.reset();
    auto r = change_unlock_secret(account, proto::LockMethod::Password, keyring_bytes("new secret"),
                                  LockMode::Any);
    ASSERT_FALSE(r);
    // The same lack of a cached key gives Internal in the rewrite functions. Here it becomes
    // ConfirmationRequired, an answer the caller can act on.
    EXPECT_EQ(r.error(), ErrorKind::ConfirmationRequired);
  }
  {
    SCOPED_TRACE("the secret slot replaced, the others kept");
    auto account = open_copy("changed");
    const auto old = craft(account, {secret_slot(), platform_slot()});
    ASSERT_TRUE(change_unlock_secret(account, proto::LockMethod::Pin, keyring_bytes("246810"),
                                     LockMode::Any));
    const auto file = on_disk(account);
    // The old secret slot is taken out and the new one goes to the end, so {0, 1} becomes {1, 0}.
    // Code that remembers slots must do so by id and not by index.
    ASSERT_EQ(kinds_of(file), (std::vector<std::size_t>{1, 0}));
    // The platform slot moved from index 1 to index 0 and kept its id.
    EXPECT_EQ(file.slots[0].id, old.slots[1].id);
    EXPECT_TRUE(std::get<platform::PasswordSlot>(file.slots[1].kind).flag);  // PIN
    EXPECT_TRUE(verify_unlock_secret(keyring_bytes("246810"), account));
    auto stale = verify_unlock_secret(keyring_bytes(kKeyringPass), account);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error(), ErrorKind::UnlockFailed);
  }
}

// The chip account on a software TPM with a stored lock secret.
class UnlockKeyringChipTest : public testing::KeyringFixture {
 protected:
  static constexpr std::string_view kLock = "lock-secret-42";

  // The installed account, reopened through its chip, with the lock setting stored.
  std::optional<Account> chip_account() {
    auto pending = confirmed_pending("chip", "hana");
    {
      // The installed account lives only in this block. It is gone before the directory is opened
      // again, so what the caller gets is an account that really came back through the chip.
      auto installed = install_new_account(pending);
      if (!installed) return std::nullopt;
      auto record = crypto::make_app_lock_record(proto::LockMethod::Password, kLock, 5, false);
      if (!record) return std::nullopt;
      const proto::Bytes encoded = proto::encode_engine_settings(*record);
      // The lambda turns a failed write into an error, which with_account_store passes out, so a
      // lock setting that was not stored ends the set-up instead of spoiling a later check.
      auto put = with_account_store(*installed, [&](store::Store& s) -> KindResult<void> {
        if (!settings_put(s, encoded, false)) return std::unexpected(ErrorKind::StorageFailed);
        return {};
      });
      if (!put) return std::nullopt;
    }
    // No passphrase is given: the master key can be recovered here through the chip alone.
    auto opened = open_with_master_key(dir("chip"), std::nullopt);
    if (!opened) return std::nullopt;
    return std::move(*opened);
  }
  // The chip's stored keys (the TPM chip keeps one file per key, "vantrel-" + name).
  std::vector<std::string> chip_key_names() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(chip_keys())) {
      const auto n = e.path().filename().string();
      // rfind with position 0 tests for a prefix. The prefix is 8 characters long, so
      // "vantrel-acct-12" yields "acct-12", while other files in the directory are skipped.
      if (n.rfind("vantrel-", 0) == 0) out.push_back(n.substr(8));
    }
    // Directory iteration has no defined order, and the tests compare whole vectors.
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Keyring creation and each slot removal move the master key to a new chip key, while adding a
// slot does not. After each step the directory listing must hold exactly the key named in the
// file, which shows that the previous one was destroyed.
TEST_F(UnlockKeyringChipTest, TheMasterKeyAlwaysSitsUnderOneChipKeyOfItsOwn) {
  VANTREL_SWTPM(tpm);
  use_tpm(tpm);
  auto account = chip_account();
  ASSERT_TRUE(account);
  const auto first = chip_key_names();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].rfind("acct-", 0), 0u);

  // A wrong lock secret is refused before anything changes.
  auto wrong = ensure_unlock_keyring(*account, keyring_bytes("lock-secret-41"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), ErrorKind::UnlockFailed);
  EXPECT_EQ(chip_key_names(), first);

  testing::SoftAuthenticator soft_a;
  testing::SoftAuthenticator soft_b;
  auto key_a = soft_a.authenticator();
  auto key_b = soft_b.authenticator();
  // Nothing has converted the account yet, because the wrong secret above was refused. This call
  // therefore creates the keyring as well as the first security key slot.
  ASSERT_TRUE(enrol_security_key(*account, key_a, "a", keyring_bytes(kLock), LockMode::Any));
  auto file = on_disk(*account);
  EXPECT_EQ(logged("unlock_keyring_created"), 1u);
  EXPECT_TRUE(platform::unlock_inner_is_wrapped(file));
  // The name is "acct-" with 16 more characters, 5 + 16 = 21.
  ASSERT_EQ(file.key_name.size(), 21u);
  EXPECT_EQ(file.key_name.rfind("acct-", 0), 0u);
  // Conversion does not reuse the installation's chip key. The next check shows that the old key
  // is gone and the new one is alone.
  EXPECT_NE(file.key_name, first[0]);
  EXPECT_EQ(chip_key_names(), std::vector<std::string>{file.key_name});

  // Adding a slot keeps the chip key.
  ASSERT_TRUE(enrol_security_key(*account, key_b, "b", std::nullopt, LockMode::Any));
  EXPECT_EQ(on_disk(*account).key_name, file.key_name);

  // Each removal moves the master key to a new chip key and destroys the previous one.
  std::string previous = file.key_name;
  // The last slot is removed each time, so key b goes in the first round and key a in the second,
  // and the secret slot is all that is left.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const auto now = on_disk(*account);
    const auto view = authenticator_view(now.slots.back());
    ASSERT_TRUE(view);
    ASSERT_TRUE(remove_authenticator(*account, view->id, nullptr, LockMode::Any));
    const auto after = on_disk(*account);
    EXPECT_NE(after.key_name, previous);
    EXPECT_EQ(chip_key_names(), std::vector<std::string>{after.key_name});
    previous = after.key_name;
  }
  // The log has not been cleared since the start, so zero covers the conversion and both removals.
  EXPECT_EQ(logged("old_hardware_key_not_destroyed"), 0u);
  EXPECT_EQ(kinds_of(on_disk(*account)), (std::vector<std::size_t>{0}));
  // The lock secret still opens the account through its secret slot and the new chip key.
  account.reset();
  auto reopened = unlock_with_secret(dir("chip"), keyring_bytes(kLock));
  ASSERT_TRUE(reopened) << proto::error_code(reopened.error());
}

TEST_F(UnlockKeyringChipTest, AChipKeyThatCannotBeDeletedIsOnlyReported) {
  VANTREL_SWTPM(tpm);
  use_tpm(tpm);
  // The test makes no key of this name, so the deletion fails. The function gives the caller no
  // result: the failure shows up as one log event and nothing else.
  destroy_chip_key(dir(), "acct-0000000000000000");
  EXPECT_EQ(logged("old_hardware_key_not_destroyed"), 1u);
  no_chip();
  log_->clear();
  destroy_chip_key(dir(), "acct-0000000000000000");
  // With no chip there is nothing to attempt, and so nothing to report. Wrapping, by contrast,
  // cannot go ahead and answers HardwareUnavailable.
  EXPECT_EQ(logged("old_hardware_key_not_destroyed"), 0u);
  auto r = rewrap_with_chip(dir(), master_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrorKind::HardwareUnavailable);
}

TEST_F(UnlockKeyringChipTest, RewrapMakesAFreshNamedKeyThatOpensTheWrap) {
  VANTREL_SWTPM(tpm);
  use_tpm(tpm);
  auto a = rewrap_with_chip(dir(), master_);
  auto b = rewrap_with_chip(dir(), master_);
  // Both results are checked before the loop takes their addresses, since dereferencing a failed
  // one would be undefined.
  ASSERT_TRUE(a && b);
  for (const auto* r : {&*a, &*b}) {
    ASSERT_EQ(r->name.size(), 21u);
    EXPECT_EQ(r->name.substr(0, 5), "acct-");
    // The search starts at index 5, behind the prefix, and finds nothing outside lowercase hex in
    // the 16 characters that follow.
    EXPECT_EQ(r->name.find_first_not_of("0123456789abcdef", 5), std::string::npos);
  }
  // The same directory and the same master key still give two different names, so a new wrap does
  // not replace the key that an older one needs.
  EXPECT_NE(a->name, b->name);
  auto chip = open_account_chip();
  ASSERT_TRUE(chip);
  // The chip is opened separately and given just the stored wrap and its name, which is all that a
  // later start would have.
  auto back = platform::unwrap_master_key(a->wrap, chip.get(), a->name, std::nullopt);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, master_);
}

}  // namespace
}  // namespace vantrel::api
