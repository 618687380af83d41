/*
 * Checks how an account's optional rows (backup seed, confirm flag and app settings) are written,
 * read back and refused when their bytes are malformed. The fixture keeps one installed account
 * open for each test, runs callbacks on its store, and can plant raw bytes in a row so that the
 * readers meet content the normal writers are not asked to produce. Two further tests cover the
 * size count of a directory tree and the single-use, expiring confirmation of sensitive actions.
 */
#include "vantrel/api/account/account_options.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "vantrel/api/account/account_rows.hpp"
#include "vantrel/api/account/install.hpp"
#include "vantrel/api/app/confirmation.hpp"
#include "vantrel/testing/account_fixture.hpp"

namespace vantrel::api {
namespace {

using proto::ErrorKind;

class AccountOptionRowsTest : public testing::AccountFixture {
 protected:
  // The base fixture comes first because it supplies the directory and the pending account. A
  // failed ASSERT here makes the test framework skip the test body, so the tests can use account_
  // without checking it.
  void SetUp() override {
    AccountFixture::SetUp();
    auto pending = confirmed_pending("acct", "alice", std::string_view("option-rows-pass"));
    auto account = install_new_account(pending);
    ASSERT_TRUE(account);
    account_.emplace(std::move(*account));
  }
  void TearDown() override {
    // Closed before the base fixture is torn down, in the reverse order of SetUp.
    account_.reset();
    AccountFixture::TearDown();
  }
  // Hands back whatever the callback returns, so a test can look at the value or at the error
  // kind.
  template <class F>
  auto on_store(F&& f) {
    return with_account_store(*account_, std::forward<F>(f));
  }
  // Replaces the row with exactly these bytes, with no encoding or validation on the way. The row
  // is inserted, not updated, so an earlier one has to be deleted first; this lets a test call it
  // in a loop on the same row. The lambdas use EXPECT because ASSERT needs a function that returns
  // void.
  void put_raw(std::string_view table, const store::RowId& row, const proto::Bytes& bytes) {
    ASSERT_TRUE(on_store([&](store::Store& s) -> KindResult<void> {
      auto existing = store::store_get_row(s, table, row);
      EXPECT_TRUE(existing);
      if (existing->has_value()) {
        EXPECT_TRUE(store::store_delete_row(s, table, row));
      }
      auto r = store::store_transaction(s, [&](store::StoreTxn& txn) -> store::StoreResult<void> {
        // A row belongs to an item, so one is created in the same transaction. If the insert
        // fails, the item should not remain without its row.
        auto item = store::txn_create_item(txn);
        if (!item) return std::unexpected(std::move(item.error()));
        return store::txn_insert_row(txn, table, row, *item, bytes);
      });
      EXPECT_TRUE(r);
      return {};
    }));
  }
  std::optional<Account> account_;
};

TEST_F(AccountOptionRowsTest, BackupSeedRow) {
  // All 32 bytes are the same, so the first one is enough to tell which seed was read.
  auto seed_of = [](std::uint8_t b) {
    std::array<std::uint8_t, 32> raw{};
    raw.fill(b);
    return crypto::Key32::take(raw);
  };
  EXPECT_FALSE(on_store([](store::Store& s) { return backup_seed_present(s); }).value());
  ASSERT_TRUE(on_store([&](store::Store& s) { return backup_seed_set(s, seed_of(1)); }));
  // The second set meets an existing row and must overwrite it: the read below gives 2, not 1.
  ASSERT_TRUE(on_store([&](store::Store& s) { return backup_seed_set(s, seed_of(2)); }));
  auto read = on_store([](store::Store& s) { return backup_seed_read(s); });
  ASSERT_TRUE(read && read->has_value());
  EXPECT_EQ((**read)[0], 2);
  ASSERT_TRUE(on_store([](store::Store& s) { return backup_seed_delete(s); }));
  // Deleting a seed that is already gone succeeds as well.
  ASSERT_TRUE(on_store([](store::Store& s) { return backup_seed_delete(s); }));
  EXPECT_FALSE(on_store([](store::Store& s) { return backup_seed_present(s); }).value());
  // One byte less and one byte more than the 32 of a seed: the reader neither pads nor cuts.
  for (std::size_t size : {31u, 33u}) {
    put_raw(kBackupSeedTable, kBackupSeedRow, proto::Bytes(size, 7));
    auto bad = on_store([](store::Store& s) { return backup_seed_read(s); });
    ASSERT_FALSE(bad) << size;
    EXPECT_EQ(bad.error(), ErrorKind::StorageFailed) << size;
  }
}

TEST_F(AccountOptionRowsTest, ConfirmFlagRow) {
  EXPECT_FALSE(confirm_flag_read(*account_).value());
  // No authenticator slot on this account: turning it on is refused and writes nothing.
  auto on = settings_flag_put(*account_, true);
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error(), ErrorKind::AuthenticatorUnavailable);
  // Looks at the row itself, because confirm_flag_read answers false both for no row and for a
  // stored false.
  EXPECT_FALSE(on_store([](store::Store& s) {
                 return KindResult<bool>(
                     store::store_get_row(s, kSettingsTable, kAccountOptionRow)->has_value());
               }).value());
  // Turning the flag off needs no authenticator slot, unlike turning it on.
  ASSERT_TRUE(settings_flag_put(*account_, false));
  EXPECT_FALSE(confirm_flag_read(*account_).value());

