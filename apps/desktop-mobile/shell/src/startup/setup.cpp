/*
 * Brings the app up in 21 numbered steps, each logged, so that the last number in the log shows
 * how far a start came. A step whose hook is unset is logged as skipped. Deployment, settings and
 * the notifications, backup and offsite threads can end the start with a StartupError; a failed
 * link registration, tray, updater or attachment sweep does not. Later steps use what earlier ones
 * registered, above all the preferences, the Vantrel state and the session slot. setup_app is the
 * entry point and hands an error to report_startup_outcome, which ends the process.
 */
#include "vantrel/shell/startup/setup.hpp"

#include <pthread.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>

#include "vantrel/api/app/app_session.hpp"
#include "vantrel/api/support/support_contact.hpp"
#include "vantrel/crypto/deployment/deployment_keys.hpp"
#include "vantrel/net/directory.hpp"
#include "vantrel/net/directory_operations.hpp"
#include "vantrel/platform/conditions/device_conditions.hpp"
#include "vantrel/proto/deployment/builtin_deployment.hpp"
#include "vantrel/proto/deployment/deployment_install.hpp"
#include "vantrel/proto/deployment/endpoint_resolution.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/shell/context/plugin_settings.hpp"
#include "vantrel/shell/crash/crash_reports.hpp"
#include "vantrel/shell/prefs/app_prefs.hpp"
#include "vantrel/shell/updater/update_state.hpp"
#include "vantrel/shell/updater/updater.hpp"
#include "vantrel/shell/vantrel/background.hpp"
#include "vantrel/shell/vantrel/mail_summary.hpp"
#include "vantrel/shell/vantrel/notifications.hpp"

