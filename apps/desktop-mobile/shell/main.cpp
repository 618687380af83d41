// vantrel: the desktop program. Logging, the runtime, the application context, the window host
// and window "main", then the GTK loop on this (the main) thread until "main" is gone.

#include <cstdio>
#include <string_view>

#include "vantrel/runtime/log.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/shell/context/app_context.hpp"
#include "vantrel/shell/host/bridge.hpp"
#include "vantrel/shell/linux/webkit_host.hpp"

int main(int argc, char** argv) {
  using namespace vantrel;
  rt::log::install(rt::log::Filter::from_env(), {rt::log::stderr_layer()});

  bool automation = false;
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == shell::linux_host::kAutomationArgument) automation = true;
  if (automation) VANTREL_EVENT(rt::log::Level::Warn, "vantrel::shell", "automation_mode");

  rt::Runtime runtime;
  auto entered = runtime.handle().enter();
  shell::AppContext context = shell::create_context(shell::embedded_interface());

  shell::CommandRegistry registry;
  shell::host::register_host_commands(registry);

  if (!shell::linux_host::WebkitWindowHost::display_available()) {
    std::fprintf(stderr,
                 "vantrel: cannot open a display (neither DISPLAY nor WAYLAND_DISPLAY works)\n");
    return 1;
  }
  shell::linux_host::WebkitHostOptions options;
  options.automation = automation;
  shell::linux_host::WebkitWindowHost host(context, registry, options);
  shell::host::Window* main_window = host.create_window(context.config.windows.front());
  main_window->on_event([&host](shell::host::WindowEventArgs& e) {
    if (e.event == shell::host::WindowEvent::CloseRequested)
      VANTREL_EVENT(rt::log::Level::Info, "vantrel::shell", "close_requested",
                    rt::log::Field("window", "main"));
    if (e.event == shell::host::WindowEvent::Destroyed) host.quit(0);
  });
  main_window->show();
  return host.run();
}
