/*
 * Exercises the ways an account reaches a new device: restored from its recovery phrase, with or
 * without a backup file, or joined with the keys and list of an existing identity. A restore runs
 * in order: the phrase and address give an identity, the newest device list is verified against
 * it, the directory is installed under a marker, and a backup, if given, is imported and purged of
 * the old device's rows. Failures are checked as closely as successes, since a refused restore has
 * to leave the directory as it found it. The later suites work on a bare store and follow the
 * billing credentials: derived from state rows, merged into one stored row, exported, and handed
 * to a joining device.
 */
#include "vantrel/api/account/install_restore.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include "vantrel/api/account/account_rows.hpp"
#include "vantrel/api/account/billing_restore.hpp"
#include "vantrel/api/account/install.hpp"
#include "vantrel/api/account/unlock.hpp"
#include "vantrel/crypto/account/account_identity.hpp"
#include "vantrel/crypto/device/device_list.hpp"
#include "vantrel/crypto/identity/user_digest.hpp"
#include "vantrel/crypto/primitives/x25519.hpp"
#include "vantrel/mail/delivery/store_job.hpp"
#include "vantrel/mail/store/app_state.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/search/search_index.hpp"
#include "vantrel/store/backup.hpp"
#include "vantrel/testing/account_fixture.hpp"
#include "vantrel/testing/store_fixture.hpp"

namespace vantrel::api {
namespace {

using proto::ErrorKind;
namespace log = rt::log;

// Captures warnings for as long as the object lives. The constructor replaces the installed logger
// and the destructor uninstalls it, so it has to be created before the call whose events are
// counted.
class WarnLog {
 public:
  WarnLog() : layer_(std::make_shared<log::CaptureLayer>()) {
    log::replace(log::Filter::level(log::Level::Warn), {layer_});
  }
  ~WarnLog() { log::uninstall(); }
  std::size_t count(std::string_view event) const { return layer_->named(event).size(); }

 private:
  std::shared_ptr<log::CaptureLayer> layer_;
};

constexpr std::uint64_t kNow = 1'800'000'000;

// A signed list of `devices` fresh devices of the identity at `version`.
proto::DeviceList signed_list(const crypto::IdentityKey& identity, std::string_view handle,
                              std::uint64_t version, std::size_t devices,
                              const crypto::DeviceKeySet* first = nullptr) {
  // Without `first` every device is freshly made. With it, entry 0 is the caller's own device,
  // which a join test needs so that the list names the device being installed.
  std::vector<proto::DeviceListEntry> entries;
  for (std::size_t i = 0; i < devices; ++i) {
    std::optional<crypto::DeviceKeySet> fresh;
    const crypto::DeviceKeySet* keys = first;
    if (i > 0 || keys == nullptr) {
      // The new private keys last for one pass of the loop. Only public keys go into the entry, so
      // nothing refers to them afterwards.
      fresh.emplace(std::move(*crypto::generate_device_key_set(kNow)));
      keys = &*fresh;
    }
    proto::X25519PublicKey dh;
    dh.bytes = crypto::x25519_public_key(keys->identity_dh_secret.view());
    entries.push_back(crypto::device_list_entry(keys->identity.public_key(), dh,
                                                proto::DeviceKind::Desktop, proto::Platform::Linux,
                                                kNow, std::nullopt));
  }
  // The signature covers a digest of the identity key together with the handle, so a list signed
  // for one handle does not verify for another, even under the same identity.
  auto list = crypto::sign_device_list(
      identity, crypto::user_fp_digest(identity.public_key(), handle), version, kNow,
      std::move(*proto::DeviceEntries::from(std::move(entries))));
  EXPECT_TRUE(list);
  return std::move(*list);
}

// One phrase and its identity for the whole suite; no disk is touched to make them.
class AccountRestoreTest : public testing::AccountFixture {
 protected:
  // Building the identity once saves repeating the key derivation in every test. The path does not
  // exist and need not, since creating a pending account writes nothing to disk.
  static void SetUpTestSuite() {
    auto pending = create_account("/nonexistent/vantrel-restore", "alice", "https://dir.example");
    ASSERT_TRUE(pending);
    phrase_ = new std::string(text_field_view(*pending));
    auto id = check_restore_identity(*phrase_, "alice");
    ASSERT_TRUE(id) << proto::error_code(id.error());
    identity_ = new RestoreIdentity(std::move(*id));
    // Version 4 with two devices: a successful restore must then sign version 5 and report 2
    // previous devices.
    list_ = new proto::DeviceList(signed_list(identity_->identity, "alice", 4, 2));
  }
  // Deleting a null pointer is harmless, so this also holds when the set-up stopped early.
  static void TearDownTestSuite() {
    delete phrase_;
    delete identity_;
    delete list_;
  }

