/*
 * Runs the offsite archive commands, the browser sign-in and the periodic archive pass. Most
 * commands go through `offsite_command`, which finds the running session's service, runs one
 * operation on the blocking pool, logs the outcome and turns the result into a reply. Sign-in has
 * its own course, because it alternates blocking steps with waiting for the browser. The
 * background loop bypasses the commands and calls the service directly on its own thread. Errors
 * travel as `PassAnswer` and become an `ipc::CommandError` only in `reply_of`.
 */
#include "vantrel/shell/offsite/offsite_commands.hpp"

#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>

#include "vantrel/api/app/app_session.hpp"
#include "vantrel/api/offsite/offsite_service.hpp"
#include "vantrel/api/sso/loopback.hpp"
#include "vantrel/ipc/backup/backup.hpp"
#include "vantrel/ipc/errors.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/runtime/select.hpp"
#include "vantrel/shell/account/sign_in_page.hpp"
#include "vantrel/shell/ipc/glue.hpp"
#include "vantrel/shell/mail/mail_source.hpp"

namespace vantrel::shell {
namespace {

using api::offsite::OffsiteService;
using api::offsite::PassAnswer;
using proto::ErrorKind;
using View = ipc::OffsiteStatusView;
using Reply = std::expected<View, ipc::CommandError>;
using Operation = std::function<PassAnswer<View>(OffsiteService&)>;

// The page the browser shows once the sign-in came back.
constexpr std::string_view kSignedInPage = "Signed in. You can close this window.";

// The running session's offsite service, or not_initialized.
PassAnswer<std::shared_ptr<OffsiteService>> current_service(const Slot& s) {
  // Looked up afresh on each call rather than cached, because the slot's session can change
  // between commands.
  const std::shared_ptr<api::SessionSlot> slot = s.slot();
  if (!slot) return std::unexpected(ErrorKind::NotInitialized);
  const api::AppSessionHandle app = api::slot_current(*slot);
  if (!app) return std::unexpected(ErrorKind::NotInitialized);
  return api::session_offsite_service(*app);
}

// `op` as one job on the blocking pool over the service; a job that threw is internal.
rt::awaitable<PassAnswer<View>> on_service(std::shared_ptr<OffsiteService> service, Operation op) {
  // The job owns a share of the service, so the service outlives the operation even if the session
  // goes away meanwhile.
  auto job = [service = std::move(service), op = std::move(op)]() { return op(*service); };
  try {
    co_return co_await rt::spawn_blocking(std::move(job));
  } catch (const rt::TaskAborted&) {
    // An abort must reach the runtime as it is; the handler below would turn it into an ordinary
    // Internal error.
    throw;
  } catch (...) {
    co_return std::unexpected(ErrorKind::Internal);
  }
}

// One outcome event named by the command: information on success, a warning with the code.
void outcome_log(std::string_view event, const PassAnswer<View>& result) {
  // The call site is built per call because the level and the event name are known only at run
  // time.
  const rt::log::Callsite site{result ? rt::log::Level::Info : rt::log::Level::Warn,
                               kOffsiteLogTarget, event, __FILE__, __LINE__};
  if (!site.enabled()) return;
  if (result) {
    rt::log::emit(site, {});
  } else {
    rt::log::emit(site, {rt::log::code(result.error())});
  }
}

Reply reply_of(PassAnswer<View> result) {
  if (!result) return std::unexpected(ipc::CommandError::from_kind(result.error()));
  return std::move(*result);
}

// The common course: the session's service, the operation as one blocking job, the outcome event
// when the command has one, the view or the error.
rt::awaitable<Reply> offsite_command(Slot s, std::string_view event, Operation op) {
  // `s` is taken by value: the lambdas that call this hold only a reference, while the coroutine
  // may run on after they return.
  auto service = current_service(s);
  // No co_await inside a conditional expression: GCC 12 miscompiles the frame of one.
  PassAnswer<View> result(std::unexpect, ErrorKind::Internal);
  if (service) {
    result = co_await on_service(std::move(*service), std::move(op));
  } else {
    result = std::unexpected(service.error());
  }
  // An empty event name means the command logs no outcome. `event` is a view kept across the wait
  // above, so callers must pass text that lasts, such as a literal.
  if (!event.empty()) outcome_log(event, result);
  co_return reply_of(std::move(result));
}

// The sign-in's steps after the browser is open: its redirect awaited at most kOffsiteSignInWait,
// the code exchanged and the refresh token stored under the Entra key.
rt::awaitable<PassAnswer<void>> finish_sign_in(OffsiteService& service,
                                               const api::offsite::EntraPendingSignIn& pending) {
  auto waiting = api::offsite::entra_loopback(pending, std::string(kSignedInPage));
  // Two layers of failure: an empty outer result means the wait ran out, while an inner error
  // comes from the loopback itself and is passed on unchanged.
  auto code = co_await rt::with_timeout(std::move(waiting), kOffsiteSignInWait);
  if (!code) co_return std::unexpected(ErrorKind::OffsiteAuthFailed);
  if (!*code) co_return std::unexpected(code->error());
  auto client = api::offsite::offsite_user_agent_client(service.net());
  if (!client) co_return std::unexpected(ErrorKind::OffsiteUnreachable);
  const std::string key = service.entra_key();
  // `client` and `key` are locals of this frame, so the exchange must be awaited here, before they
  // are destroyed.
  auto completing = api::offsite::entra_complete_sign_in(*client, pending, **code,
                                                         service.credential_store(), key);
  co_return co_await std::move(completing);
}

rt::awaitable<Reply> sign_in_command(Slot s, std::shared_ptr<host::Opener> opener) {
  constexpr std::string_view kEvent = "offsite_signed_in";
  auto service = current_service(s);
  if (!service) {
    const PassAnswer<View> failed(std::unexpect, service.error());
    outcome_log(kEvent, failed);
    co_return reply_of(failed);
  }
  // Holds the same service through the whole sign-in, so `finish_sign_in` can take it by
  // reference.
  std::shared_ptr<OffsiteService> held = *service;
  // Fetched here and handed to the job, because `sign_in_begin` needs the runtime's `io_context`
  // while running on the blocking pool. Without a runtime, `pending` keeps its initial Internal
  // error.
  auto io = rt::Handle::current();
  PassAnswer<api::offsite::EntraPendingSignIn> pending(std::unexpect, ErrorKind::Internal);
  if (io) {
    auto prepare = [held, io = *io]() { return held->sign_in_begin(io.io_context()); };
    try {
      pending = co_await rt::spawn_blocking(std::move(prepare));
    } catch (const rt::TaskAborted&) {
      throw;
    } catch (...) {
      pending = std::unexpected(ErrorKind::Internal);
    }
  }
  PassAnswer<void> signed_in(std::unexpect, ErrorKind::Internal);
  if (!pending) {
    signed_in = std::unexpected(pending.error());
  } else if (!opener || !open_sign_in_page(*opener, pending->authorize_url)) {
    signed_in = std::unexpected(ErrorKind::OffsiteAuthFailed);
  } else {
    signed_in = co_await finish_sign_in(*held, *pending);
  }
  PassAnswer<View> result(std::unexpect, ErrorKind::Internal);
  if (!signed_in) {
    result = std::unexpected(signed_in.error());
  } else {
    // Comes before the view is read, so the view below is built after the remembered destination
    // has been dropped.
    held->forget_destination();
    // Waiting for the browser can take up to `kOffsiteSignInWait`, and the session may have ended
    // or changed by then. The view comes from the session running now; if there is none, the reply
    // is NotInitialized although the sign-in completed.
    auto again = current_service(s);
    if (again) {
      Operation view = [](OffsiteService& o) { return o.view(); };
      result = co_await on_service(std::move(*again), std::move(view));
    } else {
      result = std::unexpected(again.error());
    }
  }
  outcome_log(kEvent, result);
  co_return reply_of(std::move(result));
}

}  // namespace

// Shared by the background cycle and the "offsite_run_now" command.
void offsite_run_log(const PassAnswer<api::offsite::PassResult>& result) {
  if (!result) {
    VANTREL_EVENT(rt::log::Level::Warn, kOffsiteLogTarget, "offsite_run_failed",
                  rt::log::code(result.error()));
    return;
  }
  if (result->state != api::offsite::PassState::Done) return;
  const auto& s = result->summary;
  // A finished pass with three zero counts writes no line, so an idle loop does not fill the log.
  if (s.copied == 0 && s.failed == 0 && s.deleted == 0) return;
  const std::string_view error =
      s.last_error ? api::offsite::offsite_outcome_text(*s.last_error) : std::string_view();
  VANTREL_EVENT(rt::log::Level::Info, kOffsiteLogTarget, "offsite_run",
                rt::log::Field("copied", s.copied), rt::log::Field("failed", s.failed),
                rt::log::Field("deleted", s.deleted), rt::log::Field("error", error));
}

// Runs the pass on the calling thread and returns when it is done. Having no session is normal
// here and is not logged.
void offsite_archive_cycle(const Slot& slot) {
  auto service = current_service(slot);
  if (!service) return;
  offsite_run_log((*service)->run_pass());
}

// Blocks its thread until `stop` is requested. It waits before the first pass, and the wait starts
// again after each pass: with a period of 60 s and a pass of 5 s, passes begin at 60 s and 125 s.
// A stop during a pass takes effect once that pass returns.
void offsite_archive_loop(const std::function<const Slot*()>& find,
                          std::chrono::milliseconds period, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(mutex);
      // The predicate is constantly false, so the wait ends on the period or on a stop request.
      // `stop_requested()` tells the two apart. The mutex guards no data; the condition variable
      // needs a lock.
      if (wake.wait_for(lock, stop, period, [] { return false; }) || stop.stop_requested()) return;
    }
    // Asked again in each round, so the slot may appear or vanish while the loop runs. The pointer
    // is used for this one cycle.
    if (const Slot* slot = find()) offsite_archive_cycle(*slot);
  }
}

