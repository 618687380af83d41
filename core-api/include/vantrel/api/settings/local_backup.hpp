#pragma once
// The local backup file of an account: the whole encrypted store written into
// "<location>/mail-backup.vtbackup", sealed under the key of the recovery phrase's entropy (the
// backup seed the store keeps), read back before it replaces the previous file, on its interval
// and on demand. Every operation works on a settings service and blocks: call it on a blocking
// thread (the commands' jobs, the scheduler's own thread).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "vantrel/api/account/account_holder.hpp"
#include "vantrel/api/app/app_session.hpp"
#include "vantrel/ipc/backup/backup.hpp"
#include "vantrel/proto/account/backup_config.hpp"
#include "vantrel/store/backup.hpp"

namespace vantrel::api {

inline constexpr std::string_view kBackupLogTarget = "vantrel::api::settings::backup";
inline constexpr std::size_t kBackupLocationMaxBytes = 4096;
inline constexpr std::uint32_t kBackupIntervalMaxDays = 90;

// The backend of a session's service: its jobs run under the account's lock on its store, and
// its identity key is the held account's. An account taken out answers not_initialized.
std::shared_ptr<const SettingsStoreBackend> account_store_backend(
    std::weak_ptr<AccountHolder> holder);

// A folder text as configure and every run check it: 1 to 4,096 bytes without NUL and absolute,
// else invalid_settings; an existing directory, else backup_location_unavailable.
KindResult<void> backup_location_check(std::string_view location);

// A run's record as the interface reads it.
ipc::BackupRunView backup_run_view(const proto::BackupRun& run);

// The status: available when the service has a store; phraseHeld when the seed row is there
// (false without a store or when it does not read); nextDue from the last success.
ipc::BackupStatusView backup_status_view(SettingsService& service);

// Configure: not_initialized without a store; the location check; intervalDays 1 to 90
// (invalid_settings); a given phrase must parse and make this account's identity
// (wrong_recovery_phrase) and replaces the seed; without one the seed must be held
// (backup_not_configured). Then enabled, the location and the interval are saved. A refusal
// changes nothing; the phrase's entropy is wiped on every path.
KindResult<ipc::BackupStatusView> save_backup_config(SettingsService& service,
                                                     const ipc::BackupSetup& setup);

// Disable: the seed removed (with a store), enabled false; the location, the interval and the
// history are kept.
KindResult<ipc::BackupStatusView> disable_backup(SettingsService& service);

// One run under the service's backup-run lock. The new file is written beside the target,
// read back through `reader` with the same key and only then renamed over the previous backup.
// The run's outcome is recorded as the last run (a success also as the last success); the
// answer is the successful run's record or the failure's kind. not_initialized without a store
// (nothing recorded).
KindResult<proto::BackupRun> backup_run(
    SettingsService& service, const store::BackupReader& reader = store::verify_backup_file);

// None when the backup is not due (always without a store), else the answer of backup_run.
std::optional<KindResult<proto::BackupRun>> folder_backup_check(
    SettingsService& service, const store::BackupReader& reader = store::verify_backup_file);

// One scheduler tick on the service `pick` answers: the check, and its outcome logged
// ("backup_written", or "backup_failed" with the kind's code; nothing when not due).
void backup_scheduler_tick(const std::function<std::shared_ptr<SettingsService>()>& pick);

// The "backup-scheduler" thread: a tick at once, then one every `period` until destroyed.
class BackupScheduler {
 public:
  static constexpr std::chrono::seconds kPeriod{900};
  using Pick = std::function<std::shared_ptr<SettingsService>()>;
  explicit BackupScheduler(Pick pick, std::chrono::milliseconds period = kPeriod);
  ~BackupScheduler();
  BackupScheduler(const BackupScheduler&) = delete;
  BackupScheduler& operator=(const BackupScheduler&) = delete;
  // Waits until `count` ticks have finished, at most `deadline`; whether they have.
  bool wait_for_ticks(std::uint64_t count, std::chrono::milliseconds deadline) const;

 private:
  void loop();

  Pick pick_;
  std::chrono::milliseconds period_;
  mutable std::mutex mutex_;
  mutable std::condition_variable wake_;
  bool stopping_ = false;
  std::uint64_t ticks_ = 0;
  std::thread thread_;
};

}  // namespace vantrel::api
