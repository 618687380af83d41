// An administrator publishes the organisation's policy against the policy double on loopback:
// the command `business_publish_policy` (the running session, the account key store, the stored
// business state read by a store job, the anchor and a bundle of a 64 KiB document built, signed,
// sealed and sent, then the session, which follows the organisation after the first run, compared
// by the record's id and its device checked) beside the same run's bare `distribute_policy` of the
// same state. Target: the command at
// most 1.2 times the bare publication. The organisation keys live in the account's own store.
// Diagnostics: the publication with the commands' policy client, this session's identity alone,
// the state's load alone and a reading command over the same load (the dispatch floor).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "bench_command_invoke.hpp"
#include "vantrel/api/account/key_platform.hpp"
#include "vantrel/api/account/key_store.hpp"
#include "vantrel/api/app/app_session.hpp"
#include "vantrel/api/business/distribute.hpp"
#include "vantrel/api/business/org_creation.hpp"
#include "vantrel/api/business/org_enrolment.hpp"
#include "vantrel/api/records/state_accessors.hpp"
#include "vantrel/api/session/policy/start.hpp"
#include "vantrel/api/session/session_access.hpp"
#include "vantrel/crypto/org/policy_apply.hpp"
#include "vantrel/crypto/org/policy_validation.hpp"
#include "vantrel/platform/org_admin_keys.hpp"
#include "vantrel/shell/business/policy_commands.hpp"
#include "vantrel/shell/ipc/states.hpp"
#include "vantrel/shell/session/session_cell.hpp"
#include "vantrel/shell/shell/endpoints.hpp"
#include "vantrel/shell/startup/program.hpp"
#include "vantrel/testing/policy_double.hpp"
#include "vantrel/testing/session_world.hpp"

namespace vantrel {
namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

testing::SessionWorld& world() {
  static testing::SessionWorld w;
  return w;
}

// A document of about 64 KiB: the organisation signature's template and the details of 200
// members, each field at its 64-byte bound.
proto::PolicyDocument document_of_64_kib() {
  proto::PolicyDocument d;
  d.signature.html = decltype(d.signature.html)::value_type::copy(
                         "<p>{name}<br>{title}, {department}<br>{phone} {mobile}</p>")
                         .value();
  const std::string field(proto::kMemberDetailMaxLen, 'm');
  for (std::size_t i = 0; i < 200; ++i) {
    proto::MemberDetails m;
    m.user_id = decltype(m.user_id)::copy("user" + std::to_string(i) + ".0123-4567-89ab").value();
    m.name = m.title = m.department = m.phone = m.mobile = decltype(m.name)::copy(field).value();
    check(d.signature.members.push(std::move(m)).has_value());
  }
  check(crypto::validate_policy(d).has_value());
  return d;
}

// The founder's running session, its organisation with an approved policy of version 1 stored as
// its business state, and the commands' states.
struct Publisher {
  Publisher() {
    ::setenv("VANTREL_POLICY_URL", service.base_url().c_str(), 1);
    auto account = world().unlock("policy-publish-bench");
    auto started = world().start(account, world().config(true));
    check(started.has_value());
    session = *started;
    auto store = api::session_engine(*session)->store;
    api::set_key_platform({[store]() -> std::unique_ptr<platform::SecureChip> {
                             return std::make_unique<api::AccountKeyStore>(store);
                           },
                           {}});
    keys = std::make_unique<api::AccountKeyStore>(store);
    const std::uint64_t now = shell::unix_now_secs();
    check(api::business::create_org(state, *keys, "Example Ltd", "example.com",
                                    session->own_address, now)
              .has_value());
    auto opened = platform::admin_device_keys(state, *keys).value();
    auto& record = std::get<proto::AdminState>(state.org.value()).org;
    record.policy.version = 1;
    record.policy.issued_at = now;
    record.policy.document = document_of_64_kib();
    auto approval =
        crypto::sign_policy_approval(opened.own, record.org_id, 1, record.policy.document).value();
    check(record.policy.approvals.push(proto::Approval{*approval.admin_key, 1, *approval.signature})
              .has_value());
    auto saved =
        world().run(api::records::save_business_state(api::session_engine(*session), state));
    check(saved.has_value());

    auto slot = std::make_shared<api::SessionSlot>(
        world().dir("policy-publish-bench"),
        [](const api::Account&) { return world().config(true); }, nullptr);
    slot->current = std::make_shared<api::AppSession>(
        std::move(account), session, std::make_shared<api::SettingsService>(proto::AppSettings{}),
        nullptr, 0);
    app = slot->current;
    auto cell = std::make_shared<shell::SessionCell>();
    cell->set(std::move(slot));
    states->add(std::make_shared<shell::Slot>(shell::Slot{cell}));
    states->close();
    shell::add_business_policy_commands(registry);
    net::PolicyClientOptions options;
    options.deployment = nullptr;
    client.emplace(
        net::policy_client_with(service.base_url(), service.shared_clock(), options).value());
  }

  testing::PolicyDouble service;
  api::SessionHandle session;
  api::AppSessionHandle app;
  std::unique_ptr<api::AccountKeyStore> keys;
  proto::BusinessState state;
  std::optional<net::PolicyClient> client;
  shell::CommandRegistry registry;
  std::shared_ptr<shell::StateRegistry> states = std::make_shared<shell::StateRegistry>();
  bench::ReplyWaiter waiter;
  rt::Runtime runtime;
};

Publisher& publisher() {
  static Publisher* p = new Publisher();
  return *p;
}

void BM_PublishPolicyCommand(benchmark::State& state) {
  auto& p = publisher();
  for (auto _ : state) {
    const std::string reply =
        p.waiter.invoke(p.runtime, p.registry, p.states, nullptr, "business_publish_policy", "{}");
    benchmark::DoNotOptimize(reply.data());
  }
}
BENCHMARK(BM_PublishPolicyCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DistributePolicyAlone(benchmark::State& state) {
  auto& p = publisher();
  for (auto _ : state) {
    auto sent = world().run(
        api::business::distribute_policy(p.state, *p.keys, *p.client, shell::unix_now_secs()));
    check(sent.has_value());
  }
}
BENCHMARK(BM_DistributePolicyAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DistributeWithCommandClient(benchmark::State& state) {
  auto& p = publisher();
  for (auto _ : state) {
    auto sent = world().run(api::business::distribute_policy(
        p.state, *p.keys, api::policy_url().value(), shell::unix_now_secs()));
    check(sent.has_value());
  }
}
BENCHMARK(BM_DistributeWithCommandClient)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_IdentityForSession(benchmark::State& state) {
  auto& p = publisher();
  for (auto _ : state) {
    auto id = api::business::org_identity_for_session(p.state, *p.keys);
    check(id.has_value());
  }
}
BENCHMARK(BM_IdentityForSession)->Unit(benchmark::kMillisecond)->UseRealTime();

// Diagnostics: the stored state's load alone, and a reading command over the same load.
void BM_LoadStateAlone(benchmark::State& state) {
  auto& p = publisher();
  for (auto _ : state) {
    auto loaded = world().run(api::records::load_business_state(api::session_engine(*p.session)));
    check(loaded.has_value());
  }
}
BENCHMARK(BM_LoadStateAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ArchiveSettingsCommand(benchmark::State& state) {
  auto& p = publisher();
  for (auto _ : state) {
    const std::string reply = p.waiter.invoke(p.runtime, p.registry, p.states, nullptr,
                                              "business_archive_settings", "{}");
    benchmark::DoNotOptimize(reply.data());
  }
}
BENCHMARK(BM_ArchiveSettingsCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vantrel

BENCHMARK_MAIN();
