// The organisation address commands. Each reaches the running session through the slot, builds
// its own DNS resolver (nothing is cached between calls) and leaves the work to the session's
// organisation address functions; none takes the organisation lock.

#include "vantrel/shell/org_address/org_address_commands.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vantrel/api/app/app_session.hpp"
#include "vantrel/api/domains/org_addresses.hpp"
#include "vantrel/api/own_state/own_bindings.hpp"
#include "vantrel/api/session/utilities.hpp"
#include "vantrel/ipc/errors.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/shell/ipc/glue.hpp"
#include "vantrel/shell/startup/program.hpp"

namespace vantrel::shell {
namespace {

constexpr std::string_view kOrgAddressTarget = "vantrel::shell::org_address";

template <class T>
using UiAnswer = std::expected<T, ipc::UiError>;

ipc::UiError ui(proto::ErrorKind kind) { return ipc::UiError::from_kind(kind); }

// Answers null in three cases: no slot, no current app, or an app without a session. Callers can
// therefore use `app->session` after a single null check, and they keep the handle in their own
// frame while they wait.
api::AppSessionHandle running_session(const Slot& s) {
  auto slot = s.slot();
  auto app = slot ? api::slot_current(*slot) : nullptr;
  return app && app->session ? app : nullptr;
}

// The command's outcome event, named as the command's: info on success, warn with the code on
// failure.
template <class T>
void outcome_event(std::string_view event, const api::KindResult<T>& result) {
  // The call site is built by hand because the level depends on the result and the event name is a
  // parameter.
  const rt::log::Callsite site{result ? rt::log::Level::Info : rt::log::Level::Warn,
                               kOrgAddressTarget, event, __FILE__, __LINE__};
  // Stops before the fields are built when this level is not being logged.
  if (!site.enabled()) return;
  if (result) {
    rt::log::emit(site, {});
  } else {
    rt::log::emit(site, {rt::log::code(result.error())});
  }
}

// Turns an API result into a UI answer, moving the value out. It does not fit a void result, which
// has no value to move, so the deciding command below converts its result itself.
template <class T>
UiAnswer<T> answered(api::KindResult<T> result) {
  if (!result) return std::unexpected(ui(result.error()));
  return std::move(*result);
}

// The slot is read before the first wait; after that the work relies on `app` alone.
rt::awaitable<UiAnswer<ipc::OrgAddressResolution>> resolve_body(const Slot& s,
                                                                std::string address) {
  auto app = running_session(s);
  if (!app) co_return std::unexpected(ui(proto::ErrorKind::NotInitialized));
  auto resolver = api::domains::org_dns_resolver();
  // Starts out as Internal, so a resolver that could not be made takes the same way out as a
  // failed lookup: it is logged as a warning and answered as an error.
  api::KindResult<ipc::OrgAddressResolution> result(std::unexpect, proto::ErrorKind::Internal);
  if (resolver) {
    result =
        co_await api::domains::resolve_org_address(app, std::move(*resolver), std::move(address));
  }
  // Logged before the result is moved into the answer.
  outcome_event("org_address_resolve", result);
  co_return answered(std::move(result));
}

// Reads the warnings from the running session without waiting for anything, and logs no outcome
// event.
rt::awaitable<UiAnswer<std::vector<ipc::OrgRebindWarning>>> warnings_body(const Slot& s) {
  auto app = running_session(s);
  if (!app) co_return std::unexpected(ui(proto::ErrorKind::NotInitialized));
  co_return answered(api::domains::org_rebind_warning_views(*app->session));
}

// Passes the user's choice for one address to the session; `accept` false is a decision too and is
// sent on in the same way.
rt::awaitable<UiAnswer<void>> decide_body(const Slot& s, std::string address, bool accept) {
  auto app = running_session(s);
  if (!app) co_return std::unexpected(ui(proto::ErrorKind::NotInitialized));
  auto decided = co_await api::domains::decide_org_rebind(app->session, std::move(address), accept);
  outcome_event("org_rebind_decide", decided);
  if (!decided) co_return std::unexpected(ui(decided.error()));
  co_return UiAnswer<void>();
}

// Needs a working resolver, as the resolving command does: without one the answer is Internal, not
// an empty list. An empty list would read as "no addresses of your own".
rt::awaitable<UiAnswer<std::vector<std::string>>> own_body(const Slot& s) {
  auto app = running_session(s);
  if (!app) co_return std::unexpected(ui(proto::ErrorKind::NotInitialized));
  auto resolver = api::domains::org_dns_resolver();
  api::KindResult<std::vector<std::string>> result(std::unexpect, proto::ErrorKind::Internal);
  if (resolver) {
    // The resolver is moved into the check, which then belongs to this one call.
    result = co_await api::own_state::own_org_addresses(
        app, api::domains::own_address_check(std::move(*resolver)));
  }
  outcome_event("org_own_addresses", result);
  co_return answered(std::move(result));
}

// Without a resolver (an unreadable DNS configuration) the view comes from the pins alone.
rt::awaitable<UiAnswer<ipc::OrgAddressesView>> contact_body(const Slot& s, std::string user_id) {
  auto app = running_session(s);
  if (!app) co_return std::unexpected(ui(proto::ErrorKind::NotInitialized));
  auto resolver = api::domains::org_dns_resolver();
  // The resolver's error is dropped on purpose here: an empty optional tells the lookup to do
  // without DNS, so the command can still answer.
  std::optional<net::DnsResolver> checking;
  if (resolver) checking = std::move(*resolver);
  co_return answered(co_await api::domains::contact_org_addresses(app->session, std::move(checking),
                                                                  std::move(user_id)));
}

}  // namespace

// The bodies are registered directly, so the order of the declared arguments must match the order
// of their parameters: for a decision the slot, then the address, then `accept`.
void add_org_address_commands(CommandRegistry& registry) {
  registry.add("org_resolve_address",
               async_command(state<Slot>("s"), arg<std::string>("address"), resolve_body));
  registry.add("org_rebind_warnings", async_command(state<Slot>("s"), warnings_body));
  registry.add("org_decide_rebind", async_command(state<Slot>("s"), arg<std::string>("address"),
                                                  arg<bool>("accept"), decide_body));
  registry.add("org_own_addresses", async_command(state<Slot>("s"), own_body));
  registry.add("org_contact_addresses",
               async_command(state<Slot>("s"), arg<std::string>("userId"), contact_body));
}

}  // namespace vantrel::shell
