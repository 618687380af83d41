#include "vantrel/api/account/plan_billing.hpp"

#include <span>
#include <utility>

#include "vantrel/api/account/account_options.hpp"
#include "vantrel/api/account/key_store.hpp"
#include "vantrel/api/business/sponsor_billing.hpp"
#include "vantrel/api/records/state_accessors.hpp"
#include "vantrel/api/session/errors.hpp"
#include "vantrel/api/session/session.hpp"
#include "vantrel/api/session/session_access.hpp"
#include "vantrel/crypto/base/random.hpp"
#include "vantrel/net/billing/billing_calls.hpp"
#include "vantrel/proto/deployment/deployment_install.hpp"
#include "vantrel/proto/text/url.hpp"

namespace vantrel::api {
namespace {

using proto::ErrorKind;

template <class T>
KindResult<T> failed(ErrorKind kind) {
  return KindResult<T>(std::unexpect, kind);
}

constexpr std::string_view kConsentPath = "/v1/checkout/consent";

std::vector<ipc::PlanPriceView> price_views(const std::vector<net::PlanPrice>& prices) {
  std::vector<ipc::PlanPriceView> views;
  views.reserve(prices.size());
  for (const auto& price : prices) views.push_back(ipc::plan_price_view(price));
  return views;
}

// What else covers the account's plan: a family it joined (the family pays for its members).
rt::awaitable<std::optional<std::string>> covered_by(mail::EngineHandle engine) {
  auto family = co_await records::load_family_state(engine);
  if (family && *family && std::holds_alternative<proto::Member>(**family))
    co_return std::string("family");
  co_return std::nullopt;
}

rt::awaitable<ipc::PlanView> plan_view_of(mail::EngineHandle engine, const proto::PlanState& plan,
                                          std::uint64_t now) {
  auto covered = co_await covered_by(engine);
  co_return ipc::plan_view(plan.has_account, plan.status, now, std::move(covered));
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

mail::EngineHandle engine_of(const AppSessionHandle& app) {
  if (!app || !app->session) return nullptr;
  return session_engine(*app->session);
}

bool personal(std::string_view kind) { return kind == "personal" || kind == "plan"; }
bool known_kind(std::string_view kind) {
  return personal(kind) || kind == "family" || kind == "organization";
}

crypto::Key32 key_of(std::span<const std::uint8_t, 32> bytes) { return crypto::Key32(bytes); }

// The payer of the family or organisation kinds.
rt::awaitable<KindResult<crypto::Key32>> other_payer(const AppSessionHandle& app,
                                                     std::string_view kind) {
  using R = KindResult<crypto::Key32>;
  if (!app || !app->session) co_return R(std::unexpect, ErrorKind::NotInitialized);
  const mail::EngineHandle engine = session_engine(*app->session);
  if (kind == "family") {
    auto family = co_await records::load_family_state(engine);
    if (!family) co_return R(std::unexpect, family.error());
    const auto* organizer = *family ? std::get_if<proto::Organizer>(&**family) : nullptr;
    if (organizer == nullptr) co_return R(std::unexpect, ErrorKind::NotFound);
    co_return key_of(organizer->family_id);
  }
  if (kind == "organization") {
    auto business = co_await records::load_business_state(engine);
    if (!business) co_return R(std::unexpect, business.error());
    if (!*business || !(*business)->org) co_return R(std::unexpect, ErrorKind::NotFound);
    if (!std::holds_alternative<proto::AdminState>(*(*business)->org))
      co_return R(std::unexpect, ErrorKind::NotAdmin);
    auto store = session_account_key_store(app->session.get(), software_org_keys_allowed());
    if (!store) co_return R(std::unexpect, store.error());
    co_return business::sponsorship_key_of(**business, **store);
  }
  co_return R(std::unexpect, ErrorKind::InvalidSetting);
}

// The plan record's billing secret under `plan_lock`, drawn when it has none. The checkout
// saves the record only when it drew one; the payer of the kind calls saves it either way, and a
// failed draw then answers crypto_failed after the save.
enum class SaveWhen : std::uint8_t { Drawn, Always };
rt::awaitable<KindResult<crypto::Key32>> held_billing_secret(mail::EngineHandle engine,
                                                             PlanLockMutex& plan_lock,
                                                             SaveWhen when) {
  using R = KindResult<crypto::Key32>;
  if (!engine) co_return R(std::unexpect, ErrorKind::NotInitialized);
  auto held = co_await plan_lock.lock();
  auto plan = co_await records::load_plan_state(engine);
  if (!plan) co_return R(std::unexpect, plan.error());
  bool drawn = false;
  bool draw_failed = false;
  if (!plan->billing_secret) {
    if (auto fresh = crypto::random_key32()) {
      plan->billing_secret = proto::PlanSecret(fresh->view());
      drawn = true;
    } else {
      draw_failed = true;
    }
  }
  if (draw_failed && when == SaveWhen::Drawn) co_return R(std::unexpect, ErrorKind::CryptoFailed);
  if (drawn || when == SaveWhen::Always) {
    auto saved = co_await records::save_plan_state(engine, *plan);
    if (!saved) co_return R(std::unexpect, saved.error());
  }
  if (draw_failed) co_return R(std::unexpect, ErrorKind::CryptoFailed);
  co_return key_of(plan->billing_secret->bytes);
}

}  // namespace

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

rt::awaitable<KindResult<std::vector<ipc::PlanPriceView>>> plan_prices(
    std::optional<net::BillingClient> client, std::optional<std::string> region) {
  using V = std::vector<ipc::PlanPriceView>;
  if (!client) co_return failed<V>(ErrorKind::ServerUnreachable);
  auto prices = co_await net::plan_prices_call(std::move(*client), std::move(region));
  if (!prices) co_return failed<V>(service_error_code(prices.error()));
  co_return price_views(*prices);
}

rt::awaitable<KindResult<ipc::PlanScreenView>> plan_screen(mail::EngineHandle engine,
                                                           std::optional<net::BillingClient> client,
                                                           std::optional<std::string> region,
                                                           std::uint64_t now) {
  using V = ipc::PlanScreenView;
  if (!engine) co_return failed<V>(ErrorKind::NotInitialized);
  auto plan = co_await records::load_plan_state(engine);
  if (!plan) co_return failed<V>(plan.error());
  V view;
  view.checkout_mode = checkout_mode();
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
  view.plan = co_await plan_view_of(engine, *plan, now);
  co_return view;
}

rt::awaitable<KindResult<crypto::Key32>> plan_billing_secret(mail::EngineHandle engine,
                                                             PlanLockMutex& plan_lock) {
  co_return co_await held_billing_secret(std::move(engine), plan_lock, SaveWhen::Drawn);
}

rt::awaitable<KindResult<proto::CheckoutSession>> plan_checkout(
    mail::EngineHandle engine, PlanLockMutex& plan_lock, std::optional<net::BillingClient> client,
    std::string_view tier, std::string_view interval, std::optional<std::uint32_t> seats,
    std::optional<std::string> region) {
  using V = proto::CheckoutSession;
  if (!engine) co_return failed<V>(ErrorKind::NotInitialized);
  auto chosen_tier = tier_from_text(tier);
  auto chosen_interval = interval_from_text(interval);
  if (!chosen_tier || !chosen_interval) co_return failed<V>(ErrorKind::InvalidSetting);
  if (!client) co_return failed<V>(ErrorKind::ServerUnreachable);
  auto secret = co_await plan_billing_secret(engine, plan_lock);
  if (!secret) co_return failed<V>(secret.error());
  proto::CheckoutRequest request{*chosen_tier, *chosen_interval, seats.value_or(1)};
  auto session = co_await net::checkout_session(
      std::move(*client), net::BillingAuth::bearer(*secret), request, std::move(region));
  if (!session) co_return failed<V>(service_error_code(session.error()));
  co_return std::move(*session);
}

rt::awaitable<KindResult<ipc::PlanView>> plan_call(mail::EngineHandle engine,
                                                   PlanLockMutex& plan_lock,
                                                   std::optional<net::BillingClient> client,
                                                   PlanCall which, std::uint64_t now) {
  using V = ipc::PlanView;
  if (!engine) co_return failed<V>(ErrorKind::NotInitialized);
  if (!client) co_return failed<V>(ErrorKind::ServerUnreachable);
  auto held = co_await plan_lock.lock();
  auto plan = co_await records::load_plan_state(engine);
  if (!plan) co_return failed<V>(plan.error());
  if (!plan->billing_secret) {
    if (which == PlanCall::Refresh) co_return co_await plan_view_of(engine, *plan, now);
    co_return failed<V>(ErrorKind::NotFound);
  }
  const auto auth = net::BillingAuth::bearer(key_of(plan->billing_secret->bytes));
  std::expected<proto::SubscriptionStatus, net::BillingError> status;
  if (which == PlanCall::Cancel) {
    status = co_await net::cancel_call(std::move(*client), auth);
  } else if (which == PlanCall::Refund) {
    status = co_await net::refund_call(std::move(*client), auth);
  } else {
    status = co_await net::subscription_call(std::move(*client), auth);
  }
  if (!status) co_return failed<V>(service_error_code(status.error()));
  plan->status = *status;
  plan->has_account = true;
  auto saved = co_await records::save_plan_state(engine, *plan);
  if (!saved) co_return failed<V>(saved.error());
  co_return co_await plan_view_of(engine, *plan, now);
}

rt::awaitable<KindResult<crypto::Key32>> billing_payer(const AppSessionHandle& app,
                                                       PlanLockMutex& plan_lock,
                                                       std::string_view kind) {
  if (!personal(kind)) co_return co_await other_payer(app, kind);
  co_return co_await held_billing_secret(engine_of(app), plan_lock, SaveWhen::Always);
}

rt::awaitable<KindResult<ipc::PlanStatusView>> billing_kind_call(
    const AppSessionHandle& app, PlanLockMutex& plan_lock, std::optional<net::BillingClient> client,
    KindCall which, std::string_view kind) {
  using V = ipc::PlanStatusView;
  if (!known_kind(kind)) co_return failed<V>(ErrorKind::InvalidSetting);
  if (!client) co_return failed<V>(ErrorKind::ServerUnreachable);
  auto payer = co_await billing_payer(app, plan_lock, kind);
  if (!payer) co_return failed<V>(payer.error());
  const auto auth = net::BillingAuth::bearer(*payer);
  auto status = which == KindCall::Cancel ? co_await net::cancel_call(std::move(*client), auth)
                                          : co_await net::refund_call(std::move(*client), auth);
  if (!status) co_return failed<V>(service_error_code(status.error()));
  const std::uint32_t users = kind == "family"         ? ipc::kFamilyMaxUsers
                              : kind == "organization" ? status->max_users
                                                       : 1;
  co_return ipc::plan_status_view(*status, users);
}

rt::awaitable<KindResult<ipc::RenewalView>> billing_renewal(
    const AppSessionHandle& app, PlanLockMutex& plan_lock,
    std::optional<net::BillingClient> client) {
  using V = ipc::RenewalView;
  if (!client) co_return failed<V>(ErrorKind::ServerUnreachable);
  auto payer = co_await billing_payer(app, plan_lock, "plan");
  if (!payer) co_return failed<V>(payer.error());
  auto renewal = co_await net::renewal_call(std::move(*client), net::BillingAuth::bearer(*payer));
  if (!renewal) co_return failed<V>(service_error_code(renewal.error()));
  co_return ipc::renewal_view(*renewal);
}

rt::awaitable<KindResult<void>> billing_consent_send(const AppSessionHandle& app,
                                                     PlanLockMutex& plan_lock,
                                                     std::optional<net::BillingClient> client,
                                                     const proto::CheckoutConsent& consent) {
  using V = KindResult<void>;
  if (!client) co_return V(std::unexpect, ErrorKind::ServerUnreachable);
  auto payer = co_await billing_payer(app, plan_lock, consent.kind);
  if (!payer) co_return V(std::unexpect, payer.error());
  auto body = proto::encode_consent_request(proto::ConsentRequest{
      consent.terms_version, consent.immediate_start, consent.withdrawal_ack});
  if (!body) co_return V(std::unexpect, ErrorKind::ServerRejected);
  auto sent =
      co_await net::billing_post(std::move(*client), std::string(kConsentPath), std::move(*body),
                                 net::BillingAuthKind::Bearer, std::move(*payer));
  if (!sent) co_return V(std::unexpect, service_error_code(sent.error()));
  co_return V();
}

rt::awaitable<KindResult<std::string>> billing_portal_address(
    const AppSessionHandle& app, PlanLockMutex& plan_lock, std::optional<net::BillingClient> client,
    std::string_view kind, const std::optional<std::string>& base) {
  using V = std::string;
  if (!known_kind(kind)) co_return failed<V>(ErrorKind::InvalidSetting);
  if (!base) co_return failed<V>(ErrorKind::PortalUnavailable);
  if (!client) co_return failed<V>(ErrorKind::ServerUnreachable);
  auto payer = co_await billing_payer(app, plan_lock, kind);
  if (!payer) co_return failed<V>(payer.error());
  proto::PortalLinkRequest request{std::string(kind)};
  auto link = co_await net::portal_link_call(std::move(*client), net::BillingAuth::bearer(*payer),
                                             std::move(request));
  if (!link) co_return failed<V>(service_error_code(link.error()));
  auto address = proto::portal_sign_in_url(*base, link->code.view());
  if (!address) co_return failed<V>(ErrorKind::VerificationFailed);
  co_return std::move(*address);
}

}  // namespace vantrel::api
