// The price list through the billing client (readiness table, headers, the reply's checks and
// decode) against a bare HTTP GET of the same body from the same double plus its decode, in the
// same run: the client's own cost over the round trip it cannot avoid.

#include <benchmark/benchmark.h>

#include "bench_plan_prices.hpp"
#include "vantrel/net/billing/billing_calls.hpp"
#include "vantrel/net/http.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/testing/billing_double.hpp"

namespace {

using namespace vantrel;

struct PriceService {
  testing::BillingDouble billing;
  rt::Runtime runtime{rt::workers(2)};
  PriceService() { billing.set_regional_prices(bench::full_price_list()); }
};

void BM_PlanPricesCall(benchmark::State& state) {
  PriceService s;
  auto client =
      net::billing_client_new(s.billing.base_url(), net::ServiceClientOptions{nullptr, {}, {}});
  if (!client) {
    state.SkipWithError("client");
    return;
  }
  for (auto _ : state) {
    auto prices =
        rt::block_on(s.runtime.handle(), net::plan_prices_call(*client, std::string("de")));
    if (!prices || prices->size() != proto::kPlanPricesMax) {
      state.SkipWithError("price call failed");
      break;
    }
    benchmark::DoNotOptimize(prices);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlanPricesCall)->UseRealTime();

void BM_BareGetAndDecode(benchmark::State& state) {
  PriceService s;
  auto http = net::HttpClient::create(net::HttpSettings{});
  if (!http) {
    state.SkipWithError("http client");
    return;
  }
  const std::string url = s.billing.base_url() + "/v1/plans/regional?region=DE";
  for (auto _ : state) {
    net::HttpRequest request;
    request.url = url;
    auto answer = rt::block_on(s.runtime.handle(), http->send(std::move(request)));
    if (!answer || answer->status != 200) {
      state.SkipWithError("get failed");
      break;
    }
    auto list = proto::decode_plans_reply(answer->body);
    if (!list) {
      state.SkipWithError("decode failed");
      break;
    }
    benchmark::DoNotOptimize(list);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareGetAndDecode)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
