/*
 * Runs the commands for the personal plan: prices, the plan screen, checkout, and the cancel,
 * refund and refresh calls. Each body hands the billing client, and where needed the session's
 * engine, to the api layer and turns the result into a view or an error for the interface.
 * Checkout and the three calls also pass on the mutex inside the shared PlanLock, which is not
 * taken here but left to the api function. The checkout opener is shared with the family commands.
 */
#include "vantrel/shell/billing/plan_commands.hpp"

#include <optional>
#include <string>
#include <vector>

#include "billing_common.hpp"
#include "vantrel/api/account/plan_billing.hpp"
#include "vantrel/api/session/session.hpp"
#include "vantrel/api/session/session_access.hpp"
#include "vantrel/ipc/billing/plans.hpp"
#include "vantrel/shell/ipc/glue.hpp"
#include "vantrel/shell/session/on_slot.hpp"
#include "vantrel/shell/shell/endpoints.hpp"

namespace vantrel::shell {

namespace billing {

UiResult<ipc::CheckoutOpened> open_checkout(const PlanLock& plan, std::string_view kind,
                                            const proto::CheckoutSession& session) {
  // The window opener is optional. Without one the session is still answered, with both flags
  // false, so the caller has the checkout's data although no window was opened. The kind, "plan"
  // or "family", matters only to the opener.
  if (!plan.open_checkout) return ipc::checkout_opened(session, false, false);
  return plan.open_checkout(kind, session);
}

}  // namespace billing

namespace {

using billing::answer;
using billing::UiResult;

// Gives a null handle when no session is running. The bodies below don't test for it; they pass it
// on, and the api call's result decides what is answered.
mail::EngineHandle plan_engine(api::SessionSlot& slot) {
  api::AppSessionHandle app = api::slot_current(slot);
  if (!app || !app->session) return nullptr;
  return api::session_engine(*app->session);
}

// Prices need no account, so this body takes no slot and works without a running session.
rt::awaitable<UiResult<std::vector<ipc::PlanPriceView>>> plan_prices_body(
    std::optional<std::string> region) {
  co_return answer(co_await api::plan_prices(billing_client(), std::move(region)));
}

// Reads without the plan mutex, unlike checkout and the plan calls, so the screen doesn't queue
// behind a payment request in progress.
rt::awaitable<UiResult<ipc::PlanScreenView>> plan_screen_body(api::SessionSlot& slot,
                                                              std::optional<std::string> region) {
  co_return answer(co_await api::plan_screen(plan_engine(slot), billing_client(), std::move(region),
                                             unix_now_secs()));
}

// The personal plan's checkout as the plan billing secret (drawn and saved on first use), then
// the payment window.
rt::awaitable<UiResult<ipc::CheckoutOpened>> plan_checkout_body(api::SessionSlot& slot,
                                                                PlanLock* lock, std::string tier,
                                                                std::string interval,
                                                                std::optional<std::uint32_t> seats,
                                                                std::optional<std::string> region) {
  // The mutex itself is passed and not a guard, so it must not be held already at this point: the
  // api function is the one to take it.
  auto session = co_await api::plan_checkout(plan_engine(slot), lock->lock, billing_client(), tier,
                                             interval, seats, std::move(region));
  // The window is opened only for a session the service granted; an error is answered before the
  // opener is touched.
  if (!session) co_return billing::ui_fail<ipc::CheckoutOpened>(session.error());
  co_return billing::open_checkout(*lock, "plan", *session);
}

// One body for the three calls that differ only in the PlanCall value; the current time goes along
// with each.
rt::awaitable<UiResult<ipc::PlanView>> plan_call_body(api::SessionSlot& slot, PlanLock* lock,
                                                      api::PlanCall which) {
  co_return answer(co_await api::plan_call(plan_engine(slot), lock->lock, billing_client(), which,
                                           unix_now_secs()));
}

// Registers one such call under its name. The value is captured by copy in both lambdas and the
// lock as a pointer, because the work runs after this function and the handler have returned.
void add_plan_call(CommandRegistry& registry, std::string_view name, api::PlanCall which) {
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
                 // Called directly and not through on_session_slot, as there is no slot to pass.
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
                      // The lambda keeps a pointer to the managed lock, not the reference
                      // parameter, which ends with the handler. The argument named "plan" arrives
                      // as the tier, and the four values have to stay in the same order in the
                      // list, the handler and the inner lambda: tier and interval are both
                      // strings, so swapping them would still compile.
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
  add_plan_call(registry, "plan_cancel", api::PlanCall::Cancel);
  add_plan_call(registry, "plan_refund", api::PlanCall::Refund);
  add_plan_call(registry, "plan_refresh", api::PlanCall::Refresh);
}

}  // namespace vantrel::shell