  // The server is given with a trailing slash on purpose, and the restored account is expected to
  // store it without one.
  RestoreOptions options(std::string_view name = "acct") const {
    RestoreOptions o;
    o.directory = dir(name);
    o.server = "https://dir.example/";
    o.passphrase.emplace(std::string_view("restore secret").begin(),
                         std::string_view("restore secret").end());
    return o;
  }

  // A backup of a store holding the rows a restore must clear, under the phrase's backup key.
  proto::Bytes make_backup(std::string_view handle, const crypto::IdentityKey& seeds_of) {
    // This store lives outside the account directory and is removed at the end, so a restore can
    // take its rows from the backup bytes alone.
    const auto store_dir = root_ / "backup-store";
    auto key = store::testing::key_of(0x33);
    auto s = store::open_store(store_dir, key.view());
    EXPECT_TRUE(s);
    crypto::AccountIdentityRow row;
    row.handle = *proto::BoundedString<proto::kUserAddressMaxLen>::copy(handle);
    // The address is computed from the handle and seeds passed in, so the row is consistent in
    // itself even when it describes an account other than the phrase's.
    row.user_id = *proto::BoundedString<proto::kUserAddressMaxLen>::copy(proto::fmt_user_address(
        crypto::user_fingerprint(seeds_of.public_key().view(), std::string(handle))));
    row.directory_url = *proto::BoundedString<crypto::kDirectoryUrlMaxLen>::copy("https://d");
    row.identity_seeds = seeds_of.seeds();
    row.device_secrets = crypto::SecretBytes(4, 7);
    row.created_at = kNow;
    auto payload = crypto::encode_account_identity(row);
    EXPECT_TRUE(payload);
    EXPECT_TRUE(identity_put(*s, *payload, true));
    const proto::Bytes setting{1, 2, 3};
    // The settings, option and recovery check rows belong to the old device. They are written so
    // that a restore has something to clear.
    EXPECT_TRUE(settings_put(*s, setting, false));
    EXPECT_TRUE(option_put(*s, setting, false));
    EXPECT_TRUE(recovery_check_write(*s, identity_->root_secret, kNow));
    proto::PlanState plan;
    plan.billing_secret.emplace();
    // A recognisable filler. The restore test looks for it in the credentials row to show that the
    // plan in the backup was what produced the credential.
    plan.billing_secret->bytes.fill(0x5A);
    EXPECT_TRUE(mail::put_app_state(*s, mail::app_state_row(proto::kPlanRowByte),
                                    *proto::encode_plan_row(plan)));
    // Two messages the old device had queued and not sent.
    for (std::uint8_t n = 1; n <= 2; ++n) {
      auto item = store::store_create_item_txn(*s);
      EXPECT_TRUE(item);
      store::RowId row{};
      row[0] = n;
      const proto::Bytes queued{n};
      EXPECT_TRUE(store::store_insert_row(*s, "outbox_env", row, *item, queued));
    }
    // The old install's full-text index: its records are rows of the store, its files are not
    // part of a backup.
    auto lock = std::make_shared<mail::StoreLock>(std::move(*s));
    {
      // The block closes the index before the store is locked for the backup.
      auto index = search::open_search_index(lock, search::search_limits().memory_budget,
                                             search::search_limits().cache_capacity);
      EXPECT_TRUE(index);
      search::IndexedMessage m;
      m.message_id[0] = 0x11;
      m.subject = "indexed elsewhere";
      EXPECT_TRUE(index && search::index_add_documents(*index, m));
      EXPECT_TRUE(index && search::index_commit(*index));
    }
    // The key comes from the suite's own phrase whatever the arguments were. A backup of a
    // stranger's account therefore still decrypts, and its refusal has to come from comparing the
    // owner.
    auto bkey = store::backup_key(identity_->root_secret.view());
    EXPECT_TRUE(bkey);
    const auto file = root_ / "backup.bin";
    {
      auto held = lock->lock_blocking();
      // Makes sure the index really left rows in the store. Otherwise the later check that they
      // are gone would pass without proving anything.
      EXPECT_FALSE(store::store_list_row_ids(*held, "search_atomic")->empty());
      EXPECT_TRUE(store::backup_to_file(*held, bkey->view(), kNow, file));
      (void)store::close_store(*held);
    }
    std::filesystem::remove_all(store_dir);
    return store::testing::read_file(file);
  }

