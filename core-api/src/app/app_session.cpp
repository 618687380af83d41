#include "vantrel/api/app/app_session.hpp"

#include <algorithm>
#include <utility>

#include "vantrel/api/account/account_options.hpp"
#include "vantrel/api/account/key_platform.hpp"
#include "vantrel/api/app/lock.hpp"
#include "vantrel/api/keys/contact_keys_check.hpp"
#include "vantrel/api/keys/watch_state.hpp"
#include "vantrel/api/session/attachment_scans.hpp"
#include "vantrel/api/session/session.hpp"
#include "vantrel/api/settings/mail_host.hpp"
#include "vantrel/ipc/shell/shell.hpp"
#include "vantrel/mail/enroll/enrolment.hpp"
#include "vantrel/runtime/log.hpp"

namespace vantrel::api {

using proto::ErrorKind;

// ---- the machine's authenticators ---------------------------------------------------------------

namespace {

class LinuxAuthenticators final : public AuthenticatorPlatform {
 public:
  std::unique_ptr<platform::PlatformAuthenticator> open_platform() override {
    auto hello = open_account_hello();
    if (!hello || !hello->supported()) return nullptr;
    return hello;
  }
  std::unique_ptr<platform::SecurityKeyAuthenticator> open_security_key() override {
    if (!platform::security_key_plugged_in(*platform::hid_security_keys())) return nullptr;
    auto webauthn = platform::open_webauthn();
    if (!webauthn) return nullptr;
    return std::make_unique<platform::WebAuthnAuthenticator>(std::move(*webauthn));
  }
  bool platform_supported() override { return open_platform() != nullptr; }
  bool security_key_supported() override { return open_security_key() != nullptr; }
};

}  // namespace

std::shared_ptr<AuthenticatorPlatform> linux_authenticator_platform() {
  return std::make_shared<LinuxAuthenticators>();
}

// ---- the activity window
// --------------------------------------------------------------------------

ActivityWindow activity_window_new(std::uint64_t now_ms) noexcept {
  return ActivityWindow{now_ms, now_ms};
}

ActivityState activity_window_check(ActivityWindow& window, std::uint64_t now_ms,
                                    std::uint16_t minutes) noexcept {
  const std::uint64_t gap = now_ms > window.last_tick_ms ? now_ms - window.last_tick_ms : 0;
  window.last_tick_ms = std::max(window.last_tick_ms, now_ms);
  if (gap > kSuspendGapMs) return ActivityState::Suspended;
  const std::uint64_t limit = std::uint64_t{std::max<std::uint16_t>(minutes, 1)} * 60'000;
  const std::uint64_t idle =
      now_ms > window.last_activity_ms ? now_ms - window.last_activity_ms : 0;
  return idle < limit ? ActivityState::Active : ActivityState::Idle;
}

// ---- the settings service ---------------------------------------------------------------------

proto::AppSettings SettingsService::current() const {
  std::lock_guard lock(mutex_);
  return settings_;
}

KindResult<void> SettingsService::save(proto::AppSettings settings) {
  std::unique_lock writing(write_mutex_);
  auto saved = save_locked(std::move(settings), true);
  return tell_after(std::move(writing), std::move(saved));
}

KindResult<void> SettingsService::update(
    const std::function<KindResult<bool>(proto::AppSettings&)>& change) {
  std::unique_lock writing(write_mutex_);
  auto saved = update_locked(change, true);
  return tell_after(std::move(writing), std::move(saved));
}

KindResult<void> SettingsService::adopt(
    const std::function<KindResult<bool>(proto::AppSettings&)>& change) {
  std::unique_lock writing(write_mutex_);
  auto saved = update_locked(change, false);
  return tell_after(std::move(writing), std::move(saved));
}

KindResult<void> SettingsService::tell_after(std::unique_lock<std::mutex> writing,
                                             SaveResult saved) {
  if (!saved) return std::unexpected(saved.error());
  if (!*saved) return {};
  std::lock_guard telling(notice_mutex_);
  writing.unlock();
  ChangeNotice& notice = **saved;
  notice.listener(notice.before, notice.after);
  return {};
}

SettingsService::SaveResult SettingsService::update_locked(
    const std::function<KindResult<bool>(proto::AppSettings&)>& change, bool tell_listener) {
  proto::AppSettings next = current();
  auto changed = change(next);
  if (!changed) return std::unexpected(changed.error());
  if (!*changed) return std::optional<ChangeNotice>{};
  return save_locked(std::move(next), tell_listener);
}

SettingsService::SaveResult SettingsService::save_locked(proto::AppSettings settings,
                                                         bool tell_listener) {
  std::function<KindResult<void>(const proto::AppSettings&)> saver;
  ChangeListener listener;
  {
    std::lock_guard lock(mutex_);
    saver = saver_;
    if (tell_listener) listener = listener_;
  }
  if (!saver) return std::unexpected(ErrorKind::NotInitialized);
  if (auto r = saver(settings); !r) return std::unexpected(r.error());
  proto::AppSettings before;
  {
    std::lock_guard lock(mutex_);
    before = std::exchange(settings_, settings);
  }
  if (!listener) return std::optional<ChangeNotice>{};
  return std::optional<ChangeNotice>(
      ChangeNotice{std::move(listener), std::move(before), std::move(settings)});
}

void SettingsService::set_change_listener(ChangeListener listener) {
  std::lock_guard lock(mutex_);
  listener_ = std::move(listener);
}

void SettingsService::set_saver(std::function<KindResult<void>(const proto::AppSettings&)> saver) {
  std::lock_guard lock(mutex_);
  saver_ = std::move(saver);
}

void SettingsService::set_policy_provider(std::weak_ptr<Session> session) {
  std::lock_guard lock(mutex_);
  policy_session_ = std::move(session);
}

proto::PolicyDocument SettingsService::policy() const {
  std::shared_ptr<Session> session;
  {
    std::lock_guard lock(mutex_);
    session = policy_session_.lock();
  }
  if (!session) return proto::PolicyDocument{};
  return session_policy_snapshot(*session);
}

void SettingsService::set_pending_slot(ipc::AccountView overview) {
  std::lock_guard lock(mutex_);
  overview_ = std::move(overview);
}

std::optional<ipc::AccountView> SettingsService::pending_slot() const {
  std::lock_guard lock(mutex_);
  return overview_;
}

bool SettingsService::presence_flag() const {
  std::lock_guard lock(mutex_);
  return settings_.sections.presence.on;
}

void SettingsService::set_store_backend(std::shared_ptr<const SettingsStoreBackend> backend) {
  std::lock_guard lock(mutex_);
  backend_ = std::move(backend);
}

std::shared_ptr<const SettingsStoreBackend> SettingsService::store_backend() const {
  std::lock_guard lock(mutex_);
  return backend_;
}

void SettingsService::set_clock(std::shared_ptr<const proto::Clock> clock) {
  std::lock_guard lock(mutex_);
  clock_ = std::move(clock);
}

void SettingsService::set_mail_host(std::shared_ptr<AppMailHost> host) {
  std::lock_guard lock(mutex_);
  mail_host_ = std::move(host);
}

std::shared_ptr<AppMailHost> SettingsService::mail_host() const {
  std::lock_guard lock(mutex_);
  if (!mail_host_) mail_host_ = memory_mail_host(clock_);
  return mail_host_;
}

std::uint64_t SettingsService::now_unix_secs() const {
  std::shared_ptr<const proto::Clock> clock;
  {
    std::lock_guard lock(mutex_);
    clock = clock_;
  }
  if (clock) return clock->now_unix_secs();
  return proto::SystemClock().now_unix_secs();
}

KindResult<std::shared_ptr<SettingsService>> settings_lock_read2(Account& account) {
  const proto::ThemeCheck accept_stored = [](const proto::Theme&) { return true; };
  auto loaded = with_account_store(
      account, [&](store::Store& store) { return app_settings_load(store, accept_stored); });
  if (!loaded) return std::unexpected(loaded.error());
  return std::make_shared<SettingsService>(std::move(*loaded));
}

// ---- the app session ----------------------------------------------------------------------------

AppSession::AppSession(Account acct, SessionHandle core,
                       std::shared_ptr<SettingsService> settings_service,
                       std::shared_ptr<AuthenticatorPlatform> platforms, std::uint64_t now_ms)
    : account(std::make_shared<AccountHolder>(std::optional<Account>(std::move(acct)))),
      authenticators(std::move(platforms)),
      activity(activity_window_new(now_ms)),
      session(std::move(core)),
      settings(std::move(settings_service)) {}

rt::awaitable<std::optional<rt::MutexGuard<std::optional<Account>>>> with_app_session(
    const AppSession& app) {
  auto guard = co_await app.account->lock();
  if (!guard->has_value()) {
    guard.unlock();
    co_return std::nullopt;
  }
  co_return std::optional<rt::MutexGuard<std::optional<Account>>>(std::move(guard));
}

std::uint64_t app_session_now_ms(const AppSession& app) {
  if (app.session && app.session->clock) return app.session->clock->now_unix_millis();
  return proto::SystemClock().now_unix_millis();
}

void note_activity(AppSession& app) {
  const auto now = app_session_now_ms(app);
  {
    std::lock_guard lock(app.activity_mutex);
    app.activity.last_activity_ms = std::max(app.activity.last_activity_ms, now);
  }
  // The user is here: the contact-keys check runs now rather than at its next interval (so
  // contacts' new device lists, such as a restored account's, are followed while the program is
  // used), at most once per attempt spacing.
  if (!app.session || !app.session->watch || !app.session->watch->directory) return;
  const std::uint64_t last = app.session->watch->directory->last_check.load();
  const std::uint64_t now_secs = now / 1000;
  if (now_secs < last || now_secs - last < kContactKeysAttemptSpacing) return;
  notify_activity(*app.session->watch);
}

namespace {

std::optional<rt::TaskHandle<void>> close_task_slot(AppSession& app) {
  std::lock_guard lock(app.extra_task_mutex);
  app.extra_task_closed = true;
  std::optional<rt::TaskHandle<void>> task = std::move(app.extra_task);
  app.extra_task.reset();
  return task;
}

}  // namespace

void abort_app_session_task(AppSession& app) {
  if (auto task = close_task_slot(app)) task->abort();
}

rt::awaitable<void> end_app_session_task(AppSession& app) {
  auto task = close_task_slot(app);
  if (!task) co_return;
  task->abort();
  // The abort only ends the task's current wait; a round that already received its answer runs
  // on until its next one. Waiting here keeps that round's work before the lock's.
  (void)co_await rt::shielded(task->join());
}

proto::PolicyDocument app_policy_snapshot(AppSession& app) {
  if (!app.session) return proto::PolicyDocument{};
  return session_policy_snapshot(*app.session);
}

std::uint16_t effective_auto_lock_minutes(AppSession& app) {
  std::uint16_t minutes = app.auto_lock_minutes.load();
  const auto max = app_policy_snapshot(app).security.max_auto_lock_minutes;
  if (max) minutes = std::min(minutes, *max);
  return std::max<std::uint16_t>(minutes, 1);
}

std::uint8_t policy_app_lock_type(AppSession& app) {
  return static_cast<std::uint8_t>(app_policy_snapshot(app).security.app_lock_type);
}

bool policy_toggle(const proto::PolicyDocument& policy, bool user) noexcept {
  if (policy.content.threat_intel == proto::PolicyToggle::Unset) return user;
  return policy.content.threat_intel == proto::PolicyToggle::On;
}

bool apply_content_setting(AppSession& app) {
  if (!app.session || !app.settings) return false;
  const bool on =
      policy_toggle(app_policy_snapshot(app), app.settings->current().sections.content.on);
  if (auto rules = session_scan_rules(*app.session)) rules->set_extra_source_enabled(on);
  return on;
}

bool account_present(AppSession& app) {
  auto guard = app.account->lock_blocking();
  return guard->has_value();
}

KindResult<std::shared_ptr<offsite::OffsiteService>> session_offsite_service(AppSession& app) {
  if (!app.offsite) return std::unexpected(ErrorKind::NotInitialized);
  return app.offsite;
}

std::shared_ptr<ContactsState> session_contact_request_state(const Session& session) {
  return session.contacts_state;
}

ipc::VantrelMode default_background_prefs() {
  return ipc::VantrelMode{
      .close_to_tray = true, .start_at_login = false, .deliver_while_locked = true};
}

// ---- the slot -----------------------------------------------------------------------------------

SessionSlot::SessionSlot(std::filesystem::path dir, ConfigBuilder builder,
                         std::shared_ptr<AuthenticatorPlatform> platforms)
    : account_dir(std::move(dir)),
      config_builder(std::move(builder)),
      authenticators(std::move(platforms)) {}

platform::CredentialStoreHandle slot_credential_store(SessionSlot& slot) {
  {
    std::shared_lock lock(slot.credentials_mutex);
    if (slot.credentials) return *slot.credentials;
  }
  std::unique_lock lock(slot.credentials_mutex);
  if (!slot.credentials) slot.credentials = platform::open_credential_store("vantrel");
  return *slot.credentials;
}

void slot_set_device_conditions(SessionSlot& slot,
                                std::shared_ptr<platform::DeviceConditions> conditions) {
  std::shared_ptr<platform::DeviceConditions> old;
  {
    std::unique_lock lock(slot.conditions_mutex);
    old = std::exchange(slot.conditions, std::move(conditions));
  }
}

std::shared_ptr<platform::DeviceConditions> slot_device_conditions(SessionSlot& slot) {
  std::shared_lock lock(slot.conditions_mutex);
  return slot.conditions;
}

mail::EnrollTransport slot_enrol_transport(const SessionSlot& slot, const Account& account) {
  mail::EnrollTransport transport;
  if (slot.config_builder) {
    const SessionConfig config = slot.config_builder(account);
    transport.options = config.endpoint.options;
    transport.environment.binder = config.endpoint.binder;
    transport.environment.clock = config.endpoint.hold_clock;
    transport.message_wait = config.endpoint.enrol_wait;
  }
  return transport;
}

AppSessionHandle slot_current(SessionSlot& slot) {
  std::shared_lock lock(slot.current_mutex);
  return slot.current;
}

KindResult<AppSessionHandle> slot_require(SessionSlot& slot) {
  auto app = slot_current(slot);
  if (!app) return std::unexpected(ErrorKind::NotInitialized);
  return app;
}

bool has_running_session(SessionSlot& slot) { return slot.deliver_while_locked.load(); }

void set_deliver_while_locked(SessionSlot& slot, bool on) {
  slot.deliver_while_locked.store(on);
  VANTREL_EVENT(rt::log::Level::Info, "vantrel::api::app", "deliver_while_locked_set", {"on", on});
}

AppSessionHandle take_running_session(SessionSlot& slot) {
  std::unique_lock lock(slot.background_mutex);
  return std::exchange(slot.background, nullptr);
}

AppSessionHandle background_session(SessionSlot& slot) {
  std::shared_lock lock(slot.background_mutex);
  return slot.background;
}

bool has_background_session(SessionSlot& slot) { return background_session(slot) != nullptr; }

bool move_to_background(SessionSlot& slot, AppSessionHandle* replaced) {
  AppSessionHandle moved;
  {
    std::unique_lock lock(slot.current_mutex);
    moved = std::exchange(slot.current, nullptr);
  }
  if (!moved) return false;
  AppSessionHandle older;
  {
    std::unique_lock lock(slot.background_mutex);
    older = std::exchange(slot.background, std::move(moved));
  }
  if (replaced) *replaced = std::move(older);
  return true;
}

AppSessionHandle resume_background_session(SessionSlot& slot) {
  auto app = take_running_session(slot);
  if (!app) return nullptr;
  note_activity(*app);
  {
    std::unique_lock lock(slot.current_mutex);
    slot.current = app;
  }
  unlock_guard_refresh(slot, *app);
  return app;
}

}  // namespace vantrel::api
