#pragma once
// The running account session of the process: the one SessionSlot, the AppSession it holds while
// the account is unlocked (or running in the background while the app is locked), the machine's
// authenticators and the account's settings service.
//
// Lock order: a task that needs the account takes the AppSession's account mutex (asynchronous);
// the slot's read-write locks and the AppSession's small mutexes are leaf locks, held only to
// copy, move or replace a reference, never across an await and never two at once. The slot's
// `command_lock` serialises every operation that stops, moves or ends a session; no holder calls
// an operation that takes it.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "vantrel/api/account/account.hpp"
#include "vantrel/api/account/account_holder.hpp"
#include "vantrel/api/app/confirmation.hpp"
#include "vantrel/ipc/account/account.hpp"
#include "vantrel/platform/conditions/device_conditions.hpp"
#include "vantrel/platform/credentials/credential_store.hpp"
#include "vantrel/platform/platform_authenticator.hpp"
#include "vantrel/platform/webauthn.hpp"
#include "vantrel/proto/account/app_settings.hpp"
#include "vantrel/proto/base/clock.hpp"
#include "vantrel/proto/org/policy_document.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/runtime/sync.hpp"

namespace vantrel::ipc {
struct VantrelMode;  // ipc/shell/shell.hpp
}  // namespace vantrel::ipc
namespace vantrel::mail {
struct EnrollTransport;  // mail/enroll/enrolment.hpp
}  // namespace vantrel::mail
namespace vantrel::store {
class Store;  // store/store.hpp
}  // namespace vantrel::store
namespace vantrel::api::offsite {
class OffsiteService;  // offsite/offsite_service.hpp
}  // namespace vantrel::api::offsite

