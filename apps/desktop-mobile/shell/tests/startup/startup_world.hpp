/*
 * Runs setup_steps against recorders and lets a test read back what the set-up did. A test builds
 * a StartupWorld, calls fill_services, sets a failure field if it wants one, and then calls run;
 * afterwards trace gives the service calls, steps gives the logged steps, and the public fields
 * hold what the tray received. The failure fields are read when a service is called, so they must
 * be set before run. in_child wraps such a test in a process of its own.
 */
#pragma once
// The set-up step without a display: the program's own assembly, a fake window host with window
// "main", the application over both, a scratch home, and every service entry recording its call.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../shell/shell_fixture.hpp"
#include "../support/fake_window_host.hpp"
#include "vantrel/api/app/app_session.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/shell/startup/program.hpp"
#include "vantrel/shell/startup/setup.hpp"

namespace vantrel::shell::testing {

class StartupWorld {
 public:
  // The environment is changed in the initializer list, before the body assembles the program, so
  // code that reads these variables during assembly sees the scratch values.
  StartupWorld()
      : home_("HOME", scratch_.path().c_str()),
        data_("XDG_DATA_HOME", (scratch_.path() / "data").c_str()),
        deployment_("VANTREL_DEPLOYMENT", nullptr) {
    // The capture layer goes in before assemble_program, so that lines logged during assembly are
    // caught as well.
    rt::log::replace(rt::log::Filter::level(rt::log::Level::Debug), {log});
    parts = assemble_program();
    host::BridgeConfig config;
    // The bridge gets a raw pointer into parts, which therefore has to outlive the host. The same
    // parts.states goes to the bridge and to the application.
    config.registry = parts.commands.get();
    config.states = parts.states;
    host = std::make_unique<FakeWindowHost>(config);
    WindowSettings main;
    main.label = "main";
    host->create_window(main);
    host::HostAppSettings settings;
    settings.version = "0.1.877";
    settings.identifier = "dev.vantrel.desktop.trial";
    settings.states = parts.states;
    app = std::make_shared<host::HostApp>(*host, settings);
  }
  ~StartupWorld() { rt::log::uninstall(); }

  // Every entry filled: each records its name; the threads are recorded, not started.
  void fill_services() {
    // The entries capture this, so the world must stay in place and outlive each copy of them.
    services.register_url_scheme = [this](std::string_view scheme) {
      note("register:" + std::string(scheme));
      return std::expected<void, std::string>{};
    };
    services.listen_deep_links = [this](host::HostApp&) { note("listen"); };
    services.startup_links = [this] {
      note("startup_links");
      return std::vector<std::string>{"vantrel://contact/x"};
    };
    // Notes whether "main" was visible at the moment of the call, which lets a test check that a
    // link is handled before or after the window is shown.
    services.handle_link = [this](host::HostApp&, std::string_view link) {
      note("handle_link:" + std::string(link) + (main_shown() ? ":shown" : ":hidden"));
    };
    services.start_updater = [this](host::HostApp&, std::string) { note("updater"); };
    services.install_notification_actions = [this](host::HostApp&) { note("actions"); };
    // The call and the spec are kept before the error is looked at, so a failing tray still leaves
    // "tray" in the trace and a filled tray_spec.
    services.build_tray = [this](TraySpec spec) -> std::expected<TrayHandle, std::string> {
      note("tray");
      tray_spec = std::move(spec);
      if (tray_error) return std::unexpected(*tray_error);
      return TrayHandle{[this](std::string t) { status_text = std::move(t); },
                        [this](std::string t) { tooltip = std::move(t); }};
    };
    // The thread's function is dropped without being run. A thread named by failing_thread is
    // noted first and then refused with an error text.
    services.spawn_thread = [this](std::string name,
                                   std::function<void()>) -> std::expected<void, std::string> {
      note("thread:" + name);
      if (failing_thread == name)
        return std::unexpected(std::string("Resource temporarily unavailable"));
      return {};
    };
    services.make_session_slot = [this](host::HostApp&, const std::filesystem::path& dir) {
      note("session_slot");
      return std::make_shared<api::SessionSlot>(dir, api::ConfigBuilder{}, nullptr);
    };
    services.register_onboarding = [this](host::HostApp&, const std::filesystem::path&) {
      note("onboarding");
    };
    services.open_settings = [this](host::HostApp&) -> std::expected<void, std::string> {
      note("settings");
      if (settings_error) return std::unexpected(*settings_error);
      return {};
    };
    // Leaves nothing in the trace, like offsite_archive and sweep_attachments, so a test cannot
    // tell from the trace whether these three were called.
    services.backup_scheduler = [](host::HostApp&) {};
    services.offsite_archive = [](host::HostApp&) {};
    services.close_compose_on_lock = [this](host::HostApp&) { note("compose_on_lock"); };
    services.sweep_attachments = [](host::HostApp&) {};
  }

  std::expected<void, StartupError> run(std::vector<std::string> args = {"vantrel"}) {
    return setup_steps(*app, services, SetupInput{std::move(args)});
  }

  bool main_shown() const {
    return host->fake("main") != nullptr && host->fake("main")->is_visible();
  }
  std::vector<std::string> trace() const {
    std::lock_guard lk(m_);
    return trace_;
  }
  // The steps entered, in order.
  std::vector<std::string> steps(std::string_view event = "setup_step") const {
    // Collects the value of each "step" field from the records named `event`; passing another
    // event name reads the steps of that event instead.
    std::vector<std::string> out;
    for (const auto& r : log->named(event))
      for (const auto& [k, v] : r.fields)
        if (k == "step") out.push_back(v);
    return out;
  }
  // The last folder repeats settings.identifier from the constructor; the two must change
  // together.
  std::filesystem::path data_dir() const {
    return scratch_.path() / "data" / "dev.vantrel.desktop.trial";
  }

  std::shared_ptr<rt::log::CaptureLayer> log = std::make_shared<rt::log::CaptureLayer>();
  ProgramParts parts;
  std::unique_ptr<FakeWindowHost> host;
  std::shared_ptr<host::HostApp> app;
  SetupServices services;
  std::optional<TraySpec> tray_spec;
  std::optional<std::string> tray_error;
  std::optional<std::string> settings_error;
  std::string failing_thread;
  std::string status_text;
  std::string tooltip;

 private:
  void note(std::string what) {
    std::lock_guard lk(m_);
    trace_.push_back(std::move(what));
  }
  // Declaration order matters: scratch_ is built before the variables that use its path, and is
  // destroyed after them.
  ScratchDir scratch_;
  EnvVar home_;
  EnvVar data_;
  EnvVar deployment_;
  mutable std::mutex m_;
  std::vector<std::string> trace_;
};

// Runs `body` in a forked child and fails the test when the child's checks failed: the set-up
// installs the process's one deployment, which other suites of this executable expect absent.
inline void in_child(const std::function<void()>& body) {
  // _Exit skips the flushing of stdio buffers, so without the fflush the text of a failed check
  // could be lost. HasFailure also counts a failure recorded before the fork, because the child
  // inherits the test's state.
  const ChildEnd end = run_in_child([&] {
    body();
    std::fflush(nullptr);
    std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
  });
  EXPECT_TRUE(end.exited_with(0)) << end.out << end.err;
}

}  // namespace vantrel::shell::testing
