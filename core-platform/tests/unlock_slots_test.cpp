// Unlock slots: sealing, opening and rewriting, and the unlock paths over the software security
// key, the TPM platform authenticator and passwords.
#include "vantrel/platform/unlock_slots.hpp"

#include <gtest/gtest.h>

#include "chip_fixture.hpp"
#include "hello_fixture.hpp"
#include "unlock_fixture.hpp"
#include "vantrel/crypto/base/random.hpp"
#include "vantrel/platform/master_key_file.hpp"
#include "vantrel/platform/tpm_chip.hpp"
#include "vantrel/testing/soft_authenticator.hpp"
#include "vantrel/testing/swtpm.hpp"
#include "vantrel/testing/testdata.hpp"

namespace vantrel::platform {
namespace {

using crypto::Key32;
using testing::ScratchDir;
using testing::ScriptedConsent;
using vantrel::testing::SoftAuthenticator;
using Kind = PlatformKeyError::Kind;

// Gives 32 bytes counting up from b, so secret(0x90) runs from 0x90 to 0xAF. Different starting
// values differ in the first byte already, which makes a mixed-up secret show.
Key32 secret(std::uint8_t b) {
  Key32 k;
  for (std::size_t i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(b + i);
  return k;
}

// The slot secret is supplied directly instead of being derived from a password, so the salt can
// stay at its default here.
NewUnlockSlot password_new(const std::string& name, std::uint8_t s) {
  return NewUnlockSlot{name, PasswordSlot{false, {}}, 1700000000, secret(s)};
}

// Security-key slots that need no authenticator: only their stored fields matter to sealing.
NewUnlockSlot key_new(std::uint8_t credential, std::uint8_t s, bool uv = true) {
  SecurityKeySlot k;
  k.credential_id.assign(16, credential);
  // A real P-256 point is needed although no authenticator is involved, because sealing refuses a
  // public key that is off the curve.
  const auto point = (*generate_software_key())->public_key();
  k.public_key.assign(point.begin(), point.end());
  k.user_verified = uv;
  return NewUnlockSlot{"key " + std::to_string(credential), k, 1700000001, secret(s)};
}

// The key name is empty because the inner value is a plain master key; a name is accepted only
// together with a chip wrap.
SealedUnlockFile sample(const Key32& master, std::vector<NewUnlockSlot> slots) {
  auto sealed = create_unlock_slots("", master, slots);
  EXPECT_TRUE(sealed) << platform_key_error_message(sealed.error());
  return std::move(*sealed);
}

// Works only for files whose inner value is the master key itself; with a chip wrap inside,
// std::get would throw.
Key32 opened_master(const SealedUnlockFile& f) {
  return std::get<Key32>(*open_unlock_seal(f.file, f.seal_key));
}

TEST(UnlockSlots, EachSlotOpensWithItsOwnSecretAndIdOnly) {
  const Key32 master = secret(0x90);
  // Slot i is sealed from secret(i + 1), which is the pairing the loops below count on.
  auto f = sample(master, {password_new("password", 1), key_new(1, 2), key_new(2, 3)});
  ASSERT_EQ(f.file.slots.size(), 3u);
  EXPECT_EQ(opened_master(f), master);
  for (std::size_t i = 0; i < 3; ++i) {
    auto seal =
        open_unlock_slot(f.file, f.file.slots[i].id, secret(static_cast<std::uint8_t>(i + 1)));
    ASSERT_TRUE(seal) << platform_key_error_message(seal.error());
    // Every slot wraps the same seal key, so any one secret leads to the whole file.
    EXPECT_EQ(*seal, f.seal_key);
  }
  // The associated data starts with the label and the id's 8 bytes as stored.
  const UnlockSlot& first = f.file.slots[0];
  auto ad = unlock_slot_aad(first.id, first.kind, first.name, first.created);
  ASSERT_TRUE(ad);
  std::vector<std::uint8_t> prefix(kUnlockSlotLabel.begin(), kUnlockSlotLabel.end());
  prefix.insert(prefix.end(), first.id.begin(), first.id.end());
  EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), ad->begin()));
  // For the 8-letter name "password" the part after the label and id is 1 + 1 + 16 + 1 + 8 + 5 =
  // 32 bytes. The single byte before the name is its length.
  EXPECT_EQ(ad->size(), prefix.size() + 1 + 1 + 16 + 1 + first.name.size() +
                            5);  // kind 0, flag, salt, name, created

  // The id is the slot key's salt: the right secret under another slot's id does not open.
  EXPECT_EQ(open_unlock_slot(f.file, f.file.slots[1].id, secret(1)).error().kind,
            Kind::WrongSecret);
  EXPECT_EQ(open_unlock_slot(f.file, f.file.slots[0].id, secret(9)).error().kind,
            Kind::WrongSecret);
  // An id that no slot holds gives the same error as a bad secret, whereas rename_unlock_slot
  // answers NotFound for it.
  EXPECT_EQ(open_unlock_slot(f.file, SlotId{}, secret(1)).error().kind, Kind::WrongSecret);