namespace vantrel::api {

// The core session (session/session.hpp), held here only by reference: a user of its members
// includes that header itself.
struct Session;
using SessionHandle = std::shared_ptr<Session>;
struct SessionConfig;
struct ContactsState;
class AppMailHost;  // settings/mail_host.hpp

// ---- the machine's authenticators ---------------------------------------------------------------

class AuthenticatorPlatform {
 public:
  virtual ~AuthenticatorPlatform() = default;
  // The platform authenticator when it reports itself supported, else none.
  virtual std::unique_ptr<platform::PlatformAuthenticator> open_platform() = 0;
  // The first security key the machine lists, else none.
  virtual std::unique_ptr<platform::SecurityKeyAuthenticator> open_security_key() = 0;
  // Whether the machine offers one at this moment.
  virtual bool platform_supported() = 0;
  virtual bool security_key_supported() = 0;
};
// The chip-backed platform authenticator (key_platform.hpp's source) and the first FIDO2 device
// that libfido2 lists.
std::shared_ptr<AuthenticatorPlatform> linux_authenticator_platform();

// ---- the activity window
// --------------------------------------------------------------------------

// Two Unix-millisecond values of the session clock: the last activity and the last check.
struct ActivityWindow {
  std::uint64_t last_activity_ms = 0;
  std::uint64_t last_tick_ms = 0;
};
enum class ActivityState : std::uint8_t { Idle = 0, Suspended = 1, Active = 2 };
inline constexpr std::uint64_t kSuspendGapMs = 30'000;
ActivityWindow activity_window_new(std::uint64_t now_ms) noexcept;
// The gap since the last check (more than 30,000 ms: suspended) moves the check forward; then
// idle once now - last activity reaches max(minutes, 1) minutes, else active.
ActivityState activity_window_check(ActivityWindow& window, std::uint64_t now_ms,
                                    std::uint16_t minutes) noexcept;

// ---- the settings service ---------------------------------------------------------------------

// The account's store as the settings operations reach it; the application-level service has
// none. Both calls block: they run on a blocking-pool thread or the backup scheduler's.
struct SettingsStoreBackend {
  using Job = std::function<KindResult<void>(store::Store&)>;
  // Runs `job` on the account's store (the account's lock, then the store's).
  std::function<KindResult<void>(const Job& job)> run;
  // The account's 1,984-byte identity public key, or none when the account holds none.
  std::function<std::optional<proto::Bytes>()> identity_public_key;
  // The account's data directory, or none when the account is gone.
  std::function<std::optional<std::filesystem::path>()> data_dir;
};

class SettingsService {
 public:
  explicit SettingsService(proto::AppSettings settings) : settings_(std::move(settings)) {}
  // A copy of the current settings.
  proto::AppSettings current() const;
  // The settings replaced and saved through the saver (the store job); the copy in memory
  // changes only when the save succeeded.
  KindResult<void> save(proto::AppSettings settings);
  // A read, change and save under one write lock, so that two writers of different sections
  // cannot lose one change: `change` edits a copy of the current settings and answers whether it
  // changed anything (nothing is written when it did not) or the error to answer.
  KindResult<void> update(const std::function<KindResult<bool>(proto::AppSettings&)>& change);
  // As `update`, for values taken in from the account's other devices: the change listener is
  // not told, so adopted values are never sent back to the log they came from.
  KindResult<void> adopt(const std::function<KindResult<bool>(proto::AppSettings&)>& change);
  // Told, after each successful `save` or `update`, of the settings before and after; called
  // once the write lock is released (so it may read or write the settings itself), and in the
  // order the changes were saved. Replaces an earlier listener; an empty function removes it.
  using ChangeListener =
      std::function<void(const proto::AppSettings& before, const proto::AppSettings& after)>;
  void set_change_listener(ChangeListener listener);
  void set_saver(std::function<KindResult<void>(const proto::AppSettings&)> saver);
  // The organisation policy, read from the session while it lives (the default policy after).
  void set_policy_provider(std::weak_ptr<Session> session);
  proto::PolicyDocument policy() const;
  // The cached account overview (replacing an earlier one).
  void set_pending_slot(ipc::AccountView overview);
  std::optional<ipc::AccountView> pending_slot() const;
  bool presence_flag() const;
  // The account's store (none: the application-level service, which stores nothing).
  void set_store_backend(std::shared_ptr<const SettingsStoreBackend> backend);
  std::shared_ptr<const SettingsStoreBackend> store_backend() const;
  // The session clock; the system clock until one is set.
  void set_clock(std::shared_ptr<const proto::Clock> clock);
  std::uint64_t now_unix_secs() const;
  // The mail host (its mail-options handle); an in-memory mailbox until the session sets its
  // own.
  void set_mail_host(std::shared_ptr<AppMailHost> host);
  std::shared_ptr<AppMailHost> mail_host() const;
  // Serialises whole local backup runs of this service; taken before any other lock of it.
  std::mutex& backup_run_lock() noexcept { return backup_run_mutex_; }

 private:
  // What the listener is told of a saved change.
  struct ChangeNotice {
    ChangeListener listener;
    proto::AppSettings before;
    proto::AppSettings after;
  };
  using SaveResult = KindResult<std::optional<ChangeNotice>>;
  SaveResult save_locked(proto::AppSettings settings, bool tell_listener);
  SaveResult update_locked(const std::function<KindResult<bool>(proto::AppSettings&)>& change,
                           bool tell_listener);
  // Releases the write lock, then tells the listener: the notice lock, taken before the write
  // lock goes, keeps the notices in the order of their saves.
  KindResult<void> tell_after(std::unique_lock<std::mutex> writing, SaveResult saved);

