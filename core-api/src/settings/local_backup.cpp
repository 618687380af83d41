/*
 * Sets up, runs and schedules encrypted backups of the account store into a folder the user chose.
 * Settings live in the SettingsService, while the seed for the backup key lives in the account
 * store and is reached only through jobs given to the backend. A run loads that seed, derives the
 * key, writes the file and records its outcome in the settings. The scheduler thread repeats a
 * check that starts a run when backup_due says so. Saving stores the seed before it enables
 * backups, and disabling clears the seed before it drops the flag.
 */
#include "vantrel/api/settings/local_backup.hpp"

#include <pthread.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "vantrel/api/account/account.hpp"
#include "vantrel/api/account/account_jobs.hpp"
#include "vantrel/api/account/account_options.hpp"
#include "vantrel/api/records/record_jobs.hpp"
#include "vantrel/api/settings/backup_schedule.hpp"
#include "vantrel/crypto/keys/recovery_phrase.hpp"
#include "vantrel/net/account_directory.hpp"
#include "vantrel/runtime/log.hpp"

namespace vantrel::api {

namespace fs = std::filesystem;
using proto::ErrorKind;

namespace {

// The writer's and reader's failures as a run reports them.
ErrorKind backup_file_error_kind(const store::StoreError& error) noexcept {
  using K = store::StoreError::Kind;
  // An I/O failure is blamed on the chosen folder; kinds not named here count as storage failures.
  switch (error.kind) {
    case K::Crypto:
      return ErrorKind::CryptoFailed;
    case K::Io:
      return ErrorKind::BackupLocationUnavailable;
    default:
      return ErrorKind::StorageFailed;
  }
}

fs::path backup_target(std::string_view location) {
  return fs::path(location) / std::string(ipc::kBackupFileName);
}

// The update of the backup section alone, with the whole record checked before it is saved.
KindResult<void> update_backup(SettingsService& service,
                               const std::function<bool(proto::BackupConfig&)>& change) {
  // A change that answers false skips validation and passes that false on to the service. A failed
  // validation returns its error in place of true.
  return service.update([&](proto::AppSettings& s) -> KindResult<bool> {
    if (!change(s.backup)) return false;
    if (auto valid = validate_app_settings(s, kept_theme); !valid) {
      return std::unexpected(valid.error());
    }
    return true;
  });
}

// The store job's answer: its own kind, or internal when it never set its value.
template <class T>
KindResult<T> job_value(KindResult<void> ran, std::optional<T>& value) {
  if (!ran) return std::unexpected(ran.error());
  if (!value) return std::unexpected(ErrorKind::Internal);
  return std::move(*value);
}

// The phrase's entropy when it is this account's (its identity key equals the stored one).
KindResult<crypto::RootSecret> account_phrase_entropy(const SettingsStoreBackend& backend,
                                                      const crypto::SecretBytes& phrase) {
  // The text is a view over the phrase's own buffer, so this step makes no second copy of the
  // phrase.
  const std::string_view text(reinterpret_cast<const char*>(phrase.data()), phrase.size());
  auto entropy = crypto::recovery_phrase_to_entropy(text);
  if (!entropy) return std::unexpected(ErrorKind::WrongRecoveryPhrase);
  const std::optional<proto::Bytes> stored =
      backend.identity_public_key ? backend.identity_public_key() : std::nullopt;
  if (stored) {
    auto identity = crypto::root_identity_key(*entropy);
    if (!identity) return std::unexpected(ErrorKind::CryptoFailed);
    const auto derived = identity->public_key().view();
    // Sizes are compared first because std::equal reads as many stored bytes as the derived key
    // has; a shorter stored key would be read past its end.
    if (stored->size() != derived.size() ||
        !std::equal(derived.begin(), derived.end(), stored->begin())) {
      return std::unexpected(ErrorKind::WrongRecoveryPhrase);
    }
  }
  return std::move(*entropy);
}

// What one run wrote: the writer's summary and the finished file's size.
struct WrittenBackup {
  store::BackupSummary summary;
  std::uint64_t bytes = 0;
};

// Checks the settings and folder before any store job starts, then loads the seed, derives the
// key, writes the file and measures it inside one job. Failures come back as values, so backup_run
// can record them.
KindResult<WrittenBackup> write_backup(const SettingsStoreBackend& backend,
                                       const proto::BackupConfig& config, std::uint64_t at,
                                       const store::BackupReader& reader) {
  if (!config.enabled || !config.location) return std::unexpected(ErrorKind::BackupNotConfigured);
  if (auto checked = backup_location_check(*config.location); !checked)
    return std::unexpected(checked.error());
  const fs::path target = backup_target(*config.location);
  // Filled only as the job's last step, so an empty value after a successful job means the body
  // did not run to its end.
  std::optional<WrittenBackup> written;
  auto ran = backend.run([&](store::Store& store) -> KindResult<void> {
    // The lambda is called on the spot to limit the seed's lifetime: the seed is destroyed on
    // return and only the derived key remains for the write.
    KindResult<crypto::Key32> key = [&]() -> KindResult<crypto::Key32> {
      auto seed = records::backup_seed_load(store);
      if (!seed) return std::unexpected(net::store_error_kind(seed.error()));
      // Settings may say enabled while the store holds no seed; that is reported as not
      // configured, not as a storage failure.
      if (!*seed) return std::unexpected(ErrorKind::BackupNotConfigured);
      auto derived = store::backup_key((*seed)->view());
      if (!derived) return std::unexpected(ErrorKind::CryptoFailed);
      return std::move(*derived);
    }();
    if (!key) return std::unexpected(key.error());
    auto summary = store::backup_to_file_verified(store, key->view(), at, target, reader);
    if (!summary) return std::unexpected(backup_file_error_kind(summary.error()));
    std::error_code ec;
    // The size can only be read once the writer has finished. If it can't be read, the run counts
    // as failed even though the writer succeeded.
    const std::uintmax_t size = fs::file_size(target, ec);
    if (ec) return std::unexpected(ErrorKind::BackupLocationUnavailable);
    written = WrittenBackup{*summary, static_cast<std::uint64_t>(size)};
    return {};
  });
  return job_value(std::move(ran), written);
}

}  // namespace

ipc::BackupRunView backup_run_view(const proto::BackupRun& run) {
  // These values are positional, so their order has to follow the field order of BackupRunView.
  return {run.at, run.ok, run.error, run.message, run.items, run.rows, run.blobs, run.bytes};
}

// The callbacks hold the account weakly, so a backend kept by the settings does not keep the
// account alive. Each call locks the holder for its own duration, and once the account is gone run
// answers NotInitialized and the other two answer nothing.
std::shared_ptr<const SettingsStoreBackend> account_store_backend(
    std::weak_ptr<AccountHolder> holder) {
  auto backend = std::make_shared<SettingsStoreBackend>();
  backend->run = [holder](const SettingsStoreBackend::Job& job) -> KindResult<void> {
    auto held = holder.lock();
    if (!held) return std::unexpected(ErrorKind::NotInitialized);
    return run_blocking_store_read(*held, [&](Account& account) -> KindResult<void> {
      auto ran = with_account_store(account, [&](store::Store& store) { return job(store); });
      if (!ran) return std::unexpected(ran.error());
      return {};
    });
  };
  backend->identity_public_key = [holder]() -> std::optional<proto::Bytes> {
    auto held = holder.lock();
    if (!held) return std::nullopt;
    auto key = run_blocking_store_read(*held, [](Account& account) -> KindResult<proto::Bytes> {
      return identity_key_bytes(account);
    });
    // A failed read and an empty key both become no key, so callers can't tell them apart.
    if (!key || key->empty()) return std::nullopt;
    return std::move(*key);
  };
  backend->data_dir = [holder]() -> std::optional<fs::path> {
    auto held = holder.lock();
    if (!held) return std::nullopt;
    auto dir = run_blocking_store_read(
        *held, [](Account& account) -> KindResult<fs::path> { return account.directory; });
    if (!dir) return std::nullopt;
    return std::move(*dir);
  };
  return backend;
}

// Separates a malformed location from one that isn't there. A relative path such as "backups" is
// InvalidSettings, while an absolute path whose folder is missing, such as an unplugged drive, is
// BackupLocationUnavailable. An embedded NUL is refused because system calls would end the path
// there.
KindResult<void> backup_location_check(std::string_view location) {
  if (location.empty() || location.size() > kBackupLocationMaxBytes ||
      location.find('\0') != std::string_view::npos) {
    return std::unexpected(ErrorKind::InvalidSettings);
  }
  const fs::path path(location);
  if (!path.is_absolute()) return std::unexpected(ErrorKind::InvalidSettings);
  std::error_code ec;
  // With the error_code overload a path that can't be examined yields false instead of an
  // exception.
  if (!fs::is_directory(path, ec)) return std::unexpected(ErrorKind::BackupLocationUnavailable);
  return {};
}

ipc::BackupStatusView backup_status_view(SettingsService& service) {
  const proto::BackupConfig config = service.current().backup;
  const auto backend = service.store_backend();
  ipc::BackupStatusView view;
  view.available = backend != nullptr;
  view.enabled = config.enabled;
  view.location = config.location;
  view.interval_days = config.interval_days;
  if (backend) {
    std::optional<bool> held;
    auto ran = backend->run([&](store::Store& store) -> KindResult<void> {
      auto row = records::backup_seed_held(store);
      if (!row) return std::unexpected(net::store_error_kind(row.error()));
      held = *row;
      return {};
    });
    // A store job that fails leaves phrase_held false; the rest of the view is still returned.
    view.phrase_held = ran && held.value_or(false);
  }
  if (config.last) view.last = backup_run_view(*config.last);
  // Zero here means enabled but never run, so due at once; no value means that nothing is
  // scheduled.
  view.next_due = backup_next_due(config);
  return view;
}

// Every input is checked before anything is written, and the settings are saved last. A bad
// folder, interval or phrase therefore changes neither the store nor the settings.
KindResult<ipc::BackupStatusView> save_backup_config(SettingsService& service,
                                                     const ipc::BackupSetup& setup) {
  const auto backend = service.store_backend();
  if (!backend) return std::unexpected(ErrorKind::NotInitialized);
  if (auto checked = backup_location_check(setup.location); !checked)
    return std::unexpected(checked.error());
  if (setup.interval_days < 1 || setup.interval_days > kBackupIntervalMaxDays)
    return std::unexpected(ErrorKind::InvalidSettings);
  std::optional<crypto::RootSecret> entropy;
  if (setup.recovery_phrase) {
    auto checked = account_phrase_entropy(*backend, *setup.recovery_phrase);
    if (!checked) return std::unexpected(checked.error());
    entropy = std::move(*checked);
  }
  std::optional<bool> stored;
  auto ran = backend->run([&](store::Store& store) -> KindResult<void> {
    // A new phrase replaces the stored seed. Without one a seed must already be held, which lets
    // the user change the folder or interval without typing the phrase again.
    if (entropy) {
      if (auto put = records::backup_seed_replace(store, entropy->view()); !put)
        return std::unexpected(net::store_error_kind(put.error()));
    } else {
      auto held = records::backup_seed_held(store);
      if (!held) return std::unexpected(net::store_error_kind(held.error()));
      if (!*held) return std::unexpected(ErrorKind::BackupNotConfigured);
    }
    stored = true;
    return {};
  });
  // The job has finished with the entropy, so it is dropped before the settings are saved.
  entropy.reset();
  if (auto done = job_value(std::move(ran), stored); !done) return std::unexpected(done.error());
  auto saved = update_backup(service, [&](proto::BackupConfig& backup) {
    // Starting from a copy keeps the record of the last run. If that run was three days ago and
    // the interval goes from seven days to one, the backup is due at the next check.
    proto::BackupConfig next = backup;
    next.enabled = true;
    next.location = setup.location;
    next.interval_days = setup.interval_days;
    if (next == backup) return false;
    backup = std::move(next);
    return true;
  });
  if (!saved) return std::unexpected(saved.error());
  return backup_status_view(service);
}

// The seed is cleared first, and a failure there returns with backups still enabled in the
// settings. Without a backend only the flag is changed.
KindResult<ipc::BackupStatusView> disable_backup(SettingsService& service) {
  if (const auto backend = service.store_backend()) {
    std::optional<bool> cleared;
    auto ran = backend->run([&](store::Store& store) -> KindResult<void> {
      if (auto removed = records::backup_seed_clear(store); !removed)
        return std::unexpected(net::store_error_kind(removed.error()));
      cleared = true;
      return {};
    });
    if (auto done = job_value(std::move(ran), cleared); !done) return std::unexpected(done.error());
  }
  auto saved = update_backup(
      service, [](proto::BackupConfig& backup) { return std::exchange(backup.enabled, false); });
  if (!saved) return std::unexpected(saved.error());
  return backup_status_view(service);
}

KindResult<proto::BackupRun> backup_run(SettingsService& service,
                                        const store::BackupReader& reader) {
  const auto backend = service.store_backend();
  if (!backend) return std::unexpected(ErrorKind::NotInitialized);
  // Held from reading the settings to recording the result, so runs on one service take turns and
  // a waiting run sees what the previous one recorded.
  std::lock_guard run_lock(service.backup_run_lock());
  const proto::BackupConfig config = service.current().backup;
  proto::BackupRun run;
  run.at = service.now_unix_secs();
  const KindResult<WrittenBackup> written = write_backup(*backend, config, run.at, reader);
  if (written) {
    run.ok = true;
    run.items = written->summary.items;
    run.rows = written->summary.rows;
    run.blobs = written->summary.blobs;
    run.bytes = written->bytes;
  } else {
    run.error = std::string(proto::error_code(written.error()));
    run.message = std::string(proto::error_message(written.error()));
  }
  // Failed runs are recorded too, but last_run_at moves only on success. A due backup that failed
  // therefore stays due, and the next tick tries again.
  auto recorded = update_backup(service, [&](proto::BackupConfig& backup) {
    backup.last = run;
    if (run.ok) backup.last_run_at = run.at;
    return true;
  });
  // When both the write and its recording fail, the caller gets the recording error.
  if (!recorded) return std::unexpected(recorded.error());
  if (!written) return std::unexpected(written.error());
  return run;
}

// No value means that no run was attempted; a run that was attempted and failed is returned as an
// error inside the value.
std::optional<KindResult<proto::BackupRun>> folder_backup_check(SettingsService& service,
                                                                const store::BackupReader& reader) {
  if (!service.store_backend()) return std::nullopt;
  if (!backup_due(service.current().backup, service.now_unix_secs())) return std::nullopt;
  return backup_run(service, reader);
}

void backup_scheduler_tick(const std::function<std::shared_ptr<SettingsService>()>& pick) {
  // The service is picked anew on each tick, and the shared pointer keeps it alive until the tick
  // ends.
  const std::shared_ptr<SettingsService> service = pick ? pick() : nullptr;
  if (!service) return;
  const auto outcome = folder_backup_check(*service);
  if (!outcome) return;
  if (*outcome) {
    VANTREL_EVENT(rt::log::Level::Info, kBackupLogTarget, "backup_written");
  } else {
    VANTREL_EVENT(rt::log::Level::Warn, kBackupLogTarget, "backup_failed",
                  rt::log::code(outcome->error()));
  }
}

// The new thread may enter loop() before the constructor returns, so the members loop() uses must
// be declared ahead of thread_ in the class.
BackupScheduler::BackupScheduler(Pick pick, std::chrono::milliseconds period)
    : pick_(std::move(pick)), period_(period), thread_([this] { loop(); }) {}

BackupScheduler::~BackupScheduler() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so the change can't slip between the loop's test of the flag and its
    // wait, which would cost a whole period. The join then waits for a tick in progress, including
    // a backup being written.
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

// The count runs from the scheduler's start, not from this call, so a count already reached
// returns at once. False means the deadline passed first.
bool BackupScheduler::wait_for_ticks(std::uint64_t count,
                                     std::chrono::milliseconds deadline) const {
  std::unique_lock lock(mutex_);
  return wake_.wait_for(lock, deadline, [&] { return ticks_ >= count; });
}

void BackupScheduler::loop() {
  ::pthread_setname_np(::pthread_self(), "backup-scheduler");
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    // The tick runs unlocked so that a long backup blocks neither wait_for_ticks nor the
    // destructor's setting of the flag. The first tick comes at once, before any waiting.
    lock.unlock();
    backup_scheduler_tick(pick_);
    lock.lock();
    ++ticks_;
    wake_.notify_all();
    // The predicate ignores wakeups meant for wait_for_ticks. The period starts after the tick, so
    // a 20 second tick with a 60 second period gives starts about 80 seconds apart.
    wake_.wait_for(lock, period_, [this] { return stopping_; });
  }
}

}  // namespace vantrel::api
