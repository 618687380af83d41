/*
 * Fills the SetupServices hooks with the program's real session, link, single-instance, lock and
 * clean-up work. The use_ functions only store closures; setup_steps runs them later, so what they
 * capture by reference or raw pointer must still exist then. make_program_session_slot is the
 * centre: it builds the session slot and wires its events to the tray, the window, the lock
 * listeners and the idle lock. One SessionLockListeners object has to be shared by the session
 * hook and the compose-window hook, since it carries a lock from one to the other.
 * stop_program_sessions locks the session at exit.
 */
#include "vantrel/shell/startup/program_services.hpp"

#include <cstdlib>
#include <utility>

#include "vantrel/api/account/views.hpp"
#include "vantrel/api/app/lock.hpp"
#include "vantrel/net/endpoint.hpp"
#include "vantrel/net/presence.hpp"
#include "vantrel/net/presence/presence_ws.hpp"
#include "vantrel/proto/deployment/deployment_install.hpp"
#include "vantrel/proto/deployment/endpoint_resolution.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/shell/billing/family_commands.hpp"
#include "vantrel/shell/compose_window/compose_windows.hpp"
#include "vantrel/shell/links/links.hpp"
#include "vantrel/shell/mail/attachment_files.hpp"
#include "vantrel/shell/mobile/mobile.hpp"
#include "vantrel/shell/offsite/offsite_commands.hpp"
#include "vantrel/shell/onboarding/onboarding.hpp"
#include "vantrel/shell/session_glue/session_glue.hpp"
#include "vantrel/shell/settings/settings_state.hpp"
#include "vantrel/shell/shell/endpoints.hpp"
#include "vantrel/shell/vantrel/background.hpp"
#include "vantrel/shell/vantrel/notifications.hpp"