  // The copy keeps slot 0's id and its correct secret, so a failure can come only from the changed
  // field. The name and creation time are readable in the file, yet they cannot be edited without
  // breaking the slot.
  const auto altered = [&](auto change) {
    UnlockFile copy = f.file;
    change(copy.slots[0]);
    return open_unlock_slot(copy, copy.slots[0].id, secret(1));
  };
  EXPECT_EQ(altered([](UnlockSlot& s) { s.name = "renamed"; }).error().kind, Kind::WrongSecret);
  EXPECT_EQ(altered([](UnlockSlot& s) { s.created += 1; }).error().kind, Kind::WrongSecret);
  EXPECT_EQ(altered([](UnlockSlot& s) { s.slot_public[0] ^= 1; }).error().kind, Kind::WrongSecret);
  EXPECT_EQ(altered([](UnlockSlot& s) { s.sealed_seal_key[0] ^= 1; }).error().kind,
            Kind::WrongSecret);

  // What is written reads back and still opens.
  auto bytes = encode_unlock_file(f.file);
  ASSERT_TRUE(bytes);
  auto reread = decode_unlock_file(*bytes);
  ASSERT_TRUE(reread);
  // The slot's kind is part of its associated data, so opening the security-key slot after a round
  // trip also shows that its credential id and public key came back unchanged.
  EXPECT_EQ(*open_unlock_slot(*reread, reread->slots[2].id, secret(3)), f.seal_key);
}