  // Held across every save, and across an update's read and save.
  std::mutex write_mutex_;
  // Held from the end of a save until its listener returned.
  std::mutex notice_mutex_;
  mutable std::mutex mutex_;
  proto::AppSettings settings_;
  std::function<KindResult<void>(const proto::AppSettings&)> saver_;
  ChangeListener listener_;
  std::weak_ptr<Session> policy_session_;
  std::optional<ipc::AccountView> overview_;
  std::shared_ptr<const SettingsStoreBackend> backend_;
  std::shared_ptr<const proto::Clock> clock_;
  mutable std::shared_ptr<AppMailHost> mail_host_;
  std::mutex backup_run_mutex_;
};
// Loads row 0x5E with the landed reader (the defaults when absent) on the calling blocking
// thread and creates the service; storage_failed when the row does not read.
KindResult<std::shared_ptr<SettingsService>> settings_lock_read2(Account& account);

// ---- the app session ----------------------------------------------------------------------------

struct AppSession {
  AppSession(Account account, SessionHandle core, std::shared_ptr<SettingsService> settings_service,
             std::shared_ptr<AuthenticatorPlatform> platforms, std::uint64_t now_ms);
  AppSession(const AppSession&) = delete;
  AppSession& operator=(const AppSession&) = delete;

  std::shared_ptr<AccountHolder> account;
  std::mutex extra_task_mutex;
  std::optional<rt::TaskHandle<void>> extra_task;
  // Set by the lock paths' abort: no task is kept in the slot afterwards (a start already under
  // way when the lock began finds it closed).
  bool extra_task_closed = false;
  std::shared_ptr<AuthenticatorPlatform> authenticators;
  std::mutex activity_mutex;
  ActivityWindow activity;
  PendingConfirmation pending_confirmation;
  SessionHandle session;
  std::shared_ptr<SettingsService> settings;
  // The offsite backup service, built at bring-up (empty for a session made without it).
  std::shared_ptr<offsite::OffsiteService> offsite;
  std::mutex guard_policy_mutex;
  // The failed-unlock limit last written to the unlock guard (none: no limit).
  std::optional<std::uint8_t> unlock_guard_policy;
  std::atomic<std::uint16_t> auto_lock_minutes{15};
  std::mutex seen_lock_type_mutex;
  std::uint8_t seen_app_lock_type = 255;  // none applied yet
  bool can_change_secret = false;
};
using AppSessionHandle = std::shared_ptr<AppSession>;

// The account under its lock, or none when the account was taken out (the lock is free then).
rt::awaitable<std::optional<rt::MutexGuard<std::optional<Account>>>> with_app_session(
    const AppSession& app);
// The core session, the settings service and the offsite service (empty when none was built).
inline const SessionHandle& app_session_core(const AppSession& app) noexcept { return app.session; }
inline const std::shared_ptr<SettingsService>& app_session_own_state(
    const AppSession& app) noexcept {
  return app.settings;
}
inline const std::shared_ptr<offsite::OffsiteService>& app_session_offsite(
    const AppSession& app) noexcept {
  return app.offsite;
}
std::uint64_t app_session_now_ms(const AppSession& app);
void note_activity(AppSession& app);
// Closes the task slot and aborts the task kept there, without waiting for it to end.
void abort_app_session_task(AppSession& app);
// The same, then waits until the task has ended: nothing it does (a row write, a receipt) happens
// after this answers. Every lock path runs it first; never from inside the task itself.
rt::awaitable<void> end_app_session_task(AppSession& app);
// The stored minutes, or the smaller of them and the policy's maximum; 0 becomes 1.
std::uint16_t effective_auto_lock_minutes(AppSession& app);
// 0 any, 1 password_only, 2 platform_or_security_key, 3 security_key_only.
std::uint8_t policy_app_lock_type(AppSession& app);
proto::PolicyDocument app_policy_snapshot(AppSession& app);
// The member's own choice `user` as the policy's three-state toggle of the reputation look-ups
// allows it: unset keeps it, 1 (forced on) gives true, any other value false.
bool policy_toggle(const proto::PolicyDocument& policy, bool user) noexcept;
// The reputation look-ups of links and attachments: the settings' "content" flag under the
// policy's toggle, switched into the session's attachment scanner (whose look-up is active when
// it also has a source). Answers the value applied.
bool apply_content_setting(AppSession& app);
// Waits on the calling thread: whether the account is still held.
bool account_present(AppSession& app);
// The session's offsite service; not_initialized when it has none.
KindResult<std::shared_ptr<offsite::OffsiteService>> session_offsite_service(AppSession& app);

// The session's contacts state itself (no copy): the request intake and the network acceptance
// take its second one-permit lock through it.
std::shared_ptr<ContactsState> session_contact_request_state(const Session& session);
// The background mode a preferences reader uses for every key the stored preferences lack:
// close to the tray, do not start at login, keep delivering while locked.
ipc::VantrelMode default_background_prefs();

// ---- the slot -----------------------------------------------------------------------------------

using ConfigBuilder = std::function<SessionConfig(const Account&)>;

struct KeyStoreCell {
  std::shared_ptr<void> store;
  bool hardware = false;
};

struct SessionSlot {
  SessionSlot(std::filesystem::path dir, ConfigBuilder builder,
              std::shared_ptr<AuthenticatorPlatform> platforms);

