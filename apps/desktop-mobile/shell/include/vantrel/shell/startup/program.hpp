#pragma once
// The program as one piece: the shared session cell, the managed states in their fixed order and
// the command registry. `assemble_program` is the one place they are put together: the program
// and the windowless command host both call it, so the host runs what the program runs.

#include <array>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vantrel/ipc/billing/plans.hpp"
#include "vantrel/ipc/errors.hpp"
#include "vantrel/runtime/sync.hpp"
#include "vantrel/shell/ipc/dispatcher.hpp"
#include "vantrel/shell/ipc/states.hpp"
#include "vantrel/shell/session/account_facts.hpp"
#include "vantrel/shell/session/session_cell.hpp"

namespace vantrel::shell {

// The managed state of the session slot: the shared cell.
struct Slot {
  std::shared_ptr<SessionCell> cell;
  // What the status command last read of the slot's account directory.
  std::shared_ptr<AccountFactsCache> facts = std::make_shared<AccountFactsCache>();
  std::shared_ptr<api::SessionSlot> slot() const { return cell ? cell->get() : nullptr; }
};

// Asynchronous locks that serialise the family, plan and sponsorship commands.
struct FamilyLock {
  rt::Mutex<std::monostate> lock;
};
struct PlanLock {
  rt::Mutex<std::monostate> lock;
  // Opens the payment window for a checkout session of a kind ("plan", "family", ...): set by
  // the program once its window host exists. Unset (the windowless command host), the checkout
  // commands answer the session with no window opened.
  std::function<std::expected<ipc::CheckoutOpened, ipc::UiError>(std::string_view kind,
                                                                 const proto::CheckoutSession&)>
      open_checkout;
  // Opens the billing portal's sign-in link for a kind: the kind kept as the visit in progress,
  // then the link in the browser. Set by the program with its browser; unset, the portal
  // command answers portal_unavailable.
  std::function<std::expected<void, ipc::UiError>(std::string kind, std::string_view link)>
      open_portal;
};
// Serialises the commands that write the business state, from before its load until after its
// save and the membership record's publication.
struct BusinessLock {
  rt::Mutex<std::monostate> lock;
};
struct SponsorLock {
  rt::Mutex<std::monostate> lock;
};

// The managed states' fixed registration order, by type name without its namespaces. A state of
// an area not in this build is missing from the registry; the ones present keep this order.
inline constexpr std::array<std::string_view, 20> kManagedStateOrder = {
    "CheckoutState",  "PortalState",     "PendingLink", "Slot",           "Mail",
    "ContactsHandle", "DiscoveryState",  "Drafts",      "ComposeWindows", "Restoring",
    "Joining",        "FamilyLock",      "PlanLock",    "PendingTerms",   "BusinessLock",
    "SponsorLock",    "PhraseClipboard", "Revealed",    "DirectoryShown", "Mobile"};

struct ProgramParts {
  std::shared_ptr<SessionCell> cell;
  std::shared_ptr<StateRegistry> states;
  std::shared_ptr<CommandRegistry> commands;
};

// The cell, the managed states in their order over it, and every command area of this build.
ProgramParts assemble_program();

// The registry's type names without their namespaces, in registration order.
std::vector<std::string_view> short_state_names(const StateRegistry& states);

}  // namespace vantrel::shell
