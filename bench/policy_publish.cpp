// An administrator publishes the organisation's policy against the policy double on loopback:
// the command `business_publish_policy` (the running session, the account key store, the stored
// business state read by a store job, the anchor and a bundle of a 64 KiB document built, signed,
// sealed and sent, then the session, which follows the organisation after the first run, compared
// by the record's id and its device checked) beside the same run's bare `distribute_policy` of the
// same state. Target: the command at
// most 1.2 times the bare publication. The organisation keys live in the account's own store.
// Diagnostics: the publication with the commands' policy client, this session's identity alone,
// the state's load alone and a reading command over the same load (the dispatch floor).
//
// The same administrator reads the compliance of 300 devices (30 members of 10 devices each at
// the directory double, every device's receipt for the current version at the policy double):
// the command `business_compliance` beside the same run's 31 lookups under the account's
// directory layer, the receipt list and `build_compliance_report` called directly. Target: at
// most 1.3 times.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "bench_command_invoke.hpp"
#include "bench_org_members.hpp"
#include "vantrel/api/account/key_platform.hpp"
#include "vantrel/api/account/key_store.hpp"
#include "vantrel/api/app/app_session.hpp"
#include "vantrel/api/business/distribute.hpp"
#include "vantrel/api/business/org_compliance.hpp"
#include "vantrel/api/business/org_creation.hpp"
#include "vantrel/api/business/org_enrolment.hpp"
#include "vantrel/api/records/state_accessors.hpp"
#include "vantrel/api/session/policy/start.hpp"
#include "vantrel/api/session/session_access.hpp"
#include "vantrel/crypto/org/compliance_report.hpp"
#include "vantrel/crypto/org/policy_access.hpp"
#include "vantrel/crypto/org/policy_apply.hpp"
#include "vantrel/crypto/org/policy_validation.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/net/account_directory.hpp"
#include "vantrel/platform/org_admin_keys.hpp"
#include "vantrel/shell/business/policy_commands.hpp"
#include "vantrel/shell/ipc/states.hpp"
#include "vantrel/shell/session/session_cell.hpp"
#include "vantrel/shell/shell/endpoints.hpp"
#include "vantrel/shell/startup/program.hpp"
#include "vantrel/testing/directory_double.hpp"
#include "vantrel/testing/key_accounts.hpp"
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

// ---- compliance

constexpr std::size_t kMembers = 30;
constexpr std::size_t kDevicesEach = 10;

// The publisher's organisation given 30 joined members of 10 devices each, listed at a directory
// double that the session reaches through the account's directory layer (its pins kept by the
// engine's store jobs, as a running session's are); every device's receipt for the current
// version posted to the policy double, which knows the organisation's access value.
struct Compliance {
  explicit Compliance(Publisher& p) : p(p) {
    auto& record = std::get<proto::AdminState>(p.state.org.value()).org;
    check(bench::seat_listed_members(users, directory, record, kMembers, kDevicesEach,
                                     "example.com", shell::unix_now_secs(), 1));
    check(world()
              .run(api::records::save_business_state(api::session_engine(*p.session), p.state))
              .has_value());

    // The receipts are stamped with the double's clock and judged at the wall time.
    p.service.shared_clock()->set_unix_secs(shell::unix_now_secs());
    auto keys = platform::admin_device_keys(p.state, *p.keys).value();
    const crypto::Key32 access =
        crypto::policy_access_key(keys.org.shared_key.view(), record.org_id);
    net::PolicyCredential credential;
    std::copy(access.view().begin(), access.view().end(), credential.policy_access.begin());
    testing::PolicyAccess registered{};
    std::copy(access.view().begin(), access.view().end(), registered.begin());
    p.service.add_org(record.org_id, registered);
    for (const auto& who : users) {
      for (std::size_t i = 0; i < kDevicesEach; ++i) {
        const proto::DeviceId id = who.id(i);
        auto receipt = crypto::write_policy_receipt(who.devices[i].identity, record.org_id,
                                                    record.policy.version, id);
        check(receipt.has_value());
        credential.identity = std::make_shared<const crypto::IdentityKey>(who.devices[i].identity);
        credential.device_id = id;
        check(world()
                  .run(net::send_policy_receipt(
                      *p.client, record.org_id,
                      proto::PolicyReceiptUpload{record.policy.version, receipt->signature},
                      credential))
                  .has_value());
      }
    }

    net::DirectoryClientOptions options;
    options.deployment = nullptr;
    layer = std::make_shared<net::AccountDirectory>();
    layer->client = std::make_shared<net::DirectoryClientSlot>(
        net::directory_client_with(directory.base_url(), directory.shared_clock(), options)
            .value());
    std::weak_ptr<mail::DeliveryEngine> weak = api::session_engine(*p.session);
    layer->store_job = [weak](net::StoreStep step) -> rt::awaitable<api::KindResult<void>> {
      const mail::EngineHandle held = weak.lock();
      if (!held) co_return std::unexpected(proto::ErrorKind::NotInitialized);
      // Named before the await: g++ 12 destroys a temporary lambda inside a co_await twice.
      auto body = [step = std::move(step)](mail::MailState&, store::Store& store,
                                           const mail::StoreJobEnv&)
          -> std::expected<api::KindResult<void>, mail::DeliveryError> { return step(store); };
      auto done = co_await mail::engine_job(held, std::move(body));
      if (!done) co_return std::unexpected(proto::ErrorKind::Internal);
      co_return std::move(*done);
    };
    p.session->directory = layer;
  }

