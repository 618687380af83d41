// The price list through the billing client (readiness table, headers, the reply's checks and
// decode) against a bare HTTP GET of the same body from the same double plus its decode, in the
// same run: the client's own cost over the round trip it cannot avoid.

#include <benchmark/benchmark.h>

#include "vantrel/net/billing/billing_calls.hpp"
#include "vantrel/net/http.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/testing/billing_double.hpp"

namespace {

using namespace vantrel;

// A full regional list: 16 entries with every optional price set.
proto::PlanPriceList full_list() {
  std::vector<proto::PlanPriceEntry> entries;
  for (std::uint32_t i = 0; i < proto::kPlanPricesMax; ++i) {
    proto::PlanPriceEntry e;
    e.head.tier = static_cast<proto::PlanTier>(i % 7);
    e.head.monthly_cents = 300 + i;
    e.head.yearly_monthly_cents = 250 + i;
    e.head.min_seats = 1;
    e.head.max_users = 6 + i;
    e.currency = proto::Currency::Eur;
    e.monthly_minor = 300 + i;
    e.yearly_minor = 3000 + i;
    e.tax_inclusive = true;
    entries.push_back(e);
  }
  return proto::PlanPriceList::from(std::move(entries)).value();
}

struct PriceService {
  testing::BillingDouble billing;
  rt::Runtime runtime{rt::workers(2)};
  PriceService() { billing.set_regional_prices(full_list()); }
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