TEST(UnlockSlots, RenameKeepsEverySecretAndRetiresTheOldSealKey) {
  const Key32 master = secret(0x90);
  auto f = sample(master, {password_new("password", 1), key_new(1, 2)});
  // Renaming takes the current seal key and no slot secret. The name is bound into the slot's
  // seal, so a rename has to seal again and cannot just overwrite the text.
  auto renamed = rename_unlock_slot(f.file, f.seal_key, f.file.slots[1].id, "blue key");
  ASSERT_TRUE(renamed) << platform_key_error_message(renamed.error());
  EXPECT_EQ(renamed->file.slots[1].name, "blue key");
  EXPECT_EQ(renamed->file.slots[1].id, f.file.slots[1].id);
  // The salt sent to security keys is derived from this seed. A new seed would make each key
  // answer with another secret, and its slot would no longer open.
  EXPECT_EQ(renamed->file.prf_seed, f.file.prf_seed);
  for (std::size_t i = 0; i < 2; ++i) {
    // Both slots, not just the renamed one, must yield the new seal key from their old secrets.
    // Sealing to a slot therefore needs only what the file already stores about it.
    EXPECT_EQ(*open_unlock_slot(renamed->file, renamed->file.slots[i].id,
                                secret(static_cast<std::uint8_t>(i + 1))),
              renamed->seal_key);
  }
  EXPECT_EQ(opened_master(*renamed), master);
  // The result carries a freshly drawn seal key, so callers must go on with renamed->seal_key; the
  // one they passed in does not open the new file.
  EXPECT_EQ(open_unlock_seal(renamed->file, f.seal_key).error().kind, Kind::WrongSecret);
  EXPECT_EQ(
      rename_unlock_slot(f.file, f.seal_key, f.file.slots[0].id, std::string(65, 'n')).error(),
      PlatformKeyError::malformed("unlock slot name"));
  // The inner value has to be opened before it can be sealed again, so a wrong seal key is caught
  // here and does not produce a file that nobody can open.
  EXPECT_EQ(rename_unlock_slot(f.file, secret(0x55), f.file.slots[0].id, "x").error().kind,
            Kind::WrongSecret);

  // An id that no slot holds is NotFound, with nothing drawn or sealed.
  crypto::FailingRandomSource failing;
  // Installed only now, because the successful renames above need working randomness. It stays in
  // place to the end of the test, and a call count of 0 proves that the id is looked up before any
  // key or nonce is drawn.
  crypto::ScopedRandomSource scope(failing);
  auto missing = rename_unlock_slot(f.file, f.seal_key, SlotId{1, 2, 3}, "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, Kind::NotFound);
  EXPECT_EQ(failing.calls(), 0u);
}

TEST(UnlockSlots, CountsAndInnerValues) {
  const Key32 master = secret(0x90);
  std::vector<NewUnlockSlot> sixteen;
  sixteen.push_back(password_new("password", 1));
  // Fifteen security keys join the password to reach 16. Each gets its own credential number,
  // since the file reader refuses a repeated credential, and secrets 2 to 16 follow the password's
  // 1.
  for (std::uint8_t i = 1; i < 16; ++i)
    sixteen.push_back(key_new(i, static_cast<std::uint8_t>(i + 1)));
  auto full = create_unlock_slots("", master, sixteen);
  ASSERT_TRUE(full) << platform_key_error_message(full.error());
  EXPECT_EQ(full->file.slots.size(), 16u);

  // The 17th is refused before any random byte is drawn, even from a source that fails.
  auto seventeen = sixteen;
  seventeen.push_back(key_new(17, 18));
  // Built before the failing source is installed, because key_new generates a key. The zero count
  // below then speaks only for the two sealing calls.
  const std::vector<NewUnlockSlot> one_more = {key_new(17, 18)};
  {
    crypto::FailingRandomSource failing;
    crypto::ScopedRandomSource scope(failing);
    EXPECT_EQ(create_unlock_slots("", master, seventeen).error(),
              PlatformKeyError::malformed("unlock slot count"));
    // The limit applies to the sum of kept and added slots: 16 kept plus 1 new is 17, although
    // neither list is too long by itself.
    EXPECT_EQ(seal_unlock_slots("", master, {}, full->file.slots, one_more).error(),
              PlatformKeyError::malformed("unlock slot count"));
    EXPECT_EQ(failing.calls(), 0u);
  }
  EXPECT_EQ(create_unlock_slots("", master, {}).error(),
            PlatformKeyError::malformed("unlock slot count"));
  // Dropping every slot without adding one leaves a count of 0. Refusing it keeps a rewrite from
  // producing a file that no secret can open.
  EXPECT_EQ(
      rewrite_unlock_slots(full->file, full->seal_key, [](const UnlockSlot&) { return false; }, {})
          .error(),
      PlatformKeyError::malformed("unlock slot count"));

  auto passphrase =
      wrap_master_key_passphrase(std::vector<std::uint8_t>{'p', 'w'}, {8, 1, 1}, master);
  ASSERT_TRUE(passphrase);
  // The inner value may be a master key or a chip wrap. A passphrase wrap has the same C++ type as
  // a chip wrap, so this can be told only at run time.
  EXPECT_EQ(create_unlock_slots("", *passphrase, sixteen).error(),
            PlatformKeyError::malformed("unlock inner wrap"));
  // The key name and the inner value must agree: a plain master key takes no name, and a chip wrap
  // needs a valid, non-empty one. The next two checks cover a name with a space and a missing
  // name.
  EXPECT_EQ(create_unlock_slots("name", master, sixteen).error().kind, Kind::InvalidName);
  EXPECT_EQ(create_unlock_slots("bad name", testing::sample_chip_wrap(), sixteen).error().kind,
            Kind::InvalidName);
  EXPECT_EQ(create_unlock_slots("", testing::sample_chip_wrap(), sixteen).error().kind,
            Kind::InvalidName);

  // A security-key slot with a point off the curve is refused as the file reader would.
  auto bad_point = key_new(1, 2);
  // Index 64 is the last byte of the 65-byte point. Changing one bit of the Y coordinate while X
  // stays the same takes the point off the curve, but the length stays valid.
  std::get<SecurityKeySlot>(bad_point.kind).public_key[64] ^= 1;
  EXPECT_EQ(create_unlock_slots("", master, std::vector{std::move(bad_point)}).error(),
            PlatformKeyError::malformed("P-256 public key"));
  EXPECT_EQ(
      create_unlock_slots("", master, std::vector{password_new(std::string(65, 'n'), 1)}).error(),
      PlatformKeyError::malformed("unlock slot name"));
}

TEST(UnlockSlots, PasswordInputs) {
  const UnlockSlotKind platform = PlatformSlot{"k", {}};
  const std::vector<std::uint8_t> pw = {'p'};
  EXPECT_EQ(unlock_slot_password_key(platform, pw).error().kind, Kind::WrongMethod);
  auto kind = new_password_slot(true);
  ASSERT_TRUE(kind);
  EXPECT_TRUE(kind->flag);
  // A missing password and an empty one both mean that a secret is still needed, which callers can
  // tell apart from WrongSecret, the answer to a password that was given but does not fit.
  EXPECT_EQ(unlock_slot_password_key(*kind, std::nullopt).error().kind, Kind::SecretRequired);
  EXPECT_EQ(unlock_slot_password_key(*kind, std::vector<std::uint8_t>{}).error().kind,
            Kind::SecretRequired);
  // Two slots made one after the other get different salts, so the same password gives unrelated
  // slot secrets.
  EXPECT_NE(new_password_slot(false)->salt, kind->salt);

  auto platform_kind = new_platform_slot();
  ASSERT_TRUE(platform_kind);
  // The prefix has 15 characters, which leaves 16 that follow it. The whole name must also pass
  // the general key name check, or the slot could not be written.
  EXPECT_EQ(platform_kind->key_name.size(), 31u);
  EXPECT_EQ(platform_kind->key_name.rfind("vantrel-unlock-", 0), 0u);
  EXPECT_TRUE(check_key_name(platform_kind->key_name));
}

// Security-key slots through libfido2 and the software authenticator.
struct KeyFile {
  SealedUnlockFile sealed;
  // secrets[i] belongs to the i-th authenticator, whose slot is i + 1 because the password takes
  // slot 0.
  std::vector<Key32> secrets;
};

// One security-key slot per authenticator (each a separate key), after a password slot.
KeyFile enrol_keys(const std::vector<SoftAuthenticator*>& keys,
                   const std::vector<bool>& built_in_uv) {
  KeyFile out;
  // The seed is chosen before enrolment, since each key's secret depends on the salt derived from
  // it. The same seed must go into seal_unlock_slots below, or the file would later ask the keys
  // for a different salt.
  std::array<std::uint8_t, 32> prf_seed{};
  prf_seed.fill(0x3C);
  const auto salt = security_key_prf_salt(prf_seed);
  std::vector<NewUnlockSlot> slots = {password_new("password", 1)};
  std::vector<CredentialId> exclude;
  const std::array<std::uint8_t, 32> user{9};
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // Set before enrolment, because the slot records whether the user was verified and unlocking
    // later depends on that.
    keys[i]->built_in_uv = built_in_uv[i];
    auto a = keys[i]->authenticator();
    auto enrolled = enroll_security_key_slot(a, user, "alice", salt, exclude);
    if (!enrolled) {
      ADD_FAILURE() << platform_key_error_message(enrolled.error());
      return out;
    }
    EXPECT_EQ(enrolled->kind.user_verified, built_in_uv[i]);
    // Later enrolments see the credentials made so far, so the same authenticator passed twice
    // would be refused.
    exclude.push_back(enrolled->kind.credential_id);
    out.secrets.push_back(enrolled->secret);
    slots.push_back(NewUnlockSlot{"key", enrolled->kind, 1700000002, enrolled->secret});
    // After enrolment every key can verify again and its log is empty. Tests that need a key
    // without verification must switch it off after this helper returns, and logged requests then
    // belong to the unlock alone.
    keys[i]->built_in_uv = true;
    keys[i]->clear_log();
  }
  auto sealed = seal_unlock_slots("", secret(0x90), prf_seed, {}, slots);
  EXPECT_TRUE(sealed) << platform_key_error_message(sealed.error());
  if (sealed) out.sealed = std::move(*sealed);
  return out;
}

