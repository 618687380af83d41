/*
 * Exercises local backups from setup to restore: saving a configuration, disabling it, running by
 * hand and running from the scheduler's thread. Setup checks the phrase against the account's
 * identity and keeps a seed in the store; later runs use that seed, write one file into the chosen
 * folder, read it back and record the outcome in the settings. A configuration must therefore be
 * saved before a run can succeed, and the time of the last success is held apart from the last
 * outcome, so failures do not move the schedule.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "vantrel/api/records/record_jobs.hpp"
#include "vantrel/api/settings/backup_schedule.hpp"
#include "vantrel/api/settings/local_backup.hpp"
#include "vantrel/crypto/keys/recovery_phrase.hpp"
#include "vantrel/testing/store_fixture.hpp"

namespace vantrel::api {
namespace {

namespace fs = std::filesystem;
using proto::ErrorKind;
using store::testing::bytes_of;
using store::testing::numbered_row;

constexpr std::uint64_t kStart = 1'800'000'000;
constexpr std::uint64_t kDay = kSecondsPerDay;

std::vector<std::uint8_t> file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing file gives an empty vector, so comparing it with earlier contents fails the test and
  // does not throw.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One account's phrase and its identity public key.
struct Phrase {
  std::string text;
  proto::Bytes public_key;
};

// The words and the public key come from the same root secret and so belong together; a second
// call makes a different account, whose phrase must be refused.
Phrase make_phrase() {
  auto root = crypto::generate_root_secret();
  auto words = crypto::recovery_phrase_from_entropy(*root);
  auto identity = crypto::root_identity_key(*root);
  const auto pk = identity->public_key().view();
  return {std::string(words->text()), proto::Bytes(pk.begin(), pk.end())};
}

// No phrase leaves the field unset, which asks the setup to rely on a seed already held.
ipc::BackupSetup setup_of(std::string location, std::uint32_t days,
                          std::optional<std::string> phrase) {
  ipc::BackupSetup s;
  s.location = std::move(location);
  s.interval_days = days;
  if (phrase) s.recovery_phrase = crypto::SecretBytes(phrase->begin(), phrase->end());
  return s;
}

// A session's settings service over a real store: its jobs run under one lock on the store, its
// identity key is the account's, its clock is set by hand and its saves are counted.
class LocalBackupTest : public store::testing::StoreTest {
 protected:
  // The store is opened before the service gets its backend, because the backend's jobs
  // dereference store_. Saver, clock and backend are all in place before a test body runs.
  void SetUp() override {
    StoreTest::SetUp();
    open();
    folder_ = store::testing::make_temp_dir();
    account_ = make_phrase();
    clock_ = std::make_shared<proto::ManualClock>();
    clock_->set_unix_secs(kStart);
    service_ = std::make_shared<SettingsService>(proto::default_app_settings());
    service_->set_saver([this](const proto::AppSettings&) -> KindResult<void> {
      // Counted before the failure switch, so refused writes count as attempts too.
      ++saves_;
      if (fail_saves_) return std::unexpected(ErrorKind::StorageFailed);
      return {};
    });
    service_->set_clock(clock_);
    auto backend = std::make_shared<SettingsStoreBackend>();
    backend->run = [this](const SettingsStoreBackend::Job& job) -> KindResult<void> {
      // The same lock guards the fixture's own use of the store, and it is not recursive: a job
      // must not call seed_held() or fill().
      std::lock_guard lock(store_mutex_);
      ++jobs_;
      return job(*store_);
    };
    backend->identity_public_key = [this]() -> std::optional<proto::Bytes> {
      return account_.public_key;
    };
    service_->set_store_backend(backend);
  }
  // A test may stop while the folder is read-only, so the rights are given back before it is
  // removed. The error_code forms keep a folder that is already gone from throwing.
  void TearDown() override {
    std::error_code ec;
    fs::permissions(folder_, fs::perms::owner_all, ec);
    fs::remove_all(folder_, ec);
    StoreTest::TearDown();
  }

  bool seed_held() {
    std::lock_guard lock(store_mutex_);
    return records::backup_seed_held(*store_).value();
  }
  fs::path target() const { return folder_ / "mail-backup.vtbackup"; }
  // The ASSERT leaves only this helper, not the calling test, though the failure is still
  // recorded.
  void configure() {
    auto status = save_backup_config(*service_, setup_of(folder_.string(), 7, account_.text));
    ASSERT_TRUE(status.has_value()) << proto::error_code(status.error());
  }
  // `count` items, each with a message row and an attachment blob, numbered from `first`.
  void fill(std::uint32_t count, std::uint32_t first = 0) {
    std::lock_guard lock(store_mutex_);
    // Numbers must not repeat within a store: fill(3) followed by fill(2, 3) uses 0 to 2, then 3
    // and 4.
    for (std::uint32_t i = first; i < first + count; ++i) {
      const auto item = new_item();
      ASSERT_TRUE(store::store_insert_row(*store_, "mail_item", numbered_row(i), item,
                                          bytes_of("message " + std::to_string(i)))
                      .has_value());
      // Size and content vary with the number: item 499 gets 1,199 bytes of value 243, as the cast
      // keeps 499 - 256.
      ASSERT_TRUE(
          store::store_put_blob(*store_, item, proto::Bytes(700 + i, static_cast<std::uint8_t>(i)))
              .has_value());
    }
  }

  fs::path folder_;
  Phrase account_;
  std::shared_ptr<proto::ManualClock> clock_;
  std::shared_ptr<SettingsService> service_;
  std::mutex store_mutex_;
  // Atomic, because the scheduler's thread and concurrent runs reach the saver and the backend as
  // well as the test.
  std::atomic<int> saves_{0};
  std::atomic<int> jobs_{0};
  std::atomic<bool> fail_saves_{false};
};

// ---- configure, status, disable ------------------------------------------------------------

TEST_F(LocalBackupTest, BackupSetupCommandsFreshAccountStatus) {
  const auto view = backup_status_view(*service_);
  EXPECT_TRUE(view.available);
  EXPECT_FALSE(view.enabled);
  EXPECT_EQ(view.location, std::nullopt);
  EXPECT_EQ(view.file_name, "mail-backup.vtbackup");
  EXPECT_EQ(view.interval_days, 7u);
  EXPECT_FALSE(view.phrase_held);
  EXPECT_EQ(view.last, std::nullopt);
  EXPECT_EQ(view.next_due, std::nullopt);

  // A service without a store backend reports backups as unavailable and refuses both setup and
  // runs.
  SettingsService app_level(proto::default_app_settings());
  EXPECT_FALSE(backup_status_view(app_level).available);
  EXPECT_FALSE(backup_status_view(app_level).phrase_held);
  EXPECT_EQ(save_backup_config(app_level, setup_of(folder_.string(), 7, account_.text)).error(),
            ErrorKind::NotInitialized);
  EXPECT_EQ(backup_run(app_level).error(), ErrorKind::NotInitialized);
  EXPECT_FALSE(folder_backup_check(app_level).has_value());
}

// Every refused location, interval or phrase answers its kind and changes nothing.
TEST_F(LocalBackupTest, BackupSetupCommandsRefusalsChangeNothing) {
  const fs::path file = folder_ / "a-file";
  std::ofstream(file) << "x";
  const Phrase other = make_phrase();
  // The string keeps its full length, but a C path call would stop at the NUL and see the valid
  // folder, so the refusal has to come from checking the text.
  std::string with_nul = folder_.string();
  with_nul.push_back('\0');
  struct Case {
    std::string what;
    ipc::BackupSetup setup;
    ErrorKind kind;
  };
  // Each row spoils one thing and leaves the rest valid, so the kind answered belongs to that one
  // fault. The long path is a slash and 4,096 letters, 4,097 bytes in all.
  const std::vector<Case> cases = {
      {"empty", setup_of("", 7, account_.text), ErrorKind::InvalidSettings},
      {"relative", setup_of("backups/here", 7, account_.text), ErrorKind::InvalidSettings},
      {"NUL", setup_of(with_nul, 7, account_.text), ErrorKind::InvalidSettings},
      {"4,097 bytes", setup_of("/" + std::string(4096, 'a'), 7, account_.text),
       ErrorKind::InvalidSettings},
      {"a file", setup_of(file.string(), 7, account_.text), ErrorKind::BackupLocationUnavailable},
      {"missing folder", setup_of((folder_ / "gone").string(), 7, account_.text),
       ErrorKind::BackupLocationUnavailable},
      {"interval 0", setup_of(folder_.string(), 0, account_.text), ErrorKind::InvalidSettings},
      {"interval 91", setup_of(folder_.string(), 91, account_.text), ErrorKind::InvalidSettings},
      {"another account's phrase", setup_of(folder_.string(), 7, other.text),
       ErrorKind::WrongRecoveryPhrase},
      {"not a phrase", setup_of(folder_.string(), 7, std::string("abandon ability able")),
       ErrorKind::WrongRecoveryPhrase},
      {"no phrase and no seed", setup_of(folder_.string(), 7, std::nullopt),
       ErrorKind::BackupNotConfigured},
  };
  const proto::AppSettings before = service_->current();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto answer = save_backup_config(*service_, c.setup);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), c.kind);
    // A seed left behind by a refused setup would let a later one pass without a phrase.
    EXPECT_FALSE(seed_held());
    EXPECT_EQ(service_->current(), before);
  }
  // No save was even tried, since the saver counts its failures too.
  EXPECT_EQ(saves_.load(), 0);
}

TEST_F(LocalBackupTest, BackupSetupCommandsIntervalBoundsAndPhraseOnce) {
  // The two accepted ends of the range; 0 and 91 are refused above. The second round also shows
  // that giving the phrase again while a seed is held is accepted.
  for (std::uint32_t days : {1u, 90u}) {
    SCOPED_TRACE(days);
    auto status = save_backup_config(*service_, setup_of(folder_.string(), days, account_.text));
    ASSERT_TRUE(status.has_value()) << proto::error_code(status.error());
    EXPECT_TRUE(status->enabled);
    EXPECT_EQ(status->interval_days, days);
    EXPECT_EQ(status->location, folder_.string());
    EXPECT_TRUE(status->phrase_held);
    EXPECT_EQ(status->next_due, 0u);  // due at once
  }
  // The seed held: a new folder or interval needs no phrase.
  const fs::path second = folder_ / "second";
  fs::create_directory(second);
  auto moved = save_backup_config(*service_, setup_of(second.string(), 3, std::nullopt));
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->location, second.string());
  EXPECT_EQ(moved->interval_days, 3u);
  // A failed settings write leaves the record as it was.
  fail_saves_ = true;
  EXPECT_EQ(save_backup_config(*service_, setup_of(folder_.string(), 5, std::nullopt)).error(),
            ErrorKind::StorageFailed);
  // Still 3 and not 5: the new values do not take effect when their write fails.
  EXPECT_EQ(service_->current().backup.interval_days, 3u);
}

TEST_F(LocalBackupTest, BackupSetupCommandsDisableKeepsLocationAndHistory) {
  configure();
  ASSERT_TRUE(backup_run(*service_).has_value());
  // Taken after a successful run, so last_run_at holds a real time to compare with.
  const auto before = service_->current().backup;
  auto status = disable_backup(*service_);
  ASSERT_TRUE(status.has_value());
  EXPECT_FALSE(status->enabled);
  EXPECT_FALSE(status->phrase_held);
  EXPECT_EQ(status->location, folder_.string());
  EXPECT_EQ(status->next_due, std::nullopt);
  ASSERT_TRUE(status->last.has_value());
  EXPECT_TRUE(status->last->ok);
  EXPECT_EQ(service_->current().backup.last_run_at, before.last_run_at);
  EXPECT_FALSE(seed_held());
  // The phrase must be given again.
  EXPECT_EQ(save_backup_config(*service_, setup_of(folder_.string(), 7, std::nullopt)).error(),
            ErrorKind::BackupNotConfigured);
  // Run now while disabled: recorded as not configured, the last success kept.
  EXPECT_EQ(backup_run(*service_).error(), ErrorKind::BackupNotConfigured);
  const auto after = service_->current().backup;
  ASSERT_TRUE(after.last.has_value());
  EXPECT_FALSE(after.last->ok);
  EXPECT_EQ(after.last->error, "backup_not_configured");
  EXPECT_EQ(after.last->message,
            "Set up backups first: choose a folder and enter your recovery phrase.");
  // The counts are unsigned, so a sum of zero shows that the failed run recorded none of them.
  EXPECT_EQ(after.last->items + after.last->rows + after.last->blobs + after.last->bytes, 0u);
  // The failure replaces the last outcome but leaves the time of the last success alone.
  EXPECT_EQ(after.last_run_at, before.last_run_at);
}

// ---- runs ----------------------------------------------------------------------------------

TEST_F(LocalBackupTest, BackupRunWritesAFileThatReadsBackAndRestores) {
  fill(500);
  configure();
  // Moved on from the time of setup, so the stamps below can only come from the run itself.
  clock_->set_unix_secs(kStart + 60);
  auto run = backup_run(*service_);
  ASSERT_TRUE(run.has_value()) << proto::error_code(run.error());
  EXPECT_TRUE(run->ok);
  EXPECT_EQ(run->at, kStart + 60);
  EXPECT_EQ(run->items, 501u);  // the messages and the seed's own item
  EXPECT_EQ(run->rows, 501u);   // the messages and the seed row
  EXPECT_EQ(run->blobs, 500u);
  EXPECT_EQ(run->bytes, fs::file_size(target()));
  EXPECT_EQ(run->error, std::nullopt);

  const auto status = backup_status_view(*service_);
  // The interval counts from the run at kStart + 60, not from the setup.
  EXPECT_EQ(status.next_due, kStart + 60 + 7 * kDay);
  ASSERT_TRUE(status.last.has_value());
  EXPECT_EQ(status.last->bytes, run->bytes);

  // The phrase alone opens it: the key of its entropy reads it with the same counts.
  auto root = crypto::recovery_phrase_to_entropy(account_.text);
  // Derived from the phrase text alone, with nothing taken from the store or the service.
  auto key = store::backup_key(root->view());
  auto read = store::verify_backup_file(target(), key->view());
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->items, run->items);
  EXPECT_EQ(read->rows, run->rows);
  EXPECT_EQ(read->blobs, run->blobs);
  EXPECT_EQ(read->created_at, run->at);
  // And imported into a new data directory it lists the same messages.
  const fs::path fresh = store::testing::make_temp_dir();
  {
    // The new store has a key of its own, and the import is given the backup key separately. The
    // inner scope closes this store before its directory is removed.
    auto restored = store::open_store(fresh, store::testing::key_of(0x42).view());
    ASSERT_TRUE(restored.has_value());
    const auto bytes = file_bytes(target());
    ASSERT_TRUE(store::backup_import(*restored, key->view(), bytes).has_value());
    std::lock_guard lock(store_mutex_);
    EXPECT_EQ(store::store_list_row_ids(*restored, "mail_item").value(),
              store::store_list_row_ids(*store_, "mail_item").value());
  }
  fs::remove_all(fresh);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1);
}

TEST_F(LocalBackupTest, BackupRunFailuresAreRecordedAndNeverMoveTheLastSuccess) {
  fill(3);
  configure();
  auto first = backup_run(*service_);
  ASSERT_TRUE(first.has_value());
  // Kept as the reference for the failures below, none of which may alter the file.
  const auto good = file_bytes(target());

  // A read-back that fails leaves the previous file byte for byte.
  clock_->set_unix_secs(kStart + 8 * kDay);
  // With more messages in the store, a file wrongly replaced would differ from the kept bytes.
  fill(2, 3);
  // Stands in for the step that reads the new file back, so the run fails after writing but before
  // the old file is replaced.
  const store::BackupReader sabotaged = [](const fs::path&, crypto::KeyView) {
    return store::StoreResult<store::BackupSummary>(
        std::unexpected(store::StoreError::malformed("backup")));
  };
  EXPECT_EQ(backup_run(*service_, sabotaged).error(), ErrorKind::StorageFailed);
  EXPECT_EQ(file_bytes(target()), good);
  // One entry means the rejected file was cleaned up as well.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1);
  auto after = service_->current().backup;
  EXPECT_EQ(after.last_run_at, kStart);
  EXPECT_EQ(after.last->error, "storage_failed");
  EXPECT_EQ(after.last->at, kStart + 8 * kDay);

  // A folder that cannot be written: a read-only one, then one removed.
  if (::geteuid() != 0) {
    // Read and execute still let the old file be opened, but no new entry can be created.
    fs::permissions(folder_, fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_EQ(backup_run(*service_).error(), ErrorKind::BackupLocationUnavailable);
    EXPECT_EQ(service_->current().backup.last->error, "backup_location_unavailable");
    fs::permissions(folder_, fs::perms::owner_all);
    EXPECT_EQ(file_bytes(target()), good);
  }
  fs::remove_all(folder_);
  EXPECT_EQ(backup_run(*service_).error(), ErrorKind::BackupLocationUnavailable);
  after = service_->current().backup;
  EXPECT_FALSE(after.last->ok);
  EXPECT_EQ(after.last->message,
            "The backup folder cannot be used. Check that it exists and can be written.");
  EXPECT_EQ(after.last_run_at, kStart);
  // The clock already stands at kStart + 8 days, so this time has passed and the backup stays due
  // after the failures.
  EXPECT_EQ(backup_status_view(*service_).next_due, kStart + 7 * kDay);

  // A settings write that fails: the kind answers and the run is not recorded.
  fs::create_directory(folder_);
  fail_saves_ = true;
  EXPECT_EQ(backup_run(*service_).error(), ErrorKind::StorageFailed);
  // The whole record is compared: even the last outcome is still the one from the missing folder.
  EXPECT_EQ(service_->current().backup, after);
}

TEST_F(LocalBackupTest, BackupRunConcurrentRunsFollowOneAnother) {
  fill(20);
  configure();
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  // Wraps the real read-back and notes how many runs are inside it at one time.
  const store::BackupReader watched = [&](const fs::path& path, crypto::KeyView key) {
    const int now = ++inside;
    int seen = most.load();
    // Raises the maximum without a lock. A failed exchange reloads seen, and the loop ends once
    // this thread's number is stored or another has stored one at least as high.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    // Holds each run inside long enough for an overlap to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto read = store::verify_backup_file(path, key);
    --inside;
    return read;
  };
  // std::launch::async gives each run its own thread; a deferred call would run only at get(), one
  // after another, and prove nothing.
  std::vector<std::future<KindResult<proto::BackupRun>>> runs;
  for (int i = 0; i < 4; ++i)
    runs.push_back(std::async(std::launch::async, [&] { return backup_run(*service_, watched); }));
  for (auto& r : runs) EXPECT_TRUE(r.get().has_value());
  // Read after every get() has returned, so no run can still raise it.
  EXPECT_EQ(most.load(), 1);
}

TEST_F(LocalBackupTest, BackupRunDueFollowsTheClock) {
  configure();
  EXPECT_TRUE(folder_backup_check(*service_).has_value());  // no success yet: due
  const std::uint64_t last = service_->current().backup.last_run_at.value();
  struct Case {
    std::string what;
    std::uint64_t now;
    bool due;
  };
  const std::vector<Case> cases = {
      {"just written", last, false},
      {"interval less a second", last + 7 * kDay - 1, false},
      {"clock went back", last - 1, true},
      {"interval", last + 7 * kDay, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(backup_due(service_->current().backup, c.now), c.due);
  }
}

// ---- the scheduler -------------------------------------------------------------------------

TEST_F(LocalBackupTest, BackupSchedulerWritesOnceUntilTheIntervalPasses) {
  fill(2);
  configure();
  // Atomic, since the scheduler reads it through the provider while the test changes it.
  std::atomic<bool> unlocked{false};
  BackupScheduler scheduler(
      [&]() -> std::shared_ptr<SettingsService> { return unlocked ? service_ : nullptr; },
      std::chrono::milliseconds(5));
  // Locked: ticks go by and nothing is written.
  ASSERT_TRUE(scheduler.wait_for_ticks(3, std::chrono::seconds(30)));
  EXPECT_FALSE(fs::exists(target()));
  // The setup has already run store jobs, so later counts are compared with this one and not with
  // zero.
  const int jobs_locked = jobs_.load();

  unlocked = true;
  ASSERT_TRUE(scheduler.wait_for_ticks(10, std::chrono::seconds(30)));
  ASSERT_TRUE(fs::exists(target()));
  const auto written = service_->current().backup.last_run_at;
  // The stamp is the hand-set clock's time, however many real milliseconds the ticks took.
  EXPECT_EQ(written, kStart);
  const auto first = file_bytes(target());
  // Not due again before the interval, and no store work while not due.
  const int jobs_after_run = jobs_.load();
  EXPECT_GT(jobs_after_run, jobs_locked);
  clock_->set_unix_secs(kStart + 7 * kDay - 1);
  ASSERT_TRUE(scheduler.wait_for_ticks(20, std::chrono::seconds(30)));
  EXPECT_EQ(file_bytes(target()), first);
  // An equal job count shows that a tick decides from the settings alone and opens the store only
  // when a backup is due.
  EXPECT_EQ(jobs_.load(), jobs_after_run);
  // Once it passes, the next tick writes again.
  clock_->set_unix_secs(kStart + 7 * kDay);
  // The limit uses the real steady clock, because the service's clock stands still. If no run
  // comes, the loop ends and the check below fails instead of hanging.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (service_->current().backup.last_run_at == written &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(service_->current().backup.last_run_at, kStart + 7 * kDay);
}

}  // namespace
}  // namespace vantrel::api