namespace vantrel::shell {

namespace {

constexpr std::string_view kProgramServicesTarget = "vantrel::shell";

// Treats an empty variable as unset. The value is copied because a later change to the environment
// may invalidate the pointer from getenv.
std::optional<std::string> set_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// The token the services are asked with: VANTREL_SERVICE_TOKEN's, when it is set.
std::optional<std::string> service_token() {
  // Asks only whether the variable exists, so an empty value still goes to service_token_override,
  // unlike in set_variable.
  if (std::getenv("VANTREL_SERVICE_TOKEN") == nullptr) return std::nullopt;
  return config::service_token_override();
}

}  // namespace

// A deployment decides alone: its relays are added to the default options and VANTREL_RELAY_URL is
// not read, even when its list is empty. Only without a deployment does the variable add a relay.
api::SessionConfig program_session_config(const api::Account& account,
                                          const config::Deployment* deployment) {
  const std::optional<std::string> token = service_token();
  api::EndpointSettings endpoint;
  endpoint.options = net::transport_options_default();
  if (deployment != nullptr) {
    for (const std::string& url : deployment->endpoints.relays)
      endpoint.options.relays.push_back({url, token});
  } else if (auto url = set_variable("VANTREL_RELAY_URL")) {
    endpoint.options.relays.push_back({std::move(*url), token});
  }

  const std::optional<std::string> presence_url = presence_endpoint_url(deployment);
  std::optional<api::PresenceSettings> presence;
  // Presence needs both an address and the account's identity key. Without either, the session is
  // configured with no presence at all.
  if (presence_url && account.identity_key) {
    // A relay entry can go without a token, but the presence settings need some bytes, so
    // service_token_override supplies them when the variable is unset.
    const std::string text = token.value_or(config::service_token_override());
    auto settings = net::presence_config_new(api::own_user_fp_digest(account),
                                             proto::Bytes(text.begin(), text.end()));
    if (settings) {
      presence.emplace();
      presence->config = std::move(*settings);
      presence->connector =
          net::presence_ws_connector(*presence_url, deployment, net::TlsTrust::system());
    } else {
      // A refused presence configuration costs the session its presence, not its start.
      VANTREL_EVENT(rt::log::Level::Warn, kProgramServicesTarget, "presence_token_too_long");
    }
  }
  api::SessionConfig config = api::session_config_new(std::move(endpoint), std::move(presence));
  // Only the pointer is stored, so the deployment has to outlive the configuration.
  config.deployment = deployment;
  return config;
}

// The app is captured by reference and must outlive the sink. The refresh comes after the inner
// sink, so the window has been handed the event before the tray recounts.
EventSink tray_following_sink(host::HostApp& app, EventSink inner) {
  return [&app, inner = std::move(inner)](std::string_view event, std::string payload) {
    // Only these two change what the tray shows.
    const bool counts = event == "mail_changed" || event == "session_locked";
    if (inner) inner(event, std::move(payload));
    if (counts) vantrel_state_refresh(app);
  };
}

// Adds the slot to the app's states, where stop_program_sessions finds it, and also returns it for
// the caller's cell. The idle-lock task is placed in the caller's auto_lock, which therefore has
// to live on after this call.
std::shared_ptr<api::SessionSlot> make_program_session_slot(
    host::HostApp& app, const std::filesystem::path& account_dir, EventSink sink,
    const rt::Handle& runtime, std::optional<rt::TaskHandle<void>>& auto_lock,
    std::shared_ptr<api::AuthenticatorPlatform> authenticators,
    std::shared_ptr<SessionLockListeners> lock_listeners) {
  auto slot = std::make_shared<api::SessionSlot>(
      account_dir,
      [](const api::Account& account) {
        return program_session_config(account, config::installed_deployment());
      },
      std::move(authenticators));
  app.states().add(slot);
  // The app outlives every session: the notifications thread takes the arrivals' ids.
  auto arrived = [&app](const api::ArrivalOutcome& outcome) {
    if (outcome.flag == 1) {
      vantrel_state_refresh(app);
    } else {
      notify_message_arrived(app, outcome.item);
    }
  };
  // The tray follows the session: its events, its lock and its installation refresh the counts.
  sink = tray_following_sink(app, lock_listening_sink(std::move(sink), lock_listeners));
  auto events = std::make_shared<SessionEvents>(sink, std::move(arrived));
  // The main window's capture protection follows the running session's policy: set when a
  // session is installed and again after every idle-lock round. A session brings its stored
  // notification settings along.
  const auto protect = [&app] {
    // Window work is posted to the main thread, because this closure is also run by the idle lock
    // and on session installation.
    app.host().post_to_main([&app] { apply_screen_protection(app); });
  };
  events->on_installed = [&app, protect] {
    apply_session_notify_settings(app);
    vantrel_state_refresh(app);
    protect();
    // The mobile companion's state follows the new session's policy and lock state.
    mobile_session_installed(app);
  };
  // The family binding upkeep runs on its own thread for each session (where the program manages
  // the family lock).
  events->start_tasks = [&app](const api::AppSessionHandle& session) {
    if (FamilyLock* lock = app.states().find<FamilyLock>()) start_family_offers(session, lock);
  };
  events->on_user_lock = [&app, lock_listeners] {
    vantrel_state_refresh(app);
    mobile_note_unlocked(app);
    // Listeners are reached here as well as through the session_locked event, so a listener has to
    // bear being called more than once.
    if (lock_listeners) lock_listeners->locked();
  };
  set_session_events(*slot, std::move(events));
  // Started after the events are attached, so that its first round already meets a fully wired
  // slot.
  auto_lock.emplace(start_auto_lock(runtime, *slot, std::move(sink), {}, nullptr, protect));
  return slot;
}

// Onboarding gets the directory that holds the account directory: /data/account gives /data.
void register_program_onboarding(host::HostApp& app, const std::filesystem::path& account_dir) {
  app.states().add(onboarding_new(account_dir.parent_path()));
}

// There is no removal, so whatever a listener captures must stay valid as long as this object can
// be called.
void SessionLockListeners::add(std::function<void()> listener) {
  std::lock_guard lk(m_);
  listeners_.push_back(std::move(listener));
}

void SessionLockListeners::locked() const {
  std::vector<std::function<void()>> now;
  {
    std::lock_guard lk(m_);
    // The list is copied under the lock and run without it, so a listener may call add without a
    // deadlock. One added during a round is first called in the next.
    now = listeners_;
  }
  for (const auto& listener : now) listener();
}

EventSink lock_listening_sink(EventSink inner, std::shared_ptr<SessionLockListeners> listeners) {
  // Without listeners there is nothing to wrap, and the inner sink is returned as it is.
  if (!listeners) return inner;
  return [inner = std::move(inner), listeners = std::move(listeners)](std::string_view event,
                                                                      std::string payload) {
    const bool locked = event == "session_locked";
    if (inner) inner(event, std::move(payload));
    if (locked) listeners->locked();
  };
}

// host and auto_lock are captured by reference and must outlive the stored hook; the runtime
// handle is copied.
void use_program_session(SetupServices& services, host::WindowHost& host, const rt::Handle& runtime,
                         std::optional<rt::TaskHandle<void>>& auto_lock,
                         std::shared_ptr<SessionLockListeners> lock_listeners) {
  services.make_session_slot = [&host, runtime, &auto_lock, lock_listeners](
                                   host::HostApp& app, const std::filesystem::path& account_dir) {
    return make_program_session_slot(app, account_dir, window_host_sink(host), runtime, auto_lock,
                                     api::linux_authenticator_platform(), lock_listeners);
  };
  services.register_onboarding = register_program_onboarding;
  services.open_settings = open_program_settings;
  services.offsite_archive = [](host::HostApp& app) {
    // The loop gets a lookup instead of a slot, so it does not depend on a pointer fetched before
    // it began.
    offsite_archive_loop([&app] { return app.states().find<Slot>(); }, kOffsitePeriod);
  };
}

void use_program_links(SetupServices& services, const host::DeepLinks* deep_links,
                       std::vector<std::string> args, std::function<void()> billing_return) {
  // Leaves both link hooks unset, which makes setup skip its start-link step.
  if (deep_links == nullptr) return;
  services.startup_links = [deep_links, args = std::move(args)] {
    return deep_links->links_in(args);
  };
  services.handle_link = [deep_links, billing_return = std::move(billing_return)](
                             host::HostApp& app, std::string_view text) {
    links::PendingLink* pending = app.states().find<links::PendingLink>();
    if (pending == nullptr) return;
    // The context refers to the app's host and the pending link and is built anew for each link,
    // so it need not outlive the call.
    links::LinkContext ctx{app.host(), *pending, deep_links, billing_return, {}, {}};
    links::handle_link(ctx, text);
  };
}

void use_program_single_instance(SetupServices& services, host::SingleInstance* instance,
                                 const host::DeepLinks* deep_links,
                                 std::function<void()> billing_return) {
  if (instance == nullptr) return;
  services.listen_deep_links = [instance, deep_links,
                                billing_return = std::move(billing_return)](host::HostApp& app) {
    instance->on_second_instance(
        [&app, deep_links, billing_return](std::vector<std::string> arguments,
                                           std::string working_directory) {
          links::PendingLink* pending = app.states().find<links::PendingLink>();
          if (pending == nullptr) return;
          links::LinkContext ctx{app.host(), *pending, deep_links, billing_return, {}, {}};
          links::on_second_instance(ctx, arguments, working_directory);
        });
  };
}

// Blocks the calling thread until the session is locked. The command lock is taken first, so a
// command holding it finishes before lock_session begins.
void stop_program_sessions(const StateRegistry& states, const rt::Handle& runtime) {
  auto* slot = states.find<api::SessionSlot>();
  if (slot == nullptr) return;
  // The slot is a parameter, so the reference is kept in the coroutine frame; a capture would live
  // in the lambda object instead.
  const bool stopped = rt::block_on(runtime, [](api::SessionSlot& s) -> rt::awaitable<bool> {
    auto held = co_await s.command_lock.lock();
    co_return co_await api::lock_session(s);
  }(*slot));
  if (stopped)
    VANTREL_EVENT(rt::log::Level::Info, kProgramServicesTarget, "sessions_stopped_at_exit");
}

void close_compose_windows(host::HostApp& app) {
  ComposeWindows* windows = app.states().find<ComposeWindows>();
  if (windows == nullptr) return;
  close_compose_windows(app.host(), *windows);
}

void use_program_lock_and_sweep(SetupServices& services,
                                std::shared_ptr<SessionLockListeners> lock_listeners,
                                std::string app_identifier) {
  if (lock_listeners) {
    services.close_compose_on_lock = [lock_listeners](host::HostApp& app) {
      lock_listeners->add(
          [&app] { app.host().post_to_main([&app] { close_compose_windows(app); }); });
    };
  }
  if (!app_identifier.empty()) {
    services.sweep_attachments = [app_identifier = std::move(app_identifier)](host::HostApp&) {
      startup_sweep_hook(app_identifier);
    };
  }
}

}  // namespace vantrel::shell