TEST(UnlockSlots, SecurityKeysEnrolAndUnlock) {
  SoftAuthenticator blue;
  SoftAuthenticator red;
  auto f = enrol_keys({&blue, &red}, {true, true});
  for (std::size_t i = 0; i < 2; ++i) {
    SoftAuthenticator& soft = i == 0 ? blue : red;
    auto a = soft.authenticator();
    // The file lists the credentials of both keys, yet each authenticator holds only one. The
    // returned id has to name the slot of the key that answered, and the secret must equal the one
    // from enrolment.
    auto unlocked = unlock_with_security_key(a, f.sealed.file);
    ASSERT_TRUE(unlocked) << platform_key_error_message(unlocked.error());
    EXPECT_EQ(unlocked->id, f.sealed.file.slots[i + 1].id);
    EXPECT_EQ(unlocked->secret, f.secrets[i]);
    EXPECT_EQ(*open_unlock_slot(f.sealed.file, unlocked->id, unlocked->secret), f.sealed.seal_key);
  }
  EXPECT_EQ(opened_master(f.sealed), secret(0x90));

  // A key that already holds one of the file's credentials is not enrolled twice.
  SoftAuthenticator& soft = blue;
  auto a = soft.authenticator();
  const std::array<std::uint8_t, 32> same_user{9};
  auto twice =
      enroll_security_key_slot(a, same_user, "alice", security_key_prf_salt(f.sealed.file.prf_seed),
                               security_key_credentials(f.sealed.file));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(),
            PlatformKeyError::webauthn("fido_dev_make_cred", 0x19));  // credential excluded
  // The refusal must come before anything is stored, so the key still holds just its first
  // credential.
  EXPECT_EQ(soft.credential_count(), 1u);

  // A key without PRF cannot be enrolled.
  soft.hmac_secret = false;
  const std::array<std::uint8_t, 32> user{9};
  // The exclusion list is empty here, so the credential already on this key cannot be the cause of
  // the refusal; only the missing hmac-secret support can.
  EXPECT_EQ(enroll_security_key_slot(a, user, "alice", {}, {}).error().kind, Kind::Unsupported);
}