  // Shared by every test of the suite and only read by them, so the order of the tests does not
  // matter.
  static inline std::string* phrase_ = nullptr;
  static inline RestoreIdentity* identity_ = nullptr;
  static inline proto::DeviceList* list_ = nullptr;
};

TEST_F(AccountRestoreTest, IdentityChecksAnswerTheirKinds) {
  auto other = create_account(dir("other"), "bob", "https://dir.example");
  ASSERT_TRUE(other);
  auto other_id = check_restore_identity(text_field_view(*other), "bob");
  ASSERT_TRUE(other_id);
  const std::string own_address = proto::fmt_user_address(restore_user_address(*identity_));
  const std::string other_address = proto::fmt_user_address(restore_user_address(*other_id));
  // "bob" has three characters, so cutting them off leaves the remainder of that address,
  // fingerprint included. Put behind "alice" it gives the right handle with the wrong fingerprint.
  const std::string alice_other_fp = "alice" + other_address.substr(3);
  struct Case {
    std::string phrase;
    std::string address;
    std::optional<ErrorKind> error;
  } cases[] = {
      {*phrase_, "  " + own_address + "\n", std::nullopt},
      {*phrase_, " Alice ", std::nullopt},
      {*phrase_, alice_other_fp, ErrorKind::PhraseMismatch},
      {*phrase_, other_address, ErrorKind::PhraseMismatch},
      {*phrase_, "admin", ErrorKind::HandleUnavailable},
      {*phrase_, "alice.abc", ErrorKind::InvalidUserId},
      {*phrase_, "9lives", ErrorKind::InvalidHandle},
      {"zoo zoo zoo", "alice", ErrorKind::InvalidPhrase},
  };
  // Rows without an error cover surrounding blanks and a capital letter, and both must give the
  // plain handle "alice". An address whose handle or fingerprint does not match the phrase is a
  // PhraseMismatch, while a malformed one is refused with a kind of its own.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto id = check_restore_identity(c.phrase, c.address);
    if (c.error) {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error(), *c.error) << proto::error_code(id.error());
    } else {
      ASSERT_TRUE(id) << proto::error_code(id.error());
      EXPECT_EQ(id->handle, "alice");
      EXPECT_TRUE(crypto::constant_time_eq(id->root_secret.view(), identity_->root_secret.view()));
    }
  }
  // Neither creating a pending account nor checking an identity may leave a directory behind.
  EXPECT_FALSE(std::filesystem::exists(dir("other")));
  EXPECT_FALSE(std::filesystem::exists(dir()));
}