  Publisher& p;
  testing::DirectoryDouble directory;
  std::vector<mail::testing::KeyAccount> users;
  std::shared_ptr<net::AccountDirectory> layer;
};

Compliance& compliance() {
  static Compliance* c = new Compliance(publisher());
  return *c;
}

void BM_ComplianceCommand(benchmark::State& state) {
  auto& c = compliance();
  for (auto _ : state) {
    const std::string reply = c.p.waiter.invoke(c.p.runtime, c.p.registry, c.p.states, nullptr,
                                                "business_compliance", "{}");
    if (reply.find("\"current\":" + std::to_string(kMembers * kDevicesEach) + ",") ==
        std::string::npos) {
      state.SkipWithError("the compliance read failed");
      return;
    }
  }
  state.counters["devices"] = static_cast<double>(kMembers * kDevicesEach);
}
BENCHMARK(BM_ComplianceCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same people looked up one by one under the same layer, the receipt list read with the
// same client and the one judge run over them.
void BM_ComplianceBare(benchmark::State& state) {
  auto& c = compliance();
  const auto& record = std::get<proto::AdminState>(c.p.state.org.value()).org;
  for (auto _ : state) {
    std::vector<crypto::ComplianceMember> members;
    for (api::business::CompliancePerson& person : api::business::compliance_people(record)) {
      crypto::ComplianceMember member{std::move(person.user_id), std::move(person.address), {}};
      auto found = world().run(
          net::account_lookup_user(c.layer, proto::parse_user_address(member.user_id).value()));
      if (found) {
        for (const proto::DeviceListEntry& d : found->answer.device_list.devices)
          member.devices.push_back({d.kind, d.platform, d.device_id, d.identity_key});
      }
      members.push_back(std::move(member));
    }
    auto receipts = world().run(
        api::business::policy_receipts(c.p.state, *c.p.keys, *c.p.client, shell::unix_now_secs()));
    check(receipts.has_value());
    const crypto::ComplianceReport report =
        crypto::build_compliance_report({record.org_id,
                                         record.policy.version,
                                         &record.policy.document,
                                         {},
                                         members,
                                         receipts->entries,
                                         shell::unix_now_secs()});
    if (report.summary.current != kMembers * kDevicesEach) {
      state.SkipWithError("the bare read judged other statuses");
      return;
    }
    benchmark::DoNotOptimize(report);
  }
}
BENCHMARK(BM_ComplianceBare)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vantrel

BENCHMARK_MAIN();
