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

#include <memory>
#include <string>

#include "bench_command_world.hpp"
#include "vantrel/api/business/business_status.hpp"
#include "vantrel/api/records/state_accessors.hpp"
#include "vantrel/crypto/org/business_state.hpp"
#include "vantrel/crypto/org/policy_validation.hpp"
#include "vantrel/shell/business/business_commands.hpp"
#include "vantrel/shell/shell/endpoints.hpp"

namespace {

using namespace vantrel;

constexpr std::size_t kMembers = 1000;

[[noreturn]] void fail(const char* what) { bench::world_fail(what); }

struct OrgWorld : bench::CommandWorld {
  OrgWorld() : CommandWorld("bbc") {
    billing.set_seat_limit(1'000'000);
    states->add(std::make_shared<shell::BusinessLock>());
    shell::add_business_commands(commands);
    engine = unlock();
    call("business_create", R"({"name":"Acme","domain":"acme.test"})");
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

  // The stored organisation of 1,000 members, as every run begins with it.
  void restore() {
    if (!rt::block_on(runtime.handle(), api::records::save_business_state(engine, base)))
      fail("the save");
  }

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