TEST_F(AccountRestoreTest, ListsThatDoNotVerifyTouchNothing) {
  auto stranger = crypto::generate_identity_key();
  ASSERT_TRUE(stranger);
  // One fault for each list: a version with no successor, since the restore has to sign the next
  // one, then a foreign signer, then a foreign handle.
  const proto::DeviceList lists[] = {
      signed_list(identity_->identity, "alice", std::numeric_limits<std::uint64_t>::max(), 1),
      signed_list(*stranger, "alice", 3, 1),
      signed_list(identity_->identity, "bob", 3, 1),
  };
  for (const auto& list : lists) {
    auto out = install_restored_account(*identity_, options(), list);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), ErrorKind::VerificationFailed);
    // Verification comes before the directory is made, so there is nothing to clean up.
    EXPECT_FALSE(std::filesystem::exists(dir()));
  }
  std::filesystem::create_directories(dir("busy"));
  // The temporary stream closes at the end of the statement. One unrelated file is enough for the
  // directory to count as taken, with no master.key needed.
  std::ofstream(dir("busy") / "note").put('x');
  auto busy = install_restored_account(*identity_, options("busy"), *list_);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), ErrorKind::AlreadyInitialized);
}

TEST_F(AccountRestoreTest, FailureAfterTheChecksLeavesTheDirectoryAsItWas) {
  // No passphrase and no chip: the installation fails after writing its marker.
  auto o = options("empty");
  o.passphrase.reset();
  // The directory exists and is empty beforehand, so clean-up has to remove what the installation
  // wrote but keep the directory itself.
  std::filesystem::create_directories(o.directory);
  auto out = install_restored_account(*identity_, o, *list_);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), ErrorKind::PassphraseRequired);
  ASSERT_TRUE(std::filesystem::is_directory(o.directory));
  EXPECT_TRUE(std::filesystem::is_empty(o.directory));

  o.directory = dir("absent");
  out = install_restored_account(*identity_, o, *list_);
  ASSERT_FALSE(out);
  // This time the directory was not there before, so the directory goes too.
  EXPECT_FALSE(std::filesystem::exists(o.directory));
}

TEST_F(AccountRestoreTest, RestoreWithoutBackupSignsAOneEntryListAtTheNextVersion) {
  auto out = install_restored_account(*identity_, options(), *list_);
  ASSERT_TRUE(out) << proto::error_code(out.error());
  // The list passed in had version 4, and the new one must be higher to take its place.
  EXPECT_EQ(out->list_version, 5u);
  EXPECT_EQ(out->previous_devices, 2u);
  const auto& list = out->account.own_device.device_list;
  ASSERT_EQ(list.devices.size(), 1u);
  EXPECT_EQ(list.version, 5u);
  // The two devices of the old list are dropped, and the sole entry is the device just created.
  EXPECT_EQ(list.devices[0].device_id, crypto::device_id(out->account.device_keys));
  EXPECT_TRUE(crypto::verify_device_list(
      list, identity_->identity.public_key(),
      crypto::user_fp_digest(identity_->identity.public_key(), "alice"), std::nullopt));
  EXPECT_EQ(out->user_address, proto::fmt_user_address(restore_user_address(*identity_)));
  EXPECT_EQ(out->device_id.size(), 32u);
  EXPECT_EQ(out->account.server, "https://dir.example");
  EXPECT_FALSE(out->backup);
  // The marker is taken away as the last sign of an unfinished installation. Left in place, it
  // would make the account count as not installed.
  EXPECT_FALSE(std::filesystem::exists(dir() / kInstallingMarker));
}

