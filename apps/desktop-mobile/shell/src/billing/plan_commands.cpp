#include "vantrel/shell/billing/plan_commands.hpp"

#include <optional>
#include <string>
#include <vector>

#include "billing_common.hpp"
#include "vantrel/api/family/family_record.hpp"
#include "vantrel/api/records/state_accessors.hpp"
#include "vantrel/api/session/errors.hpp"
#include "vantrel/api/session/session.hpp"
#include "vantrel/api/session/session_access.hpp"
#include "vantrel/crypto/base/random.hpp"
#include "vantrel/ipc/billing/plans.hpp"
#include "vantrel/net/billing/billing_calls.hpp"
#include "vantrel/proto/deployment/deployment_install.hpp"
#include "vantrel/proto/text/url.hpp"
#include "vantrel/shell/ipc/glue.hpp"
#include "vantrel/shell/session/on_slot.hpp"
#include "vantrel/shell/shell/endpoints.hpp"

namespace vantrel::shell {

namespace billing {

std::optional<proto::BillingInterval> interval_from_text(std::string_view text) {
  const auto names = proto::billing_interval_names();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == text) return static_cast<proto::BillingInterval>(i);
  }
  return std::nullopt;
}

std::optional<proto::PlanTier> tier_from_text(std::string_view text) {
  const auto names = proto::plan_tier_names();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == text) return static_cast<proto::PlanTier>(i);
  }
  return std::nullopt;
}

UiResult<ipc::CheckoutOpened> open_checkout(const PlanLock& plan, std::string_view kind,
                                            const proto::CheckoutSession& session) {
  if (!plan.open_checkout) return ipc::checkout_opened(session, false, false);
  return plan.open_checkout(kind, session);
}

}  // namespace billing

