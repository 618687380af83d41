#include "vantrel/shell/billing/billing_kind_commands.hpp"

#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "billing_common.hpp"
#include "vantrel/api/account/account_options.hpp"
#include "vantrel/api/account/key_store.hpp"
#include "vantrel/api/business/sponsor_billing.hpp"
#include "vantrel/api/records/state_accessors.hpp"
#include "vantrel/api/session/errors.hpp"
#include "vantrel/api/session/session.hpp"
#include "vantrel/api/session/session_access.hpp"
#include "vantrel/crypto/base/random.hpp"
#include "vantrel/ipc/billing/plans.hpp"
#include "vantrel/net/billing/billing_calls.hpp"
#include "vantrel/proto/deployment/endpoint_resolution.hpp"
#include "vantrel/shell/ipc/glue.hpp"
#include "vantrel/shell/legal/legal.hpp"
#include "vantrel/shell/session/on_slot.hpp"
#include "vantrel/shell/shell/endpoints.hpp"

namespace vantrel::shell {
namespace {

using billing::ui_fail;
using billing::UiResult;
using proto::ErrorKind;
using Id = UiResult<crypto::Key32>;

constexpr std::string_view kBillingTarget = "vantrel::shell::billing";
constexpr std::string_view kConsentPath = "/v1/checkout/consent";

mail::EngineHandle engine_of(api::SessionSlot& slot) {
  api::AppSessionHandle app = api::slot_current(slot);
  if (!app || !app->session) return nullptr;
  return api::session_engine(*app->session);
}

bool personal(std::string_view kind) { return kind == "personal" || kind == "plan"; }

}  // namespace

rt::awaitable<Id> plan_refresh_step(api::SessionSlot& slot, std::string_view kind) {
  api::AppSessionHandle app = api::slot_current(slot);
  if (!app || !app->session) co_return ui_fail<crypto::Key32>(ErrorKind::NotInitialized);
  const mail::EngineHandle engine = api::session_engine(*app->session);
  if (kind == "family") {
    auto family = co_await api::records::load_family_state(engine);
    if (!family) co_return ui_fail<crypto::Key32>(family.error());
    const auto* organizer = *family ? std::get_if<proto::Organizer>(&**family) : nullptr;
    if (organizer == nullptr) co_return ui_fail<crypto::Key32>(ErrorKind::NotFound);
    co_return crypto::Key32(std::span<const std::uint8_t, 32>(organizer->family_id));
  }
  if (kind == "organization") {
    auto business = co_await api::records::load_business_state(engine);
    if (!business) co_return ui_fail<crypto::Key32>(business.error());
    if (!*business || !(*business)->org) co_return ui_fail<crypto::Key32>(ErrorKind::NotFound);
    if (!std::holds_alternative<proto::AdminState>(*(*business)->org))
      co_return ui_fail<crypto::Key32>(ErrorKind::NotAdmin);
    auto store =
        api::session_account_key_store(app->session.get(), api::software_org_keys_allowed());
    if (!store) co_return ui_fail<crypto::Key32>(store.error());
    auto key = api::business::sponsorship_key_of(**business, **store);
    if (!key) co_return ui_fail<crypto::Key32>(key.error());
    co_return std::move(*key);
  }
  co_return ui_fail<crypto::Key32>(ErrorKind::InvalidSetting);
}

rt::awaitable<Id> billing_id_for_kind(api::SessionSlot& slot, PlanLock& plan,
                                      std::string_view kind) {
  if (!personal(kind)) co_return co_await plan_refresh_step(slot, kind);
  const mail::EngineHandle engine = engine_of(slot);
  if (!engine) co_return ui_fail<crypto::Key32>(ErrorKind::NotInitialized);
  auto held = co_await plan.lock.lock();
  auto record = co_await api::records::load_plan_state(engine);
  if (!record) co_return ui_fail<crypto::Key32>(record.error());
  bool failed = false;
  if (!record->billing_secret) {
    auto fresh = crypto::random_key32();
    if (fresh) {
      record->billing_secret = proto::PlanSecret(fresh->view());
    } else {
      failed = true;
    }
  }
  auto saved = co_await api::records::save_plan_state(engine, *record);
  if (!saved) co_return ui_fail<crypto::Key32>(saved.error());
  if (failed) co_return ui_fail<crypto::Key32>(ErrorKind::CryptoFailed);
  co_return crypto::Key32(std::span<const std::uint8_t, 32>(record->billing_secret->bytes));
}

namespace {

enum class KindCall : std::uint8_t { Cancel, Refund };

// Cancel or refund the subscription of the kind's payer: its status view (a family shows 6
// users, an organisation the service's count, a personal plan 1).
rt::awaitable<UiResult<ipc::PlanStatusView>> kind_call_body(api::SessionSlot& slot, PlanLock* plan,
                                                            KindCall which, std::string kind) {
  using V = ipc::PlanStatusView;
  if (!personal(kind) && kind != "family" && kind != "organization")
    co_return ui_fail<V>(ErrorKind::InvalidSetting);
  auto client = billing_client();
  if (!client) co_return ui_fail<V>(ErrorKind::ServerUnreachable);
  auto payer = co_await billing_id_for_kind(slot, *plan, kind);
  if (!payer) co_return UiResult<V>(std::unexpect, std::move(payer.error()));
  const auto auth = net::BillingAuth::bearer(*payer);
  auto status = which == KindCall::Cancel ? co_await net::cancel_call(std::move(*client), auth)
                                          : co_await net::refund_call(std::move(*client), auth);
  if (!status) co_return ui_fail<V>(api::service_error_code(status.error()));
  const std::uint32_t users = kind == "family" ? 6 : kind == "organization" ? status->max_users : 1;
  co_return ipc::plan_status_view(*status, users);
}

rt::awaitable<UiResult<ipc::RenewalView>> renewal_body(api::SessionSlot& slot, PlanLock* plan) {
  using V = ipc::RenewalView;
  auto client = billing_client();
  if (!client) co_return ui_fail<V>(ErrorKind::ServerUnreachable);
  auto payer = co_await billing_id_for_kind(slot, *plan, "plan");
  if (!payer) co_return UiResult<V>(std::unexpect, std::move(payer.error()));
  auto renewal = co_await net::renewal_call(std::move(*client), net::BillingAuth::bearer(*payer));
  if (!renewal) co_return ui_fail<V>(api::service_error_code(renewal.error()));
  co_return ipc::renewal_view(*renewal);
}

// The purchase consent for `kind` ("plan", "family" or "organization", else invalid_setting
// with nothing sent; a record the settings refuse, such as one acknowledgement without the
// other, invalid_settings with nothing sent): POST "/v1/checkout/consent" as that kind's payer with
// the documents' date and the two acknowledgements, then the consent recorded in the legal settings
// at the session's clock. A refusal records nothing.
rt::awaitable<UiResult<void>> consent_body(api::SessionSlot& slot, PlanLock* plan, std::string kind,
                                           bool immediate_start, bool withdrawal_ack) {
  using V = UiResult<void>;
  if (kind != "plan" && kind != "family" && kind != "organization")
    co_return V(std::unexpect, ipc::UiError::from_kind(ErrorKind::InvalidSetting));
  api::AppSessionHandle app = api::slot_current(slot);
  if (!app || !app->session || !app->settings)
    co_return V(std::unexpect, ipc::UiError::from_kind(ErrorKind::NotInitialized));
  // The record the settings will take, checked before anything is sent (the immediate start and
  // the withdrawal acknowledgement go together): the service never holds a consent the account
  // could not record.
  proto::CheckoutConsent consent{kind, std::string(kLegalDocumentsDate), immediate_start,
                                 withdrawal_ack, api::session_now_secs(*app->session)};
  proto::AppSettings probe = app->settings->current();
  probe.sections.legal.checkout = consent;
  if (auto valid = api::validate_app_settings(probe, api::kept_theme); !valid)
    co_return V(std::unexpect, ipc::UiError::from_kind(valid.error()));
  auto client = billing_client();
  if (!client) co_return V(std::unexpect, ipc::UiError::from_kind(ErrorKind::ServerUnreachable));
  auto payer = co_await billing_id_for_kind(slot, *plan, kind);
  if (!payer) co_return V(std::unexpect, std::move(payer.error()));
  auto body = proto::encode_consent_request(
      proto::ConsentRequest{std::string(kLegalDocumentsDate), immediate_start, withdrawal_ack});
  if (!body) co_return V(std::unexpect, ipc::UiError::from_kind(ErrorKind::ServerRejected));
  auto sent =
      co_await net::billing_post(std::move(*client), std::string(kConsentPath), std::move(*body),
                                 net::BillingAuthKind::Bearer, std::move(*payer));
  if (!sent)
    co_return V(std::unexpect, ipc::UiError::from_kind(api::service_error_code(sent.error())));
  // The settings save writes the store: off the runtime's workers.
  auto record = [settings = app->settings, consent] {
    return settings_put_consent(*settings, consent);
  };
  api::KindResult<void> recorded = co_await rt::spawn_blocking(std::move(record));
  if (!recorded) co_return V(std::unexpect, ipc::UiError::from_kind(recorded.error()));
  co_return V();
}

// The billing portal for `kind`: its one-time code asked for as the kind's payer, the sign-in
// address built on the deployment's portal address, then opened by the program (the kind kept
// as the visit in progress). No portal address, or no browser: portal_unavailable, and without
// an address nothing is sent; a code of another form is verification_failed.
rt::awaitable<UiResult<void>> portal_body(api::SessionSlot& slot, PlanLock* plan,
                                          std::string kind) {
  using V = UiResult<void>;
  const auto fail = [](ErrorKind k) { return V(std::unexpect, ipc::UiError::from_kind(k)); };
  if (!personal(kind) && kind != "family" && kind != "organization")
    co_return fail(ErrorKind::InvalidSetting);
  const std::optional<std::string> base = config::portal_url();
  if (!base) co_return fail(ErrorKind::PortalUnavailable);
  auto client = billing_client();
  if (!client) co_return fail(ErrorKind::ServerUnreachable);
  auto payer = co_await billing_id_for_kind(slot, *plan, kind);
  if (!payer) co_return V(std::unexpect, std::move(payer.error()));
  auto auth = net::BillingAuth::bearer(*payer);
  proto::PortalLinkRequest request{kind};
  auto link =
      co_await net::portal_link_call(std::move(*client), std::move(auth), std::move(request));
  if (!link) co_return fail(api::service_error_code(link.error()));
  const auto address = proto::portal_sign_in_url(*base, link->code.view());
  if (!address) co_return fail(ErrorKind::VerificationFailed);
  if (!plan->open_portal) co_return fail(ErrorKind::PortalUnavailable);
  co_return plan->open_portal(std::move(kind), *address);
}

void add_kind_call(CommandRegistry& registry, std::string_view name, KindCall which) {
  registry.add(
      std::string(name),
      async_command(state<Slot>("s"), state<PlanLock>("p"), arg<std::string>("kind"),
                    [which](const Slot& s, PlanLock& p, std::string kind) {
                      PlanLock* plan = &p;  // the managed state outlives the task
                      return on_session_slot(
                          s,
                          [plan, which](api::SessionSlot& slot, std::string k)
                              -> rt::awaitable<UiResult<ipc::PlanStatusView>> {
                            co_return billing::logged(
                                kBillingTarget,
                                which == KindCall::Cancel ? "billing_cancel" : "billing_refund",
                                co_await kind_call_body(slot, plan, which, std::move(k)));
                          },
                          std::move(kind));
                    }));
}

}  // namespace

void add_billing_kind_commands(CommandRegistry& registry) {
  add_kind_call(registry, "billing_cancel", KindCall::Cancel);
  add_kind_call(registry, "billing_refund", KindCall::Refund);
  registry.add(
      "billing_consent",
      async_command(state<Slot>("s"), state<PlanLock>("p"), arg<std::string>("kind"),
                    arg<bool>("immediate_start"), arg<bool>("withdrawal_ack"),
                    [](const Slot& s, PlanLock& p, std::string kind, bool start, bool ack) {
                      PlanLock* plan = &p;  // the managed state outlives the task
                      return on_session_slot(
                          s,
                          [plan](api::SessionSlot& slot, std::string k, bool i,
                                 bool w) -> rt::awaitable<UiResult<void>> {
                            co_return billing::logged(
                                kBillingTarget, "billing_consent",
                                co_await consent_body(slot, plan, std::move(k), i, w));
                          },
                          std::move(kind), start, ack);
                    }));
  registry.add("billing_portal_open",
               async_command(state<Slot>("s"), state<PlanLock>("p"), arg<std::string>("kind"),
                             [](const Slot& s, PlanLock& p, std::string kind) {
                               PlanLock* plan = &p;  // the managed state outlives the task
                               return on_session_slot(
                                   s,
                                   [plan](api::SessionSlot& slot,
                                          std::string k) -> rt::awaitable<UiResult<void>> {
                                     co_return billing::logged(
                                         kBillingTarget, "billing_portal_open",
                                         co_await portal_body(slot, plan, std::move(k)));
                                   },
                                   std::move(kind));
                             }));
  registry.add(
      "billing_renewal",
      async_command(state<Slot>("s"), state<PlanLock>("p"), [](const Slot& s, PlanLock& p) {
        PlanLock* plan = &p;
        return on_session_slot(
            s, [plan](api::SessionSlot& slot) -> rt::awaitable<UiResult<ipc::RenewalView>> {
              co_return billing::logged(kBillingTarget, "billing_renewal",
                                        co_await renewal_body(slot, plan));
            });
      }));
}

}  // namespace vantrel::shell
