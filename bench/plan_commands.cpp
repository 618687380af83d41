// The plan screen through the dispatcher (the session frame, the stored plan state, the price
// list from the billing double on 127.0.0.1 with every price set, the views and the reply's
// JSON) beside the same run's bare price call plus the offers' views (target: at most 1.3x).
// The other figure of the area, the sponsored seats' list of 1,024 beside decoding its body
// alone, is bench-sponsor-seats.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench_command_world.hpp"
#include "bench_plan_prices.hpp"
#include "vantrel/ipc/billing/plans.hpp"
#include "vantrel/net/billing/billing_calls.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/shell/billing/plan_commands.hpp"
#include "vantrel/shell/shell/endpoints.hpp"

namespace {

using namespace vantrel;

struct PlanWorld : bench::CommandWorld {
  PlanWorld() : CommandWorld("bpc") {
    billing.set_regional_prices(bench::full_price_list());
    states->add(std::make_shared<shell::PlanLock>());
    shell::add_plan_commands(commands);
    unlock();
  }
};

PlanWorld& world() {
  static PlanWorld* w = new PlanWorld();
  return *w;
}

void BM_PlanScreen(benchmark::State& state) {
  PlanWorld& w = world();
  for (auto _ : state) {
    const std::string reply = w.call("plan_screen", R"({"region":"de"})");
    if (reply.find(R"("offers":[)") == std::string::npos) {
      state.SkipWithError("no offers");
      break;
    }
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_PlanScreen)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The floor: the price call the screen makes, and its offers' views.
void BM_PlanPricesAndViews(benchmark::State& state) {
  PlanWorld& w = world();
  for (auto _ : state) {
    auto client = shell::billing_client();
    if (!client) {
      state.SkipWithError("client");
      break;
    }
    auto prices = rt::block_on(w.runtime.handle(),
                               net::plan_prices_call(std::move(*client), std::string("de")));
    if (!prices || prices->size() != proto::kPlanPricesMax) {
      state.SkipWithError("price call failed");
      break;
    }
    std::vector<ipc::PlanPriceView> views;
    views.reserve(prices->size());
    for (const auto& p : *prices) views.push_back(ipc::plan_price_view(p));
    benchmark::DoNotOptimize(views);
  }
}
BENCHMARK(BM_PlanPricesAndViews)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