  struct Case {
    proto::Bytes row;
    std::optional<bool> flag;  // none: storage_failed
  };
  // The first byte must be 1 and the second 0 or 1, and further bytes are ignored: {1, 0, 9, 9}
  // reads as false. A row of one byte, another first byte or a flag of 2 is an error and does not
  // fall back to false.
  for (const auto& c : std::vector<Case>{{{1, 1}, true},
                                         {{1, 0, 9, 9}, false},
                                         {{1}, std::nullopt},
                                         {{2, 1}, std::nullopt},
                                         {{1, 2}, std::nullopt}}) {
    put_raw(kSettingsTable, kAccountOptionRow, c.row);
    auto r = confirm_flag_read(*account_);
    if (c.flag) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, *c.flag);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), ErrorKind::StorageFailed);
    }
  }
}

TEST_F(AccountOptionRowsTest, AppSettingsRow) {
  const auto theme_ok = [](const proto::Theme&) { return true; };
  auto loaded = on_store([&](store::Store& s) { return app_settings_load(s, theme_ok); });
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, proto::default_app_settings());
  auto changed = *loaded;
  // Flipping a default makes the record differ from what an absent row would give, so the final
  // comparison cannot pass on defaults alone.
  changed.sections.content.on = !changed.sections.content.on;
  ASSERT_TRUE(on_store([&](store::Store& s) { return app_settings_save(s, changed); }));
  // The first save creates the row and this one replaces it; both must succeed.
  ASSERT_TRUE(on_store([&](store::Store& s) { return app_settings_save(s, changed); }));
  EXPECT_EQ(on_store([&](store::Store& s) { return app_settings_load(s, theme_ok); }).value(),
            changed);
}

// The stored record as it is read back: nothing when absent, the record itself, and
// storage_failed for bytes that do not decode or a record that fails the checks once read.
TEST_F(AccountOptionRowsTest, AppSettingsLayoutsLoadAndCheck) {
  const auto theme_ok = [](const proto::Theme&) { return true; };
  // load_app_settings reports a missing row as an empty optional, while app_settings_load, used
  // further down, fills in the defaults.
  const auto load = [&] {
    return on_store([&](store::Store& s) { return load_app_settings(s, theme_ok); });
  };
  auto absent = load();
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());

  // The encoder accepts values outside the bounds, such as an interval of 0. That is how a
  // well-formed record that must fail the later checks gets into the store.
  const auto encoded = [](const proto::AppSettings& record) {
    proto::Bytes out;
    EXPECT_TRUE(proto::encode_app_settings(record, out));
    return out;
  };
  proto::AppSettings kept = proto::default_app_settings();
  // 365 days of 86,400 seconds, a value that must be accepted and that differs from the zero case.
  kept.sections.disappear.default_secs = 31'536'000;
  proto::AppSettings zero_interval = proto::default_app_settings();
  zero_interval.backup.interval_days = 0;
  proto::AppSettings zero_disappear = proto::default_app_settings();
  zero_disappear.sections.disappear.default_secs = 0;
  proto::Bytes trailing = encoded(kept);
  trailing.push_back(0);
  proto::Bytes version_one = encoded(kept);
  // The format version is the first byte of the encoding, so changing it alone leaves the rest of
  // the record valid.
  version_one[0] = 1;
  struct Case {
    const char* name;
    proto::Bytes bytes;
    std::optional<proto::AppSettings> read;  // none: storage_failed
  };
  const Case cases[] = {
      {"newest layout", encoded(kept), kept},
      {"interval 0 stored", encoded(zero_interval), std::nullopt},
      {"disappear 0 stored", encoded(zero_disappear), std::nullopt},
      {"a byte after the record", trailing, std::nullopt},
      {"format version 1", version_one, std::nullopt},
      {"empty row", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes the place of the row from the case before. The empty case still stores a row, one with
    // no bytes, and so must fail where an absent row does not.
    put_raw(kAppSettingsTable, kAppSettingsRow, c.bytes);
    auto loaded = load();
    auto with_defaults = on_store([&](store::Store& s) { return app_settings_load(s, theme_ok); });
    if (c.read) {
      ASSERT_TRUE(loaded);
      ASSERT_TRUE(loaded->has_value());
      EXPECT_EQ(**loaded, *c.read);
      EXPECT_EQ(with_defaults.value(), *c.read);
    } else {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error(), ErrorKind::StorageFailed);
      // Defaults stand in for a missing row only. A damaged one must come out as an error, or the
      // next save could overwrite it unnoticed.
      EXPECT_FALSE(with_defaults);
    }
  }

  // The same bounds offered for storing are invalid_settings, not storage_failed.
  const auto no_theme = [](const proto::Theme&) { return false; };
  proto::AppSettings themed = proto::default_app_settings();
  themed.custom_theme.emplace();
  const std::pair<const char*, proto::AppSettings> refused[] = {
      {"interval 0", zero_interval},
      {"disappear 0", zero_disappear},
      {"a theme the check refuses", themed},
  };
  // Passes although the check refuses every theme, so the refusal of the themed record below comes
  // from its custom theme.
  EXPECT_TRUE(validate_app_settings(kept, no_theme));
  for (const auto& [name, record] : refused) {
    SCOPED_TRACE(name);
    auto valid = validate_app_settings(record, no_theme);
    ASSERT_FALSE(valid);
    EXPECT_EQ(valid.error(), ErrorKind::InvalidSettings);
  }
}