TEST_F(AccountRestoreTest, BackupOfAnotherAccountIsRefusedAndRemoved) {
  auto stranger = crypto::generate_identity_key();
  ASSERT_TRUE(stranger);
  // Each pair is wrong in one respect: the right keys under another handle, then the right handle
  // with another identity's keys. Checking only one of the two would let the other through.
  const std::pair<std::string_view, const crypto::IdentityKey*> owners[] = {
      {"bob", &identity_->identity}, {"alice", &*stranger}};
  for (const auto& [handle, seeds] : owners) {
    SCOPED_TRACE(handle);
    auto o = options();
    // Both rounds install to the same directory, which works only because the refused restore
    // before it removed everything.
    o.backup = make_backup(handle, *seeds);
    auto out = install_restored_account(*identity_, o, *list_);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), ErrorKind::BackupInvalid) << proto::error_code(out.error());
    EXPECT_FALSE(std::filesystem::exists(dir()));
  }
  // A file that is no backup at all.
  auto o = options();
  // Bytes that cannot be read as a backup get the same BackupInvalid as a foreign one, so a caller
  // cannot tell the two cases apart by the error.
  o.backup = proto::Bytes(200, 0x11);
  auto out = install_restored_account(*identity_, o, *list_);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), ErrorKind::BackupInvalid);
}

TEST_F(AccountRestoreTest, GoodBackupClearsTheOldDeviceRowsAndRebuildsTheCredentials) {
  auto o = options();
  o.backup = make_backup("alice", identity_->identity);
  auto out = install_restored_account(*identity_, o, *list_);
  ASSERT_TRUE(out) << proto::error_code(out.error());
  ASSERT_TRUE(out->backup);
  EXPECT_GE(out->backup->imported.rows, 5u);
  // The first flag stands for the personal credential, which comes from the plan row. The backup
  // holds no state for the others.
  EXPECT_EQ(out->backup->billing, (RestoreSummary{true, false, false, false, false}));
  // The two queued messages are counted, so the caller can say what was not sent.
  EXPECT_EQ(out->backup->unsent_messages, 2u);
  // The lambda returns a value, and ASSERT macros work only in functions returning void, so the
  // checks inside are EXPECT.
  auto checked = with_account_store(out->account, [&](store::Store& s) -> KindResult<void> {
    EXPECT_FALSE(store::store_get_row(s, kSettingsTable, kUnlockSettingsRow)->has_value());
    EXPECT_FALSE(store::store_get_row(s, kSettingsTable, kAccountOptionRow)->has_value());
    EXPECT_FALSE(store::store_get_row(s, kRecoveryCheckTable, kRecoveryStateRow)->has_value());
    EXPECT_FALSE(store::store_get_row(s, kRecoveryCheckTable, kRecoveryValueRow)->has_value());
    // The identity row is this device's.
    auto row = store::store_get_row(s, kIdentityTable, kIdentityRow);
    EXPECT_TRUE(row && row->has_value());
    auto decoded = crypto::decode_account_identity((*row)->payload);
    EXPECT_TRUE(decoded);
    // The imported row held filler in place of device secrets. The restore must write its own row
    // over it, or the account would open with keys that do not belong to this device.
    EXPECT_EQ(decoded->device_id, crypto::device_id(out->account.device_keys));
    auto creds = read_credentials_row(s);
    EXPECT_TRUE(creds && creds->has_value());
    EXPECT_TRUE((*creds)->personal);
    EXPECT_EQ((*creds)->personal->bytes[0], 0x5A);
    EXPECT_FALSE((*creds)->organisation || (*creds)->family || (*creds)->sponsorship);
    // The old index's records are gone: the session writes the index anew.
    for (const char* table : {"search_file", "search_atomic"})
      EXPECT_TRUE(store::store_list_row_ids(s, table)->empty()) << table;
    return {};
  });
  EXPECT_TRUE(checked);
}

