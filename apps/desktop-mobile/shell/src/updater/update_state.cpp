/*
 * Holds the updater's shared state and turns it into the view the interface shows. UpdaterStatus
 * guards the last reported state, the busy flag, the found record and the staged update with one
 * mutex, so that commands and the update loop can use it from different threads. emit_update_state
 * stores a state, has update_target build the view from it together with the deployment and the
 * preferences, and sends that view out.
 */
#include "vantrel/shell/updater/update_state.hpp"

#include <unistd.h>

#include <array>
#include <utility>

#include "vantrel/ipc/json/describe.hpp"
#include "vantrel/proto/deployment/deployment_install.hpp"
#include "vantrel/proto/text/url.hpp"
#include "vantrel/shell/ipc/glue.hpp"
#include "vantrel/shell/prefs/app_prefs.hpp"
#include "vantrel/shell/shell/build_info.hpp"
#include "vantrel/shell/updater/updater.hpp"

namespace vantrel::shell {

// Trailing slashes go first, so a base ending in `/stable//` gives `/stable/{{target}}.json`. The
// placeholder is still in the text when it is parsed; fill_update_endpoint replaces it later. The
// scheme test is case-sensitive.
std::expected<std::string, std::string> release_endpoint(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  if (!text.starts_with("https://"))
    return std::unexpected("release URL must be https: " + std::string(text));
  std::string endpoint(text);
  endpoint.append("/{{target}}.json");
  if (!proto::Url::parse(endpoint)) return std::unexpected("invalid URL: " + endpoint);
  return endpoint;
}

void UpdaterStatus::replace(ipc::UpdateState status) {
  // Declared outside the locked block, so the previous state is destroyed after the mutex is
  // released.
  std::optional<ipc::UpdateState> old;
  {
    std::lock_guard lk(m_);
    old = std::exchange(status_, std::move(status));
  }
}

std::optional<ipc::UpdateState> UpdaterStatus::current() const {
  std::lock_guard lk(m_);
  return status_;
}

// Test and set happen under one lock, so two callers cannot both start a pass. A staged update
// also blocks new passes until take_ready empties its slot.
bool UpdaterStatus::try_begin_pass() {
  std::lock_guard lk(m_);
  if (busy_ || ready_) return false;
  busy_ = true;
  return true;
}

// Sets the flag without a test: install_update calls this after it has taken a found record.
void UpdaterStatus::begin_download() {
  std::lock_guard lk(m_);
  busy_ = true;
}

void UpdaterStatus::end_pass() {
  std::lock_guard lk(m_);
  busy_ = false;
}

namespace {
// Replaces a slot under the lock; the old value is dropped by the caller, after the lock.
template <class T>
std::optional<T> exchange_locked(std::mutex& m, std::optional<T>& slot, std::optional<T> value) {
  std::lock_guard lk(m);
  return std::exchange(slot, std::move(value));
}
}  // namespace

void UpdaterStatus::put_found(UpdateRecord record) {
  (void)exchange_locked(m_, found_, std::optional(std::move(record)));
}

// Empties the slot as it reads it, so a record is handed out once and a second call gets none.
std::optional<UpdateRecord> UpdaterStatus::take_found() {
  return exchange_locked(m_, found_, std::optional<UpdateRecord>());
}

void UpdaterStatus::put_ready(StagedUpdate update) {
  (void)exchange_locked(m_, ready_, std::optional(std::move(update)));
}

std::optional<StagedUpdate> UpdaterStatus::take_ready() {
  return exchange_locked(m_, ready_, std::optional<StagedUpdate>());
}

bool UpdaterStatus::has_ready() const {
  std::lock_guard lk(m_);
  return ready_.has_value();
}

std::string linux_install_flavour(std::string_view program_path) {
  for (std::string_view folder : {"/usr/bin/", "/usr/lib/"})
    if (program_path.starts_with(folder)) return "deb";
  return "portable";
}

std::string install_flavour_here() {
  std::array<char, 4096> buf{};
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  // readlink writes no terminating zero, so the length comes from n. A path longer than the buffer
  // is cut, but only its beginning is tested.
  if (n <= 0) return "portable";
  return linux_install_flavour(std::string_view(buf.data(), static_cast<std::size_t>(n)));
}

std::string update_target_text() { return update_target_for(install_flavour_here()); }

ipc::UpdateStatusView update_target(const ShellApp& app) {
  ipc::UpdateFacts facts;
  facts.install = install_flavour_here();
  facts.channel = build_info(app).channel;
  if (const config::Deployment* d = config::installed_deployment(); d != nullptr && d->updates) {
    facts.configured =
        d->updates->url.has_value() && release_endpoint(*d->updates->url).has_value();
    facts.mode = d->updates->mode;
  }
  const AppPrefs prefs = [&] {
    const PrefsStore* store = app.states().find<PrefsStore>();
    return store != nullptr ? store->snapshot() : AppPrefs{};
  }();
  facts.auto_update = prefs.auto_update;
  facts.last_checked = prefs.last_update_check;
  if (const UpdaterStatus* status = app.states().find<UpdaterStatus>())
    facts.reported = status->current();
  return ipc::update_status_view(std::move(facts));
}

void emit_update_state(ShellApp& app, ipc::UpdateState status) {
  // Stored before the view is built, since update_target reads it back through current().
  if (UpdaterStatus* state = app.states().find<UpdaterStatus>()) state->replace(std::move(status));
  const ipc::UpdateStatusView view = update_target(app);
  app.emit_to_all(kUpdateStateEvent, ipc::to_json(view));
}

void add_update_commands(CommandRegistry& registry) {
  registry.add(
      "updates_view", glue_command(app(), [](App& a) {
        ShellApp* shell = shell_app(a);
        if (shell == nullptr)
          return std::expected<ipc::UpdateStatusView, ipc::CommandError>(
              std::unexpect, ipc::CommandError::from_kind(proto::ErrorKind::Internal));
        return std::expected<ipc::UpdateStatusView, ipc::CommandError>(update_target(*shell));
      }));
  add_updater_commands(registry);
}

}  // namespace vantrel::shell