void add_offsite_commands(CommandRegistry& registry) {
  registry.add("offsite_view", async_command(state<Slot>("s"), [](const Slot& s) {
                 // Passes no event name, so reading the view leaves no outcome line in the log.
                 return offsite_command(s, {}, [](OffsiteService& o) { return o.view(); });
               }));
  registry.add("offsite_configure",
               async_command(state<Slot>("s"), arg<ipc::OffsiteForm>("form"),
                             [](const Slot& s, ipc::OffsiteForm form) {
                               return offsite_command(s, "offsite_configured",
                                                      [form = std::move(form)](OffsiteService& o) {
                                                        return o.configure(form);
                                                      });
                             }));
  registry.add(
      "offsite_set_credentials",
      async_command(state<Slot>("s"), arg<ipc::CredentialInput>("credentials"),
                    [](const Slot& s, ipc::CredentialInput credentials) {
                      // The input's secrets are wiping buffers, dropped with the job.
                      auto input = std::make_shared<ipc::CredentialInput>(std::move(credentials));
                      // `Operation` is a `std::function`, which needs a copyable callable.
                      // Capturing the shared pointer lets it be copied without copying the
                      // secrets.
                      return offsite_command(
                          s, "offsite_credentials_saved",
                          [input](OffsiteService& o) { return o.set_credentials(*input); });
                    }));
  registry.add("offsite_clear_credentials", async_command(state<Slot>("s"), [](const Slot& s) {
                 return offsite_command(s, "offsite_credentials_cleared",
                                        [](OffsiteService& o) { return o.clear_credentials(); });
               }));
  registry.add("offsite_test", async_command(state<Slot>("s"), [](const Slot& s) {
                 return offsite_command(s, "offsite_tested",
                                        [](OffsiteService& o) -> PassAnswer<View> {
                                          // A failed test answers with its error; a test that
                                          // passes answers with the current view.
                                          if (auto tested = o.test(); !tested)
                                            return std::unexpected(tested.error());
                                          return o.view();
                                        });
               }));
  registry.add("offsite_run_now", async_command(state<Slot>("s"), [](const Slot& s) {
                 // A failed pass is only logged: the command still answers with the view. The
                 // event name is empty because `offsite_run_log` does the logging.
                 return offsite_command(s, {}, [](OffsiteService& o) {
                   offsite_run_log(o.run_pass());
                   return o.view();
                 });
               }));
  registry.add("offsite_sign_in",
               async_command(state<Slot>("s"), state<Mail>("m"),
                             [](const Slot& s, Mail& m) { return sign_in_command(s, m.opener); }));
}

}  // namespace vantrel::shell