TEST(UnlockSlots, TheUserVerificationTheKeyIsAskedFor) {
  struct Case {
    const char* what;
    std::vector<bool> enrolled_uv;
    bool built_in_uv_at_unlock;
    // The uv option expected in the request; nullopt means that the option is left out, not that
    // it is sent as false.
    std::optional<bool> uv_seen;
  };
  // With all slots verified the request asks for verification, with none it does not, even if the
  // key could do it. In a mixed file the key's own ability decides. In the last case slot 0 was
  // enrolled with verification but the request omits it, so same_uv is true == false, hence false,
  // and the slot must not open.
  for (const auto& c :
       {Case{"all verified", {true, true}, true, true},
        Case{"none verified", {false, false}, true, std::nullopt},
        Case{"mixed", {true, false}, true, true},
        Case{"mixed, the key does not verify", {true, false}, false, std::nullopt}}) {
    SCOPED_TRACE(c.what);
    SoftAuthenticator soft;
    SoftAuthenticator other;
    auto f = enrol_keys({&soft, &other}, c.enrolled_uv);
    // Has to follow enrol_keys, which turns verification back on for every key it enrols.
    soft.built_in_uv = c.built_in_uv_at_unlock;
    auto a = soft.authenticator();
    auto unlocked = unlock_with_security_key(a, f.sealed.file);
    ASSERT_FALSE(soft.requests().empty());
    EXPECT_EQ(soft.requests().back().uv_option, c.uv_seen);
    EXPECT_TRUE(soft.requests().back().hmac_secret);
    // The unlock itself succeeds even when the secret is the wrong one, because the key gave a
    // proper answer. The mismatch appears only when the slot is opened with it.
    ASSERT_TRUE(unlocked) << platform_key_error_message(unlocked.error());
    // A slot enrolled with UV gives another PRF output without it: its secret no longer opens.
    const bool same_uv = c.enrolled_uv[0] == c.uv_seen.value_or(false);
    EXPECT_EQ(open_unlock_slot(f.sealed.file, unlocked->id, unlocked->secret).has_value(), same_uv);
    if (!same_uv) {
      EXPECT_EQ(open_unlock_slot(f.sealed.file, unlocked->id, unlocked->secret).error().kind,
                Kind::WrongSecret);
    }
  }
}

TEST(UnlockSlots, SecurityKeyUnlockRefusals) {
  SoftAuthenticator soft;
  auto f = enrol_keys({&soft}, {true});
  auto a = soft.authenticator();

  // Required verification with the UV flag clear is an answer no relying party may accept.
  soft.fault = SoftAuthenticator::Fault::SkipUv;
  EXPECT_EQ(unlock_with_security_key(a, f.sealed.file).error().kind, Kind::AuthenticatorRejected);
  // Cleared so that the refusals below come from the file or the key's abilities and not from this
  // fault.
  soft.fault = SoftAuthenticator::Fault::None;

  // A file without security-key slots asks nothing of the key.
  soft.clear_log();
  auto password_only = sample(secret(0x90), {password_new("password", 1)});
  EXPECT_EQ(unlock_with_security_key(a, password_only.file).error().kind, Kind::NotFound);
  // The log was emptied just before, so an empty log now proves that NotFound was decided from the
  // file alone, without a touch from the user.
  EXPECT_TRUE(soft.requests().empty());

  // The key holds none of the file's credentials.
  auto foreign = sample(secret(0x90), {key_new(5, 1)});
  EXPECT_EQ(unlock_with_security_key(a, foreign.file).error().kind, Kind::UnknownCredential);

  // The key answers without a PRF output.
  UnlockFile no_prf = f.sealed.file;
  // Support is switched off only after enrolment, so the credential is found and the missing PRF
  // output is the sole reason for failing.
  soft.hmac_secret = false;
  EXPECT_EQ(unlock_with_security_key(a, no_prf).error().kind, Kind::Unsupported);
}

// A platform authenticator over the TPM with a scripted user.
struct Hello {
  // Declared before the authenticator because members are initialised in this order and the
  // constructor passes this pointer on. Both share the object, so a test can script answers after
  // construction.
  std::shared_ptr<ScriptedConsent> consent = std::make_shared<ScriptedConsent>();
  WindowsHelloAuthenticator authenticator;
  Hello(const std::string& tcti, const std::filesystem::path& dir)
      : authenticator(tcti, dir, consent) {}
};