TEST_F(AccountOptionRowsTest, DataDirSize) {
  const auto root = dir("sized");
  auto write = [](const std::filesystem::path& p, std::size_t n) {
    std::filesystem::create_directories(p.parent_path());
    // The temporary stream is closed at the end of the statement, so the full size is on disk
    // before it is counted.
    std::ofstream(p, std::ios::binary) << std::string(n, 'x');
  };
  write(root / "a", 100);
  std::filesystem::path deep = root;
  for (int i = 1; i <= 9; ++i) {
    deep /= "d";
    write(deep / "f", 10);  // levels 1 to 8 count, the ninth does not
  }
  write(dir("big") / "huge", 5000);
  // The 5,000 bytes can be reached from root only through this link. The expected 100 + 8 × 10 =
  // 180 holds only if links are not followed.
  std::filesystem::create_directory_symlink(dir("big"), root / "link");
  EXPECT_EQ(data_dir_size(root), 100u + 8u * 10u);
  // A directory that does not exist counts as 0 and is not an error.
  EXPECT_EQ(data_dir_size(dir("absent")), 0u);
}

TEST(SensitiveConfirmationTest, OneStepPerConfirmation) {
  PendingConfirmation pc;
  EXPECT_FALSE(pc.take(SensitiveAction::DeleteAccount, 0));
  pc.record(SensitiveAction::DeleteAccount, 1'000);
  // Another action consumes it too.
  EXPECT_FALSE(pc.take(SensitiveAction::ChangeUnlock, 1'001));
  // The right action, well within the time, is refused because the mismatched take above used up
  // the record.
  EXPECT_FALSE(pc.take(SensitiveAction::DeleteAccount, 1'002));
  // At the expiry it counts; a millisecond later it does not.
  pc.record(SensitiveAction::ChangeUnlock, 1'000);
  // A record lasts 120,000 ms: made at 1,000, it expires at 121,000.
  EXPECT_TRUE(pc.take(SensitiveAction::ChangeUnlock, 121'000));
  EXPECT_FALSE(pc.take(SensitiveAction::ChangeUnlock, 121'000));
  pc.record(SensitiveAction::ChangeUnlock, 1'000);
  EXPECT_FALSE(pc.take(SensitiveAction::ChangeUnlock, 121'001));
  // The expiry saturates.
  pc.record(SensitiveAction::AddDevice, std::numeric_limits<std::uint64_t>::max() - 5);
  // Without saturation, max - 5 + 120,000 would wrap round to 119,994, and the confirmation would
  // count as long expired.
  EXPECT_TRUE(pc.take(SensitiveAction::AddDevice, std::numeric_limits<std::uint64_t>::max()));
  EXPECT_EQ(sensitive_action_from_name("view_recovery_phrase"),
            SensitiveAction::ViewRecoveryPhrase);
  // Names must match exactly, including case; anything else gives no action.
  EXPECT_FALSE(sensitive_action_from_name("View_recovery_phrase"));
  EXPECT_EQ(sensitive_action_name(SensitiveAction::ExportBackup), "export_backup");
}

}  // namespace
}  // namespace vantrel::api
