// vantrel: the desktop program. main starts the runtime and hands over to run, which puts the
// program together, builds the context, creates window "main", runs the set-up step and the GTK
// loop on this (the main) thread until the loop ends, then stops the running sessions before the
// runtime shuts down.

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/api/app/app_session.hpp"
#include "vantrel/api/session/session.hpp"
#include "vantrel/api/support/recent_events.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/shell/checkout/checkout_window.hpp"
#include "vantrel/shell/context/app_context.hpp"
#include "vantrel/shell/host/bridge.hpp"
#include "vantrel/shell/legal/legal.hpp"
#include "vantrel/shell/linux/desktop_services.hpp"
#include "vantrel/shell/linux/webkit_host.hpp"
#include "vantrel/shell/mail/mail_source.hpp"
#include "vantrel/shell/onboarding/onboarding.hpp"
#include "vantrel/shell/recovery/phrase_clipboard.hpp"
#include "vantrel/shell/session/events.hpp"
#include "vantrel/shell/session/session.hpp"
#include "vantrel/shell/startup/allocator.hpp"
#include "vantrel/shell/startup/program.hpp"
#include "vantrel/shell/startup/program_services.hpp"
#include "vantrel/shell/startup/setup.hpp"
#include "vantrel/shell/vantrel/background.hpp"
#include "vantrel/shell/vantrel/notifications.hpp"

