// vantrel: the desktop program. main starts the runtime and hands over to run, which puts the
// program together, builds the context, creates window "main", runs the set-up step and the GTK
// loop on this (the main) thread until the program exits.

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/runtime/log.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/shell/context/app_context.hpp"
#include "vantrel/shell/host/bridge.hpp"
#include "vantrel/shell/linux/webkit_host.hpp"
#include "vantrel/shell/startup/program.hpp"
#include "vantrel/shell/startup/setup.hpp"

namespace {

using namespace vantrel;

int run(rt::Runtime& runtime, std::vector<std::string> args) {
  // A second installation is ignored.
  rt::log::install(rt::log::Filter::from_env(), {rt::log::stderr_layer()});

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
  shell::linux_host::WebkitHostOptions options;
  options.automation = automation;
  options.states = parts.states;
  options.app.states = parts.states;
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

  shell::SetupServices services;
  shell::setup_app(host.app(), services, shell::SetupInput{args});
  parts.states->close();

  const int code = host.run();
  // The workers stop before the host goes: no answer is posted to a host that is gone.
  runtime.shutdown();
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  vantrel::rt::Runtime runtime;
  auto entered = runtime.handle().enter();
  std::vector<std::string> args(argv, argv + argc);
  return run(runtime, std::move(args));
}
