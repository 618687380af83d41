/*
 * Builds in one process what a session command needs to run: a temporary folder, a runtime, a
 * billing double, an installed deployment, a session slot and a command registry. The constructor
 * wires these together but creates no account. unlock() installs the account in the slot's folder,
 * sends session_unlock down the same call() path a benchmark uses, and returns the engine of the
 * session then found in the slot. Setup errors end the program through world_fail, and a failed
 * command aborts in ReplyWaiter, so callers get no error to handle.
 */
#pragma once
// The command benchmarks' world: an unlocked passphrase account on the program's session slot,
// its commands through the dispatcher, the billing double on 127.0.0.1 named by the installed
// deployment (which also keeps organisation keys in the account's own store). A benchmark adds
// its states and commands, then unlocks.

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bench_command_invoke.hpp"
#include "vantrel/api/account/account_jobs.hpp"
#include "vantrel/api/account/install.hpp"
#include "vantrel/api/account/key_platform.hpp"
#include "vantrel/api/app/app_session.hpp"
#include "vantrel/api/session/session.hpp"
#include "vantrel/api/session/session_access.hpp"
#include "vantrel/net/endpoint.hpp"
#include "vantrel/proto/deployment/deployment_install.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/shell/ipc/dispatcher.hpp"
#include "vantrel/shell/ipc/states.hpp"
#include "vantrel/shell/session/registration.hpp"
#include "vantrel/shell/startup/program.hpp"
#include "vantrel/testing/billing_double.hpp"
#include "vantrel/testing/no_authenticators.hpp"

namespace vantrel::bench {

[[noreturn]] inline void world_fail(std::string_view what) {
  // A string_view need not end in a null, so the precision bounds what is printed.
  std::fprintf(stderr, "bench: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

class CommandWorld {
 public:
  // Serves as the install lock's secret and also goes unescaped into the JSON of session_unlock,
  // so it must hold no quote or backslash.
  static constexpr const char* kPass = "command bench pass";

  explicit CommandWorld(std::string_view name) {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / ("vantrel-" + std::string(name) + "-XXXXXX"))
            .string();
    // mkdtemp replaces the X's in place, so root can take the name only after this call.
    if (::mkdtemp(tmpl.data()) == nullptr) world_fail("mkdtemp");
    root = tmpl;
    config::Deployment deployment;
    deployment.name = "bench";
    deployment.insecure_local_transport = true;
    deployment.allow_software_org_keys = true;
    deployment.endpoints.billing = billing.base_url();
    if (!config::install_deployment(std::move(deployment))) world_fail("the deployment");
    // This setting outlives the object until the destructor replaces it with an empty one, so
    // worlds should not overlap in time.
    api::set_key_platform({[]() -> std::unique_ptr<platform::SecureChip> { return nullptr; }, {}});

    slot = std::make_shared<api::SessionSlot>(
        root / "account",
        [](const api::Account&) {
          api::EndpointSettings endpoint;
          endpoint.options = net::transport_options_default();
          endpoint.options.relays.clear();
          // Port 0 lets the system pick a free port, and the address keeps the endpoint on
          // loopback.
          endpoint.options.bind = {net::BindAddress::Kind::Address,
                                   net::udp::endpoint(net::asio::ip::make_address("127.0.0.1"), 0)};
          auto config = api::session_config_new(std::move(endpoint), std::nullopt);
          config.search_on = false;
          config.autosync_period.reset();
          return config;
        },
        std::make_shared<testing::NoAuthenticators>());
    cell->set(slot);
    states->add(slot);
    // Wraps the same cell that was given the slot above, so both states lead to one session slot.
    states->add(std::make_shared<shell::Slot>(shell::Slot{cell}));
    shell::add_session_commands(commands);
  }
  ~CommandWorld() {
    api::set_key_platform({});
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(root, ec);
  }
  CommandWorld(const CommandWorld&) = delete;
  CommandWorld& operator=(const CommandWorld&) = delete;

  // The account installed and its session unlocked: the running session's engine.
  mail::EngineHandle unlock() {
    install_account();
    call("session_unlock", std::string(R"({"secret":")") + kPass + R"("})");
    auto app = api::slot_current(*slot);
    if (!app || !app->session) world_fail("no session");
    return api::session_engine(*app->session);
  }

  std::string call(const std::string& command, const std::string& body) {
    return waiter.invoke(runtime, commands, states, nullptr, command, body);
  }

  std::filesystem::path root;
  testing::BillingDouble billing;
  rt::Runtime runtime{rt::workers(2)};
  // Must stay declared after runtime: members are destroyed in reverse, so the waiter, registries
  // and slot pointers go first, then this guard, then the runtime.
  rt::Handle::EnterGuard entered = runtime.handle().enter();
  std::shared_ptr<shell::SessionCell> cell = std::make_shared<shell::SessionCell>();
  std::shared_ptr<api::SessionSlot> slot;
  std::shared_ptr<shell::StateRegistry> states = std::make_shared<shell::StateRegistry>();
  shell::CommandRegistry commands;
  ReplyWaiter waiter;

 private:
  void install_account() {
    auto pending = api::create_account(root / "account", "ada", "http://127.0.0.1:9");
    if (!pending) world_fail("create_account");
    std::vector<std::string> all;
    const std::string text(api::text_field_view(*pending));
    // Splits at single spaces: "ab cd" gives "ab" from 0, then "cd" from 3, where no further space
    // ends the loop.
    for (std::size_t start = 0; start <= text.size();) {
      const auto end = text.find(' ', start);
      all.push_back(text.substr(start, end == std::string::npos ? end : end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    std::vector<std::string> typed;
    // Positions count from 1, so position 3 takes all[2].
    for (auto p : api::confirmation_positions(*pending)) typed.push_back(all[p - 1]);
    if (!api::confirm_recovery_words(*pending, typed)) world_fail("the recovery words");
    api::InstallLock lock;
    lock.method = proto::LockMethod::Password;
    lock.secret = crypto::SecretBytes(kPass, kPass + std::char_traits<char>::length(kPass));
    lock.minutes = 15;
    if (!api::install_pending_account(*pending, lock)) world_fail("the install");
  }
};

}  // namespace vantrel::bench