TEST(UnlockSlotsE2e, AFailedPlatformEnrolmentLeavesNoKey) {
  VANTREL_SWTPM(tpm);
  ScratchDir dir;
  Hello hello(tpm.tcti(), dir.path() / "hello-keys");
  // The first prompt is granted and the second declined, which stops the enrolment after it has
  // begun.
  hello.consent->answers = {HelloConsentAnswer::Ok, HelloConsentAnswer::Cancel};
  auto enrolled = enroll_platform_slot(hello.authenticator);
  ASSERT_FALSE(enrolled);
  EXPECT_EQ(enrolled.error().kind, Kind::HelloDeclined);
  // is_empty throws if the path does not exist, so this shows that the key directory was created
  // and that no key stayed behind in it.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "hello-keys"));

  auto ok = enroll_platform_slot(hello.authenticator);
  ASSERT_TRUE(ok) << platform_key_error_message(ok.error());
  // The secret is not stored anywhere in the slot. It is worked out again from the slot's stored
  // fields and the key on the TPM, and must match the value from enrolment.
  EXPECT_EQ(*platform_slot_key(hello.authenticator, UnlockSlotKind{ok->kind}), ok->secret);
  EXPECT_EQ(platform_slot_key(hello.authenticator, UnlockSlotKind{PasswordSlot{}}).error(),
            PlatformKeyError::malformed("platform slot"));
  ASSERT_TRUE(remove_platform_slot_key(hello.authenticator, UnlockSlotKind{ok->kind}));
  // Removing the key of a slot that has none counts as success, so the call can be made for a slot
  // of another kind, whereas platform_slot_key refuses such a slot.
  EXPECT_TRUE(remove_platform_slot_key(hello.authenticator, UnlockSlotKind{PasswordSlot{}}));
  EXPECT_EQ(platform_slot_key(hello.authenticator, UnlockSlotKind{ok->kind}).error().kind,
            Kind::NotFound);
}

// Opens the master key by each path the account layer drives.
Key32 unlock_by(const UnlockFile& file, const std::optional<Key32>& slot_secret, const SlotId& id,
                SecureChip& chip) {
  // Two layers are opened in turn: the slot's secret gives the seal key, and the seal key gives
  // the inner value.
  auto seal = open_unlock_slot(file, id, *slot_secret);
  EXPECT_TRUE(seal) << platform_key_error_message(seal.error());
  auto inner = open_unlock_seal(file, *seal);
  EXPECT_TRUE(inner) << platform_key_error_message(inner.error());
  // Only a wrapped inner value involves the chip, which finds its key by the name stored in the
  // file. A plain master key is returned directly and the chip stays unused.
  if (const auto* wrap = std::get_if<MasterKeyWrap>(&*inner)) {
    auto master = unwrap_master_key(*wrap, &chip, file.key_name, std::nullopt);
    EXPECT_TRUE(master) << platform_key_error_message(master.error());
    return *master;
  }
  return std::get<Key32>(*inner);
}

Key32 open_by_password(const UnlockFile& file, SecureChip& chip, ByteView password) {
  // The slot has to be found before the password can be used, because its salt goes into the
  // derived secret.
  const UnlockSlot* slot = first_password_slot(file);
  EXPECT_NE(slot, nullptr);
  auto s = unlock_slot_password_key(slot->kind, password);
  EXPECT_TRUE(s);
  return unlock_by(file, *s, slot->id, chip);
}

Key32 open_by_platform(const UnlockFile& file, SecureChip& chip, PlatformAuthenticator& hello) {
  const UnlockSlot* slot = first_platform_slot(file);
  EXPECT_NE(slot, nullptr);
  auto s = platform_slot_key(hello, slot->kind);
  EXPECT_TRUE(s) << platform_key_error_message(s.error());
  return unlock_by(file, *s, slot->id, chip);
}

Key32 open_by_security_key(const UnlockFile& file, SecureChip& chip,
                           SecurityKeyAuthenticator& key) {
  // Here the slot is not chosen beforehand: the key's answer says which credential was used, and
  // the id that comes back selects the slot to open.
  auto s = unlock_with_security_key(key, file);
  EXPECT_TRUE(s) << platform_key_error_message(s.error());
  return unlock_by(file, s->secret, s->id, chip);
}

