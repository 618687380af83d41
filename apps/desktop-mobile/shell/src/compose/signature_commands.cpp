// The signature commands: each runs its steps on the running session and answers the whole
// signature setup. Without a running session there are no saved signatures to show or change:
// every command answers not_initialized.

#include <string>
#include <utility>

#include "vantrel/api/session/signature.hpp"
#include "vantrel/ipc/compose/signatures.hpp"
#include "vantrel/ipc/json/args.hpp"
#include "vantrel/shell/compose/compose.hpp"
#include "vantrel/shell/compose/registration.hpp"
#include "vantrel/shell/ipc/glue.hpp"

namespace vantrel::shell {

namespace {

using ipc::CommandError;
using SetupReply = rt::awaitable<std::expected<ipc::SignaturesView, CommandError>>;

// The step is taken by value so that it lives in this coroutine's frame while the call it started
// is awaited; the lambdas given by the handlers below are temporaries that end when the handler
// returns. T is fixed by SetupReply, so a step has to produce a SignaturesView or an error kind.
template <class Step>
SetupReply on_session(Drafts& drafts, Step step) {
  // The session is fetched once and handed to the step, so the whole command works on the same
  // session even if another becomes current during the wait.
  api::SessionHandle session = compose_session(drafts);
  if (session == nullptr)
    co_return std::unexpected(CommandError::from_kind(proto::ErrorKind::NotInitialized));
  auto r = co_await step(std::move(session));
  if (!r) co_return std::unexpected(CommandError::from_kind(r.error()));
  co_return std::move(*r);
}

}  // namespace

// The handlers are plain functions that return the awaitable of on_session, and no command touches
// the compose store. A change answers the full setup, so the page can replace what it shows
// without a second request.
void add_signature_commands(CommandRegistry& registry) {
  registry.add("signature_setup", async_command(state<Drafts>("drafts"), [](Drafts& d) {
                 return on_session(d, [](api::SessionHandle s) {
                   return api::signature_setup_view(std::move(s));
                 });
               }));
  registry.add("signature_save",
               async_command(state<Drafts>("drafts"), arg<ipc::SignatureSave>("input"),
                             [](Drafts& d, ipc::SignatureSave input) {
                               // The lambda is mutable because it moves its capture onward.
                               // Without it the capture would be const and std::move could not
                               // hand over its contents. It also means a step can be run once
                               // only, which on_session respects.
                               return on_session(
                                   d, [input = std::move(input)](api::SessionHandle s) mutable {
                                     return api::signature_save(std::move(s), std::move(input));
                                   });
                             }));
  registry.add("signature_delete",
               async_command(state<Drafts>("drafts"), arg<std::string>("name"),
                             [](Drafts& d, std::string name) {
                               return on_session(
                                   d, [name = std::move(name)](api::SessionHandle s) mutable {
                                     return api::signature_delete(std::move(s), std::move(name));
                                   });
                             }));
  registry.add("signature_set_options",
               async_command(state<Drafts>("drafts"), arg<proto::Placement>("placement"),
                             arg<proto::WorkDetails>("details"),
                             [](Drafts& d, proto::Placement placement, proto::WorkDetails details) {
                               // The placement is copied and the details are moved, and both go in
                               // one call, so the two options are saved together and not as
                               // separate commands.
                               return on_session(d, [placement, details = std::move(details)](
                                                        api::SessionHandle s) mutable {
                                 return api::signature_set_options(std::move(s), placement,
                                                                   std::move(details));
                               });
                             }));
  registry.add(
      "signature_set_defaults",
      async_command(
          state<Drafts>("drafts"), arg<std::string>("identity"), arg<ipc::DefaultsView>("defaults"),
          [](Drafts& d, std::string identity, ipc::DefaultsView defaults) {
            return on_session(d, [identity = std::move(identity),
                                  defaults = std::move(defaults)](api::SessionHandle s) mutable {
              // The identity travels with its defaults as separate arguments; this layer does not
              // check that the identity exists and passes on whatever error the session call
              // gives.
              return api::signature_set_defaults(std::move(s), std::move(identity),
                                                 std::move(defaults));
            });
          }));
}

}  // namespace vantrel::shell