// A restore whose caller keeps it in progress is no account until it is finished: set-up is
// offered, an unlock answers not_initialized, and the next installation erases it.
TEST_F(AccountRestoreTest, ARestoreKeptInProgressIsNoAccountUntilFinished) {
  // Both passes are the same up to finish_installation, so any difference in the outcome comes
  // from the marker.
  for (const bool finished : {false, true}) {
    SCOPED_TRACE(finished ? "finished" : "cut off");
    auto o = options(finished ? "kept-finished" : "kept-cut");
    o.keep_marker = true;
    {
      // The account object is closed at the end of this block, before the unlock below opens the
      // directory again.
      auto out = install_restored_account(*identity_, o, *list_);
      ASSERT_TRUE(out) << proto::error_code(out.error());
      // The master key is already in place, so its presence does not prove that an account is
      // installed. The marker overrules it.
      EXPECT_TRUE(master_key_present(o.directory));
      EXPECT_TRUE(installation_in_progress(o.directory));
      EXPECT_FALSE(account_installed(o.directory));
      if (finished) {
        ASSERT_TRUE(finish_installation(o.directory));
      }
    }
    // The view covers the 14 characters of the text and leaves out the closing zero, matching the
    // passphrase set in the options.
    const proto::ByteView secret(reinterpret_cast<const std::uint8_t*>("restore secret"), 14);
    auto unlocked = unlock_with_secret(o.directory, secret);
    EXPECT_EQ(account_installed(o.directory), finished);
    if (finished) {
      EXPECT_TRUE(unlocked) << proto::error_code(unlocked.error());
    } else {
      ASSERT_FALSE(unlocked);
      EXPECT_EQ(unlocked.error(), ErrorKind::NotInitialized);
      // The next installation takes the directory as empty.
      EXPECT_TRUE(prepare_install_directory(o.directory));
      EXPECT_FALSE(std::filesystem::exists(o.directory / "master.key"));
    }
  }
}

// The credential loader on a store of its own (no account, no key derivation).
class AccountRestoreCredentialsTest : public store::testing::StoreTest {
 protected:
  // A bare store is enough, because the loader reads and writes rows and needs no account around
  // them.
  void SetUp() override {
    StoreTest::SetUp();
    open();
  }
};

TEST_F(AccountRestoreCredentialsTest, LoaderWritesOnlyWhatExistsAndKeepsStoredSlots) {
  // Nothing anywhere: nothing written, four false flags.
  auto empty = restore_billing_credentials(*store_);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, RestoreSummary{});
  // The read itself succeeds and the optional inside is empty: with nothing to derive, no empty
  // credentials row is created.
  EXPECT_FALSE(*read_credentials_row(*store_));

  // A stored family credential and nothing restored that yields one: kept.
  proto::BillingCredentials stored;
  stored.family = proto::FamilyCredential{{}, proto::FamilyForm::Member};
  stored.family->credential.bytes.fill(9);
  stored.personal.emplace();
  // The stored personal credential is filled with 1 and the plan's with 2, so the first byte tells
  // which one won.
  stored.personal->bytes.fill(1);
  ASSERT_TRUE(write_credentials_row(*store_, stored));
  proto::PlanState plan;
  plan.billing_secret.emplace();
  plan.billing_secret->bytes.fill(2);
  ASSERT_TRUE(mail::put_app_state(*store_, mail::app_state_row(proto::kPlanRowByte),
                                  *proto::encode_plan_row(plan)));
  auto merged = restore_billing_credentials(*store_);
  ASSERT_TRUE(merged);
  // The summary describes the merged row and not just what was derived: the family flag is true
  // although no family state exists and the credential was only kept.
  EXPECT_EQ(*merged, (RestoreSummary{true, false, true, false, false}));
  auto now = read_credentials_row(*store_);
  ASSERT_TRUE(now && now->has_value());
  EXPECT_EQ((*now)->personal->bytes[0], 2);  // the derived slot wins
  EXPECT_EQ((*now)->family, stored.family);

  // A plan row that does not read: the loader fails and writes nothing.
  ASSERT_TRUE(mail::put_app_state(*store_, mail::app_state_row(proto::kPlanRowByte),
                                  proto::Bytes(9000, 0xFF)));
  auto bad = restore_billing_credentials(*store_);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, store::StoreError::Kind::Malformed);
}

