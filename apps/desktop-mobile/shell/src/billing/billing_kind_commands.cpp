#include "vantrel/shell/billing/billing_kind_commands.hpp"

#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "billing_common.hpp"
#include "vantrel/api/account/account_options.hpp"
#include "vantrel/api/account/plan_billing.hpp"
#include "vantrel/api/session/session.hpp"
#include "vantrel/api/session/session_access.hpp"
#include "vantrel/ipc/billing/plans.hpp"
#include "vantrel/proto/deployment/endpoint_resolution.hpp"
#include "vantrel/shell/ipc/glue.hpp"
#include "vantrel/shell/legal/legal.hpp"
#include "vantrel/shell/session/on_slot.hpp"
#include "vantrel/shell/shell/endpoints.hpp"

namespace vantrel::shell {
namespace {

using billing::answer;
using billing::UiResult;
using proto::ErrorKind;

constexpr std::string_view kBillingTarget = "vantrel::shell::billing";

// Cancel or refund the subscription of the kind's payer: its status view.
rt::awaitable<UiResult<ipc::PlanStatusView>> kind_call_body(api::SessionSlot& slot, PlanLock* plan,
                                                            api::KindCall which, std::string kind) {
  co_return answer(co_await api::billing_kind_call(api::slot_current(slot), plan->lock,
                                                   billing_client(), which, kind));
}

rt::awaitable<UiResult<ipc::RenewalView>> renewal_body(api::SessionSlot& slot, PlanLock* plan) {
  co_return answer(
      co_await api::billing_renewal(api::slot_current(slot), plan->lock, billing_client()));
}

// The purchase consent for `kind` ("plan", "family" or "organization", else invalid_setting
// with nothing sent; a record the settings refuse, such as one acknowledgement without the
// other, invalid_settings with nothing sent): sent as that kind's payer with the documents' date
// and the two acknowledgements, then recorded in the legal settings at the session's clock. A
// refusal records nothing.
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
  auto sent = co_await api::billing_consent_send(app, plan->lock, billing_client(), consent);
  if (!sent) co_return V(std::unexpect, ipc::UiError::from_kind(sent.error()));
  // The settings save writes the store: off the runtime's workers.
  auto record = [settings = app->settings, consent] {
    return settings_put_consent(*settings, consent);
  };
  api::KindResult<void> recorded = co_await rt::spawn_blocking(std::move(record));
  if (!recorded) co_return V(std::unexpect, ipc::UiError::from_kind(recorded.error()));
  co_return V();
}

// The billing portal for `kind`: its sign-in address (api::billing_portal_address) opened by the
// program (the kind kept as the visit in progress). No browser: portal_unavailable.
rt::awaitable<UiResult<void>> portal_body(api::SessionSlot& slot, PlanLock* plan,
                                          std::string kind) {
  using V = UiResult<void>;
  auto address = co_await api::billing_portal_address(api::slot_current(slot), plan->lock,
                                                      billing_client(), kind, config::portal_url());
  if (!address) co_return V(std::unexpect, ipc::UiError::from_kind(address.error()));
  if (!plan->open_portal)
    co_return V(std::unexpect, ipc::UiError::from_kind(ErrorKind::PortalUnavailable));
  co_return plan->open_portal(std::move(kind), *address);
}

void add_kind_call(CommandRegistry& registry, std::string_view name, api::KindCall which) {
  registry.add(std::string(name),
               async_command(state<Slot>("s"), state<PlanLock>("p"), arg<std::string>("kind"),
                             [which](const Slot& s, PlanLock& p, std::string kind) {
                               PlanLock* plan = &p;  // the managed state outlives the task
                               return on_session_slot(
                                   s,
                                   [plan, which](api::SessionSlot& slot, std::string k)
                                       -> rt::awaitable<UiResult<ipc::PlanStatusView>> {
                                     co_return billing::logged(
                                         kBillingTarget,
                                         which == api::KindCall::Cancel ? "billing_cancel"
                                                                        : "billing_refund",
                                         co_await kind_call_body(slot, plan, which, std::move(k)));
                                   },
                                   std::move(kind));
                             }));
}

}  // namespace

void add_billing_kind_commands(CommandRegistry& registry) {
  add_kind_call(registry, "billing_cancel", api::KindCall::Cancel);
  add_kind_call(registry, "billing_refund", api::KindCall::Refund);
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
