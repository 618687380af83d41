// The organisation commands beside their floors, for an organisation of 1,000 members on an
// unlocked account whose organisation keys are in its own store, with the billing double on
// 127.0.0.1 answering at once:
// - business_invite through the dispatcher (the frame, the seat held at the billing service, the
//   entry added, saved and published) beside the bare load, check and save of the same business
//   state (target: at most 1.5x);
// - business_screen through the dispatcher beside business_seats called directly on the loaded
//   state (target: at most 1.2x).
// Every invitation run starts from the same stored organisation, restored outside the timing.

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_command_invoke.hpp"
#include "vantrel/api/account/account_jobs.hpp"
#include "vantrel/api/account/install.hpp"
#include "vantrel/api/account/key_platform.hpp"
#include "vantrel/api/account/key_store.hpp"
#include "vantrel/api/app/app_session.hpp"
#include "vantrel/api/business/business_status.hpp"
#include "vantrel/api/records/state_accessors.hpp"
#include "vantrel/api/session/session.hpp"
#include "vantrel/api/session/session_access.hpp"
#include "vantrel/crypto/org/business_state.hpp"
#include "vantrel/crypto/org/policy_validation.hpp"
#include "vantrel/net/endpoint.hpp"
#include "vantrel/proto/deployment/deployment_install.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/shell/business/business_commands.hpp"
#include "vantrel/shell/ipc/dispatcher.hpp"
#include "vantrel/shell/ipc/states.hpp"
#include "vantrel/shell/session/registration.hpp"
#include "vantrel/shell/shell/endpoints.hpp"
#include "vantrel/shell/startup/program.hpp"
#include "vantrel/testing/billing_double.hpp"
#include "vantrel/testing/no_authenticators.hpp"

namespace {

using namespace vantrel;

constexpr const char* kPass = "business bench pass";
constexpr std::size_t kMembers = 1000;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "bench-business-commands: %s\n", what);
  std::abort();
}