namespace {

using billing::ui_fail;
using billing::UiResult;
using proto::ErrorKind;
using Prices = UiResult<std::vector<ipc::PlanPriceView>>;

std::vector<ipc::PlanPriceView> price_views(const std::vector<net::PlanPrice>& prices) {
  std::vector<ipc::PlanPriceView> views;
  views.reserve(prices.size());
  for (const auto& price : prices) views.push_back(ipc::plan_price_view(price));
  return views;
}

rt::awaitable<Prices> plan_prices_body(std::optional<std::string> region) {
  auto client = billing_client();
  if (!client) co_return ui_fail<std::vector<ipc::PlanPriceView>>(ErrorKind::ServerUnreachable);
  auto prices = co_await net::plan_prices_call(std::move(*client), std::move(region));
  if (!prices) {
    co_return ui_fail<std::vector<ipc::PlanPriceView>>(api::service_error_code(prices.error()));
  }
  co_return price_views(*prices);
}

mail::EngineHandle plan_engine(api::SessionSlot& slot) {
  api::AppSessionHandle app = api::slot_current(slot);
  if (!app || !app->session) return nullptr;
  return api::session_engine(*app->session);
}

// What else covers the account's plan: a family it joined (the family pays for its members).
rt::awaitable<std::optional<std::string>> covered_by(mail::EngineHandle engine) {
  auto family = co_await api::records::load_family_state(engine);
  if (family && *family && std::holds_alternative<proto::Member>(**family))
    co_return std::string("family");
  co_return std::nullopt;
}

rt::awaitable<ipc::PlanView> plan_view_of(mail::EngineHandle engine, const proto::PlanState& plan) {
  auto covered = co_await covered_by(engine);
  co_return ipc::plan_view(plan.has_account, plan.status, unix_now_secs(), std::move(covered));
}

// The development checkout: the billing service on this machine's loopback.
bool development_checkout(const net::BillingClient& client) {
  auto url = proto::Url::parse(client.base_url);
  if (!url) return false;
  const std::string_view host = url->host_text();
  if (host == "localhost" || host == "::1") return true;
  return url->host_kind() == proto::UrlHostKind::Ipv4 && host.starts_with("127.");
}

std::string checkout_mode() {
  const config::Deployment* deployment = config::installed_deployment();
  const config::CheckoutMode mode = deployment != nullptr && deployment->portal
                                        ? deployment->portal->checkout
                                        : config::CheckoutMode::Portal;
  return std::string(config::checkout_mode_name(mode));
}

rt::awaitable<UiResult<ipc::PlanScreenView>> plan_screen_body(api::SessionSlot& slot,
                                                              std::optional<std::string> region) {
  using V = ipc::PlanScreenView;
  auto engine = plan_engine(slot);
  if (!engine) co_return ui_fail<V>(ErrorKind::NotInitialized);
  auto plan = co_await api::records::load_plan_state(engine);
  if (!plan) co_return ui_fail<V>(plan.error());
  V view;
  view.checkout_mode = checkout_mode();
  auto client = billing_client();
  if (client) {
    view.dev_checkout = development_checkout(*client);
    auto prices = co_await net::plan_prices_call(std::move(*client), std::move(region));
    if (prices) {
      view.offers = price_views(*prices);
    } else {
      view.offline = prices.error().kind == net::BillingError::Kind::Unreachable;
    }
  } else {
    view.offline = true;
  }
  view.plan = co_await plan_view_of(engine, *plan);
  co_return view;
}

// The personal plan's checkout: the plan billing secret drawn and saved first when the record
// has none, then presented as Bearer.
rt::awaitable<UiResult<ipc::CheckoutOpened>> plan_checkout_body(api::SessionSlot& slot,
                                                                PlanLock* lock, std::string tier,
                                                                std::string interval,
                                                                std::optional<std::uint32_t> seats,
                                                                std::optional<std::string> region) {
  using V = ipc::CheckoutOpened;
  auto engine = plan_engine(slot);
  if (!engine) co_return ui_fail<V>(ErrorKind::NotInitialized);
  auto chosen_tier = billing::tier_from_text(tier);
  auto chosen_interval = billing::interval_from_text(interval);
  if (!chosen_tier || !chosen_interval) co_return ui_fail<V>(ErrorKind::InvalidSetting);
  auto client = billing_client();
  if (!client) co_return ui_fail<V>(ErrorKind::ServerUnreachable);
  crypto::Key32 secret;
  {
    auto held = co_await lock->lock.lock();
    auto plan = co_await api::records::load_plan_state(engine);
    if (!plan) co_return ui_fail<V>(plan.error());
    if (!plan->billing_secret) {
      auto fresh = crypto::random_key32();
      if (!fresh) co_return ui_fail<V>(ErrorKind::CryptoFailed);
      plan->billing_secret = proto::PlanSecret(fresh->view());
      auto saved = co_await api::records::save_plan_state(engine, *plan);
      if (!saved) co_return ui_fail<V>(saved.error());
    }
    secret = crypto::Key32(std::span<const std::uint8_t, 32>(plan->billing_secret->bytes));
  }
  proto::CheckoutRequest request{*chosen_tier, *chosen_interval, seats.value_or(1)};
  auto session = co_await net::checkout_session(
      std::move(*client), net::BillingAuth::bearer(secret), request, std::move(region));
  if (!session) co_return ui_fail<V>(api::service_error_code(session.error()));
  co_return billing::open_checkout(*lock, "plan", *session);
}

enum class PlanCall : std::uint8_t { Cancel, Refund, Refresh };

// Cancel, refund or refresh the personal plan as its billing secret; the status the service
// answers is kept in the plan record. Without a secret there is no plan at the service: the
// refresh answers the stored view, cancel and refund not_found.
rt::awaitable<UiResult<ipc::PlanView>> plan_call_body(api::SessionSlot& slot, PlanLock* lock,
                                                      PlanCall which) {
  using V = ipc::PlanView;
  auto engine = plan_engine(slot);
  if (!engine) co_return ui_fail<V>(ErrorKind::NotInitialized);
  auto client = billing_client();
  if (!client) co_return ui_fail<V>(ErrorKind::ServerUnreachable);
  auto held = co_await lock->lock.lock();
  auto plan = co_await api::records::load_plan_state(engine);
  if (!plan) co_return ui_fail<V>(plan.error());
  if (!plan->billing_secret) {
    if (which == PlanCall::Refresh) co_return co_await plan_view_of(engine, *plan);
    co_return ui_fail<V>(ErrorKind::NotFound);
  }
  const auto auth = net::BillingAuth::bearer(
      crypto::Key32(std::span<const std::uint8_t, 32>(plan->billing_secret->bytes)));
  std::expected<proto::SubscriptionStatus, net::BillingError> status;
  if (which == PlanCall::Cancel) {
    status = co_await net::cancel_call(std::move(*client), auth);
  } else if (which == PlanCall::Refund) {
    status = co_await net::refund_call(std::move(*client), auth);
  } else {
    status = co_await net::subscription_call(std::move(*client), auth);
  }
  if (!status) co_return ui_fail<V>(api::service_error_code(status.error()));
  plan->status = *status;
  plan->has_account = true;
  auto saved = co_await api::records::save_plan_state(engine, *plan);
  if (!saved) co_return ui_fail<V>(saved.error());
  co_return co_await plan_view_of(engine, *plan);
}

void add_plan_call(CommandRegistry& registry, std::string_view name, PlanCall which) {
  registry.add(
      std::string(name),
      async_command(state<Slot>("s"), state<PlanLock>("p"), [which](const Slot& s, PlanLock& p) {
        PlanLock* lock = &p;
        return on_session_slot(
            s, [lock, which](api::SessionSlot& slot) { return plan_call_body(slot, lock, which); });
      }));
}

}  // namespace

void add_plan_commands(CommandRegistry& registry) {
  registry.add("plan_prices",
               async_command(opt_arg<std::string>("region"), [](std::optional<std::string> region) {
                 return plan_prices_body(std::move(region));
               }));
  registry.add("plan_screen", async_command(state<Slot>("s"), opt_arg<std::string>("region"),
                                            [](const Slot& s, std::optional<std::string> region) {
                                              return on_session_slot(s, plan_screen_body,
                                                                     std::move(region));
                                            }));
  registry.add(
      "plan_checkout",
      async_command(state<Slot>("s"), state<PlanLock>("p"), arg<std::string>("plan"),
                    arg<std::string>("interval"), opt_arg<std::uint32_t>("seats"),
                    opt_arg<std::string>("region"),
                    [](const Slot& s, PlanLock& p, std::string tier, std::string interval,
                       std::optional<std::uint32_t> seats, std::optional<std::string> region) {
                      PlanLock* lock = &p;
                      return on_session_slot(
                          s,
                          [lock](api::SessionSlot& slot, std::string t, std::string i,
                                 std::optional<std::uint32_t> n, std::optional<std::string> r) {
                            return plan_checkout_body(slot, lock, std::move(t), std::move(i), n,
                                                      std::move(r));
                          },
                          std::move(tier), std::move(interval), seats, std::move(region));
                    }));
  add_plan_call(registry, "plan_cancel", PlanCall::Cancel);
  add_plan_call(registry, "plan_refund", PlanCall::Refund);
  add_plan_call(registry, "plan_refresh", PlanCall::Refresh);
}

}  // namespace vantrel::shell