  std::filesystem::path account_dir;
  std::uint8_t account_dir_flag = 0;  // the wipe option, handed on unread
  ConfigBuilder config_builder;
  std::shared_ptr<AuthenticatorPlatform> authenticators;
  std::shared_mutex current_mutex;
  AppSessionHandle current;
  std::shared_mutex background_mutex;
  AppSessionHandle background;
  rt::Mutex<std::monostate> command_lock;
  std::mutex key_store_mutex;
  std::optional<KeyStoreCell> key_store;
  std::shared_mutex session_hook_mutex;
  std::shared_ptr<void> session_hook;
  std::atomic<bool> deliver_while_locked{false};
  // A policy wipe that has not succeeded yet: every round tries it again.
  std::atomic<bool> wipe_pending{false};
  // The credential store, made on first use (`slot_credential_store`).
  std::shared_mutex credentials_mutex;
  std::optional<platform::CredentialStoreHandle> credentials;
  // The machine's power, network and disk conditions, installed by the set-up step.
  std::shared_mutex conditions_mutex;
  std::shared_ptr<platform::DeviceConditions> conditions;
};

// The slot's credential store: the desktop's Secret Service store for "vantrel" when it answers
// (persistent true), else an in-memory one (false); made once per slot, the same one after.
platform::CredentialStoreHandle slot_credential_store(SessionSlot& slot);
// Replaces the slot's device conditions.
void slot_set_device_conditions(SessionSlot& slot,
                                std::shared_ptr<platform::DeviceConditions> conditions);
std::shared_ptr<platform::DeviceConditions> slot_device_conditions(SessionSlot& slot);
// The app data directory the slot was made for (fixed, read without a lock).
inline const std::filesystem::path& slot_data_dir(const SessionSlot& slot) noexcept {
  return slot.account_dir;
}

// The transport a device enrolment dials with: the endpoint's options, binder, hold clock and
// enrolment wait of the settings the slot builds for `account`; the default transport when it
// has no builder.
mail::EnrollTransport slot_enrol_transport(const SessionSlot& slot, const Account& account);

AppSessionHandle slot_current(SessionSlot& slot);
// The current session or not_initialized.
KindResult<AppSessionHandle> slot_require(SessionSlot& slot);
// This is the slot's deliver-while-locked flag, not whether a session runs.
bool has_running_session(SessionSlot& slot);
void set_deliver_while_locked(SessionSlot& slot, bool on);
// Takes the background session out, leaving it empty.
AppSessionHandle take_running_session(SessionSlot& slot);
AppSessionHandle background_session(SessionSlot& slot);
bool has_background_session(SessionSlot& slot);
// Moves the current session into the background; false when no session was current. An older
// background session is taken out of the slot and handed to the caller in `replaced` when given,
// who stops it (a dropped session that is not stopped runs on): else it is dropped.
bool move_to_background(SessionSlot& slot, AppSessionHandle* replaced = nullptr);
// The unlock's resume path: the background session taken, its activity raised, made current and
// the guard refreshed. None when no background session runs.
AppSessionHandle resume_background_session(SessionSlot& slot);

}  // namespace vantrel::api
