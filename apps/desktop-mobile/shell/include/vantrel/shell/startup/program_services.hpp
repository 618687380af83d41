#pragma once
// What the program wires into the set-up step beside the desktop services, shared by the
// program and the windowless command host so both run the same start: the session settings made
// from the deployment, the session slot of step 15, the onboarding state of step 16, the links
// of steps 3 and 4, and the lock listener and attachment sweep of steps 20 and 21.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/api/app/app_session.hpp"
#include "vantrel/api/session/session.hpp"
#include "vantrel/proto/deployment/deployment.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/shell/host/desktop_services.hpp"
#include "vantrel/shell/host/window_host.hpp"
#include "vantrel/shell/session/events.hpp"
#include "vantrel/shell/startup/setup.hpp"
#include "vantrel/shell/updater/registration.hpp"

namespace vantrel::shell {

// The session settings of `account` under `deployment` (none: the service variables):
// - the peer endpoint with the deployment's relays in order (without a deployment the one
//   VANTREL_RELAY_URL names), each with the service token when VANTREL_SERVICE_TOKEN is set;
// - presence over `presence_endpoint_url` (the deployment's, else VANTREL_PRESENCE_URL, else the
//   loopback default), authenticated with the service token and the account's digest;
// - the directory of the account and the deployment's other services through `deployment`.
api::SessionConfig program_session_config(const api::Account& account,
                                          const config::Deployment* deployment);

// `inner`, then, after a "mail_changed" or a "session_locked", a refresh of the tray's texts
// (`vantrel_state_refresh`): the sink of the session's event pumps and its idle lock, so the tray
// follows the mailbox and the lock.
EventSink tray_following_sink(host::HostApp& app, EventSink inner);

// The session slot of the account folder as step 15 makes it: its sessions built with
// `program_session_config` under the installed deployment, registered as a state, its events
// to `sink` and then the tray (`tray_following_sink`), which is refreshed too when a session is
// installed; the idle lock runs on `runtime` for as long as `auto_lock` is kept. Every lock runs
// `lock_listeners` (none: no listener): a "session_locked" through the sink, and the lock
// command through the slot's `on_user_lock`, which also refreshes the tray.
class SessionLockListeners;
std::shared_ptr<api::SessionSlot> make_program_session_slot(
    host::HostApp& app, const std::filesystem::path& account_dir, EventSink sink,
    const rt::Handle& runtime, std::optional<rt::TaskHandle<void>>& auto_lock,
    std::shared_ptr<api::AuthenticatorPlatform> authenticators,
    std::shared_ptr<SessionLockListeners> lock_listeners = nullptr);

// The onboarding state of step 16, over the app data folder that holds `account_dir`.
void register_program_onboarding(host::HostApp& app, const std::filesystem::path& account_dir);

// Steps 15 to 17 as the program takes them: the account folder's session slot made with
// `make_program_session_slot` (events to the windows of `host`, this machine's authenticators),
// the onboarding state and the settings state (`open_program_settings`). `host` and `auto_lock`
// stay alive for as long as the program runs.
// The listeners of the program's "session_locked" event. The sinks made by
// `lock_listening_sink` call every listener after they handed the event on, on the thread that
// emitted it.
class SessionLockListeners {
 public:
  void add(std::function<void()> listener);
  void locked() const;

 private:
  mutable std::mutex m_;
  std::vector<std::function<void()>> listeners_;
};

// `inner` (the windows), and after a "session_locked" the listeners of `listeners` (none: `inner`
// alone).
EventSink lock_listening_sink(EventSink inner, std::shared_ptr<SessionLockListeners> listeners);

void use_program_session(SetupServices& services, host::WindowHost& host, const rt::Handle& runtime,
                         std::optional<rt::TaskHandle<void>>& auto_lock,
                         std::shared_ptr<SessionLockListeners> lock_listeners = nullptr);

// The program's end, on the main thread once its loop has ended and before the runtime shuts
// down: both sessions of the slot in `states` stopped as a full lock does (under the slot's
// command lock: the background session, then the current one), so each store is closed and the
// account's lock released while the runtime and the libraries' statics are still there. Nothing
// when no slot was made.
void stop_program_sessions(const StateRegistry& states, const rt::Handle& runtime);

// Main thread: closes every window whose label the `ComposeWindows` state holds, and empties it.
void close_compose_windows(host::HostApp& app);

// Step 20: a "session_locked" through `lock_listeners` closes the compose windows on the main
// thread. Step 21: the copies of opened attachments under the cache folder of `app_identifier`
// are swept at start and again at a normal exit.
void use_program_lock_and_sweep(SetupServices& services,
                                std::shared_ptr<SessionLockListeners> lock_listeners,
                                std::string app_identifier);

// Steps 3 and 4: the links of the first start's command line (`args`, those `deep_links` finds)
// and every later link go to the link handling with the PendingLink state. `deep_links` stays
// alive for as long as the program runs (none: no link at start). The billing return link runs
// `billing_return` (none: it is only logged).
void use_program_links(SetupServices& services, const host::DeepLinks* deep_links,
                       std::vector<std::string> args, std::function<void()> billing_return = {});

// Step 3: every later launch that the single instance hands over goes to the link handling (its
// links as the "deep-link://new-url" event, then "main" shown). `instance` and `deep_links` stay
// alive for as long as the program runs (none: nothing is listened to). The billing return link
// runs `billing_return`, as in `use_program_links`.
void use_program_single_instance(SetupServices& services, host::SingleInstance* instance,
                                 const host::DeepLinks* deep_links,
                                 std::function<void()> billing_return = {});

}  // namespace vantrel::shell
