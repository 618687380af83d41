#include "vantrel/shell/billing/plan_commands.hpp"

#include <optional>
#include <string>
#include <vector>

#include "vantrel/api/session/errors.hpp"
#include "vantrel/ipc/billing/plans.hpp"
#include "vantrel/net/billing/billing_calls.hpp"
#include "vantrel/shell/ipc/glue.hpp"
#include "vantrel/shell/shell/endpoints.hpp"

namespace vantrel::shell {
namespace {

using Prices = std::expected<std::vector<ipc::PlanPriceView>, ipc::UiError>;

rt::awaitable<Prices> plan_prices_body(std::optional<std::string> region) {
  auto client = billing_client();
  if (!client)
    co_return Prices(std::unexpect, ipc::UiError::from_kind(proto::ErrorKind::ServerUnreachable));
  auto prices = co_await net::plan_prices_call(std::move(*client), std::move(region));
  if (!prices) {
    co_return Prices(std::unexpect,
                     ipc::UiError::from_kind(api::service_error_code(prices.error())));
  }
  std::vector<ipc::PlanPriceView> views;
  views.reserve(prices->size());
  for (const auto& price : *prices) views.push_back(ipc::plan_price_view(price));
  co_return views;
}

}  // namespace

void add_plan_commands(CommandRegistry& registry) {
  registry.add("plan_prices",
               async_command(opt_arg<std::string>("region"), [](std::optional<std::string> region) {
                 return plan_prices_body(std::move(region));
               }));
}

}  // namespace vantrel::shell