TEST(UnlockSlotsE2e, LegacyFileToUnlockFileOpenedByEveryPathAndResealed) {
  VANTREL_SWTPM(tpm);
  ScratchDir dir;
  TpmChip chip(tpm.tcti(), dir.path() / "chip-keys");
  Hello hello(tpm.tcti(), dir.path() / "hello-keys");
  SoftAuthenticator blue_key;
  SoftAuthenticator red_key;
  auto key = blue_key.authenticator();
  auto other_key = red_key.authenticator();
  const std::vector<std::uint8_t> password = {'c', 'o', 'r', 'r', 'e', 'c', 't'};
  const std::filesystem::path account = dir.path() / "account";
  std::filesystem::create_directories(account);

  // A legacy master.key on the chip.
  auto wrapped = wrap_master_key(&chip, "acct-0011", std::nullopt);
  ASSERT_TRUE(wrapped) << platform_key_error_message(wrapped.error());
  // This value must come out of every later open, whatever happens to slots, seal keys or the chip
  // key in between.
  const Key32 master = wrapped->master_key;
  ASSERT_TRUE(write_master_key_file(
      account, *encode_master_key_file(LegacyKeyFile{"acct-0011", wrapped->wrap})));
  auto legacy = read_master_key_file(account);
  ASSERT_TRUE(legacy);
  // A reference into the decoded legacy file, which stays valid after the file on disk is replaced
  // because that object lives to the end of the test.
  const auto& old = std::get<LegacyKeyFile>(*legacy);

  // It becomes an unlock file with one password slot.
  auto password_kind = new_password_slot(false);
  auto password_secret = unlock_slot_password_key(*password_kind, password);
  ASSERT_TRUE(password_kind && password_secret);
  // The chip wrap goes into the new file as it is. The master key is never unwrapped for the
  // change of format, so the chip is not asked here.
  auto first = create_unlock_slots(
      old.key_name, old.wrap,
      std::vector{NewUnlockSlot{"password", *password_kind, 1700000000, *password_secret}});
  ASSERT_TRUE(first) << platform_key_error_message(first.error());

  // A platform slot and two security-key slots are added with the seal key held: no secret asked.
  auto platform = enroll_platform_slot(hello.authenticator);
  ASSERT_TRUE(platform) << platform_key_error_message(platform.error());
  const auto salt = security_key_prf_salt(first->file.prf_seed);
  const std::array<std::uint8_t, 32> user{4};
  auto blue =
      enroll_security_key_slot(key, user, "alice", salt, security_key_credentials(first->file));
  ASSERT_TRUE(blue) << platform_key_error_message(blue.error());
  // The blue credential is not in the file yet, so it has to be excluded by hand; asking the file
  // would give an empty list.
  const std::vector<CredentialId> after_blue = {blue->kind.credential_id};
  auto red = enroll_security_key_slot(other_key, user, "alice", salt, after_blue);
  ASSERT_TRUE(red) << platform_key_error_message(red.error());
  const std::vector<NewUnlockSlot> added = {
      NewUnlockSlot{"this device", platform->kind, 1700000100, platform->secret},
      NewUnlockSlot{"blue key", blue->kind, 1700000200, blue->secret},
      NewUnlockSlot{"red key", red->kind, 1700000300, red->secret},
  };
  // Keeping the password slot and adding three more needs only the seal key. The prf seed has to
  // survive this step, because the blue and red secrets were made with a salt derived from it.
  auto grown = rewrite_unlock_slots(
      first->file, first->seal_key, [](const UnlockSlot&) { return true; }, added);
  ASSERT_TRUE(grown) << platform_key_error_message(grown.error());
  EXPECT_EQ(grown->file.slots.size(), 4u);
  // Kept slots come first with their ids unchanged, followed by the added ones in order: password
  // 0, platform 1, blue 2, red 3. The removal below relies on this when it takes slots[2].
  EXPECT_EQ(grown->file.slots[0].id, first->file.slots[0].id);

  // Written, read again, opened by each path.
  ASSERT_TRUE(write_master_key_file(account, *encode_master_key_file(grown->file)));
  auto reread = read_master_key_file(account);
  ASSERT_TRUE(reread);
  const UnlockFile file = std::get<UnlockFile>(*reread);
  EXPECT_EQ(file, grown->file);
  EXPECT_EQ(open_by_password(file, chip, password), master);
  EXPECT_EQ(open_by_platform(file, chip, hello.authenticator), master);
  EXPECT_EQ(open_by_security_key(file, chip, key), master);
  EXPECT_EQ(open_by_security_key(file, chip, other_key), master);
  auto wrong = unlock_slot_password_key(first_password_slot(file)->kind,
                                        std::vector<std::uint8_t>{'n', 'o'});
  // Deriving a secret from a wrong password works without complaint; the mistake is noticed only
  // when the slot is opened with it.
  EXPECT_EQ(open_unlock_slot(file, first_password_slot(file)->id, *wrong).error().kind,
            Kind::WrongSecret);

  // The blue key is removed; the red one still opens.
  const SlotId blue_id = file.slots[2].id;
  // The file read from disk equals grown->file, so the matching key is grown->seal_key. The one
  // from the first file was retired by the rewrite.
  auto shrunk = rewrite_unlock_slots(file, grown->seal_key,
                                     [&](const UnlockSlot& s) { return s.id != blue_id; }, {});
  ASSERT_TRUE(shrunk) << platform_key_error_message(shrunk.error());
  EXPECT_EQ(shrunk->file.slots.size(), 3u);
  EXPECT_EQ(security_key_credentials(shrunk->file),
            std::vector<CredentialId>{red->kind.credential_id});
  EXPECT_EQ(open_by_security_key(shrunk->file, chip, other_key), master);
  // The blue key still holds its credential, but the file no longer lists it, so removing a slot
  // is enough to shut that key out.
  EXPECT_EQ(unlock_with_security_key(key, shrunk->file).error().kind, Kind::UnknownCredential);

  // The platform slot is renamed, still opens, then goes away with its key.
  const UnlockSlot* device = first_platform_slot(shrunk->file);
  ASSERT_NE(device, nullptr);
  auto renamed = rename_unlock_slot(shrunk->file, shrunk->seal_key, device->id, "laptop");
  ASSERT_TRUE(renamed) << platform_key_error_message(renamed.error());
  EXPECT_EQ(first_platform_slot(renamed->file)->name, "laptop");
  EXPECT_EQ(open_by_platform(renamed->file, chip, hello.authenticator), master);
  // Copied out before the slot is dropped, since the kind is what remove_platform_slot_key needs
  // to find the key on the device.
  const UnlockSlotKind device_kind = first_platform_slot(renamed->file)->kind;
  auto without_device =
      rewrite_unlock_slots(renamed->file, renamed->seal_key,
                           [](const UnlockSlot& s) { return s.kind.index() != 1; }, {});
  ASSERT_TRUE(without_device) << platform_key_error_message(without_device.error());
  // The device key goes only after the rewrite without its slot has succeeded. In the other order,
  // a failed rewrite would leave a platform slot that can no longer open.
  ASSERT_TRUE(remove_platform_slot_key(hello.authenticator, device_kind));
  EXPECT_EQ(first_platform_slot(without_device->file), nullptr);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "hello-keys"));
  shrunk = std::move(without_device);

  // The master key moves under a new chip key; the file is resealed without any slot's secret.
  auto moved = wrap_master_key_chip((*chip.create_key("acct-0022"))->public_key(), master);
  ASSERT_TRUE(moved);
  // The wrap and the key name change together: the new wrap opens only with the acct-0022 key, and
  // the file's name is how that key is found. The slots are kept and sealed again from stored
  // data.
  auto resealed = reseal_unlock_slots(shrunk->file, shrunk->seal_key, "acct-0022", *moved,
                                      [](const UnlockSlot&) { return true; }, {});
  ASSERT_TRUE(resealed) << platform_key_error_message(resealed.error());
  EXPECT_EQ(resealed->file.key_name, "acct-0022");
  // With the old chip key gone, the opens below can succeed only through the new key.
  ASSERT_TRUE(delete_master_chip_key(chip, "acct-0011"));
  ASSERT_TRUE(write_master_key_file(account, *encode_master_key_file(resealed->file)));
  const UnlockFile last = std::get<UnlockFile>(*read_master_key_file(account));
  // Password and red key remain of the four slots, after the blue and platform ones were removed.
  EXPECT_EQ(last.slots.size(), 2u);
  EXPECT_EQ(open_by_password(last, chip, password), master);
  EXPECT_EQ(open_by_security_key(last, chip, other_key), master);
  // An unreadable count becomes 99 and fails the test, so it cannot pass for zero. Zero means that
  // none of the steps left a transient object loaded in the TPM.
  EXPECT_EQ(tpm.transient_objects().value_or(99), 0u);
}

