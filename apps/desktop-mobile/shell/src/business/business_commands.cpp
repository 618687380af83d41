/*
 * Holds the bodies of the organisation commands and registers them by name. Those that change the
 * stored organisation mostly hand one small operation to framed_status or framed_value, which open
 * the frame under the business lock, run the operation, save and log a single event; framed_status
 * answers with the new status, framed_value with the operation's own value. Joining takes the lock
 * and loads the state by hand, while checkout, the join request and the sso gate run without the
 * business lock. Core-api results pass through ui_result, so error kinds become UI errors before
 * an answer leaves.
 */
#include "vantrel/shell/business/business_commands.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../billing/billing_common.hpp"
#include "business_frame.hpp"
#include "vantrel/api/business/org_commands.hpp"
#include "vantrel/api/records/state_accessors.hpp"
#include "vantrel/api/session/session_access.hpp"
#include "vantrel/proto/encoding/wipe.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/shell/business/admin_commands.hpp"
#include "vantrel/shell/ipc/glue.hpp"
#include "vantrel/shell/shell/endpoints.hpp"

namespace vantrel::shell {
namespace {

using business::BusinessFrame;
using business::framed_status;
using business::ui_error;
using business::ui_result;
using business::UiResult;
using proto::ErrorKind;
using Status = ipc::BusinessStatusView;
using Done = UiResult<std::monostate>;

// Success carries only std::monostate: framed_status computes the status itself once this
// operation has succeeded, and an error skips both that and the save. The strings are references
// into the closure that framed_value keeps until the operation has finished, so they stay valid
// across the co_await.
rt::awaitable<Done> create_op(BusinessFrame& frame, std::uint64_t now, const std::string& name,
                              const std::string& domain) {
  co_return ui_result(co_await api::business::business_create(frame, now, name, domain));
}

rt::awaitable<Done> add_domain_op(BusinessFrame& frame, std::uint64_t now,
                                  const std::string& domain) {
  // business_add_domain gives its result directly, so nothing is awaited; the function is still a
  // coroutine because framed_status awaits whatever operation it is given.
  co_return ui_result(api::business::business_add_domain(frame, now, domain));
}

rt::awaitable<Done> publish_address_op(BusinessFrame& frame, std::uint64_t now,
                                       const std::string& address) {
  co_return ui_result(co_await api::business::business_publish_address(frame, now, address));
}

rt::awaitable<Done> verify_domain_op(BusinessFrame& frame, std::uint64_t now,
                                     const std::string& domain) {
  co_return ui_result(co_await api::business::business_verify_domain(frame, now, domain));
}

rt::awaitable<Done> remove_op(BusinessFrame& frame, std::uint64_t now, const std::string& address) {
  co_return ui_result(
      co_await api::business::business_remove(frame, now, address, billing_client()));
}

// An invitation, saved and published as the close step does once the seat is held.
rt::awaitable<UiResult<ipc::InviteView>> invite_body(const Slot& slot, BusinessLock& lock,
                                                     std::string address) {
  // framed_value is returned, not awaited, so this function ends before the awaitable is done. The
  // address therefore has to move into the closure; a capture by reference would dangle.
  return business::framed_value<ipc::InviteView>(
      slot, lock, "business_invited",
      [address = std::move(address)](
          BusinessFrame& frame, std::uint64_t now) -> rt::awaitable<UiResult<ipc::InviteView>> {
        co_return ui_result(
            co_await api::business::business_invite(frame, now, address, billing_client()));
      });
}

// The owner buys seats; the payment window opens for the session. Nothing is stored.
rt::awaitable<UiResult<ipc::CheckoutOpened>> checkout_body(const Slot& slot, PlanLock& plan,
                                                           std::uint32_t seats,
                                                           std::optional<std::string> plan_text,
                                                           std::optional<std::string> region) {
  using R = UiResult<ipc::CheckoutOpened>;
  // A missing plan means "business", while a text that tier_from_text does not know ends in
  // InvalidSetting before the state is read or the billing service is contacted.
  const auto tier = billing::tier_from_text(plan_text.value_or("business"));
  if (!tier) co_return R(std::unexpect, ui_error(ErrorKind::InvalidSetting));
  // The default with_key_store = true matters here: a key store failure returns at the check
  // below, whereas passing false would leave key_store null where it is dereferenced for
  // business_checkout.
  auto read = co_await business::business_read_step(slot);
  if (!read) co_return R(std::unexpect, std::move(read.error()));
  auto client = billing_client();
  if (!client) co_return R(std::unexpect, ui_error(ErrorKind::ServerUnreachable));
  auto session = ui_result(co_await api::business::business_checkout(
      read->state, *read->key_store, std::move(*client), *tier, seats, region));
  // The event covers the business_checkout call alone. A bad plan, a failed read or an absent
  // billing client has already returned without an event, and open_checkout runs after it.
  business::business_event("business_checkout", session);
  if (!session) co_return R(std::unexpect, std::move(session.error()));
  co_return billing::open_checkout(plan, "business", *session);
}

// Joining with an invitation: its own opening (no key store is needed to claim a seat); the
// outcome is logged from the billing client on. The invitation text is wiped when done.
rt::awaitable<UiResult<Status>> join_body(const Slot& slot, BusinessLock& lock,
                                          std::string invite) {
  using R = UiResult<Status>;
  const proto::WipeOnExit wipe{invite};
  const mail::EngineHandle engine = business::running_engine(slot);
  if (!engine) co_return R(std::unexpect, ui_error(ErrorKind::NotInitialized));
  // Taken before the load and held to the end of the coroutine, so another holder of the business
  // lock cannot change the state between reading it here and the join step working on it.
  auto guard = co_await lock.lock.lock();
  auto loaded = co_await api::records::load_business_state(engine);
  if (!loaded) co_return R(std::unexpect, ui_error(loaded.error()));
  // With nothing stored yet the join starts from a default BusinessState, so a device without an
  // organisation is not an error.
  proto::BusinessState state = loaded->value_or(proto::BusinessState{});
  R result = co_await business::business_join_step(slot, engine, state, invite);
  business::business_event("business_joined", result);
  co_return result;
}

// An owner or seat administrator approves a member's join request, saved and published as the
// close step does. The outcome is logged on every run; the pasted text is wiped.
rt::awaitable<UiResult<std::string>> approve_body(const Slot& slot, BusinessLock& lock,
                                                  std::string request) {
  const proto::WipeOnExit wipe{request};
  // Awaiting here, rather than returning the awaitable as invite_body does, keeps this coroutine's
  // frame alive for the whole run. That lets the closure hold the request by reference, adding no
  // copy that `wipe` would miss, and puts the wipe after the operation, the save and the event.
  co_return co_await business::framed_value<std::string>(
      slot, lock, "business_approved",
      [&request](BusinessFrame& frame, std::uint64_t now) -> rt::awaitable<UiResult<std::string>> {
        co_return ui_result(
            co_await api::business::business_approve(frame, request, policy_service_url(), now));
      });
}

// The member's join request: read only, no lock, no event.
rt::awaitable<UiResult<std::string>> join_request_body(const Slot& slot) {
  const std::shared_ptr<api::SessionSlot> cell = slot.slot();
  api::AppSessionHandle app = cell ? api::slot_current(*cell) : nullptr;
  // Without a running session both arguments are null, and the answer is then left to
  // business_join_request.
  co_return ui_result(
      co_await api::business::business_join_request(app, business::running_engine(slot)));
}

// Whether the administration area may open now: read only, no lock, no event.
rt::awaitable<UiResult<ipc::SsoGateView>> sso_gate_body(const Slot& slot) {
  co_return ui_result(
      co_await api::business::business_sso_gate(business::running_engine(slot), unix_now_secs()));
}

// A framed status command with one text argument.
template <class Op>
auto framed_with(std::string_view event, Op op) {
  // The inner closure owns the text because framed_status only hands back an awaitable, which can
  // outlive this lambda's parameter. `op` is copied, so the registered command can run again.
  // `event` is a view, so it must outlive the registration, as string literals do. With
  // verify_domain_op, the text "example.org" ends up as verify_domain_op(frame, now,
  // "example.org").
  return [event, op](const Slot& s, BusinessLock& l, std::string text) {
    return framed_status(s, l, event,
                         [op, text = std::move(text)](BusinessFrame& frame, std::uint64_t now) {
                           return op(frame, now, text);
                         });
  };
}

}  // namespace

void add_business_commands(CommandRegistry& registry) {
  add_business_admin_commands(registry);
  // Bound straight to org_handover, which needs the business lock although it answers a status,
  // because it may first complete a granted handover.
  registry.add("business_screen",
               async_command(state<Slot>("s"), state<BusinessLock>("l"), business::org_handover));
  business::add_handover_commands(registry);
  registry.add(
      "business_create",
      async_command(state<Slot>("s"), state<BusinessLock>("l"), arg<std::string>("name"),
                    arg<std::string>("domain"),
                    [](const Slot& s, BusinessLock& l, std::string name, std::string domain) {
                      // framed_with carries one text and this command has two, so the same
                      // wrapping is spelled out, again moving the strings into the closure.
                      return framed_status(s, l, "business_created",
                                           [name = std::move(name), domain = std::move(domain)](
                                               BusinessFrame& frame, std::uint64_t now) {
                                             return create_op(frame, now, name, domain);
                                           });
                    }));
  registry.add("business_approve", async_command(state<Slot>("s"), state<BusinessLock>("l"),
                                                 arg<std::string>("joinRequest"), approve_body));
  // Takes PlanLock for open_checkout and no BusinessLock, since no organisation state is saved.
  registry.add(
      "business_checkout",
      async_command(state<Slot>("s"), state<PlanLock>("p"), arg<std::uint32_t>("seats"),
                    opt_arg<std::string>("plan"), opt_arg<std::string>("region"), checkout_body));
  registry.add("business_add_domain",
               async_command(state<Slot>("s"), state<BusinessLock>("l"), arg<std::string>("domain"),
                             framed_with("business_domain_added", add_domain_op)));
  registry.add("business_invite", async_command(state<Slot>("s"), state<BusinessLock>("l"),
                                                arg<std::string>("address"), invite_body));
  registry.add("business_join", async_command(state<Slot>("s"), state<BusinessLock>("l"),
                                              arg<std::string>("invite"), join_body));
  // Only the slot is bound, so this can run while another command holds the business lock.
  registry.add("business_join_request", async_command(state<Slot>("s"), join_request_body));
  registry.add(
      "business_publish_address",
      async_command(state<Slot>("s"), state<BusinessLock>("l"), arg<std::string>("address"),
                    framed_with("business_address_published", publish_address_op)));
  // A failed removal logs this same event name, at warn level with the error code, so the past
  // tense alone does not prove that a member was removed.
  registry.add("business_remove", async_command(state<Slot>("s"), state<BusinessLock>("l"),
                                                arg<std::string>("address"),
                                                framed_with("business_member_removed", remove_op)));
  registry.add("business_sso_gate", async_command(state<Slot>("s"), sso_gate_body));
  registry.add("business_verify_domain",
               async_command(state<Slot>("s"), state<BusinessLock>("l"), arg<std::string>("domain"),
                             framed_with("business_domain_verified", verify_domain_op)));
}

}  // namespace vantrel::shell
