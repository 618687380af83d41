/*
 * Runs the shell's commands on a family plan: creating and joining, invites, approval and removal
 * of members, address bindings, checkout and renewals, plus a background thread that takes up
 * offered bindings. A command reaches its body through the session slot; the body opens the
 * session's parts and the stored family state, calls the api layer, and answers a view or an error
 * for the interface. Commands that change the family hold one shared FamilyLock from before the
 * state is loaded until they end, and the background pass takes the same lock for each offer.
 * Where a binding is published, that comes before the state is marked and saved.
 */
#include "vantrel/shell/billing/family_commands.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "billing_common.hpp"
#include "vantrel/api/account/binding_publish.hpp"
#include "vantrel/api/app/app_session.hpp"
#include "vantrel/api/family/family_commands.hpp"
#include "vantrel/api/family/family_join.hpp"
#include "vantrel/api/family/family_record.hpp"
#include "vantrel/api/family/family_renewals.hpp"
#include "vantrel/api/own_state/membership.hpp"
#include "vantrel/api/records/state_accessors.hpp"
#include "vantrel/api/session/errors.hpp"
#include "vantrel/api/session/session.hpp"
#include "vantrel/api/session/session_access.hpp"
#include "vantrel/ipc/billing/family_setup.hpp"
#include "vantrel/ipc/billing/family_status.hpp"
#include "vantrel/ipc/billing/plans.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/shell/ipc/glue.hpp"
#include "vantrel/shell/session/on_slot.hpp"
#include "vantrel/shell/shell/endpoints.hpp"
#include "vantrel/shell/startup/program.hpp"