namespace vantrel::shell {
namespace {

constexpr std::string_view kSetupTarget = "vantrel::shell";
constexpr std::string_view kSetupModeTarget = "vantrel::shell::vantrel";
constexpr std::string_view kSetupUpdaterTarget = "vantrel::shell::updater";

void enter_step(int step) {
  VANTREL_EVENT(rt::log::Level::Debug, kSetupTarget, "setup_step", rt::log::Field("step", step));
}
void skip_step(int step) {
  VANTREL_EVENT(rt::log::Level::Debug, kSetupTarget, "setup_step_skipped",
                rt::log::Field("step", step));
}

// The thread is detached and nobody joins it, so whatever the body captures by reference, such as
// app and services, must last as long as the body runs. A set spawn_thread hook replaces the real
// thread entirely.
std::expected<void, std::string> start_named_thread(SetupServices& services, std::string name,
                                                    std::function<void()> body) {
  if (services.spawn_thread) return services.spawn_thread(std::move(name), std::move(body));
  try {
    // Linux allows 15 characters in a thread name and refuses longer ones outright.
    // backup-scheduler has 16, so it shows as backup-schedule.
    std::thread t([name, body = std::move(body)] {
      ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
      body();
    });
    t.detach();
    return {};
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// An empty result makes the failure text speak of the built-in deployment instead of a file.
std::optional<std::string> deployment_variable() {
  const char* v = std::getenv(config::kDeploymentVariable);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// A missing entry, an unreadable one and one without desktop schemes all give an empty list, so
// step 2 then registers nothing.
std::vector<std::string> deep_link_schemes() {
  const PluginSettings settings = plugin_settings();
  auto it = settings.find("deep-link");
  if (it == settings.end()) return {};
  auto schemes = deep_link_desktop_schemes(it->second);
  if (!schemes || !*schemes) return {};
  return **schemes;
}

void remove_updater_leftover() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return;
  // Replaces an existing extension and adds the dot itself: /opt/app/shell becomes
  // /opt/app/shell.exe.old. Errors land in ec and are ignored, and a file that is not there is no
  // error to remove.
  exe.replace_extension("exe.old");
  std::filesystem::remove(exe, ec);
}

void show_main(host::HostApp& app, Vantrel& vantrel) {
  host::Window* w = app.host().find("main");
  if (w == nullptr) return;
  w->show();
  w->unminimize();
  w->focus();
  // The notifier was built with the same flags object, so it sees the change too.
  vantrel.window_flags->set_shown(true);
}

// A missing or failed tray leaves tray_ready false, which makes step 13 show the window even when
// a hidden start was asked for.
void setup_tray(host::HostApp& app, SetupServices& services, Vantrel& vantrel) {
  if (!services.build_tray) {
    skip_step(11);
    return;
  }
  TraySpec spec;
  spec.id = "main";
  spec.tooltip = tray_tooltip({});
  spec.items = {{"status", status_line({}), false},
                {"open", "Open", true},
                {"lock", "Lock now", true},
                {"quit", "Quit", true}};
  spec.menu_on_left_click = false;
  // Kept by the tray after this function returns, so services and vantrel must outlive it. The
  // state registry, which already owns vantrel, sees to the latter.
  spec.on_menu = [&app, &services, &vantrel](std::string_view id) {
    if (id == "open") {
      show_main(app, vantrel);
    } else if (id == "lock") {
      if (services.lock_session) services.lock_session(app);
    } else if (id == "quit") {
      // The update hook has to come before exit, which begins the shutdown.
      if (services.install_update_on_quit) services.install_update_on_quit(app);
      app.exit(0);
    }
  };
  spec.on_left_click = [&app, &vantrel] { show_main(app, vantrel); };
  auto tray = services.build_tray(std::move(spec));
  if (!tray) {
    VANTREL_EVENT(rt::log::Level::Warn, kSetupModeTarget, "tray_unavailable",
                  rt::log::Field("error", tray.error()));
    return;
  }
  {
    std::lock_guard lk(vantrel.status_item_m);
    vantrel.status_item = TrayTexts{tray->set_status_text, tray->set_tooltip};
  }
  // Set last, so that code which sees true also finds the status texts in place.
  vantrel.tray_ready.store(true);
}

}  // namespace

// Starts at 1 because the first argument is the program's own name. Only a whole argument matches,
// not a part of one.
bool wants_hidden_start(const std::vector<std::string>& args) noexcept {
  for (std::size_t i = 1; i < args.size(); ++i)
    if (args[i] == kHiddenArgument) return true;
  return false;
}

// Runs the steps in order and stops at the first fatal one. Nothing is rolled back: states stay
// registered and started threads keep running, which is acceptable because setup_app ends the
// process on an error.
std::expected<void, StartupError> setup_steps(host::HostApp& app, SetupServices& services,
                                              const SetupInput& input) {
  StateRegistry& states = app.states();

  enter_step(1);
  auto loaded =
      config::load_deployment(config::builtin_deployment_text(), crypto::deployment_key_checks());
  // The variable's path travels with the error, so the message can name the file.
  if (!loaded)
    return std::unexpected(DeploymentStartupError{loaded.error(), deployment_variable()});
  VANTREL_EVENT(rt::log::Level::Info, kSetupTarget, "deployment",
                rt::log::Field("source", config::deployment_source_name(loaded->source)),
                rt::log::Field("mode", loaded->deployment != nullptr
                                           ? config::mode_name(loaded->deployment->mode)
                                           : std::string_view("none")));

  enter_step(2);
  if (!services.register_url_scheme) {
    skip_step(2);
  } else {
    for (const std::string& scheme : deep_link_schemes()) {
      if (auto r = services.register_url_scheme(scheme); !r) {
        VANTREL_EVENT(rt::log::Level::Warn, kSetupTarget, "deep_link_register_failed",
                      rt::log::Field("error", r.error()));
        // The first scheme that fails ends the registration, and those after it are not tried.
        break;
      }
    }
  }

  enter_step(3);
  if (services.listen_deep_links)
    services.listen_deep_links(app);
  else
    skip_step(3);

  enter_step(4);
  // Needs both hooks, one to find the links and one to handle them; with only one the step is
  // skipped.
  if (services.startup_links && services.handle_link) {
    for (const std::string& link : services.startup_links()) services.handle_link(app, link);
  } else {
    skip_step(4);
  }

  enter_step(5);
  std::shared_ptr<PrefsStore> prefs = open_prefs_store(app);
  states.add(prefs);
  // Steps 9, 13 and 15 all read this one copy, so a preference changed during the start does not
  // affect them.
  const AppPrefs stored = prefs->snapshot();

  enter_step(6);
  // Done before step 7 can start the updater thread, so the two do not overlap.
  remove_updater_leftover();

  enter_step(7);
  // Registered before the updater thread starts, so the thread can find it from the beginning.
  states.add(std::make_shared<UpdaterStatus>());
  {
    const InstallContext context = install_context();
    if (!context.source) {
      VANTREL_EVENT(rt::log::Level::Info, kSetupUpdaterTarget, "updater_off",
                    rt::log::Field("reason", "no_source"));
    } else if (context.flavour == "msix") {
      VANTREL_EVENT(rt::log::Level::Info, kSetupUpdaterTarget, "updater_off",
                    rt::log::Field("reason", "msix"));
    } else if (context.control != config::UpdateMode::Off) {
      if (services.start_updater) {
        // The program runs without background updates when the thread cannot start.
        (void)start_named_thread(services, "updater",
                                 [&app, &services, target = update_target_for(context.flavour)] {
                                   services.start_updater(app, target);
                                 });
      } else {
        skip_step(7);
      }
    }
  }

  enter_step(8);
  if (host::Window* w = app.host().find("main")) w->set_decorated(false);

  enter_step(9);
  auto vantrel = std::make_shared<Vantrel>();
  if (Slot* slot = states.find<Slot>()) vantrel->cell = slot->cell;
  // The close-to-tray choice of the last run; on when never chosen.
  vantrel->close_to_tray.store(stored.close_to_tray.value_or(true));
  vantrel->notifier = std::make_shared<Notifier>(vantrel->window_flags);
  // An arrival is looked up in the mailbox the mail commands read; the state lives as long as
  // the app.
  if (Mail* mail = states.find<Mail>(); mail != nullptr) {
    vantrel->notifier->mail_source = [mail](const MessageIdBytes& id) {
      return mail_message_summary(*mail, id);
    };
    // The tray's unread inbox and waiting outbox counts come from the same mailbox.
    vantrel->mail_counts = [mail] { return mail_tray_counts(*mail); };
  }
  vantrel->runtime = rt::Handle::current();
  // The registry now shares ownership. The tray closures and the window handler below keep only a
  // reference or raw pointer and rely on this.
  states.add(vantrel);

  enter_step(10);
  if (services.install_notification_actions)
    services.install_notification_actions(app);
  else
    skip_step(10);

  enter_step(11);
  setup_tray(app, services, *vantrel);

  enter_step(12);
  refresh_tray_status(app);

  enter_step(13);
  if (host::Window* w = app.host().find("main")) {
    w->on_event(
        [&app, v = vantrel.get()](host::WindowEventArgs& e) { on_main_window_event(app, *v, e); });
    const bool minimized = stored.start_minimized;
    // All three must hold: the argument, the stored preference and a working tray. If the tray
    // failed, the window is shown, as there would be no icon to open it from.
    if (wants_hidden_start(input.args) && minimized && vantrel->tray_ready.load()) {
      VANTREL_EVENT(rt::log::Level::Info, kSetupModeTarget, "started_hidden");
    } else {
      show_main(app, *vantrel);
    }
  }

  enter_step(14);
  // The thread holds its own share of vantrel. A failed start of the thread is reported with the
  // tray message.
  if (auto r = start_named_thread(services, "notifications",
                                  [&app, v = vantrel] { run_notifications(app, *v); });
      !r)
    return std::unexpected(TrayStartupError{r.error()});

  enter_step(15);
  const std::filesystem::path account_dir = prefs->directory() / "account";
  if (services.make_session_slot) {
    if (Slot* slot = states.find<Slot>(); slot != nullptr && slot->cell) {
      // The cell was handed out when the states were built, so filling it here makes the session
      // slot reachable for the states that share it. The two calls below need it filled.
      slot->cell->set(services.make_session_slot(app, account_dir));
      // The machine's conditions, read by the work that waits for mains power or a free network.
      if (auto filled = slot->cell->get())
        api::slot_set_device_conditions(*filled,
                                        std::make_shared<platform::SystemDeviceConditions>());
      // The delivery choice of the last run; on when never chosen.
      apply_deliver_while_locked(*slot->cell, stored.deliver_while_locked.value_or(true));
    }
  } else {
    skip_step(15);
  }

  enter_step(16);
  if (services.register_onboarding)
    services.register_onboarding(app, account_dir);
  else
    skip_step(16);

  enter_step(17);
  if (services.open_settings) {
    if (auto r = services.open_settings(app); !r)
      return std::unexpected(SettingsStartupError{r.error()});
  } else {
    skip_step(17);
  }

  enter_step(18);
  if (services.backup_scheduler) {
    // Not being able to start this thread is fatal and uses the settings message, as with the
    // offsite archive below.
    if (auto r = start_named_thread(services, "backup-scheduler",
                                    [&app, &services] { services.backup_scheduler(app); });
        !r)
      return std::unexpected(SettingsStartupError{r.error()});
  } else {
    skip_step(18);
  }

  enter_step(19);
  if (services.offsite_archive) {
    if (auto r = start_named_thread(services, "offsite-archive",
                                    [&app, &services] { services.offsite_archive(app); });
        !r)
      return std::unexpected(SettingsStartupError{r.error()});
  } else {
    skip_step(19);
  }

  enter_step(20);
  // The slot already exists by now, but the listeners are read afresh at every lock, so one added
  // here still takes part.
  if (services.close_compose_on_lock)
    services.close_compose_on_lock(app);
  else
    skip_step(20);

  enter_step(21);
  if (services.sweep_attachments) {
    // Left-over attachments do not stop the start, so a failure is only logged.
    if (auto r = start_named_thread(services, "attachment-sweep",
                                    [&app, &services] { services.sweep_attachments(app); });
        !r)
      VANTREL_EVENT(rt::log::Level::Warn, kSetupTarget, "attachment_sweep_not_started",
                    rt::log::Field("error", r.error()));
  } else {
    skip_step(21);
  }
  return {};
}

namespace {
rt::awaitable<void> startup_directory_task() {
  // Fills the process-wide support contact cache once; a failure leaves it empty.
  co_await api::support::start_support_contact(api::support::support_directory_url())();
}
}  // namespace

// Crash reporting is set up first, so it is in place while the steps run. On an error
// report_startup_outcome does not return, so the directory task below starts only after a
// successful setup, and only where a runtime is current.
void setup_app(host::HostApp& app, SetupServices& services, const SetupInput& input) {
  init_crash_reports(app);
  if (auto r = setup_steps(app, services, input); !r)
    report_startup_outcome(app, services, r.error());
  if (auto handle = rt::Handle::current())
    auto task = handle->spawn("startup_directory", startup_directory_task());
}

}  // namespace vantrel::shell