namespace {

using namespace vantrel;

int run(rt::Runtime& runtime, std::vector<std::string> args) {
  // A second installation is ignored. The recent events feed the support diagnostics; the
  // filter decides which events reach them as it does for the log output.
  rt::log::install(rt::log::Filter::from_env(),
                   {rt::log::stderr_layer(), api::support::recent_events_layer()});

  bool automation = false;
  for (std::size_t i = 1; i < args.size(); ++i)
    if (args[i] == shell::linux_host::kAutomationArgument) automation = true;
  if (automation) VANTREL_EVENT(rt::log::Level::Warn, "vantrel::shell", "automation_mode");

  shell::ProgramParts parts = shell::assemble_program();
  shell::AppContext context = shell::create_context(shell::embedded_interface());

  if (!shell::linux_host::WebkitWindowHost::display_available()) {
    std::fprintf(stderr,
                 "vantrel: cannot open a display (neither DISPLAY nor WAYLAND_DISPLAY works)\n");
    return 1;
  }
  shell::linux_host::WebkitWindowHost* host_ptr = nullptr;
  shell::host::DesktopServices desktop;
  shell::linux_host::WebkitHostOptions options;
  options.automation = automation;
  options.quit_on_signals = true;
  options.states = parts.states;
  options.app.states = parts.states;
  options.app.autostart_enabled = [&desktop]() -> std::expected<bool, std::string> {
    if (!desktop.autostart) return false;
    return desktop.autostart->enabled();
  };
  options.app.set_autostart = [&desktop](bool on) -> std::expected<void, std::string> {
    if (!desktop.autostart) return std::unexpected(std::string("autostart unavailable"));
    return desktop.autostart->set(on);
  };
  options.app.exit = [&host_ptr, &runtime](int code) {
    if (host_ptr != nullptr) {
      host_ptr->quit(code);
      return;
    }
    runtime.shutdown();
    std::fflush(nullptr);
    std::_Exit(code);
  };
  shell::linux_host::WebkitWindowHost host(context, *parts.commands, options);
  host_ptr = &host;
  // The payment window's page is served from a scheme of its own, registered before any window.
  if (auto* checkout = parts.states->find<shell::checkout::CheckoutState>(); checkout != nullptr)
    shell::checkout::register_checkout_scheme(host, *checkout);
  shell::host::Window* main_window = host.create_window(context.config.windows.front());
  if (main_window == nullptr) {
    std::fprintf(stderr, "vantrel: the runtime failed to start: no main window\n");
    return 1;
  }
  main_window->on_event([&host](shell::host::WindowEventArgs& e) {
    if (e.event == shell::host::WindowEvent::CloseRequested)
      VANTREL_EVENT(rt::log::Level::Info, "vantrel::shell", "close_requested",
                    rt::log::Field("window", "main"));
    if (e.event == shell::host::WindowEvent::Destroyed) host.quit(0);
  });

  shell::linux_host::DesktopOptions desktop_options;
  desktop_options.identifier = context.config.identity.identifier;
  desktop_options.program = shell::linux_host::running_program();
  desktop_options.product_name = "Quenvale";
  desktop_options.schemes = {"vantrel"};
  desktop_options.post = [&host](std::move_only_function<void()> fn) {
    host.post_to_main(std::move(fn));
  };
  desktop = shell::linux_host::make_desktop_services(desktop_options);
  // One instance per user: a later launch hands its arguments to the running one and ends.
  if (desktop.single_instance) {
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    auto role = desktop.single_instance->claim(args, ec ? std::string("/") : cwd.string());
    if (!role) {
      VANTREL_EVENT(rt::log::Level::Warn, "vantrel::shell", "single_instance_failed",
                    rt::log::Field("error", role.error()));
    } else if (*role == shell::host::InstanceRole::Handed) {
      runtime.shutdown();
      return 0;
    }
  }

  // The mail commands open links and save attachments through the desktop's opener and file
  // dialogs; both live as long as this function, past the runtime's shutdown.
  if (auto* mail = parts.states->find<shell::Mail>(); mail != nullptr) {
    using shell::host::Dialogs;
    using shell::host::Opener;
    if (desktop.opener)
      mail->opener = std::shared_ptr<Opener>(desktop.opener.get(), [](Opener*) {});
    if (desktop.dialogs)
      mail->dialogs = std::shared_ptr<Dialogs>(desktop.dialogs.get(), [](Dialogs*) {});
    // Opened attachments are copied under the application's cache folder, emptied at start-up
    // (step 21) and when the program exits.
    mail->app_identifier = context.config.identity.identifier;
  }

  // The checkout commands open the payment window through this host (the browser for the
  // billing service's test page); the context lives as long as this function.
  std::unique_ptr<shell::checkout::BillingContext> billing;
  auto* checkout_state = parts.states->find<shell::checkout::CheckoutState>();
  auto* portal = parts.states->find<shell::checkout::PortalState>();
  if (auto* plan = parts.states->find<shell::PlanLock>();
      plan != nullptr && checkout_state != nullptr && portal != nullptr) {
    billing = std::make_unique<shell::checkout::BillingContext>(host, *checkout_state, *portal);
    billing->opener = desktop.opener.get();
    plan->open_checkout = [ctx = billing.get()](std::string_view kind,
                                                const proto::CheckoutSession& session) {
      return shell::checkout::open_checkout_window(*ctx, kind,
                                                   shell::checkout::checkout_session_of(session));
    };
    plan->open_portal = [ctx = billing.get()](
                            std::string kind,
                            std::string_view link) -> std::expected<void, ipc::UiError> {
      if (ctx->opener == nullptr)
        return std::unexpected(ipc::UiError::from_kind(proto::ErrorKind::PortalUnavailable));
      ctx->portal.store(std::move(kind));
      return shell::checkout::open_portal_link(*ctx->opener, link);
    };
  }

  // A copied recovery phrase goes to the desktop's clipboard, which outlives the guard's use.
  if (auto* phrase = parts.states->find<shell::PhraseClipboard>();
      phrase != nullptr && desktop.clipboard) {
    using shell::host::Clipboard;
    phrase->clipboard = std::shared_ptr<Clipboard>(desktop.clipboard.get(), [](Clipboard*) {});
  }

  shell::SetupServices services;
  std::unique_ptr<shell::host::Tray> tray;
  if (desktop.deep_links)
    services.register_url_scheme = [&desktop](std::string_view scheme) {
      return desktop.deep_links->register_schemes({std::string(scheme)});
    };
  if (desktop.message_box)
    services.message_box = [&desktop](std::string_view title, std::string_view message) {
      desktop.message_box->show_error(title, message);
    };
  if (desktop.locale) {
    services.locale = [&desktop] { return desktop.locale->first_language(); };
    // The legal screens detect the region from the same language.
    shell::use_interface_locale(std::shared_ptr<const shell::host::Locale>(
        desktop.locale.get(), [](const shell::host::Locale*) {}));
  }
  if (desktop.build_tray)
    services.build_tray =
        [&desktop, &tray,
         &context](shell::TraySpec spec) -> std::expected<shell::TrayHandle, std::string> {
      shell::host::TraySpec platform;
      platform.title = spec.tooltip;
      for (const auto& item : spec.items)
        platform.items.push_back({item.id, item.text, item.enabled});
      if (context.app_icon) platform.icon_png = *context.app_icon;
      auto built = desktop.build_tray(std::move(platform));
      if (!built) return std::unexpected(built.error());
      tray = std::move(*built);
      tray->on_menu(spec.on_menu);
      tray->on_icon_click(spec.on_left_click);
      shell::host::Tray* t = tray.get();
      return shell::TrayHandle{
          [t](std::string text) { t->set_item_text("status", std::move(text)); },
          [t](std::string text) { t->set_title(std::move(text)); }};
    };
  if (desktop.notifier)
    services.install_notification_actions = [&desktop](shell::host::HostApp& app) {
      if (auto* v = app.states().find<shell::Vantrel>(); v != nullptr && v->notifier)
        v->notifier->show =
            [&desktop](const shell::ShownNotification& n) -> std::expected<void, std::string> {
          shell::host::Notification platform{n.title, n.body, {}};
          if (n.extra) platform.extra.push_back(*n.extra);
          return desktop.notifier->show(platform);
        };
      desktop.notifier->on_action([&app](std::string_view action, std::string extra) {
        shell::on_notification_action(app, action, extra);
      });
    };
  // The account directory's session slot, with the sessions made from the deployment: the
  // session commands find it as a state, the other states through the shared cell. Its
  // sessions' events go to the windows, and the idle lock runs for as long as the program does.
  // Both lock paths (the idle lock and the tray's) tell the windows, then the lock listeners.
  auto lock_listeners = std::make_shared<shell::SessionLockListeners>();
  std::optional<rt::TaskHandle<void>> auto_lock;
  shell::use_program_session(services, host, runtime.handle(), auto_lock, lock_listeners);
  // The tray's "Lock now" locks the running session and tells the windows.
  services.lock_session = shell::tray_lock_handler(
      runtime.handle(),
      shell::lock_listening_sink(
          shell::tray_following_sink(host.app(), shell::window_host_sink(host)), lock_listeners));
  shell::use_program_lock_and_sweep(services, lock_listeners, context.config.identity.identifier);
  shell::use_program_updater(services, runtime.handle());
  // The billing return link from the browser (the test page's, the portal's) ends the payment
  // or portal visit on the main loop, as the payment window's own return does.
  std::function<void()> billing_return;
  if (billing)
    billing_return = [ctx = billing.get()] {
      ctx->host.post_to_main([ctx] { shell::checkout::finish_billing_return(*ctx); });
    };
  shell::use_program_links(services, desktop.deep_links.get(), args, billing_return);
  shell::use_program_single_instance(services, desktop.single_instance.get(),
                                     desktop.deep_links.get(), billing_return);
  shell::setup_app(host.app(), services, shell::SetupInput{args});
  parts.states->close();

  const int code = host.run();
  // A launch from now on waits for this process to end: its main loop would never deliver it.
  if (desktop.single_instance) desktop.single_instance->stop_taking_launches();
  // However the loop ended (the tray's "Quit", the last window closed, SIGTERM or SIGINT), the
  // running sessions stop while the runtime and the libraries' statics are still there: their
  // stores closed, the account's lock released.
  if (auto_lock) auto_lock->abort();
  shell::stop_program_sessions(*parts.states, runtime.handle());
  shell::use_interface_locale(nullptr);
  // A recovery phrase copied to the clipboard does not outlive the program there.
  shell::clear_copied_phrase(host.app());
  // The workers stop before the host goes: no answer is posted to a host that is gone.
  runtime.shutdown();
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  vantrel::shell::set_allocator_policy();
  vantrel::rt::Runtime runtime;
  auto entered = runtime.handle().enter();
  std::vector<std::string> args(argv, argv + argc);
  return run(runtime, std::move(args));
}
