#pragma once
// The family commands, on the unlocked session's family state; every command that changes it
// holds the family lock around load, change and save, and saves only after every service it
// asks (the billing service, the directory) accepted.

#include <chrono>
#include <functional>
#include <memory>

#include "vantrel/api/app/app_session.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/shell/ipc/dispatcher.hpp"
#include "vantrel/shell/startup/program.hpp"

namespace vantrel::shell {

// The family status reply (`ipc::FamilyStatusView`: the membership view, the plan state when
// known, the organiser's domain proof and members, another device's membership) answers
// family_screen, family_create {domain}, family_join {invite} (its plan state the claim's),
// family_remove {address} (the binding revoked at the directory when it was bound, the seat
// released at the billing service, then the member marked removed), family_accept_binding
// {binding} (checked, countersigned and published, then bound) and family_publish_address {name}
// (the organiser's own binding signed and published, then kept as its address).
// family_invite {name}: a new invitation kept only when the billing service sold its seat
// (family_full otherwise). family_join_request: the member's "vantrel-family-join:" text.
// family_approve {request}: the organiser's binding text for the joiner. family_checkout
// {interval, region?}: the family plan's checkout as the family id, its payment window.
// family_plan: the family plan's state at the billing service as the family id (the
// organiser's; not_found otherwise), "none" while it was never paid for.
// family_renewals: the yearly renewal view, each member's draft the renewal binding text;
// family_send_renewals: those renewals offered to the members through the directory, answering
// how many. family_verify: the domain proof and whether the directory found it for the family
// key. Without a session: not_initialized.
void add_family_commands(CommandRegistry& registry);

// One pass of the family binding upkeep for the running session `app`: the own family binding
// renewed when it is due (family_renewal_request), then, for a member, the bindings offered to
// this account at the directory taken, newest first: only one under the family's key, for the
// member's family address and this account, newer than the binding it holds, is countersigned
// and published, then the member marked bound and saved under `lock`. One event per outcome
// ("family_binding_renewed", "binding_offer_accepted"; warn "family_binding_not_renewed",
// "binding_offers_unavailable", "binding_offer_refused", "binding_offer_not_accepted" with the
// code); nothing is answered and no failure ends it. Without a session or a family: nothing.
rt::awaitable<void> family_offers_task(api::AppSessionHandle app, FamilyLock* lock);

struct FamilyOffersRounds {
  std::chrono::milliseconds period{21'600'000};
  std::function<void()> after_round;  // after each pass, on the thread (none: nothing)
  std::function<void()> on_end;       // as the thread ends (none: nothing)
};
// The upkeep's own thread: each round, while the session lives (the thread holds it weakly and
// takes it for the pass only), one pass of family_offers_task on the session's runtime, waited
// for, then `after_round`, then the period's wait; it ends within a second of the session's end.
// `lock` outlives the session (a managed state of the program). A thread that cannot be made is
// logged ("family_offers_not_started").
void start_family_offers(std::weak_ptr<api::AppSession> app, FamilyLock* lock,
                         FamilyOffersRounds rounds = {});

}  // namespace vantrel::shell