TEST(UnlockSlotsE2e, EachKindOpensAPlainMasterKey) {
  VANTREL_SWTPM(tpm);
  ScratchDir dir;
  TpmChip chip(tpm.tcti(), dir.path() / "chip-keys");
  Hello hello(tpm.tcti(), dir.path() / "hello-keys");
  SoftAuthenticator soft;
  auto key = soft.authenticator();
  const std::vector<std::uint8_t> password = {'p', 'w'};
  const Key32 master = secret(0x77);

  auto password_kind = new_password_slot(true);
  auto password_secret = unlock_slot_password_key(*password_kind, password);
  auto platform = enroll_platform_slot(hello.authenticator);
  ASSERT_TRUE(password_secret && platform);
  // A fixed seed is needed before the security key is enrolled, which is why the file is made with
  // seal_unlock_slots, the call that accepts a seed, and not with create_unlock_slots.
  std::array<std::uint8_t, 32> prf_seed{};
  prf_seed.fill(0x42);
  const std::array<std::uint8_t, 32> user{4};
  auto security = enroll_security_key_slot(key, user, "alice", security_key_prf_salt(prf_seed), {});
  ASSERT_TRUE(security);
  auto sealed =
      seal_unlock_slots("", master, prf_seed, {},
                        std::vector{NewUnlockSlot{"password", *password_kind, 1, *password_secret},
                                    NewUnlockSlot{"device", platform->kind, 2, platform->secret},
                                    NewUnlockSlot{"key", security->kind, 3, security->secret}});
  ASSERT_TRUE(sealed) << platform_key_error_message(sealed.error());
  EXPECT_EQ(sealed->file.inner_kind, kInnerMasterKey);
  // The chip is passed only because the shared helpers take one. With a plain master key inside,
  // all three paths end without using it.
  EXPECT_EQ(open_by_password(sealed->file, chip, password), master);
  EXPECT_EQ(open_by_platform(sealed->file, chip, hello.authenticator), master);
  EXPECT_EQ(open_by_security_key(sealed->file, chip, key), master);
}

}  // namespace
}  // namespace vantrel::platform