namespace vantrel::shell {
namespace {

using billing::answer;
using billing::ui_fail;
using billing::UiResult;
using proto::ErrorKind;

using Held = api::family::FamilySession;
using api::family::family_session;

// The family status reply: the membership view, the family plan's state when the caller knows
// it (6 users), the organiser's domain proof and members, and another device's family
// membership (a failed read of the other devices' records leaves it out).
rt::awaitable<ipc::FamilyStatusView> status_reply(const Held& held, const proto::FamilyState& state,
                                                  std::optional<proto::SubscriptionStatus> plan) {
  // One clock reading serves both the membership record and the plan view, so the two are judged
  // against the same second.
  const std::uint64_t now = unix_now_secs();
  ipc::FamilyStatusView view;
  view.family = api::family::family_membership_record(state, now);
  // Only the join command passes a plan, taken from the service's answer to the claim. The other
  // replies leave the status empty rather than ask the billing service for it.
  if (plan) {
    view.status = ipc::plan_state_view(*plan, now);
    view.status->max_users = ipc::kFamilyMaxUsers;
  }
  // The organiser check is used as a plain yes or no: for a member or an account without a family
  // it fails, and the reply just goes without these parts. A domain setup that can't be read
  // leaves out the proof alone; the members are still copied.
  if (api::family::family_require_organizer(state)) {
    if (auto setup = api::family::family_domain_setup(state)) {
      view.dns =
          ipc::DomainProofView{setup->domain,    setup->org_fp,         setup->txt_name,
                               setup->txt_value, setup->well_known_url, setup->well_known_body};
    }
    view.members = view.family.members;
  }
  // The first test is whether the read succeeded, the second whether another device holds a
  // family. Either one being false leaves the field empty, so this function has no failing path of
  // its own.
  auto elsewhere = co_await api::own_state::read_device_memberships(held.app->session);
  if (elsewhere && elsewhere->family) {
    view.elsewhere = ipc::FamilyElsewhereView{elsewhere->family->source.label,
                                              ipc::family_membership_view(elsewhere->family->part)};
  }
  co_return view;
}

// A family command's start: the running session's parts (not_initialized without one), the
// family lock when the command changes the family (held until the command ends), and the family
// state read under it.
struct Opened {
  // Bodies keep references into this struct, so it has to live until their last co_await. Members
  // are destroyed in reverse order: the guard goes before the held session parts, so the lock is
  // released while the session is still kept alive.
  Held held;
  std::optional<rt::MutexGuard<std::monostate>> guard;
  proto::FamilyState state;
};
// Without a lock the guard stays empty and the caller gets a snapshot that another command may
// change meanwhile; that suits bodies that save nothing.
rt::awaitable<api::KindResult<Opened>> open_family(api::SessionSlot& slot,
                                                   FamilyLock* lock = nullptr) {
  using R = api::KindResult<Opened>;
  auto held = family_session(slot);
  if (!held) co_return R(std::unexpect, ErrorKind::NotInitialized);
  std::optional<rt::MutexGuard<std::monostate>> guard;
  // The lock comes before the load. Of two changes made at once, the second waits here and then
  // loads what the first one saved; had it loaded earlier, its own save would write the first
  // change away. When the load fails, the guard ends with this coroutine and the lock is free
  // again.
  if (lock != nullptr) guard.emplace(co_await lock->lock.lock());
  auto state = co_await api::records::load_family_state(held->engine);
  if (!state) co_return R(std::unexpect, state.error());
  co_return Opened{std::move(*held), std::move(guard), std::move(*state)};
}

// Saves the changed family state, then answers the status reply.
rt::awaitable<UiResult<ipc::FamilyStatusView>> save_and_reply(
    const Held& held, const proto::FamilyState& state,
    std::optional<proto::SubscriptionStatus> plan = std::nullopt) {
  // The view is built only after the save went through, so a caller never sees a change as done
  // that was not stored; a failed save answers its error instead.
  auto saved = co_await api::family::family_save(held, state);
  if (!saved) co_return ui_fail<ipc::FamilyStatusView>(saved.error());
  co_return co_await status_reply(held, state, plan);
}

// The publication of a binding this account holds, through its directory client.
rt::awaitable<api::KindResult<std::string>> publish_binding(const Held& held,
                                                            proto::OrgBinding binding) {
  // Declared outside the block because it has to outlive the account's guard: the guard ends at
  // the closing brace, and the publication then runs without keeping the account from other users.
  std::optional<api::BindingPublisher> publisher;
  {
    auto account = co_await api::with_app_session(*held.app);
    // Two layers are checked here: the access itself can fail, and the slot it opens can be empty.
    // Both answer NotInitialized. The three stars further down go through the result, the guard
    // and the optional, in that order, and hold only after this check.
    if (!account || !(*account)->has_value())
      co_return api::KindResult<std::string>(std::unexpect, ErrorKind::NotInitialized);
    auto made = api::binding_publisher(***account);
    if (!made) co_return api::KindResult<std::string>(std::unexpect, made.error());
    publisher = std::move(*made);
  }
  co_return co_await api::family_binding_publish(std::move(*publisher), std::move(binding));
}

// Opened without the family lock, so the screen can be shown while a changing command is still
// waiting on a server.
rt::awaitable<UiResult<ipc::FamilyStatusView>> family_screen_body(api::SessionSlot& slot) {
  auto opened = co_await open_family(slot);
  if (!opened) co_return ui_fail<ipc::FamilyStatusView>(opened.error());
  auto& held = opened->held;
  auto& state = opened->state;
  co_return co_await status_reply(held, state, std::nullopt);
}

// The family plan's state at the billing service (the organiser's; not_found otherwise).
rt::awaitable<UiResult<ipc::PlanStatusView>> plan_body(api::SessionSlot& slot) {
  auto opened = co_await open_family(slot);
  if (!opened) co_return ui_fail<ipc::PlanStatusView>(opened.error());
  co_return answer(co_await api::family::family_plan(opened->state, billing_client()));
}

// create_family changes the loaded state in place, and its result is used only for the error. The
// domain proof in the reply is derived again from the saved state by status_reply.
rt::awaitable<UiResult<ipc::FamilyStatusView>> create_body(api::SessionSlot& slot, FamilyLock* lock,
                                                           std::string domain) {
  using V = ipc::FamilyStatusView;
  auto opened = co_await open_family(slot, lock);
  if (!opened) co_return ui_fail<V>(opened.error());
  auto& held = opened->held;
  auto& state = opened->state;
  auto setup = api::family::create_family(state, domain);
  if (!setup) co_return ui_fail<V>(setup.error());
  co_return co_await save_and_reply(held, state);
}

rt::awaitable<UiResult<ipc::FamilyStatusView>> join_body(api::SessionSlot& slot, FamilyLock* lock,
                                                         std::string invite) {
  using V = ipc::FamilyStatusView;
  auto opened = co_await open_family(slot, lock);
  if (!opened) co_return ui_fail<V>(opened.error());
  auto& held = opened->held;
  auto& state = opened->state;
  auto client = billing_client();
  // A client that can't be had ends the command before the invite is sent, with the state
  // untouched.
  if (!client) co_return ui_fail<V>(ErrorKind::ServerUnreachable);
  auto status = co_await api::family::join_family_with_invite(state, std::move(*client),
                                                              std::move(invite), unix_now_secs());
  if (!status) co_return ui_fail<V>(status.error());
  // Only a claim the service accepted changed the state; only then is it saved.
  proto::SubscriptionStatus plan;
  // The claim's answer is carried over field by field into the type status_reply takes, so the
  // plan can be shown right after joining without a second request.
  plan.state = status->state;
  plan.paid_until = status->paid_until;
  plan.grace_until = status->grace_until;
  plan.cancel_at = status->cancel_at;
  plan.refundable_until = status->refundable_until;
  co_return co_await save_and_reply(held, state, plan);
}

// The state is moved into the call, so opened->state must not be used afterwards. The session
// parts go by reference and the lock stays held, because opened lives on until the awaited call is
// finished.
rt::awaitable<UiResult<ipc::InviteView>> invite_body(api::SessionSlot& slot, FamilyLock* lock,
                                                     std::string name) {
  auto opened = co_await open_family(slot, lock);
  if (!opened) co_return ui_fail<ipc::InviteView>(opened.error());
  co_return answer(co_await api::family::family_invite(opened->held, std::move(opened->state),
                                                       billing_client(), name, unix_now_secs()));
}

// The request text comes from a loaded copy of the state and this account's own address. Nothing
// is saved, so no lock is needed.
rt::awaitable<UiResult<std::string>> join_request_body(api::SessionSlot& slot) {
  auto opened = co_await open_family(slot);
  if (!opened) co_return ui_fail<std::string>(opened.error());
  auto& held = opened->held;
  auto& state = opened->state;
  auto text = api::family::family_join_request_text(state, held.own);
  if (!text) co_return ui_fail<std::string>(text.error());
  co_return std::move(*text);
}

rt::awaitable<UiResult<std::string>> approve_body(api::SessionSlot& slot, FamilyLock* lock,
                                                  std::string request) {
  auto opened = co_await open_family(slot, lock);
  if (!opened) co_return ui_fail<std::string>(opened.error());
  auto& held = opened->held;
  auto& state = opened->state;
  auto binding = api::family::approve_family_join(state, request, unix_now_secs());
  if (!binding) co_return ui_fail<std::string>(binding.error());
  // Saved before the text is handed out: if the save fails, the organiser gets the error and not a
  // binding text for a member the stored family doesn't know as approved.
  auto saved = co_await api::family::family_save(held, std::move(state));
  if (!saved) co_return ui_fail<std::string>(saved.error());
  co_return std::move(*binding);
}

// The organiser buys the family plan, then the payment window.
rt::awaitable<UiResult<ipc::CheckoutOpened>> family_checkout_body(
    api::SessionSlot& slot, PlanLock* plan, std::string interval,
    std::optional<std::string> region) {
  using V = ipc::CheckoutOpened;
  // The family state is only read here, so no family lock is taken. The PlanLock argument serves
  // solely to reach its window opener below.
  auto opened = co_await open_family(slot);
  if (!opened) co_return ui_fail<V>(opened.error());
  auto session = co_await api::family::family_checkout(opened->state, billing_client(), interval,
                                                       std::move(region));
  if (!session) co_return ui_fail<V>(session.error());
  co_return billing::open_checkout(*plan, "family", *session);
}

// The organiser removes a member (api::family::family_remove), then the status reply.
rt::awaitable<UiResult<ipc::FamilyStatusView>> remove_body(api::SessionSlot& slot, FamilyLock* lock,
                                                           std::string address) {
  using V = ipc::FamilyStatusView;
  auto opened = co_await open_family(slot, lock);
  if (!opened) co_return ui_fail<V>(opened.error());
  // The reply is built from the state family_remove returns and not from the one loaded above,
  // which may still list the removed member.
  auto changed = co_await api::family::family_remove(opened->held, opened->state, billing_client(),
                                                     address, unix_now_secs());
  if (!changed) co_return ui_fail<V>(changed.error());
  co_return co_await status_reply(opened->held, *changed, std::nullopt);
}

// The member accepts its binding text: checked against its family, countersigned and published,
// then marked bound.
rt::awaitable<UiResult<ipc::FamilyStatusView>> accept_body(api::SessionSlot& slot, FamilyLock* lock,
                                                           std::string text) {
  using V = ipc::FamilyStatusView;
  auto opened = co_await open_family(slot, lock);
  if (!opened) co_return ui_fail<V>(opened.error());
  auto& held = opened->held;
  auto& state = opened->state;
  auto binding = api::family::accept_family_binding_text(state, text, held.own);
  if (!binding) co_return ui_fail<V>(binding.error());
  // Publishing comes before marking. If it fails, the command ends here with the stored state as
  // it was, so the member isn't recorded as bound to an address that was not published, and the
  // same text can be pasted again.
  auto published = co_await publish_binding(held, std::move(*binding));
  if (!published) co_return ui_fail<V>(published.error());
  auto bound = api::family::family_mark_bound(state);
  if (!bound) co_return ui_fail<V>(bound.error());
  co_return co_await save_and_reply(held, state);
}

// The organiser takes "<name>@<domain>" for itself: its own binding signed and published, then
// kept as its own address.
rt::awaitable<UiResult<ipc::FamilyStatusView>> publish_address_body(api::SessionSlot& slot,
                                                                    FamilyLock* lock,
                                                                    std::string name) {
  using V = ipc::FamilyStatusView;
  auto opened = co_await open_family(slot, lock);
  if (!opened) co_return ui_fail<V>(opened.error());
  auto& held = opened->held;
  auto& state = opened->state;
  auto binding = api::family::family_own_binding(state, name, held.own, unix_now_secs());
  if (!binding) co_return ui_fail<V>(binding.error());
  // The address is copied out first because the next line moves the binding away, and it is needed
  // again once the publication has succeeded.
  const std::string address(binding->mail_address.view());
  auto published = co_await publish_binding(held, std::move(*binding));
  if (!published) co_return ui_fail<V>(published.error());
  auto set = api::family::set_family_own_address(state, address);
  if (!set) co_return ui_fail<V>(set.error());
  co_return co_await save_and_reply(held, state);
}

// The yearly upkeep through the session's directory layer (which writes the pins through the
// session's store); the account's publisher is copied out under its lock, released before any
// request.
rt::awaitable<api::KindResult<api::family::FamilyRenewals>> renewals_of(const Held& held) {
  using R = api::KindResult<api::family::FamilyRenewals>;
  // Loads a copy of its own under whatever lock the caller holds: send_renewals_body calls this
  // with the family lock, renewals_body and the background pass without it.
  auto state = co_await api::records::load_family_state(held.engine);
  if (!state) co_return R(std::unexpect, state.error());
  api::OwnLookup own;
  // The publisher is kept as a result inside the optional. Failing to make one doesn't end the
  // function here; the error travels on into family_renewal_request. The optional itself is always
  // filled when the block is left normally, so the later dereference holds.
  std::optional<api::KindResult<api::BindingPublisher>> publisher;
  {
    auto account = co_await api::with_app_session(*held.app);
    if (!account || !(*account)->has_value()) co_return R(std::unexpect, ErrorKind::NotInitialized);
    own = api::own_directory_lookup(***account);
    publisher = api::binding_publisher(***account);
  }
  // The session's own directory layer replaces the one the lookup came with, when the session has
  // one; otherwise the lookup keeps what own_directory_lookup gave it.
  if (held.app->session->directory) own.directory = held.app->session->directory;
  co_return co_await api::family::family_renewal_request(std::move(own), std::move(*publisher),
                                                         std::move(*state), unix_now_secs());
}

rt::awaitable<UiResult<ipc::FamilyRenewalsView>> renewals_body(api::SessionSlot& slot) {
  using V = ipc::FamilyRenewalsView;
  auto held = family_session(slot);
  if (!held) co_return ui_fail<V>(ErrorKind::NotInitialized);
  auto renewals = co_await renewals_of(*held);
  if (!renewals) co_return ui_fail<V>(renewals.error());
  // The members start as an empty list and are filled below by moving the strings out of the
  // result, which is local and not read again.
  V view{renewals->own_expires_at, renewals->own_due, renewals->own_renewed, {}};
  for (auto& m : renewals->members) {
    view.members.push_back({std::move(m.address), m.expires_at, std::move(m.renewal_text)});
  }
  co_return view;
}

// The renewals of the members offered to them through the directory: answers how many were
// sent.
rt::awaitable<UiResult<std::uint32_t>> send_renewals_body(api::SessionSlot& slot,
                                                          FamilyLock* lock) {
  auto held = family_session(slot);
  if (!held) co_return ui_fail<std::uint32_t>(ErrorKind::NotInitialized);
  // Taken by hand, since renewals_of loads the state itself and open_family would load it a second
  // time. It has to come before that call, so that the state is read under the lock, and it is
  // kept until the offers are sent.
  auto guard = co_await lock->lock.lock();
  auto renewals = co_await renewals_of(*held);
  if (!renewals) co_return ui_fail<std::uint32_t>(renewals.error());
  co_return answer(co_await api::family::family_send_renewals(*held, *renewals));
}

// The domain proof, and whether the directory found it for the family's key.
rt::awaitable<UiResult<ipc::FamilyVerifyView>> verify_body(api::SessionSlot& slot) {
  auto opened = co_await open_family(slot);
  if (!opened) co_return ui_fail<ipc::FamilyVerifyView>(opened.error());
  co_return answer(co_await api::family::family_verify(opened->held, opened->state));
}

constexpr std::string_view kFamilyTarget = "vantrel::shell::family";

// A warning event of the upkeep with its code (a call site of its own per event name, as
// billing::logged makes).
void family_warn(std::string_view event, ErrorKind kind) {
  const rt::log::Callsite site{rt::log::Level::Warn, kFamilyTarget, event, __FILE__, __LINE__};
  // The field is built only when the level is enabled. It carries the error's code alone, so no
  // member address or binding content gets into the log.
  if (site.enabled()) rt::log::emit(site, {rt::log::Field("code", proto::error_code(kind))});
}

// One offer taken under the family lock: checked against the member's family (its key, its
// address, this account), countersigned and published, then the member marked bound and saved.
// An offer no newer than the binding already held (`held_until`) is passed over. True when it
// was accepted.
rt::awaitable<bool> accept_offer(const Held& held, FamilyLock* lock, proto::OrgBinding offer,
                                 std::uint64_t held_until) {
  // The background pass read the state earlier and without the lock, so it is loaded again here: a
  // command may have removed or changed the family in between.
  auto guard = co_await lock->lock.lock();
  auto state = co_await api::records::load_family_state(held.engine);
  if (!state) {
    family_warn("binding_offer_not_accepted", state.error());
    co_return false;
  }
  auto binding = api::family::accept_family_binding(*state, std::move(offer), held.own);
  if (!binding) {
    family_warn("binding_offer_refused", binding.error());
    co_return false;
  }
  // An equal expiry is passed over as well. With 200 held, an offer valid until 200 or 150 stops
  // here and one valid until 300 goes on. The check sits before the publication, so a binding that
  // brings nothing new costs no request.
  if (binding->valid_until <= held_until) {
    VANTREL_EVENT(rt::log::Level::Debug, kFamilyTarget, "binding_offer_held");
    co_return false;
  }
  auto published = co_await publish_binding(held, std::move(*binding));
  if (!published) {
    family_warn("binding_offer_not_accepted", published.error());
    co_return false;
  }
  // A copy to compare with after marking. If marking changes nothing, as can happen when a member
  // already bound takes a renewal, the save is skipped and the offer still counts as accepted.
  const proto::FamilyState before = *state;
  if (auto bound = api::family::family_mark_bound(*state); !bound) {
    family_warn("binding_offer_not_accepted", bound.error());
    co_return false;
  }
  if (*state != before) {
    auto saved = co_await api::family::family_save(held, *state);
    if (!saved) {
      family_warn("binding_offer_not_accepted", saved.error());
      co_return false;
    }
  }
  VANTREL_EVENT(rt::log::Level::Info, kFamilyTarget, "binding_offer_accepted");
  co_return true;
}

// A command on the session slot under `Lock`, with one argument.
template <class Lock, class Body>
auto locked_with(Body body) {
  // Adapts a body taking slot, lock and text to the handler shape async_command calls. For
  // example, locked_with<FamilyLock>(create_body) ends up calling create_body(slot, lock, domain).
  // The body is a plain function pointer, captured by value in both lambdas.
  return [body](const Slot& s, Lock& l, std::string text) {
    // The managed state outlives every command task.
    Lock* lock = &l;
    return on_session_slot(
        s,
        [lock, body](api::SessionSlot& slot, std::string t) {
          return body(slot, lock, std::move(t));
        },
        std::move(text));
  };
}

}  // namespace

// The parameters listed in async_command match the handler's own parameters in order, so a new
// argument has to go in the same position in both. Commands that save a change name the FamilyLock
// state; those that only read leave it out.
void add_family_commands(CommandRegistry& registry) {
  registry.add("family_screen", async_command(state<Slot>("s"), [](const Slot& s) {
                 return on_session_slot(s, family_screen_body);
               }));
  registry.add("family_plan", async_command(state<Slot>("s"), [](const Slot& s) {
                 return on_session_slot(s, plan_body);
               }));
  registry.add("family_create",
               async_command(state<Slot>("s"), state<FamilyLock>("f"), arg<std::string>("domain"),
                             locked_with<FamilyLock>(create_body)));
  registry.add("family_invite",
               async_command(state<Slot>("s"), state<FamilyLock>("f"), arg<std::string>("name"),
                             locked_with<FamilyLock>(invite_body)));
  registry.add("family_join",
               async_command(state<Slot>("s"), state<FamilyLock>("f"), arg<std::string>("invite"),
                             locked_with<FamilyLock>(join_body)));
  registry.add("family_join_request", async_command(state<Slot>("s"), [](const Slot& s) {
                 return on_session_slot(s, join_request_body);
               }));
  registry.add("family_approve",
               async_command(state<Slot>("s"), state<FamilyLock>("f"), arg<std::string>("request"),
                             locked_with<FamilyLock>(approve_body)));
  registry.add("family_remove",
               async_command(state<Slot>("s"), state<FamilyLock>("f"), arg<std::string>("address"),
                             locked_with<FamilyLock>(remove_body)));
  registry.add("family_accept_binding",
               async_command(state<Slot>("s"), state<FamilyLock>("f"), arg<std::string>("binding"),
                             locked_with<FamilyLock>(accept_body)));
  registry.add("family_publish_address",
               async_command(state<Slot>("s"), state<FamilyLock>("f"), arg<std::string>("name"),
                             locked_with<FamilyLock>(publish_address_body)));
  // Written out by hand because locked_with passes on exactly one text, and this command has an
  // interval and an optional region.
  registry.add(
      "family_checkout",
      async_command(
          state<Slot>("s"), state<PlanLock>("p"), arg<std::string>("interval"),
          opt_arg<std::string>("region"),
          [](const Slot& s, PlanLock& p, std::string interval, std::optional<std::string> region) {
            PlanLock* plan = &p;
            return on_session_slot(
                s,
                [plan](api::SessionSlot& slot, std::string i, std::optional<std::string> r) {
                  return family_checkout_body(slot, plan, std::move(i), std::move(r));
                },
                std::move(interval), std::move(region));
          }));
  registry.add("family_renewals", async_command(state<Slot>("s"), [](const Slot& s) {
                 return on_session_slot(s, renewals_body);
               }));
  // Takes the family lock but no text, so locked_with doesn't fit here either.
  registry.add(
      "family_send_renewals",
      async_command(state<Slot>("s"), state<FamilyLock>("f"), [](const Slot& s, FamilyLock& f) {
        FamilyLock* lock = &f;
        return on_session_slot(
            s, [lock](api::SessionSlot& slot) { return send_renewals_body(slot, lock); });
      }));
  registry.add("family_verify", async_command(state<Slot>("s"), [](const Slot& s) {
                 return on_session_slot(s, verify_body);
               }));
}

// One round of upkeep: renews the own binding when due, then goes through the bindings offered to
// a member. It ends quietly without a session, an engine or a family, and reports other failures
// as warnings, since nobody waits for an answer.
rt::awaitable<void> family_offers_task(api::AppSessionHandle app, FamilyLock* lock) {
  if (!app || !app->session) co_return;
  mail::EngineHandle engine = api::session_engine(*app->session);
  if (!engine) co_return;
  proto::UserAddress own = app->session->own_address;
  // The engine and the own address are read out before this line because the app handle is moved
  // into held. The handle is owned here, so the session stays alive for the whole round.
  const Held held{std::move(app), std::move(engine), std::move(own)};
  auto state = co_await api::records::load_family_state(held.engine);
  if (!state) {
    family_warn("family_offers_failed", state.error());
    co_return;
  }
  if (!*state) co_return;
  // The own binding renewed when due; its expiry (as the directory lists it) is the one an offer
  // must pass to be taken.
  std::uint64_t held_until = 0;
  // A failed renewal doesn't end the round. held_until then stays 0, so an offer with any later
  // expiry passes the age check. The same goes for a directory answer without an expiry.
  auto renewals = co_await renewals_of(held);
  if (!renewals) {
    family_warn("family_binding_not_renewed", renewals.error());
  } else {
    if (renewals->own_renewed)
      VANTREL_EVENT(rt::log::Level::Info, kFamilyTarget, "family_binding_renewed");
    held_until = renewals->own_expires_at.value_or(0);
  }
  // Offers are for members. The organiser's round ends here, after its own renewal.
  if (!std::holds_alternative<proto::Member>(**state)) co_return;
  auto offers = co_await api::family::family_binding_offers(held);
  if (!offers) {
    family_warn("binding_offers_unavailable", offers.error());
    co_return;
  }
  // The latest first, so an older offer behind a newer one is passed over.
  std::vector<proto::OrgBinding> pending(offers->offers.begin(), offers->offers.end());
  // With 100 held and offers valid until 200, 300 and 100, the order becomes 300, 200, 100. The
  // first is taken and raises held_until to 300, and the other two are passed over without a
  // publication. Equal expiries keep the order they came in.
  std::stable_sort(pending.begin(), pending.end(),
                   [](const auto& a, const auto& b) { return a.valid_until > b.valid_until; });
  for (auto& offer : pending) {
    // Copied before the offer is moved away. The mark rises only on acceptance, so when the newest
    // offer is refused, an older one still gets its turn.
    const std::uint64_t until = offer.valid_until;
    if (co_await accept_offer(held, lock, std::move(offer), held_until)) held_until = until;
  }
}

// Starts a detached thread that holds the session only weakly, so the thread alone doesn't keep it
// alive between rounds. The lock is a bare pointer and has to outlive the thread. The try covers
// the whole function because the thread's constructor throws std::system_error when no thread can
// be started.
void start_family_offers(std::weak_ptr<api::AppSession> app, FamilyLock* lock,
                         FamilyOffersRounds rounds) try {
  std::thread([app = std::move(app), lock, rounds = std::move(rounds)] {
    ::pthread_setname_np(::pthread_self(), "family-offers");
    // Its destructor calls on_end on each return out of the loop below, so a new exit needs no
    // call of its own. It refers to the thread's own copy of rounds, which lives longer, and an
    // empty function is skipped.
    struct Ending {
      const std::function<void()>& on_end;
      ~Ending() {
        if (on_end) on_end();
      }
    } ending{rounds.on_end};
    constexpr std::chrono::milliseconds kWatch{1000};
    for (;;) {
      {
        // Locked afresh for each round; null means the session is gone, and the thread ends.
        api::AppSessionHandle held = app.lock();
        if (!held || !held->session) return;
        auto pass =
            held->session->runtime.spawn("family_offers_task", family_offers_task(held, lock));
        // The thread's own hold is dropped before the blocking join. The running task has its own
        // copy of the handle, and when that ends the session can go without waiting for this
        // thread.
        held.reset();
        // Only a task that failed is warned about; other ways of ending early pass without an
        // event. Either way the next round is still tried after the wait.
        if (auto ended = pass.join_blocking(); !ended && ended.error() == rt::JoinError::Failed)
          VANTREL_EVENT(rt::log::Level::Warn, kFamilyTarget, "family_offers_failed",
                        rt::log::Field("code", "internal"));
      }
      if (rounds.after_round) rounds.after_round();
      // The wait, watching the session: the thread ends soon after it goes.
      for (auto left = rounds.period; left.count() > 0; left -= kWatch) {
        // Sleeps in slices of at most a second, so a long period doesn't delay the end. A period
        // of 2500 ms sleeps 1000, 1000 and 500, checking the session after each slice; a period of
        // zero or less doesn't wait at all.
        std::this_thread::sleep_for(std::min(left, kWatch));
        if (app.expired()) return;
      }
    }
  }).detach();
} catch (const std::system_error&) {
  // No thread to be had: the session runs without its upkeep, which the next session retries.
  VANTREL_EVENT(rt::log::Level::Warn, kFamilyTarget, "family_offers_not_started");
}

}  // namespace vantrel::shell