struct OrgWorld {
  OrgWorld() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vantrel-bbc-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) fail("mkdtemp");
    root = tmpl;
    billing.set_seat_limit(1'000'000);
    // The deployment keeps organisation keys in the account's own store and names the double.
    config::Deployment deployment;
    deployment.name = "bench";
    deployment.insecure_local_transport = true;
    deployment.allow_software_org_keys = true;
    deployment.endpoints.billing = billing.base_url();
    if (!config::install_deployment(std::move(deployment))) fail("the deployment");
    api::set_key_platform({[]() -> std::unique_ptr<platform::SecureChip> { return nullptr; }, {}});

    slot = std::make_shared<api::SessionSlot>(
        root / "account",
        [](const api::Account&) {
          api::EndpointSettings endpoint;
          endpoint.options = net::transport_options_default();
          endpoint.options.relays.clear();
          endpoint.options.bind = {net::BindAddress::Kind::Address,
                                   net::udp::endpoint(net::asio::ip::make_address("127.0.0.1"), 0)};
          auto config = api::session_config_new(std::move(endpoint), std::nullopt);
          config.search_on = false;
          config.autosync_period.reset();
          return config;
        },
        std::make_shared<testing::NoAuthenticators>());
    auto cell = std::make_shared<shell::SessionCell>();
    cell->set(slot);
    states->add(slot);
    states->add(std::make_shared<shell::Slot>(shell::Slot{cell}));
    states->add(std::make_shared<shell::BusinessLock>());
    shell::add_session_commands(commands);
    shell::add_business_commands(commands);

    install_account();
    call("session_unlock", std::string(R"({"secret":")") + kPass + R"("})");
    call("business_create", R"({"name":"Acme","domain":"acme.test"})");
    auto app = api::slot_current(*slot);
    if (!app || !app->session) fail("no session");
    engine = api::session_engine(*app->session);
    auto loaded = rt::block_on(runtime.handle(), api::records::load_business_state(engine));
    if (!loaded || !*loaded) fail("no organisation");
    base = std::move(**loaded);
    auto& admin = std::get<proto::AdminState>(*base.org);
    for (std::size_t i = 1; i < kMembers; ++i) {
      proto::OrgMember m;
      m.invite_id.fill(0);
      m.invite_id[0] = static_cast<std::uint8_t>(i >> 8);
      m.invite_id[1] = static_cast<std::uint8_t>(i);
      m.invite_id[2] = 0xB5;
      std::string address = std::to_string(i);
      address.insert(0, 1, 'm');
      address.append("@acme.test");
      m.address = proto::MailAddressText::copy(address).value();
      m.invited_at = 1'700'000'000;
      m.expires_at = 1'700'000'000 + 1'209'600;
      if (!admin.org.members.push(m)) fail("the member list");
    }
    restore();
    key_store = shell::account_key_store(shell::Slot{cell}).value();
  }
  ~OrgWorld() {
    api::set_key_platform({});
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  void install_account() {
    auto pending = api::create_account(root / "account", "ada", "http://127.0.0.1:9");
    if (!pending) fail("create_account");
    std::vector<std::string> all;
    const std::string text(api::text_field_view(*pending));
    for (std::size_t start = 0; start <= text.size();) {
      const auto end = text.find(' ', start);
      all.push_back(text.substr(start, end == std::string::npos ? end : end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    std::vector<std::string> typed;
    for (auto p : api::confirmation_positions(*pending)) typed.push_back(all[p - 1]);
    if (!api::confirm_recovery_words(*pending, typed)) fail("the recovery words");
    api::InstallLock lock;
    lock.method = proto::LockMethod::Password;
    lock.secret = crypto::SecretBytes(kPass, kPass + std::char_traits<char>::length(kPass));
    lock.minutes = 15;
    if (!api::install_pending_account(*pending, lock)) fail("the install");
  }

  std::string call(const std::string& command, const std::string& body) {
    return waiter.invoke(runtime, commands, states, nullptr, command, body);
  }
  // The stored organisation of 1,000 members, as every run begins with it.
  void restore() {
    if (!rt::block_on(runtime.handle(), api::records::save_business_state(engine, base)))
      fail("the save");
  }

  std::filesystem::path root;
  testing::BillingDouble billing;
  rt::Runtime runtime{rt::workers(2)};
  rt::Handle::EnterGuard entered = runtime.handle().enter();
  std::shared_ptr<api::SessionSlot> slot;
  std::shared_ptr<shell::StateRegistry> states = std::make_shared<shell::StateRegistry>();
  shell::CommandRegistry commands;
  bench::ReplyWaiter waiter;
  mail::EngineHandle engine;
  proto::BusinessState base;
  std::unique_ptr<platform::SecureChip> key_store;
};

OrgWorld& world() {
  static OrgWorld* w = new OrgWorld();
  return *w;
}

void BM_BusinessInvite(benchmark::State& state) {
  OrgWorld& w = world();
  std::size_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    w.restore();
    std::string body = std::to_string(++n);
    body.insert(0, R"({"address":"new)");
    body.append(R"(@acme.test"})");
    state.ResumeTiming();
    benchmark::DoNotOptimize(w.call("business_invite", body));
  }
}
BENCHMARK(BM_BusinessInvite)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The floor: the same state loaded, checked and saved.
void BM_BusinessStateLoadCheckSave(benchmark::State& state) {
  OrgWorld& w = world();
  const auto accept = [](const proto::PolicyDocument& d) {
    return crypto::validate_policy(d).has_value();
  };
  for (auto _ : state) {
    auto loaded = rt::block_on(w.runtime.handle(), api::records::load_business_state(w.engine));
    if (!loaded || !*loaded) fail("the load");
    if (!crypto::business_state_accept(**loaded, accept)) fail("the check");
    if (!rt::block_on(w.runtime.handle(), api::records::save_business_state(w.engine, **loaded)))
      fail("the save");
  }
}
BENCHMARK(BM_BusinessStateLoadCheckSave)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_BusinessScreen(benchmark::State& state) {
  OrgWorld& w = world();
  w.restore();
  for (auto _ : state) benchmark::DoNotOptimize(w.call("business_screen", "{}"));
}
BENCHMARK(BM_BusinessScreen)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The floor: the status of the loaded state built directly.
void BM_BusinessSeats(benchmark::State& state) {
  OrgWorld& w = world();
  w.restore();
  for (auto _ : state) {
    auto view =
        rt::block_on(w.runtime.handle(), api::business::business_seats(w.base, w.key_store.get(),
                                                                       shell::billing_client(),
                                                                       shell::unix_now_secs()));
    benchmark::DoNotOptimize(view);
  }
}
BENCHMARK(BM_BusinessSeats)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