TEST_F(AccountRestoreCredentialsTest, TheExportIsTheHeldCredentialsAndWritesNothing) {
  // Nothing that yields a credential: no export.
  auto none = app_state_export(*store_);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // A plan credential and a stored sponsorship credential: both exported, the stored row as it
  // was, and the bytes are what a joining device's handover takes.
  proto::PlanState plan;
  plan.billing_secret.emplace();
  plan.billing_secret->bytes.fill(2);
  ASSERT_TRUE(mail::put_app_state(*store_, mail::app_state_row(proto::kPlanRowByte),
                                  *proto::encode_plan_row(plan)));
  proto::BillingCredentials stored;
  stored.sponsorship.emplace();
  stored.sponsorship->bytes.fill(7);
  ASSERT_TRUE(write_credentials_row(*store_, stored));
  auto exported = app_state_export(*store_);
  ASSERT_TRUE(exported && exported->has_value());
  // An export longer than this limit would be refused by the device that joins with it.
  EXPECT_LE((*exported)->size(), kJoinHandoverMaxLen);
  auto decoded = proto::decode_billing_credentials(**exported);
  ASSERT_TRUE(decoded);
  ASSERT_TRUE(decoded->personal && decoded->sponsorship);
  EXPECT_EQ(decoded->personal->bytes[0], 2);
  EXPECT_EQ(decoded->sponsorship->bytes[0], 7);
  EXPECT_FALSE(decoded->organisation || decoded->family);
  // The stored row still holds sponsorship alone. The personal credential was merged into the
  // exported copy and not written back.
  EXPECT_EQ(*read_credentials_row(*store_), std::optional(stored));

  // A family row that does not read: its error, not an empty export.
  ASSERT_TRUE(mail::put_app_state(*store_, mail::app_state_row(proto::kFamilyRowByte),
                                  proto::Bytes(20000, 0xFF)));
  auto bad = app_state_export(*store_);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, store::StoreError::Kind::Malformed);
}

// One sponsor state is changed step by step, which shows that the same record fills different
// slots over its life.
TEST_F(AccountRestoreCredentialsTest, DeriveTakesEachSlotFromItsState) {
  proto::PlanState plan;
  proto::SponsorState sponsor;
  EXPECT_FALSE(derive_billing_credentials(plan, nullptr, nullptr, sponsor).any());
  sponsor.own.emplace();
  sponsor.own->second_id.fill(3);
  auto pending = derive_billing_credentials(plan, nullptr, nullptr, sponsor);
  ASSERT_TRUE(pending.sponsorship);
  EXPECT_EQ(pending.sponsorship->bytes[0], 3);
  EXPECT_FALSE(pending.personal);
  // Once `upgraded` is set, the credential moves from the sponsorship slot to the personal one and
  // is taken from optional_id, so its first byte changes from 3 to 4.
  sponsor.own->upgraded = kNow;
  sponsor.own->optional_id.emplace();
  sponsor.own->optional_id->fill(4);
  auto upgraded = derive_billing_credentials(plan, nullptr, nullptr, sponsor);
  EXPECT_FALSE(upgraded.sponsorship);
  ASSERT_TRUE(upgraded.personal);
  EXPECT_EQ(upgraded.personal->bytes[0], 4);

  proto::FamilyState family = proto::Member{};
  // The seat token of a member becomes the family credential, and the form records that it came
  // from a member and not from an organiser.
  std::get<proto::Member>(*family).seat_token.bytes.fill(5);
  auto fam = derive_billing_credentials(plan, nullptr, &family, proto::SponsorState{});
  ASSERT_TRUE(fam.family);
  EXPECT_EQ(fam.family->form, proto::FamilyForm::Member);
  EXPECT_EQ(fam.family->credential.bytes[0], 5);

  proto::BillingCredentials derived = fam;
  proto::BillingCredentials other;
  other.family = proto::FamilyCredential{{}, proto::FamilyForm::Organiser};
  // Merging fills slots that are empty and leaves the others alone. Both sides have a family
  // credential, so nothing changes, the result is false and the Member form stays. Once `other`
  // gains an organisation credential, that empty slot is filled and the result is true.
  EXPECT_FALSE(merge_billing_credentials(derived, other));
  EXPECT_EQ(derived.family->form, proto::FamilyForm::Member);
  other.organisation.emplace();
  EXPECT_TRUE(merge_billing_credentials(derived, other));
  EXPECT_TRUE(derived.organisation);
}

class AccountJoinTest : public testing::AccountFixture {};

TEST_F(AccountJoinTest, JoinTargetsAndARefusedHandover) {
  std::filesystem::create_directories(dir("taken"));
  // A single byte will do: the presence of master.key decides, not whether it can be read.
  std::ofstream(dir("taken") / "master.key").put('x');
  auto taken = check_join_target(dir("taken"));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), ErrorKind::AlreadyInitialized);
  EXPECT_TRUE(check_join_target(dir("absent")));

  auto identity = crypto::generate_identity_key();
  ASSERT_TRUE(identity);
  auto keys = crypto::generate_device_key_set(kNow);
  ASSERT_TRUE(keys);
  JoinResult join;
  join.handle = "carol";
  join.server = "https://dir.example//";
  join.identity_seeds = identity->seeds();
  // The joining device's keys go in as the first entry, so the list already names the device being
  // installed.
  join.device_list = signed_list(*identity, "carol", 7, 2, &*keys);
  // One byte over the limit, so the size alone is reason for refusal.
  join.billing_handover = proto::Bytes(kJoinHandoverMaxLen + 1, 0);
  WarnLog log;
  const proto::Bytes secret{'j', 'o', 'i', 'n'};
  auto account = install_joined_device(dir(), *keys, proto::DeviceKind::Desktop,
                                       proto::Platform::Linux, join, proto::ByteView(secret));
  // A refused handover costs the new device its billing credentials but not the account: the join
  // succeeds and one warning is logged.
  ASSERT_TRUE(account) << proto::error_code(account.error());
  EXPECT_EQ(log.count("billing_handover_refused"), 1u);
  // The received list is stored as it came. Unlike a restore, a join does not sign a new version.
  EXPECT_EQ(account->own_device.device_list, join.device_list);
  // Both trailing slashes are removed, not just one.
  EXPECT_EQ(account->server, "https://dir.example");
  EXPECT_EQ(crypto::device_id(account->device_keys), crypto::device_id(*keys));
  EXPECT_FALSE(std::filesystem::exists(dir() / kInstallingMarker));
  // A finished join is an installed account.
  auto again = check_join_target(dir());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), ErrorKind::AlreadyInitialized);
}

TEST_F(AccountJoinTest, HandoverMergesIntoTheCredentialsRow) {
  auto s = store::open_store(dir("store"), store::testing::key_of(1).view());
  ASSERT_TRUE(s);
  proto::BillingCredentials given;
  given.organisation.emplace();
  given.organisation->bytes.fill(8);
  auto bytes = proto::encode_billing_credentials(given);
  ASSERT_TRUE(bytes);
  ASSERT_TRUE(apply_join_handover(*s, *bytes));
  auto row = read_credentials_row(*s);
  ASSERT_TRUE(row && row->has_value());
  // The row was empty before, so the merge must yield exactly what was handed over.
  EXPECT_EQ(**row, given);
  // Bytes that do not decode are refused, and the row from the earlier handover stays as it was.
  EXPECT_FALSE(apply_join_handover(*s, proto::Bytes{0xFF, 0xFF}));
  EXPECT_EQ(**read_credentials_row(*s), given);
  (void)store::close_store(*s);
}

}  // namespace
}  // namespace vantrel::api
